#include "engine/internal/LibassMemory.h"

#include <ass/ass.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <link.h>
#include <malloc.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace kvr::engine::internal {
namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);

// What libass's imports pointed at before: the allocator the process uses (the C library's, or a sanitizer's).
std::atomic<MallocFn> realMalloc { nullptr };
std::atomic<CallocFn> realCalloc { nullptr };
std::atomic<ReallocFn> realRealloc { nullptr };
std::atomic<FreeFn> realFree { nullptr };
std::atomic<bool> installed { false };

thread_local LibassAccount* current = nullptr;

void charge(LibassAccount& account, int64_t bytes)
{
    account.held = std::max<int64_t>(0, account.held + bytes);
    account.peak = std::max(account.peak, account.held);
}

// Whether a block of `bytes` more may be had; a refusal is noted.
bool admit(LibassAccount& account, size_t bytes)
{
    if (account.cap <= 0 || bytes < kLibassRefusableBlock
        || account.held + int64_t(std::min<size_t>(bytes, INT64_MAX / 2)) <= account.cap)
        return true;
    account.refused = true;
    return false;
}

void* countedMalloc(size_t size)
{
    LibassAccount* account = current;
    if (!account)
        return realMalloc.load(std::memory_order_relaxed)(size);
    if (!admit(*account, size))
        return nullptr;
    void* block = realMalloc.load(std::memory_order_relaxed)(size);
    if (block)
        charge(*account, int64_t(malloc_usable_size(block)));
    return block;
}

void* countedCalloc(size_t count, size_t size)
{
    LibassAccount* account = current;
    size_t bytes = 0;
    if (!account || __builtin_mul_overflow(count, size, &bytes))
        return realCalloc.load(std::memory_order_relaxed)(count, size);
    if (!admit(*account, bytes))
        return nullptr;
    void* block = realCalloc.load(std::memory_order_relaxed)(count, size);
    if (block)
        charge(*account, int64_t(malloc_usable_size(block)));
    return block;
}

void* countedRealloc(void* block, size_t size)
{
    LibassAccount* account = current;
    if (!account)
        return realRealloc.load(std::memory_order_relaxed)(block, size);
    const size_t before = block ? malloc_usable_size(block) : 0;
    void* moved = realRealloc.load(std::memory_order_relaxed)(block, size);
    if (moved)
        charge(*account, int64_t(malloc_usable_size(moved)) - int64_t(before));
    else if (size == 0)
        charge(*account, -int64_t(before));
    return moved;
}

void countedFree(void* block)
{
    LibassAccount* account = current;
    if (account && block)
        charge(*account, -int64_t(malloc_usable_size(block)));
    realFree.load(std::memory_order_relaxed)(block);
}

struct Patch {
    const char* name;
    void* wrapper;
};

// The loaded object holding `address`, found among the program's objects.
struct Found {
    const void* address = nullptr;
    const dl_phdr_info* info = nullptr;
    dl_phdr_info copy {};
};

bool insideObject(const dl_phdr_info& object, const void* address)
{
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = object.dlpi_phdr[i];
        const uintptr_t begin = object.dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && at >= begin && at < begin + ph.p_memsz)
            return true;
    }
    return false;
}

int findObject(dl_phdr_info* info, size_t, void* data)
{
    auto* found = static_cast<Found*>(data);
    if (!insideObject(*info, found->address))
        return 0;
    found->copy = *info;
    found->info = &found->copy;
    return 1;
}

// The dynamic loader has relocated most address entries of the dynamic section in place; an entry it left alone is
// still relative to the object's base.
uintptr_t dynamicAddress(uintptr_t base, ElfW(Addr) value)
{
    return value < base ? base + value : value;
}

// What patchImports reads of an object's dynamic section: its symbols, their names, and its two relocation tables
// (the lazy one for calls, the other for addresses taken).
struct DynamicTables {
    const ElfW(Sym) * symbols = nullptr;
    const char* names = nullptr;
    const ElfW(Rela) * tables[2] = { nullptr, nullptr };
    size_t sizes[2] = { 0, 0 };
    uintptr_t relroBegin = 0;
    uintptr_t relroEnd = 0;
};

bool readDynamic(const dl_phdr_info& object, DynamicTables& out)
{
    const uintptr_t base = object.dlpi_addr;
    const ElfW(Dyn)* dynamic = nullptr;
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = object.dlpi_phdr[i];
        if (ph.p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
        if (ph.p_type == PT_GNU_RELRO) {
            out.relroBegin = base + ph.p_vaddr;
            out.relroEnd = out.relroBegin + ph.p_memsz;
        }
    }
    for (const ElfW(Dyn)* d = dynamic; d && d->d_tag != DT_NULL; ++d) {
        const uintptr_t address = dynamicAddress(base, d->d_un.d_ptr);
        switch (d->d_tag) {
        case DT_SYMTAB:
            out.symbols = reinterpret_cast<const ElfW(Sym)*>(address);
            break;
        case DT_STRTAB:
            out.names = reinterpret_cast<const char*>(address);
            break;
        case DT_JMPREL:
            out.tables[0] = reinterpret_cast<const ElfW(Rela)*>(address);
            break;
        case DT_PLTRELSZ:
            out.sizes[0] = d->d_un.d_val;
            break;
        case DT_RELA:
            out.tables[1] = reinterpret_cast<const ElfW(Rela)*>(address);
            break;
        case DT_RELASZ:
            out.sizes[1] = d->d_un.d_val;
            break;
        default:
            break;
        }
    }
    return out.symbols && out.names;
}

const Patch kPatches[] = {
    { "malloc", reinterpret_cast<void*>(&countedMalloc) },
    { "calloc", reinterpret_cast<void*>(&countedCalloc) },
    { "realloc", reinterpret_cast<void*>(&countedRealloc) },
    { "free", reinterpret_cast<void*>(&countedFree) },
};

// Points every import slot of `object` for the four functions at its wrapper, keeping the address found there as
// the real function. True when all four were found and every slot was written.
bool patchImports(const dl_phdr_info& object)
{
    DynamicTables dyn;
    if (!readDynamic(object, dyn))
        return false;
    void* originals[std::size(kPatches)] = {};
    struct Slot {
        void** at;
        size_t patch;
    };
    Slot slots[16];
    size_t slotCount = 0;
    for (int t = 0; t < 2; ++t) {
        for (size_t i = 0; dyn.tables[t] && i < dyn.sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& r = dyn.tables[t][i];
            const auto type = ELF64_R_TYPE(r.r_info);
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT)
                continue;
            const char* name = dyn.names + dyn.symbols[ELF64_R_SYM(r.r_info)].st_name;
            for (size_t p = 0; p < std::size(kPatches); ++p) {
                if (std::strcmp(name, kPatches[p].name) != 0 || slotCount == std::size(slots))
                    continue;
                auto** at = reinterpret_cast<void**>(object.dlpi_addr + r.r_offset);
                if (!originals[p])
                    originals[p] = *at;
                slots[slotCount++] = { at, p };
            }
        }
    }
    if (std::find(std::begin(originals), std::end(originals), nullptr) != std::end(originals))
        return false;
    // A slot not yet bound (lazy binding) still points into the object's own stubs: the loader would overwrite
    // the wrapper at the first call and the "real" function would lead back into the wrapper.
    for (void* original : originals)
        if (insideObject(object, original))
            return false;
    realMalloc = reinterpret_cast<MallocFn>(originals[0]);
    realCalloc = reinterpret_cast<CallocFn>(originals[1]);
    realRealloc = reinterpret_cast<ReallocFn>(originals[2]);
    realFree = reinterpret_cast<FreeFn>(originals[3]);
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    for (size_t i = 0; i < slotCount; ++i) {
        const auto at = reinterpret_cast<uintptr_t>(slots[i].at);
        const bool readOnly = at >= dyn.relroBegin && at < dyn.relroEnd;
        void* pageStart = reinterpret_cast<void*>(at & ~(page - 1));
        if (readOnly && ::mprotect(pageStart, page, PROT_READ | PROT_WRITE) != 0)
            return false;
        // One aligned pointer store: a libass call on another thread meanwhile takes the old function or the new,
        // and both hand blocks to the same allocator.
        __atomic_store_n(slots[i].at, kPatches[slots[i].patch].wrapper, __ATOMIC_RELEASE);
        if (readOnly)
            ::mprotect(pageStart, page, PROT_READ);
    }
    return true;
}

void install()
{
    Found found;
    found.address = reinterpret_cast<const void*>(&ass_library_init);
    if (dl_iterate_phdr(findObject, &found) == 0 || !found.info || !patchImports(*found.info)) {
        spdlog::warn("Subtitles: libass's memory cannot be counted here; its use is bounded by the text alone");
        return;
    }
    installed = true;
}

std::once_flag installOnce;

} // namespace

LibassMeter::LibassMeter(LibassAccount& account)
    : outer(current)
{
    std::call_once(installOnce, install);
    current = &account;
}

LibassMeter::~LibassMeter()
{
    current = outer;
}

bool libassMeterAvailable()
{
    std::call_once(installOnce, install);
    return installed;
}

} // namespace kvr::engine::internal
