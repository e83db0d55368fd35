#include "app/WindowThreadProbe.h"

#include <QFile>
#include <QQuickWindow>
#include <QSaveFile>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kvr::app {
namespace {

constexpr int kTickMs = 10;
constexpr double kNotedGapMs = 30;

double bootClockMs()
{
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// The process's start in milliseconds of the boot clock: field 22 of /proc/self/stat, in clock ticks.
double processStartMs()
{
    std::ifstream in("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return bootClockMs();
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22)
            return std::stod(field) * 1000.0 / double(sysconf(_SC_CLK_TCK));
    }
    return bootClockMs();
}

} // namespace

WindowThreadProbe::WindowThreadProbe(const QString& file, QObject* parent)
    : QObject(parent)
    , file_(file)
{
    timer_.setInterval(kTickMs);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &WindowThreadProbe::onTick);
    timer_.start();
}

double WindowThreadProbe::sinceProcessStartMs()
{
    static const double start = processStartMs();
    return bootClockMs() - start;
}

void WindowThreadProbe::watch(QQuickWindow* window)
{
    window_ = window;
    watched_ = true;
    if (!window)
        return;
    // Heard on this thread once the frame is on screen.
    connect(window, &QQuickWindow::frameSwapped, this, &WindowThreadProbe::onFrameSwapped, Qt::QueuedConnection);
}

void WindowThreadProbe::onTick()
{
    const double now = sinceProcessStartMs();
    const double gap = now - lastTickMs_;
    lastTickMs_ = now;
    longestMs_ = std::max(longestMs_, gap);
    if (gap > kNotedGapMs)
        note(QStringLiteral("gap %1 at %2").arg(gap, 0, 'f', 0).arg(now, 0, 'f', 0));
    // Ticks during the start (the window's types load with the thread turning) come before the window is known.
    if (watched_ && !window_ && !done_)
        finish();
}

void WindowThreadProbe::onFrameSwapped()
{
    if (done_)
        return;
    // The gap under way counts too: the thread has only now come back to its events.
    const double now = sinceProcessStartMs();
    const double longest = std::max(longestMs_, now - lastTickMs_);
    if (!framed_) {
        framed_ = true;
        note(QStringLiteral("first-frame %1 longest %2").arg(now, 0, 'f', 0).arg(longest, 0, 'f', 0));
    }
    const QVariant parts = window_ ? window_->property("partsShown") : QVariant();
    if (!parts.isValid() || parts.toInt() >= 4) {
        note(QStringLiteral("whole %1 longest %2").arg(now, 0, 'f', 0).arg(longest, 0, 'f', 0));
        finish();
    }
}

void WindowThreadProbe::note(const QString& line)
{
    if (done_)
        return;
    lines_ += line + QLatin1Char('\n');
}

void WindowThreadProbe::finish()
{
    done_ = true;
    timer_.stop();
    QSaveFile out(file_);
    if (out.open(QIODevice::WriteOnly)) {
        out.write(lines_.toUtf8());
        out.commit();
    }
}

} // namespace kvr::app
