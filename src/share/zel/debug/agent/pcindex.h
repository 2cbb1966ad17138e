// Whether a pc is bytecode of a method loaded now, at a cost that grows with the logarithm of
// the loaded methods at most (pcindex.cpp says how the index is made and kept).
//
// The lookup is here, inline, so that setBreakpoint and clrBreakpoint each make it without a
// call: out of line, the pair made two calls more, each with its register saves and reloads,
// and their return addresses and saved registers on the stack, which the interleaved
// benchmark showed as 3 to 5 ns of a 25 ns pair (1.25 to 1.32 times the tight reference; 1.02
// to 1.10 inline). Everything that writes the index, and the slow path, stays in pcindex.cpp.
#ifndef AGENT_PCINDEX_H
#define AGENT_PCINDEX_H

#include <stdint.h>

#include "agent.h"
#include "liveword.h"

struct CodeStart {
    uint32_t start;       // the method's first pc
    uint32_t classNumber; // its class's place in the class table
    uint32_t methodNumber;
};

// One mapping: this header, room entries, then room + 1 bucket words.
struct Region {
    uint32_t room; // a power of two: the entries and the buckets it holds at most
};

static inline CodeStart *entriesOf(Region *r) {
    return reinterpret_cast<CodeStart *>(r + 1);
}
// firstInBucket[b]: the number of entries whose start lies below bucket b's first pc, so that
// bucket b holds entries firstInBucket[b] to firstInBucket[b + 1] - 1.
static inline uint32_t *bucketsOf(Region *r) {
    return reinterpret_cast<uint32_t *>(entriesOf(r) + r->room);
}

// What the index was built from and how its buckets divide the starts. indexedClasses is -1
// while the index matches no class table (before the first build, during a rebuild, in a
// forked child). listsAll is 0 when no mapping could hold every method: then the index is
// empty, and a scan that finds a pc is no sign of a changed table. On a cache line of its
// own: readers share it, and only a rebuild writes it.
struct alignas(64) IndexShape {
    uint32_t indexedTable;  // the class table's VM address
    int32_t indexedClasses; // and its length
    uint32_t entries;
    uint32_t lowestStart;
    uint32_t bucketShift; // a pc's bucket: (pc - lowestStart) >> bucketShift
    uint32_t buckets;
    uint32_t listsAll;
    Region *region; // published with a release store once its header is written
};

// No class table's at first. Hidden: the library's own, reached directly, not through the GOT.
constinit inline IndexShape indexShape
    __attribute__((visibility("hidden"))) = {0, -1, 0, 0, 0, 0, 0, nullptr};

static inline int32_t loadSigned(const int32_t *at) {
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}

static inline Region *publishedRegion() {
    return __atomic_load_n(&indexShape.region, __ATOMIC_ACQUIRE);
}

// Unsigned 32-bit, as VM addresses are: pc - code never wraps for a pc at or above the code,
// and a length of 0 or less covers nothing.
static inline bool codeCovers(const MethodBlock *mb, uint32_t pc) {
    const int32_t length = mb->codeLength;
    const uint32_t covered = length > 0 ? static_cast<uint32_t>(length) : 0;
    // pc - code wraps to a large offset for a pc below the code: one test of both ends, the
    // one a scan makes for nearly every method.
    return pc - mb->code.addr < covered;
}

// The live test of an entry: its class is in the table now, has that method, and the
// method's code covers pc.
__attribute__((always_inline)) static inline bool
confirmed(const CodeStart *e, uint32_t pc, const VmPtr<ClassBlock> *classes, int nclasses) {
    const uint32_t classNumber = liveWord(&e->classNumber);
    const uint32_t methodNumber = liveWord(&e->methodNumber);
    if (classNumber >= static_cast<uint32_t>(nclasses))
        return false;
    const ClassBlock *cb = classes[classNumber];
    if (methodNumber >= cb->methodsCount)
        return false;
    return codeCovers(cb->methods.get() + methodNumber, pc);
}

// The last entry of r whose start is at or below pc, or null when there is none. Every read
// is kept inside r, whatever a concurrent rebuild left in the indexShape.
__attribute__((always_inline)) static inline const CodeStart *lastStartAtOrBelow(Region *r,
                                                                                 uint32_t pc) {
    CodeStart *starts = entriesOf(r);
    const uint32_t *firstInBucket = bucketsOf(r);
    const uint32_t entries = liveWord(&indexShape.entries);
    const uint32_t lowest = liveWord(&indexShape.lowestStart);
    if (entries == 0 || entries > r->room || pc < lowest)
        return nullptr;
    const uint32_t bucket = (pc - lowest) >> (liveWord(&indexShape.bucketShift) & 31);
    if (bucket >= liveWord(&indexShape.buckets) || bucket >= r->room)
        return &starts[entries - 1]; // beyond the last bucket: beyond every start
    uint32_t lo = liveWord(&firstInBucket[bucket]);
    uint32_t hi = liveWord(&firstInBucket[bucket + 1]);
    hi = hi < entries ? hi : entries;
    lo = lo < hi ? lo : hi;
    // The first entry of the bucket above pc; the one before it is the answer, in this
    // bucket or the last of an earlier one.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (liveWord(&starts[mid].start) <= pc)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > 0 ? &starts[lo - 1] : nullptr;
}

static inline bool isIndexOf(const VmPtr<ClassBlock> *classes, int nclasses) {
    return loadSigned(&indexShape.indexedClasses) == nclasses &&
           liveWord(&indexShape.indexedTable) == vm_addr(classes);
}

// The index's answer, confirmed: true only when an entry's method covers pc now.
__attribute__((always_inline)) static inline bool
indexedBytecode(uint32_t pc, const VmPtr<ClassBlock> *classes, int nclasses) {
    if (!isIndexOf(classes, nclasses))
        return false;
    Region *r = publishedRegion();
    if (r == nullptr)
        return false;
    const CodeStart *e = lastStartAtOrBelow(r, pc);
    return e != nullptr && confirmed(e, pc, classes, nclasses);
}

// The slow path (pcindex.cpp): the index brought up to date, a refusal decided by a scan.
bool checkedUnderLock(uint32_t pc);

// True when pc is a byte of the bytecode of a method of a class in the class table now. The
// slow path stays out of line, so that the lookup saves no registers for it.
__attribute__((always_inline)) static inline bool isLoadedBytecode(uint32_t pc) {
    const VmPtr<ClassBlock> *classes = get_binclasses();
    const int nclasses = get_nbinclasses();
    if (indexedBytecode(pc, classes, nclasses))
        return true;
    return checkedUnderLock(pc);
}

#endif
