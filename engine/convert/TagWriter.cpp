#include "engine/convert/TagWriter.h"

#include "engine/convert/KeptHeads.h"
#include "engine/convert/TagFields.h"

#include "engine/Logging.h"
#include "engine/internal/FfmpegSupport.h"

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/base64.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kvr::engine {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOpenFailed = "The file could not be opened";
constexpr const char* kReadFailed = "The file could not be read";
constexpr const char* kNoMuxer = "Tags cannot be written to this file type";
constexpr const char* kRejected = "The container rejected the tags";
constexpr const char* kInUseOrReadOnly = "The file is in use or read-only";
constexpr const char* kWriteFailed = "Writing the file failed";
constexpr const char* kCancelled = "Writing the file was cancelled";
constexpr const char* kNotKept = "The file holds tags that would not be kept as they are";
constexpr const char* kTagsUnreadable = "The tags of the file could not be read";
constexpr const char* kTooManyTags = "The file holds too many tags to be written back";

constexpr int kIoBufferSize = 64 * 1024;

// A refusal names this many of the fields that stop it and counts the others.
constexpr size_t kNamedAtMost = 5;

// The most an MP3 file may hold between its ID3v2 tag and its first audio frame for a rewrite to keep it.
constexpr uint64_t kMaxMp3Lead = 1u << 20;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuffer = const uint8_t*;
#else
using WriteBuffer = uint8_t*;
#endif

// FFmpeg reads and writes the temporary file through our own descriptor, so its name is opened only once, by
// the exclusive creation below.
struct FdIo {
    int fd = -1;
    int64_t pos = 0;
    // Reads end once it is set.
    const std::atomic<bool>* cancel = nullptr;
};

int fdWrite(void* opaque, WriteBuffer buf, int size)
{
    auto* io = static_cast<FdIo*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(io->fd, buf + done, static_cast<size_t>(size - done), io->pos);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
        io->pos += n;
    }
    return size;
}

int fdRead(void* opaque, uint8_t* buf, int size)
{
    auto* io = static_cast<FdIo*>(opaque);
    if (io->cancel && io->cancel->load())
        return AVERROR_EXIT;
    for (;;) {
        const ssize_t n = ::pread(io->fd, buf, static_cast<size_t>(size), io->pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        if (n == 0)
            return AVERROR_EOF;
        io->pos += n;
        return static_cast<int>(n);
    }
}

int64_t fdSeek(void* opaque, int64_t offset, int whence)
{
    auto* io = static_cast<FdIo*>(opaque);
    struct stat st { };
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        if (::fstat(io->fd, &st) != 0)
            return AVERROR(errno);
        if (whence == AVSEEK_SIZE)
            return st.st_size;
    }
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = io->pos;
    else if (whence == SEEK_END)
        base = st.st_size;
    else if (whence != SEEK_SET)
        return AVERROR(EINVAL);
    if (base + offset < 0)
        return AVERROR(EINVAL);
    io->pos = base + offset;
    return io->pos;
}

AVIOContext* openIo(FdIo& io, bool write)
{
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer)
        return nullptr;
    AVIOContext* ctx = avio_alloc_context(
        buffer, kIoBufferSize, write ? 1 : 0, &io, write ? nullptr : fdRead, write ? fdWrite : nullptr, fdSeek);
    if (!ctx) {
        av_free(buffer);
        return nullptr;
    }
    ctx->seekable = AVIO_SEEKABLE_NORMAL;
    return ctx;
}

void closeIo(AVIOContext*& ctx)
{
    if (!ctx)
        return;
    av_freep(&ctx->buffer);
    avio_context_free(&ctx);
}

std::string lowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The Ogg muxers write the tags they find on the audio stream, not the container's.
bool isOggFamily(const char* muxer)
{
    const std::string name = muxer ? muxer : "";
    return name == "ogg" || name == "opus" || name == "oga" || name == "spx";
}

// The temporary file, created exclusively beside the media file under a name nothing has yet. Removed unless
// committed, and only while its name still leads to the file we created: whatever else appeared under that name
// is left alone. It holds an exclusive lock on the file while it lives, which tells a write under way from one a
// kill left behind.
class TemporaryFile {
public:
    // `first` is the name to try first ("<stem>.tagtmp<extension>").
    TemporaryFile(fs::path first, const TagWriteOptions& options)
        : first_(std::move(first))
        , path_(first_)
        , options_(options)
    {
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { discard(); }

    // Creates the file under the first free name ("<stem>.tagtmp<ext>", then "<stem>.1.tagtmp<ext>" …) with the
    // media file's permission bits (and owner and group where allowed). A file already under a name is removed
    // only when the caller recorded it as a temporary file of its own that no write holds (a killed write's);
    // anything else there (another program's file, a link, a folder) is left as it is, and the next name tried.
    bool create(const struct stat& media)
    {
        for (int attempt = 0; fd_ < 0 && attempt < kNames; ++attempt) {
            path_ = nameFor(attempt);
            const bool ours = options_.ownTemporaryFile && options_.ownTemporaryFile(path_.native());
            struct stat there { };
            if (!ours && ::lstat(path_.c_str(), &there) == 0)
                continue;
            if (options_.temporaryCreating && !options_.temporaryCreating(path_.native())) {
                logError("TagWriter: cannot note '{}' before writing it", path_.native());
                return false;
            }
            announced_ = true;
            if (!openUnderName(ours))
                return false;
        }
        if (fd_ < 0) {
            logError("TagWriter: no free temporary name beside '{}'", first_.native());
            return false;
        }
        struct stat own { };
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd_, &own) != 0) {
            ::close(fd_);
            fd_ = -1;
            ::unlink(path_.c_str());
            return false;
        }
        dev_ = own.st_dev;
        ino_ = own.st_ino;
        created_ = true;
        // chown first: it may clear set-id bits that chmod then restores. Neither is worth failing the write.
        if (::fchown(fd_, media.st_uid, media.st_gid) != 0 && errno != EPERM)
            logWarning("TagWriter: cannot copy the owner to '{}': {}", path_.native(), std::strerror(errno));
        if (::fchmod(fd_, media.st_mode & 07777) != 0)
            logWarning("TagWriter: cannot copy the permissions to '{}': {}", path_.native(), std::strerror(errno));
        return true;
    }

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

    // Flushes the content to the disk; the file stays open (and locked) until it is committed or discarded.
    bool finish() { return ::fsync(fd_) == 0; }

    // The file has been renamed over the media file.
    void commit()
    {
        created_ = false;
        closeFile();
        gone();
    }

    void discard()
    {
        if (created_) {
            created_ = false;
            struct stat now { };
            if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_
                && ::unlink(path_.c_str()) != 0) {
                // Still there: its note stays, for the next start to remove it.
                logError("TagWriter: cannot remove '{}': {}", path_.native(), std::strerror(errno));
                closeFile();
                announced_ = false;
                return;
            }
        }
        closeFile();
        gone();
    }

private:
    static constexpr int kNames = 16;

    fs::path nameFor(int attempt) const
    {
        if (attempt == 0)
            return first_;
        const std::string name = first_.filename().native();
        const size_t mark = name.rfind(".tagtmp");
        return first_.parent_path() / (name.substr(0, mark) + "." + std::to_string(attempt) + name.substr(mark));
    }

    // Opens path_, new. False when the write cannot go on: a write under way holds our own left-over, or the
    // name cannot be made for another reason than something under it.
    bool openUnderName(bool ours)
    {
        fd_ = openExclusive();
        if (fd_ < 0 && errno == EEXIST && ours) {
            const LeftTemporaryFile left = removeLeftTemporaryFile(path_.native());
            if (left == LeftTemporaryFile::Removed)
                logWarning("TagWriter: removed the left-over '{}'", path_.native());
            if (left == LeftTemporaryFile::Removed || left == LeftTemporaryFile::Absent)
                fd_ = openExclusive();
            if (fd_ < 0) {
                // Another write of the same file holds it (in another process), or it cannot go: its note stays.
                announced_ = false;
                logError("TagWriter: '{}' is still held or cannot be removed", path_.native());
                return false;
            }
        }
        if (fd_ >= 0)
            return true;
        const int error = errno;
        // Something appeared under the name meanwhile: its note must not lead anyone to remove it.
        gone();
        if (error == EEXIST)
            return true;
        logError("TagWriter: cannot create '{}': {}", path_.native(), std::strerror(error));
        return false;
    }

    int openExclusive()
    {
        return ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    }

    void closeFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void gone()
    {
        if (std::exchange(announced_, false) && options_.temporaryGone)
            options_.temporaryGone(path_.native());
    }

    const fs::path first_;
    fs::path path_;
    const TagWriteOptions& options_;
    int fd_ = -1;
    bool created_ = false;
    bool announced_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

struct Contexts {
    AVFormatContext* input = nullptr;
    AVFormatContext* output = nullptr;
    AVIOContext* outputIo = nullptr;
    AVFormatContext* check = nullptr;
    AVIOContext* checkIo = nullptr;
    AVPacket* packet = nullptr;
    std::vector<int> outputIndex; // per input stream: its output stream, or -1 when it is left out
    AVDictionary* muxerOptions = nullptr;
    // Set by another thread to stop the write; null when nobody can.
    const std::atomic<bool>* cancel = nullptr;
    // How the muxer stores tags, and the fields the media file holds in that form.
    TagLayout layout = TagLayout::Unchecked;
    TagFields before;
    // The media file's ID3v1 tag (128 bytes), when it has one.
    std::string id3v1;
    // The media file, open for reading what the new file takes over from it as it is.
    int media = -1;
    // Packets read before the header is written (an MP3 file's up to its first audio frame).
    std::vector<AVPacket*> held;
    // What an MP3 file holds between its ID3v2 tag and its first audio frame: its info frame.
    std::string mp3Lead;
    // An MP4 file's file type box, and where the muxer writes its own box, of what size (0: not known).
    std::string fileType;
    uint64_t fileTypeAt = 0;
    uint64_t muxerFileTypeSize = 0;
    // The serial numbers of an Ogg file's streams.
    std::vector<uint32_t> oggSerials;

    bool cancelled() const { return cancel && cancel->load(); }

    ~Contexts()
    {
        for (AVPacket*& held : held)
            av_packet_free(&held);
        if (media >= 0)
            ::close(media);
        av_dict_free(&muxerOptions);
        av_packet_free(&packet);
        avformat_close_input(&check);
        closeIo(checkIo);
        avformat_free_context(output);
        closeIo(outputIo);
        avformat_close_input(&input);
    }
};

bool hasKey(const AVDictionary* dict, const std::string& key)
{
    return av_dict_get(dict, key.c_str(), nullptr, 0) != nullptr;
}

// The keys the tag list leaves with a value, each under its last spelling (dictionary keys ignore case).
std::vector<std::string> keysToFind(const TagList& tags)
{
    std::map<std::string, std::pair<std::string, bool>> last;
    for (const auto& [key, value] : tags) {
        if (!key.empty())
            last[lowerAscii(key)] = { key, !value.empty() };
    }
    std::vector<std::string> keys;
    for (const auto& [lower, entry] : last) {
        if (entry.second)
            keys.push_back(entry.first);
    }
    return keys;
}

bool isNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The value to set for key in dict: a bare track number keeps the total the tag it replaces gave with its
// number ("3/12" becomes "7/12", not "7"); any other value as it is.
std::string keepingTotal(const AVDictionary* dict, const std::string& key, const std::string& value)
{
    if (lowerAscii(key) != "track" || !isNumber(value))
        return value;
    const AVDictionaryEntry* old = av_dict_get(dict, "track", nullptr, 0);
    const char* slash = old ? std::strchr(old->value, '/') : nullptr;
    if (!slash)
        return value;
    std::string total = slash + 1;
    total.erase(0, total.find_first_not_of(' '));
    total.erase(total.find_last_not_of(' ') + 1);
    return isNumber(total) ? value + "/" + total : value;
}

// Sets key in dict where it stands, keeping the spelling the dictionary has for it (a new key goes last), or
// removes it for a null value: FFmpeg's own setting moves the key to the end, and the muxers write in that order.
void setInPlace(AVDictionary** dict, const char* key, const char* value)
{
    AVDictionary* out = nullptr;
    bool placed = false;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(*dict, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        if (av_strcasecmp(entry->key, key) != 0)
            av_dict_set(&out, entry->key, entry->value, AV_DICT_MULTIKEY);
        else if (!placed && value)
            av_dict_set(&out, entry->key, value, AV_DICT_MULTIKEY);
        placed = placed || av_strcasecmp(entry->key, key) == 0;
    }
    if (!placed && value)
        av_dict_set(&out, key, value, AV_DICT_MULTIKEY);
    av_dict_free(dict);
    *dict = out;
}

// Sets or removes one tag in dict.
void applyTag(AVDictionary** dict, const std::string& key, const std::string& value)
{
    setInPlace(dict, key.c_str(), value.empty() ? nullptr : keepingTotal(*dict, key, value).c_str());
}

// FFmpeg's name for a Vorbis comment key: its demuxer reads a few keys under names of its own (ALBUMARTIST as
// album_artist…), and its dictionary ignores case.
std::string ffmpegCommentKey(const std::string& key)
{
    static const std::pair<const char*, const char*> names[] = { { "ALBUMARTIST", "album_artist" },
        { "TRACKNUMBER", "track" }, { "DISCNUMBER", "disc" }, { "DESCRIPTION", "comment" } };
    for (const auto& [native, generic] : names) {
        if (av_strcasecmp(key.c_str(), native) == 0)
            return generic;
    }
    return key;
}

// The comments FFmpeg is to write put back in the order and spelling the file had them (its demuxer renames a
// few keys and its muxer writes a renamed key in capitals), followed by what the file did not have: keys the tag
// list adds, in capitals as Vorbis comments are written. `fields` are the file's, of the stream `prefix` names.
void keepComments(AVDictionary** dict, const std::vector<TagField>& fields, const std::string& prefix)
{
    AVDictionary* out = nullptr;
    std::set<std::string> taken;
    int pictures = 0;
    const AVDictionaryEntry* picture = nullptr;
    for (const TagField& field : fields) {
        const bool ours = field.id.compare(0, prefix.size(), prefix) == 0
            && (!prefix.empty() || field.id.compare(0, 7, "stream ") != 0);
        if (!field.comment || !ours)
            continue;
        const std::string key = field.id.substr(prefix.size());
        if (av_strcasecmp(key.c_str(), "METADATA_BLOCK_PICTURE") == 0) {
            picture = av_dict_get(*dict, "METADATA_BLOCK_PICTURE", picture, 0);
            if (picture && ++pictures)
                av_dict_set(&out, picture->key, picture->value, AV_DICT_MULTIKEY);
            continue;
        }
        const std::string name = ffmpegCommentKey(key);
        const AVDictionaryEntry* entry = av_dict_get(*dict, name.c_str(), nullptr, 0);
        if (entry && taken.insert(lowerAscii(name)).second)
            av_dict_set(&out, key.c_str(), entry->value, AV_DICT_MULTIKEY);
    }
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(*dict, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        const bool isPicture = av_strcasecmp(entry->key, "METADATA_BLOCK_PICTURE") == 0;
        if ((isPicture && pictures-- > 0) || (!isPicture && taken.count(lowerAscii(entry->key))))
            continue;
        std::string key = entry->key;
        std::transform(
            key.begin(), key.end(), key.begin(), [](char ch) { return ch >= 'a' && ch <= 'z' ? ch - 32 : ch; });
        av_dict_set(&out, key.c_str(), entry->value, AV_DICT_MULTIKEY);
    }
    av_dict_free(dict);
    *dict = out;
}

// The FLAC and Ogg muxers write the comments as the dictionaries hold them: put those back as the file had them.
void keepCommentOrder(Contexts& c)
{
    if (c.layout == TagLayout::Flac) {
        keepComments(&c.output->metadata, c.before.fields, std::string());
        return;
    }
    if (c.layout != TagLayout::Ogg)
        return;
    keepComments(&c.output->metadata, c.before.fields, std::string());
    // The file's streams in order, less the pictures FFmpeg made of comments.
    unsigned stream = 0;
    for (unsigned i = 0; i < c.input->nb_streams; ++i) {
        if (c.input->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)
            continue;
        const std::string prefix = stream == 0 ? std::string() : "stream " + std::to_string(stream) + ":";
        ++stream;
        if (c.outputIndex[i] >= 0)
            keepComments(&c.output->streams[c.outputIndex[i]]->metadata, c.before.fields, prefix);
    }
}

// FFmpeg's names for the picture types of ID3v2 and FLAC, in type order: its Ogg demuxer keeps a cover's type
// only as one of these names, in the picture stream's "comment".
constexpr const char* kPictureTypes[] = { "Other", "32x32 pixels 'file icon'", "Other file icon", "Cover (front)",
    "Cover (back)", "Leaflet page", "Media (e.g. label side of CD)", "Lead artist/lead performer/soloist",
    "Artist/performer", "Conductor", "Band/Orchestra", "Composer", "Lyricist/text writer", "Recording Location",
    "During recording", "During performance", "Movie/video screen capture", "A bright coloured fish", "Illustration",
    "Band/artist logotype", "Publisher/Studio logotype" };

// The MIME types of the images a cover comment may hold; the demuxer keeps only the codec.
const char* pictureMime(AVCodecID codec)
{
    switch (codec) {
    case AV_CODEC_ID_MJPEG:
        return "image/jpeg";
    case AV_CODEC_ID_PNG:
        return "image/png";
    case AV_CODEC_ID_GIF:
        return "image/gif";
    case AV_CODEC_ID_TIFF:
        return "image/tiff";
    case AV_CODEC_ID_BMP:
        return "image/bmp";
    case AV_CODEC_ID_WEBP:
        return "image/webp";
    default: {
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
        return descriptor && descriptor->mime_types ? descriptor->mime_types[0] : nullptr;
    }
    }
}

uint32_t pictureType(const AVDictionary* metadata)
{
    const AVDictionaryEntry* name = av_dict_get(metadata, "comment", nullptr, 0);
    for (uint32_t type = 0; name && type < std::size(kPictureTypes); ++type) {
        if (std::strcmp(name->value, kPictureTypes[type]) == 0)
            return type;
    }
    return 0;
}

void appendBigEndian(std::string& block, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        block += static_cast<char>((value >> shift) & 0xFF);
}

void appendSized(std::string& block, const char* bytes, size_t size)
{
    appendBigEndian(block, static_cast<uint32_t>(size));
    block.append(bytes, size);
}

// An attached picture as the Ogg family stores it: a FLAC picture block in base64, the value of a
// METADATA_BLOCK_PICTURE comment. Empty when the picture cannot be written so. Colour depth and palette size
// are not kept by the demuxer and are written as 0 (unknown).
std::string pictureComment(const AVStream* picture)
{
    const char* mime = pictureMime(picture->codecpar->codec_id);
    const AVPacket& image = picture->attached_pic;
    if (!mime || !image.data || image.size <= 0)
        return {};
    const AVDictionaryEntry* title = av_dict_get(picture->metadata, "title", nullptr, 0);
    const std::string description = title ? title->value : "";
    std::string block;
    appendBigEndian(block, pictureType(picture->metadata));
    appendSized(block, mime, std::strlen(mime));
    appendSized(block, description.data(), description.size());
    appendBigEndian(block, static_cast<uint32_t>(std::max(0, picture->codecpar->width)));
    appendBigEndian(block, static_cast<uint32_t>(std::max(0, picture->codecpar->height)));
    appendBigEndian(block, 0);
    appendBigEndian(block, 0);
    appendSized(block, reinterpret_cast<const char*>(image.data), static_cast<size_t>(image.size));
    if (block.size() > static_cast<size_t>(INT_MAX / 4 * 3 - 3))
        return {};
    std::string text(AV_BASE64_SIZE(block.size()), '\0');
    if (!av_base64_encode(text.data(), static_cast<int>(text.size()), reinterpret_cast<const uint8_t*>(block.data()),
            static_cast<int>(block.size())))
        return {};
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The Ogg muxers keep one value per comment key, so they can hold one picture: a file with more is left as it
// is rather than lose all but one.
bool picturesFit(const Contexts& c, std::string& error)
{
    if (!isOggFamily(c.output->oformat->name))
        return true;
    unsigned pictures = 0;
    for (unsigned i = 0; i < c.input->nb_streams; ++i) {
        if (c.input->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)
            ++pictures;
    }
    if (pictures <= 1)
        return true;
    logError("TagWriter: the {} muxer cannot keep the {} pictures of the file", c.output->oformat->name, pictures);
    error = kRejected;
    return false;
}

// The Ogg muxers refuse picture streams, so the cover the demuxer made of a comment goes back into the comments
// of the first audio stream (the first stream when there is none), where players look for it.
bool putPicturesIntoComments(Contexts& c, const std::vector<const AVStream*>& pictures)
{
    if (c.output->nb_streams == 0)
        return false;
    AVStream* holder = c.output->streams[0];
    for (unsigned i = 0; i < c.output->nb_streams; ++i) {
        if (c.output->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            holder = c.output->streams[i];
            break;
        }
    }
    for (const AVStream* picture : pictures) {
        const std::string comment = pictureComment(picture);
        if (comment.empty()) {
            logError("TagWriter: picture stream {} cannot be written as a comment", picture->index);
            return false;
        }
        if (av_dict_set(&holder->metadata, "METADATA_BLOCK_PICTURE", comment.c_str(), AV_DICT_MULTIKEY) < 0)
            return false;
    }
    return true;
}

bool copyStreamsAndTags(Contexts& c, const TagList& tags)
{
    const bool ogg = isOggFamily(c.output->oformat->name);
    std::vector<const AVStream*> pictures;
    c.outputIndex.assign(c.input->nb_streams, -1);
    for (unsigned i = 0; i < c.input->nb_streams; ++i) {
        const AVStream* in = c.input->streams[i];
        if (ogg && (in->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            pictures.push_back(in);
            continue;
        }
        AVStream* out = avformat_new_stream(c.output, nullptr);
        if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0)
            return false;
        c.outputIndex[i] = out->index;
        out->codecpar->codec_tag = 0;
        out->time_base = in->time_base;
        out->disposition = in->disposition;
        if (av_dict_copy(&out->metadata, in->metadata, 0) < 0)
            return false;
#ifndef FF_API_AVSTREAM_SIDE_DATA
        // Before FFmpeg 6.1 the display matrix (a phone video's rotation) lives beside the codec parameters.
        for (int s = 0; s < in->nb_side_data; ++s) {
            const AVPacketSideData& data = in->side_data[s];
            uint8_t* copy = av_stream_new_side_data(out, data.type, data.size);
            if (!copy)
                return false;
            std::memcpy(copy, data.data, data.size);
        }
#endif
    }
    if (av_dict_copy(&c.output->metadata, c.input->metadata, 0) < 0)
        return false;

    for (const auto& [key, value] : tags) {
        if (key.empty())
            continue;
        applyTag(&c.output->metadata, key, value);
        for (unsigned i = 0; i < c.output->nb_streams; ++i) {
            AVStream* st = c.output->streams[i];
            if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && (ogg || hasKey(st->metadata, key)))
                applyTag(&st->metadata, key, value);
        }
    }
    if (!pictures.empty() && !putPicturesIntoComments(c, pictures))
        return false;

    if (c.input->nb_chapters > 0) {
        c.output->chapters = static_cast<AVChapter**>(av_calloc(c.input->nb_chapters, sizeof(AVChapter*)));
        for (unsigned i = 0; c.output->chapters && i < c.input->nb_chapters; ++i) {
            const AVChapter* in = c.input->chapters[i];
            auto* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
            if (!out)
                break;
            out->id = in->id;
            out->time_base = in->time_base;
            out->start = in->start;
            out->end = in->end;
            av_dict_copy(&out->metadata, in->metadata, 0);
            c.output->chapters[c.output->nb_chapters++] = out;
        }
    }
    return true;
}

bool copyPackets(Contexts& c)
{
    c.packet = av_packet_alloc();
    if (!c.packet)
        return false;
    const auto copy = [&c](AVPacket* packet) {
        const int index = packet->stream_index;
        const int out = index >= 0 && static_cast<size_t>(index) < c.outputIndex.size() ? c.outputIndex[index] : -1;
        if (out < 0) {
            av_packet_unref(packet);
            return true;
        }
        av_packet_rescale_ts(packet, c.input->streams[index]->time_base, c.output->streams[out]->time_base);
        packet->stream_index = out;
        packet->pos = -1;
        const int ret = av_interleaved_write_frame(c.output, packet);
        if (ret < 0)
            logError("TagWriter: writing a packet failed: {}", internal::ffmpegErrorText(ret));
        return ret >= 0;
    };
    for (AVPacket* held : c.held) {
        if (c.cancelled() || !copy(held))
            return false;
    }
    int ret = 0;
    while ((ret = av_read_frame(c.input, c.packet)) >= 0) {
        if (c.cancelled()) {
            av_packet_unref(c.packet);
            return false;
        }
        if (!copy(c.packet))
            return false;
    }
    // Stopping at a read error would leave a shorter file in the media file's place.
    if (ret != AVERROR_EOF) {
        logError("TagWriter: reading the file failed: {}", internal::ffmpegErrorText(ret));
        return false;
    }
    ret = av_write_trailer(c.output);
    if (ret < 0) {
        logError("TagWriter: writing the trailer failed: {}", internal::ffmpegErrorText(ret));
        return false;
    }
    avio_flush(c.outputIo);
    if (c.outputIo->error < 0) {
        logError("TagWriter: writing the file failed: {}", internal::ffmpegErrorText(c.outputIo->error));
        return false;
    }
    return true;
}

// Some muxers write the header and quietly leave out what they cannot store (ADTS keeps no tags, WAV only its
// RIFF INFO keys). Read the new file back and require every key that should have a value; the value itself may
// come back rewritten ("03" as "3"), so only its presence counts.
bool tagsReadBack(Contexts& c, FdIo& io, const fs::path& temporary, const TagList& tags, std::string& missing)
{
    io.pos = 0;
    c.checkIo = openIo(io, false);
    c.check = avformat_alloc_context();
    if (!c.checkIo || !c.check)
        return false;
    c.check->pb = c.checkIo;
    c.check->flags |= AVFMT_FLAG_CUSTOM_IO;
    const int ret = avformat_open_input(&c.check, temporary.c_str(), nullptr, nullptr);
    if (ret < 0) {
        logError("TagWriter: the new file cannot be read back: {}", internal::ffmpegErrorText(ret));
        return false;
    }
    for (const std::string& key : keysToFind(tags)) {
        bool found = hasKey(c.check->metadata, key);
        for (unsigned i = 0; !found && i < c.check->nb_streams; ++i) {
            const AVStream* st = c.check->streams[i];
            found = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && hasKey(st->metadata, key);
        }
        if (!found) {
            missing = key;
            return false;
        }
    }
    return true;
}

bool fail(std::string& error, const char* message)
{
    error = message;
    return false;
}

// The real file behind `requested`, with its status: a symbolic link keeps being a link, and its target gets the
// new content. False (with the error set) when it is no regular file or may not be written.
bool findWritableFile(const fs::path& requested, fs::path& media, struct stat& mediaStat, std::string& error)
{
    std::error_code ec;
    media = fs::canonical(requested, ec);
    if (ec || ::stat(media.c_str(), &mediaStat) != 0 || !S_ISREG(mediaStat.st_mode)) {
        logError("TagWriter: cannot open '{}'", requested.native());
        return fail(error, kOpenFailed);
    }
    // rename(2) would replace a read-only file without complaint. The mode bits are checked as well as access(),
    // which answers yes to root whatever the mode says.
    if (!(mediaStat.st_mode & S_IWUSR) || ::access(media.c_str(), W_OK) != 0) {
        logError("TagWriter: '{}' is read-only", media.native());
        return fail(error, kInUseOrReadOnly);
    }
    return true;
}

int interruptWhenCancelled(void* opaque)
{
    return static_cast<const Contexts*>(opaque)->cancelled() ? 1 : 0;
}

// The source opened (local files only) and its streams read.
bool openSource(Contexts& c, const fs::path& media, std::string& error)
{
    c.input = avformat_alloc_context();
    if (!c.input)
        return fail(error, kOpenFailed);
    // A cancel ends FFmpeg's reading too, between two reads.
    c.input->interrupt_callback = { interruptWhenCancelled, &c };
    AVDictionary* inputOptions = nullptr;
    av_dict_set(&inputOptions, "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&c.input, media.c_str(), nullptr, &inputOptions);
    av_dict_free(&inputOptions);
    if (ret >= 0)
        ret = avformat_find_stream_info(c.input, nullptr);
    if (c.cancelled())
        return fail(error, kCancelled);
    if (ret < 0) {
        logError("TagWriter: cannot open '{}': {}", media.native(), internal::ffmpegErrorText(ret));
        return fail(error, c.input ? kReadFailed : kOpenFailed);
    }
    return true;
}

// `size` bytes of the file at `offset` (counted from the end when negative); fewer when the file is shorter.
std::string bytesAt(const fs::path& path, off_t offset, size_t size)
{
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st { };
    if (fd < 0)
        return bytes;
    if (::fstat(fd, &st) == 0 && (offset >= 0 || st.st_size + offset >= 0)) {
        bytes.resize(size);
        const ssize_t n = ::pread(fd, bytes.data(), size, offset >= 0 ? offset : st.st_size + offset);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    return bytes;
}

bool muxerHasOption(const AVFormatContext* output, const char* option)
{
    const AVClass* const* muxerClass = &output->oformat->priv_class;
    return *muxerClass && av_opt_find(const_cast<AVClass**>(muxerClass), option, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// The mp3 muxer writes ID3v2.4 and no ID3v1 tag unless told otherwise: keep the layout the file had, which
// older players and car stereos may depend on (an ID3v2.2 tag becomes 2.4, the oldest the muxer writes).
void keepId3Layout(Contexts& c, const fs::path& media)
{
    if (!muxerHasOption(c.output, "id3v2_version"))
        return;
    const std::string head = bytesAt(media, 0, 4);
    if (head.size() == 4 && head.compare(0, 3, "ID3") == 0 && head[3] == 3)
        av_dict_set(&c.muxerOptions, "id3v2_version", "3", 0);
    const std::string tail = bytesAt(media, -128, 128);
    if (tail.size() == 128 && tail.compare(0, 3, "TAG") == 0 && muxerHasOption(c.output, "write_id3v1")) {
        av_dict_set(&c.muxerOptions, "write_id3v1", "1", 0);
        c.id3v1 = tail;
    }
}

// The fields the media file holds, read before FFmpeg reads the file, to be compared with the new file's. False
// (with the error set, and what stops it in unkept) for a file that cannot be rewritten as it is, or whose tags FFmpeg
// could not be given in a bounded time.
bool readFieldsBefore(Contexts& c, const fs::path& media, std::string& error, std::vector<std::string>* unkept)
{
    c.layout = tagLayoutOfMuxer(c.output->oformat->name);
    const int fd = ::open(media.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        c.before = readTagFields(fd, c.layout, c.cancel);
        ::close(fd);
    }
    if (c.cancelled())
        return fail(error, kCancelled);
    for (const auto& [stop, message] :
        { std::pair { &c.before.crowded, kTooManyTags }, std::pair { &c.before.unwritable, kNotKept } }) {
        if (stop->empty())
            continue;
        logError("TagWriter: '{}' holds {}", media.native(), *stop);
        error = std::string(message) + ": " + *stop;
        if (unkept)
            *unkept = { *stop };
        return false;
    }
    // The FLAC and Ogg muxers stamp a vendor string of their own into the comments, which names the program
    // that wrote them and is no tag of the user's. Bit-exact it is "ffmpeg", and the Ogg muxer then puts no
    // "encoder" comment of its own among the file's (it takes the comments as it is set up, stamp and all).
    if (c.layout == TagLayout::Flac || c.layout == TagLayout::Ogg)
        c.output->flags |= AVFMT_FLAG_BITEXACT;
    return true;
}

// False (with the error set) for a file of a checked kind whose tags could not be read field by field: told once
// FFmpeg has read it, so that a file it cannot read either says so.
bool fieldsReadBefore(const Contexts& c, const fs::path& media, std::string& error)
{
    if (c.layout == TagLayout::Unchecked || c.before.read)
        return true;
    logError("TagWriter: cannot read the tags of '{}' field by field", media.native());
    return fail(error, kTagsUnreadable);
}

// The muxer for the file's type, writing to the temporary file.
bool createMuxer(Contexts& c, const fs::path& media, const fs::path& temporary, std::string& error)
{
    const std::string extension = lowerAscii(media.extension().native());
    const char* forced = (extension == ".m4a" || extension == ".m4b") ? "mp4" : nullptr;
    avformat_alloc_output_context2(&c.output, nullptr, forced, temporary.c_str());
    // A muxer that opens files of its own (an image sequence) would bypass the temporary file we create.
    if (!c.output || (c.output->oformat->flags & AVFMT_NOFILE)) {
        logError("TagWriter: no muxer for '{}'", media.native());
        return fail(error, kNoMuxer);
    }
    keepId3Layout(c, media);
    return true;
}

// The size of the file type box the muxer writes for the output's streams and options, from a header written to
// memory; 0 when it cannot be told.
uint64_t muxerFileTypeSize(const Contexts& c)
{
    AVFormatContext* probe = nullptr;
    if (avformat_alloc_output_context2(&probe, c.output->oformat, nullptr, nullptr) < 0 || !probe)
        return 0;
    probe->flags = c.output->flags;
    bool ready = true;
    for (unsigned i = 0; ready && i < c.output->nb_streams; ++i) {
        AVStream* st = avformat_new_stream(probe, nullptr);
        ready = st && avcodec_parameters_copy(st->codecpar, c.output->streams[i]->codecpar) >= 0;
        if (ready)
            st->time_base = c.output->streams[i]->time_base;
    }
    const int fd = ::memfd_create("kvr-tag-probe", MFD_CLOEXEC);
    FdIo io { fd, 0, nullptr };
    probe->pb = fd >= 0 ? openIo(io, true) : nullptr;
    AVDictionary* options = nullptr;
    av_dict_copy(&options, c.muxerOptions, 0);
    uint64_t size = 0;
    if (ready && probe->pb && avformat_write_header(probe, &options) >= 0) {
        avio_flush(probe->pb);
        size = readFileTypeBox(fd).size();
    }
    av_dict_free(&options);
    AVIOContext* pb = probe->pb;
    avformat_free_context(probe);
    closeIo(pb);
    if (fd >= 0)
        ::close(fd);
    return size;
}

// The dictionary's entries in their order, repeated keys too.
AVDictionary* copyInOrder(const AVDictionary* dict)
{
    AVDictionary* copy = nullptr;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dict, "", entry, AV_DICT_IGNORE_SUFFIX)))
        av_dict_set(&copy, entry->key, entry->value, AV_DICT_MULTIKEY);
    return copy;
}

// The MP4 family's muxers write a major brand of their own ("isom" for an .m4a): keep the source's, which
// players and devices read to tell audio-only files ("M4A ", "M4B ") from video. The whole file type box is put
// back afterwards (keepOriginalHeads): the muxer is started where its box ends as the original one does.
bool writeHeaderKeepingBrand(Contexts& c, const fs::path& temporary, std::string& error)
{
    const AVDictionaryEntry* brand = av_dict_get(c.input->metadata, "major_brand", nullptr, 0);
    if (brand && brand->value[0] && muxerHasOption(c.output, "brand"))
        av_dict_set(&c.muxerOptions, "brand", brand->value, 0);
    // Setting the muxer up stamps libavformat's name into the "encoder" tag (or, bit-exact, removes it), moving
    // the last tag into its place, and the MP4 muxers write their own name as ©too unless bit-exact (then only an
    // "encoding_tool"). The file keeps the stamp it had (a LAME or iTunes one, a ripper's, or none) where it had
    // it: it is no tag of ours to change.
    const AVDictionaryEntry* encoder = av_dict_get(c.output->metadata, "encoder", nullptr, 0);
    const std::string muxer = c.output->oformat->name;
    if (muxer == "mp4" || muxer == "ipod") {
        c.output->flags |= AVFMT_FLAG_BITEXACT;
        if (encoder)
            av_dict_set(&c.output->metadata, "encoding_tool", std::string(encoder->value).c_str(), 0);
    }
    if (c.layout == TagLayout::Mp4) {
        c.muxerFileTypeSize = muxerFileTypeSize(c);
        c.fileTypeAt = c.muxerFileTypeSize ? fileTypeStart(c.fileType.size(), c.muxerFileTypeSize) : 0;
    }
    AVDictionary* tags = copyInOrder(c.output->metadata);
    int ret = avformat_init_output(c.output, &c.muxerOptions);
    if (ret >= 0) {
        av_dict_free(&c.output->metadata);
        c.output->metadata = std::exchange(tags, nullptr);
        if (c.fileTypeAt > 0 && avio_seek(c.output->pb, static_cast<int64_t>(c.fileTypeAt), SEEK_SET) < 0)
            ret = AVERROR(EIO);
    }
    av_dict_free(&tags);
    if (ret >= 0)
        ret = avformat_write_header(c.output, nullptr);
    if (ret < 0) {
        logError("TagWriter: the muxer refused '{}': {}", temporary.native(), internal::ffmpegErrorText(ret));
        return fail(error, kRejected);
    }
    return true;
}

// An MP3 file's first frame, when it only describes the others (its Xing/LAME header with the encoder's settings,
// delay and ReplayGain), is none of the demuxer's packets, and the muxer would write one of its own, or one where
// the file had none. The muxer writes none; the bytes between the ID3v2 tag and the first audio frame are kept
// as they are, in room the new tag leaves at its end (keepOriginalHeads). Reads the packets up to that frame.
bool holdMp3Lead(Contexts& c)
{
    if (std::strcmp(c.output->oformat->name, "mp3") != 0)
        return true;
    av_dict_set(&c.muxerOptions, "write_xing", "0", 0);
    int64_t first = -1;
    for (bool audio = false; !audio;) {
        AVPacket* packet = av_packet_alloc();
        if (!packet)
            return false;
        const int ret = av_read_frame(c.input, packet);
        if (ret < 0) {
            av_packet_free(&packet);
            if (ret != AVERROR_EOF)
                logError("TagWriter: reading the file failed: {}", internal::ffmpegErrorText(ret));
            return ret == AVERROR_EOF;
        }
        audio = c.input->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        if (audio)
            first = packet->pos;
        c.held.push_back(packet);
    }
    const uint64_t start = id3v2End(c.media);
    if (first < 0 || static_cast<uint64_t>(first) <= start || static_cast<uint64_t>(first) - start > kMaxMp3Lead)
        return true;
    c.mp3Lead.resize(static_cast<uint64_t>(first) - start);
    if (::pread(c.media, c.mp3Lead.data(), c.mp3Lead.size(), static_cast<off_t>(start))
        != static_cast<ssize_t>(c.mp3Lead.size()))
        return false;
    // The muxer's own padding, and room for the lead.
    c.output->metadata_header_padding = static_cast<int>(16 + c.mp3Lead.size());
    return true;
}

// What the new file is to take over from the media file as it is, noted before the header is written.
bool noteOriginalHeads(Contexts& c, const fs::path& media)
{
    if (c.layout == TagLayout::Unchecked)
        return true;
    c.media = ::open(media.c_str(), O_RDONLY | O_CLOEXEC);
    if (c.media < 0)
        return false;
    switch (c.layout) {
    case TagLayout::Id3:
        return holdMp3Lead(c);
    case TagLayout::Mp4:
        c.fileType = readFileTypeBox(c.media);
        break;
    case TagLayout::Flac:
        // Padding makes room for the blocks the muxer does not write, so that the frames need not move.
        c.output->metadata_header_padding = flacPaddingFor(c.media);
        break;
    case TagLayout::Ogg:
        c.oggSerials = oggSerials(c.media);
        break;
    case TagLayout::Unchecked:
        break;
    }
    return true;
}

// The new file given back what the muxer wrote of its own in place of the media file's: an MP3 file's info frame,
// an MP4 file's sample descriptions and file type box (or none: the muxer's becomes free space), a FLAC file's
// metadata blocks and their order, Ogg streams' serial numbers.
bool keepOriginalHeads(const Contexts& c, const FdIo& io)
{
    switch (c.layout) {
    case TagLayout::Id3:
        return placeMp3Lead(io.fd, c.mp3Lead);
    case TagLayout::Mp4:
        if (c.muxerFileTypeSize > 0 && c.fileType.empty() && ::pwrite(io.fd, "free", 4, 4) != 4)
            return false;
        if (c.muxerFileTypeSize > 0 && !c.fileType.empty()
            && !placeFileTypeBox(io.fd, c.fileTypeAt, c.muxerFileTypeSize, c.fileType))
            return false;
        return keepSampleDescriptions(c.media, io.fd);
    case TagLayout::Flac:
        return keepFlacBlocks(c.media, io.fd, c.cancel);
    case TagLayout::Ogg:
        return c.oggSerials.empty() || keepOggSerials(io.fd, c.oggSerials, c.cancel);
    case TagLayout::Unchecked:
        break;
    }
    return true;
}

// Text as Latin-1, the only characters an ID3v1 tag holds; false for text with others, or no UTF-8.
bool toLatin1(const std::string& utf8, std::string& latin1)
{
    latin1.clear();
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            latin1 += static_cast<char>(byte);
            continue;
        }
        if ((byte & 0xE0) != 0xC0 || i + 1 >= utf8.size() || (utf8[i + 1] & 0xC0) != 0x80)
            return false;
        const unsigned code = (byte & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[++i]) & 0x3Fu);
        if (code < 0x80 || code > 0xFF)
            return false;
        latin1 += static_cast<char>(code);
    }
    return true;
}

// The edits applied to the media file's ID3v1 tag (the muxer's own would hold UTF-8 bytes, and fill an empty
// comment from the ID3v2 one); of the muxer's tag only the genre number it looked up by name is taken. A text
// longer than its field is cut, as ID3v1 does; one beyond Latin-1 cannot be held and names its field in unkept.
std::string editedId3v1(
    const Contexts& c, const std::string& written, const TagList& tags, std::vector<std::string>& unkept)
{
    std::string tag = c.id3v1;
    const auto setText = [&](size_t at, size_t size, const std::string& value, const char* field) {
        std::string latin1;
        if (!toLatin1(value, latin1)) {
            unkept.push_back(std::string("ID3v1 ") + field);
            return;
        }
        latin1.resize(std::min(latin1.size(), size));
        tag.replace(at, size, latin1 + std::string(size - latin1.size(), '\0'));
    };
    const auto leading = [](const std::string& value, size_t digits) {
        size_t n = 0;
        while (n < value.size() && n < digits && value[n] >= '0' && value[n] <= '9')
            ++n;
        return value.substr(0, n);
    };
    const bool trackField = tag[125] == 0;
    for (const auto& [key, value] : tags) {
        const std::string name = lowerAscii(key);
        if (name == "title")
            setText(3, 30, value, "title");
        else if (name == "artist")
            setText(33, 30, value, "artist");
        else if (name == "album")
            setText(63, 30, value, "album");
        else if (name == "comment")
            setText(97, trackField && tag[126] != 0 ? 28 : 30, value, "comment");
        else if (name == "date")
            setText(93, 4, leading(value, 4).size() == 4 ? value.substr(0, 4) : std::string(), "year");
        else if (name == "genre")
            tag[127] = written[127];
        else if (name == "track" && trackField) {
            const std::string number = leading(value, 3);
            const int track = number.empty() ? 0 : std::stoi(number);
            tag[126] = static_cast<char>(track >= 1 && track <= 255 ? track : 0);
        }
    }
    return tag;
}

// Puts the edited ID3v1 tag in place of the one the muxer wrote at the end of the new file; false when that
// cannot be done.
bool putId3v1(const Contexts& c, const FdIo& io, const TagList& tags, std::vector<std::string>& unkept)
{
    if (c.id3v1.empty())
        return true;
    struct stat st { };
    std::string written(128, '\0');
    if (::fstat(io.fd, &st) != 0 || st.st_size < 128 || ::pread(io.fd, written.data(), 128, st.st_size - 128) != 128
        || written.compare(0, 3, "TAG") != 0) {
        logError("TagWriter: the muxer wrote no ID3v1 tag");
        return false;
    }
    const std::string tag = editedId3v1(c, written, tags, unkept);
    return ::pwrite(io.fd, tag.data(), 128, st.st_size - 128) == 128;
}

// The new file read back field by field: what the tag list did not set or remove must be as it was. False with
// the fields that are not in unkept (or, when the new file cannot be read so or the write was cancelled, nothing).
bool fieldsKept(const Contexts& c, const FdIo& io, const TagList& tags, std::vector<std::string>& unkept)
{
    if (c.layout == TagLayout::Unchecked)
        return true;
    const TagFields after = readTagFields(io.fd, c.layout, c.cancel);
    if (!after.read) {
        logError("TagWriter: the new file's tags cannot be read field by field");
        return false;
    }
    std::vector<std::string> keys;
    for (const auto& tag : tags)
        keys.push_back(tag.first);
    std::vector<std::string> changed = changedTagFields(c.before, after, c.layout, keys, c.cancel);
    if (c.cancelled())
        return false;
    // What unkept holds already is a field or two of an ID3v1 tag.
    const size_t named = unkept.size();
    for (std::string& field : changed) {
        if (std::find(unkept.begin(), unkept.begin() + named, field) == unkept.begin() + named)
            unkept.push_back(std::move(field));
    }
    return unkept.empty();
}

// The first few of the fields, the others counted: "POPM, UFID and 3 more".
std::string namedFew(const std::vector<std::string>& fields)
{
    std::string names;
    const size_t shown = std::min(fields.size(), kNamedAtMost);
    for (size_t i = 0; i < shown; ++i)
        names += (i ? ", " : "") + fields[i];
    if (fields.size() > shown)
        names += " and " + std::to_string(fields.size() - shown) + " more";
    return names;
}

// The packets copied and the new file read back: every tag asked for must be found in it, and every field it
// was not asked to change as it was.
bool writeAndCheck(Contexts& c, FdIo& io, const fs::path& temporary, const TagList& tags,
    const TagWriteOptions& options, std::string& error)
{
    if (!writeHeaderKeepingBrand(c, temporary, error))
        return false;
    if (!copyPackets(c))
        return fail(error, c.cancelled() ? kCancelled : kWriteFailed);
    std::vector<std::string> unkept;
    if (!putId3v1(c, io, tags, unkept))
        return fail(error, kWriteFailed);
    if (!keepOriginalHeads(c, io)) {
        if (c.cancelled())
            return fail(error, kCancelled);
        logError("TagWriter: '{}' cannot take over the head of the media file", temporary.native());
        return fail(error, kWriteFailed);
    }
    std::string missing;
    if (!tagsReadBack(c, io, temporary, tags, missing)) {
        if (missing.empty())
            return fail(error, kWriteFailed);
        logError("TagWriter: the {} muxer did not store '{}'", c.output->oformat->name, missing);
        return fail(error, kRejected);
    }
    if (fieldsKept(c, io, tags, unkept))
        return true;
    if (c.cancelled())
        return fail(error, kCancelled);
    if (unkept.empty())
        return fail(error, kWriteFailed);
    const std::string names = namedFew(unkept);
    logError("TagWriter: '{}' would not keep {}", temporary.native(), names);
    if (options.unkept)
        *options.unkept = unkept;
    error = std::string(kNotKept) + ": " + names;
    return false;
}

// The temporary file flushed and renamed over the media file.
bool replaceMediaFile(
    Contexts& c, TemporaryFile& file, const fs::path& temporary, const fs::path& media, std::string& error)
{
    if (!file.finish()) {
        logError("TagWriter: cannot flush '{}': {}", temporary.native(), std::strerror(errno));
        return fail(error, kWriteFailed);
    }
    // The last moment a cancel keeps the media file as it was.
    if (c.cancelled())
        return fail(error, kCancelled);
    // Linux has no mandatory locks, so a file another program holds open cannot be told apart here: rename
    // replaces it all the same, and that program keeps reading the old content.
    if (::rename(temporary.c_str(), media.c_str()) != 0) {
        logError("TagWriter: cannot replace '{}': {}", media.native(), std::strerror(errno));
        return fail(error, kInUseOrReadOnly);
    }
    file.commit();
    return true;
}

void syncFolderOf(const fs::path& media)
{
    const int folder = ::open(media.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0)
        logWarning("TagWriter: cannot flush the folder of '{}': {}", media.native(), std::strerror(errno));
    if (folder >= 0)
        ::close(folder);
}

bool writeTagsTo(const fs::path& requested, const TagList& tags, std::string& error, const TagWriteOptions& options)
{
    fs::path media;
    struct stat mediaStat { };
    if (!findWritableFile(requested, media, mediaStat, error))
        return false;
    const fs::path firstName = media.parent_path() / (media.stem().native() + ".tagtmp" + media.extension().native());

    Contexts c;
    c.cancel = options.cancel;
    // The fields are read first: FFmpeg's reading of a tag of a great many entries would take minutes.
    if (!createMuxer(c, media, firstName, error) || !readFieldsBefore(c, media, error, options.unkept)
        || !openSource(c, media, error) || !fieldsReadBefore(c, media, error) || !picturesFit(c, error))
        return false;
    if (!copyStreamsAndTags(c, tags)) {
        logError("TagWriter: cannot copy the streams of '{}'", media.native());
        return fail(error, kWriteFailed);
    }
    keepCommentOrder(c);
    if (!noteOriginalHeads(c, media)) {
        logError("TagWriter: cannot read the head of '{}'", media.native());
        return fail(error, c.cancelled() ? kCancelled : kWriteFailed);
    }

    TemporaryFile file(firstName, options);
    if (!file.create(mediaStat))
        return fail(error, kWriteFailed);
    const fs::path& temporary = file.path();
    FdIo io { file.fd(), 0, options.cancel };
    c.outputIo = openIo(io, true);
    if (!c.outputIo)
        return fail(error, kWriteFailed);
    c.output->pb = c.outputIo;

    if (!writeAndCheck(c, io, temporary, tags, options, error) || !replaceMediaFile(c, file, temporary, media, error))
        return false;
    syncFolderOf(media);
    logInfo("TagWriter: wrote {} tags into '{}'", tags.size(), media.native());
    return true;
}

} // namespace

bool writeTags(const std::string& utf8Path, const TagList& tags, std::string& error, const TagWriteOptions& options)
{
    init_logging();
    error.clear();
    if (options.unkept)
        options.unkept->clear();
    try {
        // The path's own bytes: names that are not valid UTF-8 pass through unchanged.
        return writeTagsTo(fs::path(utf8Path), tags, error, options);
    } catch (const std::exception& e) {
        logError("TagWriter: {}", e.what());
        return fail(error, kWriteFailed);
    }
}

bool writeTags(const std::string& utf8Path, const TagList& tags, std::string& error, const std::atomic<bool>* cancel)
{
    TagWriteOptions options;
    options.cancel = cancel;
    return writeTags(utf8Path, tags, error, options);
}

LeftTemporaryFile removeLeftTemporaryFile(const std::string& temporaryPath)
{
    // Not blocking on a FIFO someone put there, and never through a link.
    const int fd = ::open(temporaryPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP ? LeftTemporaryFile::Absent : LeftTemporaryFile::Failed;
    struct stat held { };
    struct stat named { };
    LeftTemporaryFile result = LeftTemporaryFile::Absent;
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        result = LeftTemporaryFile::Absent;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = errno == EWOULDBLOCK ? LeftTemporaryFile::InUse : LeftTemporaryFile::Failed;
    } else if (::lstat(temporaryPath.c_str(), &named) != 0 || named.st_dev != held.st_dev
        || named.st_ino != held.st_ino) {
        // Renamed or replaced since it was opened: what the name leads to now is not what was checked.
        result = LeftTemporaryFile::Absent;
    } else {
        result = ::unlink(temporaryPath.c_str()) == 0 ? LeftTemporaryFile::Removed : LeftTemporaryFile::Failed;
    }
    ::close(fd);
    return result;
}

} // namespace kvr::engine
