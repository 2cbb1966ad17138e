// The VM heap: one mapping below 2 GiB, a bump allocator with mark and release.
//
// Under AddressSanitizer the whole mapping starts poisoned and each allocation unpoisons
// exactly its own bytes, so the gaps between allocations are redzones: a read one word past
// an object, array, frame or method's code is reported instead of landing in a neighbour.
//
// Allocation takes no lock: each call claims its bytes by moving the arena's top with one
// compare-and-swap, so the objects every datagram receive makes cost no lock round trips.
// A release moves the top back the same way, after poisoning what it gives up.
#include <sys/mman.h>

#include <atomic>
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
    uint8_t *base = nullptr; // set once, when the heap is mapped
    size_t size = 0;
    std::atomic<size_t> top{0}; // bytes claimed; the next allocation starts a redzone above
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

void map_heap() {
    const size_t total = sizeof(void *) == 8 ? size_t(1) << 30 : size_t(384) << 20;
    auto *base = static_cast<uint8_t *>(map_below_2g(total));
    ASAN_POISON_MEMORY_REGION(base, total);
    permanent.base = base;
    permanent.size = kPermanentBytes;
    heap.base = base + kPermanentBytes;
    heap.size = total - kPermanentBytes;
}

// Maps the heap on the first call from any thread; later calls only test the guard.
void ensure_mapped() {
    static const bool mapped = (map_heap(), true);
    (void)mapped;
}

// Where a region goes when the arena's top is at `top`.
size_t region_at(size_t top, size_t align, size_t misalign) {
    return align_up(top + kRedzone, align) + misalign;
}

// From the start of a region of `bytes` to the start of the next one in a row: the same
// wherever the row lands, since each start is aligned alike.
size_t region_step(size_t bytes, size_t align, size_t misalign) {
    return align_up(misalign + bytes + kRedzone, align);
}

// Claims n regions in one step, laid out as n allocations in a row would be, each after its
// redzone. The claim is acquire-release, as the lock it replaces was: a thread that reuses
// released bytes sees every write made to them before the release. One memset zeroes the
// regions and the redzones between them, which are then poisoned again. Inlined, so that the
// object path (alloc_row) has its alignment as a constant.
[[gnu::always_inline]] inline void claim_row(Arena &a, size_t n, const size_t *bytes, size_t align,
                                             size_t misalign, void **out, bool zeroed = true) {
    ensure_mapped();
    size_t span = bytes[n - 1];
    for (size_t i = 0; i + 1 < n; i++)
        span += region_step(bytes[i], align, misalign);
    size_t top = a.top.load(std::memory_order_relaxed);
    size_t first = 0;
    do {
        first = region_at(top, align, misalign);
        if (first + span + kRedzone > a.size) {
            std::fprintf(stderr, "host VM: heap exhausted\n");
            std::abort();
        }
    } while (!a.top.compare_exchange_weak(top, first + span, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
    uint8_t *p = a.base + first;
    ASAN_UNPOISON_MEMORY_REGION(p, span);
    if (zeroed)
        std::memset(p, 0, span);
    for (size_t i = 0; i < n; i++) {
        out[i] = p;
        if (i + 1 < n) {
            const size_t step = region_step(bytes[i], align, misalign);
            ASAN_POISON_MEMORY_REGION(p + bytes[i], step - bytes[i]);
            p += step;
        }
    }
}

void *arena_alloc(Arena &a, size_t bytes, size_t align, size_t misalign) {
    void *p = nullptr;
    claim_row(a, 1, &bytes, align, misalign, &p);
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
void alloc_row(size_t n, const size_t *bytes, void **out, bool zeroed) {
    claim_row(heap, n, bytes, 8, 0, out, zeroed);
}
void *alloc_permanent(size_t bytes) {
    return arena_alloc(permanent, bytes, 8, 0);
}

const char *intern(std::string_view text) {
    auto *p = static_cast<char *>(alloc(text.size() + 1));
    std::memcpy(p, text.data(), text.size());
    return p;
}

size_t heap_top() {
    return heap.top.load(std::memory_order_acquire);
}

// Poisons before it lowers the top, so that an allocation which then claims the bytes again
// unpoisons them after the poisoning, never before. (An allocation racing the release itself
// made an object the release frees: the caller's mistake, as it was under a lock.)
void heap_release_to(size_t top) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    size_t old = heap.top.load(std::memory_order_acquire);
    do {
        if (top >= old)
            return;
        ASAN_POISON_MEMORY_REGION(heap.base + top, old - top);
    } while (!heap.top.compare_exchange_weak(old, top, std::memory_order_acq_rel,
                                             std::memory_order_acquire));
}

size_t heap_used() {
    return heap_top();
}

bool heap_at_or_above(const void *p, size_t top) {
    const auto *b = static_cast<const uint8_t *>(p);
    return heap.base != nullptr && b >= heap.base + top && b < heap.base + heap.size;
}

bool in_vm_memory(const void *p) {
    const auto *b = static_cast<const uint8_t *>(p);
    return permanent.base != nullptr && b >= permanent.base &&
           b < permanent.base + permanent.size + heap.size;
}

} // namespace hostvm
