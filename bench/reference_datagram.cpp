// The datagram benchmark's reference (reference.h): the send and receive stubs, compiled
// with the trimmed libraries' flags.
#include "reference.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

namespace reference {

namespace {

// Shared failure path of send and receive: saves errno before further calls can change it, raises
// an I/O exception unless one is pending, and zeroes the packet's length.
void failTransfer(uint32_t *slots) {
    const int err = errno;
    const ExecEnv *ee = EE();
    if (ee == nullptr || ee->exceptionPending == 0)
        SignalError(nullptr, IO_EXCEPTION, strerror(err));
    slots[PACKET_LENGTH] = 0;
}

int descriptor(Handle *socket) {
    // Undoes the slot's offset of one, so a stored 1 is descriptor 0 and a stored 0 becomes -1.
    return static_cast<int>(object_slots(socket)[SOCKET_DESCRIPTOR] - 1u);
}

// Builds the IPv4 destination from the packet's port and its address object, converting both from
// host to network order. On success the byte count replaces the length slot, which the next send
// of this packet will use.
void send(Handle *socket, Handle *packet) {
    uint32_t *slots = object_slots(packet);
    const uint32_t *peer = object_slots(slot_handle(slots[PACKET_ADDRESS]));
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = static_cast<sa_family_t>(peer[INET_FAMILY]);
    to.sin_port = htons(static_cast<uint16_t>(slots[PACKET_PORT]));
    to.sin_addr.s_addr = htonl(peer[INET_ADDRESS]);
    const ssize_t sent =
        syssendto(descriptor(socket), slot_handle(slots[PACKET_BUFFER])->obj.get(),
                  slots[PACKET_LENGTH], 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    if (sent == -1) {
        failTransfer(slots);
        return;
    }
    slots[PACKET_LENGTH] = static_cast<uint32_t>(sent);
}

void receive(Handle *socket, Handle *packet) {
    ClassBlock *inetAddress = FindClass(nullptr, INET_ADDRESS_CLASS, 1);
    uint32_t *slots = object_slots(packet);
    // Leaves before the receive, with the packet's slots unchanged.
    if (inetAddress == nullptr) {
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
        return;
    }
    void *bytes = slot_handle(slots[PACKET_BUFFER])->obj.get();
    const uint32_t length = slots[PACKET_LENGTH];
    struct sockaddr_in from;
    socklen_t fromLength = sizeof from;
    ssize_t received;
    // Retries only when a signal interrupted the wait, with the same buffer and length.
    do
        received = sysrecvfrom(descriptor(socket), bytes, length, 0,
                               reinterpret_cast<struct sockaddr *>(&from), &fromLength);
    while (received == -1 && errno == EINTR);
    if (received == -1) {
        failTransfer(slots);
        return;
    }
    const char *sender = inet_ntoa(from.sin_addr);
    if (sender == nullptr) {
        failTransfer(slots);
        return;
    }
    // Port and length are stored before the VM is called; the address slot comes last, from the
    // object that the static lookup returns for the sender's dotted text.
    slots[PACKET_PORT] = ntohs(from.sin_port);
    slots[PACKET_LENGTH] = static_cast<uint32_t>(received);
    Handle *text = makeVornString(sender, static_cast<int>(strlen(sender)));
    slots[PACKET_ADDRESS] = static_cast<uint32_t>(execute_vorn_static_method(
        nullptr, inetAddress, INET_GET_BY_NAME, INET_GET_BY_NAME_SIGNATURE, text));
}

} // namespace

// Returns args as given and writes no result slot; the outcome shows in the packet's length or a
// raised exception.
Slot *send_stub(Slot *args, void *) {
    send(slot_handle(args[0]), slot_handle(args[1]));
    return args;
}

Slot *receive_stub(Slot *args, void *) {
    receive(slot_handle(args[0]), slot_handle(args[1]));
    return args;
}

} // namespace reference
