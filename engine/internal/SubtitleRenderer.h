#pragma once

#include "engine/internal/LibassMemory.h"
#include "engine/internal/SubtitleOverlay.h"

#include <ass/ass.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

struct SwsContext;

namespace kvr::engine::internal {

// One picture of a bitmap subtitle on its canvas: premultiplied BGRA, rows width × 4 bytes apart.
struct BitmapRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;
};

// One bitmap subtitle; endUs INT64_MAX means shown until the next one starts.
struct BitmapEvent {
    int64_t startUs = 0;
    int64_t endUs = 0;
    int32_t canvasWidth = 0;
    int32_t canvasHeight = 0;
    std::vector<BitmapRect> rects;
};

// Holds the subtitle events of one track (libass for text, a sorted list for bitmaps) and draws the overlay due
// at a time. Every operation takes the renderer's own mutex, so the read thread, the pre-scan, the GUI thread and
// the subtitle worker may share one renderer. Lock order: the session's subtitle lock, then this mutex; nothing
// in here ever calls out to the session.
//
// libass draws text without the mutex held, since a script may cost it far longer than anyone may wait: while it
// draws, text events wait in a queue, a font scale waits for the next render, and clearTrack leaves the libass
// objects to that render to free when it ends, so no caller waits for it beyond a short bound.
class SubtitleRenderer {
public:
    // What the libass track holds of one text event (for inspection).
    struct TextEvent {
        int64_t startMs = 0;
        int64_t durationMs = 0;
        std::string text;
    };
    struct EventTimes {
        int64_t startUs = 0;
        int64_t endUs = 0;
    };

    SubtitleRenderer();
    ~SubtitleRenderer();
    SubtitleRenderer(const SubtitleRenderer&) = delete;
    SubtitleRenderer& operator=(const SubtitleRenderer&) = delete;

    // An embedded font of the media. Fonts are only collected here; the font set-up that makes them known to
    // libass runs once, at applyFonts or at the first text use.
    void addFonts(const std::string& name, const uint8_t* data, size_t size);
    // Runs libass's font set-up now when it has not run since the last font was added. With fontconfig this can
    // be slow; the session calls it once after all of an open's fonts are added, off the render thread.
    void applyFonts();

    void addTextEvent(const char* text, size_t length, int64_t startMs, int64_t durationMs);
    void addBitmapEvent(
        int64_t startUs, int64_t endUs, int32_t canvasWidth, int32_t canvasHeight, std::vector<BitmapRect>&& rects);

    // Fills `out` for `timeUs` at width × height; true when `out` was written (drawn or cleared), false when
    // what the caller already shows is still right. One render at a time: a second caller waits for the first.
    bool renderInto(int64_t timeUs, int32_t width, int32_t height, int32_t storageWidth, int32_t storageHeight,
        SubtitleOverlay& out);

    // Whether renderInto at `timeUs`, at the size of the last call, would write the overlay: a cheap look at which
    // events are on at that time, for a repaint tick. A text event's own animation counts only when it starts or ends.
    // False while another thread holds the renderer or libass draws: that thread is drawing or feeding it.
    bool changeDue(int64_t timeUs);

    void flush();
    void clearTrack();
    void setFontScale(double scale);

    // Replaces the content with the events of a subtitle file; on false `error` says why (kLoadGivenUp when `abort`
    // was raised: it is looked at between reads, packets and events, so a raised one ends the load within moments).
    bool loadExternalFile(const std::string& pathUtf8, std::string& error, const std::atomic<bool>* abort = nullptr);
    static constexpr const char* kLoadGivenUp = "the load was given up";
    // Takes over the content of `loaded` (its events, its libass objects and the fonts they have) in one step, leaving
    // it this renderer's own for its owner to free: a file is read into a renderer of its own, away from the one drawn
    // from, and then shown at once. The font scale stays this renderer's. A render still running keeps what it draws
    // with and frees it when it ends.
    void takeContentOf(SubtitleRenderer& loaded);

    // For SubtitleDecoder::open of a text codec: makes the track (with the decoder's script header) unless one
    // exists. False when libass is not available.
    bool openTextTrack(const char* header, size_t headerSize);

    std::vector<TextEvent> textEvents();
    // The script's width and height as libass holds them (PlayResX, PlayResY); 0, 0 without a track.
    std::pair<int32_t, int32_t> scriptSize();
    // What libass holds for this renderer, and the most it has held (for inspection); with `restartPeak` the most is
    // counted again from what it holds now.
    LibassAccount libassMemory(bool restartPeak = false);
    std::vector<EventTimes> bitmapEventTimes();

private:
    // A text event whose text starts at `event` (the ReadOrder field first); caller holds `mutex`, no render runs.
    void addTextEventLocked(std::string_view event, int64_t startMs, int64_t durationMs);
    // renderInto for a track: libass draws with the mutex released (`lock` is held on entry and on return).
    bool renderText(std::unique_lock<std::mutex>& lock, int64_t timeUs, int32_t width, int32_t height,
        int32_t storageWidth, int32_t storageHeight, SubtitleOverlay& out);
    // The libass objects go to the render still drawing from them, which frees them when it ends; the next use
    // makes new ones. Caller holds `mutex`; `warn`: the log is told.
    void leaveLibassToRender(bool warn = true);
    void initLibass();
    // Keeps every style of a track within the glyph limits.
    static void clampStyles(ASS_Track& target);
    // Events a script header brought with it (Matroska's CodecPrivate may hold some) get the bounds of every other.
    void boundHeaderEvents();
    // What one text event asks of libass once bounded: the characters it draws and the area (in script units) its
    // drawings and masks cover.
    struct EventCost {
        size_t glyphs = 0;
        double drawingArea = 0;
    };
    // The event's line (after its ReadOrder) as libass may see it: cut to the per-event limits, glyph sizes clamped.
    // True when it was cut.
    bool boundEventText(std::string& rest, EventCost& cost);
    // The same for an event's text alone, of the track's style `ownStyle`; true when it changed.
    bool boundText(std::string& text, int ownStyle, EventCost& cost, bool& cut);
    void warnOfCut(bool cut);
    // The track's style an event names, as libass finds it: '*'s before the name dropped, "Default" in any case taken
    // as "Default", the last style of that name, else the track's default style.
    int eventStyleIndex(std::string_view name) const;
    // The style a \r names, as libass finds it: the last of exactly that name; -1 when none has it.
    int resetStyleIndex(std::string_view name) const;
    // Before a frame: takes the events beyond what may be shown at once out of view (their duration set to 0)
    // and remembers them; afterwards they are put back.
    void hideExcessEvents(int64_t nowMs);
    void restoreHiddenEvents();
    void setUpFonts();
    // Gives libass the frame and storage sizes (and the layout resolution borders are scaled by) when they changed.
    void tellSizes(int32_t width, int32_t height, int32_t storageWidth, int32_t storageHeight);
    // tellSizes, and what libass may hold at that frame size (libassAccount's cap, its cache limits).
    void tellLibassSizes(int32_t width, int32_t height, int32_t storageWidth, int32_t storageHeight);
    // After a render: the one warning per track when libass was refused memory.
    void noteLibassRefusals(int32_t width, int32_t height);
    void clearLocked(int32_t width, int32_t height, SubtitleOverlay& out);
    // Names the set of text events on at `timeMs`; equal sets give equal values.
    uint64_t textEventsOn(int64_t timeMs) const;
    int32_t bitmapEventAt(int64_t timeUs) const;
    void drawBitmapRect(
        const BitmapRect& rect, int32_t canvasWidth, int32_t canvasHeight, double sx, double sy, SubtitleOverlay& out);

    std::mutex mutex;
    ASS_Library* library = nullptr;
    ASS_Renderer* renderer = nullptr;
    ASS_Track* track = nullptr;
    std::vector<BitmapEvent> bitmapEvents;
    std::unordered_set<std::string> seenEvents;
    int32_t readOrder = 0;
    double fontScale = 1.0;
    int32_t lastWidth = 0;
    int32_t lastHeight = 0;
    int32_t lastEventIndex = -2;
    // textEventsOn at the last text render; the initial value names no set.
    uint64_t lastTextEvents = ~uint64_t(0);
    bool dirty = true;
    bool blank = true;
    // libass's font set-up has run since the last font was added.
    bool fontsReady = false;
    // What libass was last told of the sizes; told again only when they change, so its caches survive.
    int32_t assFrameWidth = 0;
    int32_t assFrameHeight = 0;
    int32_t assStorageWidth = 0;
    int32_t assStorageHeight = 0;
    // The layout resolution the script gave (0 when none), before it is enlarged for drawing.
    int32_t scriptLayoutResX = 0;
    int32_t scriptLayoutResY = 0;
    // The one warning about cut events has been logged for this track.
    bool cutWarned = false;
    // Likewise the one warning about a drawing left out.
    bool drawingWarned = false;
    // Likewise the one warning about what libass could not draw within its memory.
    bool memoryWarned = false;
    // What libass holds for this renderer; its cap follows the frame size. Left to a render with the libass objects
    // when a clear cannot wait for it.
    std::unique_ptr<LibassAccount> libassAccount = std::make_unique<LibassAccount>();
    // What each event of the track asks of libass, by its index in the track.
    std::vector<EventCost> eventCosts;
    // Events hidden for the current frame: index in the track and their own duration.
    std::vector<std::pair<int, long long>> hiddenEvents;
    // Text events that came while libass drew, added once it is done.
    struct QueuedEvent {
        std::string text;
        int64_t startMs = 0;
        int64_t durationMs = 0;
    };
    std::vector<QueuedEvent> queuedEvents;
    // libass draws from library, renderer and track without the mutex; signalled when it stops.
    bool rendering = false;
    std::condition_variable renderEnded;
    // Raised when the libass objects are left to a render still running: that render then owns what it drew with.
    uint64_t libassEpoch = 0;
    // Raised by every flush, so a render that ran across one leaves the flush's reset in place.
    uint64_t flushes = 0;
    // A font scale set while libass drew, for the next render.
    bool fontScalePending = false;
    // Reused between overlays so a redraw of bitmap subtitles allocates nothing once warmed up.
    SwsContext* scaler = nullptr;
    std::vector<uint8_t> scaled;
};

// Gives a track both of its script sizes, as libass would fill in one the script leaves out, but within an int: libass
// derives a missing width as the height × 4/3 in an int, so a PlayResY beyond 1,610,612,735 alone made a negative
// width, and a border drawn at that scale failed an assertion that ends the program. Applied before anything reads
// the sizes, so the bounds are computed for the script libass draws.
void boundScriptSizes(ASS_Track& track);

// libass message callback: warnings and worse go to the log as "libass: {}".
void libassLogCallback(int level, const char* format, va_list args, void* data);

// The default font file for libass; empty here, so fontconfig's default sans-serif is used.
std::string systemFontPath();

} // namespace kvr::engine::internal
