// The audio device: one descriptor of "/dev/audio" for the whole process, opened for
// non-blocking output, written with arrays of encoded audio and closed. The receiver of every
// method is ignored: all AudioDevice objects share the one device.
//
// One lock guards the descriptor. Without it a write that has read the descriptor could run
// after another thread closed it, and land on whatever file the process opened meanwhile under
// the same number. A write holds the lock across its system call, which does not block. An
// open and a close do not: a sound server's emulation of the device may make either wait (a
// close until the sound written has played), and no write may wait for that. The open is made
// outside the lock and installed under it; the close takes the descriptor out under the lock
// and closes it after, so a write sees the device open or closed, never a number in between.
//
// The library is a guest in the VM's process: the device is close-on-exec, so no child the VM
// starts holds it; a write raises no signal in the VM (a device that is a pipe or a socket
// whose reader has gone raises SIGPIPE); unloading the library closes the device it holds; a
// child forked while another thread holds the lock finds it free (the thread holding it is
// not there); and no audio call is a cancellation point, so a thread cancelled meanwhile
// leaves neither the lock held nor a descriptor behind.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "forkhandlers.h"
#include "natives.h"
#include "vm/classlib.h"
#include "vm/services.h"

// The open device, or -1 while it is closed; and whether a write to it can raise SIGPIPE.
// Both are read and written under audioLock; the descriptor is stored last, in one step, so
// that a child forked at any moment sees a whole device or none.
static int32_t audioFd = -1;
static bool audioFdRaisesSigpipe = false;
constinit static pthread_mutex_t audioLock = PTHREAD_MUTEX_INITIALIZER;

// In a child forked while another thread held the lock, that thread is not there to give it
// back. What the lock guards is whole at every moment (see above), so the child starts free.
static void freeLockInChild() {
    pthread_mutex_init(&audioLock, nullptr);
}

// Registered at load, dropped at unload (closeAtUnload). Should the registry lack the memory, a
// child forked while another thread held the lock would hang in its next audio call, as
// before this handler.
__attribute__((constructor)) static void registerForkHandler() {
    (void)registerForkChildHandler(freeLockInChild);
}

// Only a FIFO or a socket raises SIGPIPE on a write (an emulation's device may be a socket); a
// descriptor fstat cannot tell about is taken to be one of them.
static bool raisesSigpipe(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return true;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Tells the device the format the library writes. A real device is mu-law already and a file
// or FIFO refuses the call; an emulation over a sound server starts at unsigned 8-bit PCM and
// would play mu-law bytes as noise. 8 kHz mono is every device's default. Nothing is reported.
static void setMuLaw(int fd) {
    int format = AFMT_MU_LAW;
    (void)ioctl(fd, SNDCTL_DSP_SETFMT, &format);
}

// The descriptor taken out: the device is closed for every later call.
static int32_t takeDevice() {
    pthread_mutex_lock(&audioLock);
    const int32_t fd = audioFd;
    audioFd = -1;
    pthread_mutex_unlock(&audioLock);
    return fd;
}

// Installs fd as the device unless another thread's open won meanwhile; then fd is closed and
// that thread's device serves.
static void installDevice(int32_t fd) {
    const bool guard = raisesSigpipe(fd);
    pthread_mutex_lock(&audioLock);
    const bool won = audioFd < 0;
    if (won) {
        audioFdRaisesSigpipe = guard;
        __atomic_store_n(&audioFd, fd, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&audioLock);
    if (!won)
        close(fd);
}

static bool deviceOpen() {
    pthread_mutex_lock(&audioLock);
    const bool open = audioFd >= 0;
    pthread_mutex_unlock(&audioLock);
    return open;
}

// 1 when the device is open, now or already; -1 when access is refused or no device stands
// behind the path; 0 for any other failure (busy, missing), which a later call may overcome.
// The errno the open left is the caller's to see, whatever the calls after it did.
static int32_t openDevice() {
    if (deviceOpen())
        return 1;
    errno = 0;
    const int32_t fd = open("/dev/audio", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES || errno == ENODEV ? -1 : 0;
    const int saved = errno;
    setMuLaw(fd);
    installDevice(fd);
    errno = saved;
    return 1;
}

// No audio call is a cancellation point: a cancellation requested meanwhile takes effect at
// the thread's next one after the call. Cancelled inside, the thread would unwind through the
// library, which may have no unwind tables (the process would abort), and could leave the lock
// held or a descriptor open and not installed. Each call turns cancellation off first and
// gives the thread its state back last, with the errno the call left.
static int cancellationOff() {
    int state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    return state;
}

static void cancellationBack(int state) {
    const int saved = errno;
    pthread_setcancelstate(state, nullptr);
    errno = saved;
}

int32_t zel_audio_AudioDevice_audioOpen(Handle *) {
    const int cancelState = cancellationOff();
    const int32_t result = openDevice();
    cancellationBack(cancelState);
    return result;
}

// Closing a device that is not open fails harmlessly; either way the device is closed after.
void zel_audio_AudioDevice_audioClose(Handle *) {
    const int cancelState = cancellationOff();
    close(takeDevice());
    cancellationBack(cancelState);
}

// Unloading the library (dlclose) with the device open would leak its descriptor, and a
// device that opens once would stay busy for the life of the process. The fork handler goes
// first, with the code it calls.
__attribute__((destructor)) static void closeAtUnload() {
    dropForkHandlers();
    const int32_t fd = takeDevice();
    if (fd >= 0)
        close(fd);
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
// Not a cancellation point either (see audioOpen).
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
    const int cancelState = cancellationOff();
    pthread_mutex_lock(&audioLock);
    const ssize_t written = audioFdRaisesSigpipe
                                ? writeWithoutSigpipe(audioFd, bytes->obj.get(), length)
                                : write(audioFd, bytes->obj.get(), length);
    pthread_mutex_unlock(&audioLock);
    cancellationBack(cancelState);
    (void)written;
}
