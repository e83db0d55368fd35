// The video sink on the real player: a session playing a clip through the bridge, drawn by the threaded
// render loop on the test run's X display.
#include "engine/MediaSession.h"
#include "engine/internal/SubtitleRenderer.h"
#include "platform/audio/VirtualEndpoint.h"
#include "tests/support/LibassRenderGate.h"
#include "tests/support/TestSupport.h"
#include "ui/bridge/MediaSessionBridge.h"
#include "ui/video/VideoSink.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using kvr::ui::MediaSessionBridge;
using kvr::ui::VideoSink;
using State = MediaSessionBridge::State;

namespace {

const QColor kBackground(250, 0, 250);
// The clip's two halves as the encoder's own BT.601 conversion leaves them (0xC82828 and 0x2848C8 asked for).
const QColor kRed(198, 39, 38);
const QColor kBlue(39, 70, 199);

// The bridge as the sink's frame source, counting the sink's paints (it takes frames once per paint): other
// windows on a shared display may make the window itself swap.
class CountingSource : public VideoSink::FrameSource {
public:
    explicit CountingSource(MediaSessionBridge& bridge)
        : bridge_(bridge)
    {
    }
    int64_t sessionGeneration() override { return int64_t(bridge_.sessionGeneration()); }
    int64_t videoClockUs() override { return bridge_.videoClockUs(); }
    int state() override { return int(bridge_.state()); }
    bool hasVideo() override { return bridge_.hasVideo(); }
    std::shared_ptr<const kvr::engine::VideoFrame> takeFrame(int64_t clockUs, bool force) override
    {
        ++paints;
        return bridge_.takeFrame(clockUs, force);
    }
    kvr::engine::internal::SubtitleTake takeSubtitles(
        int64_t videoTimeUs, int width, int height, kvr::engine::internal::SubtitleOverlay& overlay) override
    {
        return bridge_.takeSubtitles(videoTimeUs, width, height, overlay);
    }
    bool frameDue(int64_t clockUs, bool force) override { return bridge_.frameDue(clockUs, force); }
    bool subtitleChangeDue() override { return bridge_.subtitleChangeDue(); }
    int64_t nextFramePtsUs() override { return bridge_.nextFramePtsUs(); }
    double speed() override { return bridge_.speed(); }
    void picturePaintRequested() override { bridge_.picturePaintRequested(); }

    std::atomic<int> paints { 0 };

private:
    MediaSessionBridge& bridge_;
};

bool near(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// A session on a silent device, its bridge, and a sink of the given size drawing it in a window not yet shown.
struct Stage {
    Stage(QSize windowSize, QSizeF sinkSize)
    {
        bridge.setSession(&session);
        window.setColor(kBackground);
        window.resize(windowSize);
        sink = new VideoSink(window.contentItem());
        sink->setSize(sinkSize);
        sink->setBridge(&bridge);
    }
    // Opens the playlist's only entry and waits until it plays.
    bool play(const char* medium)
    {
        bridge.restorePlaylist({ QString::fromStdString(kvr::test::fixture(medium).string()) }, 0);
        return bridge.openEntry(0) && QTest::qWaitFor([&] { return bridge.state() == State::Playing; }, 10000);
    }
    // Shows the subtitle file `path` over what plays.
    bool showSubtitleFile(const std::string& path)
    {
        return QTest::qWaitFor(
            [&] {
                if (bridge.currentSubtitleTrack() < 100000)
                    bridge.loadSubtitleFile(QString::fromStdString(path));
                return bridge.currentSubtitleTrack() >= 100000;
            },
            10000);
    }
    // Shows the window on the test run's display, drawn by the threaded render loop.
    bool showWindow()
    {
        qputenv("QSG_RENDER_LOOP", "threaded");
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            return false;
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }

    kvr::engine::MediaSession session { [] {
        return kvr::platform::audio::makeSilentEnumerator(kvr::platform::audio::MixFormat {});
    } };
    MediaSessionBridge bridge;
    QQuickWindow window;
    VideoSink* sink = nullptr;
};

} // namespace

TEST(VideoSink, ShowsThePlayersPicturesThroughTheBridge)
{
    qputenv("QSG_RENDER_LOOP", "threaded");
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs the test run's X display";
    kvr::engine::MediaSession session { [] {
        return kvr::platform::audio::makeSilentEnumerator(kvr::platform::audio::MixFormat {});
    } };
    auto bridge = std::make_unique<MediaSessionBridge>();
    bridge->setSession(&session);

    QQuickWindow window;
    window.setColor(kBackground);
    window.resize(256, 128);
    auto* sink = new VideoSink(window.contentItem());
    sink->setSize(QSizeF(256, 128));
    QSignalSpy bridgeChanged(sink, &VideoSink::bridgeChanged);
    sink->setBridge(bridge.get());
    sink->setBridge(bridge.get());
    EXPECT_EQ(bridgeChanged.count(), 1);
    EXPECT_EQ(sink->property("bridge").value<MediaSessionBridge*>(), bridge.get());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QColor centre;
    auto shows = [&](const QColor& colour) {
        return QTest::qWaitFor(
            [&] {
                centre = window.grabWindow().pixelColor(128, 64);
                return near(centre, colour, 3);
            },
            5000);
    };
    auto centreText = [&] {
        return std::to_string(centre.red()) + ", " + std::to_string(centre.green()) + ", "
            + std::to_string(centre.blue());
    };

    bridge->restorePlaylist({ QString::fromStdString(kvr::test::fixture("sink-red-blue.mkv").string()) }, 0);
    ASSERT_TRUE(bridge->openEntry(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge->state() == State::Playing; }, 10000));
    // The state change reaches the sink through the bridge's signal; from then on the repaint timer alone
    // pulls the frames: nothing here asks for a paint.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sink->repaintTimerActive(); }, 5000));
    EXPECT_TRUE(shows(kRed)) << centreText();

    // The clip has ten pictures a second: the sink paints again for those, not for every 16 ms tick. Counted
    // over a stretch of the media's own time, however long a busy machine takes to play it.
    CountingSource counting(*bridge);
    sink->setFrameSource(&counting);
    auto paintsWithin = [&](int ms) {
        const int before = counting.paints;
        QTest::qWait(ms);
        return counting.paints - before;
    };
    const int paintsBefore = counting.paints;
    const int64_t clockBefore = session.clockUs();
    int64_t mediaMs = 0;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            mediaMs = (session.clockUs() - clockBefore) / 1000;
            return mediaMs >= 600 && counting.paints > paintsBefore;
        },
        30000))
        << mediaMs << " ms of media, " << counting.paints - paintsBefore << " paints";
    // The clock is read after the count: every picture counted is due by then.
    const int playing = counting.paints - paintsBefore;
    mediaMs = (session.clockUs() - clockBefore) / 1000;
    EXPECT_LE(playing, mediaMs / 100 + 3) << mediaMs << " ms of media";

    // Paused, a seek into the blue half reopens the medium; its first picture is drawn although the clock
    // stands still.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            bridge->pause();
            return bridge->state() == State::Paused;
        },
        5000));
    EXPECT_TRUE(sink->repaintTimerActive());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (!bridge->reopening() && session.clockUs() < 3'000'000)
                bridge->seekUs(3'000'000);
            return !bridge->reopening() && session.clockUs() >= 3'000'000 && bridge->state() == State::Paused;
        },
        5000));
    EXPECT_TRUE(shows(kBlue)) << centreText();
    // Paused with nothing changing, the ticks go on and draw nothing.
    EXPECT_TRUE(QTest::qWaitFor([&] { return paintsWithin(200) == 0; }, 10000));
    EXPECT_TRUE(sink->repaintTimerActive());
    EXPECT_EQ(paintsWithin(600), 0);
    sink->setFrameSource(nullptr);

    // Stopped: the timer stops and the picture goes with the closed medium.
    bridge->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sink->repaintTimerActive(); }, 5000));
    sink->update();
    EXPECT_TRUE(shows(kBackground)) << centreText();

    // The bridge going away leaves a sink that paints nothing and does not crash.
    bridge.reset();
    EXPECT_EQ(sink->bridge(), nullptr);
    sink->update();
    EXPECT_TRUE(shows(kBackground)) << centreText();
}

// The window draws the bridge's clock with the pictures: a seek bar following the clock, as the main window has,
// costs no frames of its own while pictures come. Paused, the clock still goes out at every tick.
TEST(VideoSink, ClockFollowersAreDrawnWithThePictures)
{
    qputenv("QSG_RENDER_LOOP", "threaded");
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs the test run's X display";
    Stage stage(QSize(256, 136), QSizeF(256, 128));
    auto& [session, bridge, window, sink] = stage;
    CountingSource counting(bridge);
    sink->setFrameSource(&counting);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick; Rectangle { y: 130; height: 4; width: 1; color: \"white\" }", QUrl());
    std::unique_ptr<QObject> created(component.create());
    auto* bar = qobject_cast<QQuickItem*>(created.get());
    ASSERT_NE(bar, nullptr) << component.errorString().toStdString();
    bar->setParentItem(window.contentItem());
    QObject::connect(&bridge, &MediaSessionBridge::clockUsChanged, bar,
        [&] { bar->setWidth(1 + double(bridge.clockUs() % 2'560'000) / 10'000); });

    // On the render thread: every swapped frame, and those whose sync left the sink alone.
    std::atomic<int> frames { 0 };
    std::atomic<int> framesWithoutPicture { 0 };
    int paintsAtSync = 0;
    bool syncPainted = false;
    QObject::connect(
        &window, &QQuickWindow::beforeSynchronizing, &window, [&] { paintsAtSync = counting.paints; },
        Qt::DirectConnection);
    QObject::connect(
        &window, &QQuickWindow::afterSynchronizing, &window, [&] { syncPainted = counting.paints != paintsAtSync; },
        Qt::DirectConnection);
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [&] {
            ++frames;
            if (!syncPainted)
                ++framesWithoutPicture;
        },
        Qt::DirectConnection);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QSignalSpy clock(&bridge, &MediaSessionBridge::clockUsChanged);
    ASSERT_TRUE(stage.play("thirty-seconds.mp4"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.clockUs() >= 500'000; }, 10000));

    // Three seconds of media at 25 pictures and 10 ticks a second: apart, most ticks would cost a frame.
    clock.clear();
    const int framesBefore = frames;
    const int withoutBefore = framesWithoutPicture;
    const int paintsBefore = counting.paints;
    const int64_t clockBefore = session.clockUs();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.clockUs() >= clockBefore + 3'000'000; }, 30000));
    const int ticks = int(clock.count());
    const int drawn = frames - framesBefore;
    const int withoutPicture = framesWithoutPicture - withoutBefore;
    EXPECT_GE(ticks, 15) << "the clock goes out at about every tick";
    EXPECT_GE(counting.paints - paintsBefore, 15);
    EXPECT_LE(withoutPicture * 4, ticks) << withoutPicture << " of " << drawn << " frames drawn without a picture";

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            bridge.pause();
            return bridge.state() == State::Paused;
        },
        5000));
    clock.clear();
    EXPECT_TRUE(QTest::qWaitFor([&] { return clock.count() >= 3; }, 2000)) << "no pictures: the clock goes alone";
    sink->setFrameSource(nullptr);
    bridge.stop();
}

// A seek reopens the medium and the sink drops its overlay with the old one: a seek that lands inside the line
// already showing draws that line again with the new pictures, for a file given by the user as for a stream of
// the medium. The seeks are those of the arrow keys, the digit keys and the seek bar.
TEST(VideoSink, SubtitleLineStaysAfterSeeksInsideIt)
{
    qputenv("QSG_RENDER_LOOP", "threaded");
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs the test run's X display";
    const struct {
        const char* name;
        const char* medium;
        const char* subtitleFile;
    } rows[] = {
        { "file given", "dark-minute.mkv", "twenty-to-forty.srt" },
        { "stream of the medium", "dark-minute-subs.mkv", nullptr },
    };
    const struct {
        const char* name;
        std::function<void(MediaSessionBridge&)> seek;
    } seeks[] = {
        { "arrow key", [](MediaSessionBridge& b) { b.seekRelative(6'000'000); } },
        { "digit key", [](MediaSessionBridge& b) { b.seekFraction(0.5); } },
        { "seek bar", [](MediaSessionBridge& b) { b.seekUs(33'000'000); } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Stage stage(QSize(320, 180), QSizeF(320, 180));
        auto& [session, bridge, window, sink] = stage;
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The picture is dark grey: the line is what is bright on screen.
        const auto lineShown = [&] {
            const QImage shot = window.grabWindow();
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0; x < shot.width(); ++x) {
                    if (qGray(shot.pixel(x, y)) > 200)
                        return true;
                }
            }
            return false;
        };
        const auto seekAndLand = [&](const std::function<void()>& seek) {
            return QTest::qWaitFor(
                       [&] {
                           seek();
                           return bridge.reopening();
                       },
                       5000)
                && QTest::qWaitFor([&] { return !bridge.reopening() && bridge.state() == State::Playing; }, 10000);
        };

        ASSERT_TRUE(stage.play(row.medium));
        if (row.subtitleFile) {
            const QString file = QString::fromStdString(kvr::test::fixture(row.subtitleFile).string());
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    if (bridge.currentSubtitleTrack() < 100000)
                        bridge.loadSubtitleFile(file);
                    return bridge.currentSubtitleTrack() >= 100000;
                },
                10000));
        }
        ASSERT_TRUE(seekAndLand([&] { bridge.seekUs(24'000'000); }));
        ASSERT_TRUE(QTest::qWaitFor(lineShown, 10000));
        for (const auto& seek : seeks) {
            SCOPED_TRACE(seek.name);
            ASSERT_TRUE(seekAndLand([&] { seek.seek(bridge); }));
            EXPECT_TRUE(QTest::qWaitFor(lineShown, 5000));
            EXPECT_LT(session.clockUs(), 40'000'000) << "the line is still due";
        }
        bridge.stop();
    }
}

// A quarter turn, the user's (Effects, Rotate) or the file's own display matrix, places the picture at the turned
// shape; the subtitles lie over that picture, upright.
TEST(VideoSink, QuarterTurnKeepsThePicturesShape)
{
    qputenv("QSG_RENDER_LOOP", "threaded");
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs the test run's X display";
    const struct {
        const char* name;
        const char* medium;
        int userTurn;
        // When the turn is asked: "paused", "playing", or "stored" as the effects of the open to come.
        std::string when;
        double aspect;
    } rows[] = {
        { "user 90, paused", "quarter-turn-640x360.mp4", 90, "paused", 9.0 / 16 },
        { "user 90, playing", "quarter-turn-640x360.mp4", 90, "playing", 9.0 / 16 },
        { "user 90, stored", "quarter-turn-640x360.mp4", 90, "stored", 9.0 / 16 },
        { "user 270, playing", "quarter-turn-640x360.mp4", 270, "playing", 9.0 / 16 },
        { "user 180, paused", "quarter-turn-640x360.mp4", 180, "paused", 16.0 / 9 },
        { "display matrix 270", "rotated.mp4", 0, "paused", 3.0 / 4 },
        { "display matrix and user 90", "rotated.mp4", 90, "paused", 4.0 / 3 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Stage stage(QSize(740, 606), QSizeF(740, 606));
        auto& [session, bridge, window, sink] = stage;
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        const auto turn = [&] {
            QVariantMap filters = bridge.videoFilters();
            filters.insert("rotate", row.userTurn);
            bridge.setVideoFilters(filters);
        };
        if (row.when == "stored")
            turn();
        ASSERT_TRUE(stage.play(row.medium));
        if (row.when == "paused") {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    bridge.pause();
                    return bridge.state() == State::Paused;
                },
                5000));
        }
        if (row.when != "stored")
            turn();
        // What the window shows covers the placed rectangle and no more.
        const auto drawnRect = [&] {
            const QImage shot = window.grabWindow();
            QRect drawn;
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0; x < shot.width(); ++x) {
                    if (!near(shot.pixelColor(x, y), kBackground, 3))
                        drawn |= QRect(x, y, 1, 1);
                }
            }
            return drawn;
        };
        QRectF placed;
        QRect drawn;
        const bool shaped = QTest::qWaitFor(
            [&] {
                sink->update();
                placed = sink->subtitleRect();
                if (bridge.reopening() || placed.isEmpty()
                    || std::abs(placed.width() / placed.height() / row.aspect - 1) > 0.01)
                    return false;
                drawn = drawnRect();
                return std::abs(drawn.width() - placed.width()) <= 3 && std::abs(drawn.height() - placed.height()) <= 3;
            },
            10000);
        EXPECT_TRUE(shaped) << "placed " << placed.width() << " x " << placed.height() << ", drawn " << drawn.width()
                            << " x " << drawn.height();
        // Fitted into the stage: one side fills it.
        EXPECT_TRUE(std::abs(placed.width() - 740) < 1 || std::abs(placed.height() - 606) < 1);
        // The effects are stored as the default: the next test starts without the turn.
        bridge.factoryResetEffects();
        bridge.stop();
    }
}

// A video's sound waits for its first picture on screen, not for its decoding: at the swap that shows that picture
// nothing has been heard yet, and the sound starts after it. A start on a machine too slow for the wait's bound
// shows no order (the bound starts the sound) and is not judged.
TEST(VideoSink, SoundStartsAfterTheFirstPictureIsOnScreen)
{
    qputenv("QSG_RENDER_LOOP", "threaded");
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs the test run's X display";
    Stage stage(QSize(256, 144), QSizeF(256, 144));
    auto& [session, bridge, window, sink] = stage;
    // Connected before the sink's own handler (made at its first paint), so it runs before the release.
    std::atomic<bool> pictureSwapped { false };
    std::atomic<int64_t> clockAtSwap { -1 };
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [&] {
            if (!pictureSwapped.load() && !sink->subtitleRect().isEmpty()) {
                clockAtSwap = session.clockUs();
                pictureSwapped = true;
            }
        },
        Qt::DirectConnection);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    bridge.restorePlaylist({ QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string()) }, 0);
    int ordered = 0;
    for (int start = 0; start < 4; ++start) {
        SCOPED_TRACE(start);
        pictureSwapped = false;
        ASSERT_TRUE(bridge.openEntry(0));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pictureSwapped.load(); }, 10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return session.clockUs() > 200'000; }, 10000)) << "the sound started";
        if (!session.audioStartRanOut()) {
            ++ordered;
            EXPECT_EQ(clockAtSwap.load(), 0) << "sound was heard before the first picture was on screen";
        }
        bridge.stop();
        // The close runs on the open thread and the window paints on its own; a busy machine takes seconds.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                sink->update();
                return sink->subtitleRect().isEmpty();
            },
            20000));
    }
    EXPECT_GE(ordered, 1) << "every start waited out the bound";
}

// A sink not drawn takes no picture while its window goes on drawing: hidden, or under an item made fully
// transparent (a start's bare first frame). A picture taken there would count as on screen and let the sound go.
// Drawn again, it takes the picture, and the sound goes once that is on screen.
TEST(VideoSink, SinkNotDrawnTakesNoPictureAndKeepsTheSoundWaiting)
{
    const struct {
        const char* name;
        std::function<void(VideoSink*, bool)> draw;
    } ways[] = {
        { "hidden", [](VideoSink* sink, bool on) { sink->setVisible(on); } },
        { "under a transparent item", [](VideoSink* sink, bool on) { sink->parentItem()->setOpacity(on ? 1.0 : 0.0); } },
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Stage stage(QSize(256, 144), QSizeF(256, 144));
        auto& [session, bridge, window, sink] = stage;
        way.draw(sink, false);
        std::atomic<int> swaps { 0 };
        QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { ++swaps; }, Qt::DirectConnection);
        ASSERT_TRUE(stage.showWindow()) << "needs the test run's X display";
        ASSERT_TRUE(stage.play("thirty-seconds.mp4"));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto hold = bridge.audioStartHold();
                return hold && hold->pictureDecoded();
            },
            10000));
        // Frames go by with the picture decoded and due.
        const int decodedAt = swaps.load();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                window.update();
                return swaps.load() >= decodedAt + 5;
            },
            10000));
        EXPECT_FALSE(sink->hasPicture());
        if (!session.audioStartRanOut()) {
            EXPECT_EQ(session.clockUs(), 0) << "the sound went before the picture was on screen";
        }

        way.draw(sink, true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return sink->hasPicture(); }, 10000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return session.clockUs() > 0; }, 10000)) << "the sound started";
        bridge.stop();
    }
}

// Until its first frame a shown window counts as showing the pictures, exposed or not: the sound of a file opened
// as the window is shown (as the program starts with a file) waits for the first picture's swap, as in a window
// that draws. Hidden before it draws, the window no longer shows them.
TEST(VideoSink, AWindowStillToDrawCountsAsShowingThePictures)
{
    qputenv("QSG_RENDER_LOOP", "threaded");
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs the test run's X display";
    struct TellingSource : CountingSource {
        using CountingSource::CountingSource;
        MediaSessionBridge* bridge = nullptr;
        std::vector<bool> told;
        void setPicturesOnScreen(bool onScreen) override
        {
            told.push_back(onScreen);
            bridge->setPicturesOnScreen(onScreen);
        }
        std::shared_ptr<kvr::engine::AudioStartHold> audioStartHold() override { return bridge->audioStartHold(); }
    };
    // A window with a sink made as QML makes it: parented after it is built, so it hears the window's changes.
    struct FreshStage {
        FreshStage()
        {
            bridge.setSession(&session);
            window.resize(256, 144);
            source.bridge = &bridge;
            sink = new VideoSink;
            sink->setSize(QSizeF(256, 144));
            sink->setFrameSource(&source);
            sink->setParentItem(window.contentItem());
            QObject::connect(&bridge, &MediaSessionBridge::stateChanged, sink, &VideoSink::updateTimer);
        }
        kvr::engine::MediaSession session { [] {
            return kvr::platform::audio::makeSilentEnumerator(kvr::platform::audio::MixFormat {});
        } };
        MediaSessionBridge bridge;
        TellingSource source { bridge };
        QQuickWindow window;
        VideoSink* sink = nullptr;
    };
    const QString clip = QString::fromStdString(kvr::test::fixture("thirty-seconds.mp4").string());

    int ordered = 0;
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        FreshStage stage;
        std::atomic<bool> pictureSwapped { false };
        std::atomic<int64_t> clockAtSwap { -1 };
        QObject::connect(
            &stage.window, &QQuickWindow::frameSwapped, &stage.window,
            [&] {
                if (!pictureSwapped.load() && !stage.sink->subtitleRect().isEmpty()) {
                    clockAtSwap = stage.session.clockUs();
                    pictureSwapped = true;
                }
            },
            Qt::DirectConnection);
        stage.bridge.restorePlaylist({ clip }, 0);
        stage.window.show();
        ASSERT_TRUE(stage.bridge.openEntry(0));
        ASSERT_FALSE(stage.source.told.empty());
        EXPECT_TRUE(stage.source.told.front()) << "shown, still to draw";
        ASSERT_TRUE(QTest::qWaitFor([&] { return pictureSwapped.load(); }, 20000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return stage.session.clockUs() > 200'000; }, 20000)) << "the sound started";
        // A window covered by another test's (fully obscured, not exposed) no longer shows the pictures, and
        // rightly lets the sound go; such a start is not judged.
        const bool covered = std::count(stage.source.told.begin(), stage.source.told.end(), false) > 0;
        if (!stage.session.audioStartRanOut() && !covered) {
            ++ordered;
            EXPECT_EQ(clockAtSwap.load(), 0) << "sound was heard before the first picture was on screen";
        }
        stage.bridge.stop();
    }
    EXPECT_GE(ordered, 1) << "no start waited for its picture";

    FreshStage hidden;
    hidden.window.show();
    hidden.sink->updateTimer();
    EXPECT_FALSE(hidden.window.isExposed());
    EXPECT_EQ(hidden.source.told, std::vector<bool>({ true })) << "shown, still to draw";
    hidden.window.hide();
    EXPECT_FALSE(hidden.source.told.back()) << "hidden before its first frame";
}

namespace {

// The bridge as the sink's frame source, keeping a copy of every subtitle overlay the sink takes with the video
// time it asked for.
class RecordingSource : public CountingSource {
public:
    struct Taken {
        int64_t timeUs = 0;
        kvr::engine::internal::SubtitleOverlay overlay;
        bool current = false;
    };
    RecordingSource(MediaSessionBridge& bridge)
        : CountingSource(bridge)
        , bridge_(bridge)
    {
    }
    kvr::engine::internal::SubtitleTake takeSubtitles(
        int64_t videoTimeUs, int width, int height, kvr::engine::internal::SubtitleOverlay& overlay) override
    {
        const kvr::engine::internal::SubtitleTake take
            = CountingSource::takeSubtitles(videoTimeUs, width, height, overlay);
        std::lock_guard lock(mutex);
        taken.push_back({ videoTimeUs, overlay, take.generation == bridge_.sessionGeneration() });
        return take;
    }
    std::vector<Taken> takenSoFar()
    {
        std::lock_guard lock(mutex);
        return taken;
    }

private:
    MediaSessionBridge& bridge_;
    std::mutex mutex;
    std::vector<Taken> taken;
};

// Runs `step` on the GUI thread; a step that waits for libass would never return while the gate is shut, so after a
// generous while the gate is opened for it and the step counts as held.
bool returnsWhileGateShut(const std::function<void()>& step)
{
    bool opened = false;
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&] {
        opened = true;
        kvr::test::openLibassGate();
    });
    rescue.start(20000);
    step();
    rescue.stop();
    return !opened;
}

} // namespace

// Subtitles are drawn off the paint, on the session's worker. An ordinary line still comes with the pictures of its
// time: every overlay the sink takes once the line is due is the line as a render on the spot draws it at that time
// and size, and none before it.
TEST(VideoSink, SubtitlesComeWithThePicturesOfTheirTime)
{
    Stage stage(QSize(320, 180), QSizeF(320, 180));
    auto& [session, bridge, window, sink] = stage;
    RecordingSource source(bridge);
    sink->setFrameSource(&source);
    ASSERT_TRUE(stage.showWindow()) << "needs the test run's X display";
    const std::string subtitles = kvr::test::fixture("twenty-to-forty.srt").string();
    ASSERT_TRUE(stage.play("dark-minute.mkv"));
    ASSERT_TRUE(stage.showSubtitleFile(subtitles));
    bridge.seekUs(18'500'000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.clockUs() > 22'000'000; }, 30000));
    bridge.stop();

    kvr::engine::internal::SubtitleRenderer reference;
    std::string error;
    ASSERT_TRUE(reference.loadExternalFile(subtitles, error)) << error;
    int before = 0;
    int during = 0;
    for (const RecordingSource::Taken& t : source.takenSoFar()) {
        // The line's edges are left out: a paint there may show either side, as it did when drawn on the spot.
        if (!t.current || std::abs(t.timeUs - 20'000'000) < 300'000 || t.timeUs < 18'000'000)
            continue;
        kvr::engine::internal::SubtitleOverlay expected;
        reference.flush();
        reference.renderInto(t.timeUs, t.overlay.width, t.overlay.height, 160, 90, expected);
        if (t.timeUs < 20'000'000) {
            ++before;
            EXPECT_TRUE(t.overlay.empty) << "a line at " << t.timeUs << " us, before it is due";
        } else {
            ++during;
            EXPECT_FALSE(t.overlay.empty) << "no line at " << t.timeUs << " us";
            EXPECT_TRUE(t.overlay.pixels == expected.pixels) << "not the line as drawn on the spot at " << t.timeUs;
        }
    }
    EXPECT_GT(before, 0);
    EXPECT_GT(during, 0);
}

// A subtitle render that libass has not finished (held at a gate in front of it) holds no paint: pictures go on,
// the line shown stays, a resize paints at once, and Stop returns.
TEST(VideoSink, HeldSubtitleRenderHoldsNoPaintAndNoStop)
{
    Stage stage(QSize(320, 180), QSizeF(320, 180));
    auto& [session, bridge, window, sink] = stage;
    CountingSource source(bridge);
    sink->setFrameSource(&source);
    ASSERT_TRUE(stage.showWindow()) << "needs the test run's X display";
    // The picture is dark grey and the window's background magenta (grey 125): the line is what is bright, a little
    // less so once stretched to a new size.
    const auto lineShown = [&] {
        const QImage shot = window.grabWindow();
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (qGray(shot.pixel(x, y)) > 160)
                    return true;
        return false;
    };
    ASSERT_TRUE(stage.play("dark-minute.mkv"));
    ASSERT_TRUE(stage.showSubtitleFile(kvr::test::fixture("twenty-to-forty.srt").string()));
    bridge.seekUs(24'000'000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.clockUs() > 24'500'000 && lineShown(); }, 30000));

    kvr::test::closeLibassGate();
    ASSERT_TRUE(QTest::qWaitFor([] { return kvr::test::libassRendersAtGate() > 0; }, 30000));
    const int paints = source.paints.load();
    bool shown = false;
    EXPECT_TRUE(returnsWhileGateShut([&] {
        sink->setSize(QSizeF(300, 170));
        shown = lineShown();
        (void)QTest::qWaitFor([&] { return source.paints.load() > paints + 10; }, 20000);
    })) << "a paint waited for libass";
    EXPECT_TRUE(shown) << "the line shown went while the next was drawn";
    EXPECT_GT(source.paints.load(), paints + 10) << "pictures stopped while a subtitle was drawn";
    EXPECT_TRUE(returnsWhileGateShut([&] { bridge.stop(); })) << "Stop waited for libass";
    kvr::test::openLibassGate();
}
