#pragma once

// Puts generated scripts through the subtitle bounds and draws them at a small frame, twice: through the renderer
// itself (the tag reader and the memory cap together), and through libass alone over the texts the reader left (what
// the reader catches by itself). Both count what libass allocates. Shared by the differential test and its longer
// run in bench/.

#include "engine/internal/LibassMemory.h"
#include "engine/internal/SubtitleOverlay.h"
#include "engine/internal/SubtitleRenderer.h"
#include "tests/engine/internal/SubtitleScriptGrammar.h"

#include <ass/ass.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

namespace kvr::test {

struct DifferentialFigures {
    // The most libass held for the renderer while it drew the script (its caches from earlier scripts included).
    int64_t boundPeak = 0;
    // The renderer's memory cap at that frame.
    int64_t cap = 0;
    // libass alone over the reader's texts: the most it held beyond what it held before, whether it met its own
    // (far larger) cap, and the area its images covered, summed over the times drawn.
    int64_t readerPeak = 0;
    bool readerCapped = false;
    int64_t readerArea = 0;
    // The reader's texts could be matched with libass's own events one for one.
    bool compared = false;
    // Seconds spent drawing the script each way.
    double boundSeconds = 0;
    double readerSeconds = 0;
};

class SubtitleDifferential {
public:
    // What libass alone may hold for the texts the reader left before it is stopped there.
    static constexpr int64_t kReaderCap = int64_t(64) << 20;

    SubtitleDifferential(int width, int height)
        : width(width)
        , height(height)
    {
        ass_set_message_cb(
            library, [](int, const char*, va_list, void*) {}, nullptr);
        ass_set_fonts(raw, nullptr, "sans-serif", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
        ass_set_frame_size(raw, width, height);
        ass_set_storage_size(raw, width, height);
        account.cap = kReaderCap;
    }
    ~SubtitleDifferential()
    {
        ass_renderer_done(raw);
        ass_library_done(library);
    }
    SubtitleDifferential(const SubtitleDifferential&) = delete;
    SubtitleDifferential& operator=(const SubtitleDifferential&) = delete;

    // `readerToo`: also draw the reader's texts with libass alone.
    DifferentialFigures run(const GeneratedScript& script, bool readerToo = true)
    {
        DifferentialFigures figures;
        renderer.clearTrack();
        if (!renderer.openTextTrack(script.header.data(), script.header.size()))
            return figures;
        int readOrder = 0;
        for (const GeneratedEvent& e : script.events) {
            const std::string line = std::to_string(readOrder++) + "," + e.line;
            renderer.addTextEvent(line.data(), line.size(), e.startMs, e.durationMs);
        }
        renderer.libassMemory(true);
        engine::internal::SubtitleOverlay out;
        const auto start = std::chrono::steady_clock::now();
        for (const int64_t t : script.timesMs) {
            renderer.flush();
            renderer.renderInto(t * 1000, width, height, width, height, out);
        }
        figures.boundSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const engine::internal::LibassAccount bound = renderer.libassMemory();
        figures.boundPeak = bound.peak;
        figures.cap = bound.cap;
        if (readerToo)
            readerOnly(script, figures);
        return figures;
    }

private:
    int width;
    int height;
    engine::internal::SubtitleRenderer renderer;
    ASS_Library* library = ass_library_init();
    ASS_Renderer* raw = ass_renderer_init(library);
    engine::internal::LibassAccount account;

    void readerOnly(const GeneratedScript& script, DifferentialFigures& figures)
    {
        const auto bounded = renderer.textEvents();
        ASS_Track* track = ass_new_track(library);
        ass_process_codec_private(track, const_cast<char*>(script.header.data()), int(script.header.size()));
        // The sizes the renderer gives libass: its own derivation of a missing one overflows for some headers.
        engine::internal::boundScriptSizes(*track);
        int readOrder = 0;
        for (const GeneratedEvent& e : script.events) {
            std::string line = std::to_string(readOrder++) + "," + e.line;
            ass_process_chunk(track, line.data(), int(line.size()), e.startMs, e.durationMs);
        }
        figures.compared = size_t(track->n_events) == bounded.size();
        if (figures.compared) {
            for (int i = 0; i < track->n_events; ++i) {
                free(track->events[i].Text);
                track->events[i].Text = strdup(bounded[size_t(i)].text.c_str());
            }
            account.peak = account.held;
            account.refused = false;
            const int64_t before = account.held;
            const auto start = std::chrono::steady_clock::now();
            for (const int64_t t : script.timesMs) {
                engine::internal::LibassMeter meter(account);
                for (ASS_Image* image = ass_render_frame(raw, track, t, nullptr); image; image = image->next)
                    figures.readerArea += int64_t(image->w) * image->h;
            }
            figures.readerSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            figures.readerPeak = account.peak - before;
            figures.readerCapped = account.refused;
        }
        {
            // The caches go with the track's events: what they held is taken off again.
            engine::internal::LibassMeter meter(account);
            ass_free_track(track);
            ass_set_frame_size(raw, width + 1, height);
            ass_set_frame_size(raw, width, height);
        }
    }
};

} // namespace kvr::test
