// What the tests of the real program as a process share: the conversion queue's file as the program keeps it.
// (A look at its threads from outside is threadSleepsIn, in tests/support/TestSupport.h.)
#pragma once

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kvr::test {

// The engine log that every process of the player started by a test writes.
inline std::string playerLog()
{
    return qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() + "/kestrune/kvr.log";
}

// What the engine log says from offset on (a size it had earlier).
inline std::string playerLogSince(size_t offset)
{
    const std::string all = readFile(playerLog());
    return offset < all.size() ? all.substr(offset) : std::string();
}

// The environment of a player process in a home of its own: runtime, settings, data and cache folders under home,
// so that it shares no store, lock or log with the test or with the starts of other tests.
inline QProcessEnvironment privateHomeEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* dir : { "runtime", "config", "data", "cache" }) {
        QDir().mkpath(home + '/' + dir);
        QFile::setPermissions(home + '/' + dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    env.insert("XDG_RUNTIME_DIR", home + "/runtime");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    return env;
}

// Gathers a process's standard error as it comes.
struct ErrorText {
    QProcess& process;
    QByteArray text;
    bool contains(const char* what)
    {
        text += process.readAllStandardError();
        return text.contains(what);
    }
};

inline QString queueFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/transcode_queue.json");
}

// Stores one pending job that copies input's streams into output (Matroska).
inline void storeJob(const std::filesystem::path& input, const std::filesystem::path& output)
{
    const QJsonObject settings { { "container", "mkv" }, { "videoCodec", "copy" }, { "audioCodec", "copy" } };
    const QJsonObject job { { "error", "" }, { "id", 1 }, { "input", QString::fromStdString(input.string()) },
        { "output", QString::fromStdString(output.string()) }, { "settings", settings }, { "state", "pending" } };
    std::filesystem::create_directories(std::filesystem::path(queueFile().toStdString()).parent_path());
    QFile file(queueFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(QJsonArray { job }).toJson(QJsonDocument::Compact));
}

// The 30 s film whole at file: every one of its pictures (300 for the stored jobs' film), and a decode from end to end
// without a word.
inline void expectWholeFilm(const QString& file, int pictures = 300)
{
    SCOPED_TRACE(file.toStdString());
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
        { "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of",
            "csv=p=0", file });
    ASSERT_TRUE(probe.waitForFinished(240000));
    EXPECT_EQ(probe.readAllStandardOutput().trimmed().toStdString(), std::to_string(pictures));
    EXPECT_EQ(probe.readAllStandardError().toStdString(), "");
    QProcess decode;
    decode.start(QStringLiteral("ffmpeg"), { "-v", "error", "-i", file, "-f", "null", "-" });
    ASSERT_TRUE(decode.waitForFinished(240000));
    EXPECT_EQ(decode.exitCode(), 0);
    EXPECT_EQ(decode.readAllStandardError().toStdString(), "");
}

// The process ended as far as anyone can tell while the kernel still holds a thread of it (in a call on a mount that
// stopped answering): its main thread is gone (a zombie, or the whole process), and no thread of it holds a
// descriptor of anything but /dev/null (what the end puts in place of each).
inline bool endedButHeld(qint64 pid)
{
    namespace fs = std::filesystem;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::string stat = readFile(proc / "stat");
    if (stat.empty())
        return true;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z')
        return false;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(task.path() / "fd", fdError)) {
            std::error_code linkError;
            if (fs::read_symlink(fd.path(), linkError) != "/dev/null")
                return false;
        }
    }
    return true;
}

// What a process still holds, for a failure's message: each thread's name, state and wait, and every descriptor that
// is not /dev/null.
inline std::string heldBy(qint64 pid)
{
    namespace fs = std::filesystem;
    std::string said;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        const std::string stat = readFile(task.path() / "stat");
        const size_t close = stat.rfind(')');
        said += task.path().filename().string() + " " + stat.substr(0, close == std::string::npos ? 0 : close + 3)
            + " in " + readFile(task.path() / "wchan") + "\n";
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(task.path() / "fd", fdError)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd.path(), linkError);
            if (target != "/dev/null")
                said += "  fd " + fd.path().filename().string() + " -> " + target.string() + "\n";
        }
    }
    return said;
}

// The stored state (or another member) of the queue's first job.
inline QString storedState(const char* member = "state")
{
    QFile file(queueFile());
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<no queue file>");
    return QJsonDocument::fromJson(file.readAll()).array().at(0).toObject().value(QLatin1String(member)).toString();
}

} // namespace kvr::test
