#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// What a rewritten media file takes over from the file it replaces, byte for byte, where FFmpeg's muxers would
// write something of their own: an MP3 file's first frame (its Xing/LAME header), an MP4 file's file type box and
// sample descriptions, the order and content of a FLAC file's metadata blocks, the serial numbers of Ogg streams.
// Each works on the finished temporary file through its descriptor (pread/pwrite; the offset is not used) and
// returns false when the file is not as the muxer should have left it, or cannot be read or written.
namespace kvr::engine {

// Where the audio begins after the ID3v2 tag at the start of the file (0 without one).
uint64_t id3v2End(int fd);

// Puts `lead` (the bytes an MP3 file held between its ID3v2 tag and its first audio frame) at the end of the new
// file's ID3v2 tag, in place of as many bytes of its padding, which must be zeros; the tag shrinks by as much.
bool placeMp3Lead(int fd, const std::string& lead);

// The file type box the file begins with, or empty.
std::string readFileTypeBox(int fd);

// Where a muxer whose file type box is `muxerSize` bytes starts writing so that whatever follows its box lies where
// it does, once `original` is put in its place: right after it, or after a free box filling the gap.
uint64_t fileTypeStart(uint64_t originalSize, uint64_t muxerSize);

// Puts `original` at the start of the new file, in place of the muxer's box of muxerSize bytes written at `start`
// (fileTypeStart); a gap left is a free box.
bool placeFileTypeBox(int fd, uint64_t start, uint64_t muxerSize, const std::string& original);

// The new MP4 file's sample descriptions (stsd) of its tracks replaced by the original's where they differ (the mp4
// muxer adds a bit rate box the file may not have had), when its movie box comes last, as the muxer writes it.
bool keepSampleDescriptions(int originalFd, int fd);

// The padding to ask of the FLAC muxer so that the new file's metadata blocks take as many bytes as the original's
// will once keepFlacBlocks has put them back: the size of the blocks it does not write (padding, seek table,
// application data, cue sheet…), less the padding block's own header.
int flacPaddingFor(int originalFd);

// The new FLAC file's metadata blocks replaced by the original's in their order, but for the comments, which are
// the new file's. Moves the frames when the blocks' size differs. Stops, false, once cancel is set.
bool keepFlacBlocks(int originalFd, int fd, const std::atomic<bool>* cancel);

// The serial numbers of the Ogg streams in the order they begin, or empty when the pages cannot be read so.
std::vector<uint32_t> oggSerials(int fd);

// Gives the new Ogg file's streams the serial numbers `serials` (in the order they begin), every page's checksum
// made anew.
bool keepOggSerials(int fd, const std::vector<uint32_t>& serials, const std::atomic<bool>* cancel);

} // namespace kvr::engine
