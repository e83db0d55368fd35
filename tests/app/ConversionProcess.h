// What the tests of the player as a converting process share: starting it without a display, and a named pipe that
// holds a conversion's input half-way. (Waiting while Qt delivers a process's output is kvr::test::waitUntil, in
// tests/platform/BusHarness.h.)
#pragma once

#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kvr::test::conversion {

// The player built with a sanitizer starts, probes its encoders and converts several times slower: the waits
// for it stretch with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif

inline QProcessEnvironment headlessEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        env.remove(QString::fromLatin1(name));
    return env;
}

// The player converting, started with the default actions for SIGINT and SIGTERM whatever the test runner
// ignores (a job started in the background inherits an ignored SIGINT).
inline void startConversion(
    QProcess& p, const QStringList& args, const QProcessEnvironment& env = headlessEnvironment())
{
    p.setProcessEnvironment(env);
    p.setChildProcessModifier([] {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
    });
    p.start(QStringLiteral(KVR_PLAYER_EXE), args);
}

inline std::string endOf(const std::string& text, size_t length)
{
    return text.size() < length ? text : text.substr(text.size() - length);
}

// The 30 s film that the tests of one output name convert: its bytes (for a pipe), its path, and the options that
// copy its streams.
struct Film {
    const std::string bytes = kvr::test::readFile(kvr::test::fixture("stream-30s.mkv"));
    const QString path = QString::fromStdString(kvr::test::fixture("stream-30s.mkv").string());
    const QStringList copy { "--vcodec", "copy", "--acodec", "copy" };
};

// A named pipe holding the first half of a film (or its first `first` bytes): a conversion reading it holds its
// output until the rest comes.
struct HalfFilledPipe {
    HalfFilledPipe(const std::filesystem::path& path, const std::string& film, size_t first = std::string::npos)
        : path(path)
        , film(film)
        , first(first == std::string::npos ? film.size() / 2 : first)
    {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(writer, 0);
        ::fcntl(writer, F_SETPIPE_SZ, 1 << 20);
        EXPECT_EQ(::write(writer, film.data(), this->first), static_cast<ssize_t>(this->first));
    }
    ~HalfFilledPipe()
    {
        if (writer >= 0)
            ::close(writer);
    }
    HalfFilledPipe(const HalfFilledPipe&) = delete;
    HalfFilledPipe& operator=(const HalfFilledPipe&) = delete;
    void finish()
    {
        EXPECT_EQ(::write(writer, film.data() + first, film.size() - first), static_cast<ssize_t>(film.size() - first));
        ::close(writer);
        writer = -1;
    }
    const std::filesystem::path path;
    const std::string& film;
    const size_t first;
    int writer = -1;
};

} // namespace kvr::test::conversion
