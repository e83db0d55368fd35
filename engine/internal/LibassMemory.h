#pragma once

#include <cstddef>
#include <cstdint>

namespace kvr::engine::internal {

// What libass holds on behalf of one renderer, as counted by the calls made under a LibassMeter. libass has no
// allocator of its own to plug in and says nothing of what it holds, so its imports of malloc, calloc, realloc and
// free are pointed at wrappers that keep this account for the thread inside a metered call. However a script spells
// what it asks for, what libass rasterises for it passes through here.
struct LibassAccount {
    // Net bytes libass allocated in metered calls; frees of blocks from before may take it below what it was, never
    // below 0.
    int64_t held = 0;
    // The highest `held` since the peak was last reset (tests and benches read it).
    int64_t peak = 0;
    // A new block (malloc, calloc) of at least kLibassRefusableBlock bytes that would take `held` beyond this is
    // refused, and libass leaves out what needed it (a glyph's bitmap, a blur, a mask), as it does when memory runs
    // out; 0 refuses nothing. A block that grows (realloc) is never refused: libass grows one array without checking.
    int64_t cap = 0;
    // A block was refused since the flag was last cleared.
    bool refused = false;
};

// Smaller blocks are never refused: libass uses some (a drawing's tokens) without checking. Every bitmap of a glyph
// the size of a few letters of text is larger, so no number of glyphs piles up more than the cap in bitmaps.
constexpr size_t kLibassRefusableBlock = 1024;

// Counts libass's allocations on this thread into `account` while it lives. Meters nest; the innermost counts.
class LibassMeter {
public:
    explicit LibassMeter(LibassAccount& account);
    ~LibassMeter();
    LibassMeter(const LibassMeter&) = delete;
    LibassMeter& operator=(const LibassMeter&) = delete;

private:
    LibassAccount* outer;
};

// Whether libass's allocations are counted (the wrappers are in place); they are put in place on first use of a
// meter. Where they cannot be (an unexpected build of libass), nothing is counted or refused.
bool libassMeterAvailable();

} // namespace kvr::engine::internal
