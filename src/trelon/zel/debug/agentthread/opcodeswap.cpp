// The breakpoint byte's test-and-store (opcodeswap.h), one of three ways per processor.
#include "opcodeswap.h"

#include "threads.h"

// True when the byte, planted (BREAKPOINT_OPCODE) or not, is in the state a change needs:
// planting needs it plain, removing needs it planted.
static bool inState(uint8_t byte, bool planted) {
    return (byte == BREAKPOINT_OPCODE) == planted;
}

#if defined(VN_BREAKPOINT_BYTE_LOCK) ||                                                            \
    (!defined(VN_BREAKPOINT_WORD_CAS) && !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_1) &&           \
     !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_4))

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

#elif defined(VN_BREAKPOINT_WORD_CAS) || !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_1)

// The shift of the byte at pc within its aligned word, in the host's byte order.
static unsigned byteShift(uintptr_t pc) {
    const unsigned index = static_cast<unsigned>(pc & 3u);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return 8u * (3u - index);
#else
    return 8u * index;
#endif
}

// The word covers up to three bytes beside the code byte that are not the agent's to read
// (another method's code, or none); it reads them only to store them back unchanged. So
// AddressSanitizer, which would take that for an overflow of the code, does not watch it.
__attribute__((no_sanitize_address)) bool swapOpcode(uint8_t *pc, bool planted, uint8_t to,
                                                     uint8_t *old) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(pc);
    // The aligned word lies in the byte's own page, so reading it reads nothing unmapped.
    auto *word =
        reinterpret_cast<uint32_t *>(at & ~uintptr_t(3)); // NOLINT(performance-no-int-to-ptr)
    const unsigned shift = byteShift(at);
    uint32_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        const auto byte = static_cast<uint8_t>(seen >> shift);
        if (!inState(byte, planted))
            return false;
        const uint32_t next = (seen & ~(0xFFu << shift)) | (uint32_t(to) << shift);
        if (__atomic_compare_exchange_n(word, &seen, next, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
            *old = byte;
            return true;
        }
        // The word changed since it was read, this byte or only its neighbours: `seen` holds
        // it now, so the byte is tested again.
    }
}

#else

bool swapOpcode(uint8_t *pc, bool planted, uint8_t to, uint8_t *old) {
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

#endif
