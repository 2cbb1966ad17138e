// The audio write's references: the calls the library makes around a write (its cancellation
// state and its lock; for a guarded write also SIGPIPE blocked and the mask put back), in the
// plain order, behind entry stubs of the VM's shape. Nothing of the library's tests of its
// arguments.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "reference.h"

namespace reference {

int guarded_write_fd = -1;

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// One write of args[2] bytes of the array args[1], with SIGPIPE blocked around it or not.
Slot *locked_write(Slot *args, bool guarded) {
    Handle *bytes = slot_handle(args[1]);
    const auto count = static_cast<size_t>(args[2]);
    int cancel;
    sigset_t pipe, saved;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    pthread_mutex_lock(&lock);
    if (guarded) {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    }
    const ssize_t written = write(guarded_write_fd, bytes->obj.get(), count);
    if (guarded)
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_mutex_unlock(&lock);
    pthread_setcancelstate(cancel, nullptr);
    (void)written;
    return args;
}

} // namespace

Slot *guarded_write_stub(Slot *args, void *) {
    return locked_write(args, true);
}

Slot *locked_write_stub(Slot *args, void *) {
    return locked_write(args, false);
}

} // namespace reference
