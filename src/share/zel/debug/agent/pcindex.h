// Whether a pc is bytecode of a method loaded now, at a cost that grows with the logarithm of
// the loaded methods at most (pcindex.cpp says how).
#ifndef AGENT_PCINDEX_H
#define AGENT_PCINDEX_H

#include <stdint.h>

// True when pc is a byte of the bytecode of a method of a class in the class table now.
bool isLoadedBytecode(uint32_t pc);

#endif
