// The breakpoint byte's lock where there is no byte compare-and-swap (bytelock.h): a one-byte
// spin lock that SPARC's ldstub takes.
#include "bytelock.h"

#include <stdint.h>

#if defined(BREAKPOINT_BYTE_LOCK)

// 0 is free; taking it stores 0xFF.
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

void lockBreakpoints(void) {
    while (loadStoreUnsignedByte(&breakpointLock) != 0) {
        while (lockHeld()) {
            // Spin on loads until the holder lets go (it holds the lock for one load and one
            // store), then try the indivisible step again.
        }
    }
}

// SPARC Linux runs in total store order, so the stores made under the lock are seen before
// the store that frees it; the compiler must not move them past it either.
void unlockBreakpoints(void) {
#if defined(VN_BREAKPOINT_BYTE_LOCK)
    __atomic_store_n(&breakpointLock, 0, __ATOMIC_RELEASE);
#else
    __asm__ __volatile__("" ::: "memory");
    breakpointLock = 0;
#endif
}

#endif
