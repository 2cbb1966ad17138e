// How the agent reaches a thread's records from its thread object, and the breakpoint opcode
// that both the breakpoint code and the thread status look for.
#ifndef AGENT_THREADS_H
#define AGENT_THREADS_H

#include "vm/classlib.h"
#include "vm/records.h"

// The opcode a planted breakpoint leaves in the bytecode; the interpreter stops on it.
enum : uint8_t { BREAKPOINT_OPCODE = 202 };

// The thread's ExecEnvironment, or null when it has none. The thread must not be null.
static inline ExecEnv *threadEE(const Handle *thread) {
    return vm_ptr<ExecEnv>(object_slots(thread)[THREAD_EE]);
}

// The thread package's record of the thread, or null when it has none.
static inline SysThread *threadSys(const Handle *thread) {
    return vm_ptr<SysThread>(object_slots(thread)[THREAD_SYSTHREAD]);
}

#endif
