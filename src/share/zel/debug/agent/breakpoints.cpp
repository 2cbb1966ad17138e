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
#include "threads.h"

// True when pc is a byte of the bytecode of some loaded method. Sums are unsigned 32-bit: VM
// addresses are, and no method's code crosses the end of VM memory.
static bool isBytecode(uint32_t pc) {
    const VmPtr<ClassBlock> *classes = get_binclasses();
    const int nclasses = get_nbinclasses();
    for (int c = 0; c < nclasses; c++) {
        const ClassBlock *cb = classes[c];
        const MethodBlock *methods = cb->methods;
        for (int i = 0; i < cb->methodsCount; i++) {
            const MethodBlock *mb = &methods[i];
            if (mb->codeLength <= 0)
                continue;
            const uint32_t code = mb->code.addr;
            if (code <= pc && pc < code + static_cast<uint32_t>(mb->codeLength))
                return true;
        }
    }
    return false;
}

// True when the byte at pc, planted (BREAKPOINT_OPCODE) or not, is in the state a change
// needs: planting needs it plain, removing needs it planted.
static bool inState(uint8_t byte, bool planted) {
    return (byte == BREAKPOINT_OPCODE) == planted;
}

// SPARC V8 has no compare-and-swap; the build switch VN_BREAKPOINT_BYTE_LOCK selects its lock on
// any processor, a byte exchange standing in for ldstub, so that the tests run it on the host.
// (Any other processor without one would import a libatomic helper here, which the ELF check
// refuses.)
#if defined(VN_BREAKPOINT_BYTE_LOCK) ||                                                            \
    (defined(__sparc__) && !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_1))
#define BREAKPOINT_BYTE_LOCK 1
#endif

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

// No byte compare-and-swap: every agent call's read-test-store of a breakpoint byte runs
// under this one lock. 0 is free; taking it stores 0xFF.
static volatile uint8_t breakpointLock = 0;

// Stores 0xFF into the lock byte and gives what it held, in one indivisible step: SPARC's
// ldstub (a byte exchange under the build switch).
static uint8_t loadStoreUnsignedByte(volatile uint8_t *lock) {
#if defined(VN_BREAKPOINT_BYTE_LOCK)
    return __atomic_exchange_n(lock, 0xFF, __ATOMIC_ACQUIRE);
#else
    uint8_t held;
    __asm__ __volatile__("ldstub [%1], %0" : "=r"(held) : "r"(lock) : "memory");
    return held;
#endif
}

// Whether the lock is held, by a plain load (an atomic one under the build switch, so that
// ThreadSanitizer sees no race on the lock byte itself).
static bool lockHeld() {
#if defined(VN_BREAKPOINT_BYTE_LOCK)
    return __atomic_load_n(&breakpointLock, __ATOMIC_RELAXED) != 0;
#else
    return breakpointLock != 0;
#endif
}

static void lockBreakpoints() {
    while (loadStoreUnsignedByte(&breakpointLock) != 0) {
        while (lockHeld()) {
            // Spin on loads until the holder lets go (it holds the lock for one load and one
            // store), then try the indivisible step again.
        }
    }
}

// SPARC Linux runs in total store order, so the stores made under the lock are seen before
// the store that frees it; the compiler must not move them past it either.
static void unlockBreakpoints() {
#if defined(VN_BREAKPOINT_BYTE_LOCK)
    __atomic_store_n(&breakpointLock, 0, __ATOMIC_RELEASE);
#else
    __asm__ __volatile__("" ::: "memory");
    breakpointLock = 0;
#endif
}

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
    if (!isBytecode(static_cast<uint32_t>(pc)) ||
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
    if (!isBytecode(static_cast<uint32_t>(pc)) ||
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
