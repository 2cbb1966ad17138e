// The breakpoint byte's indivisible test-and-store, with the processor's own primitive: the
// one piece of breakpoint code that differs between processors.
//
// - A byte compare-and-swap where the compiler has one inline (x86, PowerPC, ARM, AArch64,
//   MIPS, SPARC V8+, s390x).
// - Else a compare-and-swap of the aligned 32-bit word that holds the byte, retried while only
//   its other bytes changed (RISC-V: GCC 12 has no inline byte compare-and-swap there and would
//   call libatomic's). The build switch VN_BREAKPOINT_WORD_CAS selects it on any processor.
// - Else a spin lock, a word taken with swap, around a read-test-store (SPARC V8, which has
//   only ldstub and swap). The build switch VN_BREAKPOINT_BYTE_LOCK selects it on any
//   processor, an exchange standing in for swap.
// Each way the code byte itself changes by one single-byte store (the word swap stores the
// other three bytes as they were), which is all a running interpreter can see.
//
// The two compare-and-swap ways are here, inline, so that setBreakpoint and clrBreakpoint make
// the swap without a call and keep the byte it found in a register: out of line, the byte went
// back through the caller's stack, which also took a stack-protector canary. The lock way,
// with its lock word, is in opcodeswap.cpp.
#ifndef AGENT_OPCODESWAP_H
#define AGENT_OPCODESWAP_H

#include <stdint.h>

#include "threads.h"

// True when the byte, planted (BREAKPOINT_OPCODE) or not, is in the state a change needs:
// planting needs it plain, removing needs it planted.
static inline bool inState(uint8_t byte, bool planted) {
    return (byte == BREAKPOINT_OPCODE) == planted;
}

// swapOpcode(pc, planted, to, old), each way:
// replaces the byte at pc by `to` when it does not hold BREAKPOINT_OPCODE (planting: planted
// false) or when it does (removing: planted true), as one indivisible step for every other
// agent call. Returns whether it did, and the byte it found in *old.

#if defined(VN_BREAKPOINT_BYTE_LOCK) ||                                                            \
    (!defined(VN_BREAKPOINT_WORD_CAS) && !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_1) &&           \
     !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_4))
#define VN_BREAKPOINT_LOCKED_SWAP 1

// The lock way, out of line (opcodeswap.cpp).
bool swapOpcode(uint8_t *pc, bool planted, uint8_t to, uint8_t *old);

#elif defined(VN_BREAKPOINT_WORD_CAS) || !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_1)

// The shift of the byte at pc within its aligned word, in the host's byte order.
static inline unsigned byteShift(uintptr_t pc) {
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
__attribute__((no_sanitize_address)) static inline bool swapOpcode(uint8_t *pc, bool planted,
                                                                   uint8_t to, uint8_t *old) {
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

static inline bool swapOpcode(uint8_t *pc, bool planted, uint8_t to, uint8_t *old) {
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

#endif
