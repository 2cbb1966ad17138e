// Breakpoints and single stepping.
//
// A breakpoint is the opcode BREAKPOINT_OPCODE written over an instruction's opcode byte in
// place; the debugger keeps the opcode it replaced and hands it back to remove it. The agent
// keeps no table: the bytecode is the only record. Other VM threads may run the same method
// meanwhile, and several debugger threads may plant or remove at one pc, so each test and
// store is one indivisible step: a byte compare-and-swap where the processor has one, and on
// a processor without (SPARC V8 has only ldstub and swap) a read-test-store under a one-byte
// spin lock that ldstub takes. Either way the byte itself changes by one single-byte store,
// which is all a running interpreter can see.
#include "agent.h"
#include "pcindex.h"
#include "threads.h"

// The platform part's byte lock, where the processor has no byte compare-and-swap.
#include "bytelock.h"

// True when the byte at pc, planted (BREAKPOINT_OPCODE) or not, is in the state a change
// needs: planting needs it plain, removing needs it planted.
static bool inState(uint8_t byte, bool planted) {
    return (byte == BREAKPOINT_OPCODE) == planted;
}

#if !defined(BREAKPOINT_BYTE_LOCK)

// Replaces the byte at pc by `to` when it does not hold BREAKPOINT_OPCODE (planting) or when
// it does (removing), as one indivisible step. Returns whether it did, and the old byte.
static bool swapOpcode(uint8_t *pc, bool planted, uint8_t to, uint8_t *old) {
    uint8_t seen = __atomic_load_n(pc, __ATOMIC_RELAXED);
    for (;;) {
        if (!inState(seen, planted))
            return false;
        if (__atomic_compare_exchange_n(pc, &seen, to, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
            *old = seen;
            return true;
        }
        // Another thread changed the byte between the load and the swap: test it again.
    }
}

#else

// As above, under the lock: the test and the store are one step for every other agent call.
static bool swapOpcode(uint8_t *pc, bool planted, uint8_t to, uint8_t *old) {
    volatile uint8_t *byte = pc;
    lockBreakpoints();
    const uint8_t seen = *byte;
    const bool changed = inState(seen, planted);
    if (changed)
        *byte = to;
    unlockBreakpoints();
    *old = seen;
    return changed;
}

#endif

int32_t zel_tools_debug_BreakpointHandler_setBreakpoint(Handle *, int32_t pc) {
    setDebugState();
    agent_dprintf("setting breakpoint at pc=%d\n", pc);
    uint8_t old = 0;
    if (!isLoadedBytecode(static_cast<uint32_t>(pc)) ||
        !swapOpcode(vm_ptr<uint8_t>(static_cast<uint32_t>(pc)), false, BREAKPOINT_OPCODE, &old)) {
        SignalError(nullptr, INVALID_PC_EXCEPTION, nullptr);
        return -1;
    }
    agent_dprintf("breakpoint set, old opcode = %d\n", old);
    return old;
}

void zel_tools_debug_BreakpointHandler_clrBreakpoint(Handle *, int32_t pc, int32_t opcode) {
    setDebugState();
    uint8_t old = 0;
    if (!isLoadedBytecode(static_cast<uint32_t>(pc)) ||
        !swapOpcode(vm_ptr<uint8_t>(static_cast<uint32_t>(pc)), true,
                    static_cast<uint8_t>(opcode & 0xFF), &old))
        SignalError(nullptr, INVALID_PC_EXCEPTION, nullptr);
}

// The switch is stored as the word it arrives as, then handed to the VM. Other debugger
// threads and the VM may use the slot at the same moment: one indivisible store.
void zel_tools_debug_Agent_setSingleStep(Handle *, Handle *thread, int32_t on) {
    if (!followableThread(thread))
        return;
    __atomic_store_n(&object_slots(thread)[THREAD_SINGLESTEP], static_cast<uint32_t>(on),
                     __ATOMIC_RELAXED);
    set_single_stepping(on);
}
