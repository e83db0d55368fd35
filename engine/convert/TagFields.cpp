#include "engine/convert/TagFields.h"

#include "engine/internal/SubtitleText.h"

extern "C" {
#include <libavutil/base64.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kvr::engine {

namespace {

// No single tag, box or block is read whole when it claims more than this: a damaged size field would
// otherwise have us allocate whatever it says.
constexpr uint64_t kMaxBlock = 256u * 1024 * 1024;

// The file's bytes, read where asked.
class Source {
public:
    explicit Source(int fd)
        : fd_(fd)
    {
        struct stat st { };
        size_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

    uint64_t size() const { return size_; }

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
    uint64_t size_ = 0;
};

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

// The frames of an ID3v2 tag after its header (`tag`, resynchronised where the whole tag is).
void readId3Frames(const std::string& tag, uint32_t major, uint32_t headerFlags, std::vector<TagField>& fields)
{
    size_t at = 0;
    if (headerFlags & 0x40) {
        if (tag.size() < 4)
            return;
        at = major == 3 ? 4 + be32(tag, 0) : (major == 4 ? syncsafe(tag, 0) : 0);
    }
    const size_t idSize = major == 2 ? 3 : 4;
    const size_t headerSize = major == 2 ? 6 : 10;
    while (at + headerSize <= tag.size() && tag[at] != 0) {
        const std::string id = tag.substr(at, idSize);
        if (!validFrameId(id))
            return;
        const uint64_t size = major == 2 ? be24(tag, at + 3) : (major == 3 ? be32(tag, at + 4) : syncsafe(tag, at + 4));
        const uint32_t flags = major == 2 ? 0 : (byteAt(tag, at + 8) << 8 | byteAt(tag, at + 9));
        if (size > tag.size() - at - headerSize)
            return;
        bool packed = false;
        const std::string body
            = frameContent(tag.substr(at + headerSize, size), major, flags, major == 4 && (headerFlags & 0x80), packed);
        fields.push_back(packed ? TagField { id, "packed:" + body } : id3Field(id, body));
        at += headerSize + size;
    }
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

TagFields readId3(const Source& file)
{
    TagFields out;
    std::string header;
    if (file.read(0, 10, header) && header.compare(0, 3, "ID3") == 0) {
        const uint32_t major = byteAt(header, 3);
        const uint32_t flags = byteAt(header, 5);
        std::string tag;
        if (major < 2 || major > 4 || !file.read(10, syncsafe(header, 6), tag))
            return out;
        if ((flags & 0x80) && major < 4)
            tag = resynchronised(tag);
        out.fields.push_back({ "ID3v2 version", std::to_string(major) });
        readId3Frames(tag, major, flags, out.fields);
    }
    readId3v1(file, out.fields);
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
    std::string header;
    while (from + 8 <= end) {
        if (!file.read(from, 8, header))
            return false;
        uint64_t size = be32(header, 0);
        uint64_t headerSize = 8;
        if (size == 1) {
            std::string large;
            if (!file.read(from + 8, 8, large))
                return false;
            size = uint64_t(be32(large, 0)) << 32 | be32(large, 4);
            headerSize = 16;
        } else if (size == 0) {
            size = end - from;
        }
        if (size < headerSize || size > end - from)
            return false;
        boxes.push_back({ header.substr(4, 4), from + headerSize, from + size });
        from += size;
    }
    return true;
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

// The items of a metadata box (ISO with its version field, or QuickTime's without).
bool readMp4Meta(const Source& file, const Box& meta, std::vector<TagField>& fields)
{
    std::string head;
    uint64_t from = meta.payload;
    if (file.read(from, 8, head) && head.compare(4, 4, "hdlr") != 0)
        from += 4;
    std::vector<Box> children;
    if (!boxesIn(file, from, meta.end, children))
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
    for (const Box& item : items) {
        TagField field;
        if (!readMp4Item(file, item, keys, field))
            return false;
        fields.push_back(std::move(field));
    }
    return true;
}

TagFields readMp4(const Source& file)
{
    TagFields out;
    std::vector<Box> top;
    if (!boxesIn(file, 0, file.size(), top))
        return out;
    const Box* moov = findBox(top, "moov");
    std::vector<Box> inMoov;
    if (!moov || !boxesIn(file, moov->payload, moov->end, inMoov))
        return out;
    std::vector<Box> inUdta;
    if (const Box* udta = findBox(inMoov, "udta")) {
        if (!boxesIn(file, udta->payload, udta->end, inUdta))
            return out;
    }
    for (const std::vector<Box>* parent : { &inUdta, &inMoov }) {
        for (const Box& box : *parent) {
            if (box.type == "meta" && !readMp4Meta(file, box, out.fields))
                return out;
        }
    }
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

// A Vorbis comment block from `at`: the vendor string, then each "KEY=value" with the key in upper case (keys
// ignore case). A picture comment is compared as the picture it holds.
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
        TagField field { prefix + upperAscii(entry.substr(0, equals)),
            entry.substr(std::min(equals + 1, entry.size())) };
        std::string picture;
        if (field.id == prefix + "METADATA_BLOCK_PICTURE" && pictureValue(base64Decoded(field.value), picture))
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

TagFields readFlac(const Source& file)
{
    TagFields out;
    uint64_t at = skipLeadingId3(file, out.fields);
    std::string bytes;
    if (!file.read(at, 4, bytes) || bytes != "fLaC")
        return out;
    at += 4;
    for (bool last = false; !last;) {
        std::string header;
        if (!file.read(at, 4, header))
            return out;
        last = (byteAt(header, 0) & 0x80) != 0;
        const uint32_t type = byteAt(header, 0) & 0x7F;
        const uint32_t size = be24(header, 1);
        at += 4;
        if (type == 2 || type == 4 || type == 5 || type == 6) {
            std::string block;
            if (!file.read(at, size, block))
                return out;
            std::string picture;
            if (type == 4 && !readVorbisComment(block, 0, std::string(), out.fields))
                return out;
            if (type == 6)
                out.fields.push_back({ "PICTURE", pictureValue(block, picture) ? picture : block });
            if (type == 2 || type == 5)
                out.fields.push_back({ type == 2 ? "APPLICATION" : "CUESHEET", block });
        }
        at += size;
    }
    out.read = true;
    return out;
}

// One logical stream of an Ogg file while its first packets are gathered.
struct OggStream {
    uint32_t serial = 0;
    std::vector<std::string> packets; // complete ones
    std::string partial;
};

// Where a stream's comments are, by its first packet: the second packet less the codec's own mark.
bool oggComment(const OggStream& stream, std::string& comment, size_t& at)
{
    if (stream.packets.size() < 2)
        return false;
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

// The first two packets of every stream that begins on the first pages; false when the pages are damaged.
bool readOggHeaders(const Source& file, std::vector<OggStream>& streams)
{
    uint64_t at = 0;
    const auto complete = [&] {
        return !streams.empty()
            && std::all_of(streams.begin(), streams.end(), [](const OggStream& s) { return s.packets.size() >= 2; });
    };
    while (!complete() && at < file.size()) {
        std::string header;
        std::string segments;
        if (!file.read(at, 27, header) || header.compare(0, 4, "OggS") != 0
            || !file.read(at + 27, byteAt(header, 26), segments))
            return false;
        const uint32_t serial = le32(header, 14);
        auto stream
            = std::find_if(streams.begin(), streams.end(), [&](const OggStream& s) { return s.serial == serial; });
        if (stream == streams.end()) {
            if (!(byteAt(header, 5) & 0x02))
                return !streams.empty(); // a stream that did not begin here: the headers are behind us
            streams.push_back({ serial, {}, {} });
            stream = streams.end() - 1;
        }
        uint64_t total = 0;
        for (const char size : segments)
            total += static_cast<unsigned char>(size);
        std::string body;
        if (!file.read(at + 27 + segments.size(), total, body))
            return false;
        size_t from = 0;
        for (const char size : segments) {
            const size_t length = static_cast<unsigned char>(size);
            if (stream->packets.size() < 2) {
                stream->partial.append(body, from, length);
                if (length < 255)
                    stream->packets.push_back(std::exchange(stream->partial, std::string()));
            }
            from += length;
        }
        at += 27 + segments.size() + total;
    }
    return complete();
}

TagFields readOgg(const Source& file)
{
    TagFields out;
    std::vector<OggStream> streams;
    if (!readOggHeaders(file, streams))
        return out;
    for (size_t i = 0; i < streams.size(); ++i) {
        std::string comment;
        size_t at = 0;
        const std::string prefix = i == 0 ? std::string() : "stream " + std::to_string(i) + ":";
        if (oggComment(streams[i], comment, at) && !readVorbisComment(comment, at, prefix, out.fields))
            return out;
    }
    out.read = true;
    return out;
}

// ---- What an edit may change ------------------------------------------------------------------------------

struct KeyFields {
    const char* key;
    std::vector<const char*> fields;
};

// The ID3v2 frames (both versions' ids, and v2.2's) and ID3v1 fields FFmpeg writes each key to or reads it from.
const std::vector<KeyFields>& id3Fields()
{
    static const std::vector<KeyFields> table = {
        { "title", { "TIT2", "TT2", "ID3v1:title" } },
        { "artist", { "TPE1", "TP1", "ID3v1:artist" } },
        { "album_artist", { "TPE2", "TP2" } },
        { "album", { "TALB", "TAL", "ID3v1:album" } },
        { "date", { "TDRC", "TDRL", "TYER", "TDAT", "TIME", "TYE", "TDA", "TIM", "ID3v1:year" } },
        { "genre", { "TCON", "TCO", "ID3v1:genre" } },
        { "composer", { "TCOM", "TCM" } },
        { "track", { "TRCK", "TRK", "ID3v1:track" } },
        { "comment", { "COMM", "COM", "ID3v1:comment" } },
        { "disc", { "TPOS", "TPA" } },
        { "lyrics", { "USLT", "ULT" } },
        { "encoder", { "TSSE", "TSS" } },
        { "grouping", { "TIT1", "TT1" } },
        { "compilation", { "TCMP", "TCP" } },
        { "copyright", { "TCOP", "TCR" } },
        { "publisher", { "TPUB", "TPB" } },
        { "performer", { "TPE3", "TP3" } },
        { "language", { "TLAN", "TLA" } },
        { "encoded_by", { "TENC", "TEN" } },
        { "album-sort", { "TSOA" } },
        { "artist-sort", { "TSOP" } },
        { "title-sort", { "TSOT" } },
    };
    return table;
}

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

const std::vector<KeyFields>& vorbisFields()
{
    static const std::vector<KeyFields> table = {
        { "album_artist", { "ALBUMARTIST" } },
        { "track", { "TRACKNUMBER" } },
        { "disc", { "DISCNUMBER" } },
        { "comment", { "COMMENT", "DESCRIPTION" } },
    };
    return table;
}

bool listed(const std::vector<KeyFields>& table, const std::string& key, const std::string& id)
{
    for (const KeyFields& entry : table) {
        if (key == entry.key)
            return std::any_of(
                entry.fields.begin(), entry.fields.end(), [&](const char* field) { return id == field; });
    }
    return false;
}

// Whether setting or removing the tag key may change the field id.
bool editedField(TagLayout layout, const std::string& id, const std::string& key)
{
    switch (layout) {
    case TagLayout::Id3: {
        // A key FFmpeg has no frame for goes into a TXXX frame of its name.
        if (id.compare(0, 5, "TXXX:") == 0 || id.compare(0, 4, "TXX:") == 0)
            return lowerAscii(id.substr(id.find(':') + 1)) == key;
        const std::string frame = id.compare(0, 6, "ID3v1:") == 0 ? id : id.substr(0, id.find(':'));
        return listed(id3Fields(), key, frame);
    }
    case TagLayout::Mp4:
        return listed(mp4Fields(), key, id);
    case TagLayout::Flac:
    case TagLayout::Ogg: {
        const std::string name = id.compare(0, 7, "stream ") == 0 ? id.substr(id.find(':') + 1) : id;
        return name == upperAscii(key) || listed(vorbisFields(), key, name);
    }
    case TagLayout::Unchecked:
        break;
    }
    return false;
}

// The name the user is shown for a field.
std::string fieldLabel(TagLayout layout, const std::string& id)
{
    if (layout == TagLayout::Id3) {
        if (id.compare(0, 6, "ID3v1:") == 0)
            return "ID3v1 " + id.substr(6);
        if (id.compare(0, 5, "TXXX:") == 0 || id.compare(0, 4, "TXX:") == 0)
            return id;
        return id.substr(0, id.find(':'));
    }
    if (layout == TagLayout::Mp4 && id.compare(0, 5, "----:") == 0)
        return "----:" + id.substr(id.find(':', 5) + 1);
    if ((layout == TagLayout::Flac || layout == TagLayout::Ogg)) {
        const size_t vendor = id.rfind("vendor");
        if (vendor != std::string::npos && vendor + 6 == id.size() && (vendor == 0 || id[vendor - 1] == ':'))
            return id + " string";
    }
    return id;
}

// Each id's values in file order, and the ids in the order they first appear.
struct Grouped {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> values;
};

Grouped grouped(const TagFields& tags)
{
    Grouped out;
    for (const TagField& field : tags.fields) {
        auto& values = out.values[field.id];
        if (values.empty())
            out.order.push_back(field.id);
        values.push_back(field.value);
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

TagFields readTagFields(int fd, TagLayout layout)
{
    const Source file(fd);
    switch (layout) {
    case TagLayout::Id3:
        return readId3(file);
    case TagLayout::Mp4:
        return readMp4(file);
    case TagLayout::Flac:
        return readFlac(file);
    case TagLayout::Ogg:
        return readOgg(file);
    case TagLayout::Unchecked:
        break;
    }
    return { true, {} };
}

std::vector<std::string> changedTagFields(
    const TagFields& before, const TagFields& after, TagLayout layout, const std::vector<std::string>& editedKeys)
{
    const auto edited = [&](const std::string& id) {
        return std::any_of(editedKeys.begin(), editedKeys.end(),
            [&](const std::string& key) { return editedField(layout, id, lowerAscii(key)); });
    };
    const Grouped was = grouped(before);
    const Grouped now = grouped(after);
    std::vector<std::string> lost;
    std::vector<std::string> gained;
    const auto note = [&](std::vector<std::string>& list, const std::string& id) {
        const std::string label = fieldLabel(layout, id);
        if (std::find(list.begin(), list.end(), label) == list.end())
            list.push_back(label);
    };
    for (const std::string& id : was.order) {
        const auto kept = now.values.find(id);
        if (!edited(id) && (kept == now.values.end() || kept->second != was.values.at(id)))
            note(lost, id);
    }
    for (const std::string& id : now.order) {
        // A file without a tag gets one, with the version or vendor string that comes with it.
        const bool comesWithATag = id == "ID3v2 version" || id == "vendor";
        if (!edited(id) && !was.values.count(id) && !comesWithATag)
            note(gained, id);
    }
    return lost.empty() ? gained : lost;
}

} // namespace kvr::engine
