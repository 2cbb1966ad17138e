// Sending and receiving one datagram through the VM's transfer wrappers, straight between the
// packet's byte array and the system.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "datagram.h"

// A packet ready for a transfer: its slots, element 0 of its byte array, and how many bytes
// may move.
struct Packet {
    uint32_t *slots;
    void *bytes;
    int32_t length;
};

// Reads the packet once for a transfer; false, having posted, with the packet unchanged, when
// there is nothing to follow: a null packet or buffer, a packet that is an array, a buffer
// that is no byte array. The length slot may not lead the transfer outside the array: beyond
// the element count it is cut to the count, below 0 it is refused.
static bool readPacket(Handle *packet, Packet *p) {
    uint32_t *slots = objectData(packet);
    if (slots == nullptr)
        return false;
    Handle *buffer = slot_handle(slots[PACKET_BUFFER]);
    if (buffer == nullptr) {
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
        return false;
    }
    if (!handle_is_array_of(buffer, T_BYTE)) {
        SignalError(nullptr, ILLEGAL_ARGUMENT_EXCEPTION, "not a byte array");
        return false;
    }
    const int32_t requested = static_cast<int32_t>(slots[PACKET_LENGTH]);
    if (requested < 0) {
        SignalError(nullptr, ILLEGAL_ARGUMENT_EXCEPTION, "negative packet length");
        return false;
    }
    const uint32_t count = array_count(buffer);
    p->slots = slots;
    p->bytes = buffer->obj.get();
    p->length = static_cast<uint32_t>(requested) > count ? static_cast<int32_t>(count) : requested;
    return true;
}

// A failed transfer: the message posted (unless one is pending) and no length.
static void failTransferWith(uint32_t *slots, const char *message) {
    postUnlessPending(IO_EXCEPTION, message);
    slots[PACKET_LENGTH] = 0;
}

// err is the errno the failed transfer left.
static void failTransfer(uint32_t *slots, int err) {
    failTransferWith(slots, strerror(err));
}

void zel_net_DatagramSocket_datagramSocketSend(Handle *self, Handle *packet) {
    const uint32_t *socketData = objectData(self);
    Packet p;
    if (socketData == nullptr || !readPacket(packet, &p))
        return;
    const uint32_t *peer = objectData(slot_handle(p.slots[PACKET_ADDRESS]));
    if (peer == nullptr)
        return;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = static_cast<sa_family_t>(peer[INET_FAMILY]);
    to.sin_port = htons(static_cast<uint16_t>(p.slots[PACKET_PORT]));
    to.sin_addr.s_addr = htonl(peer[INET_ADDRESS]);
    int fd;
    ssize_t sent;
    int err;
    do { // a datagram goes whole or not at all, so an interrupted send is safe to make again
        fd = socketDescriptor(socketData);
        sent = syssendto(fd, p.bytes, p.length, 0, reinterpret_cast<struct sockaddr *>(&to),
                         sizeof to);
        err = errno;
    } while (sent == -1 && err == EINTR);
    if (!socketStillHolds(socketData, fd)) { // closed meanwhile: it may have left from another
        failTransfer(p.slots, EBADF);
        return;
    }
    if (sent == -1) {
        failTransfer(p.slots, err);
        return;
    }
    p.slots[PACKET_LENGTH] = static_cast<uint32_t>(sent);
}

// One attempt at a receive, marked as waiting (so a close of this process wakes it) for as
// long as it may wait. A close that emptied the slot before the mark was seen gets no wait:
// the attempt fails with the bad-descriptor error, as on the closed socket.
static ssize_t receiveAttempt(const uint32_t *socketData, int fd, const Packet &p,
                              struct sockaddr_in *from, socklen_t *fromLength) {
    const int mark = markWaitingReceive(fd);
    ssize_t received = -1;
    int err = EBADF;
    if (socketStillHolds(socketData, fd)) {
        received = sysrecvfrom(fd, p.bytes, p.length, 0, reinterpret_cast<struct sockaddr *>(from),
                               fromLength);
        err = errno;
    }
    clearWaitingReceive(mark);
    errno = err;
    return received;
}

// The wrapper wrote straight into the byte array: bytes of a datagram the packet does not get
// stay there only if they are wiped.
static void wipeReceived(const Packet &p, ssize_t received) {
    if (received > 0)
        memset(p.bytes, 0, static_cast<size_t>(received));
}

// Waits for one datagram, however often the wait is interrupted. Each attempt reads the
// descriptor slot afresh, so once another thread has closed the socket the next attempt fails
// with the bad-descriptor error instead of waiting on a number that may have been reused.
//
// A close while an attempt waits ends the wait (it shuts the socket down first), but an open
// meanwhile may take the freed number: an attempt made with a descriptor the slot no longer
// holds may have waited on another socket and taken its datagram, so it fails as on a closed
// socket and hands the packet nothing: not its length, not its sender, not the bytes the
// wrapper already wrote. Only the VM's thread package can close that window entirely
// (the porting guide's thread-package contract).
//
// A datagram the wrapper gives without a whole IPv4 sender address (none, or a shorter one)
// has no sender to hand on: the receive fails, and hands the packet nothing of it either.
void zel_net_DatagramSocket_datagramSocketReceive(Handle *self, Handle *packet) {
    const uint32_t *socketData = objectData(self);
    if (socketData == nullptr)
        return;
    ClassBlock *inetAddress = FindClass(nullptr, INET_ADDRESS_CLASS, 1);
    if (inetAddress == nullptr) {
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
        return;
    }
    Packet p;
    if (!readPacket(packet, &p))
        return;
    struct sockaddr_in from;
    socklen_t fromLength;
    int fd;
    ssize_t received;
    int err;
    do {
        memset(&from, 0, sizeof from);
        fromLength = sizeof from;
        fd = socketDescriptor(socketData);
        received = receiveAttempt(socketData, fd, p, &from, &fromLength);
        err = errno;
    } while (received == -1 && err == EINTR);
    if (!socketStillHolds(socketData, fd)) { // closed while the attempt waited
        wipeReceived(p, received);
        failTransfer(p.slots, EBADF);
        return;
    }
    if (received == -1) {
        failTransfer(p.slots, err);
        return;
    }
    if (fromLength < sizeof from) {
        wipeReceived(p, received);
        failTransferWith(p.slots, "datagram without a sender address");
        return;
    }
    const char *sender = inet_ntoa(from.sin_addr);
    if (sender == nullptr) {
        failTransfer(p.slots, errno);
        return;
    }
    p.slots[PACKET_PORT] = ntohs(from.sin_port);
    p.slots[PACKET_LENGTH] = static_cast<uint32_t>(received);
    Handle *text = makeVornString(sender, static_cast<int>(strlen(sender)));
    p.slots[PACKET_ADDRESS] = static_cast<uint32_t>(execute_vorn_static_method(
        nullptr, inetAddress, INET_GET_BY_NAME, INET_GET_BY_NAME_SIGNATURE, text));
}
