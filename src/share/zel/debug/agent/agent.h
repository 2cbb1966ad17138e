// What the agent's sources share: tracing and the one-time start-up. The slots of the
// objects it fills and the exceptions it posts are in vm/classlib.h.
#ifndef AGENT_H
#define AGENT_H

#include "natives.h"
#include "vm/classlib.h"
#include "vm/services.h"

// Bound inside the library (protected), so the library's own trace calls never reach the C
// library's dprintf(int, ...). Exported by the name dprintf.
#define AGENT_LOCAL_EXPORT __attribute__((visibility("protected")))

extern "C" {
AGENT_LOCAL_EXPORT int agent_dprintf(const char *format, ...) __asm__("dprintf")
    __attribute__((format(printf, 1, 2)));
AGENT_LOCAL_EXPORT void setDebugState(void);
#if defined(DEBUG)
// A declaration only: the definition (agent.cpp) is constant-initialised to 0.
extern VM_EXPORT int be_verbose; // NOLINT(bugprone-dynamic-static-initializers)
#endif
}

#endif
