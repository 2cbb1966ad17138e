// A datagram socket's life: create, bind to a local port, close; and the descriptor slot and
// failure posting that every method of the library shares.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "datagram.h"
#include "forkhandlers.h"

// "yes" and its terminating zero: four bytes that read as a non-zero int, that is, on.
static const char yes[4] = "yes";
static const int32_t no = 0;

uint32_t *objectData(Handle *h) {
    if (h == nullptr) {
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
        return nullptr;
    }
    if (handle_is_array(h)) {
        SignalError(nullptr, ILLEGAL_ARGUMENT_EXCEPTION, "not an object");
        return nullptr;
    }
    return object_slots(h);
}

// A receive re-reads the slot while another thread may be closing the socket, so every access
// is atomic. Sequentially consistent, for the receive's mark (below): a receive that marks its
// wait and then finds the slot unchanged is seen by the close that empties the slot.
int socketDescriptor(const uint32_t *socket) {
    return static_cast<int32_t>(__atomic_load_n(socket + SOCKET_DESCRIPTOR, __ATOMIC_SEQ_CST) - 1u);
}

bool socketStillHolds(const uint32_t *socket, int fd) {
    return socketDescriptor(socket) == fd;
}

// The receives waiting at once in the system: per place, the process whose receive took it
// (0: free) and the descriptor it waits on, plus one. A close shuts its socket down only when
// a receive of this very process waits on it: a forked child and its parent share the socket,
// and a shutdown would end it for both, while a plain close ends only the closer's
// descriptor. A place that a receive of the process this one was forked from had taken stays
// taken here (its owner is another process, so no close here counts it): taking it over could
// let a close see the new owner beside the old descriptor. Only load, store and exchange:
// SPARC V8 has no compare-and-swap.
//
// A process is told by its fork generation, not its process ID, which would cost a system call
// per receive attempt and per close: every fork gives the child one more than its parent had
// (the child handler below), so every place a child inherits names an earlier generation than
// the child's own. Two processes with the same generation never share the table: they are
// siblings or cousins, each with a copy of its own. A child made without the fork handlers (a
// raw clone without CLONE_VM) keeps its parent's generation and counts the receives it
// inherited as its own: its close of a socket that one of them waited on at the clone shuts
// the socket down for the parent as well. A child of vfork, or of a clone that shares the
// memory, may call nothing of the library before it execs or exits. Should the handler fail to
// register, no process can tell its receives from its parent's, and every close shuts its
// socket down (as before sockets could be shared).
//
// Cost: 2 KiB of static memory; a few atomic stores per receive attempt; a scan of the places
// per close. Past the bound (more receives waiting at once than places, less those a parent's
// receives held at the fork), the process falls back for good to shutting down every socket it
// closes.
enum { kWaitPlaces = 256 };
static uint32_t waitOwner[kWaitPlaces];
static uint32_t waitDescriptor[kWaitPlaces];
static uint32_t overflowed;            // the generation whose receives once found no place
static uint32_t forkGeneration = 1;    // this process's; never 0, which marks a free place
static bool generationsUntold = false; // the child handler is missing

static uint32_t thisProcess() {
    return __atomic_load_n(&forkGeneration, __ATOMIC_RELAXED);
}

// Only the forking thread is there, as in a signal handler: one store.
static void nextGenerationInChild() {
    __atomic_store_n(&forkGeneration, thisProcess() + 1u, __ATOMIC_RELAXED);
}

// Registered at load, dropped at unload, with the code it calls.
__attribute__((constructor)) static void registerForkHandler() {
    generationsUntold = !registerForkChildHandler(nextGenerationInChild);
}

__attribute__((destructor)) static void dropForkHandlerAtUnload() {
    dropForkHandlers();
}

int markWaitingReceive(int fd) {
    const uint32_t self = thisProcess();
    for (int i = 0; i < kWaitPlaces; i++) {
        if (__atomic_load_n(&waitOwner[i], __ATOMIC_RELAXED) != 0)
            continue;
        // Free a moment ago, so only a receive of this process can have taken it meanwhile:
        // then the exchange gives self back, and leaves the place as that receive made it.
        if (__atomic_exchange_n(&waitOwner[i], self, __ATOMIC_SEQ_CST) != 0)
            continue;
        __atomic_store_n(&waitDescriptor[i], static_cast<uint32_t>(fd) + 1u, __ATOMIC_SEQ_CST);
        return i;
    }
    __atomic_store_n(&overflowed, self, __ATOMIC_SEQ_CST);
    return -1;
}

void clearWaitingReceive(int mark) {
    if (mark < 0)
        return;
    __atomic_store_n(&waitDescriptor[mark], 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&waitOwner[mark], 0u, __ATOMIC_RELEASE);
}

static bool receiveWaitsOn(int fd) {
    const uint32_t self = thisProcess();
    if (generationsUntold || __atomic_load_n(&overflowed, __ATOMIC_SEQ_CST) == self)
        return true;
    for (int i = 0; i < kWaitPlaces; i++) {
        if (__atomic_load_n(&waitDescriptor[i], __ATOMIC_SEQ_CST) ==
                static_cast<uint32_t>(fd) + 1u &&
            __atomic_load_n(&waitOwner[i], __ATOMIC_SEQ_CST) == self)
            return true;
    }
    return false;
}

void postSystemError(const char *cls, int err) {
    SignalError(nullptr, cls, strerror(err));
}

void postUnlessPending(const char *cls, const char *message) {
    const ExecEnv *ee = EE();
    if (ee == nullptr || ee->exceptionPending == 0)
        SignalError(nullptr, cls, message);
}

void zel_net_DatagramSocket_datagramSocketCreate(Handle *self) {
    uint32_t *socketData = objectData(self);
    if (socketData == nullptr)
        return;
    // Close-on-exec from the start: a child that the VM starts on another thread meanwhile
    // must not hold the socket, read its datagrams or keep its port.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        postSystemError(SOCKET_EXCEPTION, errno);
        return;
    }
    // Stored before the option is set: the object owns the socket even if that fails.
    __atomic_store_n(socketData + SOCKET_DESCRIPTOR, static_cast<uint32_t>(fd) + 1u,
                     __ATOMIC_RELAXED);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, yes, sizeof yes);
}

// Binds to the low 16 bits of port on every local interface; the slot and the result hold
// the port the system reports, which it chose itself when asked for port 0.
//
// The system's choice of a free port passes over no port that another socket with address
// reuse holds, so two sockets could end up sharing one, and the older would lose its
// datagrams to the newer. A bind to port 0 is therefore made with the option off, and the
// option is on again right after. A failure to switch it is not reported: switching it off
// is no part of binding, and once bound the socket is as the bind made it.
//
// A close by another thread meanwhile fails the bind as on a closed socket, whatever the
// calls gave: they may have bound another socket that took the freed number.
int32_t zel_net_DatagramSocket_datagramSocketBind(Handle *self, int32_t port) {
    uint32_t *socketData = objectData(self);
    if (socketData == nullptr)
        return -1;
    const int fd = socketDescriptor(socketData);
    const uint16_t requested = static_cast<uint16_t>(port);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(requested);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (requested == 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &no, sizeof no);
    int result = bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local);
    int err = errno;
    if (requested == 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, yes, sizeof yes);
    if (result == 0) {
        socklen_t length = sizeof local;
        result = getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length);
        err = errno;
    }
    const int failure = !socketStillHolds(socketData, fd) ? EBADF : result == -1 ? err : 0;
    if (failure != 0) {
        postSystemError(SOCKET_EXCEPTION, failure);
        return -1;
    }
    const int32_t bound = ntohs(local.sin_port);
    socketData[SOCKET_LOCAL_PORT] = static_cast<uint32_t>(bound);
    return bound;
}

// The descriptor leaves the slot before it is closed, in one atomic step: a call that
// re-reads the slot meanwhile finds no socket rather than a number the system may already
// have given to another open, and of two racing closes only one closes the descriptor.
//
// The system keeps a closed socket until every call on it has returned, so a receive blocked
// on it would go on waiting, perhaps for good. Shutting the socket down first ends that wait
// (the receive then finds the slot changed); on a socket that is not connected, as datagram
// sockets here are, the shutdown is refused with ENOTCONN and still wakes every receive. The
// shutdown ends the socket for every process that holds it, so it is made only when a receive
// of this process waits on it; otherwise the close ends this process's descriptor only.
void zel_net_DatagramSocket_datagramSocketClose(Handle *self) {
    uint32_t *socketData = objectData(self);
    if (socketData == nullptr)
        return;
    const uint32_t held = __atomic_exchange_n(socketData + SOCKET_DESCRIPTOR, 0u, __ATOMIC_SEQ_CST);
    if (held == 0)
        return;
    const int fd = static_cast<int>(held - 1u);
    if (receiveWaitsOn(fd))
        shutdown(fd, SHUT_RDWR);
    close(fd);
}
