// The breakpoint byte's lock on a processor without a byte compare-and-swap: SPARC V8 has
// only ldstub and swap. The build switch VN_BREAKPOINT_BYTE_LOCK selects it on any processor,
// a byte exchange standing in for ldstub, so that the tests run it on the host. (Any other
// processor without one would import a libatomic helper for the compare-and-swap, which the
// ELF check refuses.)
#ifndef AGENT_BYTELOCK_H
#define AGENT_BYTELOCK_H

#if defined(VN_BREAKPOINT_BYTE_LOCK) ||                                                            \
    (defined(__sparc__) && !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_1))
#define BREAKPOINT_BYTE_LOCK 1

// One lock for every agent call's read-test-store of a breakpoint byte. It is held for one
// load and one store, so a waiter spins.
void lockBreakpoints(void);
void unlockBreakpoints(void);
#endif

#endif
