// The audio device: one descriptor of "/dev/audio" for the whole process, opened for
// non-blocking output, written with arrays of encoded audio and closed. The receiver of every
// method is ignored: all AudioDevice objects share the one device.
//
// One lock serialises the three operations. Without it a write that has read the descriptor
// could run after another thread closed it, and land on whatever file the process opened
// meanwhile under the same number. Everything done under the lock is a single system call
// that does not block, so no thread waits for it longer than that.
//
// The library is a guest in the VM's process: the device is close-on-exec, so no child the VM
// starts holds it; a write raises no signal in the VM (a device that is a pipe whose reader
// has gone raises SIGPIPE); and unloading the library closes the device it holds.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "natives.h"
#include "vm/classlib.h"
#include "vm/services.h"

// The open device, or -1 while it is closed.
static int32_t audioFd = -1;
constinit static pthread_mutex_t audioLock = PTHREAD_MUTEX_INITIALIZER;

// 1 when the device is open, now or already; -1 when access is refused or no device stands
// behind the path; 0 for any other failure (busy, missing), which a later call may overcome.
int32_t zel_audio_AudioDevice_audioOpen(Handle *) {
    int32_t result = 1;
    pthread_mutex_lock(&audioLock);
    if (audioFd < 0) {
        errno = 0;
        audioFd = open("/dev/audio", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (audioFd < 0)
            result = errno == EACCES || errno == ENODEV ? -1 : 0;
    }
    pthread_mutex_unlock(&audioLock);
    return result;
}

// Closing a device that is not open fails harmlessly; either way the device is closed after.
void zel_audio_AudioDevice_audioClose(Handle *) {
    pthread_mutex_lock(&audioLock);
    close(audioFd);
    audioFd = -1;
    pthread_mutex_unlock(&audioLock);
}

// Unloading the library (dlclose) with the device open would leak its descriptor, and a
// device that opens once would stay busy for the life of the process.
__attribute__((destructor)) static void closeAtUnload() {
    pthread_mutex_lock(&audioLock);
    if (audioFd >= 0)
        close(audioFd);
    audioFd = -1;
    pthread_mutex_unlock(&audioLock);
}

// One write that cannot raise SIGPIPE in the VM. SIGPIPE is blocked on the calling thread
// alone (the process's disposition stays the VM's); a SIGPIPE the write raised is taken off
// the thread before its mask is put back. One that was pending already is the VM's own and
// stays pending: only a thread that blocks SIGPIPE itself can hold one, so only there is it
// looked for (a system call the usual write need not pay).
static ssize_t writeWithoutSigpipe(int fd, const void *bytes, size_t length) {
    sigset_t sigpipe, saved, pending;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, &saved);
    const bool blockedBefore = sigismember(&saved, SIGPIPE) == 1;
    bool pendingBefore = false;
    if (blockedBefore) {
        sigemptyset(&pending);
        sigpending(&pending);
        pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    }
    const ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EPIPE && !pendingBefore) {
        const struct timespec now = {0, 0};
        while (sigtimedwait(&sigpipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    if (!blockedBefore)
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return written;
}

// Plays the array's leading bytes, at most its element count, whatever its element type. An
// object is refused before its MethodTable word could pass for a length. Whatever the device
// cannot take at once is dropped, and a write while the device is closed fails without effect.
void zel_audio_AudioDevice_audioWrite(Handle *, Handle *bytes, int32_t count) {
    if (bytes == nullptr) {
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
        return;
    }
    if (!handle_is_array(bytes)) {
        SignalError(nullptr, ILLEGAL_ARGUMENT_EXCEPTION, "not an array");
        return;
    }
    if (count <= 0)
        return;
    uint32_t length = static_cast<uint32_t>(count);
    if (array_count(bytes) < length)
        length = array_count(bytes);
    pthread_mutex_lock(&audioLock);
    const ssize_t written = writeWithoutSigpipe(audioFd, bytes->obj.get(), length);
    pthread_mutex_unlock(&audioLock);
    (void)written;
}
