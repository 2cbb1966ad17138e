// The agent's entry frame: tracing, object identity and running a class's main method.
#include "agent.h"
#include "classrecords.h"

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

int32_t zel_tools_debug_Agent_objectId(Handle *, Handle *object) {
    return static_cast<int32_t>(vm_addr(object));
}

// Runs main on the calling thread; whatever it leaves pending stays pending for the caller.
void zel_tools_debug_Agent_runMain(Handle *, Handle *classObject, Handle *args) {
    setDebugState();
    ClassBlock *cb = classObjectBlock(classObject);
    if (cb == nullptr)
        return;
    execute_vorn_static_method(nullptr, cb, "main", "([Lvorn/lang/String;)V", args);
}
