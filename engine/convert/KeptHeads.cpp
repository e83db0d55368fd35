#include "engine/convert/KeptHeads.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kvr::engine {

namespace {

// A metadata block of FLAC, or a box, is never read whole beyond this.
constexpr uint64_t kMaxBlock = 64u * 1024 * 1024;

bool readAt(int fd, uint64_t offset, uint64_t n, std::string& out)
{
    out.assign(n, '\0');
    for (uint64_t done = 0; done < n;) {
        const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
        if (got <= 0)
            return false;
        done += static_cast<uint64_t>(got);
    }
    return true;
}

bool writeAt(int fd, uint64_t offset, const std::string& bytes)
{
    for (uint64_t done = 0; done < bytes.size();) {
        const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (put <= 0)
            return false;
        done += static_cast<uint64_t>(put);
    }
    return true;
}

uint64_t fileSize(int fd)
{
    struct stat st { };
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint32_t byteAt(const std::string& b, size_t at)
{
    return static_cast<unsigned char>(b[at]);
}

uint32_t be32(const std::string& b, size_t at)
{
    return byteAt(b, at) << 24 | byteAt(b, at + 1) << 16 | byteAt(b, at + 2) << 8 | byteAt(b, at + 3);
}

uint32_t le32(const std::string& b, size_t at)
{
    return byteAt(b, at + 3) << 24 | byteAt(b, at + 2) << 16 | byteAt(b, at + 1) << 8 | byteAt(b, at);
}

std::string bigEndian(uint32_t value)
{
    return { static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
        static_cast<char>(value) };
}

uint32_t syncsafe(const std::string& b, size_t at)
{
    return (byteAt(b, at) & 0x7F) << 21 | (byteAt(b, at + 1) & 0x7F) << 14 | (byteAt(b, at + 2) & 0x7F) << 7
        | (byteAt(b, at + 3) & 0x7F);
}

std::string syncsafeBytes(uint32_t value)
{
    return { static_cast<char>((value >> 21) & 0x7F), static_cast<char>((value >> 14) & 0x7F),
        static_cast<char>((value >> 7) & 0x7F), static_cast<char>(value & 0x7F) };
}

// The file from `oldSize` on moved to begin right after `head`, which then takes the place of what stood before.
bool replaceHead(int fd, uint64_t oldSize, const std::string& head, const std::atomic<bool>* cancel)
{
    const uint64_t size = fileSize(fd);
    if (oldSize > size)
        return false;
    const uint64_t newSize = head.size();
    constexpr uint64_t kChunk = 1u << 20;
    std::string chunk;
    if (newSize < oldSize) {
        for (uint64_t at = oldSize; at < size; at += chunk.size()) {
            if ((cancel && cancel->load()) || !readAt(fd, at, std::min(kChunk, size - at), chunk)
                || !writeAt(fd, at - (oldSize - newSize), chunk))
                return false;
        }
        if (::ftruncate(fd, static_cast<off_t>(size - (oldSize - newSize))) != 0)
            return false;
    } else if (newSize > oldSize) {
        // From the end backwards, so that nothing is overwritten before it is moved.
        for (uint64_t end = size; end > oldSize; end -= chunk.size()) {
            const uint64_t n = std::min(kChunk, end - oldSize);
            if ((cancel && cancel->load()) || !readAt(fd, end - n, n, chunk)
                || !writeAt(fd, end - n + (newSize - oldSize), chunk))
                return false;
        }
    }
    return writeAt(fd, 0, head);
}

struct FlacBlock {
    uint32_t type = 0;
    std::string bytes; // with its header
};

// The metadata blocks from `at` (just after "fLaC"); `end` receives where the frames begin.
bool flacBlocks(int fd, uint64_t at, std::vector<FlacBlock>& blocks, uint64_t& end)
{
    std::string header;
    if (!readAt(fd, at, 4, header))
        return false;
    for (bool last = false; !last;) {
        last = (byteAt(header, 0) & 0x80) != 0;
        FlacBlock block { byteAt(header, 0) & 0x7F, {} };
        const uint64_t size = 4 + uint64_t(byteAt(header, 1) << 16 | byteAt(header, 2) << 8 | byteAt(header, 3));
        // Each block with the next one's header, in one read: a file may hold a great many blocks of a few bytes.
        if (block.type == 127 || !readAt(fd, at, size + (last ? 0 : 4), block.bytes))
            return false;
        header = block.bytes.substr(size);
        block.bytes.resize(size);
        blocks.push_back(std::move(block));
        at += size;
    }
    end = at;
    return true;
}

// Where the FLAC stream begins: after an ID3v2 tag some files carry before it.
bool flacStart(int fd, uint64_t& at)
{
    at = id3v2End(fd);
    std::string mark;
    if (!readAt(fd, at, 4, mark) || mark != "fLaC")
        return false;
    at += 4;
    return true;
}

// The checksum of an Ogg page: CRC-32 with the polynomial 0x04C11DB7, not reflected, starting from 0.
uint32_t oggChecksum(const std::string& page)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t {};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (const char c : page)
        crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<unsigned char>(c)) & 0xFF];
    return crc;
}

// Walks the pages from the start of the file; `page` is called with each page's offset, its header (27 bytes and
// the segment table) and its length, and stops the walk by returning false. False when something that is no page
// comes first, or the walk was stopped.
template <typename Visit> bool walkOggPages(int fd, Visit page)
{
    const uint64_t size = fileSize(fd);
    std::string header;
    for (uint64_t at = 0; at < size;) {
        if (!readAt(fd, at, 27, header) || header.compare(0, 4, "OggS") != 0)
            return false;
        const uint32_t segments = byteAt(header, 26);
        std::string table;
        if (!readAt(fd, at + 27, segments, table))
            return false;
        uint64_t length = 27 + segments;
        for (const char lace : table)
            length += static_cast<unsigned char>(lace);
        if (!page(at, header + table, length))
            return false;
        at += length;
    }
    return true;
}

// The movie box: its offset and its bytes; false when there is none, or a box cannot be read.
bool movieBox(int fd, uint64_t& at, std::string& moov)
{
    const uint64_t size = fileSize(fd);
    std::string header;
    for (at = 0; at + 8 <= size;) {
        if (!readAt(fd, at, 8, header))
            return false;
        const uint64_t boxSize = be32(header, 0);
        if (boxSize < 8 || boxSize > size - at)
            return false;
        if (header.compare(4, 4, "moov") == 0)
            return boxSize <= kMaxBlock && readAt(fd, at, boxSize, moov);
        at += boxSize;
    }
    return false;
}

// The child box of that type among the boxes from `from` to `to` in bytes; npos for none. Boxes of 64-bit sizes are
// not followed.
size_t childBox(const std::string& bytes, size_t from, size_t to, const char* type)
{
    while (from + 8 <= to) {
        const uint32_t size = be32(bytes, from);
        if (size < 8 || size > to - from)
            return std::string::npos;
        if (bytes.compare(from + 4, 4, type) == 0)
            return from;
        from += size;
    }
    return std::string::npos;
}

// Per track of the movie box, the offsets of the boxes from the track down to its sample description (trak, mdia,
// minf, stbl, stsd); tracks without one are left out.
std::vector<std::vector<size_t>> sampleDescriptionPaths(const std::string& moov)
{
    std::vector<std::vector<size_t>> paths;
    for (size_t trak = childBox(moov, 8, moov.size(), "trak"); trak != std::string::npos;
         trak = childBox(moov, trak + be32(moov, trak), moov.size(), "trak")) {
        std::vector<size_t> path { trak };
        for (const char* type : { "mdia", "minf", "stbl", "stsd" }) {
            const size_t parent = path.back();
            const size_t child = childBox(moov, parent + 8, parent + be32(moov, parent), type);
            if (child == std::string::npos)
                break;
            path.push_back(child);
        }
        if (path.size() == 5)
            paths.push_back(std::move(path));
    }
    return paths;
}

} // namespace

bool keepSampleDescriptions(int originalFd, int fd)
{
    uint64_t originalAt = 0;
    uint64_t at = 0;
    std::string original;
    std::string moov;
    if (!movieBox(originalFd, originalAt, original) || !movieBox(fd, at, moov) || at + moov.size() != fileSize(fd))
        return true;
    const auto was = sampleDescriptionPaths(original);
    const auto now = sampleDescriptionPaths(moov);
    if (was.size() != now.size())
        return true;
    bool changed = false;
    // From the last track back, so that the offsets of those before stay as they are.
    for (size_t i = now.size(); i-- > 0;) {
        const size_t from = was[i].back();
        const std::string kept = original.substr(from, be32(original, from));
        const size_t stsd = now[i].back();
        const uint32_t size = be32(moov, stsd);
        if (moov.compare(stsd, size, kept) == 0)
            continue;
        moov.replace(stsd, size, kept);
        const int64_t grow = int64_t(kept.size()) - int64_t(size);
        for (const size_t parent : { size_t(0), now[i][0], now[i][1], now[i][2], now[i][3] })
            moov.replace(parent, 4, bigEndian(static_cast<uint32_t>(int64_t(be32(moov, parent)) + grow)));
        changed = true;
    }
    return !changed || (writeAt(fd, at, moov) && ::ftruncate(fd, static_cast<off_t>(at + moov.size())) == 0);
}

uint64_t id3v2End(int fd)
{
    std::string header;
    if (!readAt(fd, 0, 10, header) || header.compare(0, 3, "ID3") != 0 || byteAt(header, 3) < 2
        || byteAt(header, 3) > 4)
        return 0;
    const bool footer = byteAt(header, 3) == 4 && (byteAt(header, 5) & 0x10);
    return 10 + uint64_t(syncsafe(header, 6)) + (footer ? 10 : 0);
}

bool placeMp3Lead(int fd, const std::string& lead)
{
    if (lead.empty())
        return true;
    std::string header;
    // The muxer writes neither a footer nor a tag unsynchronised as a whole.
    if (!readAt(fd, 0, 10, header) || header.compare(0, 3, "ID3") != 0 || (byteAt(header, 5) & 0x90) != 0)
        return false;
    const uint32_t size = syncsafe(header, 6);
    std::string padding;
    if (size < lead.size() || !readAt(fd, 10 + size - lead.size(), lead.size(), padding)
        || padding.find_first_not_of('\0') != std::string::npos)
        return false;
    return writeAt(fd, 10 + size - lead.size(), lead)
        && writeAt(fd, 6, syncsafeBytes(size - static_cast<uint32_t>(lead.size())));
}

std::string readFileTypeBox(int fd)
{
    std::string box;
    if (!readAt(fd, 0, 8, box) || box.compare(4, 4, "ftyp") != 0)
        return {};
    const uint32_t size = be32(box, 0);
    if (size < 8 || size > 4096 || !readAt(fd, 0, size, box))
        return {};
    return box;
}

uint64_t fileTypeStart(uint64_t originalSize, uint64_t muxerSize)
{
    if (originalSize >= muxerSize)
        return originalSize - muxerSize;
    // A free box takes at least its 8-byte header.
    return originalSize + 8 >= muxerSize ? originalSize + 8 - muxerSize : 0;
}

bool placeFileTypeBox(int fd, uint64_t start, uint64_t muxerSize, const std::string& original)
{
    std::string written;
    if (original.empty() || !readAt(fd, start, 8, written) || be32(written, 0) != muxerSize
        || written.compare(4, 4, "ftyp") != 0 || start + muxerSize < original.size())
        return false;
    const uint64_t gap = start + muxerSize - original.size();
    if (gap != 0 && gap < 8)
        return false;
    std::string head = original;
    if (gap != 0) {
        head += bigEndian(static_cast<uint32_t>(gap)) + "free";
        head.append(gap - 8, '\0');
    }
    return writeAt(fd, 0, head);
}

int flacPaddingFor(int originalFd)
{
    uint64_t at = 0;
    uint64_t end = 0;
    std::vector<FlacBlock> blocks;
    if (!flacStart(originalFd, at) || !flacBlocks(originalFd, at, blocks, end))
        return 0;
    uint64_t others = 0;
    for (const FlacBlock& block : blocks) {
        if (block.type != 0 && block.type != 4 && block.type != 6)
            others += block.bytes.size();
    }
    // The muxer clips its padding to what a block may hold; the frames move then.
    return others >= 4 ? static_cast<int>(std::min<uint64_t>(others - 4, (1u << 24) - 1)) : 0;
}

bool keepFlacBlocks(int originalFd, int fd, const std::atomic<bool>* cancel)
{
    uint64_t originalAt = 0;
    uint64_t originalEnd = 0;
    uint64_t newEnd = 0;
    std::vector<FlacBlock> original;
    std::vector<FlacBlock> written;
    std::string mark;
    if (!flacStart(originalFd, originalAt) || !flacBlocks(originalFd, originalAt, original, originalEnd)
        || !readAt(fd, 0, 4, mark) || mark != "fLaC" || !flacBlocks(fd, 4, written, newEnd))
        return false;
    const auto comment
        = std::find_if(written.begin(), written.end(), [](const FlacBlock& block) { return block.type == 4; });
    std::vector<const FlacBlock*> kept;
    bool placed = false;
    for (const FlacBlock& block : original) {
        if (block.type == 4 && comment != written.end() && !placed)
            kept.push_back(&*comment);
        else if (block.type != 4)
            kept.push_back(&block);
        placed = placed || block.type == 4;
    }
    if (!placed && comment != written.end()) {
        // A file without comments gets them before its padding.
        const auto padding
            = std::find_if(kept.begin(), kept.end(), [](const FlacBlock* block) { return block->type == 1; });
        kept.insert(padding, &*comment);
    }
    std::string head = "fLaC";
    for (size_t i = 0; i < kept.size(); ++i) {
        std::string block = kept[i]->bytes;
        block[0] = static_cast<char>((byteAt(block, 0) & 0x7F) | (i + 1 == kept.size() ? 0x80 : 0));
        head += block;
    }
    return replaceHead(fd, newEnd, head, cancel);
}

std::vector<uint32_t> oggSerials(int fd)
{
    std::vector<uint32_t> serials;
    const bool read = walkOggPages(fd, [&](uint64_t, const std::string& header, uint64_t) {
        if (byteAt(header, 5) & 0x02)
            serials.push_back(le32(header, 14));
        return true;
    });
    return read ? serials : std::vector<uint32_t>();
}

bool keepOggSerials(int fd, const std::vector<uint32_t>& serials, const std::atomic<bool>* cancel)
{
    const std::vector<uint32_t> written = oggSerials(fd);
    if (written.size() != serials.size())
        return false;
    if (written == serials)
        return true;
    std::string page;
    return walkOggPages(fd, [&](uint64_t at, const std::string& header, uint64_t length) {
        const auto found = std::find(written.begin(), written.end(), le32(header, 14));
        if ((cancel && cancel->load()) || found == written.end() || length > kMaxBlock || !readAt(fd, at, length, page))
            return false;
        const uint32_t serial = serials[size_t(found - written.begin())];
        for (int i = 0; i < 4; ++i)
            page[14 + i] = static_cast<char>(serial >> (8 * i));
        std::memset(page.data() + 22, 0, 4);
        const uint32_t crc = oggChecksum(page);
        for (int i = 0; i < 4; ++i)
            page[22 + i] = static_cast<char>(crc >> (8 * i));
        return writeAt(fd, at, page);
    });
}

} // namespace kvr::engine
