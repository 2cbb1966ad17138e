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
// Memory: static storage, INDEX_CAPACITY entries of 12 bytes and as many bucket words (4 MiB,
// touched only as far as the program's methods fill it). With more methods than that the
// index stays empty and every call takes the scan.
//
// Threads: the index is rebuilt in place, under the lock, while other threads may read it.
// Every word of it is read and written with relaxed atomic loads and stores (plain ones on
// every target); a reader that sees a half-built index at worst finds no confirmed entry and
// takes the slow path, which waits for the lock.
#include "pcindex.h"

#include <pthread.h>

#include "agent.h"

enum : uint32_t { INDEX_CAPACITY = 1u << 18 };

struct CodeStart {
    uint32_t start;       // the method's first pc
    uint32_t classNumber; // its class's place in the class table
    uint32_t methodNumber;
};

static CodeStart codeStarts[INDEX_CAPACITY];
// firstInBucket[b]: the number of entries whose start lies below bucket b's first pc, so that
// bucket b holds entries firstInBucket[b] to firstInBucket[b + 1] - 1.
static uint32_t firstInBucket[INDEX_CAPACITY + 1];

// What the index was built from and how its buckets divide the starts. indexedClasses is -1
// while the index matches no class table (before the first build, during a rebuild).
struct IndexShape {
    uint32_t indexedTable;  // the class table's VM address
    int32_t indexedClasses; // and its length
    uint32_t entries;
    uint32_t lowestStart;
    uint32_t bucketShift; // a pc's bucket: (pc - lowestStart) >> bucketShift
    uint32_t buckets;
};
static IndexShape shape = {0, -1, 0, 0, 0, 0};

// Held by the thread that rebuilds the index or scans the class table.
constinit static pthread_mutex_t indexLock = PTHREAD_MUTEX_INITIALIZER;

static uint32_t loadWord(const uint32_t *at) {
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}
static void storeWord(uint32_t *at, uint32_t value) {
    __atomic_store_n(at, value, __ATOMIC_RELAXED);
}
static int32_t loadSigned(const int32_t *at) {
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}
static void storeSigned(int32_t *at, int32_t value) {
    __atomic_store_n(at, value, __ATOMIC_RELAXED);
}

static CodeStart loadEntry(uint32_t k) {
    const CodeStart *e = &codeStarts[k];
    return {loadWord(&e->start), loadWord(&e->classNumber), loadWord(&e->methodNumber)};
}
static void storeEntry(uint32_t k, CodeStart value) {
    CodeStart *e = &codeStarts[k];
    storeWord(&e->start, value.start);
    storeWord(&e->classNumber, value.classNumber);
    storeWord(&e->methodNumber, value.methodNumber);
}

// Unsigned 32-bit, as VM addresses are: pc - code never wraps for a pc at or above the code.
static bool methodCovers(const MethodBlock *mb, uint32_t pc) {
    const uint32_t code = mb->code.addr;
    return mb->codeLength > 0 && code <= pc && pc - code < static_cast<uint32_t>(mb->codeLength);
}

// The live test of an entry: its class is in the table now, has that method, and the
// method's code covers pc.
static bool confirmed(CodeStart e, uint32_t pc, const VmPtr<ClassBlock> *classes, int nclasses) {
    if (e.classNumber >= static_cast<uint32_t>(nclasses))
        return false;
    const ClassBlock *cb = classes[e.classNumber];
    if (e.methodNumber >= cb->methodsCount)
        return false;
    return methodCovers(cb->methods.get() + e.methodNumber, pc);
}

// The last entry whose start is at or below pc, or -1 when there is none. Every index read
// is kept inside the arrays, whatever a concurrent rebuild left in them.
static int32_t lastStartAtOrBelow(uint32_t pc) {
    const uint32_t entries = loadWord(&shape.entries);
    const uint32_t lowest = loadWord(&shape.lowestStart);
    if (entries == 0 || entries > INDEX_CAPACITY || pc < lowest)
        return -1;
    const uint32_t bucket = (pc - lowest) >> (loadWord(&shape.bucketShift) & 31);
    if (bucket >= loadWord(&shape.buckets) || bucket >= INDEX_CAPACITY)
        return static_cast<int32_t>(entries - 1); // beyond the last bucket: beyond every start
    uint32_t lo = loadWord(&firstInBucket[bucket]);
    uint32_t hi = loadWord(&firstInBucket[bucket + 1]);
    if (hi > entries)
        hi = entries;
    if (lo > hi)
        lo = hi;
    // The first entry of the bucket above pc; the one before it is the answer, in this
    // bucket or the last of an earlier one.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (loadWord(&codeStarts[mid].start) <= pc)
            lo = mid + 1;
        else
            hi = mid;
    }
    return static_cast<int32_t>(lo) - 1;
}

static bool isIndexOf(const VmPtr<ClassBlock> *classes, int nclasses) {
    return loadSigned(&shape.indexedClasses) == nclasses &&
           loadWord(&shape.indexedTable) == vm_addr(classes);
}

// The index's answer, confirmed: true only when an entry's method covers pc now.
static bool indexedBytecode(uint32_t pc, const VmPtr<ClassBlock> *classes, int nclasses) {
    if (!isIndexOf(classes, nclasses))
        return false;
    const int32_t k = lastStartAtOrBelow(pc);
    return k >= 0 && confirmed(loadEntry(static_cast<uint32_t>(k)), pc, classes, nclasses);
}

// The exact answer from the live records alone: every method of every class.
static bool scannedBytecode(uint32_t pc, const VmPtr<ClassBlock> *classes, int nclasses) {
    for (int c = 0; c < nclasses; c++) {
        const ClassBlock *cb = classes[c];
        const MethodBlock *methods = cb->methods;
        for (int i = 0; i < cb->methodsCount; i++) {
            if (methodCovers(&methods[i], pc))
                return true;
        }
    }
    return false;
}

// Heapsort by start: no memory beyond the index, and no case worse than n log n.
static void siftDown(uint32_t root, uint32_t n) {
    const CodeStart moving = loadEntry(root);
    for (;;) {
        uint32_t child = 2 * root + 1;
        if (child >= n)
            break;
        if (child + 1 < n &&
            loadWord(&codeStarts[child + 1].start) > loadWord(&codeStarts[child].start))
            child++;
        const CodeStart larger = loadEntry(child);
        if (larger.start <= moving.start)
            break;
        storeEntry(root, larger);
        root = child;
    }
    storeEntry(root, moving);
}

// A VM that allocates code as it loads classes lists it in order already: then no sort.
static bool sortedByStart(uint32_t n) {
    for (uint32_t k = 1; k < n; k++) {
        if (loadWord(&codeStarts[k - 1].start) > loadWord(&codeStarts[k].start))
            return false;
    }
    return true;
}

static void sortByStart(uint32_t n) {
    if (sortedByStart(n))
        return;
    for (uint32_t i = n / 2; i-- > 0;)
        siftDown(i, n);
    for (uint32_t i = n; i-- > 1;) {
        const CodeStart top = loadEntry(0);
        storeEntry(0, loadEntry(i));
        storeEntry(i, top);
        siftDown(0, i);
    }
}

// Lists every method with code; false when there are more than the index holds.
static bool listCodeStarts(const VmPtr<ClassBlock> *classes, int nclasses, uint32_t *n) {
    *n = 0;
    for (int c = 0; c < nclasses; c++) {
        const ClassBlock *cb = classes[c];
        const MethodBlock *methods = cb->methods;
        for (int i = 0; i < cb->methodsCount; i++) {
            if (methods[i].codeLength <= 0)
                continue;
            if (*n == INDEX_CAPACITY)
                return false;
            storeEntry((*n)++,
                       {methods[i].code.addr, static_cast<uint32_t>(c), static_cast<uint32_t>(i)});
        }
    }
    return true;
}

// As many buckets as entries (a power of two), each covering an equal share of the range
// from the lowest start to the highest.
static void divideIntoBuckets(uint32_t n) {
    uint32_t buckets = 1;
    while (buckets < n)
        buckets *= 2;
    const uint32_t lowest = n > 0 ? loadWord(&codeStarts[0].start) : 0;
    const uint32_t span = n > 0 ? loadWord(&codeStarts[n - 1].start) - lowest : 0;
    uint32_t shift = 0;
    while (shift < 31 && (span >> shift) >= buckets)
        shift++;
    uint32_t k = 0;
    for (uint32_t b = 0; b < buckets; b++) {
        const uint64_t bucketStart = lowest + (static_cast<uint64_t>(b) << shift);
        while (k < n && loadWord(&codeStarts[k].start) < bucketStart)
            k++;
        storeWord(&firstInBucket[b], k);
    }
    storeWord(&firstInBucket[buckets], n);
    storeWord(&shape.lowestStart, lowest);
    storeWord(&shape.bucketShift, shift);
    storeWord(&shape.buckets, buckets);
}

// Under the lock. Readers meanwhile see an index of no class table and take the slow path.
static void rebuildIndex(const VmPtr<ClassBlock> *classes, int nclasses) {
    storeSigned(&shape.indexedClasses, -1);
    uint32_t n = 0;
    if (!listCodeStarts(classes, nclasses, &n))
        n = 0; // too many methods: every call scans
    sortByStart(n);
    divideIntoBuckets(n);
    storeWord(&shape.entries, n);
    storeWord(&shape.indexedTable, vm_addr(classes));
    storeSigned(&shape.indexedClasses, nclasses);
}

// The slow path: the index brought up to date with the class table, asked again, and a
// refusal decided by the scan. A scan that finds what an up-to-date index missed means the
// table changed at the same address and length (a class replaced): the index is rebuilt.
static bool checkedUnderLock(uint32_t pc) {
    pthread_mutex_lock(&indexLock);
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
        if (!rebuilt)
            rebuildIndex(classes, nclasses);
    }
    pthread_mutex_unlock(&indexLock);
    return found;
}

bool isLoadedBytecode(uint32_t pc) {
    if (indexedBytecode(pc, get_binclasses(), get_nbinclasses()))
        return true;
    return checkedUnderLock(pc);
}
