// The agent's tracing: one line per call, on standard error, while be_verbose is non-zero.
#include "tracing.h"

#include <stdarg.h>
#include <stdio.h>

#if defined(DEBUG)
// Tracing is on while this is non-zero; only the start-up writes it.
VM_EXPORT int be_verbose = 0;

extern "C" int agent_dprintf(const char *format, ...) {
    if (be_verbose == 0)
        return 0;
    // One trace is one unit on the stream: the trace of another thread never lands between
    // the prefix and the message.
    flockfile(stderr);
    fputs("agent: ", stderr);
    va_list ap;
    va_start(ap, format);
    const int n = vfprintf(stderr, format, ap);
    va_end(ap);
    funlockfile(stderr);
    return n;
}
#else
extern "C" int agent_dprintf(const char *, ...) {
    return 0;
}
#endif
