// The breakpoint benchmark's references (reference.h): the unvalidated test-and-stores, and
// the same after a plain scan of every loaded method, compiled with the trimmed libraries'
// flags.
#include "reference.h"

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

} // namespace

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
