// The tag write-back of a crafted Ogg file: a Vorbis file followed by 255,000 empty pages that each begin a stream
// of their own (6.9 MB). Prints the process CPU time one write-back of it takes (it is turned away), beside an
// anchor: a write-back of the Vorbis file alone, which is written (read, copied, read back and renamed). Rounds
// interleaved A B A B, medians and ranges printed.
//     kvr_bench_tag_write [rounds]
#include "engine/convert/TagWriter.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// CPU milliseconds of one write-back of a fresh copy of bytes at path; ok tells whether it was written.
double writeBack(const fs::path& path, const std::string& bytes, bool& ok)
{
    writeFile(path, bytes);
    std::string error;
    const double start = cpuMs();
    ok = kvr::engine::writeTags(path.native(), { { "title", "Bench" } }, error);
    return cpuMs() - start;
}

void print(const char* name, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("%s: %.1f ms (min %.1f, max %.1f, %zu rounds)\n", name, values[values.size() / 2], values.front(),
        values.back(), values.size());
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path folder = fs::temp_directory_path() / ("kvr-bench-tag-write-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string ogg = kvr::test::readFile(KVR_FIXTURE_DIR "/album-song.ogg");
    if (ogg.empty()) {
        std::fprintf(stderr, "no fixture album-song.ogg in %s\n", KVR_FIXTURE_DIR);
        return 1;
    }
    const std::string crafted = kvr::test::oggOfEndlessStreams(ogg, 255000);
    std::printf("crafted_ogg_size: %.2f MB\n", double(crafted.size()) / 1e6);
    std::vector<double> craftedMs;
    std::vector<double> anchorMs;
    bool craftedWritten = false;
    bool anchorWritten = true;
    for (int round = 0; round < rounds; ++round) {
        bool ok = false;
        craftedMs.push_back(writeBack(folder / "Crafted.ogg", crafted, ok));
        craftedWritten = craftedWritten || ok;
        anchorMs.push_back(writeBack(folder / "Ordinary.ogg", ogg, ok));
        anchorWritten = anchorWritten && ok;
    }
    print("crafted_ogg_write_back_cpu", craftedMs);
    print("ordinary_ogg_write_back_cpu", anchorMs);
    std::printf("crafted_ogg_written: %d\nordinary_ogg_written: %d\n", craftedWritten ? 1 : 0, anchorWritten ? 1 : 0);
    fs::remove_all(folder);
    return 0;
}
