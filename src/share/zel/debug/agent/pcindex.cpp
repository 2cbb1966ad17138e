// Whether a pc is bytecode of a loaded method, without walking every method on each call.
//
// The index is a hint, never the answer. It lists where each method's code starts (with the
// method's place in the class table: class number, method number), sorted by start, and a
// bucket table over the range of starts that narrows the search to the few entries of one
// bucket (a binary search among them when many share it). A pc is accepted only when the
// method its entry names, read from the class table as it is now, covers it; everything else
// (no entry, an entry that no longer fits, a class table of another address or length than
// the one indexed) goes to the slow path, which under a lock rebuilds the index when the class
// table changed and decides a refusal by walking every loaded method, as the agent always
// did. So an acceptance rests on the live records, and a refusal on a scan of them.
//
// Memory: the index lives in an anonymous mapping (no heap of the C library's) that holds
// room for a power of two of entries, 1,024 at first: 12 bytes an entry and a bucket word per
// entry of room, 16 bytes of address space per entry of room, of which a program touches the
// entries it lists and as many bucket words as the power of two at or above them (12 to 20
// bytes a method). A program that outgrows its mapping gets one of the next power of two at or
// above its methods; the superseded one stays mapped, since a reader may still be in it, and
// all of those together are smaller than the last one. Nothing is ever unmapped: at exit, and
// at an unload, another thread may still be reading (an unload leaves the mappings behind: the
// index's size each time). When no mapping can be had (the address space is full), the index stays
// empty for that class table and each call decides by one scan, rebuilding nothing until the table
// changes.
//
// Threads: readers take no lock. The index is rebuilt in place, under the lock, while other
// threads may read it; every word of it is read and written with relaxed atomic loads and
// stores (plain ones on every target). A reader that sees a half-built index at worst finds
// no confirmed entry and takes the slow path. Every read stays inside the mapping the reader
// found published. No thread waits for the lock: one that finds it taken decides by a scan.
// Nothing done under it is a cancellation point, and a child forked while another thread held
// it takes it over (adoptLock).
#include "pcindex.h"

#include <sys/mman.h>
#include <unistd.h>

enum : uint32_t {
    FIRST_ROOM = 1u << 10,
    // Beyond this, 16 bytes an entry no longer fit a 32-bit size: no mapping is tried.
    LAST_ROOM = 1u << 27,
};

// The index's lock, held by the thread that rebuilds the index or scans the class table with
// it, and never waited for: a thread that finds it taken decides by a scan of its own. On a
// line of its own, so that taking it does not take the readers' line from them. Bytes taken by
// test-and-set, which every target has (SPARC V8's ldstub among them).
struct alignas(64) IndexLock {
    uint8_t taken;
    uint8_t adopting;    // while a thread of a forked child frees what it inherited
    uint32_t ownProcess; // the process whose threads take the lock: 0 at first
};
static IndexLock indexLock = {0, 0, 0};

// In a child forked while another thread held the lock, that thread is not there to let it go,
// and the index it was rebuilding may be half made. The first thread of a process to want the
// lock frees it and marks the index stale, once (the check is made again after the claim, so
// a thread that read the old process late changes nothing); a thread that meets another one
// doing so scans this time.
static bool adoptLock(uint32_t self) {
    if (__atomic_test_and_set(&indexLock.adopting, __ATOMIC_ACQUIRE))
        return false;
    if (__atomic_load_n(&indexLock.ownProcess, __ATOMIC_RELAXED) != self) {
        __atomic_clear(&indexLock.taken, __ATOMIC_RELAXED);
        __atomic_store_n(&indexShape.indexedClasses, -1, __ATOMIC_RELAXED);
        __atomic_store_n(&indexLock.ownProcess, self, __ATOMIC_RELEASE);
    }
    __atomic_clear(&indexLock.adopting, __ATOMIC_RELEASE);
    return true;
}

static bool tryTakeIndexLock() {
    const uint32_t self = static_cast<uint32_t>(getpid());
    if (__atomic_load_n(&indexLock.ownProcess, __ATOMIC_ACQUIRE) != self && !adoptLock(self))
        return false;
    return !__atomic_test_and_set(&indexLock.taken, __ATOMIC_ACQUIRE);
}

static void releaseIndexLock() {
    __atomic_clear(&indexLock.taken, __ATOMIC_RELEASE);
}

static void storeSigned(int32_t *at, int32_t value) {
    __atomic_store_n(at, value, __ATOMIC_RELAXED);
}

static CodeStart loadEntry(const CodeStart *e) {
    return {liveWord(&e->start), liveWord(&e->classNumber), liveWord(&e->methodNumber)};
}
static void storeEntry(CodeStart *e, CodeStart value) {
    setLiveWord(&e->start, value.start);
    setLiveWord(&e->classNumber, value.classNumber);
    setLiveWord(&e->methodNumber, value.methodNumber);
}

// The exact answer from the live records alone: every method of every class. Starts a cache
// line, so that where the linker puts it cannot split its loop across two.
__attribute__((aligned(64))) static bool
scannedBytecode(uint32_t pc, const VmPtr<ClassBlock> *classes, int nclasses) {
    for (int c = 0; c < nclasses; c++) {
        const ClassBlock *cb = classes[c];
        const MethodBlock *m = cb->methods;
        for (const MethodBlock *end = m + cb->methodsCount; m != end; m++) {
            if (codeCovers(m, pc))
                return true;
        }
    }
    return false;
}

// ---- sorting by start: an introsort (quicksort, insertion sort for short runs, heapsort
// where the quicksort goes too deep), so that no order of the code costs more than n log n.

static uint32_t startAt(const CodeStart *e) {
    return liveWord(&e->start);
}

static void swapEntries(CodeStart *a, CodeStart *b) {
    const CodeStart held = loadEntry(a);
    storeEntry(a, loadEntry(b));
    storeEntry(b, held);
}

static void siftDown(CodeStart *v, uint32_t root, uint32_t n) {
    const CodeStart moving = loadEntry(&v[root]);
    for (;;) {
        uint32_t child = 2 * root + 1;
        if (child >= n)
            break;
        if (child + 1 < n && startAt(&v[child + 1]) > startAt(&v[child]))
            child++;
        const CodeStart larger = loadEntry(&v[child]);
        if (larger.start <= moving.start)
            break;
        storeEntry(&v[root], larger);
        root = child;
    }
    storeEntry(&v[root], moving);
}

static void heapSort(CodeStart *v, uint32_t n) {
    for (uint32_t i = n / 2; i-- > 0;)
        siftDown(v, i, n);
    for (uint32_t i = n; i-- > 1;) {
        swapEntries(&v[0], &v[i]);
        siftDown(v, 0, i);
    }
}

static void insertionSort(CodeStart *v, uint32_t n) {
    for (uint32_t i = 1; i < n; i++) {
        const CodeStart moving = loadEntry(&v[i]);
        uint32_t j = i;
        for (; j > 0 && startAt(&v[j - 1]) > moving.start; j--)
            storeEntry(&v[j], loadEntry(&v[j - 1]));
        storeEntry(&v[j], moving);
    }
}

// Orders the first, middle and last entries and gives the middle one's start: the pivot,
// with an entry at or below it at the front and one at or above it at the back, which stop
// the partition's scans without bounds tests.
static uint32_t medianOfThree(CodeStart *v, uint32_t n) {
    CodeStart *mid = &v[n / 2], *last = &v[n - 1];
    if (startAt(mid) < startAt(v))
        swapEntries(mid, v);
    if (startAt(last) < startAt(mid)) {
        swapEntries(last, mid);
        if (startAt(mid) < startAt(v))
            swapEntries(mid, v);
    }
    return startAt(mid);
}

// Hoare's partition around the median of three: entries [0, k) at or below the pivot,
// [k, n) at or above it, both parts non-empty.
static uint32_t partition(CodeStart *v, uint32_t n) {
    const uint32_t pivot = medianOfThree(v, n);
    uint32_t i = 0, j = n - 1;
    for (;;) {
        while (startAt(&v[++i]) < pivot) {
        }
        while (startAt(&v[--j]) > pivot) {
        }
        if (i >= j)
            return i;
        swapEntries(&v[i], &v[j]);
    }
}

enum : uint32_t { SHORT_RUN = 16 };

// Sorts v[0, n); depth: the partitions left before heapsort takes over. The shorter part is
// sorted by recursion, the longer by the loop, so the stack stays logarithmic.
static void introSort(CodeStart *v, uint32_t n, uint32_t depth) {
    while (n > SHORT_RUN) {
        if (depth-- == 0) {
            heapSort(v, n);
            return;
        }
        const uint32_t k = partition(v, n);
        if (k < n - k) {
            introSort(v, k, depth);
            v += k;
            n -= k;
        } else {
            introSort(v + k, n - k, depth);
            n = k;
        }
    }
    insertionSort(v, n);
}

// A VM that allocates code as it loads classes lists it in order already: then no sort.
static bool sortedByStart(const CodeStart *v, uint32_t n) {
    for (uint32_t k = 1; k < n; k++) {
        if (startAt(&v[k - 1]) > startAt(&v[k]))
            return false;
    }
    return true;
}

static void sortByStart(CodeStart *v, uint32_t n) {
    if (sortedByStart(v, n))
        return;
    uint32_t depth = 0;
    for (uint32_t m = n; m > 1; m /= 2)
        depth += 2;
    introSort(v, n, depth);
}

// ---- building

// Lists every method with code into r, as far as its room goes, and gives how many there are.
static uint32_t listCodeStarts(Region *r, const VmPtr<ClassBlock> *classes, int nclasses) {
    CodeStart *starts = entriesOf(r);
    uint32_t n = 0;
    for (int c = 0; c < nclasses; c++) {
        const ClassBlock *cb = classes[c];
        const MethodBlock *methods = cb->methods;
        for (int i = 0; i < cb->methodsCount; i++) {
            if (methods[i].codeLength <= 0)
                continue;
            if (n < r->room)
                storeEntry(&starts[n], {methods[i].code.addr, static_cast<uint32_t>(c),
                                        static_cast<uint32_t>(i)});
            n++;
        }
    }
    return n;
}

// A mapping with room for `entries` (a power of two in the rooms above), or null.
static Region *mapRegion(uint32_t room) {
    const size_t bytes = sizeof(Region) + static_cast<size_t>(room) * sizeof(CodeStart) +
                         (static_cast<size_t>(room) + 1) * sizeof(uint32_t);
    void *at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return nullptr;
    Region *r = static_cast<Region *>(at);
    r->room = room;
    return r;
}

// A region that holds n entries: the published one, or a new one of the next power of two at
// or above n, published in its place. Null when none can be mapped.
static Region *regionFor(uint32_t n) {
    Region *r = indexShape.region;
    if (r != nullptr && n <= r->room)
        return r;
    uint32_t room = r != nullptr ? r->room * 2 : FIRST_ROOM;
    while (room < n && room < LAST_ROOM)
        room *= 2;
    if (room < n)
        return nullptr;
    Region *grown = mapRegion(room);
    if (grown != nullptr)
        __atomic_store_n(&indexShape.region, grown, __ATOMIC_RELEASE);
    return grown;
}

// As many buckets as entries (a power of two), each covering an equal share of the range
// from the lowest start to the highest.
static void divideIntoBuckets(Region *r, uint32_t n) {
    const CodeStart *starts = entriesOf(r);
    uint32_t *firstInBucket = bucketsOf(r);
    uint32_t buckets = 1;
    while (buckets < n)
        buckets *= 2;
    const uint32_t lowest = n > 0 ? startAt(&starts[0]) : 0;
    const uint32_t span = n > 0 ? startAt(&starts[n - 1]) - lowest : 0;
    uint32_t shift = 0;
    while (shift < 31 && (span >> shift) >= buckets)
        shift++;
    uint32_t k = 0;
    for (uint32_t b = 0; b < buckets; b++) {
        const uint64_t bucketStart = lowest + (static_cast<uint64_t>(b) << shift);
        while (k < n && startAt(&starts[k]) < bucketStart)
            k++;
        setLiveWord(&firstInBucket[b], k);
    }
    setLiveWord(&firstInBucket[buckets], n);
    setLiveWord(&indexShape.lowestStart, lowest);
    setLiveWord(&indexShape.bucketShift, shift);
    setLiveWord(&indexShape.buckets, buckets);
}

// Under the lock. Readers meanwhile see an index of no class table and take the slow path.
// Lists into the published region; when the methods outgrow it, into a larger one. When no
// region can hold them, the index is left empty for this table (listsAll 0).
static void rebuildIndex(const VmPtr<ClassBlock> *classes, int nclasses) {
    storeSigned(&indexShape.indexedClasses, -1);
    Region *r = regionFor(FIRST_ROOM);
    uint32_t n = r != nullptr ? listCodeStarts(r, classes, nclasses) : 0;
    if (r != nullptr && n > r->room) {
        r = regionFor(n);
        // (The VM may have changed a class meanwhile: the second count decides.)
        n = r != nullptr ? listCodeStarts(r, classes, nclasses) : 0;
    }
    const bool listsAll = r != nullptr && n <= r->room;
    if (!listsAll)
        n = 0;
    setLiveWord(&indexShape.listsAll, listsAll ? 1 : 0);
    setLiveWord(&indexShape.entries, n);
    if (listsAll) {
        sortByStart(entriesOf(r), n);
        divideIntoBuckets(r, n);
    }
    setLiveWord(&indexShape.indexedTable, vm_addr(classes));
    storeSigned(&indexShape.indexedClasses, nclasses);
}

// The slow path: the index brought up to date with the class table, asked again, and a
// refusal decided by the scan. A scan that finds what an up-to-date, complete index missed
// means the table changed at the same address and length (a class replaced): the index is
// rebuilt. An index that could not list every method is not rebuilt for that: one scan. While
// another thread has the lock, the scan alone decides.
__attribute__((noinline, cold)) bool checkedUnderLock(uint32_t pc) {
    if (!tryTakeIndexLock())
        return scannedBytecode(pc, get_binclasses(), get_nbinclasses());
    const VmPtr<ClassBlock> *classes = get_binclasses();
    const int nclasses = get_nbinclasses();
    bool rebuilt = false;
    if (!isIndexOf(classes, nclasses)) {
        rebuildIndex(classes, nclasses);
        rebuilt = true;
    }
    bool found = indexedBytecode(pc, classes, nclasses);
    if (!found && scannedBytecode(pc, classes, nclasses)) {
        found = true;
        if (!rebuilt && liveWord(&indexShape.listsAll) != 0)
            rebuildIndex(classes, nclasses);
    }
    releaseIndexLock();
    return found;
}
