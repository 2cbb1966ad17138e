// Fault injection into the datagram library: the VM's seams walked over every operation, a
// wrapper failure with every error number the system has (after storms of interruptions, with
// and without an exception already pending), descriptors that are no socket, and datagrams the
// system refuses. Each failure gives its exception once (or none while another is pending),
// and leaves the socket, the packet and its bytes as the failure table allows: the length 0
// after a failed transfer, everything else as it was.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "faults.h"
#include "udpnet.h"

namespace {

using namespace hostvm;
using namespace udpnet;
using vmtest::posted_texts;

constexpr uint32_t kGroup = 0xEF010203; // 239.1.2.3

// A packet's slots and bytes, to tell what a failed call changed.
struct PacketState {
    uint32_t slots[4];
    std::string bytes;

    explicit PacketState(Handle *p) {
        std::memcpy(slots, &slot(p, 0), sizeof slots);
        Handle *buffer = slot_ref(p, PACKET_BUFFER);
        bytes.assign(reinterpret_cast<const char *>(array_bytes(buffer)), array_count(buffer));
    }
};

// The packet as before, but for a length of 0.
void expect_failed_transfer(Handle *packet, const PacketState &before) {
    const PacketState after(packet);
    EXPECT_EQ(after.slots[PACKET_LENGTH], 0u);
    EXPECT_EQ(after.slots[PACKET_BUFFER], before.slots[PACKET_BUFFER]);
    EXPECT_EQ(after.slots[PACKET_ADDRESS], before.slots[PACKET_ADDRESS]);
    EXPECT_EQ(after.slots[PACKET_PORT], before.slots[PACKET_PORT]);
    EXPECT_EQ(after.bytes, before.bytes) << "no byte of the buffer was written";
}

class DatagramFaults : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override { expect_private_network(); }
    Udp udp_{GetParam()};
};

int address_reuse(Handle *s) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(socket_fd(s), SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
    return v;
}

int32_t bound_port(Handle *s) {
    return bound_port_of(socket_fd(s));
}

// The address-reuse requests a bind makes: a bind to port 0 switches the option off for the
// bind and on again right after; a bind to an explicit port makes none. When switching it
// off fails, the bind goes on as before; when switching it back fails, nothing is posted (the
// socket is bound; only its option stays off). EE() changes errno meanwhile.
TEST_P(DatagramFaults, AddressReuseAroundABindToPortZero) {
    const struct {
        const char *name;
        int32_t port;
        int failing;               // which SO_REUSEADDR request of the bind fails; -1: none
        std::vector<int> requests; // the option values the bind asks for, in order
        int reuse_after;
    } cases[] = {
        {"port 0", 0, -1, {0, 1}, 1},
        {"port 65536 (0)", 65536, -1, {0, 1}, 1},
        {"explicit port", free_port(), -1, {}, 1},
        {"switching off fails", 0, 0, {0, 1}, 1},
        {"switching back on fails", 0, 1, {0, 1}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_seams();
        clear_pending();
        Handle *s = udp_.socket();
        record_socket_options();
        if (c.failing >= 0)
            fail_setsockopt(SOL_SOCKET, SO_REUSEADDR, EINVAL, c.failing);
        ee_clobbers_errno(true);
        const int32_t port = udp_.bind(s, c.port);
        ee_clobbers_errno(false);
        EXPECT_EQ(posted_texts(), std::vector<std::string>{});
        EXPECT_GT(port, 0);
        EXPECT_EQ(port, bound_port(s));
        EXPECT_EQ(local_port(s), port);
        std::vector<int> requests;
        for (const SocketOption &o : socket_options()) {
            EXPECT_EQ(o.fd, socket_fd(s));
            EXPECT_EQ(o.level, SOL_SOCKET);
            EXPECT_EQ(o.name, SO_REUSEADDR);
            int value = -1;
            ASSERT_EQ(o.value.size(), sizeof value);
            std::memcpy(&value, o.value.data(), sizeof value);
            requests.push_back(value != 0 ? 1 : 0);
        }
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(address_reuse(s) != 0 ? 1 : 0, c.reuse_after);
        udp_.close(s);
    }
}

// A bind whose getsockname fails: SocketException with that call's text, though EE() changes
// errno meanwhile; -1; the socket stays bound, its local-port slot as it was.
TEST_P(DatagramFaults, BindWhoseGetsocknameFails) {
    for (const int32_t requested : {0, free_port()}) {
        SCOPED_TRACE(requested);
        clear_pending();
        Handle *s = udp_.socket();
        slot(s, SOCKET_LOCAL_PORT) = 4711;
        fail_getsockname(ENOBUFS);
        ee_clobbers_errno(true);
        EXPECT_EQ(udp_.bind(s, requested), -1);
        ee_clobbers_errno(false);
        EXPECT_EQ(posted_texts(), std::vector<std::string>{text_of(SOCKET_EXCEPTION, ENOBUFS)});
        EXPECT_EQ(local_port(s), 4711);
        EXPECT_NE(bound_port(s), 0) << "the socket is bound";
        if (requested != 0) {
            EXPECT_EQ(bound_port(s), requested);
        }
        EXPECT_NE(address_reuse(s), 0);
        udp_.close(s);
    }
}

// A receive whose inet_ntoa yields null: a transfer failure with errno's text (unless an
// exception is pending); the length 0, the peer address and port as they were.
TEST_P(DatagramFaults, ReceiveWhoseSenderTextIsNull) {
    Handle *s = udp_.bound();
    for (const bool pending_before : {false, true}) {
        SCOPED_TRACE(pending_before ? "exception pending" : "none pending");
        clear_pending();
        if (pending_before)
            SignalError(nullptr, "test/Pending", "first");
        inject_datagram({'a', 'b'}, kLoopback, 99);
        fail_inet_ntoa(EAFNOSUPPORT);
        ee_clobbers_errno(true);
        Handle *packet = packet_to(4000, "abc");
        const PacketState before(packet);
        udp_.receive(s, packet);
        ee_clobbers_errno(false);
        const std::vector<std::string> expected = {
            pending_before ? "test/Pending: first" : text_of(IO_EXCEPTION, EAFNOSUPPORT)};
        EXPECT_EQ(posted_texts(), expected);
        const PacketState after(packet);
        EXPECT_EQ(after.slots[PACKET_LENGTH], 0u);
        EXPECT_EQ(after.slots[PACKET_ADDRESS], before.slots[PACKET_ADDRESS]);
        EXPECT_EQ(after.slots[PACKET_PORT], before.slots[PACKET_PORT]);
    }
    udp_.close(s);
}

// A thread the VM has no ExecEnvironment for (EE() gives null) has no exception pending: a
// failure is posted as on any other thread.
TEST_P(DatagramFaults, FailuresArePostedWhenTheVmHasNoExecEnvironment) {
    enum Op { SEND, RECEIVE, JOIN, TTL };
    const struct {
        const char *name;
        Op op;
        std::string expected;
    } cases[] = {
        {"send", SEND, text_of(IO_EXCEPTION, EMSGSIZE)},
        {"receive", RECEIVE, text_of(IO_EXCEPTION, ECONNREFUSED)},
        {"join outside class D", JOIN, std::string(SOCKET_EXCEPTION) + ": not a multicast address"},
        {"setTTL on a closed socket", TTL, text_of(SOCKET_EXCEPTION, EBADF)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_seams();
        clear_pending();
        Handle *s = udp_.bound("zel/net/MulticastSocket");
        Handle *packet = packet_to(4000, "abc");
        ee_returns_null(true);
        switch (c.op) {
        case SEND:
            fail_send(EMSGSIZE);
            udp_.send(s, packet);
            break;
        case RECEIVE:
            fail_recv(ECONNREFUSED);
            udp_.receive(s, packet);
            break;
        case JOIN:
            udp_.join(s, new_inet_address(kLoopback));
            break;
        case TTL:
            udp_.close(s);
            udp_.setTTL(s, 1);
            break;
        }
        ee_returns_null(false);
        EXPECT_EQ(posted_texts(), std::vector<std::string>{c.expected});
        if (c.op == SEND || c.op == RECEIVE) {
            EXPECT_EQ(slot(packet, PACKET_LENGTH), 0u);
        }
        udp_.close(s);
    }
}

// A wrapper that fails, with any error number: IOException with that number's text (though
// EE() changes errno meanwhile), or nothing more while an exception is pending; the length 0
// and the rest of the packet untouched. A receive first rides out the interruptions; EINTR is
// no failure of either (each is made again).
TEST_P(DatagramFaults, TransferFailureWithEveryErrno) {
    Handle *s = udp_.bound();
    const int last = faults::last_errno();
    ASSERT_GT(last, ENOBUFS);
    const struct {
        const char *name;
        bool send;
        int interruptions;
    } ways[] = {
        {"send", true, 0}, {"receive", false, 0}, {"receive after 1,000 EINTR", false, 1000}};
    for (const auto &way : ways) {
        for (const bool pending_before : {false, true}) {
            for (int e = 1; e <= last; e++) {
                if (e == EINTR)
                    continue; // no failure: the call is made again
                SCOPED_TRACE(std::string(way.name) + (pending_before ? ", exception pending" : "") +
                             ", errno " + std::to_string(e) + " (" + strerror(e) + ")");
                reset_seams();
                clear_pending();
                if (pending_before)
                    SignalError(nullptr, "test/Pending", "first");
                ee_clobbers_errno(true);
                Handle *packet = packet_to(4000, "abc");
                const PacketState before(packet);
                if (way.send) {
                    fail_send(e);
                    udp_.send(s, packet);
                } else {
                    recv_eintr(way.interruptions);
                    fail_recv(e);
                    udp_.receive(s, packet);
                }
                const std::vector<std::string> expected = {
                    pending_before ? "test/Pending: first" : text_of(IO_EXCEPTION, e)};
                EXPECT_EQ(posted_texts(), expected);
                expect_failed_transfer(packet, before);
                if (HasFailure())
                    return; // one errno's story is enough
            }
        }
    }
    udp_.close(s);
}

// However many interruptions come before the datagram, the receive waits on and posts
// nothing: from the wrapper's seam, and from real signals while it waits in the system.
TEST_P(DatagramFaults, ReceiveRidesOutStormsOfInterruptions) {
    Handle *s = udp_.bound();
    for (const int n : {10000, 200000}) {
        SCOPED_TRACE(n);
        recv_eintr(n);
        inject_datagram({'s', 't', 'o', 'r', 'm'}, kLoopback, 7);
        Handle *in = packet_of(8);
        udp_.receive(s, in);
        EXPECT_EQ(posted_text(), "");
        EXPECT_EQ(packet_length(in), 5);
        EXPECT_EQ(packet_text(in, 5), "storm");
        EXPECT_EQ(packet_port(in), 7);
    }

    Handle *sender = udp_.bound();
    Handle *in = packet_of(8);
    ReceiveThread receiver(udp_, s, in);
    constexpr int kSignals = 20;
    int interrupted = 0;
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (interrupted < kSignals && !receiver.done() &&
           std::chrono::steady_clock::now() < patience) {
        if (receivers_waiting() == 0) { // between two attempts: wait for the next one
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        interrupt_receivers();
        interrupted++;
    }
    EXPECT_EQ(interrupted, kSignals) << "the receive stopped waiting";
    EXPECT_FALSE(receiver.done()) << "an interruption ended the receive";
    udp_.send(sender, packet_to(local_port(s), "after"));
    const bool ended = receiver.finish(std::chrono::seconds(10), [&] {
        udp_.send(sender, packet_to(local_port(s), "again")); // so that the test ends
    });
    if (!ended)
        ADD_FAILURE() << "the datagram did not end the receive";
    EXPECT_EQ(receiver.outcome(), "");
    EXPECT_EQ(packet_length(in), 5);
    EXPECT_EQ(packet_text(in, 5), "after");
    EXPECT_EQ(packet_port(in), local_port(sender));
    udp_.close(sender);
    udp_.close(s);
}

// Every operation that reaches the system with a descriptor that is open but no socket gets
// the system's refusal: the operation's exception with the ENOTSOCK text, though EE() changes
// errno meanwhile, and the socket object as it was (its descriptor neither closed nor cleared).
// Bind posts also while another exception is pending; the transfers and the socket options do
// not.
TEST_P(DatagramFaults, DescriptorThatIsNoSocket) {
    enum Op { BIND, SEND, RECEIVE, JOIN, LEAVE, TTL };
    const struct {
        const char *name;
        Op op;
        const char *cls;
        bool posts_while_pending;
    } cases[] = {
        {"bind", BIND, SOCKET_EXCEPTION, true},    {"send", SEND, IO_EXCEPTION, false},
        {"receive", RECEIVE, IO_EXCEPTION, false}, {"join", JOIN, SOCKET_EXCEPTION, false},
        {"leave", LEAVE, SOCKET_EXCEPTION, false}, {"setTTL", TTL, SOCKET_EXCEPTION, false},
    };
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    for (const auto &c : cases) {
        for (const bool pending_before : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pending_before ? ", exception pending" : ""));
            clear_pending();
            if (pending_before)
                SignalError(nullptr, "test/Pending", "first");
            Handle *s =
                new_object(c.op >= JOIN ? "zel/net/MulticastSocket" : "zel/net/DatagramSocket");
            set_descriptor_slot(s, static_cast<uint32_t>(pipe_fds[0]) + 1);
            slot(s, SOCKET_LOCAL_PORT) = 4711;
            Handle *packet = packet_to(4000, "abc");
            const PacketState before(packet);
            ee_clobbers_errno(true);
            switch (c.op) {
            case BIND:
                EXPECT_EQ(udp_.bind(s, 0), -1);
                break;
            case SEND:
                udp_.send(s, packet);
                break;
            case RECEIVE:
                udp_.receive(s, packet);
                break;
            case JOIN:
                udp_.join(s, new_inet_address(kGroup));
                break;
            case LEAVE:
                udp_.leave(s, new_inet_address(kGroup));
                break;
            case TTL:
                udp_.setTTL(s, 1);
                break;
            }
            ee_clobbers_errno(false);
            std::vector<std::string> expected;
            if (pending_before)
                expected.push_back("test/Pending: first");
            if (!pending_before || c.posts_while_pending)
                expected.push_back(text_of(c.cls, ENOTSOCK));
            EXPECT_EQ(posted_texts(), expected);
            EXPECT_EQ(descriptor_slot(s), static_cast<uint32_t>(pipe_fds[0]) + 1);
            EXPECT_EQ(local_port(s), 4711);
            if (c.op == SEND || c.op == RECEIVE)
                expect_failed_transfer(packet, before);
        }
    }
    EXPECT_NE(fcntl(pipe_fds[0], F_GETFD), -1) << "the descriptor is still open";
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// A datagram larger than UDP carries: the system refuses it, and nothing arrives.
TEST_P(DatagramFaults, DatagramTooLargeForTheSystem) {
    Handle *sender = udp_.bound();
    Handle *receiver = udp_.bound();
    Handle *big = packet_to(local_port(receiver), std::string(70000, 'x'));
    const PacketState before(big);
    ee_clobbers_errno(true);
    udp_.send(sender, big);
    ee_clobbers_errno(false);
    EXPECT_EQ(posted_text(), text_of(IO_EXCEPTION, EMSGSIZE));
    expect_failed_transfer(big, before);
    EXPECT_FALSE(readable(socket_fd(receiver), 50));
    udp_.close(sender);
    udp_.close(receiver);
}

// The VM's countdown seams walked over every operation: fail the k-th ArrayAlloc, constructor
// or FindClass call for k = 0, 1, ... until the operation no longer reaches it. Only the
// receive has such a point (its InetAddress class lookup); when it fails the receive posts
// NullPointerException, takes no datagram and leaves the packet as it was.
TEST_P(DatagramFaults, EveryFailurePointOfTheVm) {
    enum Op { CREATE, BIND, SEND, RECEIVE, JOIN, LEAVE, TTL, CLOSE };
    const struct {
        const char *name;
        Op op;
        int find_classes; // FindClass calls made; ArrayAlloc and constructors: none at all
    } cases[] = {
        {"create", CREATE, 0}, {"bind", BIND, 0},   {"send", SEND, 0},  {"receive", RECEIVE, 1},
        {"join", JOIN, 0},     {"leave", LEAVE, 0}, {"setTTL", TTL, 0}, {"close", CLOSE, 0},
    };
    constexpr FailurePoint kPoints[] = {FailurePoint::allocation, FailurePoint::constructor,
                                        FailurePoint::find_class};
    Handle *peer = udp_.bound();
    for (const auto &c : cases) {
        for (const FailurePoint p : kPoints) {
            int k = 0;
            for (; k < 8; k++) {
                SCOPED_TRACE(std::string(c.name) + ": " + failure_point_name(p) + " call " +
                             std::to_string(k) + " fails");
                reset_seams();
                clear_pending();
                Handle *s = udp_.socket("zel/net/MulticastSocket");
                Handle *made = new_object("zel/net/DatagramSocket"); // for create
                Handle *packet = packet_to(local_port(peer), "abc");
                const PacketState before(packet);
                fail_at(p, k);
                switch (c.op) {
                case CREATE:
                    udp_.create(made);
                    break;
                case BIND:
                    udp_.bind(s, 0);
                    break;
                case SEND:
                    udp_.send(s, packet);
                    break;
                case RECEIVE:
                    inject_datagram({'d', 'g'}, kLoopback, 9);
                    udp_.receive(s, packet);
                    break;
                case JOIN:
                case LEAVE:
                    // An address outside class D: refused before any request, so no group is
                    // joined here, in the machine's own network namespace.
                    (c.op == JOIN ? udp_.join(s, new_inet_address(kLoopback))
                                  : udp_.leave(s, new_inet_address(kLoopback)));
                    break;
                case TTL:
                    udp_.setTTL(s, 1);
                    break;
                case CLOSE:
                    udp_.close(s);
                    break;
                }
                const bool reached = !failure_armed(p);
                char buf[4];
                const ssize_t left =
                    reached ? sysrecvfrom(-1, buf, sizeof buf, 0, nullptr, nullptr) : 0;
                reset_seams();
                udp_.close(s);
                udp_.close(made);
                const std::string outcome = posted_text();
                if (!reached) {
                    if (c.op == JOIN || c.op == LEAVE)
                        EXPECT_EQ(outcome, SOCKET_EXCEPTION ": not a multicast address");
                    else
                        EXPECT_EQ(outcome, "");
                    break;
                }
                EXPECT_EQ(outcome, NULL_POINTER_EXCEPTION);
                const PacketState after(packet);
                EXPECT_EQ(std::memcmp(after.slots, before.slots, sizeof before.slots), 0);
                EXPECT_EQ(after.bytes, before.bytes);
                EXPECT_EQ(left, 2) << "the datagram was left for the next receive";
            }
            EXPECT_EQ(k, p == FailurePoint::find_class ? c.find_classes : 0)
                << c.name << ": failure points of " << failure_point_name(p);
        }
    }
    udp_.close(peer);
}

INSTANTIATE_TEST_SUITE_P(Builds, DatagramFaults, testing::ValuesIn(vmtest::builds("udpnet")));

} // namespace
