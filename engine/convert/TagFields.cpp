#include "engine/convert/TagFields.h"

#include "engine/internal/SubtitleText.h"

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace kvr::engine {

namespace {

// No single tag, box or block is read whole when it claims more than this: a damaged size field would
// otherwise have us allocate whatever it says.
constexpr uint64_t kMaxBlock = 256u * 1024 * 1024;

// A region's bytes this big or smaller are kept as they are; a bigger one by its digest.
constexpr uint64_t kMaxKeptBytes = 4096;

// Names the tag in out.crowded when it holds more entries than a tag is read with: "an ID3v2 tag of 40001 frames".
void noteCrowding(TagFields& out, size_t entries, const char* tag, const char* entry)
{
    if (entries > kMostTagEntries && out.crowded.empty())
        out.crowded = std::string(tag) + " of " + std::to_string(entries) + " " + entry;
}

// The file's bytes, read where asked.
class Source {
public:
    Source(int fd, const std::atomic<bool>* cancel)
        : fd_(fd)
        , cancel_(cancel)
    {
        struct stat st { };
        size_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

    uint64_t size() const { return size_; }
    bool cancelled() const { return cancel_ && cancel_->load(); }

    // Exactly n bytes at offset; false when the file is shorter or cannot be read.
    bool read(uint64_t offset, uint64_t n, std::string& out) const
    {
        out.clear();
        if (n > kMaxBlock || offset > size_ || n > size_ - offset)
            return false;
        out.resize(n);
        uint64_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
            if (got <= 0)
                return false;
            done += static_cast<uint64_t>(got);
        }
        return true;
    }

private:
    int fd_;
    const std::atomic<bool>* cancel_;
    uint64_t size_ = 0;
};

// The file read through a window of its bytes, for walks that look at many small pieces: front to back (at, from)
// or back to front (before). A walk reads each byte a bounded number of times: the window moves only when a piece
// lies outside it, and then to begin (or end) at that piece.
class Window {
public:
    // A walk that never looks past `end` gives it, and the window never reads past it either.
    explicit Window(const Source& file, uint64_t end = UINT64_MAX)
        : file_(file)
        , end_(std::min(end, file.size()))
    {
    }

    // The n bytes at offset (n at most kSize), or null when the file is shorter or cannot be read.
    const char* at(uint64_t offset, uint64_t n)
    {
        if (n > kSize || offset > end_ || n > end_ - offset)
            return nullptr;
        if (!holds(offset, n) && !load(offset, std::min<uint64_t>(kSize, end_ - offset)))
            return nullptr;
        return bytes_.data() + (offset - start_);
    }

    // The bytes from offset on that the window holds, at least `least` of them (fewer only at the end of the
    // file); their count in n. Null when the file cannot be read there.
    const char* from(uint64_t offset, uint64_t least, uint64_t& n)
    {
        if (offset >= end_)
            return nullptr;
        least = std::min(least, end_ - offset);
        if (!holds(offset, least) && !load(offset, std::min<uint64_t>(kSize, end_ - offset)))
            return nullptr;
        n = start_ + bytes_.size() - offset;
        return bytes_.data() + (offset - start_);
    }

    // The n bytes that end at `end` (n at most kSize), or null.
    const char* before(uint64_t end, uint64_t n)
    {
        if (n > kSize || end > end_ || n > end)
            return nullptr;
        if (!holds(end - n, n)) {
            const uint64_t size = std::min<uint64_t>(kSize, end);
            if (!load(end - size, size))
                return nullptr;
        }
        return bytes_.data() + (end - n - start_);
    }

    static constexpr uint64_t kSize = 256 * 1024;

private:
    bool holds(uint64_t offset, uint64_t n) const { return offset >= start_ && offset + n <= start_ + bytes_.size(); }

    bool load(uint64_t offset, uint64_t n)
    {
        if (!file_.read(offset, n, bytes_)) {
            bytes_.clear();
            return false;
        }
        start_ = offset;
        return true;
    }

    const Source& file_;
    const uint64_t end_;
    std::string bytes_;
    uint64_t start_ = 0;
};

// A digest of byte runs, with their total size, so that two regions compare without keeping them.
class Digest {
public:
    Digest()
        : md5_(av_md5_alloc(), &av_free)
    {
        if (md5_)
            av_md5_init(md5_.get());
    }

    void add(const char* bytes, uint64_t n)
    {
        size_ += n;
        for (uint64_t done = 0; md5_ && done < n;) {
            const int step = static_cast<int>(std::min<uint64_t>(n - done, 1u << 30));
            av_md5_update(md5_.get(), reinterpret_cast<const uint8_t*>(bytes + done), step);
            done += static_cast<uint64_t>(step);
        }
    }

    // Adds the file's bytes from `from` to `to`; false when they cannot be read or the read was cancelled.
    bool add(const Source& file, uint64_t from, uint64_t to)
    {
        std::string chunk;
        for (uint64_t at = from; at < to; at += chunk.size()) {
            if (file.cancelled() || !file.read(at, std::min<uint64_t>(to - at, 1u << 20), chunk))
                return false;
            add(chunk.data(), chunk.size());
        }
        return true;
    }

    uint64_t size() const { return size_; }

    std::string value()
    {
        uint8_t sum[16] = {};
        if (md5_)
            av_md5_final(md5_.get(), sum);
        std::string text = std::to_string(size_) + " bytes, md5 ";
        static const char digits[] = "0123456789abcdef";
        for (const uint8_t byte : sum) {
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    }

private:
    std::unique_ptr<AVMD5, decltype(&av_free)> md5_;
    uint64_t size_ = 0;
};

// A region of the file as a field value: its bytes when they are few, else their digest. False when it cannot
// be read.
bool regionValue(const Source& file, uint64_t from, uint64_t to, std::string& value)
{
    if (to - from <= kMaxKeptBytes)
        return file.read(from, to - from, value);
    Digest digest;
    if (!digest.add(file, from, to))
        return false;
    value = digest.value();
    return true;
}

uint32_t byteAt(const std::string& b, size_t at)
{
    return static_cast<unsigned char>(b[at]);
}

uint32_t be32(const std::string& b, size_t at)
{
    return byteAt(b, at) << 24 | byteAt(b, at + 1) << 16 | byteAt(b, at + 2) << 8 | byteAt(b, at + 3);
}

uint32_t be24(const std::string& b, size_t at)
{
    return byteAt(b, at) << 16 | byteAt(b, at + 1) << 8 | byteAt(b, at + 2);
}

uint32_t le32(const std::string& b, size_t at)
{
    return byteAt(b, at + 3) << 24 | byteAt(b, at + 2) << 16 | byteAt(b, at + 1) << 8 | byteAt(b, at);
}

uint32_t syncsafe(const std::string& b, size_t at)
{
    return (byteAt(b, at) & 0x7F) << 21 | (byteAt(b, at + 1) & 0x7F) << 14 | (byteAt(b, at + 2) & 0x7F) << 7
        | (byteAt(b, at + 3) & 0x7F);
}

std::string upperAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string lowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// ISO 8859-1, whose bytes are the first 256 code points.
std::string latin1ToUtf8(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// UTF-16 text, its byte order given or taken from a byte-order mark.
std::string utf16ToUtf8(const std::string& text, bool bigEndian)
{
    size_t at = 0;
    if (text.size() >= 2 && byteAt(text, 0) == 0xFF && byteAt(text, 1) == 0xFE) {
        bigEndian = false;
        at = 2;
    } else if (text.size() >= 2 && byteAt(text, 0) == 0xFE && byteAt(text, 1) == 0xFF) {
        bigEndian = true;
        at = 2;
    }
    return internal::utf16ToUtf8(reinterpret_cast<const uint8_t*>(text.data()) + at, (text.size() - at) / 2, bigEndian);
}

// ID3v2 text in one of its four encodings as UTF-8.
std::string id3Text(const std::string& text, uint32_t encoding)
{
    switch (encoding) {
    case 0:
        return latin1ToUtf8(text);
    case 1:
        return utf16ToUtf8(text, false);
    case 2:
        return utf16ToUtf8(text, true);
    default:
        return text;
    }
}

// Where the string of this encoding that starts at `from` ends (its terminator), and where the next begins.
std::pair<size_t, size_t> id3StringEnd(const std::string& body, size_t from, uint32_t encoding)
{
    if (encoding == 1 || encoding == 2) {
        for (size_t i = from; i + 1 < body.size(); i += 2) {
            if (body[i] == 0 && body[i + 1] == 0)
                return { i, i + 2 };
        }
        return { body.size(), body.size() };
    }
    const size_t end = body.find('\0', from);
    return end == std::string::npos ? std::pair { body.size(), body.size() } : std::pair { end, end + 1 };
}

// The strings of an ID3v2 text, from `from` on, each as UTF-8 and joined by NULs; empty strings at the end,
// which terminators leave, are not kept.
std::string id3Strings(const std::string& body, size_t from, uint32_t encoding)
{
    std::vector<std::string> values;
    while (from < body.size()) {
        const auto [end, next] = id3StringEnd(body, from, encoding);
        values.push_back(id3Text(body.substr(from, end - from), encoding));
        from = next;
    }
    while (!values.empty() && values.back().empty())
        values.pop_back();
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i)
        joined += (i ? std::string(1, '\0') : std::string()) + values[i];
    return joined;
}

// Undoes ID3v2 unsynchronisation: every FF 00 is an FF.
std::string resynchronised(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        out += bytes[i];
        if (byteAt(bytes, i) == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0)
            ++i;
    }
    return out;
}

// One frame's id and content as a field: text decoded, the frames that may appear more than once told apart
// by what names them (a TXXX's description, a POPM's e-mail).
TagField id3Field(const std::string& id, const std::string& body)
{
    if (body.empty())
        return { id, body };
    const uint32_t encoding = byteAt(body, 0);
    const bool threeChars = id.size() == 3;
    if (id == "TXXX" || id == "TXX" || id == "WXXX" || id == "WXX") {
        const auto [end, next] = id3StringEnd(body, 1, encoding);
        const std::string description = id3Text(body.substr(1, end - 1), encoding);
        const std::string value = id[0] == 'T' ? id3Strings(body, next, encoding) : body.substr(next);
        return { id + ":" + description, value };
    }
    if (id[0] == 'T')
        return { id, id3Strings(body, 1, encoding) };
    if ((id == "COMM" || id == "USLT" || id == "COM" || id == "ULT") && body.size() >= 4) {
        const auto [end, next] = id3StringEnd(body, 4, encoding);
        const std::string description = id3Text(body.substr(4, end - 4), encoding);
        return { id + ":" + body.substr(1, 3) + ":" + description, id3Strings(body, next, encoding) };
    }
    if (id == "APIC" && !threeChars) {
        // MIME type, picture type, description (in the frame's encoding), then the picture.
        const size_t mimeEnd = std::min(body.find('\0', 1), body.size());
        if (mimeEnd + 1 >= body.size())
            return { id, body };
        const auto [end, next] = id3StringEnd(body, mimeEnd + 2, encoding);
        return { id,
            body.substr(1, mimeEnd - 1) + '\0' + std::to_string(byteAt(body, mimeEnd + 1)) + '\0'
                + id3Text(body.substr(mimeEnd + 2, end - mimeEnd - 2), encoding) + '\0' + body.substr(next) };
    }
    if (id == "POPM" || id == "UFID" || id == "PRIV") {
        const size_t end = std::min(body.find('\0'), body.size());
        return { id + ":" + body.substr(0, end), body.substr(std::min(end + 1, body.size())) };
    }
    return { id, body };
}

bool validFrameId(const std::string& id)
{
    return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// A frame whose id is none (a three-letter id padded with a blank or a NUL, lower-case letters) as a field: FFmpeg
// reads past it and drops it, so it is named as it stands, its odd bytes spelled out.
std::string oddFrameId(const std::string& id)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "ID3v2 frame \"";
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out + '"';
}

// The content of a frame as stored, less what its format flags put before it; empty `packed` unless it is
// compressed or encrypted, which is then kept as it is stored.
std::string frameContent(std::string body, uint32_t major, uint32_t flags, bool tagUnsynchronised, bool& packed)
{
    packed = false;
    if (major == 3) {
        packed = (flags & 0x00C0) != 0;
        if (!packed && (flags & 0x0020) && !body.empty())
            body.erase(0, 1);
        return body;
    }
    if (major == 4) {
        size_t skip = ((flags & 0x0040) ? 1 : 0) + ((flags & 0x0004) ? 1 : 0) + ((flags & 0x0001) ? 4 : 0);
        packed = (flags & 0x000C) != 0;
        body.erase(0, std::min(skip, body.size()));
        if ((flags & 0x0002) || tagUnsynchronised)
            body = resynchronised(body);
    }
    return body;
}

// Whether a frame may begin at `at` as FFmpeg tells one when it weighs an ID3v2.4 size: an id of capitals and
// digits, or zeros (padding). Past the tag nothing is taken for one.
bool frameMayStartAt(const std::string& tag, uint64_t at)
{
    if (at > tag.size() || tag.size() - at < 4)
        return false;
    const std::string id = tag.substr(at, 4);
    return id == std::string(4, '\0') || validFrameId(id);
}

// Walks the frames of an ID3v2 tag after its header (`tag`, resynchronised where the whole tag is) as FFmpeg reads
// them: every frame its sizes delimit, up to the padding, each given to frame(id, offset of its content, size,
// flags). Returns where the walk ended; `broken` tells that a frame's size runs past the tag (FFmpeg drops the
// rest).
template <typename Frame>
size_t walkId3Frames(const std::string& tag, uint32_t major, uint32_t headerFlags, bool& broken, Frame&& frame)
{
    broken = false;
    size_t at = 0;
    if (headerFlags & 0x40) {
        if (tag.size() < 4)
            return 0;
        at = major == 3 ? 4 + be32(tag, 0) : (major == 4 ? syncsafe(tag, 0) : 0);
    }
    const size_t idSize = major == 2 ? 3 : 4;
    const size_t headerSize = major == 2 ? 6 : 10;
    while (at + headerSize <= tag.size() && tag[at] != 0) {
        uint64_t size = major == 2 ? be24(tag, at + 3) : (major == 3 ? be32(tag, at + 4) : syncsafe(tag, at + 4));
        if (major == 4 && be32(tag, at + 4) > 0x7F && be32(tag, at + 4) < tag.size() - at
            && !frameMayStartAt(tag, at + headerSize + size)) {
            // Some taggers wrote ID3v2.3 sizes into ID3v2.4 tags: FFmpeg takes the size after which the next frame
            // begins, and stops when neither does.
            size = be32(tag, at + 4);
            if (!frameMayStartAt(tag, at + headerSize + size))
                break;
        }
        if (size > tag.size() - at - headerSize)
            break;
        const uint32_t flags = major == 2 ? 0 : (byteAt(tag, at + 8) << 8 | byteAt(tag, at + 9));
        frame(tag.substr(at, idSize), at + headerSize, size, flags);
        at += headerSize + size;
    }
    broken = at + headerSize <= tag.size() && tag[at] != 0;
    return at;
}

// The frames of an ID3v2 tag as fields. A frame whose id is none is a field all the same, and so is what lies
// after a frame whose size runs past the tag.
void readId3Frames(const std::string& tag, uint32_t major, uint32_t headerFlags, std::vector<TagField>& fields)
{
    bool broken = false;
    const size_t end = walkId3Frames(
        tag, major, headerFlags, broken, [&](const std::string& id, size_t at, uint64_t size, uint32_t flags) {
            bool packed = false;
            const std::string body
                = frameContent(tag.substr(at, size), major, flags, major == 4 && (headerFlags & 0x80), packed);
            if (!validFrameId(id))
                fields.push_back({ oddFrameId(id), body });
            else
                fields.push_back(packed ? TagField { id, "packed:" + body } : id3Field(id, body));
        });
    if (broken || (end < tag.size() && tag.find_first_not_of('\0', end) != std::string::npos))
        fields.push_back({ "data in the ID3v2 tag after its last frame", tag.substr(std::min(end, tag.size())) });
}

// An ID3v2 tag's header, as FFmpeg tells one: "ID3", a version and flags, a size of four 7-bit bytes.
bool isId3v2Header(const std::string& header)
{
    return header.size() >= 10 && header.compare(0, 3, "ID3") == 0 && byteAt(header, 3) != 0xFF
        && byteAt(header, 4) != 0xFF && (byteAt(header, 6) & 0x80) == 0 && (byteAt(header, 7) & 0x80) == 0
        && (byteAt(header, 8) & 0x80) == 0 && (byteAt(header, 9) & 0x80) == 0;
}

// The ID3v2 tag at the start of the file: its version, flags and frames (resynchronised where the whole tag is),
// and where it ends. False when the file holds none, or one of no version we read.
struct Id3v2Tag {
    uint32_t major = 0;
    uint32_t flags = 0;
    std::string frames;
    uint64_t end = 0;
};

bool readLeadingId3v2(const Source& file, Id3v2Tag& tag)
{
    std::string header;
    if (!file.read(0, 10, header) || !isId3v2Header(header))
        return false;
    tag.major = byteAt(header, 3);
    tag.flags = byteAt(header, 5);
    if (tag.major < 2 || tag.major > 4 || !file.read(10, syncsafe(header, 6), tag.frames))
        return false;
    tag.end = 10 + tag.frames.size() + (tag.major == 4 && (tag.flags & 0x10) ? 10 : 0);
    if ((tag.flags & 0x80) && tag.major < 4)
        tag.frames = resynchronised(tag.frames);
    return true;
}

// The ID3v1 tag at the end of the file, field by field, as stored (trailing NULs and blanks aside).
void readId3v1(const Source& file, std::vector<TagField>& fields)
{
    std::string tag;
    if (file.size() < 128 || !file.read(file.size() - 128, 128, tag) || tag.compare(0, 3, "TAG") != 0)
        return;
    const auto text = [&](size_t from, size_t size) {
        std::string value = tag.substr(from, size);
        value.erase(value.find_last_not_of(std::string(" \0", 2)) + 1);
        return value;
    };
    const bool hasTrack = tag[125] == 0 && tag[126] != 0;
    fields.push_back({ "ID3v1:title", text(3, 30) });
    fields.push_back({ "ID3v1:artist", text(33, 30) });
    fields.push_back({ "ID3v1:album", text(63, 30) });
    fields.push_back({ "ID3v1:year", text(93, 4) });
    fields.push_back({ "ID3v1:comment", text(97, hasTrack ? 28 : 30) });
    if (hasTrack)
        fields.push_back({ "ID3v1:track", std::to_string(byteAt(tag, 126)) });
    fields.push_back({ "ID3v1:genre", std::to_string(byteAt(tag, 127)) });
}

// ---- What lies beside the audio --------------------------------------------------------------------------

// The audio and whatever a rewrite would drop among or after its frames, as one digest.
constexpr const char* kAudioData = "data among or after the audio frames";

// An MP3 file's first frame when it describes the others rather than holding sound.
constexpr const char* kInfoFrame = "MP3 info frame (Xing/LAME header)";

bool allDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The size of the APEv2 or Lyrics3 tag that ends at `end` (no earlier than `from`), with its name; 0 for none.
uint64_t trailingTagAt(Window& window, uint64_t from, uint64_t end, const char*& name)
{
    const auto bytes = [&](uint64_t n) { return end - from >= n ? window.before(end, n) : nullptr; };
    name = "APEv2 tag";
    // A 32-byte footer: "APETAGEX", version, size of the items and footer, item count, flags (bit 31: a header of
    // 32 bytes comes before the items).
    if (const char* footer = bytes(32); footer && std::memcmp(footer, "APETAGEX", 8) == 0) {
        const std::string text(footer, 32);
        return uint64_t(le32(text, 12)) + ((le32(text, 20) & 0x80000000u) ? 32 : 0);
    }
    name = "Lyrics3 tag";
    // Version 2 ends with its size in six digits and "LYRICS200".
    if (const char* tail = bytes(15); tail && std::memcmp(tail + 6, "LYRICS200", 9) == 0) {
        const std::string digits(tail, 6);
        if (allDigits(digits))
            return std::stoull(digits) + 15;
    }
    // Version 1 ends with "LYRICSEND" and gives no size: its lyrics are at most 5100 bytes. Tags stacked one
    // before the other are found in the window the first one loaded.
    if (const char* tail = bytes(9); tail && end - from >= 20 && std::memcmp(tail, "LYRICSEND", 9) == 0) {
        const uint64_t span = std::min<uint64_t>(end - from, 5100 + 20);
        if (const char* text = window.before(end, span)) {
            const std::string_view view(text, span);
            const size_t begin = view.rfind("LYRICSBEGIN");
            if (begin != std::string_view::npos)
                return span - begin;
        }
    }
    return 0;
}

// The tags taggers append after the audio, found from the end of the file backwards: an ID3v1 tag (only as
// the last 128 bytes), and APEv2 and Lyrics3 tags in any order before it. Each is a field of its bytes, the
// ID3v1 tag only when `id3v1Whole` (an MP3 file's is read field by field). Returns where the first begins.
uint64_t readTrailingTags(
    const Source& file, uint64_t from, bool id3v1Whole, std::vector<TagField>& fields, size_t* apeItems = nullptr)
{
    uint64_t end = file.size();
    std::string bytes;
    if (end >= from + 128 && file.read(end - 128, 3, bytes) && bytes == "TAG") {
        if (id3v1Whole && file.read(end - 128, 128, bytes))
            fields.push_back({ "ID3v1 tag", bytes });
        end -= 128;
    }
    Window window(file);
    std::vector<TagField> found; // from the last one backwards
    for (;;) {
        if (file.cancelled())
            break;
        const char* name = nullptr;
        const uint64_t size = trailingTagAt(window, from, end, name);
        if (size < 15 || size > end - from)
            break;
        // A small tag is taken from the window, which the search for it filled.
        const char* bytes = size <= kMaxKeptBytes ? window.before(end, size) : nullptr;
        std::string value = bytes ? std::string(bytes, size) : std::string();
        if (!bytes && !regionValue(file, end - size, end, value))
            break;
        // The footer's count of items.
        const char* footer = std::strcmp(name, "APEv2 tag") == 0 ? window.before(end, 32) : nullptr;
        if (apeItems && footer)
            *apeItems = std::max<size_t>(*apeItems, le32(std::string(footer, 32), 16));
        found.push_back({ name, value });
        end -= size;
    }
    fields.insert(fields.end(), found.rbegin(), found.rend());
    return end;
}

// The length of an MPEG audio layer III frame from its header; 0 for another layer, a free bitrate or no header.
uint64_t layer3FrameSize(const std::string& header)
{
    if (header.size() < 4 || byteAt(header, 0) != 0xFF || (byteAt(header, 1) & 0xE0) != 0xE0
        || (byteAt(header, 1) & 0x06) != 0x02)
        return 0;
    const uint32_t version = (byteAt(header, 1) >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const uint32_t bitrateIndex = byteAt(header, 2) >> 4;
    const uint32_t rateIndex = (byteAt(header, 2) >> 2) & 3;
    if (version == 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return 0;
    static const uint32_t mpeg1[] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
    static const uint32_t mpeg2[] = { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };
    static const uint32_t rates[] = { 44100, 48000, 32000 };
    const uint32_t rate = rates[rateIndex] >> (version == 3 ? 0 : (version == 2 ? 1 : 2));
    const uint64_t bitrate = uint64_t((version == 3 ? mpeg1 : mpeg2)[bitrateIndex]) * 1000;
    return (version == 3 ? 144 : 72) * bitrate / rate + ((byteAt(header, 2) >> 1) & 1);
}

// Where an MP3 file's audio frames begin: after a first frame that only describes the others (Xing, Info or
// VBRI, with the LAME extension its encoder's settings and ReplayGain), which is read as a field of its own.
uint64_t afterInfoFrame(const Source& file, uint64_t from, uint64_t end)
{
    std::string frame;
    if (end - from < 64 || !file.read(from, 64, frame))
        return from;
    const uint64_t size = layer3FrameSize(frame);
    const bool info = frame.find("Xing") != std::string::npos || frame.find("Info") != std::string::npos
        || frame.compare(36, 4, "VBRI") == 0;
    return size > 0 && info && size <= end - from ? from + size : from;
}

// The audio between `from` and the tags after it, as one digest field; false when it cannot be read.
bool readAudioData(const Source& file, uint64_t from, uint64_t end, std::vector<TagField>& fields)
{
    Digest digest;
    if (!digest.add(file, from, end))
        return false;
    fields.push_back({ kAudioData, digest.value() });
    return true;
}

TagFields readId3(const Source& file)
{
    TagFields out;
    Id3v2Tag tag;
    uint64_t audio = 0;
    std::string header;
    if (file.read(0, 10, header) && isId3v2Header(header) && !readLeadingId3v2(file, tag))
        return out;
    if (tag.end > 0) {
        audio = tag.end;
        if ((tag.flags & 0x80) && tag.major < 4) {
            // FFmpeg reads such a tag's frames wrongly, and writes none so.
            out.unwritable = "ID3v2 unsynchronisation";
        }
        out.fields.push_back({ "ID3v2 version", std::to_string(tag.major) });
        const size_t before = out.fields.size();
        readId3Frames(tag.frames, tag.major, tag.flags, out.fields);
        noteCrowding(out, out.fields.size() - before, "an ID3v2 tag", "frames");
        // FFmpeg reads a tag that follows the first into the same tags, and the muxer writes one.
        if (file.read(audio, 10, header) && isId3v2Header(header))
            out.unwritable = "a second ID3v2 tag after the first";
    }
    const size_t withoutId3v1 = out.fields.size();
    readId3v1(file, out.fields);
    // FFmpeg would make an ID3v2 tag of its fields, beside it.
    if (tag.end == 0 && out.fields.size() > withoutId3v1)
        out.unwritable = "an ID3v1 tag without an ID3v2 tag";
    size_t apeItems = 0;
    const uint64_t end = readTrailingTags(file, std::min(audio, file.size()), false, out.fields, &apeItems);
    // FFmpeg's MP3 reading takes in an APEv2 tag's items too.
    noteCrowding(out, apeItems, "an APEv2 tag", "items");
    const uint64_t frames = afterInfoFrame(file, audio, end);
    std::string infoFrame;
    if (frames > audio) {
        if (!file.read(audio, frames - audio, infoFrame))
            return out;
        out.fields.push_back({ kInfoFrame, infoFrame });
    }
    if (!readAudioData(file, frames, end, out.fields))
        return out;
    out.read = true;
    return out;
}

// ---- MP4 -------------------------------------------------------------------------------------------------

struct Box {
    std::string type;
    uint64_t payload = 0; // offset of the content
    uint64_t end = 0; // offset after the box
};

// The boxes between `from` and `end`; false when one claims more than there is.
bool boxesIn(const Source& file, uint64_t from, uint64_t end, std::vector<Box>& boxes)
{
    // Through a window: a box may be no more than its header, and a file may hold a great many of them. They are
    // counted first, so that the list is made once, of its size.
    Window window(file, end);
    const auto walk = [&](const std::function<void(const std::string& type, uint64_t payload, uint64_t to)>& box) {
        for (uint64_t at = from; at + 8 <= end;) {
            const char* header = window.at(at, 8);
            if (!header)
                return false;
            uint64_t size = be32(std::string(header, 4), 0);
            uint64_t headerSize = 8;
            const std::string type(header + 4, 4);
            if (size == 1) {
                const char* large = window.at(at + 8, 8);
                if (!large)
                    return false;
                const std::string bytes(large, 8);
                size = uint64_t(be32(bytes, 0)) << 32 | be32(bytes, 4);
                headerSize = 16;
            } else if (size == 0) {
                size = end - at;
            }
            if (size < headerSize || size > end - at)
                return false;
            box(type, at + headerSize, at + size);
            at += size;
        }
        return true;
    };
    size_t count = 0;
    if (!walk([&](const std::string&, uint64_t, uint64_t) { ++count; }))
        return false;
    boxes.reserve(boxes.size() + count);
    return walk([&](const std::string& type, uint64_t payload, uint64_t to) {
        boxes.push_back({ type, payload, to });
    });
}

const Box* findBox(const std::vector<Box>& boxes, const char* type)
{
    for (const Box& box : boxes) {
        if (box.type == type)
            return &box;
    }
    return nullptr;
}

// A box type as text: the © of iTunes' names is Latin-1 0xA9.
std::string boxName(const std::string& type)
{
    return latin1ToUtf8(type);
}

// The names a QuickTime metadata box's keys give its items, by index from 1.
std::vector<std::string> metadataKeys(const std::string& keys)
{
    std::vector<std::string> names { std::string() };
    size_t at = 8;
    for (uint32_t i = 0, count = keys.size() >= 8 ? be32(keys, 4) : 0; i < count && at + 8 <= keys.size(); ++i) {
        const uint32_t size = be32(keys, at);
        if (size < 8 || size > keys.size() - at)
            break;
        names.push_back(keys.substr(at + 8, size - 8));
        at += size;
    }
    return names;
}

// One item of an item list: its name (a freeform one's as "----:mean:name") and its data boxes' types and
// contents (the locale aside).
bool readMp4Item(const Source& file, const Box& item, const std::vector<std::string>& keys, TagField& field)
{
    std::string content;
    if (!file.read(item.payload, item.end - item.payload, content))
        return false;
    field.id = boxName(item.type);
    if (keys.size() > 1 && be32(item.type, 0) < keys.size())
        field.id = "key:" + keys[be32(item.type, 0)];
    std::string mean;
    std::string name;
    for (size_t at = 0; at + 8 <= content.size();) {
        const uint32_t size = be32(content, at);
        if (size < 8 || size > content.size() - at)
            return false;
        const std::string type = content.substr(at + 4, 4);
        const std::string body = content.substr(at + 8, size - 8);
        // A track or disc pair's value is its two numbers: taggers end a disc pair after them (6 bytes), FFmpeg
        // pads it to 8 as a track pair.
        const bool pair = (item.type == "trkn" || item.type == "disk") && body.size() >= 14;
        if (type == "data" && body.size() >= 8)
            field.value += std::to_string(be32(body, 0) & 0xFFFFFF) + ':'
                + body.substr(pair ? 10 : 8, pair ? 4 : std::string::npos) + '\0';
        else if (type == "mean" && body.size() >= 4)
            mean = body.substr(4);
        else if (type == "name" && body.size() >= 4)
            name = body.substr(4);
        else
            field.value += type + ':' + body + '\0';
        at += size;
    }
    if (item.type == "----")
        field.id = "----:" + mean + ":" + name;
    return true;
}

// The boxes among `boxes` that are none of `known` (boxes a rewrite makes anew or that are read field by field),
// each a field of its bytes named by its path: a rewrite must keep them as they are.
bool readOtherBoxes(const Source& file, const std::vector<Box>& boxes, const std::string& path,
    std::initializer_list<const char*> known, std::vector<TagField>& fields)
{
    fields.reserve(fields.size() + boxes.size());
    for (const Box& box : boxes) {
        if (std::any_of(known.begin(), known.end(), [&](const char* type) { return box.type == type; }))
            continue;
        std::string value;
        if (!regionValue(file, box.payload, box.end, value))
            return false;
        fields.push_back({ "box " + path + boxName(box.type), value });
    }
    return true;
}

// The items of a metadata box (ISO with its version field, or QuickTime's without).
bool readMp4Meta(
    const Source& file, const Box& meta, const std::string& path, std::vector<TagField>& fields, size_t& entries)
{
    std::string head;
    uint64_t from = meta.payload;
    if (file.read(from, 8, head) && head.compare(4, 4, "hdlr") != 0)
        from += 4;
    std::vector<Box> children;
    if (!boxesIn(file, from, meta.end, children)
        || !readOtherBoxes(file, children, path + "meta/", { "hdlr", "keys", "ilst", "free", "skip" }, fields))
        return false;
    std::vector<std::string> keys;
    if (const Box* box = findBox(children, "keys")) {
        std::string content;
        if (!file.read(box->payload, box->end - box->payload, content))
            return false;
        keys = metadataKeys(content);
    }
    const Box* list = findBox(children, "ilst");
    std::vector<Box> items;
    if (!list || !boxesIn(file, list->payload, list->end, items))
        return list == nullptr;
    entries += items.size();
    for (const Box& item : items) {
        TagField field;
        if (!readMp4Item(file, item, keys, field))
            return false;
        // FFmpeg writes the file type into these keys when asked to write every tag as a key: they repeat the
        // file type box, which a rewrite makes anew.
        if (field.id != "key:major_brand" && field.id != "key:minor_version" && field.id != "key:compatible_brands")
            fields.push_back(std::move(field));
    }
    return true;
}

// The movie's user data: QuickTime's text items (©nam, ©ART...), which FFmpeg reads and writes as tags, as
// fields of their text; metadata boxes field by field; anything else as it is.
bool readMp4UserData(const Source& file, const std::vector<Box>& inUdta, std::vector<TagField>& fields, size_t& entries)
{
    for (const Box& box : inUdta) {
        if (box.type == "meta" || box.type == "chpl" || box.type == "free" || box.type == "skip")
            continue;
        std::string value;
        if (byteAt(box.type, 0) == 0xA9) {
            // Text size, language, text: the language is the writer's, the text the tag.
            if (!file.read(box.payload, box.end - box.payload, value))
                return false;
            if (value.size() >= 4 && (byteAt(value, 0) << 8 | byteAt(value, 1)) + 4u == value.size())
                value.erase(0, 4);
            fields.push_back({ "udta:" + boxName(box.type), value });
            ++entries;
        } else if (regionValue(file, box.payload, box.end, value)) {
            fields.push_back({ "box moov/udta/" + boxName(box.type), value });
        } else {
            return false;
        }
    }
    return true;
}

// Each track's sample description (its codec's own boxes): the samples are copied, and so is what describes them.
bool readSampleDescriptions(const Source& file, const std::vector<Box>& inMoov, std::vector<TagField>& fields)
{
    int track = 0;
    for (const Box& trak : inMoov) {
        if (trak.type != "trak")
            continue;
        ++track;
        Box at = trak;
        bool found = true;
        for (const char* name : { "mdia", "minf", "stbl", "stsd" }) {
            std::vector<Box> children;
            if (!boxesIn(file, at.payload, at.end, children))
                return false;
            const Box* child = findBox(children, name);
            found = child != nullptr;
            if (!found)
                break;
            at = *child;
        }
        std::string value;
        if (found && !regionValue(file, at.payload, at.end, value))
            return false;
        if (found)
            fields.push_back({ "sample description (stsd) of track " + std::to_string(track), value });
    }
    return true;
}

TagFields readMp4(const Source& file)
{
    TagFields out;
    std::vector<Box> top;
    if (!boxesIn(file, 0, file.size(), top)
        || !readOtherBoxes(file, top, "", { "mdat", "moov", "free", "skip", "wide" }, out.fields))
        return out;
    const Box* moov = findBox(top, "moov");
    std::vector<Box> inMoov;
    if (!moov || !boxesIn(file, moov->payload, moov->end, inMoov)
        || !readOtherBoxes(
            file, inMoov, "moov/", { "mvhd", "iods", "trak", "udta", "meta", "free", "skip" }, out.fields)
        || !readSampleDescriptions(file, inMoov, out.fields))
        return out;
    std::vector<Box> inUdta;
    // The items FFmpeg reads into the tags, one dictionary for all.
    size_t entries = 0;
    if (const Box* udta = findBox(inMoov, "udta")) {
        if (!boxesIn(file, udta->payload, udta->end, inUdta) || !readMp4UserData(file, inUdta, out.fields, entries))
            return out;
    }
    for (const auto& [parent, path] : { std::pair { &inUdta, "moov/udta/" }, std::pair { &inMoov, "moov/" } }) {
        for (const Box& box : *parent) {
            if (box.type == "meta" && !readMp4Meta(file, box, path, out.fields, entries))
                return out;
        }
    }
    noteCrowding(out, entries, "an MP4 item list", "items");
    out.read = true;
    return out;
}

// ---- Vorbis comments, FLAC and Ogg -----------------------------------------------------------------------

// A FLAC picture block as a field value: type, MIME type, description, size and the picture itself. Its colour
// depth and palette size describe the picture and are not kept by FFmpeg, which reads them from the image.
bool pictureValue(const std::string& block, std::string& value)
{
    size_t at = 4;
    const auto sized = [&](std::string& text) {
        if (at + 4 > block.size() || be32(block, at) > block.size() - at - 4)
            return false;
        text = block.substr(at + 4, be32(block, at));
        at += 4 + text.size();
        return true;
    };
    std::string mime;
    std::string description;
    std::string picture;
    if (block.size() < 4 || !sized(mime) || !sized(description) || at + 16 > block.size())
        return false;
    const std::string size = std::to_string(be32(block, at)) + "x" + std::to_string(be32(block, at + 4));
    at += 16;
    if (!sized(picture))
        return false;
    value = std::to_string(be32(block, 0)) + '\0' + mime + '\0' + description + '\0' + size + '\0' + picture;
    return true;
}

std::string base64Decoded(const std::string& text)
{
    std::string bytes(AV_BASE64_DECODE_SIZE(text.size()), '\0');
    const int n
        = av_base64_decode(reinterpret_cast<uint8_t*>(bytes.data()), text.c_str(), static_cast<int>(bytes.size()));
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

// A Vorbis comment block from `at`: the vendor string, then each "KEY=value" with the key as the file spells it
// (a rewrite must keep its case). A picture comment is compared as the picture it holds.
bool readVorbisComment(const std::string& data, size_t at, const std::string& prefix, std::vector<TagField>& fields)
{
    const auto sized = [&](std::string& text) {
        if (at + 4 > data.size() || le32(data, at) > data.size() - at - 4)
            return false;
        text = data.substr(at + 4, le32(data, at));
        at += 4 + text.size();
        return true;
    };
    std::string vendor;
    if (!sized(vendor) || at + 4 > data.size())
        return false;
    fields.push_back({ prefix + "vendor", vendor });
    const uint32_t count = le32(data, at);
    at += 4;
    for (uint32_t i = 0; i < count; ++i) {
        std::string entry;
        if (!sized(entry))
            return false;
        const size_t equals = std::min(entry.find('='), entry.size());
        TagField field { prefix + entry.substr(0, equals), entry.substr(std::min(equals + 1, entry.size())), true };
        std::string picture;
        if (upperAscii(entry.substr(0, equals)) == "METADATA_BLOCK_PICTURE"
            && pictureValue(base64Decoded(field.value), picture))
            field.value = picture;
        fields.push_back(std::move(field));
    }
    return true;
}

// Reads the ID3v2 tag some FLAC files begin with, as one field; returns where the FLAC stream starts.
uint64_t skipLeadingId3(const Source& file, std::vector<TagField>& fields)
{
    std::string header;
    if (!file.read(0, 10, header) || header.compare(0, 3, "ID3") != 0)
        return 0;
    const uint64_t size = 10 + syncsafe(header, 6) + ((byteAt(header, 5) & 0x10) ? 10 : 0);
    std::string tag;
    if (file.read(0, size, tag))
        fields.push_back({ "ID3v2 tag", tag });
    return size;
}

// The metadata blocks of a FLAC stream from `at` (after "fLaC"); returns where the audio begins, 0 when the
// blocks are damaged. Padding is free space and left out; their order is a field of its own.
uint64_t readFlacBlocks(const Source& file, uint64_t at, std::vector<TagField>& fields)
{
    std::string order;
    // Headers and small blocks through a window: a file may hold a great many blocks of a few bytes.
    Window window(file);
    for (bool last = false; !last;) {
        const char* head = window.at(at, 4);
        if (!head)
            return 0;
        const std::string header(head, 4);
        last = (byteAt(header, 0) & 0x80) != 0;
        const uint32_t type = byteAt(header, 0) & 0x7F;
        const uint32_t size = be24(header, 1);
        at += 4;
        // The comments and pictures are read whole; the blocks compared as they are, by their digest when large.
        const bool whole = type == 4 || type == 6;
        std::string block;
        const char* small = size <= kMaxKeptBytes && type != 1 ? window.at(at, size) : nullptr;
        if (type == 127)
            return 0;
        if (small)
            block.assign(small, size);
        else if (type != 1 && !(whole ? file.read(at, size, block) : regionValue(file, at, at + size, block)))
            return 0;
        // Where the comments stand is the writer's: a file without them gets them.
        if (type != 1 && type != 4)
            order += (order.empty() ? "" : ",") + std::to_string(type);
        std::string picture;
        if (type == 4 && !readVorbisComment(block, 0, std::string(), fields))
            return 0;
        if (type == 6)
            fields.push_back({ "PICTURE", pictureValue(block, picture) ? picture : block });
        else if (type == 0 || type == 3)
            fields.push_back({ type == 0 ? "STREAMINFO" : "SEEKTABLE", block });
        else if (type == 2 || type == 5)
            fields.push_back({ type == 2 ? "APPLICATION" : "CUESHEET", block });
        else if (type > 6)
            fields.push_back({ "FLAC block " + std::to_string(type), block });
        at += size;
    }
    fields.push_back({ "the order of the FLAC blocks", order });
    return at;
}

TagFields readFlac(const Source& file)
{
    TagFields out;
    uint64_t at = skipLeadingId3(file, out.fields);
    // The FLAC muxer writes none.
    if (at > 0)
        out.unwritable = "ID3v2 tag";
    std::string bytes;
    if (!file.read(at, 4, bytes) || bytes != "fLaC")
        return out;
    at = readFlacBlocks(file, at + 4, out.fields);
    if (at == 0 || at > file.size())
        return out;
    const auto comments
        = std::count_if(out.fields.begin(), out.fields.end(), [](const TagField& f) { return f.comment; });
    noteCrowding(out, size_t(comments), "a Vorbis comment block", "fields");
    // The frames are copied as they are: whatever follows them, or lies among them, must come out so too.
    const uint64_t end = readTrailingTags(file, at, true, out.fields);
    if (!readAudioData(file, at, end, out.fields))
        return out;
    out.read = true;
    return out;
}

// What an Ogg file's walk takes: the streams that may begin in it (an ordinary file has one or two, a chained
// one a few for each song), beyond which the file is not read.
constexpr size_t kMaxOggStreams = 64;

// One logical stream of an Ogg file while its first packets are gathered.
struct OggStream {
    uint32_t serial = 0;
    std::vector<std::string> packets; // complete ones
    std::string partial;
};

struct OggWalk {
    std::vector<OggStream> streams;
    std::unordered_map<uint32_t, size_t> bySerial;
    // Bytes a rewrite drops: what is not a page, and pages of no stream that began.
    Digest outside;
    // A page of a stream's packets has been taken; a stream that begins after it follows the others (a chained
    // file, which FFmpeg reads as one stream whose headers change).
    bool begun = false;
    bool chained = false;
};

// The name of a stream's codec from its first packet ("vorbis", "OpusHead", "fishead").
std::string oggCodecName(const std::string& head)
{
    std::string name;
    for (size_t i = 0; i < head.size() && i < 8; ++i) {
        const char c = head[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (letter)
            name += c;
        else if (!name.empty())
            break;
    }
    return name.empty() ? "unknown" : name;
}

// One page taken in: a stream begun, its first two packets gathered. False when the file cannot be read so (too
// many streams, a stream begun twice, a header packet beyond any size a block may have).
bool takeOggPage(const char* page, uint64_t length, OggWalk& walk)
{
    uint32_t serial = 0;
    for (int i = 3; i >= 0; --i)
        serial = serial << 8 | static_cast<unsigned char>(page[14 + i]);
    auto found = walk.bySerial.find(serial);
    if (static_cast<unsigned char>(page[5]) & 0x02) {
        walk.chained = walk.chained || walk.begun;
        if (found != walk.bySerial.end() || walk.streams.size() >= kMaxOggStreams)
            return false;
        found = walk.bySerial.emplace(serial, walk.streams.size()).first;
        walk.streams.emplace_back().serial = serial;
    } else if (found == walk.bySerial.end()) {
        walk.outside.add(page, length);
        return true;
    }
    OggStream& stream = walk.streams[found->second];
    walk.begun = walk.begun || !(static_cast<unsigned char>(page[5]) & 0x02);
    const auto segments = static_cast<unsigned char>(page[26]);
    uint64_t from = 27 + segments;
    for (unsigned i = 0; i < segments && stream.packets.size() < 2; ++i) {
        const auto size = static_cast<unsigned char>(page[27 + i]);
        stream.partial.append(page + from, size);
        from += size;
        if (stream.partial.size() > kMaxBlock)
            return false;
        if (size < 255)
            stream.packets.push_back(std::exchange(stream.partial, std::string()));
    }
    return true;
}

// The length of the page at `at`, 0 when no whole page starts there.
uint64_t oggPageAt(Window& window, uint64_t at)
{
    const char* header = window.at(at, 27);
    if (!header || std::memcmp(header, "OggS", 4) != 0 || header[4] != 0)
        return 0;
    const auto segments = static_cast<unsigned char>(header[26]);
    const char* table = window.at(at, 27 + segments);
    if (!table)
        return 0;
    uint64_t length = 27 + segments;
    for (unsigned i = 0; i < segments; ++i)
        length += static_cast<unsigned char>(table[27 + i]);
    return window.at(at, length) ? length : 0;
}

// Where the next page may begin after `from`: the next capture pattern, or the end of the file. Searches what the
// window holds before it moves on, so that false patterns close together do not each read a window anew.
uint64_t nextOggPage(Window& window, uint64_t from, uint64_t size)
{
    while (from < size) {
        uint64_t n = 0;
        const char* bytes = window.from(from, 4, n);
        if (!bytes)
            return size;
        const void* found = ::memmem(bytes, n, "OggS", 4);
        if (found)
            return from + static_cast<uint64_t>(static_cast<const char*>(found) - bytes);
        if (from + n >= size)
            return size;
        from += n > 3 ? n - 3 : n;
    }
    return size;
}

// Every page of the file, front to back, in time linear in its size. False when it cannot be read so, or the
// read was cancelled.
bool walkOgg(const Source& file, OggWalk& walk)
{
    Window window(file);
    uint64_t at = 0;
    for (uint64_t pages = 0; at < file.size(); ++pages) {
        if (pages % 1024 == 0 && file.cancelled())
            return false;
        const uint64_t length = oggPageAt(window, at);
        if (length == 0) {
            const uint64_t next = nextOggPage(window, at + 1, file.size());
            // What lies between two pages is taken from the window where it is small.
            const char* between = next - at <= Window::kSize ? window.at(at, next - at) : nullptr;
            if (between)
                walk.outside.add(between, next - at);
            else if (!walk.outside.add(file, at, next))
                return false;
            at = next;
            continue;
        }
        if (!takeOggPage(window.at(at, length), length, walk))
            return false;
        at += length;
    }
    return !walk.streams.empty();
}

// Where a stream's comments are, by its first packet: the second packet less the codec's own mark.
bool oggComment(const OggStream& stream, std::string& comment, size_t& at)
{
    const std::string& head = stream.packets[0];
    comment = stream.packets[1];
    const auto startsWith = [](const std::string& text, const char* mark, size_t size) {
        return text.size() >= size && text.compare(0, size, mark, size) == 0;
    };
    if (startsWith(head, "\x01vorbis", 7))
        at = startsWith(comment, "\x03vorbis", 7) ? 7 : std::string::npos;
    else if (startsWith(head, "OpusHead", 8))
        at = startsWith(comment, "OpusTags", 8) ? 8 : std::string::npos;
    else if (startsWith(head, "\x80theora", 7))
        at = startsWith(comment, "\x81theora", 7) ? 7 : std::string::npos;
    else if (startsWith(head,
                 "\x7F"
                 "FLAC",
                 5))
        at = !comment.empty() && (byteAt(comment, 0) & 0x7F) == 4 ? 4 : std::string::npos;
    else if (startsWith(head, "Speex   ", 8))
        at = 0;
    else
        at = std::string::npos;
    return at != std::string::npos;
}

TagFields readOgg(const Source& file)
{
    TagFields out;
    OggWalk walk;
    const bool walked = walkOgg(file, walk);
    if (walk.chained)
        out.unwritable = "Ogg streams one after another (a chained file)";
    if (!walked)
        return out;
    for (size_t i = 0; i < walk.streams.size(); ++i) {
        const OggStream& stream = walk.streams[i];
        if (stream.packets.size() < 2)
            return out;
        // A stream the rewrite does not copy is lost with everything in it; its serial number names it.
        out.fields.push_back({ "Ogg stream " + std::to_string(i) + " (" + oggCodecName(stream.packets[0]) + ")",
            std::to_string(stream.serial) });
        std::string comment;
        size_t at = 0;
        const std::string prefix = i == 0 ? std::string() : "stream " + std::to_string(i) + ":";
        const size_t before = out.fields.size();
        if (oggComment(stream, comment, at) && !readVorbisComment(comment, at, prefix, out.fields))
            return out;
        const auto comments = std::count_if(
            out.fields.begin() + std::ptrdiff_t(before), out.fields.end(), [](const TagField& f) { return f.comment; });
        noteCrowding(out, size_t(comments), "a Vorbis comment block", "fields");
    }
    if (walk.outside.size() > 0) {
        out.fields.push_back({ "data beside the Ogg pages", walk.outside.value() });
        // The muxer writes pages alone, and FFmpeg's reading may stop at what is none.
        out.unwritable = out.fields.back().id;
    }
    out.read = true;
    return out;
}

// ---- What an edit may change ------------------------------------------------------------------------------

struct KeyFields {
    const char* key;
    std::vector<const char*> fields;
};

// The ID3v2 frame and the ID3v1 field FFmpeg writes each key to: the edited field itself, and nothing that only
// relates to it (another comment, a release date). A date goes to TDRC, or in an ID3v2.3 tag to TYER, apart.
const std::vector<KeyFields>& id3Fields()
{
    static const std::vector<KeyFields> table = {
        { "title", { "TIT2", "ID3v1:title" } },
        { "artist", { "TPE1", "ID3v1:artist" } },
        { "album_artist", { "TPE2" } },
        { "album", { "TALB", "ID3v1:album" } },
        { "date", { "ID3v1:year" } },
        { "genre", { "TCON", "ID3v1:genre" } },
        { "composer", { "TCOM" } },
        { "track", { "TRCK", "ID3v1:track" } },
        // FFmpeg writes a comment as TXXX:comment, never into a COMM frame.
        { "comment", { "ID3v1:comment" } },
        { "disc", { "TPOS" } },
        { "encoder", { "TSSE" } },
        { "grouping", { "TIT1" } },
        { "compilation", { "TCMP" } },
        { "copyright", { "TCOP" } },
        { "publisher", { "TPUB" } },
        { "performer", { "TPE3" } },
        { "language", { "TLAN" } },
        { "encoded_by", { "TENC" } },
        { "album-sort", { "TSOA" } },
        { "artist-sort", { "TSOP" } },
        { "title-sort", { "TSOT" } },
    };
    return table;
}

// The item list atoms (or QuickTime text items of the same name) FFmpeg writes each key to; a genre read from
// its number (gnre) is written as text.
const std::vector<KeyFields>& mp4Fields()
{
    static const std::vector<KeyFields> table = {
        { "title", { "\u00A9nam" } },
        { "artist", { "\u00A9ART" } },
        { "album_artist", { "aART" } },
        { "album", { "\u00A9alb" } },
        { "date", { "\u00A9day" } },
        { "genre", { "\u00A9gen", "gnre" } },
        { "composer", { "\u00A9wrt" } },
        { "track", { "trkn" } },
        { "comment", { "\u00A9cmt" } },
        { "disc", { "disk" } },
        { "lyrics", { "\u00A9lyr" } },
        { "encoder", { "\u00A9too" } },
        { "grouping", { "\u00A9grp" } },
        { "compilation", { "cpil" } },
        { "copyright", { "cprt" } },
        { "description", { "desc" } },
        { "synopsis", { "ldes" } },
        { "show", { "tvsh" } },
        { "episode_id", { "tven" } },
        { "network", { "tvnn" } },
        { "episode_sort", { "tves" } },
        { "season_number", { "tvsn" } },
        { "media_type", { "stik" } },
        { "hd_video", { "hdvd" } },
        { "gapless_playback", { "pgap" } },
    };
    return table;
}

// The Vorbis comment names FFmpeg gives the keys that are not their own names; a comment is written as
// DESCRIPTION, so a COMMENT field stays a field of its own.
const std::vector<KeyFields>& vorbisFields()
{
    static const std::vector<KeyFields> table = {
        { "album_artist", { "ALBUMARTIST" } },
        { "track", { "TRACKNUMBER" } },
        { "disc", { "DISCNUMBER" } },
        { "comment", { "DESCRIPTION" } },
    };
    return table;
}

// Whether the table gives the key a list of fields, and whether id is among them.
bool listed(const std::vector<KeyFields>& table, const std::string& key, const std::string& id, bool& known)
{
    for (const KeyFields& entry : table) {
        if (key == entry.key) {
            known = true;
            return std::any_of(
                entry.fields.begin(), entry.fields.end(), [&](const char* field) { return id == field; });
        }
    }
    known = false;
    return false;
}

bool listed(const std::vector<KeyFields>& table, const std::string& key, const std::string& id)
{
    bool known = false;
    return listed(table, key, id, known);
}

// Whether FFmpeg writes the key into an ID3v2 frame of its own rather than a TXXX frame.
bool hasId3v2Frame(const std::string& key)
{
    if (key == "date")
        return true;
    for (const KeyFields& entry : id3Fields()) {
        if (key == entry.key)
            return std::any_of(entry.fields.begin(), entry.fields.end(),
                [](const char* field) { return std::strncmp(field, "ID3v1:", 6) != 0; });
    }
    return false;
}

// Whether the field id is the one setting or removing the tag key writes. An ID3 tag's version ("3" or "4")
// decides where a date goes.
bool editedField(TagLayout layout, const std::string& id, const std::string& key, const std::string& id3Version)
{
    switch (layout) {
    case TagLayout::Id3: {
        // A key FFmpeg has no frame for goes into a TXXX frame of its name. A TXXX frame named like a key that
        // has a frame of its own ("ARTIST" beside TPE1) is other data: the edit goes to that frame.
        if (id.compare(0, 5, "TXXX:") == 0)
            return lowerAscii(id.substr(5)) == key && !hasId3v2Frame(key);
        if (key == "date" && id == (id3Version == "3" ? "TYER" : "TDRC"))
            return true;
        return listed(id3Fields(), key, id);
    }
    case TagLayout::Mp4: {
        const std::string name = id.compare(0, 5, "udta:") == 0 ? id.substr(5) : id;
        // A QuickTime metadata key keeps its own name as FFmpeg's tag key.
        if (name.compare(0, 4, "key:") == 0)
            return lowerAscii(name.substr(4)) == key;
        return listed(mp4Fields(), key, name);
    }
    case TagLayout::Flac:
    case TagLayout::Ogg: {
        const std::string name = upperAscii(id.compare(0, 7, "stream ") == 0 ? id.substr(id.find(':') + 1) : id);
        bool known = false;
        const bool written = listed(vorbisFields(), key, name, known);
        return known ? written : name == upperAscii(key);
    }
    case TagLayout::Unchecked:
        break;
    }
    return false;
}

bool isVendor(TagLayout layout, const std::string& id)
{
    if (layout != TagLayout::Flac && layout != TagLayout::Ogg)
        return false;
    const size_t vendor = id.rfind("vendor");
    return vendor != std::string::npos && vendor + 6 == id.size() && (vendor == 0 || id[vendor - 1] == ':');
}

bool isPicture(const std::string& id)
{
    const size_t colon = id.compare(0, 7, "stream ") == 0 ? id.find(':') + 1 : 0;
    return upperAscii(id.substr(colon)) == "METADATA_BLOCK_PICTURE" || id == "PICTURE";
}

// The vendor string names the program that wrote the comments, not a field the user keeps: it may become
// FFmpeg's ("Lavf…", or "ffmpeg" when written bit-exact).
bool vendorKept(const std::string& was, const std::string& now)
{
    return now == was || now == "ffmpeg" || now.compare(0, 4, "Lavf") == 0;
}

// The name the user is shown for a field.
std::string fieldLabel(TagLayout layout, const std::string& id)
{
    if (layout == TagLayout::Id3) {
        if (id.compare(0, 6, "ID3v1:") == 0)
            return "ID3v1 " + id.substr(6);
        if (id.compare(0, 5, "TXXX:") == 0)
            return id;
        if (id.size() == 4 && validFrameId(id.substr(0, 4)))
            return id;
        return id.size() > 4 && id[4] == ':' && validFrameId(id.substr(0, 4)) ? id.substr(0, 4) : id;
    }
    if (layout == TagLayout::Mp4 && id.compare(0, 5, "----:") == 0)
        return "----:" + id.substr(id.find(':', 5) + 1);
    if (layout == TagLayout::Mp4 && id.compare(0, 4, "key:") == 0)
        return id.substr(4);
    if (isVendor(layout, id))
        return id + " string";
    // A comment "=value": its name alone would be an empty text.
    const size_t name = id.compare(0, 7, "stream ") == 0 ? id.find(':') + 1 : 0;
    if ((layout == TagLayout::Flac || layout == TagLayout::Ogg) && name == id.size())
        return id + "a comment without a name";
    return id;
}

// The comments' names in the file's order, less the edited ones and the pictures: a rewrite must keep that
// order.
std::vector<std::string> commentOrder(const TagFields& tags, const std::function<bool(const std::string&)>& edited)
{
    std::vector<std::string> names;
    for (const TagField& field : tags.fields) {
        if (field.comment && !edited(field.id) && !isPicture(field.id))
            names.push_back(field.id);
    }
    return names;
}

// The fields sorted by id, each id's values in file order: a file of a great many fields is compared without a
// heap allocation per field (a crafted one may hold a hundred thousand boxes).
class Grouped {
public:
    explicit Grouped(const std::vector<TagField>& fields)
        : fields_(fields)
        , sorted_(fields.size())
        , first_(fields.size(), false)
    {
        std::iota(sorted_.begin(), sorted_.end(), 0);
        std::stable_sort(
            sorted_.begin(), sorted_.end(), [&](size_t a, size_t b) { return fields[a].id < fields[b].id; });
        for (size_t i = 0; i < sorted_.size(); ++i)
            first_[sorted_[i]] = i == 0 || fields[sorted_[i]].id != fields[sorted_[i - 1]].id;
    }

    // Whether the field at this index is the first of its id in the file.
    bool first(size_t index) const { return first_[index]; }

    // The positions in sorted order that hold the id: none when the fields lack it. Searched, not walked: a file
    // may hold a great many fields of one id.
    std::pair<size_t, size_t> range(const std::string& id) const
    {
        const auto [from, to] = std::equal_range(sorted_.begin(), sorted_.end(), id, Less { fields_ });
        return { size_t(from - sorted_.begin()), size_t(to - sorted_.begin()) };
    }

    const std::string& value(size_t position) const { return fields_[sorted_[position]].value; }

    // Whether the id holds the same values, in the same order, here and in `other`.
    bool same(const std::pair<size_t, size_t>& here, const Grouped& other, const std::pair<size_t, size_t>& there) const
    {
        if (here.second - here.first != there.second - there.first)
            return false;
        for (size_t i = 0; i < here.second - here.first; ++i) {
            if (value(here.first + i) != other.value(there.first + i))
                return false;
        }
        return true;
    }

private:
    struct Less {
        const std::vector<TagField>& fields;
        bool operator()(size_t index, const std::string& id) const { return fields[index].id < id; }
        bool operator()(const std::string& id, size_t index) const { return id < fields[index].id; }
    };

    const std::vector<TagField>& fields_;
    std::vector<size_t> sorted_;
    std::vector<bool> first_;
};

// The labels without repeats, each where it first stands.
std::vector<std::string> firstOfEach(std::vector<std::string> labels)
{
    std::vector<size_t> sorted(labels.size());
    std::iota(sorted.begin(), sorted.end(), 0);
    std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return labels[a] < labels[b]; });
    std::vector<bool> repeat(labels.size(), false);
    for (size_t i = 1; i < sorted.size(); ++i)
        repeat[sorted[i]] = labels[sorted[i]] == labels[sorted[i - 1]];
    std::vector<std::string> out;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (!repeat[i])
            out.push_back(std::move(labels[i]));
    }
    return out;
}

} // namespace

TagLayout tagLayoutOfMuxer(const char* muxer)
{
    const std::string name = muxer ? muxer : "";
    if (name == "mp3")
        return TagLayout::Id3;
    if (name == "mp4" || name == "ipod" || name == "mov" || name == "3gp" || name == "3g2" || name == "psp"
        || name == "f4v" || name == "ismv")
        return TagLayout::Mp4;
    if (name == "flac")
        return TagLayout::Flac;
    if (name == "ogg" || name == "opus" || name == "oga" || name == "spx")
        return TagLayout::Ogg;
    return TagLayout::Unchecked;
}

TagFields readTagFields(int fd, TagLayout layout, const std::atomic<bool>* cancel)
{
    const Source file(fd, cancel);
    TagFields out;
    out.read = true;
    switch (layout) {
    case TagLayout::Id3:
        out = readId3(file);
        break;
    case TagLayout::Mp4:
        out = readMp4(file);
        break;
    case TagLayout::Flac:
        out = readFlac(file);
        break;
    case TagLayout::Ogg:
        out = readOgg(file);
        break;
    case TagLayout::Unchecked:
        break;
    }
    // FFmpeg reads an ID3v2 tag at the start of any file, whatever else it holds.
    if (layout != TagLayout::Id3)
        noteCrowding(out, leadingId3v2(fd).frames, "an ID3v2 tag", "frames");
    if (file.cancelled())
        out.read = false;
    return out;
}

LeadingId3v2 leadingId3v2(int fd)
{
    const Source file(fd, nullptr);
    Id3v2Tag tag;
    LeadingId3v2 out;
    if (!readLeadingId3v2(file, tag))
        return out;
    out.end = tag.end;
    // The frames of FFmpeg's own keys, and the user text frames named like one of those keys.
    std::vector<std::pair<std::string, TagField>> own;
    std::vector<std::pair<std::string, TagField>> user;
    bool broken = false;
    walkId3Frames(
        tag.frames, tag.major, tag.flags, broken, [&](const std::string& id, size_t at, uint64_t size, uint32_t flags) {
            ++out.frames;
            const bool text = id == "TXXX" || (id.size() == 4 && id[0] == 'T' && validFrameId(id));
            if (!text || out.frames > kMostTagEntries)
                return;
            bool packed = false;
            const std::string body = frameContent(
                tag.frames.substr(at, size), tag.major, flags, tag.major == 4 && (tag.flags & 0x80), packed);
            if (packed)
                return;
            TagField field = id3Field(id, body);
            const std::string key = id == "TXXX" ? lowerAscii(field.id.substr(5)) : std::string();
            for (const KeyFields& entry : id3Fields()) {
                if (id != "TXXX" && id == entry.fields[0])
                    own.emplace_back(entry.key, field);
                else if (id == "TXXX" && key == entry.key && hasId3v2Frame(key) && key != "date")
                    user.emplace_back(entry.key, field);
            }
        });
    for (const auto& [key, field] : user) {
        const auto frame = std::find_if(own.begin(), own.end(), [&](const auto& o) { return o.first == key; });
        if (frame == own.end())
            continue;
        // FFmpeg joins a frame's strings with semicolons.
        std::string value = frame->second.value;
        std::replace(value.begin(), value.end(), '\0', ';');
        std::string userValue = field.value;
        std::replace(userValue.begin(), userValue.end(), '\0', ';');
        out.shadowed.push_back({ key, value, field.id, userValue });
    }
    return out;
}

std::vector<std::string> changedTagFields(const TagFields& before, const TagFields& after, TagLayout layout,
    const std::vector<std::string>& editedKeys, const std::atomic<bool>* cancel)
{
    std::string id3Version;
    for (const TagField& field : after.fields) {
        if (field.id == "ID3v2 version")
            id3Version = field.value;
    }
    const std::function<bool(const std::string&)> edited = [&](const std::string& id) {
        return std::any_of(editedKeys.begin(), editedKeys.end(),
            [&](const std::string& key) { return editedField(layout, id, lowerAscii(key), id3Version); });
    };
    const Grouped was(before.fields);
    const Grouped now(after.fields);
    std::vector<std::string> lost;
    std::vector<std::string> gained;
    const auto stopped = [&](size_t step) { return step % 4096 == 0 && cancel && cancel->load(); };
    for (size_t i = 0; i < before.fields.size(); ++i) {
        const std::string& id = before.fields[i].id;
        if (stopped(i + 1))
            return lost;
        if (!was.first(i) || edited(id))
            continue;
        const auto here = was.range(id);
        const auto there = now.range(id);
        const bool kept = there.first != there.second
            && (isVendor(layout, id) ? vendorKept(was.value(here.first), now.value(there.first))
                                     : was.same(here, now, there));
        if (!kept)
            lost.push_back(fieldLabel(layout, id));
    }
    lost = firstOfEach(std::move(lost));
    // Bytes beside the audio that differ only because a tag after it went are no loss of their own to name.
    if (std::any_of(lost.begin(), lost.end(), [](const std::string& label) { return label.ends_with(" tag"); }))
        lost.erase(std::remove(lost.begin(), lost.end(), std::string(kAudioData)), lost.end());
    if (lost.empty() && commentOrder(before, edited) != commentOrder(after, edited))
        lost.push_back("the order of the comments");
    for (size_t i = 0; lost.empty() && i < after.fields.size(); ++i) {
        const std::string& id = after.fields[i].id;
        if (stopped(i + 1))
            break;
        // A file without a tag gets one, with the version or vendor string that comes with it.
        const bool comesWithATag = id == "ID3v2 version" || isVendor(layout, id);
        if (!now.first(i) || comesWithATag || edited(id))
            continue;
        const auto there = was.range(id);
        if (there.first == there.second)
            gained.push_back(fieldLabel(layout, id));
    }
    return lost.empty() ? firstOfEach(std::move(gained)) : lost;
}

} // namespace kvr::engine
