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
#ifndef AGENT_OPCODESWAP_H
#define AGENT_OPCODESWAP_H

#include <stdint.h>

// Replaces the byte at pc by `to` when it does not hold BREAKPOINT_OPCODE (planting: planted
// false) or when it does (removing: planted true), as one indivisible step for every other
// agent call. Returns whether it did, and the byte it found in *old.
bool swapOpcode(uint8_t *pc, bool planted, uint8_t to, uint8_t *old);

#endif
