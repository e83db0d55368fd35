// What a receiver sends back, as the AirPlay and DLNA controllers take it: an answer of any size costs the window
// no more than an ordinary one, for every request they make; and only a whole success answer to a Stop is a stop,
// however its bytes come. The receiver answers from threads of its own (PlannedReceiver), as fast as the loopback
// carries its bytes.

#include "tests/support/LoopGaps.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/GTestQtPrinters.h"
#include "tests/ui/cast/PlannedReceiver.h"
#include "ui/cast/AirPlayController.h"
#include "ui/cast/DlnaController.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using kvr::test::PlannedReceiver;
using kvr::ui::cast::AirPlayController;
using kvr::ui::cast::CastController;
using kvr::ui::cast::CastDevice;
using kvr::ui::cast::DlnaController;
using kvr::ui::cast::LoadRequest;

namespace {

constexpr int kWaitMs = 30000;
// Polls often enough for the test, yet one at a time: each answer is measured, not a crowd of them.
constexpr int kPollMs = 250;
const QString kTooLarge = QStringLiteral("the answer is larger than 1 MiB");

CastDevice deviceAt(bool airPlay, quint16 port)
{
    CastDevice d;
    d.id = airPlay ? "airplay:planned" : "dlna:planned";
    d.type = airPlay ? 1 : 2;
    d.name = "Planned";
    d.address = QHostAddress(QHostAddress::LocalHost);
    // The test's receiver, on this machine's loopback where the test reached it.
    d.reachedOnThisMachine = true;
    d.port = port;
    d.avTransportUrl = QUrl(QStringLiteral("http://127.0.0.1:%1/avt").arg(port));
    d.renderingControlUrl = QUrl(QStringLiteral("http://127.0.0.1:%1/rc").arg(port));
    return d;
}

LoadRequest media()
{
    LoadRequest r;
    r.url = QUrl("http://127.0.0.1:8080/media/1.mp4");
    r.contentType = "video/mp4";
    r.title = "Clip";
    r.durationSeconds = 600.0;
    return r;
}

// One controller of either kind, polling fast, with every message it gives kept in order.
struct Controller {
    Controller(bool airPlay, quint16 port)
    {
        if (airPlay) {
            auto* own = new AirPlayController(deviceAt(true, port));
            own->setPollInterval(kPollMs);
            controller.reset(own);
        } else {
            auto* own = new DlnaController(deviceAt(false, port));
            own->setPollInterval(kPollMs);
            controller.reset(own);
        }
        for (auto signal : { &CastController::failed, &CastController::notice, &CastController::diagnostic,
                 &CastController::stopFailed }) {
            QObject::connect(controller.get(), signal, controller.get(),
                [this](const QString& message) { messages.append(message); });
        }
        QObject::connect(controller.get(), &CastController::stopped, controller.get(), [this] { ++stops; });
    }
    void setAnswerBound(int milliseconds)
    {
        if (auto* airPlay = qobject_cast<AirPlayController*>(controller.get()))
            airPlay->setAnswerBound(milliseconds);
        else
            static_cast<DlnaController*>(controller.get())->setAnswerBound(milliseconds);
    }
    bool told(const QString& part) const
    {
        return std::any_of(messages.cbegin(), messages.cend(), [&](const QString& m) { return m.contains(part); });
    }

    std::unique_ptr<CastController> controller;
    QStringList messages;
    int stops = 0;
};

// A request kind the controller makes, and what makes it: the kind as the receiver names it, the action, and
// how many of them go before the user is told (AirPlay's poll fails the cast at the fifth).
struct RequestKind {
    const char* kind;
    std::function<void(CastController&)> make;
    int tries = 1;
};

const std::vector<RequestKind>& kinds(bool airPlay)
{
    static const std::vector<RequestKind> airPlayKinds {
        { "/server-info", [](CastController& c) { c.connectDevice(); } },
        { "/play", [](CastController& c) { c.load(media()); } },
        { "/rate", [](CastController& c) { c.play(); } },
        { "/scrub", [](CastController& c) { c.seek(30.0); } },
        { "/volume", [](CastController& c) { c.setVolume(0.5); } },
        { "/stop", [](CastController& c) { c.stop(); } },
        { "/playback-info", [](CastController& c) { c.load(media()); }, 5 },
    };
    static const std::vector<RequestKind> dlnaKinds {
        { "GetTransportInfo", [](CastController& c) { c.connectDevice(); } },
        { "GetVolume", [](CastController& c) { c.connectDevice(); } },
        { "SetAVTransportURI", [](CastController& c) { c.load(media()); } },
        { "Play", [](CastController& c) { c.load(media()); } },
        { "Pause", [](CastController& c) { c.pause(); } },
        { "Seek", [](CastController& c) { c.seek(30.0); } },
        { "SetVolume", [](CastController& c) { c.setVolume(0.5); } },
        { "Stop", [](CastController& c) { c.stop(); } },
        // Named in the log at once: with GetTransportInfo answered well in between, it never fails five in a row.
        { "GetPositionInfo", [](CastController& c) { c.load(media()); } },
    };
    return airPlay ? airPlayKinds : dlnaKinds;
}

// Every request kind answered with 2 MiB (announced by its length), 60 MB (in chunks, its size unknown until
// the end) and a body without end (to the end of a connection that never ends), each within the time bound:
// the request fails with a message that says the answer is too large, the window's thread never waits more than
// 100 ms longer than with an ordinary answer, and the process grows by at most a few MiB more than with one. An
// answer within the bound that is made to be costly to read (1 MB of tags nested in each other, or side by side)
// costs no more.
void runOversizedAnswers(bool airPlay)
{
    PlannedReceiver receiver;
    ASSERT_TRUE(receiver.isListening());
    using Framing = PlannedReceiver::Framing;
    constexpr auto kWhole = PlannedReceiver::Delivery::Whole;
    struct Size {
        const char* what;
        PlannedReceiver::Plan plan;
        bool tooLarge;
    };
    const Size sizes[] = {
        { "ordinary", {}, false },
        { "2 MiB", { kWhole, Framing::Length, 2 << 20, {}, {} }, true },
        { "60 MB", { kWhole, Framing::Chunked, 60'000'000, {}, {} }, true },
        { "endless", { kWhole, Framing::UntilClose, -1, {}, {} }, true },
        { "1 MB of nested tags",
            { kWhole, Framing::Length, 1'000'000, {}, airPlay ? "<key><key>position</key>" : "<a>" }, false },
        { "1 MB of tags side by side",
            { kWhole, Framing::Length, 1'000'000, "<r>", airPlay ? "<key>rate</key><real/>" : "<a/>" }, false },
    };
    for (const RequestKind& kind : kinds(airPlay)) {
        SCOPED_TRACE(kind.kind);
        qint64 controlGap = 0;
        int64_t controlKiB = 0;
        for (const Size& size : sizes) {
            SCOPED_TRACE(size.what);
            const bool ordinary = size.plan.bodyBytes == 0;
            const bool tooLarge = size.tooLarge;
            receiver.clearPlans();
            receiver.plan(kind.kind, size.plan);
            // The window's longest wait is the least of up to three tries: a loaded machine's own pauses come and
            // go, what the answer costs comes every time.
            qint64 longest = std::numeric_limits<qint64>::max();
            int64_t riseKiB = 0;
            std::unique_ptr<Controller> c;
            for (int attempt = 0; attempt < 3 && longest > controlGap + 100; ++attempt) {
                c = std::make_unique<Controller>(airPlay, receiver.port());
                const int before = receiver.finished(kind.kind);
                kvr::test::LoopGaps gaps;
                bool done = false;
                riseKiB = kvr::test::peakRiseKiB([&] {
                    kind.make(*c->controller);
                    done = QTest::qWaitFor(
                        [&] {
                            return receiver.finished(kind.kind) >= before + kind.tries
                                && (!tooLarge || c->told(kTooLarge));
                        },
                        kWaitMs);
                });
                ASSERT_TRUE(done) << c->messages.join('\n').toStdString();
                longest = std::min(longest, gaps.longest);
                if (ordinary)
                    break;
            }
            std::printf("%s %s, %s: longest window gap %lld ms, peak rise %lld KiB\n", airPlay ? "AirPlay" : "DLNA",
                kind.kind, size.what, static_cast<long long>(longest), static_cast<long long>(riseKiB));
            EXPECT_EQ(c->told(kTooLarge), tooLarge);
            if (ordinary) {
                controlGap = longest;
                controlKiB = riseKiB;
                continue;
            }
            if (!kvr::test::sanitizedForThreads) {
                EXPECT_LE(longest, controlGap + 100);
            }
            // The answer keeps at most the bound (1 MiB), however much comes.
            if (kvr::test::sizesMeasurable) {
                EXPECT_LE(riseKiB, controlKiB + 4096);
            }
            if (tooLarge && kind.tries > 1) {
                EXPECT_EQ(c->controller->state(), CastController::Error) << "the fifth poll fails the cast";
            }
        }
    }
}

// A Stop answered by every delivery plan, 100 times each, with its length or in chunks: it is "stopped" exactly
// when the whole success answer came, whether in one piece, a byte at a time or in pieces; an answer cut off,
// closed or kept open, never is, and the user is told what happened.
void runStopDeliveries(bool airPlay)
{
    PlannedReceiver receiver;
    ASSERT_TRUE(receiver.isListening());
    constexpr int kRuns = 100;
    // Kept open, the answer waits out the bound: a short one, for all runs at once (longer where a sanitizer slows
    // the hundred connections down).
    constexpr int kKeptOpenBoundMs = kvr::test::sanitizedForThreads ? 10000 : 1000;
    const QByteArray stop = airPlay ? "/stop" : "Stop";
    using Delivery = PlannedReceiver::Delivery;
    struct Row {
        Delivery delivery;
        const char* what;
        QString told; // the reason after "did not stop: ", empty for a stop
    };
    const Row rows[] = {
        { Delivery::Whole, "whole", {} },
        { Delivery::Trickled, "trickled", {} },
        { Delivery::Split, "split", {} },
        { Delivery::Cut, "cut", QStringLiteral("the answer was cut off") },
        { Delivery::CutKeptOpen, "cut and kept open",
            QStringLiteral("no complete answer within %1 s").arg(kKeptOpenBoundMs / 1000) },
    };
    for (const auto framing : { PlannedReceiver::Framing::Length, PlannedReceiver::Framing::Chunked }) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (framing == PlannedReceiver::Framing::Chunked ? ", chunked" : ""));
            receiver.clearPlans();
            receiver.plan(stop, { row.delivery, framing, 0, {}, {} });
            std::vector<std::unique_ptr<Controller>> runs;
            for (int i = 0; i < kRuns; ++i) {
                runs.push_back(std::make_unique<Controller>(airPlay, receiver.port()));
                // Any other answer has all the time a hundred at once on a sanitized build may take.
                runs.back()->setAnswerBound(row.delivery == Delivery::CutKeptOpen ? kKeptOpenBoundMs : kWaitMs);
                runs.back()->controller->stop();
            }
            const auto outcomes = [&] {
                int told = 0;
                for (const auto& run : runs)
                    told += run->stops + static_cast<int>(run->messages.size());
                return told;
            };
            ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes() >= kRuns; }, kWaitMs)) << outcomes();
            int stops = 0;
            int toldRight = 0;
            for (const auto& run : runs) {
                stops += run->stops;
                toldRight += run->told(QStringLiteral("Planned did not stop: ") + row.told) ? 1 : 0;
            }
            EXPECT_EQ(stops, row.told.isEmpty() ? kRuns : 0);
            EXPECT_EQ(toldRight, row.told.isEmpty() ? 0 : kRuns);
            EXPECT_EQ(outcomes(), kRuns) << "one outcome each";
        }
    }
}

} // namespace

TEST(AirPlayController, OversizedAnswersFailEveryRequestAndCostNothing)
{
    runOversizedAnswers(true);
}

TEST(DlnaController, OversizedAnswersFailEveryRequestAndCostNothing)
{
    runOversizedAnswers(false);
}

TEST(AirPlayController, OnlyAWholeSuccessAnswerStops)
{
    runStopDeliveries(true);
}

TEST(DlnaController, OnlyAWholeSuccessAnswerStops)
{
    runStopDeliveries(false);
}
