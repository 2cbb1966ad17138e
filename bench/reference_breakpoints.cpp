// The breakpoint benchmark's references (reference.h): the unvalidated test-and-stores; the
// same after a plain scan of every loaded method; after a lookup in an index of code starts
// made with std::sort, confirmed against the class table; and a refusal after one scan.
// Compiled with the trimmed libraries' flags.
#include "reference.h"

#include <algorithm>
#include <vector>

namespace reference {

namespace {

constexpr uint8_t kBreakpointOpcode = 202;

bool isBytecode(uint32_t pc) {
    const VmPtr<ClassBlock> *classes = get_binclasses();
    const int n = get_nbinclasses();
    for (int c = 0; c < n; c++) {
        const ClassBlock *cb = classes[c];
        const MethodBlock *methods = cb->methods;
        for (int i = 0; i < cb->methodsCount; i++) {
            const uint32_t code = methods[i].code.addr;
            if (code <= pc && pc < code + static_cast<uint32_t>(methods[i].codeLength))
                return true;
        }
    }
    return false;
}

// The byte at pc becomes `to` if it is (planted) or is not (!planted) the breakpoint opcode.
bool swapOpcode(uint8_t *pc, bool planted, uint8_t to, uint8_t *old) {
    uint8_t seen = __atomic_load_n(pc, __ATOMIC_RELAXED);
    do {
        if ((seen == kBreakpointOpcode) != planted)
            return false;
    } while (
        !__atomic_compare_exchange_n(pc, &seen, to, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    *old = seen;
    return true;
}

struct Start {
    uint32_t pc, cls, method;
};

// The index: every method's code start, sorted, with the table it was made from, and a
// bucket table of as many buckets as starts (a power of two) over their range.
struct Index {
    const VmPtr<ClassBlock> *table = nullptr;
    int classes = -1;
    std::vector<Start> starts;
    std::vector<uint32_t> first; // first[b]: the starts below bucket b
    uint32_t lowest = 0, shift = 0;
} index;

bool covers(const MethodBlock *mb, uint32_t pc) {
    const uint32_t code = mb->code.addr;
    return mb->codeLength > 0 && code <= pc && pc - code < static_cast<uint32_t>(mb->codeLength);
}

bool indexed(uint32_t pc) {
    const VmPtr<ClassBlock> *classes = get_binclasses();
    const int n = get_nbinclasses();
    if (classes != index.table || n != index.classes || index.starts.empty() || pc < index.lowest)
        return false;
    const uint32_t b = (pc - index.lowest) >> index.shift;
    const Start *lo, *hi;
    if (b + 1 < index.first.size()) {
        lo = index.starts.data() + index.first[b];
        hi = index.starts.data() + index.first[b + 1];
    } else {
        lo = hi = index.starts.data() + index.starts.size();
    }
    const Start *above =
        std::upper_bound(lo, hi, pc, [](uint32_t p, const Start &s) { return p < s.pc; });
    if (above == index.starts.data())
        return false;
    const Start &e = above[-1];
    if (e.cls >= static_cast<uint32_t>(n))
        return false;
    const ClassBlock *cb = classes[e.cls];
    return e.method < cb->methodsCount && covers(cb->methods.get() + e.method, pc);
}

} // namespace

REFERENCE_LOOP void rebuild_index() {
    index.table = get_binclasses();
    index.classes = get_nbinclasses();
    index.starts.clear();
    for (int c = 0; c < index.classes; c++) {
        const ClassBlock *cb = index.table[c];
        for (int i = 0; i < cb->methodsCount; i++) {
            if (cb->methods.get()[i].codeLength > 0)
                index.starts.push_back({cb->methods.get()[i].code.addr, static_cast<uint32_t>(c),
                                        static_cast<uint32_t>(i)});
        }
    }
    std::sort(index.starts.begin(), index.starts.end(),
              [](const Start &a, const Start &b) { return a.pc < b.pc; });
    const size_t n = index.starts.size();
    size_t buckets = 1;
    while (buckets < n)
        buckets *= 2;
    index.lowest = n > 0 ? index.starts.front().pc : 0;
    const uint32_t span = n > 0 ? index.starts.back().pc - index.lowest : 0;
    index.shift = 0;
    while (index.shift < 31 && (span >> index.shift) >= buckets)
        index.shift++;
    index.first.assign(buckets + 1, 0);
    size_t k = 0;
    for (size_t b = 0; b < buckets; b++) {
        const uint64_t start = index.lowest + (static_cast<uint64_t>(b) << index.shift);
        while (k < n && index.starts[k].pc < start)
            k++;
        index.first[b] = static_cast<uint32_t>(k);
    }
    index.first[buckets] = static_cast<uint32_t>(n);
}

REFERENCE_LOOP int32_t indexed_set_and_clr_breakpoint(uint32_t pc) {
    uint8_t old = 0, planted = 0;
    if (!indexed(pc) || !swapOpcode(vm_ptr<uint8_t>(pc), false, kBreakpointOpcode, &old))
        return -1;
    if (!indexed(pc) || !swapOpcode(vm_ptr<uint8_t>(pc), true, old, &planted))
        return -1;
    return old;
}

// The pair as the VM makes it: a call of each stub, through a pointer, args[1] the pc.
REFERENCE_LOOP Slot *indexed_set_stub(Slot *args, void *) {
    const uint32_t pc = args[1];
    uint8_t old = 0;
    if (!indexed(pc) || !swapOpcode(vm_ptr<uint8_t>(pc), false, kBreakpointOpcode, &old)) {
        SignalError(nullptr, INVALID_PC_EXCEPTION, nullptr);
        args[0] = static_cast<Slot>(-1);
    } else {
        args[0] = old;
    }
    return args + 1;
}

REFERENCE_LOOP Slot *indexed_clr_stub(Slot *args, void *) {
    const uint32_t pc = args[1];
    uint8_t planted = 0;
    if (!indexed(pc) ||
        !swapOpcode(vm_ptr<uint8_t>(pc), true, static_cast<uint8_t>(args[2] & 0xFF), &planted))
        SignalError(nullptr, INVALID_PC_EXCEPTION, nullptr);
    return args;
}

REFERENCE_LOOP int32_t refuse_after_scan(uint32_t pc) {
    if (isBytecode(pc))
        return 0;
    SignalError(nullptr, INVALID_PC_EXCEPTION, nullptr);
    return -1;
}

REFERENCE_LOOP int32_t set_and_clr_breakpoint(uint32_t pc) {
    uint8_t old = 0, planted = 0;
    if (!isBytecode(pc) || !swapOpcode(vm_ptr<uint8_t>(pc), false, kBreakpointOpcode, &old))
        return -1;
    if (!isBytecode(pc) || !swapOpcode(vm_ptr<uint8_t>(pc), true, old, &planted))
        return -1;
    return old;
}

REFERENCE_LOOP int32_t unvalidated_set_and_clr_breakpoint(uint32_t pc) {
    uint8_t old = 0, planted = 0;
    if (!swapOpcode(vm_ptr<uint8_t>(pc), false, kBreakpointOpcode, &old))
        return -1;
    if (!swapOpcode(vm_ptr<uint8_t>(pc), true, old, &planted))
        return -1;
    return old;
}

} // namespace reference
