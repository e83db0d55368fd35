#pragma once

#include <cstddef>
#include <cstdint>

namespace kvr::engine {

enum class Utf16Order { None, LittleEndian, BigEndian };

// How a reader takes 8-bit text that is not UTF-8.
enum class OtherEightBit {
    // As Windows-1252 (subtitle files): such text without a NUL byte stays 8-bit.
    CodePage,
    // It takes UTF-8 alone (playlist files): such text may be UTF-16 of names in CJK or Hangul alone.
    Unread,
};

// Whether text that starts without a byte-order mark is UTF-16, and in which byte order, judged from its first
// bytes. UTF-8 text (any text without a NUL byte that reads as UTF-8) is never taken for UTF-16.
Utf16Order unmarkedUtf16(const uint8_t* data, size_t size, OtherEightBit other);

} // namespace kvr::engine
