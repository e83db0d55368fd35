// A text render that libass has not finished holds nobody else: what the read thread, the pre-scan and the GUI
// thread do to the renderer meanwhile returns at once, and a render whose track was cleared under it ends on its
// own, frees what it drew with and hands back a cleared overlay. The render is held at a gate in front of libass,
// so "meanwhile" is a state, not a race.
#include "engine/internal/SubtitleRenderer.h"

#include "tests/engine/internal/SubtitleTestSupport.h"
#include "tests/support/LibassRenderGate.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace kvr::engine::internal;
using kvr::test::SubripFeeder;

namespace {

constexpr int kGenerousMs = 30000;

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A renderer with one line on screen from 0 to 10 s, drawn once so fonts and caches are ready.
struct LineOnScreen {
    std::shared_ptr<SubtitleRenderer> renderer = std::make_shared<SubtitleRenderer>();
    SubripFeeder feeder { *renderer };
    SubtitleOverlay drawn;

    LineOnScreen()
    {
        feeder.feed("Held line", 0, 10000);
        renderer->renderInto(1'000'000, 320, 180, 320, 180, drawn);
    }
};

// Runs `render` on a thread of its own and waits until libass holds it at the closed gate.
class HeldRender {
public:
    explicit HeldRender(std::function<void()> render)
    {
        kvr::test::closeLibassGate();
        const int before = kvr::test::libassRendersAtGate();
        thread_ = std::thread([this, render = std::move(render)] {
            render();
            finished_ = true;
        });
        held_ = waitUntil([before] { return kvr::test::libassRendersAtGate() > before; }, kGenerousMs);
    }
    ~HeldRender()
    {
        kvr::test::openLibassGate();
        thread_.join();
    }
    bool held() const { return held_; }
    bool finished() const { return finished_; }
    void release()
    {
        kvr::test::openLibassGate();
        waitUntil([this] { return finished_.load(); }, kGenerousMs);
    }

private:
    std::thread thread_;
    std::atomic<bool> finished_ { false };
    bool held_ = false;
};

// Runs `call` on a thread of its own; true when it returned within the (generous) deadline.
bool returnsWhileHeld(const std::function<void()>& call)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread caller([call, done] {
        call();
        *done = true;
    });
    const bool returned = waitUntil([&] { return done->load(); }, kGenerousMs);
    if (returned) {
        caller.join();
    } else {
        // Waits for the render: let it go so the caller can end.
        kvr::test::openLibassGate();
        caller.join();
    }
    return returned;
}

} // namespace

TEST(SubtitleRenderer, HeldRenderHoldsNoOtherCaller)
{
    const struct {
        const char* name;
        std::function<void(LineOnScreen&)> call;
        // What the held render's caller gets once it ends, and what the next render finds.
        std::function<void(LineOnScreen&, bool, const SubtitleOverlay&)> after;
    } rows[] = {
        { "flush", [](LineOnScreen& s) { s.renderer->flush(); },
            [](LineOnScreen& s, bool, const SubtitleOverlay&) {
                SubtitleOverlay next;
                EXPECT_TRUE(s.renderer->renderInto(2'000'000, 320, 180, 320, 180, next))
                    << "a flush during the render makes the next one write";
                EXPECT_FALSE(next.empty);
            } },
        { "font scale", [](LineOnScreen& s) { s.renderer->setFontScale(2.0); },
            [](LineOnScreen& s, bool, const SubtitleOverlay&) {
                SubtitleOverlay next;
                EXPECT_TRUE(s.renderer->renderInto(2'000'000, 320, 180, 320, 180, next));
                EXPECT_GT(kvr::test::coveredPixels(next, 0, 180), kvr::test::coveredPixels(s.drawn, 0, 180))
                    << "the scale set during the render applies to the next";
            } },
        { "change look", [](LineOnScreen& s) { s.renderer->changeDue(2'000'000); }, nullptr },
        { "event from the read thread", [](LineOnScreen& s) { s.feeder.feed("Arrived while drawing", 20000, 1000); },
            [](LineOnScreen& s, bool, const SubtitleOverlay&) {
                const auto events = s.renderer->textEvents();
                ASSERT_EQ(events.size(), 2u) << "the event waited for the render and then joined the track";
                EXPECT_NE(events[1].text.find("Arrived while drawing"), std::string::npos);
                EXPECT_EQ(events[1].startMs, 20000);
            } },
        { "track cleared (Stop, another file)", [](LineOnScreen& s) { s.renderer->clearTrack(); },
            [](LineOnScreen& s, bool written, const SubtitleOverlay& out) {
                EXPECT_TRUE(written);
                EXPECT_TRUE(out.empty) << "a render of a cleared track hands back a cleared overlay";
                EXPECT_TRUE(s.renderer->textEvents().empty());
                // The renderer works on: a new track, with libass made anew.
                SubripFeeder again(*s.renderer);
                ASSERT_TRUE(again.opened);
                again.feed("After the clear", 0, 10000);
                SubtitleOverlay next;
                EXPECT_TRUE(s.renderer->renderInto(1'000'000, 320, 180, 320, 180, next));
                EXPECT_FALSE(next.empty);
            } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LineOnScreen screen;
        ASSERT_FALSE(screen.drawn.empty);
        SubtitleOverlay out;
        bool written = false;
        HeldRender render([&] {
            // A changed size, so the render writes whatever libass finds.
            written = screen.renderer->renderInto(3'000'000, 330, 186, 330, 186, out);
        });
        ASSERT_TRUE(render.held());
        EXPECT_TRUE(returnsWhileHeld([&] { row.call(screen); })) << "waited for libass";
        EXPECT_FALSE(render.finished());
        render.release();
        ASSERT_TRUE(render.finished());
        if (row.after)
            row.after(screen, written, out);
    }
}

// The renderer may go while a render left with the cleared track's libass objects still runs elsewhere: what that
// render frees is its own. Meaningful under AddressSanitizer above all.
TEST(SubtitleRenderer, RenderLeftWithAClearedTrackEndsAfterItsCaller)
{
    auto screen = std::make_unique<LineOnScreen>();
    std::shared_ptr<SubtitleRenderer> renderer = screen->renderer;
    SubtitleOverlay out;
    bool written = false;
    {
        HeldRender render(
            [renderer, &out, &written] { written = renderer->renderInto(3'000'000, 330, 186, 330, 186, out); });
        ASSERT_TRUE(render.held());
        ASSERT_TRUE(returnsWhileHeld([&] { renderer->clearTrack(); }));
        screen.reset();
        renderer.reset();
        render.release();
        ASSERT_TRUE(render.finished());
    }
    EXPECT_TRUE(written);
    EXPECT_TRUE(out.empty);
}
