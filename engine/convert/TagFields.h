#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvr::engine {

// The ways of storing tags that the tag writer checks field by field after a rewrite.
enum class TagLayout {
    Unchecked,
    // An ID3v2 tag at the start of the file (v2.2, v2.3 or v2.4) and an ID3v1 tag at its end: MP3.
    Id3,
    // The item list (ilst) of an MP4 or QuickTime file's metadata.
    Mp4,
    // The Vorbis comment and picture blocks of a FLAC file.
    Flac,
    // The comment packets of an Ogg file's streams (Vorbis, Opus, FLAC, Speex, Theora).
    Ogg,
};

// One field as the file stores it. The id names it within its layout ("TPE1", "TXXX:MusicBrainz Album Id",
// "ID3v1:comment", "©ART", "----:com.apple.iTunes:iTunSMPB", "ARTIST", "vendor"); the value is its content in a
// form that does not depend on how it was encoded (ID3 text as UTF-8, a picture without its colour depth), so
// that a field FFmpeg reads and writes back unchanged compares equal. What the reader does not understand
// (another tag after the audio, a box or block of no known kind, bytes between the frames or pages) is a field
// too, of its bytes or their digest, named as the user may know it ("APEv2 tag", "box moov/udta/Xtra").
struct TagField {
    std::string id;
    std::string value;
    // One of a Vorbis comment block's "KEY=value" entries, whose order a rewrite keeps.
    bool comment = false;
};

// The most entries (frames, comments, items) one tag may hold for FFmpeg to be given it: its reading takes time
// quadratic in them (each is looked up among those before), seconds for a tag of tens of thousands, and the tags of
// a library's songs hold a few dozen.
constexpr size_t kMostTagEntries = 4096;

struct TagFields {
    // False when the file does not hold the layout in a form this reader understands.
    bool read = false;
    std::vector<TagField> fields;
    // What keeps the file from being rewritten as it is, seen before anything is written: a form FFmpeg reads
    // otherwise than it is stored ("ID3v2 unsynchronisation", "Ogg streams one after another (a chained file)").
    // Empty when nothing does.
    std::string unwritable;
    // The tag that holds more than kMostTagEntries entries, named with their count ("an ID3v2 tag of 40001
    // frames"); empty when none does.
    std::string crowded;
};

// The layout the FFmpeg muxer of this name writes; Unchecked for the others.
TagLayout tagLayoutOfMuxer(const char* muxer);

// Reads the tag fields of the file open as fd (read with pread: the descriptor's offset is not used), and
// everything else of it outside the audio that a rewrite could lose. Stops, as unread, once cancel is set.
// Reads in time linear in the file's size. Of a file of an unchecked layout only its crowding is read.
TagFields readTagFields(int fd, TagLayout layout, const std::atomic<bool>* cancel = nullptr);

// The ID3v2 tag at the start of the file open as fd, which FFmpeg reads before any container's own header: where
// it ends and how many frames it holds (0 and 0 without one).
struct LeadingId3v2 {
    uint64_t end = 0;
    size_t frames = 0;
    // A text frame of one of FFmpeg's keys beside a user text frame named like that key ("TXXX:ARTIST" beside
    // TPE1): FFmpeg reads both under the key, the later in the tag taking the place of the other.
    struct Shadowed {
        std::string key; // FFmpeg's ("artist")
        std::string value; // the frame's text
        std::string userFrame; // "TXXX:ARTIST"
        std::string userValue;
    };
    std::vector<Shadowed> shadowed;
};
LeadingId3v2 leadingId3v2(int fd);

// What a rewrite changed that it was not asked to: the fields of `before` that `after` does not hold as they
// were, leaving out the field each of `editedKeys` (FFmpeg's tag keys, as a tag list names them) is written to,
// or, when none was lost or changed, the fields `after` gained. A FLAC or Ogg file's vendor string may become
// FFmpeg's, and its comments must keep their order. Each is named once, as the user may know it ("POPM",
// "ID3v1 comment", "tmpo", "APEv2 tag", "the order of the comments"), in the order of the file.
// Takes time linear in the number of fields; stops early, its answer incomplete, once cancel is set.
std::vector<std::string> changedTagFields(const TagFields& before, const TagFields& after, TagLayout layout,
    const std::vector<std::string>& editedKeys, const std::atomic<bool>* cancel = nullptr);

} // namespace kvr::engine
