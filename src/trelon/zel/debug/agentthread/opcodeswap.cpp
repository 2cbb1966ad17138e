// The breakpoint byte's test-and-store by a lock (opcodeswap.h), where the processor has no
// compare-and-swap the compiler can use inline. The compare-and-swap ways are in the header.
#include "opcodeswap.h"

#if defined(VN_BREAKPOINT_LOCKED_SWAP)

#include <unistd.h>

// The lock is one 32-bit word: 0 when free, else the process ID of the process whose thread
// holds it. A child forked while another thread held it finds its parent's ID there, a
// holder that does not exist in the child: it takes the lock over, so that the child can
// use the agent and exit. (The word is the process's own: no other process shares it.)
static volatile uint32_t breakpointLock = 0;

// Stores `mine` into the lock word and gives what it held, in one indivisible step: SPARC's
// swap (an exchange under the build switch).
static uint32_t swapLockWord(volatile uint32_t *lock, uint32_t mine) {
#if defined(VN_BREAKPOINT_BYTE_LOCK)
    return __atomic_exchange_n(lock, mine, __ATOMIC_ACQUIRE);
#else
    uint32_t held = mine;
    __asm__ __volatile__("swap [%1], %0" : "+r"(held) : "r"(lock) : "memory");
    return held;
#endif
}

// The lock word, by a plain load (an atomic one under the build switch, so that
// ThreadSanitizer sees no race on the lock word itself).
static uint32_t lockHolder() {
#if defined(VN_BREAKPOINT_BYTE_LOCK)
    return __atomic_load_n(&breakpointLock, __ATOMIC_RELAXED);
#else
    return breakpointLock;
#endif
}

#if defined(VN_BREAKPOINT_LOCK_HOOK)
// The tests' hook, called while the lock is held (the test program defines it; a build
// without the switch has no such call).
extern "C" __attribute__((weak)) void vn_breakpoint_lock_held(void);
#endif

// One lock for every agent call's read-test-store of a breakpoint byte. It is held for one
// load and one store, with no cancellation point between, so a waiter spins while a thread
// of its own process holds it. getpid is no cancellation point either.
static void lockBreakpoints() {
    const auto mine = static_cast<uint32_t>(getpid());
    for (;;) {
        const uint32_t held = swapLockWord(&breakpointLock, mine);
        if (held != mine)
            return; // free (0), or left held by a thread of the process this one forked from
        while (lockHolder() == mine) {
            // Spin on loads until the holder lets go, then try the indivisible step again.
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

bool swapOpcode(uint8_t *pc, bool planted, uint8_t to, uint8_t *old) {
    volatile uint8_t *byte = pc;
    lockBreakpoints();
    const uint8_t seen = *byte;
    const bool changed = inState(seen, planted);
    if (changed)
        *byte = to;
#if defined(VN_BREAKPOINT_LOCK_HOOK)
    if (vn_breakpoint_lock_held)
        vn_breakpoint_lock_held();
#endif
    unlockBreakpoints();
    *old = seen;
    return changed;
}

#endif
