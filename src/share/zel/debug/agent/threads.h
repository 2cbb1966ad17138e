// How the agent reaches a thread's records from its thread object, and the breakpoint opcode
// that both the breakpoint code and the thread status look for.
#ifndef AGENT_THREADS_H
#define AGENT_THREADS_H

#include "agent.h"
#include "classrecords.h"
#include "liveword.h"

// The opcode a planted breakpoint leaves in the bytecode; the interpreter stops on it.
enum : uint8_t { BREAKPOINT_OPCODE = 202 };

// A thread argument the agent may follow: a null one posts NullPointerException, an array or
// a class object (whose data are elements or a ClassBlock, not a thread's slots)
// IllegalArgumentException "not a thread".
static inline bool followableThread(const Handle *thread) {
    if (thread == nullptr) {
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
        return false;
    }
    if (!hasSlots(thread)) {
        SignalError(nullptr, ILLEGAL_ARGUMENT_EXCEPTION, "not a thread");
        return false;
    }
    return true;
}

// A pointer of a thread's records that the thread may be writing while the agent reads it
// (its frames, their fields, its locals), read as one live word.
template <class T> static inline T *livePtr(const VmPtr<T> &field) {
    return vm_ptr<T>(liveWord(&field.addr));
}

// The thread's ExecEnvironment, or null when it has none. The thread must not be null.
static inline ExecEnv *threadEE(const Handle *thread) {
    return vm_ptr<ExecEnv>(object_slots(thread)[THREAD_EE]);
}

// The thread package's record of the thread, or null when it has none.
static inline SysThread *threadSys(const Handle *thread) {
    return vm_ptr<SysThread>(object_slots(thread)[THREAD_SYSTHREAD]);
}

#endif
