#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kvr::engine {

// Ordered (key, value) pairs of UTF-8 text; an empty value removes the key.
using TagList = std::vector<std::pair<std::string, std::string>>;

// What a caller may add to a write.
struct TagWriteOptions {
    // Once set (from any thread) the copy stops before its next packet, the temporary file is removed and the
    // media file stays as it was.
    const std::atomic<bool>* cancel = nullptr;
    // Told the temporary file's path before the file is created: the write goes on only when it returns true.
    // A caller that records it can remove what a killed write leaves (removeLeftTemporaryFile).
    std::function<bool(const std::string& temporaryPath)> temporaryCreating;
    // Asked, before a temporary name is used, whether the caller recorded a file of that name as a temporary file
    // of its own (one a killed write left), which may then be removed. Any other file under a temporary name is
    // left alone and another name taken; without this every such file is left alone.
    std::function<bool(const std::string& temporaryPath)> ownTemporaryFile;
    // Told the same path once the file is gone again: renamed over the media file or removed.
    std::function<void(const std::string& temporaryPath)> temporaryGone;
    // Filled when the write is refused because the rewritten file would not hold every field the tag list
    // leaves alone as the file held it: the names of those fields ("POPM", "ID3v1 comment", "tmpo",
    // "vendor string"), or of the fields that an edited value cannot be written into ("ID3v1 artist" for text
    // beyond Latin-1).
    std::vector<std::string>* unkept = nullptr;
};

// Rewrites the media file at utf8Path (UTF-8 bytes; a symbolic link has its target rewritten) with the tags
// applied, copying every stream, packet and chapter without re-encoding. The new file is written beside the
// media file as "<stem>.tagtmp<extension>" (or "<stem>.N.tagtmp<extension>" when that name is taken) and renamed
// over it, so the media file is either replaced whole or left as it was. In MP3, MP4, FLAC and Ogg files every
// tag field the list does not set or remove, and everything else outside the audio, must come out as it was (the
// new file is read back before the rename), but for a FLAC or Ogg file's vendor string; otherwise the file is
// left alone. Returns false with one user-facing sentence in error otherwise. Blocks while it copies.
bool writeTags(const std::string& utf8Path, const TagList& tags, std::string& error, const TagWriteOptions& options);
bool writeTags(
    const std::string& utf8Path, const TagList& tags, std::string& error, const std::atomic<bool>* cancel = nullptr);

// What removeLeftTemporaryFile found.
enum class LeftTemporaryFile {
    Removed,
    // Nothing of that name, or something that is no regular file (left alone): there is nothing to remove.
    Absent,
    // A write still holds it.
    InUse,
    // It is there and could not be removed.
    Failed,
};

// Removes a temporary file a write-back that was killed or crashed left at temporaryPath: only a regular file
// that no write (of this process or another) still holds.
LeftTemporaryFile removeLeftTemporaryFile(const std::string& temporaryPath);

} // namespace kvr::engine
