// Datagrams: two sockets exchange a datagram on 127.0.0.1; a multicast socket joins a group,
// sets its time-to-live, receives a datagram sent to the group and leaves.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include "parts.h"

namespace demo {

namespace {

// Addresses are kept as plain numbers with the first part of the dotted form in the top byte, so
// 0x7F000001 is 127.0.0.1. dotted_quad and the comparison in receive_on both rely on that order.
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kGroup = 0xEF010203; // 239.1.2.3
// The limit for each wait in receive_on, which bounds how long a lost datagram can hold up the
// session.
constexpr int kWaitMillis = 2000;

// Both classes are built without a receiver object, and on(socket) picks one for each use. Socket
// M goes through the datagram class for create, bind, receive and close, and through the multicast
// class just for joining, leaving and the time-to-live.
struct Sockets {
    Part &part;
    NativeClass datagram; // zel.net.DatagramSocket, called on the socket object in use
    NativeClass multicast;
};

// Shifts bind tighter than &, so each part is shifted down first and then masked. 0xEF010203 gives
// 239, 1, 2 and 3; the top part needs no mask because nothing is left above it.
std::string dotted_quad(uint32_t a) {
    return format("%u.%u.%u.%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
}

// A socket object with a socket bound to a port the system chooses; its port, or -1.
int open_socket(Sockets &s, Handle *socket, const char *name) {
    const NativeClass ds = s.datagram.on(socket);
    if (!ds.expect("datagramSocketCreate", {}, 0).ok())
        return -1;
    // Port 0 asks the system for a free port, so the number has to come from the answer.
    const Call bound = ds.expect("datagramSocketBind", {0}, 1);
    if (!bound.ok())
        return -1;
    say(2, "%s: datagramSocketCreate, datagramSocketBind(0): bound to port %d", name, bound.word());
    // A mismatch is reported but the port is still returned. Callers test for a port above 0,
    // which also covers the -1 of a failed create or bind.
    s.part.check(bound.word() > 0 &&
                     static_cast<int32_t>(hostvm::slot(socket, SOCKET_LOCAL_PORT)) == bound.word(),
                 format("%s: the local-port slot does not hold the bound port", name));
    return bound.word();
}

void close_socket(Sockets &s, Handle *socket) {
    s.datagram.on(socket).expect("datagramSocketClose", {}, 0);
}

// False means the call failed or the count was wrong. Callers then leave out the receive, which
// would otherwise just wait for its time limit.
bool send_to(Sockets &s, Handle *from, const std::string &text, uint32_t address, int port) {
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    const int32_t length = static_cast<int32_t>(bytes.size());
    Handle *packet = hostvm::new_packet(bytes, length, hostvm::new_inet_address(address), port);
    const Call c = s.datagram.on(from).expect("datagramSocketSend", {handle_slot(packet)}, 0);
    if (!c.ok())
        return false;
    // Read only after the call, because the packet's length slot is where the count of bytes sent
    // is looked for. For "hello from A" it must be 12.
    const int32_t sent = static_cast<int32_t>(hostvm::slot(packet, PACKET_LENGTH));
    say(3, "datagramSocketSend: \"%s\" to %s port %d, %d bytes sent", text.c_str(),
        dotted_quad(address).c_str(), port, sent);
    return s.part.check(sent == length, "the length slot does not hold the bytes sent");
}

// Receives one datagram, after making sure one is waiting: the receive itself would wait
// for as long as it takes, and the demo must end by itself.
void receive_on(Sockets &s, Handle *socket, const std::string &expected, int sender_port,
                const char *sender) {
    // The poll works on the descriptor inside the socket object, outside the library under test.
    // Both a timeout (0) and an error (-1) differ from 1 and end the receive here.
    pollfd p{hostvm::socket_fd(socket), POLLIN, 0};
    if (!s.part.check(poll(&p, 1, kWaitMillis) == 1,
                      format("no datagram arrived within %d ms", kWaitMillis)))
        return;
    // 64 bytes is more than either text the demo sends, so neither is cut short.
    Handle *packet = hostvm::new_packet(std::vector<uint8_t>(64, 0), 64);
    const Call c = s.datagram.on(socket).expect("datagramSocketReceive", {handle_slot(packet)}, 0);
    if (!c.ok())
        return;
    const int32_t length = static_cast<int32_t>(hostvm::slot(packet, PACKET_LENGTH));
    Handle *from = hostvm::slot_ref(packet, PACKET_ADDRESS);
    const uint32_t address = from != nullptr ? hostvm::slot(from, INET_ADDRESS) : 0;
    const int32_t port = static_cast<int32_t>(hostvm::slot(packet, PACKET_PORT));
    Handle *buffer = hostvm::slot_ref(packet, PACKET_BUFFER);
    // The buffer stays 64 bytes long whatever arrives, so the length slot decides where the text
    // ends. A zero or negative length gives an empty text.
    const std::string text(reinterpret_cast<const char *>(hostvm::array_bytes(buffer)),
                           length > 0 ? static_cast<size_t>(length) : 0);
    say(3, "datagramSocketReceive: %d bytes \"%s\" from %s port %d (%s)", length, text.c_str(),
        dotted_quad(address).c_str(), port, port == sender_port ? sender : "not the sender");
    s.part.check(text == expected && address == kLoopback && port == sender_port,
                 "the datagram, its sender's address or its port is not the one sent");
}

void unicast(Sockets &s) {
    say(1, "-- unicast on 127.0.0.1");
    Handle *a = hostvm::new_object("zel/net/DatagramSocket");
    Handle *b = hostvm::new_object("zel/net/DatagramSocket");
    const int port_a = open_socket(s, a, "socket A");
    const int port_b = open_socket(s, b, "socket B");
    const std::string text = "hello from A";
    // Both ports must be known first: B's is the destination and A's is what the receiver compares
    // the sender with.
    if (port_a > 0 && port_b > 0 && send_to(s, a, text, kLoopback, port_b))
        receive_on(s, b, text, port_a, "socket A's port");
    if (!s.datagram.has("datagramSocketClose"))
        return;
    close_socket(s, a);
    close_socket(s, b);
    // A is closed twice on purpose: the repeated close has to succeed like the first and leave the
    // slot at 0.
    close_socket(s, a);
    say(2, "datagramSocketClose of both, and of A once more: the descriptor slots hold %u, %u",
        hostvm::descriptor_slot(a), hostvm::descriptor_slot(b));
    s.part.check(hostvm::descriptor_slot(a) == 0 && hostvm::descriptor_slot(b) == 0,
                 "a closed socket object still holds a descriptor");
}

void multicast(Sockets &s, const Network &net) {
    say(1, "-- multicast in a private network namespace (only lo, 224.0.0.0/4 routed to lo)");
    // Tested before net.multicast, which is also false after a failed setup. The other order would
    // report a failure as a mere skip.
    if (net.setup_failed()) {
        s.part.fail("setting up the private network namespace: " + net.why_not);
        return;
    }
    if (!net.multicast) {
        s.part.skip("multicast", net.why_not);
        return;
    }
    Handle *member = hostvm::new_object("zel/net/MulticastSocket");
    Handle *sender = hostvm::new_object("zel/net/DatagramSocket");
    const int port = open_socket(s, member, "socket M, a MulticastSocket");
    const int sender_port = open_socket(s, sender, "socket S");
    Handle *group = hostvm::new_inet_address(kGroup);
    const NativeClass ms = s.multicast.on(member);
    // The order matters: M must be bound before it joins, and nothing is sent to the group until
    // the join has succeeded.
    if (port > 0 && sender_port > 0 && ms.expect("multicastJoin", {handle_slot(group)}, 0).ok() &&
        ms.expect("setTTL", {1}, 0).ok()) {
        say(2, "socket M: multicastJoin(%s), setTTL(1)", dotted_quad(kGroup).c_str());
        const std::string text = "to the group";
        // The datagram goes to the group's address but to M's own port, since M receives only what
        // matches both.
        if (send_to(s, sender, text, kGroup, port))
            receive_on(s, member, text, sender_port, "socket S's port");
        if (ms.expect("multicastLeave", {handle_slot(group)}, 0).ok()) {
            // Made with call instead of expect, because here the exception is the wanted outcome.
            const Call again = ms.call("multicastLeave", {handle_slot(group)}, 0);
            say(2, "socket M: multicastLeave(%s)", dotted_quad(kGroup).c_str());
            say(3, "once more: %s", again.thrown_text().c_str());
            s.part.check(again.thrown && again.thrown->cls == SOCKET_EXCEPTION,
                         "leaving a group not joined was not refused");
        }
    }
    // Reached whether or not the exchange worked, so a failure above does not leave the sockets
    // open.
    close_socket(s, member);
    close_socket(s, sender);
}

} // namespace

void datagram_session(const NativeLibrary &lib, const Network &net, Part &part) {
    if (!lib.loaded()) {
        part.fail("cannot load " + lib.file() + ": " + lib.error());
        return;
    }
    Sockets s{part, NativeClass(lib, "zel.net.DatagramSocket", nullptr, part),
              NativeClass(lib, "zel.net.MulticastSocket", nullptr, part)};
    s.datagram.require({"datagramSocketCreate", "datagramSocketBind", "datagramSocketSend",
                        "datagramSocketReceive", "datagramSocketClose"});
    s.multicast.require({"multicastJoin", "multicastLeave", "setTTL"});
    unicast(s);
    multicast(s, net);
}

} // namespace demo
