#pragma once

#include <atomic>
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

struct TagFields {
    // False when the file does not hold the layout in a form this reader understands.
    bool read = false;
    std::vector<TagField> fields;
    // What keeps the file from being rewritten as it is, seen before anything is written: a form FFmpeg reads
    // otherwise than it is stored ("ID3v2 unsynchronisation", "Ogg streams one after another (a chained file)").
    // Empty when nothing does.
    std::string unwritable;
};

// The layout the FFmpeg muxer of this name writes; Unchecked for the others.
TagLayout tagLayoutOfMuxer(const char* muxer);

// Reads the tag fields of the file open as fd (read with pread: the descriptor's offset is not used), and
// everything else of it outside the audio that a rewrite could lose. Stops, as unread, once cancel is set.
// Reads in time linear in the file's size.
TagFields readTagFields(int fd, TagLayout layout, const std::atomic<bool>* cancel = nullptr);

// What a rewrite changed that it was not asked to: the fields of `before` that `after` does not hold as they
// were, leaving out the field each of `editedKeys` (FFmpeg's tag keys, as a tag list names them) is written to,
// or, when none was lost or changed, the fields `after` gained. A FLAC or Ogg file's vendor string may become
// FFmpeg's, and its comments must keep their order. Each is named once, as the user may know it ("POPM",
// "ID3v1 comment", "tmpo", "APEv2 tag", "the order of the comments"), in the order of the file.
// Takes time linear in the number of fields; stops early, its answer incomplete, once cancel is set.
std::vector<std::string> changedTagFields(const TagFields& before, const TagFields& after, TagLayout layout,
    const std::vector<std::string>& editedKeys, const std::atomic<bool>* cancel = nullptr);

} // namespace kvr::engine
