// The references the benchmarks measure the libraries against: the least code that does the
// same work, with the same VM calls and system calls, written plainly and apart from the
// libraries' code. Each benchmark's are in a file of their own (reference_*.cpp), compiled with
// the trimmed libraries' own flags (bench/CMakeLists.txt); their loops are aligned so that none
// is split across a cache line.
#ifndef BENCH_REFERENCE_H
#define BENCH_REFERENCE_H

#include <cstdint>

#include "vm/classlib.h"
#include "vm/services.h"

// Starts a function on a cache line, which fixes where its loops lie: a loop split across
// two lines runs at about half speed, and a reference must not owe a ratio to where the
// linker happened to put it.
#define REFERENCE_LOOP __attribute__((aligned(64)))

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
// pc2lineno as an entry stub of the agent's shape (args[1] the class object, args[2] the pc),
// with the agent's one VM call of the class object's test (get_classclass).
Slot *pc2lineno_stub(Slot *args, void *unused);

// Planting and removing a breakpoint at pc, each after a scan of every loaded method for the
// code that holds it: the old opcode, or -1 when pc is no loaded method's code or the byte is
// already planted.
int32_t set_and_clr_breakpoint(uint32_t pc);

// The same two test-and-stores without any check of the pc: the unvalidated algorithm.
int32_t unvalidated_set_and_clr_breakpoint(uint32_t pc);

// Makes the reference's own index of code starts from the class table as it is now: every
// method with code listed, std::sort (an introsort), and a bucket table, as the agent's index
// is made. Then the same two test-and-stores, each after a lookup in that index confirmed
// against the class table (get_binclasses and get_nbinclasses at each): the old opcode, or -1.
void rebuild_index();
int32_t indexed_set_and_clr_breakpoint(uint32_t pc);
// The same lookup and test-and-store behind entry stubs of the agent's shape (args[1] the pc;
// the clear's args[2] the opcode; the set's result in args[0]), posting as the agent does.
Slot *indexed_set_stub(Slot *args, void *unused);
Slot *indexed_clr_stub(Slot *args, void *unused);

// A refusal: one scan of every loaded method, then INVALID_PC_EXCEPTION posted (SignalError);
// -1, or 0 when pc is loaded code after all.
int32_t refuse_after_scan(uint32_t pc);

// getStackInt as an entry stub of the agent's shape (args[1] the thread, args[2] the frame
// number, args[3] the slot; the value in args[0], 0 where there is none), with the agent's
// one VM call (get_classclass) and no post.
Slot *get_stack_int_stub(Slot *args, void *unused);
// The same behind the calls of the agent's shape: the stub calls a reader function, which
// calls an empty start-up function before anything else.
Slot *get_stack_int_calling_stub(Slot *args, void *unused);

// An audio write of args[2] bytes of the array args[1] onto guarded_write_fd, with the calls
// the library makes around a write that can raise SIGPIPE, and nothing else.
extern int guarded_write_fd;
Slot *guarded_write_stub(Slot *args, void *unused);
// The same write where no SIGPIPE can arise: the cancellation state and the lock alone.
Slot *locked_write_stub(Slot *args, void *unused);

} // namespace reference

#endif
