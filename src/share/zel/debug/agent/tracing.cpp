// The agent's tracing: one line per call, on standard error, while be_verbose is non-zero.
#include "tracing.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#if defined(DEBUG)
// Tracing is on while this is non-zero; only the start-up writes it.
VM_EXPORT int be_verbose = 0;

// The longest trace line, prefix included; a longer one is cut to it.
enum { kTraceLine = 512 };

// One trace is one write of the whole line to descriptor 2, so the trace of another thread
// never lands between the prefix and the message, without the stream's lock: a thread
// cancelled inside the write (a cancellation point) leaves no lock held, and the VM's next
// output to standard error goes on. Standard error is unbuffered, so nothing waits in the
// stream that this line could overtake.
extern "C" int agent_dprintf(const char *format, ...) {
    if (be_verbose == 0)
        return 0;
    static const char prefix[] = "agent: ";
    char line[kTraceLine];
    memcpy(line, prefix, sizeof prefix - 1);
    const size_t room = sizeof line - (sizeof prefix - 1);
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(line + sizeof prefix - 1, room, format, ap);
    va_end(ap);
    if (n < 0)
        return n;
    const size_t message = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    const ssize_t written = write(STDERR_FILENO, line, sizeof prefix - 1 + message);
    (void)written; // a trace that cannot be written is lost, as with the stream
    return n;
}
#else
extern "C" int agent_dprintf(const char *, ...) {
    return 0;
}
#endif
