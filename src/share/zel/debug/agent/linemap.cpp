// Mapping between source lines and pcs within one class, over its methods' line tables.
//
// A pc is the absolute address of a bytecode byte. The tables hold offsets from the method's
// code: sums are taken on the unsigned 32-bit addresses, comparisons of pcs are signed.
#include "classrecords.h"

static uint32_t pcAt(const MethodBlock *mb, int32_t offset) {
    return mb->code.addr + static_cast<uint32_t>(offset);
}

static int32_t signedPc(uint32_t pc) {
    return static_cast<int32_t>(pc);
}

// The last pc of entry k's code; for the last entry of the table, one past the method's
// code instead.
static uint32_t lineEndPc(const MethodBlock *mb, int32_t k) {
    if (k + 1 < mb->lineTableLength)
        return pcAt(mb, mb->lineTable.get()[k + 1].startPc) - 1;
    return pcAt(mb, mb->codeLength);
}

// The first entry carrying the line, methods in array order and entries in table order.
static bool findLine(const ClassBlock *cb, int32_t line, const MethodBlock **mb, int32_t *k) {
    for (int i = 0; i < cb->methodsCount; i++) {
        const MethodBlock *m = classMethod(cb, i);
        const LineNumberEntry *entries = m->lineTable;
        for (int32_t e = 0; e < m->lineTableLength; e++) {
            if (entries[e].line == line) {
                *mb = m;
                *k = e;
                return true;
            }
        }
    }
    return false;
}

Handle *zel_tools_debug_Agent_lineno2pc(Handle *, Handle *classObject, int32_t line) {
    setDebugState();
    const ClassBlock *cb = classObjectBlock(classObject);
    if (cb == nullptr)
        return nullptr;
    const MethodBlock *mb = nullptr;
    int32_t k = 0;
    if (!findLine(cb, line, &mb, &k))
        return nullptr;
    Handle *found = newDebuggerObject(LINE_NUMBER_CLASS, "agent: hline==0\n");
    if (found == nullptr)
        return nullptr;
    uint32_t *slots = object_slots(found);
    slots[LINE_DECLARING_CLASS] = handle_slot(classObject);
    slots[LINE_LINE] = static_cast<uint32_t>(line);
    slots[LINE_START_PC] = pcAt(mb, mb->lineTable.get()[k].startPc);
    slots[LINE_END_PC] = lineEndPc(mb, k);
    return found;
}

int32_t zel_tools_debug_Agent_method2pc(Handle *, Handle *classObject, int32_t index) {
    setDebugState();
    const ClassBlock *cb = classObjectBlock(classObject);
    if (cb == nullptr)
        return 0;
    if (index < 0 || index >= cb->methodsCount) {
        SignalError(nullptr, ILLEGAL_ACCESS_ERROR, "invalid slot index");
        return 0;
    }
    return signedPc(classMethod(cb, index)->code.addr);
}

// pc within the method's code, the pcs compared signed as the line mapping compares them
// (the breakpoint index's codeCovers compares addresses unsigned).
static bool codeHoldsSignedPc(const MethodBlock *mb, int32_t pc) {
    return signedPc(mb->code.addr) <= pc && pc < signedPc(pcAt(mb, mb->codeLength));
}

// Whether pc lies in the range from one entry's start pc up to the next one's.
static bool rangeHolds(int32_t start, int32_t next, int32_t pc) {
    return start <= pc && pc < next;
}

// The line of the first entry whose range holds pc: from the entry's own start up to the next
// entry's start, or for the last entry to the end of the code. Each entry's start pc is made
// once and carried into the next comparison. (Offsets would save the sum, but give another
// answer for a start whose sum with the code's address passes 2^31.) Two entries a step: one
// pointer step and one end test serve both, and each failed test falls through, so a step
// takes no branch but the one back. One entry a step, the loop's bookkeeping cost about as much
// as its tests: pc2lineno took 1.04-1.10 times the reference's time on a table of 10 entries
// and 0.91-1.02 on 100 to 10,000; two a step, 0.98-1.00 and 0.68-0.78.
static bool lineInMethod(const MethodBlock *mb, int32_t pc, int32_t *line) {
    const LineNumberEntry *entry = mb->lineTable;
    const LineNumberEntry *last = entry + (mb->lineTableLength - 1);
    const LineNumberEntry *pairsEnd = entry + ((last - entry) & ~1); // an even count before last
    const uint32_t code = mb->code.addr;
    int32_t start = signedPc(code + static_cast<uint32_t>(entry->startPc));
    for (; entry != pairsEnd; entry += 2) {
        const int32_t next = signedPc(code + static_cast<uint32_t>(entry[1].startPc));
        const int32_t after = signedPc(code + static_cast<uint32_t>(entry[2].startPc));
        if (rangeHolds(start, next, pc)) {
            *line = entry[0].line;
            return true;
        }
        if (rangeHolds(next, after, pc)) {
            *line = entry[1].line;
            return true;
        }
        start = after;
    }
    if (entry != last) { // one entry left before the last
        const int32_t next = signedPc(code + static_cast<uint32_t>(entry[1].startPc));
        if (rangeHolds(start, next, pc)) {
            *line = entry->line;
            return true;
        }
        start = next;
        entry++;
    }
    if (pc < start)
        return false;
    *line = entry->line; // the last entry: up to the end of the code
    return true;
}

// Starts a cache line, so that where the linker puts it does not move its loops across a line
// boundary from one build to the next: split across two lines, the entry loop once ran at
// about three quarters of its speed.
__attribute__((aligned(64))) int32_t zel_tools_debug_Agent_pc2lineno(Handle *, Handle *classObject,
                                                                     int32_t pc) {
    setDebugState();
    const ClassBlock *cb = classObjectBlock(classObject);
    if (cb == nullptr)
        return -1;
    for (int i = 0; i < cb->methodsCount; i++) {
        const MethodBlock *mb = classMethod(cb, i);
        int32_t line = 0;
        // Most methods of a class do not hold pc: expected, their test and step stay together
        // on the loop's straight path, with the entry search placed after it. Laid out the other
        // way round, the method loop spread over four cache lines and ran at two thirds of its
        // speed. The code range is tested first, as it is what turns those methods away: the
        // table's length is read only for the one that holds pc, and the loop is eight
        // instructions, in one cache line.
        if (__builtin_expect(codeHoldsSignedPc(mb, pc) && mb->lineTableLength > 0, 0) &&
            lineInMethod(mb, pc, &line))
            return line;
    }
    return -1;
}
