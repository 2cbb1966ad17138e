// The agent's platform part: a thread's status as the debugger's small integer, from the
// thread package's record of the thread.
#include "agent.h"
#include "threads.h"

// True when the thread's innermost frame stands on a planted breakpoint. Any missing link
// on the way to its instruction means it does not.
static bool stopsAtBreakpoint(const Handle *thread) {
    const ExecEnv *ee = threadEE(thread);
    if (ee == nullptr)
        return false;
    const VmFrame *frame = livePtr(ee->currentFrame);
    if (frame == nullptr)
        return false;
    const uint8_t *pc = livePtr(frame->lastPc);
    return pc != nullptr && *pc == BREAKPOINT_OPCODE;
}

// The rows are tested in this order; each reads only what its own test needs, so the flags
// and the self-reference word matter only in states 2 and 3, the frame only in 1 and 4. An
// array or a class object is no thread: -1, as for null (a status posts nothing).
int32_t zel_tools_debug_Agent_getThreadStatus(Handle *, Handle *thread) {
    setDebugState();
    if (thread == nullptr || !hasSlots(thread))
        return -1;
    const SysThread *sys = threadSys(thread);
    if (sys == nullptr)
        return 0;
    switch (sys->state) {
    case 0:
        return 1;
    case 1:
    case 4:
        return stopsAtBreakpoint(thread) ? 6 : 5;
    case 2:
    case 3:
        if ((sys->flags & SYSTHREAD_FLAG_BIT28) != 0)
            return 5;
        if (sys->self.addr == vm_addr(sys))
            return 2;
        return sys->state == 2 ? 3 : 4;
    default:
        return -1;
    }
}
