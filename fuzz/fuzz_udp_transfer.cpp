// The datagram library's create, bind, close, send and receive with fuzzer-chosen packets:
// buffers (none, byte arrays of any size, int and object arrays, plain and class objects),
// packets and peer addresses that are arrays, length slots (negative, zero, within,
// beyond the array), peer addresses (none, any family), ports beyond 16 bits; failures of
// the transfer wrappers with any errno, EINTR storms, FindClass failures, exceptions already
// pending; and datagrams of any size from any sender.
//
// Datagrams are received only through the host VM's sysrecvfrom seam: each receive is given
// an injected datagram or a failure before it is called, and the seams are disarmed after it,
// so no receive ever waits on a socket. Sends go to 127.0.0.1 only, to a socket of this
// process that is drained after every iteration (a port slot's high bits are the fuzzer's).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fuzzvm.h"
#include "vm/services.h"

using namespace fuzzvm;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

struct Image {
    Builds udp{"udpnet"};
    Handle *sink = nullptr;   // bound; every send goes to its port
    Handle *sender = nullptr; // open, bound
    Handle *closed = nullptr; // holds no socket
    int32_t sink_port = 0;
};

Image *image;

const std::string kStub = "Vorn_zel_net_DatagramSocket_datagramSocket";

Handle *open_socket(bool bind) {
    Handle *s = hostvm::new_object("zel/net/DatagramSocket");
    call(image->udp.trimmed, kStub + "Create_stub", {ref(s)}, false);
    if (bind)
        call(image->udp.trimmed, kStub + "Bind_stub", {ref(s), 0}, false);
    FUZZ_CHECK(hostvm::descriptor_slot(s) != 0 && hostvm::pending() == std::nullopt,
               "cannot make the image's sockets");
    // Should a receive ever reach the system, it gives up within a second instead of hanging.
    timeval patience{1, 0};
    setsockopt(hostvm::socket_fd(s), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return s;
}

void build_image() {
    image = new Image;
    image->sink = open_socket(true);
    image->sender = open_socket(true);
    image->closed = hostvm::new_object("zel/net/DatagramSocket");
    image->sink_port = static_cast<int32_t>(hostvm::slot(image->sink, SOCKET_LOCAL_PORT));
}

void drain_sink() {
    char buf[2048];
    while (recv(hostvm::socket_fd(image->sink), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
}

// A Handle that is not a byte array: an int or object array, a plain or a class object.
Handle *other_kind(Input &in) {
    switch (in.u8() % 4) {
    case 0:
        return hostvm::new_int_array({1, 2, 3, 4});
    case 1:
        return hostvm::new_array(T_CLASS, static_cast<int>(in.count(4)), hostvm::object_class());
    case 2:
        return hostvm::new_inet_address(kLoopback);
    default:
        return hostvm::class_object(hostvm::find_class(INET_ADDRESS_CLASS));
    }
}

bool is_byte_array(const Handle *h) {
    return (h->methods & 0x1F) == T_BYTE;
}

// A packet over a buffer of the fuzzer's choosing; returns it with its buffer (or null).
Handle *make_packet(Input &in, Handle **buffer) {
    *buffer = nullptr;
    switch (in.u8() % 8) {
    case 0:
        break;
    case 1:
        *buffer = other_kind(in);
        break;
    case 2:
        *buffer = hostvm::new_array(T_BYTE, 70000); // beyond the largest UDP datagram
        break;
    default:
        *buffer = hostvm::new_byte_array(in.bytes(1500));
        break;
    }
    const int32_t n = *buffer != nullptr && is_byte_array(*buffer)
                          ? static_cast<int32_t>(array_count(*buffer))
                          : 4;
    Handle *address = nullptr;
    const uint8_t peer = in.u8();
    if (peer % 16 == 1) {
        address = hostvm::new_byte_array({127, 0, 0, 1}); // an array: no InetAddress
    } else if (peer % 8 != 0) {
        static const int32_t families[] = {AF_INET, AF_INET, AF_INET, 0, AF_UNIX, AF_INET6};
        const uint8_t f = in.u8();
        address = hostvm::new_inet_address(kLoopback, f < 0xF0 ? families[f % 6] : in.i32());
    }
    const int32_t port = image->sink_port + static_cast<int32_t>(in.u8() % 4) * 65536;
    Handle *packet = hostvm::new_packet({}, in.around(n), address, port);
    hostvm::slot(packet, PACKET_BUFFER) = vm_addr(*buffer);
    return packet;
}

Handle *choose_socket(Input &in, Handle *own) {
    switch (in.u8() % 4) {
    case 0:
        return image->closed;
    case 1:
        return own;
    default:
        return image->sender;
    }
}

// Runs the stub on one build, now and then with an exception already pending: the library
// must not post a second one for a failed transfer.
Outcome transfer(Input &in, const std::string &stub, Handle *socket, Handle *packet,
                 bool *pending) {
    const Library &lib = image->udp[in.u8() & 1];
    *pending = in.u8() % 8 == 0;
    std::vector<Slot> slots = {ref(socket), ref(packet)};
    hostvm::clear_pending();
    if (*pending)
        SignalError(nullptr, "fuzz/Pending", nullptr);
    Slot *end = lib.stub(stub)(slots.data(), nullptr);
    Outcome o;
    o.slots = slots;
    o.width = end - slots.data();
    o.posted = posted_text();
    FUZZ_CHECK(o.width == 0 && slots[0] == ref(socket) && slots[1] == ref(packet),
               lib.file() + " " + stub + ": " + describe(o));
    return o;
}

// The packet's slots (and its byte array's bytes) before a call.
struct PacketState {
    Slot length, address, port;
    std::vector<uint8_t> bytes;
};

PacketState snapshot(Handle *packet, Handle *buffer) {
    PacketState p{hostvm::slot(packet, PACKET_LENGTH),
                  hostvm::slot(packet, PACKET_ADDRESS),
                  hostvm::slot(packet, PACKET_PORT),
                  {}};
    if (buffer != nullptr && is_byte_array(buffer))
        p.bytes.assign(hostvm::array_bytes(buffer),
                       hostvm::array_bytes(buffer) + array_count(buffer));
    return p;
}

void check_unchanged(Handle *packet, Handle *buffer, const PacketState &was, bool length_too,
                     const std::string &what) {
    const PacketState now = snapshot(packet, buffer);
    FUZZ_CHECK((!length_too || now.length == was.length) && now.address == was.address &&
                   now.port == was.port && now.bytes == was.bytes,
               what);
}

// What the call must have posted: the pending exception, if the fuzzer posted one, then
// `own` unless the library must stay silent because one is pending (null: nothing).
std::vector<std::string> with_pending(bool pending, const char *own, bool unconditional) {
    std::vector<std::string> p;
    if (pending)
        p.push_back("fuzz/Pending");
    if (own != nullptr && (unconditional || !pending))
        p.push_back(own);
    return p;
}

// The refusals before any transfer, in the library's order: no InetAddress class (receive) or
// a null buffer is a NullPointerException, a buffer that is no byte array or a negative
// length slot an IllegalArgumentException, then a null peer address (send) a
// NullPointerException and a peer address that is an array an IllegalArgumentException; each
// leaves the packet as it was. `peer` is null for a receive, which does not follow it.
// Returns whether the call was refused.
bool refused(Handle *packet, Handle *buffer, const PacketState &was, bool no_class,
             const Handle *const *peer, bool pending, const Outcome &o) {
    const char *refusal = nullptr;
    if (buffer == nullptr || no_class)
        refusal = NULL_POINTER_EXCEPTION;
    else if (!is_byte_array(buffer))
        refusal = ILLEGAL_ARGUMENT_EXCEPTION ": not a byte array";
    else if (static_cast<int32_t>(was.length) < 0)
        refusal = ILLEGAL_ARGUMENT_EXCEPTION ": negative packet length";
    else if (peer != nullptr && *peer == nullptr)
        refusal = NULL_POINTER_EXCEPTION;
    else if (peer != nullptr && ((*peer)->methods & 0x1F) != 0)
        refusal = ILLEGAL_ARGUMENT_EXCEPTION ": not an object";
    if (refusal == nullptr)
        return false;
    FUZZ_CHECK(o.posted == with_pending(pending, refusal, true), describe(o));
    check_unchanged(packet, buffer, was, true, "a refused transfer changed the packet");
    return true;
}

// A failed transfer: length 0, peer and bytes untouched, and an IOException with the errno's
// text (any text when `err` is 0) unless one was pending.
void check_failed(Handle *packet, Handle *buffer, const PacketState &was, int err, bool pending,
                  const Outcome &o) {
    check_unchanged(packet, buffer, was, false, "a failed transfer changed the packet");
    FUZZ_CHECK(hostvm::slot(packet, PACKET_LENGTH) == 0, describe(o));
    if (pending || err != 0) {
        const std::string io = IO_EXCEPTION ": " + std::string(std::strerror(err));
        FUZZ_CHECK(o.posted == with_pending(pending, io.c_str(), false), describe(o));
        return;
    }
    FUZZ_CHECK(o.posted.size() == 1 && o.posted[0].rfind(IO_EXCEPTION ": ", 0) == 0, describe(o));
}

// The bytes a transfer may move: the length slot, but never past the array.
size_t allowance(const PacketState &was, Handle *buffer) {
    return std::min<size_t>(was.length, array_count(buffer));
}

void send(Input &in, Handle *own) {
    Handle *buffer;
    Handle *packet = make_packet(in, &buffer);
    Handle *socket = choose_socket(in, own);
    const int injected = in.u8() % 4 == 0 ? static_cast<int>(in.below(134)) + 1 : 0;
    if (injected != 0)
        hostvm::fail(hostvm::Call::sendto, {.err = injected});
    // An interrupted send is made again, so EINTR once is as if nothing had been injected.
    const int err = injected == EINTR ? 0 : injected;
    const PacketState was = snapshot(packet, buffer);
    bool pending;
    const Outcome o = transfer(in, "Vorn_zel_net_DatagramSocket_datagramSocketSend_stub", socket,
                               packet, &pending);
    hostvm::reset_seams();
    const Handle *peer = slot_handle(was.address);
    if (refused(packet, buffer, was, false, &peer, pending, o))
        return;
    const Slot after = hostvm::slot(packet, PACKET_LENGTH);
    if (err != 0 || socket == image->closed || after == 0) {
        if (after != 0 || o.posted != with_pending(pending, nullptr, false))
            check_failed(packet, buffer, was,
                         err != 0                  ? err
                         : socket == image->closed ? EBADF
                                                   : 0,
                         pending, o);
        return;
    }
    check_unchanged(packet, buffer, was, false, "a send changed the packet");
    FUZZ_CHECK(after == allowance(was, buffer) && o.posted == with_pending(pending, nullptr, false),
               describe(o));
}

// Before a receive, exactly one answer is armed: a datagram (after up to 5 interruptions), or
// a failure with any errno but EINTR. Returns that errno, or 0 for a datagram.
int arm_receive(Input &in, std::vector<uint8_t> *datagram, uint32_t *from, uint16_t *port,
                bool *no_class, bool *unknown_host) {
    *no_class = false;
    *unknown_host = false;
    const uint8_t how = in.u8();
    if (how % 4 == 0) {
        int err = static_cast<int>(in.below(134)) + 1;
        err = err == EINTR ? EIO : err;
        hostvm::fail(hostvm::Call::recvfrom, {.err = err});
        return err;
    }
    if (how % 8 == 1)
        hostvm::fail(hostvm::Call::sysrecvfrom,
                     {.err = EINTR, .times = static_cast<int>(in.below(6))});
    if (how % 16 == 3) {
        hostvm::fail(hostvm::Call::FindClass);
        *no_class = true;
    }
    if (how % 16 == 5) {
        hostvm::register_static(INET_ADDRESS_CLASS, INET_GET_BY_NAME, INET_GET_BY_NAME_SIGNATURE,
                                [](Handle *h) {
                                    SignalError(nullptr, "vorn/net/UnknownHostException",
                                                hostvm::string_value(h).c_str());
                                    return 0;
                                });
        *unknown_host = true;
    }
    *datagram = in.u8() % 8 == 0 ? std::vector<uint8_t>(in.below(3000), 0x5A) : in.bytes(1500);
    *from = in.u32();
    *port = in.u16();
    hostvm::inject_datagram(*datagram, *from, *port);
    return 0;
}

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." +
           std::to_string(a >> 8 & 0xFF) + "." + std::to_string(a & 0xFF);
}

void receive(Input &in, Handle *own) {
    Handle *buffer;
    Handle *packet = make_packet(in, &buffer);
    Handle *socket = choose_socket(in, own);
    const PacketState was = snapshot(packet, buffer);
    std::vector<uint8_t> datagram;
    uint32_t from = 0;
    uint16_t port = 0;
    bool no_class;
    bool unknown_host;
    const int err = arm_receive(in, &datagram, &from, &port, &no_class, &unknown_host);
    bool pending;
    const Outcome o = transfer(in, "Vorn_zel_net_DatagramSocket_datagramSocketReceive_stub", socket,
                               packet, &pending);
    hostvm::reset_seams();
    if (refused(packet, buffer, was, no_class, nullptr, pending, o))
        return;
    if (err != 0) {
        check_failed(packet, buffer, was, err, pending, o);
        return;
    }
    // The datagram's head arrived, cut to the packet's allowance; the bytes after it and the
    // rest of the array are as they were.
    const size_t k = std::min(allowance(was, buffer), datagram.size());
    const PacketState now = snapshot(packet, buffer);
    const std::string what = "received " + std::to_string(now.length) + " of " +
                             std::to_string(datagram.size()) + ": " + describe(o);
    FUZZ_CHECK(now.length == k && now.port == port, what);
    if (!was.bytes.empty()) {
        FUZZ_CHECK(k == 0 || std::memcmp(now.bytes.data(), datagram.data(), k) == 0, what);
        FUZZ_CHECK(std::equal(now.bytes.begin() + static_cast<long>(k), now.bytes.end(),
                              was.bytes.begin() + static_cast<long>(k)),
                   "bytes past the datagram changed: " + what);
    }
    const std::string sender = dotted(from);
    if (unknown_host) {
        FUZZ_CHECK(now.address == 0 &&
                       o.posted ==
                           with_pending(pending,
                                        ("vorn/net/UnknownHostException: " + sender).c_str(), true),
                   what);
        return;
    }
    FUZZ_CHECK(o.posted == with_pending(pending, nullptr, false), what);
    Handle *address = slot_handle(now.address);
    FUZZ_CHECK(address != nullptr && hostvm::slot(address, INET_ADDRESS) == from &&
                   hostvm::string_value(slot_handle(hostvm::slot(address, INET_HOST_NAME))) ==
                       sender,
               what);
}

// Create, bind (to a port the system chooses: the fuzzer picks only bits above the low 16)
// and close on the iteration's own socket object, in any order.
void lifecycle(Input &in, Handle *own) {
    const Library &lib = image->udp[in.u8() & 1];
    switch (in.u8() % 4) {
    case 0: {
        // A create over an open socket would leak its descriptor: the class library never
        // does that, so neither does the fuzzer.
        if (hostvm::descriptor_slot(own) == 0)
            call(lib, kStub + "Create_stub", {ref(own)}, false);
        break;
    }
    case 1: {
        const int32_t port = static_cast<int32_t>(in.u16()) << 16;
        const Outcome o = call(lib, kStub + "Bind_stub", {ref(own), word(port)}, false);
        FUZZ_CHECK(o.width == 1, describe(o));
        if (o.posted.empty())
            FUZZ_CHECK(o.slots[0] == hostvm::slot(own, SOCKET_LOCAL_PORT) && o.slots[0] != 0,
                       describe(o));
        else
            FUZZ_CHECK(static_cast<int32_t>(o.slots[0]) == -1, describe(o));
        break;
    }
    default:
        call(lib, kStub + "Close_stub", {ref(own)}, false);
        FUZZ_CHECK(hostvm::descriptor_slot(own) == 0, "a close left a descriptor");
        break;
    }
}

// One input: a socket object of its own, then up to 32 transfers and lifecycle calls.
void one_input(Input &in) {
    Handle *own = hostvm::new_object("zel/net/DatagramSocket");
    for (int op = 0; op < 32 && !in.empty(); op++) {
        switch (in.u8() % 4) {
        case 0:
            send(in, own);
            break;
        case 1:
            lifecycle(in, own);
            break;
        default:
            receive(in, own);
            break;
        }
    }
    call(image->udp.trimmed, kStub + "Close_stub", {ref(own)}, false);
    drain_sink();
}

} // namespace

FUZZVM_TARGET(build_image, one_input)
