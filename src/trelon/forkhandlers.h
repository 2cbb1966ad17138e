// Fork handlers for a library that starts without the C runtime's start files.
//
// The C library keeps its fork handlers under the name of the object that registered them
// (pthread_atfork passes the caller's __dso_handle), and __cxa_finalize of that name removes
// them when the object is unloaded. The start files provide both the name and the call; a
// library linked without them names itself (the token below) and makes the call from its own
// unload destructor: a fork after the unload must not call into code that is gone.
#ifndef TRELON_FORKHANDLERS_H
#define TRELON_FORKHANDLERS_H

extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), // NOLINT
                                 void *object);
extern "C" void __cxa_finalize(void *object); // NOLINT(bugprone-reserved-identifier)

// The library's name in the registry: one per library, whichever of its sources registers or
// drops handlers (hidden: an exported one would be a single object for every library).
constinit inline char forkHandlerToken __attribute__((visibility("hidden"))) = 0;

// Registers child to run in every child forked from now on, until the handlers are dropped;
// true when it is registered (the registry may lack the memory). The child runs it before its
// fork returns, with the forking thread alone, as in a signal handler: it may call only what
// is async-signal-safe, and should do no more than set a few variables.
static inline bool registerForkChildHandler(void (*child)()) {
    return __register_atfork(nullptr, nullptr, child, &forkHandlerToken) == 0;
}

// Removes every handler the library registered; its unload destructor calls this first.
static inline void dropForkHandlers() {
    __cxa_finalize(&forkHandlerToken);
}

#endif
