// The references the benchmarks measure the libraries against: the least code that does the
// same work, with the same VM calls and system calls, written plainly. reference.cpp is
// compiled with the trimmed libraries' own flags (bench/CMakeLists.txt), and its loops are
// aligned so that none is split across a cache line.
#ifndef BENCH_REFERENCE_H
#define BENCH_REFERENCE_H

#include <cstdint>

#include "vm/classlib.h"
#include "vm/services.h"

namespace reference {

// Datagram send and receive as entry stubs of the VM's shape: args[0] the socket object,
// args[1] the packet. The VM calls, the system calls and inet_ntoa are those of the library;
// none of the library's tests of the packet's slots is made.
Slot *send_stub(Slot *args, void *unused);
Slot *receive_stub(Slot *args, void *unused);

// The line mapping's searches over a class's line tables, with no start-up, no null test and
// no object made: the first entry carrying `line`, with its first and last pc; and the line of
// pc, or -1.
struct LineRange {
    uint32_t start, end;
};
LineRange lineno2pc(const ClassBlock *cb, int32_t line);
int32_t pc2lineno(const ClassBlock *cb, int32_t pc);

// Planting and removing a breakpoint at pc, each after a scan of every loaded method for the
// code that holds it: the old opcode, or -1 when pc is no loaded method's code or the byte is
// already planted.
int32_t set_and_clr_breakpoint(uint32_t pc);

// The same two test-and-stores without any check of the pc: the unvalidated algorithm.
int32_t unvalidated_set_and_clr_breakpoint(uint32_t pc);

} // namespace reference

#endif
