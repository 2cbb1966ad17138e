// A datagram socket's life: create, bind to a local port, close; and the descriptor slot and
// failure posting that every method of the library shares.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "datagram.h"

static uint32_t *descriptorSlot(Handle *socket) {
    return object_slots(socket) + SOCKET_DESCRIPTOR;
}

// A receive re-reads the slot while another thread may be closing the socket, so every access
// is atomic. Relaxed is enough: the slot carries no other data with it.
int socketDescriptor(Handle *socket) {
    return static_cast<int32_t>(__atomic_load_n(descriptorSlot(socket), __ATOMIC_RELAXED) - 1u);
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
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd == -1) {
        postSystemError(SOCKET_EXCEPTION, errno);
        return;
    }
    // Stored before the option is set: the object owns the socket even if that fails.
    __atomic_store_n(descriptorSlot(self), static_cast<uint32_t>(fd) + 1u, __ATOMIC_RELAXED);
    // "yes" and its terminating zero: four bytes that read as a non-zero int, that is, on.
    static const char yes[4] = "yes";
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, yes, sizeof yes);
}

// Binds to the low 16 bits of port on every local interface; the slot and the result hold
// the port the system reports, which it chose itself when asked for port 0.
int32_t zel_net_DatagramSocket_datagramSocketBind(Handle *self, int32_t port) {
    const int fd = socketDescriptor(self);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == -1) {
        postSystemError(SOCKET_EXCEPTION, errno);
        return -1;
    }
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length) == -1) {
        postSystemError(SOCKET_EXCEPTION, errno);
        return -1;
    }
    const int32_t bound = ntohs(local.sin_port);
    object_slots(self)[SOCKET_LOCAL_PORT] = static_cast<uint32_t>(bound);
    return bound;
}

// The descriptor leaves the slot before it is closed, in one atomic step: a receive that
// re-reads the slot meanwhile finds no socket rather than a number the system may already
// have given to another open, and of two racing closes only one closes the descriptor.
void zel_net_DatagramSocket_datagramSocketClose(Handle *self) {
    const uint32_t held = __atomic_exchange_n(descriptorSlot(self), 0u, __ATOMIC_RELAXED);
    if (held != 0)
        close(static_cast<int>(held - 1u));
}
