// Sending and receiving one datagram through the VM's transfer wrappers, straight between the
// packet's byte array and the system.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "datagram.h"

// The packet's slots, ready for a transfer of *length bytes from element 0 of its buffer;
// otherwise posts and gives null, with the packet unchanged. A null packet, buffer or (for a
// send) peer address has nothing to follow. The length slot may not lead the transfer outside
// the array: beyond the element count it is cut to the count, below 0 it is refused.
static uint32_t *transferPacket(Handle *packet, bool needsPeer, int32_t *length) {
    uint32_t *slots = packet != nullptr ? object_slots(packet) : nullptr;
    if (slots == nullptr || slots[PACKET_BUFFER] == 0 ||
        (needsPeer && slots[PACKET_ADDRESS] == 0)) {
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
        return nullptr;
    }
    const int32_t requested = static_cast<int32_t>(slots[PACKET_LENGTH]);
    if (requested < 0) {
        SignalError(nullptr, ILLEGAL_ARGUMENT_EXCEPTION, "negative packet length");
        return nullptr;
    }
    const uint32_t count = array_count(slot_handle(slots[PACKET_BUFFER]));
    *length = static_cast<uint32_t>(requested) > count ? static_cast<int32_t>(count) : requested;
    return slots;
}

static void *packetBytes(const uint32_t *slots) {
    return slot_handle(slots[PACKET_BUFFER])->obj.get();
}

// err is the errno the failed transfer left.
static void failTransfer(uint32_t *slots, int err) {
    postUnlessPending(IO_EXCEPTION, strerror(err));
    slots[PACKET_LENGTH] = 0;
}

void zel_net_DatagramSocket_datagramSocketSend(Handle *self, Handle *packet) {
    int32_t length;
    uint32_t *slots = transferPacket(packet, true, &length);
    if (slots == nullptr)
        return;
    const uint32_t *peer = object_slots(slot_handle(slots[PACKET_ADDRESS]));
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = static_cast<sa_family_t>(peer[INET_FAMILY]);
    to.sin_port = htons(static_cast<uint16_t>(slots[PACKET_PORT]));
    to.sin_addr.s_addr = htonl(peer[INET_ADDRESS]);
    const ssize_t sent = syssendto(socketDescriptor(self), packetBytes(slots), length, 0,
                                   reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    if (sent == -1) {
        failTransfer(slots, errno);
        return;
    }
    slots[PACKET_LENGTH] = static_cast<uint32_t>(sent);
}

// Waits for one datagram, however often the wait is interrupted. Each attempt reads the
// descriptor slot afresh, so once another thread has closed the socket the next attempt fails
// with the bad-descriptor error instead of waiting on a number that may have been reused.
void zel_net_DatagramSocket_datagramSocketReceive(Handle *self, Handle *packet) {
    ClassBlock *inetAddress = FindClass(nullptr, INET_ADDRESS_CLASS, 1);
    if (inetAddress == nullptr) {
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
        return;
    }
    int32_t length;
    uint32_t *slots = transferPacket(packet, false, &length);
    if (slots == nullptr)
        return;
    void *bytes = packetBytes(slots);
    struct sockaddr_in from;
    socklen_t fromLength = sizeof from;
    ssize_t received;
    int err;
    do {
        received = sysrecvfrom(socketDescriptor(self), bytes, length, 0,
                               reinterpret_cast<struct sockaddr *>(&from), &fromLength);
        err = errno;
    } while (received == -1 && err == EINTR);
    if (received == -1) {
        failTransfer(slots, err);
        return;
    }
    const char *sender = inet_ntoa(from.sin_addr);
    if (sender == nullptr) {
        failTransfer(slots, errno);
        return;
    }
    slots[PACKET_PORT] = ntohs(from.sin_port);
    slots[PACKET_LENGTH] = static_cast<uint32_t>(received);
    Handle *text = makeVornString(sender, static_cast<int>(strlen(sender)));
    slots[PACKET_ADDRESS] = static_cast<uint32_t>(execute_vorn_static_method(
        nullptr, inetAddress, INET_GET_BY_NAME, INET_GET_BY_NAME_SIGNATURE, text));
}
