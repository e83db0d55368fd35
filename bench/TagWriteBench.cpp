// The tag write-back of a crafted Ogg file: a Vorbis file with 255,000 empty pages that each begin a stream of
// their own (6.9 MB). Prints the process CPU time one write-back of it takes when the pages follow the audio (it
// is turned away), beside an anchor: a write-back of the Vorbis file alone, which is written (read, copied, read
// back and renamed); and the time the reader alone takes over the file with the pages after the audio and among
// the headers. Rounds interleaved, medians and ranges printed.
// Then three more crafted files of about 1 MB, each beside its anchor, the same bytes with the pieces defused: the
// write-back of an MP4 file followed by 131,072 empty boxes of as many types (anchor: one box of 1 MB; both are
// turned away), and the reading of an Ogg file followed by 131,072 false page marks and of an MP3 file followed by
// 52,428 empty Lyrics3 tags one before the other.
// Then the files of many fields of one tag, each beside a file of the same size with one field there: a FLAC file of
// 131,072 APPLICATION blocks of one id, the MP3 file with 52,428 stacked Lyrics3 tags, an MP3 file whose ID3v2.4 tag
// holds 40,000 user text frames (TXXX) of distinct names. Prints each one's write-back CPU time, whether it was
// written, its notice's length; and the library scanner's CPU time over a folder of the three beside a folder of
// their anchors (a fresh library each, medians of the rounds).
//     kvr_bench_tag_write [rounds]
#include "engine/convert/TagFields.h"
#include "engine/convert/TagWriter.h"
#include "tests/support/TestSupport.h"
#include "ui/library/Database.h"
#include "ui/library/LibraryScanner.h"
#include "ui/library/Statement.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <condition_variable>
#include <mutex>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

double cpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// CPU milliseconds of one write-back of a fresh copy of bytes at path; ok tells whether it was written, message
// (when given) receives its error.
double writeBack(const fs::path& path, const std::string& bytes, bool& ok, std::string* message = nullptr)
{
    writeFile(path, bytes);
    std::string error;
    const double start = cpuMs();
    ok = kvr::engine::writeTags(path.native(), { { "title", "Bench" } }, error);
    const double spent = cpuMs() - start;
    if (message)
        *message = error;
    return spent;
}

void print(const char* name, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("%s: %.1f ms (min %.1f, max %.1f, %zu rounds)\n", name, values[values.size() / 2], values.front(),
        values.back(), values.size());
}

// CPU milliseconds of reading the tag fields of bytes, written to path, as a write-back reads them.
double readFields(const fs::path& path, const std::string& bytes,
    kvr::engine::TagLayout layout = kvr::engine::TagLayout::Ogg, bool ordinary = false)
{
    writeFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const double start = cpuMs();
    const bool read = kvr::engine::readTagFields(fd, layout).read;
    const double spent = cpuMs() - start;
    ::close(fd);
    if (read != ordinary)
        std::fprintf(stderr, "%s was read otherwise than expected\n", path.filename().c_str());
    return spent;
}

// The write-back of the crafted MP4 file and the reading of the crafted Ogg and MP3 files, each beside its anchor.
void craftedPieces(const fs::path& folder, int rounds)
{
    using kvr::engine::TagLayout;
    const std::string m4a = kvr::test::readFile(KVR_FIXTURE_DIR "/album-song.m4a");
    const std::string ogg = kvr::test::readFile(KVR_FIXTURE_DIR "/album-song.ogg");
    const std::string mp3 = kvr::test::readFile(KVR_FIXTURE_DIR "/album-song.mp3");
    const std::string boxes = kvr::test::mp4OfManyBoxes(m4a, 131072);
    const std::string oneBox = kvr::test::mp4OfManyBoxes(m4a, 131072, true);
    const std::string marks = kvr::test::oggOfFalsePageMarks(ogg, 131072);
    const std::string noMarks = kvr::test::oggOfFalsePageMarks(ogg, 131072, true);
    const std::string lyrics = kvr::test::mp3OfStackedLyrics(mp3, 52428);
    const std::string noLyrics = kvr::test::mp3OfStackedLyrics(mp3, 52428, true);
    std::printf("crafted_mp4_size: %.2f MB\n", double(boxes.size()) / 1e6);
    std::vector<double> figures[6];
    std::string error;
    size_t messageSize = 0;
    for (int round = 0; round < rounds; ++round) {
        bool ok = true;
        figures[0].push_back(writeBack(folder / "Boxes.m4a", boxes, ok, &error));
        messageSize = error.size();
        figures[1].push_back(writeBack(folder / "OneBox.m4a", oneBox, ok));
        figures[2].push_back(readFields(folder / "Marks.ogg", marks, TagLayout::Ogg, true));
        figures[3].push_back(readFields(folder / "NoMarks.ogg", noMarks, TagLayout::Ogg, true));
        figures[4].push_back(readFields(folder / "Lyrics.mp3", lyrics, TagLayout::Id3, true));
        figures[5].push_back(readFields(folder / "NoLyrics.mp3", noLyrics, TagLayout::Id3, true));
    }
    print("crafted_mp4_many_boxes_write_back_cpu", figures[0]);
    print("anchor_mp4_one_box_write_back_cpu", figures[1]);
    std::printf("crafted_mp4_refusal_message: %zu bytes\n", messageSize);
    print("crafted_ogg_false_marks_read_cpu", figures[2]);
    print("anchor_ogg_defused_marks_read_cpu", figures[3]);
    print("crafted_mp3_stacked_lyrics_read_cpu", figures[4]);
    print("anchor_mp3_defused_lyrics_read_cpu", figures[5]);
}

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// CPU milliseconds the scanner's thread spends on a first pass over `folder` into a fresh library, from its first
// report to its last; added receives how many files it took in, wallMs the pass's wall time.
double scanCpu(const fs::path& folder, const fs::path& work, int& added, double& wallMs)
{
    const QString db = QString::fromStdString((work / "library.db").native());
    const QString covers = QString::fromStdString((work / "covers").native());
    for (const char* suffix : { "", "-wal", "-shm" })
        QFile::remove(db + suffix);
    QDir(covers).removeRecursively();
    QDir().mkpath(covers);
    {
        kvr::ui::library::Database database;
        if (!database.open(db) || !database.ensureSchema())
            return -1;
        kvr::ui::library::Statement insert
            = database.prepare("INSERT INTO library_folders(path, enabled) VALUES(?1, 1)");
        insert.bindText(1, QString::fromStdString(folder.native()));
        if (!insert.run())
            return -1;
    }
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    double first = -1;
    double last = 0;
    kvr::ui::library::LibraryScanner scanner(
        db, covers,
        [&](const kvr::ui::library::ScanStatus&) {
            if (first < 0)
                first = threadCpuMs();
        },
        [&](const kvr::ui::library::ScanStatus& status) {
            last = threadCpuMs();
            std::lock_guard lock(mutex);
            added = status.added;
            done = true;
            ended.notify_all();
        });
    const auto start = std::chrono::steady_clock::now();
    scanner.requestFullScan();
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
    wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return last - std::max(0.0, first);
}

// The files of many fields of one tag, each written back beside its anchor, and scanned, beside their anchors.
void crowdedTags(const fs::path& folder, int rounds)
{
    const std::string flac = kvr::test::readFile(KVR_FIXTURE_DIR "/album-song.flac");
    const std::string mp3 = kvr::test::readFile(KVR_FIXTURE_DIR "/album-song.mp3");
    const struct {
        const char* name;
        const char* file;
        std::string crafted;
        std::string anchor;
    } files[] = {
        { "flac_application_blocks", "Blocks.flac", kvr::test::flacOfApplicationBlocks(flac, 131072),
            kvr::test::flacOfApplicationBlocks(flac, 131072, true) },
        { "mp3_stacked_lyrics", "Lyrics.mp3", kvr::test::mp3OfStackedLyrics(mp3, 52428),
            kvr::test::mp3OfStackedLyrics(mp3, 52428, true) },
        { "mp3_user_text_frames", "Frames.mp3", kvr::test::mp3OfUserTextFrames(mp3, 40000),
            kvr::test::mp3OfUserTextFrames(mp3, 40000, true) },
    };
    const fs::path crafted = folder / "crafted";
    const fs::path anchors = folder / "anchors";
    fs::create_directories(crafted);
    fs::create_directories(anchors);
    for (const auto& f : files) {
        std::vector<double> craftedCpu;
        std::vector<double> anchorCpu;
        bool written = false;
        bool anchorWritten = false;
        std::string error;
        for (int round = 0; round < rounds; ++round) {
            craftedCpu.push_back(writeBack(crafted / f.file, f.crafted, written, &error));
            anchorCpu.push_back(writeBack(anchors / f.file, f.anchor, anchorWritten));
        }
        std::printf("crafted_%s_size: %.2f MB\n", f.name, double(f.crafted.size()) / 1e6);
        print((std::string("crafted_") + f.name + "_write_back_cpu").c_str(), craftedCpu);
        print((std::string("anchor_") + f.name + "_write_back_cpu").c_str(), anchorCpu);
        std::printf(
            "crafted_%s_written: %d\nanchor_%s_written: %d\n", f.name, written ? 1 : 0, f.name, anchorWritten ? 1 : 0);
        std::printf("crafted_%s_notice: %zu bytes \"%s\"\n", f.name, error.size(), error.c_str());
        writeFile(crafted / f.file, f.crafted);
        writeFile(anchors / f.file, f.anchor);
        // The scanner leaves files alone that may still be being written.
        for (const fs::path& path : { crafted / f.file, anchors / f.file })
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    }
    std::vector<double> scans[2];
    std::vector<double> walls[2];
    int added[2] = {};
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            double wall = 0;
            scans[side].push_back(scanCpu(side == 0 ? crafted : anchors,
                folder / (side == 0 ? "library-crafted" : "library-anchors"), added[side], wall));
            walls[side].push_back(wall);
        }
    }
    print("crafted_folder_scan_cpu", scans[0]);
    print("anchor_folder_scan_cpu", scans[1]);
    print("crafted_folder_scan_wall", walls[0]);
    print("anchor_folder_scan_wall", walls[1]);
    std::printf("crafted_folder_scan_added: %d of 3\nanchor_folder_scan_added: %d of 3\n", added[0], added[1]);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path folder = fs::temp_directory_path() / ("kvr-bench-tag-write-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string ogg = kvr::test::readFile(KVR_FIXTURE_DIR "/album-song.ogg");
    if (ogg.empty()) {
        std::fprintf(stderr, "no fixture album-song.ogg in %s\n", KVR_FIXTURE_DIR);
        return 1;
    }
    // After the audio FFmpeg plays the file, so the write-back reads it; among the headers FFmpeg turns it away
    // first, so only the reader alone is timed there.
    const std::string after = kvr::test::oggOfEndlessStreams(ogg, 255000, false);
    const std::string among = kvr::test::oggOfEndlessStreams(ogg, 255000, true);
    std::printf("crafted_ogg_size: %.2f MB\n", double(after.size()) / 1e6);
    std::vector<double> writeAfter;
    std::vector<double> writeOrdinary;
    std::vector<double> readAmong;
    std::vector<double> readAfter;
    bool craftedWritten = false;
    bool ordinaryWritten = true;
    for (int round = 0; round < rounds; ++round) {
        bool ok = false;
        writeAfter.push_back(writeBack(folder / "Crafted.ogg", after, ok));
        craftedWritten = craftedWritten || ok;
        writeOrdinary.push_back(writeBack(folder / "Ordinary.ogg", ogg, ok));
        ordinaryWritten = ordinaryWritten && ok;
        readAmong.push_back(readFields(folder / "Among.ogg", among));
        readAfter.push_back(readFields(folder / "After.ogg", after));
    }
    print("crafted_ogg_write_back_cpu", writeAfter);
    print("ordinary_ogg_write_back_cpu", writeOrdinary);
    print("crafted_ogg_read_among_headers_cpu", readAmong);
    print("crafted_ogg_read_after_audio_cpu", readAfter);
    std::printf("crafted_ogg_written: %d\nordinary_ogg_written: %d\n", craftedWritten ? 1 : 0, ordinaryWritten ? 1 : 0);
    craftedPieces(folder, rounds);
    crowdedTags(folder, rounds);
    fs::remove_all(folder);
    return 0;
}
