// What a program the player starts through the desktop sees of the player's environment: a stand-in
// xdg-open, first on PATH, records its environment and arguments.
#include "app/UrlOpener.h"
#include "tests/platform/BusHarness.h"
#include "tests/support/TestSupport.h"

#include <QDesktopServices>
#include <QRegularExpression>
#include <QFile>
#include <QStringList>
#include <QUrl>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Puts the stand-in opener first on PATH; each run writes its record to $KVR_OPENER_RECORD.
fs::path installStandInOpener()
{
    const fs::path folder = kvr::test::scratchDirectory() / "opener-bin";
    fs::create_directories(folder);
    const fs::path opener = folder / "xdg-open";
    {
        std::ofstream script(opener);
        script << "#!/bin/sh\n"
                  "env > \"$KVR_OPENER_RECORD.part\"\n"
                  "printf 'ARG=%s\\n' \"$@\" >> \"$KVR_OPENER_RECORD.part\"\n"
                  "mv \"$KVR_OPENER_RECORD.part\" \"$KVR_OPENER_RECORD\"\n";
    }
    fs::permissions(opener, fs::perms::owner_all);
    qputenv("PATH", QFile::encodeName(QString::fromStdString(folder.string())) + ":" + qgetenv("PATH"));
    return folder;
}

// The lines the opener recorded for one URL handed to the desktop.
QStringList openAndRecord(const QUrl& url, const fs::path& record)
{
    qputenv("KVR_OPENER_RECORD", QFile::encodeName(QString::fromStdString(record.string())));
    if (!QDesktopServices::openUrl(url))
        return {};
    if (!kvr::test::waitUntil([&] { return fs::exists(record); }, 30000))
        return {};
    return QString::fromStdString(kvr::test::readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList atlasLines(const QStringList& lines)
{
    return lines.filter(QRegularExpression(QStringLiteral("^QSG_ATLAS_")));
}

} // namespace

// The atlas size the player sets for itself reaches no program it starts; one the user set reaches them as
// the user set it, and the player leaves it alone.
TEST(UrlOpener, StartedProgramsSeeOnlyTheUsersAtlasSize)
{
    const fs::path folder = installStandInOpener();
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()) + QStringLiteral("/Show me #1"));
    qputenv("KVR_OPENER_MARK", "kept");

    // The player's own size: set here, withheld from the opener, which gets everything else.
    qunsetenv("QSG_ATLAS_WIDTH");
    qunsetenv("QSG_ATLAS_HEIGHT");
    const QStringList set = kvr::app::setSmallTextureAtlas();
    EXPECT_EQ(set, (QStringList { QStringLiteral("QSG_ATLAS_WIDTH"), QStringLiteral("QSG_ATLAS_HEIGHT") }));
    EXPECT_EQ(qgetenv("QSG_ATLAS_WIDTH"), "512");
    EXPECT_EQ(qgetenv("QSG_ATLAS_HEIGHT"), "512");
    {
        kvr::app::UrlOpener opener(set);
        const QStringList lines = openAndRecord(url, folder / "players-size.txt");
        ASSERT_FALSE(lines.isEmpty()) << "the opener never ran";
        EXPECT_TRUE(lines.contains(QStringLiteral("ARG=") + QString::fromUtf8(url.toEncoded())))
            << lines.join('\n').toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("KVR_OPENER_MARK=kept")));
        EXPECT_EQ(atlasLines(lines), QStringList());
    }
    // Still the player's own, for windows it makes later.
    EXPECT_EQ(qgetenv("QSG_ATLAS_WIDTH"), "512");

    // The user's size: the player sets nothing, starts no opener of its own, and the desktop's opener sees
    // the user's value.
    qunsetenv("QSG_ATLAS_HEIGHT");
    qputenv("QSG_ATLAS_WIDTH", "1024");
    EXPECT_EQ(kvr::app::setSmallTextureAtlas(), QStringList());
    EXPECT_EQ(qgetenv("QSG_ATLAS_WIDTH"), "1024");
    EXPECT_FALSE(qEnvironmentVariableIsSet("QSG_ATLAS_HEIGHT"));
    const QStringList lines = openAndRecord(url, folder / "users-size.txt");
    ASSERT_FALSE(lines.isEmpty()) << "the opener never ran";
    EXPECT_EQ(atlasLines(lines), QStringList { QStringLiteral("QSG_ATLAS_WIDTH=1024") });
    EXPECT_TRUE(lines.contains(QStringLiteral("KVR_OPENER_MARK=kept")));
}
