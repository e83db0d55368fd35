#pragma once

#include <cstddef>
#include <cstdint>

namespace kvr::engine {

enum class Utf16Order { None, LittleEndian, BigEndian };

// Whether text that starts without a byte-order mark is UTF-16, and in which byte order, judged from its first
// bytes. Text without a NUL byte is never taken for UTF-16, so UTF-8 is safe.
Utf16Order unmarkedUtf16(const uint8_t* data, size_t size);

} // namespace kvr::engine
