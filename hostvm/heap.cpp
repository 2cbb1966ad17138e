// The VM heap: one mapping below 2 GiB, a bump allocator with mark and release.
//
// Under AddressSanitizer the whole mapping starts poisoned and each allocation unpoisons
// exactly its own bytes, so the gaps between allocations are redzones: a read one word past
// an object, array, frame or method's code is reported instead of landing in a neighbour.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace hostvm {

namespace {

struct Arena {
    uint8_t *base = nullptr;
    size_t size = 0;
    size_t top = 0;
};

constexpr size_t kRedzone = 16;
constexpr uintptr_t kVmLimit = 0x80000000u; // no VM address crosses it
constexpr size_t kPermanentBytes = 32u << 20;

Arena permanent; // core classes, per-thread environments, the class table
Arena heap;      // everything a mark can release

size_t align_up(size_t v, size_t a) {
    return (v + a - 1) & ~(a - 1);
}

void *map_below_2g(size_t bytes) {
    static const uintptr_t candidates[] = {0x20000000, 0x30000000, 0x40000000, 0x10000000,
                                           0x50000000};
    for (uintptr_t want : candidates) {
        if (want + bytes > kVmLimit)
            continue;
        // mmap takes the address VM memory must lie at as a pointer made from a number.
        void *at = reinterpret_cast<void *>(want); // NOLINT(performance-no-int-to-ptr)
        void *p = mmap(at, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == at)
            return p;
        if (p != MAP_FAILED)
            munmap(p, bytes);
    }
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED && reinterpret_cast<uintptr_t>(p) + bytes <= kVmLimit)
        return p;
    std::fprintf(stderr, "host VM: cannot map the heap below 2 GiB\n");
    std::abort();
}

constexpr size_t kGuardBytes = 64u << 10; // a page on every target

uint8_t *guard = nullptr; // the last bytes of the mapping, never readable

void map_heap() {
    const size_t total = sizeof(void *) == 8 ? size_t(1) << 30 : size_t(384) << 20;
    auto *base = static_cast<uint8_t *>(map_below_2g(total));
    ASAN_POISON_MEMORY_REGION(base, total);
    permanent = {base, kPermanentBytes, 0};
    heap = {base + kPermanentBytes, total - kPermanentBytes - kGuardBytes, 0};
    guard = base + total - kGuardBytes;
    if (mprotect(guard, kGuardBytes, PROT_NONE) != 0)
        std::abort();
}

void *arena_alloc(Arena &a, size_t bytes, size_t align, size_t misalign) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    if (a.base == nullptr)
        map_heap();
    const size_t at = align_up(a.top + kRedzone, align) + misalign;
    if (at + bytes + kRedzone > a.size) {
        std::fprintf(stderr, "host VM: heap exhausted\n");
        std::abort();
    }
    uint8_t *p = a.base + at;
    a.top = at + bytes;
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
    std::memset(p, 0, bytes);
    return p;
}

} // namespace

std::recursive_mutex &vm_lock() {
    static std::recursive_mutex m;
    return m;
}

void *alloc(size_t bytes) {
    return arena_alloc(heap, bytes, 8, 0);
}
void *alloc_aligned(size_t bytes, size_t align) {
    return arena_alloc(heap, bytes, align, 0);
}
void *alloc_wide() {
    return arena_alloc(heap, 8, 8, 4);
}
void *alloc_permanent(size_t bytes) {
    return arena_alloc(permanent, bytes, 8, 0);
}

const char *intern(std::string_view text) {
    auto *p = static_cast<char *>(alloc(text.size() + 1));
    std::memcpy(p, text.data(), text.size());
    return p;
}

size_t heap_used() {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    return heap.top;
}

void heap_release_to(size_t top) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    if (top >= heap.top)
        return;
    ASAN_POISON_MEMORY_REGION(heap.base + top, heap.top - top);
    heap.top = top;
}

bool heap_at_or_above(const void *p, size_t top) {
    const auto *b = static_cast<const uint8_t *>(p);
    return heap.base != nullptr && b >= heap.base + top && b < heap.base + heap.size;
}

void *guarded_page() {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    if (guard == nullptr)
        map_heap();
    return guard;
}

bool in_vm_memory(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return permanent.base != nullptr && b >= permanent.base &&
           b < permanent.base + permanent.size + heap.size;
}

} // namespace hostvm
