// Fault injection into the datagram library: the VM's seams walked over every operation, a
// wrapper failure with each errno that takes its own path (after storms of interruptions, with
// and without an exception already pending), descriptors the system refuses (closed, or no
// socket), and datagrams it refuses. Each failure gives its exception once (or none while another
// is pending), and leaves the socket, the packet and its bytes as the failure table allows: the
// length 0 after a failed transfer, everything else as it was.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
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
            fail(Call::setsockopt,
                 {.skip = c.failing, .err = EINVAL, .level = SOL_SOCKET, .option = SO_REUSEADDR});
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
        fail(Call::getsockname, {.err = ENOBUFS});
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
        fail(Call::inet_ntoa, {.err = EAFNOSUPPORT});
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
    const struct {
        const char *name;
        std::string_view op;
        std::function<void(Handle *socket)> arrange;
        std::string expected;
        size_t bytes = 3; // in the packet
    } cases[] = {
        {"send of a datagram larger than UDP carries", "send", [](Handle *) {},
         text_of(IO_EXCEPTION, EMSGSIZE), 70000},
        {"receive", "receive", [](Handle *) { fail(Call::recvfrom, {.err = ECONNREFUSED}); },
         text_of(IO_EXCEPTION, ECONNREFUSED)},
        {"join outside class D", "join", [](Handle *) {},
         std::string(SOCKET_EXCEPTION) + ": not a multicast address"},
        {"setTTL on a closed socket", "setTTL", [this](Handle *s) { udp_.close(s); },
         text_of(SOCKET_EXCEPTION, EBADF)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_seams();
        clear_pending();
        Handle *s = udp_.bound("zel/net/MulticastSocket");
        Handle *packet = packet_to(4000, std::string(c.bytes, 'x'));
        ee_returns_null(true);
        c.arrange(s);
        operation(c.op).call(udp_, {s, packet, new_inet_address(kLoopback)});
        ee_returns_null(false);
        EXPECT_EQ(posted_texts(), std::vector<std::string>{c.expected});
        if (c.op == "send" || c.op == "receive") {
            EXPECT_EQ(slot(packet, PACKET_LENGTH), 0u);
        }
        udp_.close(s);
    }
}

// A wrapper that fails: IOException with that errno's text (though EE() changes errno
// meanwhile), or nothing more while an exception is pending; the length 0 and the rest of the
// packet untouched. The errnos that lead to different paths: a receive that fails after
// interruptions (EINTR is no failure of either call: each is made again, see
// Transfer.InterruptedSendIsMadeAgainAndTheDatagramArrivesOnce); one that would block (no
// retry either way); and the highest errno the C library names, for its text.
TEST_P(DatagramFaults, FailedTransferGivesTheWrappersErrno) {
    Handle *s = udp_.bound();
    const struct {
        const char *name;
        std::string_view op;
        int interruptions; // before the receive fails
        int err;
    } cases[] = {
        {"send", "send", 0, EMSGSIZE},
        {"send that would block", "send", 0, EAGAIN},
        {"send, the highest errno", "send", 0, faults::last_errno()},
        {"receive", "receive", 0, ECONNREFUSED},
        {"receive that would block", "receive", 0, EAGAIN},
        {"receive after 1,000 interruptions", "receive", 1000, ENOBUFS},
        {"receive, the highest errno", "receive", 0, faults::last_errno()},
    };
    ASSERT_GT(faults::last_errno(), ENOBUFS);
    for (const auto &c : cases) {
        for (const bool pending_before : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pending_before ? ", exception pending" : "") +
                         ", errno " + std::to_string(c.err));
            reset_seams();
            clear_pending();
            if (pending_before)
                SignalError(nullptr, "test/Pending", "first");
            ee_clobbers_errno(true);
            Handle *packet = packet_to(4000, "abc");
            const PacketState before(packet);
            fail(Call::sysrecvfrom, {.err = EINTR, .times = c.interruptions});
            fail(c.op == "send" ? Call::sendto : Call::recvfrom, {.err = c.err});
            operation(c.op).call(udp_, {s, packet});
            const std::vector<std::string> expected = {
                pending_before ? "test/Pending: first" : text_of(IO_EXCEPTION, c.err)};
            EXPECT_EQ(posted_texts(), expected);
            expect_failed_transfer(packet, before);
        }
    }
    udp_.close(s);
}

// However many interruptions come before the datagram, the receive waits on and posts
// nothing: from the wrapper's seam, and from real signals while it waits in the system.
TEST_P(DatagramFaults, ReceiveRidesOutStormsOfInterruptions) {
    Handle *s = udp_.bound();
    for (const int n : {1, 10000, 200000}) {
        SCOPED_TRACE(n);
        fail(Call::sysrecvfrom, {.err = EINTR, .times = n});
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

// Every operation that reaches the system with a descriptor it refuses gets the refusal: the
// operation's exception with that errno's text, though EE() changes errno meanwhile, and the
// socket object as it was (its descriptor neither closed nor cleared, its local port kept).
// Bind posts also while another exception is pending; the transfers and the socket options do
// not. A closed socket's descriptor is -1 (EBADF); a pipe's is open but no socket (ENOTSOCK).
TEST_P(DatagramFaults, DescriptorTheSystemRefuses) {
    const struct {
        std::string_view op;
        const char *cls;
        bool posts_while_pending;
    } cases[] = {
        {"bind", SOCKET_EXCEPTION, true},   {"send", IO_EXCEPTION, false},
        {"receive", IO_EXCEPTION, false},   {"join", SOCKET_EXCEPTION, false},
        {"leave", SOCKET_EXCEPTION, false}, {"setTTL", SOCKET_EXCEPTION, false},
    };
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const struct {
        const char *name;
        std::function<Handle *(const char *cls)> socket;
        int err;
    } descriptors[] = {
        {"closed",
         [this](const char *cls) {
             Handle *s = udp_.bound(cls);
             udp_.close(s);
             return s;
         },
         EBADF},
        {"a pipe",
         [&](const char *cls) {
             Handle *s = new_object(cls);
             set_descriptor_slot(s, static_cast<uint32_t>(pipe_fds[0]) + 1);
             slot(s, SOCKET_LOCAL_PORT) = 4711;
             return s;
         },
         ENOTSOCK},
    };
    Handle *peer = udp_.bound();
    for (const auto &d : descriptors) {
        for (const auto &c : cases) {
            for (const bool pending_before : {false, true}) {
                SCOPED_TRACE(std::string(c.op) + ", " + d.name +
                             (pending_before ? ", exception pending" : ""));
                clear_pending();
                Handle *s = d.socket(is_multicast(c.op) ? "zel/net/MulticastSocket"
                                                        : "zel/net/DatagramSocket");
                const uint32_t descriptor = descriptor_slot(s);
                const int32_t port = local_port(s);
                if (pending_before)
                    SignalError(nullptr, "test/Pending", "first");
                Handle *packet = packet_to(local_port(peer), "abc");
                const PacketState before(packet);
                ee_clobbers_errno(true);
                const int32_t result =
                    operation(c.op).call(udp_, {s, packet, new_inet_address(kGroup)});
                ee_clobbers_errno(false);
                if (c.op == "bind") {
                    EXPECT_EQ(result, -1);
                }
                std::vector<std::string> expected;
                if (pending_before)
                    expected.push_back("test/Pending: first");
                if (!pending_before || c.posts_while_pending)
                    expected.push_back(text_of(c.cls, d.err));
                EXPECT_EQ(posted_texts(), expected);
                EXPECT_EQ(descriptor_slot(s), descriptor);
                EXPECT_EQ(local_port(s), port);
                if (c.op == "send" || c.op == "receive")
                    expect_failed_transfer(packet, before);
                else
                    EXPECT_EQ(
                        std::memcmp(PacketState(packet).slots, before.slots, sizeof before.slots),
                        0);
            }
        }
    }
    EXPECT_FALSE(readable(socket_fd(peer), 0)) << "nothing was sent";
    EXPECT_NE(fcntl(pipe_fds[0], F_GETFD), -1) << "the descriptor is still open";
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    udp_.close(peer);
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
    Handle *peer = udp_.bound();
    for (const Operation &op : kOperations) {
        const std::string_view name = op.name;
        SCOPED_TRACE(name);
        for (const Call p : faults::kVmFailurePoints) {
            Handle *s = nullptr, *made = nullptr, *packet = nullptr, *address = nullptr;
            std::optional<PacketState> before;
            const auto prepare = [&] {
                clear_pending();
                s = udp_.socket("zel/net/MulticastSocket");
                made = new_object("zel/net/DatagramSocket"); // for create
                packet = packet_to(local_port(peer), "abc");
                before.emplace(packet);
                // An address outside class D: join and leave refuse it before any request, so
                // no group is joined here, in the machine's own network namespace.
                address = new_inet_address(kLoopback);
                if (name == "receive")
                    inject_datagram({'d', 'g'}, kLoopback, 9);
            };
            const auto attempt = [&] {
                op.call(udp_, {name == "create" ? made : s, packet, address});
            };
            const auto check = [&](int, bool reached) {
                char buf[4];
                const ssize_t left =
                    reached ? sysrecvfrom(-1, buf, sizeof buf, 0, nullptr, nullptr) : 0;
                reset_seams();
                udp_.close(s);
                udp_.close(made);
                const std::string outcome = posted_text();
                if (!reached) {
                    if (name == "join" || name == "leave")
                        EXPECT_EQ(outcome, SOCKET_EXCEPTION ": not a multicast address");
                    else
                        EXPECT_EQ(outcome, "");
                    return;
                }
                EXPECT_EQ(outcome, NULL_POINTER_EXCEPTION);
                const PacketState after(packet);
                EXPECT_EQ(std::memcmp(after.slots, before->slots, sizeof before->slots), 0);
                EXPECT_EQ(after.bytes, before->bytes);
                EXPECT_EQ(left, 2) << "the datagram was left for the next receive";
            };
            const int points = faults::walk_failure_points(p, 8, prepare, attempt, check);
            // Only the receive has such a point: its InetAddress class lookup.
            EXPECT_EQ(points, p == Call::FindClass && name == "receive" ? 1 : 0)
                << name << ": failure points of " << call_name(p);
        }
    }
    udp_.close(peer);
}

INSTANTIATE_TEST_SUITE_P(Builds, DatagramFaults, testing::ValuesIn(vmtest::builds("udpnet")));

} // namespace
