#include "engine/internal/LibassMemory.h"

#include <ass/ass.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <thread>

using namespace kvr::engine::internal;

namespace {

// A real libass renderer with one event of `text`, drawn at a frame of width × height.
struct Libass {
    ASS_Library* library = ass_library_init();
    ASS_Renderer* renderer = library ? ass_renderer_init(library) : nullptr;
    ASS_Track* track = library ? ass_new_track(library) : nullptr;

    explicit Libass(const std::string& text)
    {
        ass_set_message_cb(
            library, [](int, const char*, va_list, void*) {}, nullptr);
        ass_set_fonts(renderer, nullptr, "sans-serif", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
        std::string script = "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\n"
                             "Format: Name, Fontname, Fontsize\nStyle: Default,sans-serif,60\n\n[Events]\n"
                             "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                             "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,"
            + text + "\n";
        ass_process_data(track, script.data(), int(script.size()));
    }
    ~Libass()
    {
        ass_free_track(track);
        ass_renderer_done(renderer);
        ass_library_done(library);
    }
    // The area of the images of the frame at 1 s.
    long long render(int width, int height)
    {
        ass_set_frame_size(renderer, width, height);
        long long area = 0;
        for (ASS_Image* image = ass_render_frame(renderer, track, 1000, nullptr); image; image = image->next)
            area += (long long)image->w * image->h;
        return area;
    }
};

} // namespace

// What libass allocates while drawing is counted on the drawing thread only, and frees are taken off again.
TEST(LibassMemory, CountsWhatLibassHoldsOnTheMeteredThread)
{
    ASSERT_TRUE(libassMeterAvailable());
    Libass libass("{\\blur8\\bord6}Counted words");
    LibassAccount account;
    {
        LibassMeter meter(account);
        EXPECT_GT(libass.render(1280, 720), 0);
    }
    // Glyph bitmaps, blurred: far more than the small blocks of its bookkeeping.
    EXPECT_GT(account.peak, 256 * 1024);
    EXPECT_GE(account.peak, account.held);
    EXPECT_FALSE(account.refused);

    // Another thread's work, and work after the meter has gone, are not counted.
    const int64_t held = account.held;
    std::thread([&] { Libass("{\\blur8}Elsewhere").render(1280, 720); }).join();
    libass.render(640, 360);
    EXPECT_EQ(account.held, held);

    // A new frame size empties libass's caches: what they held goes off the account.
    {
        LibassMeter meter(account);
        ass_set_frame_size(libass.renderer, 320, 180);
    }
    EXPECT_LT(account.held, held);
}

// Past its cap, libass gets no large block: it leaves out what needed one and goes on with the rest.
TEST(LibassMemory, LargeBlocksBeyondTheCapAreRefused)
{
    ASSERT_TRUE(libassMeterAvailable());
    const char* const texts[] = {
        "{\\fs300\\blur40\\bord30}Huge and blurred",
        "{\\p1}m 0 0 l 2000 0 2000 2000 0 2000",
        "{\\clip(m 0 0 l 3000 0 3000 3000 0 3000)}Masked",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Libass libass(text);
        LibassAccount free;
        {
            LibassMeter meter(free);
            libass.render(1280, 720);
        }
        ASSERT_GT(free.peak, int64_t(2) << 20);
        Libass capped(text);
        LibassAccount account;
        account.cap = 128 * 1024;
        {
            LibassMeter meter(account);
            capped.render(1280, 720);
            capped.render(1280, 720);
        }
        EXPECT_TRUE(account.refused);
        // Small blocks and growing arrays still pass, beyond the cap: the bookkeeping of a frame.
        EXPECT_LT(account.peak, account.cap + 256 * 1024) << "uncapped: " << free.peak;
    }
}
