// The agent's tracing: the trace call every source makes, and the switch the debug start-up
// turns on. The start-up (the platform part) includes this file and startup.h only.
#ifndef AGENT_TRACING_H
#define AGENT_TRACING_H

#include "vm/types.h"

// Bound inside the library (protected), so the library's own trace calls never reach the C
// library's dprintf(int, ...). Exported by the name dprintf.
#define AGENT_LOCAL_EXPORT __attribute__((visibility("protected")))

extern "C" {
AGENT_LOCAL_EXPORT int agent_dprintf(const char *format, ...) __asm__("dprintf")
    __attribute__((format(printf, 1, 2)));
#if defined(DEBUG)
// A declaration only: the definition (tracing.cpp) is constant-initialised to 0.
extern VM_EXPORT int be_verbose; // NOLINT(bugprone-dynamic-static-initializers)
#endif
}

#endif
