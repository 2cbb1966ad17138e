// The agent's platform part: the one-time debug start-up.
#include "startup.h"
#include "tracing.h"

#if defined(DEBUG)
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// The start-up wait ends when this is non-zero. Nothing in the process writes it: the person
// at the attached debugger does, by this name.
extern "C" {
VM_EXPORT volatile int fContinueAgent = 0;
}

// Moves the console onto standard error, once it is open: a reopen that fails would already
// have closed descriptor 2, and the next file the process opened (the audio device, say)
// would take the VM's error messages. The console is never created; when it cannot be
// opened, standard error stays exactly as it was and tracing goes there. The stream itself
// is kept, so it stays unbuffered and a trace reaches the console at once.
static void moveConsoleOntoStderr() {
    const int console = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (console < 0)
        return;
    fflush(stderr);
    // Descriptor 2 was closed, so the console took its number: it stays close-on-exec.
    if (console == STDERR_FILENO)
        return;
    dup2(console, STDERR_FILENO); // the copy is not close-on-exec: children share stderr
    close(console);
}

static void runStartup() {
    // secure_getenv: a VM with more rights than its caller (set-user-ID) opens no console and
    // starts no debugger for the caller.
    if (secure_getenv("DEBUG") != nullptr) {
        moveConsoleOntoStderr();
        be_verbose++;
    }
    if (secure_getenv("ENTER_DBX") != nullptr) {
        char command[48];
        agent_dprintf("Starting debugger ... \n");
        snprintf(command, sizeof command, "debugger - %d &", static_cast<int>(getpid()));
        // Starting the external debugger through the shell is what ENTER_DBX asks for.
        const int status = system(command); // NOLINT(cert-env33-c)
        (void)status;
        agent_dprintf("Set fContinueAgent to non-zero to continue.\n");
        // An atomic read: a test (not only a debugger from outside) may set it from a thread.
        while (__atomic_load_n(&fContinueAgent, __ATOMIC_RELAXED) == 0)
            sleep(1);
    }
}

// Runs the start-up once per process. Threads that arrive while it runs (it may wait for a
// debugger) wait for it to finish, so none of them starts the debugger again.
// The start-up's open, system and sleep are cancellation points, and a thread cancelled in
// one would leave it undone: the next call would run it again and start a second debugger.
// It runs with cancellation off; a cancellation requested meanwhile takes effect at the
// thread's first cancellation point after the agent call.
extern "C" void setDebugState(void) {
    static int fInitialized;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    if (__atomic_load_n(&fInitialized, __ATOMIC_ACQUIRE) != 0)
        return;
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    pthread_once(&once, [] {
        runStartup();
        __atomic_store_n(&fInitialized, 1, __ATOMIC_RELEASE);
    });
    pthread_setcancelstate(cancelState, nullptr);
}
#else
extern "C" void setDebugState(void) {}
#endif
