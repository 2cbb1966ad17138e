// The datagram library's sockets, sends and receives, through its stubs in both builds, over
// real UDP on 127.0.0.1; and its forwarding stubs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <thread>

#include "udpnet.h"

namespace {

using namespace hostvm;
using namespace udpnet;
using vmtest::posted_texts;

class Datagram : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override { expect_private_network(); }
    Udp udp_{GetParam()};
};

// Two bound sockets, closed again at the end.
class Transfer : public Datagram {
  protected:
    ~Transfer() override {
        udp_.close(sender_);
        udp_.close(receiver_);
    }
    Handle *sender_ = udp_.bound();
    Handle *receiver_ = udp_.bound();
};

int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

sockaddr_in local_address(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    return a;
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// What descriptor number fd of this process names in a shell it starts (fork and exec), as
// readlink shows it there; "" when the shell holds no such descriptor.
std::string in_exec_child(int fd) {
    const std::string command = "readlink /proc/$$/fd/" + std::to_string(fd) + " 2>/dev/null";
    FILE *child = popen(command.c_str(), "r");
    if (child == nullptr) {
        ADD_FAILURE() << "cannot start a shell: " << std::strerror(errno);
        return "";
    }
    char line[256] = {};
    const bool named = std::fgets(line, sizeof line, child) != nullptr;
    pclose(child);
    std::string text = named ? line : "";
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A socket as readlink names it in /proc: "socket:[inode]".
std::string socket_link(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return "socket:[" + std::to_string(st.st_ino) + "]";
}

// A socket bound to 127.0.0.1 at a port the system chooses, made without the library.
int loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

// ---- create, bind, close ---------------------------------------------------------------

TEST_P(Datagram, CreateStoresAnIPv4DatagramSocketWithAddressReuseOn) {
    Handle *s = udp_.socket();
    ASSERT_NE(descriptor_slot(s), 0u);
    const int fd = socket_fd(s);
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_DOMAIN), AF_INET);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(posted_text(), "");
    udp_.close(s);
}

// A VM starts children (the debug agent a shell and a debugger): none of them may hold the
// VM's sockets, read their datagrams or keep their ports.
TEST_P(Datagram, CreatedSocketIsClosedInEveryChildTheVmExecs) {
    Handle *s = udp_.socket();
    const int fd = socket_fd(s);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(in_exec_child(fd), "") << "the child holds the VM's socket";
    const int inherited = ::socket(AF_INET, SOCK_DGRAM, 0); // not close-on-exec
    EXPECT_EQ(in_exec_child(inherited), socket_link(inherited))
        << "the child would show a descriptor it holds";
    ::close(inherited);
    udp_.close(s);
}

TEST_P(Datagram, DescriptorZeroIsStoredAsOneAndClosedLikeAnyOther) {
    const int saved = dup(0);
    ::close(0);
    Handle *s = udp_.socket();
    EXPECT_EQ(descriptor_slot(s), 1u);
    EXPECT_EQ(udp_.bind(s, 0) > 0, true) << "descriptor 0 is a valid socket";
    udp_.close(s);
    EXPECT_EQ(descriptor_slot(s), 0u);
    EXPECT_FALSE(is_open(0));
    dup2(saved, 0);
    ::close(saved);
}

TEST_P(Datagram, RefusedCreateLeavesTheObjectWithoutASocket) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    ee_clobbers_errno(true);
    Handle *s = new_object("zel/net/DatagramSocket");
    udp_.create(s);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(posted_text(), text_of(SOCKET_EXCEPTION, EMFILE));
    EXPECT_EQ(descriptor_slot(s), 0u);
    clear_pending();
    udp_.close(s);
    EXPECT_EQ(posted_text(), "") << "closing an object without a socket does nothing";
}

TEST_P(Datagram, BindUsesTheLow16BitsAndReportsThePortTheSystemBound) {
    const int32_t given = free_port();
    const struct {
        const char *name;
        int32_t requested;
        int32_t expected; // 0: any port the system chooses
    } cases[] = {
        {"zero", 0, 0},
        {"given port", given, given},
        {"65536", 65536, 0},
        {"given + 65536", given + 65536, given},
        {"-1 is 65535", -1, 65535},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Handle *s = udp_.socket();
        const int32_t port = udp_.bind(s, c.requested);
        const sockaddr_in a = local_address(socket_fd(s));
        EXPECT_EQ(port, ntohs(a.sin_port));
        EXPECT_EQ(local_port(s), port);
        EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
        if (c.expected == 0) {
            EXPECT_NE(port, 0);
        } else {
            EXPECT_EQ(port, c.expected);
        }
        EXPECT_EQ(posted_text(), "");
        udp_.close(s);
    }
}

// Address reuse is on for every socket the library makes, and Linux's choice of a free port
// for a bind to port 0 does not avoid the ports of other sockets with that option: one of two
// sockets on one port loses its datagrams to the other. So a bind to port 0 binds with the
// option off, and the option is on again after it.
TEST_P(Datagram, SocketsBoundToPortZeroGetDistinctPortsAndKeepAddressReuse) {
    constexpr rlim_t kSockets = 2000;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < kSockets + 100)
        VM_SKIP_UNLESS_CI("the descriptor limit is below 2,100 (ulimit -Hn)");
    rlimit more = saved;
    more.rlim_cur = std::max<rlim_t>(saved.rlim_cur, kSockets + 100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    std::vector<Handle *> sockets;
    std::set<int32_t> ports;
    for (rlim_t i = 0; i < kSockets; i++) {
        Handle *s = udp_.socket();
        sockets.push_back(s);
        const int32_t port = udp_.bind(s, 0);
        ASSERT_GT(port, 0) << posted_text();
        ASSERT_TRUE(ports.insert(port).second)
            << "socket " << i << " got port " << port << ", which another socket holds";
        ASSERT_NE(int_option(socket_fd(s), SOL_SOCKET, SO_REUSEADDR), 0) << "socket " << i;
    }
    for (Handle *s : sockets)
        udp_.close(s);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// For an explicit port address reuse stays on, so that several sockets (multicast receivers)
// can share it.
TEST_P(Datagram, TwoSocketsStillBindOneExplicitPort) {
    const int32_t port = free_port();
    Handle *a = udp_.socket();
    Handle *b = udp_.socket();
    EXPECT_EQ(udp_.bind(a, port), port);
    EXPECT_EQ(udp_.bind(b, port), port);
    EXPECT_EQ(posted_text(), "");
    EXPECT_NE(int_option(socket_fd(a), SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_NE(int_option(socket_fd(b), SOL_SOCKET, SO_REUSEADDR), 0);
    udp_.close(a);
    udp_.close(b);
}

// The message is the bind's own errno, though EE() changes errno on the way, and though the
// option call that switches address reuse back on after a bind to port 0 fails with another.
TEST_P(Datagram, BindRefusedBySystemPostsItsTextAndKeepsTheLocalPort) {
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0); // without address reuse
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const int32_t taken = ntohs(local_address(holder).sin_port);
    const struct {
        const char *name;
        int32_t port;
        bool bound_before; // a bound socket cannot be bound again: EINVAL
        bool restore_fails;
        int err;
    } cases[] = {
        {"port held without address reuse", taken, false, false, EADDRINUSE},
        {"port 0 on a bound socket", 0, true, false, EINVAL},
        {"port 0 on a bound socket, address reuse not switched back", 0, true, true, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_seams();
        clear_pending();
        Handle *s = c.bound_before ? udp_.bound() : udp_.socket();
        slot(s, SOCKET_LOCAL_PORT) = 4711;
        if (c.restore_fails)
            fail(Call::setsockopt, {.err = ENOBUFS, .level = SOL_SOCKET, .option = SO_REUSEADDR});
        ee_clobbers_errno(true);
        EXPECT_EQ(udp_.bind(s, c.port), -1);
        ee_clobbers_errno(false);
        EXPECT_EQ(posted_text(), text_of(SOCKET_EXCEPTION, c.err));
        EXPECT_EQ(local_port(s), 4711);
        udp_.close(s);
    }
    ::close(holder);
}

TEST_P(Datagram, SecondCloseDoesNothing) {
    Handle *s = udp_.bound();
    const int fd = socket_fd(s);
    const int32_t port = local_port(s);
    udp_.close(s);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(descriptor_slot(s), 0u);
    EXPECT_EQ(local_port(s), port) << "the local port outlives the socket";
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0); // may reuse the number
    udp_.close(s);
    EXPECT_TRUE(is_open(other));
    EXPECT_EQ(posted_text(), "");
    ::close(other);
}

// A close with no receive waiting only closes: the descriptor is closed once, nothing is
// reported, the local port outlives it and is free again.
TEST_P(Datagram, CloseWithNoReceiveWaitingClosesOnceAndPostsNothing) {
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "bound" : "not bound");
        reset_seams();
        Handle *s = bound ? udp_.bound() : udp_.socket();
        const int fd = socket_fd(s);
        const int32_t port = local_port(s);
        count_calls_with(Call::close, fd);
        udp_.close(s);
        EXPECT_EQ(posted_text(), "");
        EXPECT_EQ(calls(Call::close), 1);
        EXPECT_FALSE(is_open(fd));
        EXPECT_EQ(descriptor_slot(s), 0u);
        EXPECT_EQ(local_port(s), port);
        if (bound) {
            const int again = ::socket(AF_INET, SOCK_DGRAM, 0); // without address reuse
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr *>(&a), sizeof a), 0)
                << "the port is free again";
            ::close(again);
        }
    }
}

// Two threads closing one socket at once: the first is held inside its close, so the second
// certainly comes while the first has not finished; then, 300 times, two threads that start
// together (under ThreadSanitizer: the slot is shared without a data race). The descriptor is
// closed once, never a second time (by then the number may name another file).
TEST_P(Datagram, TwoThreadsClosingOneSocketCloseItsDescriptorOnce) {
    Handle *s = udp_.bound();
    const int fd = socket_fd(s);
    count_calls_with(Call::close, fd);
    hold_next(Call::close, fd);
    std::thread first([&] { udp_.close(s); });
    EXPECT_TRUE(vmtest::wait_until([] { return held(Call::close); }, std::chrono::seconds(10)))
        << "the first close never reached the system";
    const int other = loopback_socket(); // a later open, which may take the number
    udp_.close(s);
    release_held(Call::close);
    first.join();
    EXPECT_EQ(calls(Call::close), 1);
    EXPECT_EQ(descriptor_slot(s), 0u);
    EXPECT_EQ(posted_text(), "");
    EXPECT_TRUE(is_open(other));
    ::close(other);

    for (int round = 0; round < 300; round++) {
        Handle *t = udp_.socket();
        count_calls_with(Call::close, socket_fd(t));
        vmtest::on_threads(2, [&](int) { udp_.close(t); });
        ASSERT_EQ(calls(Call::close), 1) << "round " << round;
        ASSERT_EQ(descriptor_slot(t), 0u);
    }
}

// What a receive on socket s gave, as a check in a child reports it: 0 when it is the datagram
// `text` from port `port` with no exception.
int received_as_sent(const Udp &udp, Handle *s, const std::string &text, int32_t port) {
    Handle *in = packet_of(32);
    udp.receive(s, in);
    if (posted_text() != "")
        return 10;
    if (packet_length(in) != static_cast<int32_t>(text.size()) ||
        packet_text(in, packet_length(in)) != text)
        return 11;
    return packet_port(in) == port ? 0 : 12;
}

// A forked child shares its parent's sockets. Whichever of the two closes its copy, the other
// goes on receiving and sending through its own: the close ends the closer's descriptor, not
// the socket (a shutdown would end it for both, waking the other's receive with an empty
// "datagram" again and again, and failing its sends with a broken pipe).
TEST_P(Datagram, CloseInAForkedChildOrItsParentLeavesTheOthersSocketWorking) {
    Handle *peer = udp_.bound();
    {
        SCOPED_TRACE("the child closes while the parent receives");
        Handle *s = udp_.bound();
        Handle *in = packet_of(32);
        ReceiveThread receiver(udp_, s, in);
        wait_for_receivers(1);
        ASSERT_EQ(receivers_waiting(), 1) << "the receive never started waiting";
        vmtest::Child child([&] {
            udp_.close(s);
            return posted_text() == "" && descriptor_slot(s) == 0 ? 0 : 1;
        });
        EXPECT_EQ(child.wait(60), 0);
        udp_.send(peer, packet_to(local_port(s), "after"));
        const bool ended = receiver.finish(std::chrono::seconds(30), [&] { udp_.close(s); });
        EXPECT_TRUE(ended) << "the parent's receive waited on";
        EXPECT_EQ(receiver.outcome(), "");
        EXPECT_EQ(packet_text(in, packet_length(in)), "after");
        EXPECT_EQ(packet_port(in), local_port(peer));
        Handle *out = packet_to(local_port(peer), "reply");
        udp_.send(s, out);
        EXPECT_EQ(posted_text(), "");
        EXPECT_EQ(packet_length(out), 5);
        if (readable(socket_fd(peer), 30000)) {
            EXPECT_EQ(received_as_sent(udp_, peer, "reply", local_port(s)), 0);
        }
        udp_.close(s);
    }
    {
        SCOPED_TRACE("the parent closes while the child receives");
        Handle *s = udp_.bound();
        const int32_t port = local_port(s);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        vmtest::Child child([&] {
            if (::write(ready[1], "r", 1) != 1)
                return 1;
            if (const int wrong = received_as_sent(udp_, s, "after", local_port(peer)); wrong != 0)
                return wrong;
            Handle *out = packet_to(local_port(peer), "reply");
            udp_.send(s, out);
            return posted_text() == "" && packet_length(out) == 5 ? 0 : 2;
        });
        char byte = 0;
        ASSERT_TRUE(readable(ready[0], 30000)) << "the child never started";
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        udp_.close(s);
        EXPECT_EQ(posted_text(), "");
        udp_.send(peer, packet_to(port, "after"));
        if (readable(socket_fd(peer), 30000)) {
            EXPECT_EQ(received_as_sent(udp_, peer, "reply", port), 0);
        }
        EXPECT_EQ(child.wait(60), 0) << "the child's receive or send failed";
        ::close(ready[0]);
        ::close(ready[1]);
    }
    udp_.close(peer);
}

// A forked child's own receive is still woken by its own close, also while a receive of its
// parent was waiting when it was forked.
TEST_P(Datagram, ForkedChildsCloseWakesItsOwnReceive) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start a thread in a child forked from a process "
                    "with threads";
#elif defined(VN_EMULATOR)
    GTEST_SKIP() << "under user-mode emulation (" VN_EMULATOR ") a child forked from a process "
                    "with threads aborts when it starts a thread";
#endif
    Handle *parents = udp_.bound();
    Handle *in = packet_of(8);
    ReceiveThread waiting(udp_, parents, in);
    wait_for_receivers(1);
    ASSERT_EQ(receivers_waiting(), 1) << "the parent's receive never started waiting";
    vmtest::Child child([&] {
        Handle *s = udp_.bound();
        ReceiveThread receiver(udp_, s, packet_of(8));
        wait_for_receivers(2); // the parent's, as the child inherited the list, and its own
        if (receivers_waiting() != 2)
            return 1;
        udp_.close(s);
        // The parent's receive has no thread here to interrupt: a child still waiting ends.
        receiver.finish(std::chrono::seconds(30), [] { _exit(2); });
        return receiver.outcome() == text_of(IO_EXCEPTION, EBADF) ? 0 : 3;
    });
    EXPECT_EQ(child.wait(60), 0);
    udp_.close(parents);
    EXPECT_TRUE(waiting.finish(std::chrono::seconds(30), [] { interrupt_receivers(); }));
}

// An operation on a closed socket: DatagramFaults.DescriptorTheSystemRefuses.

// ---- send and receive ------------------------------------------------------------------

TEST_P(Transfer, RoundTripFillsLengthPeerAddressAndPort) {
    Handle *out = packet_to(local_port(receiver_), "datagram");
    udp_.send(sender_, out);
    EXPECT_EQ(packet_length(out), 8);

    Handle *in = packet_of(32);
    udp_.receive(receiver_, in);
    EXPECT_EQ(posted_text(), "");
    EXPECT_EQ(packet_length(in), 8);
    EXPECT_EQ(packet_text(in, 9), std::string("datagram\0", 9));
    EXPECT_EQ(packet_port(in), local_port(sender_));
    Handle *from = packet_address(in);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(slot(from, INET_ADDRESS), kLoopback);
    EXPECT_EQ(static_cast<int>(slot(from, INET_FAMILY)), AF_INET);
    EXPECT_EQ(string_value(slot_ref(from, INET_HOST_NAME)), "127.0.0.1");
    EXPECT_EQ(last_send_flags(), 0) << "the wrappers are given no flags";
    EXPECT_EQ(last_recv_flags(), 0) << "the wrappers are given no flags";
}

TEST_P(Transfer, SenderAddressAndPortAreReadUnsigned) {
    const struct {
        uint32_t address;
        uint16_t port;
        const char *text;
    } cases[] = {
        {0xC0000207, 65535, "192.0.2.7"},
        {0xFFFFFFFF, 32768, "255.255.255.255"},
        {0x0A000001, 1, "10.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        inject_datagram({'x', 'y'}, c.address, c.port);
        Handle *in = packet_of(4);
        udp_.receive(receiver_, in);
        EXPECT_EQ(posted_text(), "");
        EXPECT_EQ(packet_length(in), 2);
        EXPECT_EQ(packet_port(in), c.port);
        EXPECT_EQ(slot(packet_address(in), INET_ADDRESS), c.address);
        EXPECT_EQ(string_value(slot_ref(packet_address(in), INET_HOST_NAME)), c.text);
    }
}

TEST_P(Transfer, RealSenderOnPort65535) {
    Handle *sender = udp_.socket();
    ASSERT_EQ(udp_.bind(sender, -1), 65535);
    udp_.send(sender, packet_to(local_port(receiver_), "hi"));
    Handle *in = packet_of(8);
    udp_.receive(receiver_, in);
    EXPECT_EQ(posted_text(), "");
    EXPECT_EQ(packet_port(in), 65535) << "not -1";
    udp_.close(sender);
}

TEST_P(Transfer, EmptyDatagramTravelsAndCountsZero) {
    Handle *out = packet_to(local_port(receiver_), "");
    udp_.send(sender_, out);
    EXPECT_EQ(posted_text(), "");
    EXPECT_EQ(packet_length(out), 0);
    Handle *in = packet_of(16);
    udp_.receive(receiver_, in);
    EXPECT_EQ(posted_text(), "");
    EXPECT_EQ(packet_length(in), 0);
    EXPECT_EQ(packet_port(in), local_port(sender_));
    EXPECT_NE(packet_address(in), nullptr);
}

TEST_P(Transfer, SendUsesTheLow16BitsOfThePeerPort) {
    udp_.send(sender_, packet_to(local_port(receiver_) + 65536, "wrap"));
    EXPECT_EQ(posted_text(), "");
    Handle *in = packet_of(8);
    udp_.receive(receiver_, in);
    EXPECT_EQ(packet_text(in, packet_length(in)), "wrap");
}

TEST_P(Transfer, SendTakesTheFamilyFromThePeerAddress) {
    Handle *out = packet_to(local_port(receiver_), "v6?");
    slot(packet_address(out), INET_FAMILY) = 0x10000 | AF_INET6; // its low 16 bits count
    udp_.send(sender_, out);
    EXPECT_EQ(posted_text(), text_of(IO_EXCEPTION, EAFNOSUPPORT));
    EXPECT_EQ(packet_length(out), 0);
    EXPECT_FALSE(readable(socket_fd(receiver_), 50));
}

// A datagram is sent whole or not at all, so an interrupted send is made again.
TEST_P(Transfer, InterruptedSendIsMadeAgainAndTheDatagramArrivesOnce) {
    fail(Call::sendto, {.err = EINTR});
    Handle *out = packet_to(local_port(receiver_), "once");
    udp_.send(sender_, out);
    EXPECT_EQ(posted_text(), "");
    EXPECT_EQ(packet_length(out), 4);
    ASSERT_TRUE(readable(socket_fd(receiver_), 10000));
    Handle *in = packet_of(8);
    udp_.receive(receiver_, in);
    EXPECT_EQ(packet_text(in, packet_length(in)), "once");
    EXPECT_FALSE(readable(socket_fd(receiver_), 50)) << "it arrived once";
}

// A wrapper may send less than the datagram it was given: the length slot says what left.
TEST_P(Transfer, ShortSendLeavesTheCountTheWrapperSent) {
    fail(Call::sent, {.option = 3});
    Handle *out = packet_to(local_port(receiver_), "hello");
    udp_.send(sender_, out);
    EXPECT_EQ(posted_text(), "");
    EXPECT_EQ(packet_length(out), 3);
    Handle *in = packet_of(8);
    udp_.receive(receiver_, in);
    EXPECT_EQ(packet_text(in, packet_length(in)), "hel");
}

// A datagram the wrapper gives with no sender address, or a shorter one than IPv4's, has no
// sender to hand on: the receive fails and the packet gets nothing of it (a 0-byte datagram
// from a real sender is EmptyDatagramTravelsAndCountsZero).
TEST_P(Transfer, ReceiveWithoutAWholeSenderAddressHandsOnNothing) {
    for (const int reported : {-1, 0, 2, 8, 15}) {
        SCOPED_TRACE(std::to_string(reported) + " bytes of sender");
        reset_seams();
        udp_.send(sender_, packet_to(local_port(receiver_), "hello"));
        Handle *in = packet_of(8);
        Handle *address = new_inet_address(0x0A000001);
        slot(in, PACKET_ADDRESS) = vm_addr(address);
        slot(in, PACKET_PORT) = 1234;
        fail(Call::fromlen, {.option = reported});
        udp_.receive(receiver_, in);
        EXPECT_FALSE(failure_armed(Call::fromlen)) << "the wrapper gave its datagram";
        EXPECT_EQ(posted_text(), IO_EXCEPTION ": datagram without a sender address");
        EXPECT_EQ(packet_length(in), 0);
        EXPECT_EQ(packet_address(in), address);
        EXPECT_EQ(packet_port(in), 1234);
        EXPECT_EQ(packet_text(in, 8), std::string(8, '\0'));
        clear_pending();
    }
}

// The length slot is the allowance on entry and the count on return.
TEST_P(Transfer, LengthSlotLimitsTheNextReceiveUnlessReset) {
    const int32_t to = local_port(receiver_);
    for (const char *text : {"abc", "0123456789", "zz"})
        udp_.send(sender_, packet_to(to, text));
    Handle *in = hostvm::new_packet(std::vector<uint8_t>(12, '.'), 12);
    udp_.receive(receiver_, in);
    EXPECT_EQ(packet_length(in), 3);
    udp_.receive(receiver_, in);
    EXPECT_EQ(packet_length(in), 3) << "at most as many bytes as the datagram before";
    EXPECT_EQ(packet_text(in, 12), "012.........");
    slot(in, PACKET_LENGTH) = 0;
    udp_.receive(receiver_, in);
    EXPECT_EQ(packet_length(in), 0) << "an allowance of 0 takes the datagram, no bytes";
    EXPECT_EQ(packet_text(in, 12), "012.........");
    EXPECT_EQ(posted_text(), "");
}

TEST_P(Transfer, LengthBeyondTheArrayIsCutToIt) {
    Handle *out = packet_to(local_port(receiver_), "eight by");
    slot(out, PACKET_LENGTH) = 100;
    udp_.send(sender_, out);
    EXPECT_EQ(packet_length(out), 8);
    udp_.send(sender_, packet_to(local_port(receiver_), "twenty bytes of text"));

    Handle *in = packet_of(8);
    Handle *after = new_byte_array(std::vector<uint8_t>(8, '#')); // allocated right behind it
    slot(in, PACKET_LENGTH) = 100;
    udp_.receive(receiver_, in);
    EXPECT_EQ(packet_length(in), 8);
    EXPECT_EQ(packet_text(in, 8), "eight by");
    slot(in, PACKET_LENGTH) = 0x7FFFFFFF;
    udp_.receive(receiver_, in);
    EXPECT_EQ(packet_length(in), 8);
    EXPECT_EQ(packet_text(in, 8), "twenty b");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(array_bytes(after)), 8), "########");
    EXPECT_EQ(posted_text(), "");
}

// Packets that cannot be transferred: the exception, no message or a short one, the packet
// unchanged, nothing sent and nothing taken from the socket.
TEST_P(Transfer, UntransferablePacketsAreRefusedUntouched) {
    const struct {
        const char *name;
        std::string_view op;
        std::function<void(Handle *packet)> spoil; // null: the packet Handle itself is null
        const char *cls;
        bool has_message;
    } cases[] = {
        {"send, null packet", "send", nullptr, NULL_POINTER_EXCEPTION, false},
        {"receive, null packet", "receive", nullptr, NULL_POINTER_EXCEPTION, false},
        {"send, null buffer", "send", [](Handle *p) { slot(p, PACKET_BUFFER) = 0; },
         NULL_POINTER_EXCEPTION, false},
        {"receive, null buffer", "receive", [](Handle *p) { slot(p, PACKET_BUFFER) = 0; },
         NULL_POINTER_EXCEPTION, false},
        {"send, null peer address", "send", [](Handle *p) { slot(p, PACKET_ADDRESS) = 0; },
         NULL_POINTER_EXCEPTION, false},
        {"send, length -1", "send", [](Handle *p) { slot(p, PACKET_LENGTH) = -1; },
         ILLEGAL_ARGUMENT_EXCEPTION, true},
        {"receive, length -1", "receive", [](Handle *p) { slot(p, PACKET_LENGTH) = -1; },
         ILLEGAL_ARGUMENT_EXCEPTION, true},
        {"receive, length INT_MIN", "receive",
         [](Handle *p) { slot(p, PACKET_LENGTH) = 0x80000000u; }, ILLEGAL_ARGUMENT_EXCEPTION, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_pending();
        Handle *packet = nullptr;
        if (c.spoil) {
            packet = packet_to(local_port(receiver_), "pkt");
            c.spoil(packet);
        }
        uint32_t before[4] = {};
        if (packet != nullptr)
            std::memcpy(before, &slot(packet, 0), sizeof before);
        if (c.op == "receive")
            inject_datagram({'l', 'e', 'f', 't'}, kLoopback, 1);
        operation(c.op).call(udp_, {c.op == "send" ? sender_ : receiver_, packet});
        if (c.op == "send") {
            EXPECT_FALSE(readable(socket_fd(receiver_), 50)) << "nothing was sent";
        }
        const auto posted = pending();
        ASSERT_TRUE(posted.has_value());
        EXPECT_EQ(posted->cls, c.cls);
        EXPECT_EQ(posted->has_message, c.has_message);
        if (packet != nullptr) {
            EXPECT_EQ(std::memcmp(before, &slot(packet, 0), sizeof before), 0) << "unchanged";
        }
        if (c.op == "receive") {
            char buf[8];
            EXPECT_EQ(sysrecvfrom(-1, buf, sizeof buf, 0, nullptr, nullptr), 4)
                << "the datagram was not taken";
        }
        if (packet != nullptr && slot(packet, PACKET_BUFFER) != 0) {
            EXPECT_EQ(packet_text(packet, 3), "pkt");
        }
    }
}

// A send checks the socket object, then the packet, before the system call: without a
// socket Handle the socket is reported; with a closed socket, the packet's fault, not the
// bad descriptor. The packet stays as it was and nothing is sent.
TEST_P(Transfer, SendWithNoSocketAndABadPacketReportsInTheOrderOfTheChecks) {
    Handle *closed = udp_.socket();
    udp_.close(closed);
    const struct {
        const char *name;
        Handle *socket;
        int packet_slot; // the slot spoiled; -1: the packet is an array
        uint32_t value;
        std::string expected;
    } cases[] = {
        {"null socket, packet an array", nullptr, -1, 0, NULL_POINTER_EXCEPTION},
        {"null socket, length -1", nullptr, PACKET_LENGTH, 0xFFFFFFFFu, NULL_POINTER_EXCEPTION},
        {"closed socket, packet an array", closed, -1, 0,
         std::string(ILLEGAL_ARGUMENT_EXCEPTION) + ": not an object"},
        {"closed socket, null buffer", closed, PACKET_BUFFER, 0, NULL_POINTER_EXCEPTION},
        {"closed socket, null peer address", closed, PACKET_ADDRESS, 0, NULL_POINTER_EXCEPTION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_pending();
        Handle *packet = new_byte_array({1, 2, 3});
        uint32_t before[4] = {};
        if (c.packet_slot >= 0) {
            packet = packet_to(local_port(receiver_), "pkt");
            slot(packet, c.packet_slot) = c.value;
            std::memcpy(before, &slot(packet, 0), sizeof before);
        }
        udp_.send(c.socket, packet);
        EXPECT_EQ(posted_texts(), std::vector<std::string>{c.expected});
        if (c.packet_slot >= 0) {
            EXPECT_EQ(std::memcmp(before, &slot(packet, 0), sizeof before), 0) << "unchanged";
        }
        EXPECT_FALSE(readable(socket_fd(receiver_), 50)) << "nothing was sent";
    }
}

TEST_P(Transfer, GetByNameEndingWithAnExceptionStillLeavesTheReceivedValues) {
    register_static(
        INET_ADDRESS_CLASS, INET_GET_BY_NAME, INET_GET_BY_NAME_SIGNATURE, [](Handle *host) {
            SignalError(nullptr, "vorn/net/UnknownHostException", string_value(host).c_str());
            return 0;
        });
    inject_datagram({'a', 'b', 'c'}, 0xC0000207, 4000);
    Handle *in = packet_to(1, "....");
    udp_.receive(receiver_, in);
    EXPECT_EQ(posted_text(), "vorn/net/UnknownHostException: 192.0.2.7");
    EXPECT_EQ(packet_address(in), nullptr) << "what getByName returned";
    EXPECT_EQ(packet_length(in), 3);
    EXPECT_EQ(packet_port(in), 4000);
}

// Receives blocked in the wrapper while other threads close their sockets: one, and four on
// sockets of their own closed by four threads at once. The interruption makes each try again,
// and the new attempt must take the descriptor from the slot (now none) rather than the
// number it began with, which by then names another socket here.
TEST_P(Datagram, ReceivesBlockedWhileClosedFailWithTheBadDescriptorOnTheirNextAttempt) {
    for (const int n : {1, 4}) {
        SCOPED_TRACE(std::to_string(n) + " receives");
        std::vector<Handle *> sockets, packets;
        std::vector<std::unique_ptr<ReceiveThread>> receivers;
        for (int i = 0; i < n; i++) {
            sockets.push_back(udp_.bound());
            packets.push_back(packet_of(8));
            receivers.push_back(std::make_unique<ReceiveThread>(udp_, sockets[i], packets[i]));
        }
        wait_for_receivers(n);
        ASSERT_EQ(receivers_waiting(), n) << "the receives never all started waiting";

        std::vector<int> fds;
        for (Handle *s : sockets)
            fds.push_back(socket_fd(s));
        vmtest::on_threads(n, [&](int i) { udp_.close(sockets[i]); });
        std::vector<int> stand_ins;
        for (size_t i = 0; i < sockets.size(); i++) {
            EXPECT_EQ(descriptor_slot(sockets[i]), 0u);
            stand_ins.push_back(loopback_socket());
            ASSERT_EQ(dup2(stand_ins[i], fds[i]), fds[i]); // a live, silent socket again
        }
        interrupt_receivers();

        for (size_t i = 0; i < sockets.size(); i++) {
            const bool ended = receivers[i]->finish(std::chrono::seconds(5), [&] {
                // still waiting on the old number: release it so the test ends
                const sockaddr_in to = local_address(stand_ins[i]);
                ::sendto(stand_ins[i], "x", 1, 0, reinterpret_cast<const sockaddr *>(&to),
                         sizeof to);
            });
            if (!ended)
                ADD_FAILURE() << "receive " << i << " went on with the descriptor it began with";
            EXPECT_EQ(receivers[i]->outcome(), text_of(IO_EXCEPTION, EBADF)) << i;
            EXPECT_EQ(packet_length(packets[i]), 0) << i;
            ::close(fds[i]);
            ::close(stand_ins[i]);
        }
    }
}

// A receive that read the descriptor slot, and then waited while another thread closed the
// socket and another socket took the freed number, must not take that socket's datagram as
// its own: once the wrapper returns, the slot no longer holds the descriptor the attempt
// used, and the receive fails as on a closed socket, every byte the wrapper wrote wiped. When
// that attempt was interrupted instead, the next one reads the slot afresh and fails the same
// way, leaving the other socket's datagram where it is.
TEST_P(Datagram, ReceiveWhoseDescriptorWasClosedAndReusedMeanwhileTakesNothing) {
    const struct {
        std::string other; // the other socket's datagram
        bool interrupted;  // the held attempt ends in EINTR instead of receiving
    } cases[] = {{"other", false}, {"1", false}, {"other", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.other.size()) + "-byte datagram" +
                     (c.interrupted ? ", the attempt interrupted" : ""));
        reset_seams();
        Handle *s = udp_.bound();
        const int fd = socket_fd(s);
        Handle *in = packet_of(8);
        Handle *address = new_inet_address(0x0A000001);
        slot(in, PACKET_ADDRESS) = vm_addr(address);
        slot(in, PACKET_PORT) = 1234;
        if (c.interrupted)
            fail(Call::sysrecvfrom, {.err = EINTR});
        hold_next(Call::sysrecvfrom, fd);
        ReceiveThread receiver(udp_, s, in);
        ASSERT_TRUE(
            vmtest::wait_until([] { return held(Call::sysrecvfrom); }, std::chrono::seconds(10)))
            << "the receive never reached the wrapper";

        udp_.close(s);
        const int stand_in = loopback_socket();
        ASSERT_EQ(dup2(stand_in, fd), fd); // the number names another socket now
        const sockaddr_in to = local_address(fd);
        const auto *peer = reinterpret_cast<const sockaddr *>(&to);
        ASSERT_EQ(::sendto(stand_in, c.other.data(), c.other.size(), 0, peer, sizeof to),
                  static_cast<ssize_t>(c.other.size()));
        ASSERT_TRUE(readable(fd, 10000));
        release_held(Call::sysrecvfrom);

        const bool ended = receiver.finish(std::chrono::seconds(10),
                                           [&] { ::sendto(stand_in, "x", 1, 0, peer, sizeof to); });
        EXPECT_TRUE(ended) << "the receive waited on";
        EXPECT_EQ(receiver.outcome(), text_of(IO_EXCEPTION, EBADF));
        EXPECT_EQ(packet_length(in), 0);
        EXPECT_EQ(packet_address(in), address) << "the other socket's sender was not handed over";
        EXPECT_EQ(packet_port(in), 1234);
        EXPECT_EQ(packet_text(in, 8), std::string(8, '\0')) << "the other socket's bytes were left";
        if (c.interrupted) {
            EXPECT_TRUE(readable(fd, 0)) << "the other socket's datagram was taken";
        }
        ::close(fd);
        ::close(stand_in);
    }
}

// The usual way to stop a receiving thread: close its socket from another. The system keeps
// a closed socket until the calls on it return, so the close shuts it down first, which ends
// the wait; the receive fails as on a closed socket.
TEST_P(Datagram, CloseWakesAReceiveBlockedOnTheSocket) {
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "not bound");
        Handle *s = bound ? udp_.bound() : udp_.socket();
        Handle *in = packet_of(8);
        ReceiveThread receiver(udp_, s, in);
        wait_for_receivers(1);
        EXPECT_EQ(receivers_waiting(), 1) << "the receive never started waiting";
        // Not a bound: only a moment for the receive to enter the system's wait, so that the
        // close comes while it waits there rather than just before.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        udp_.close(s);
        const bool ended = receiver.finish(std::chrono::seconds(30), [] { interrupt_receivers(); });
        EXPECT_TRUE(ended) << "the receive waited on after the close";
        EXPECT_EQ(receiver.outcome(), text_of(IO_EXCEPTION, EBADF));
        EXPECT_EQ(packet_length(in), 0);
        EXPECT_EQ(posted_text(), "") << "the close posted nothing";
    }
}

// A bind or send that read the descriptor slot, while another thread closed the socket and a
// new socket took the freed number before the system call: the call acts on the new socket,
// which cannot be undone, but it reports the closed socket rather than a success.
TEST_P(Datagram, BindAndSendRacedWithACloseAndAReopenFailAsOnAClosedSocket) {
    Handle *peer = udp_.bound();
    {
        SCOPED_TRACE("bind");
        Handle *s = udp_.socket();
        slot(s, SOCKET_LOCAL_PORT) = 4711;
        const int fd = socket_fd(s);
        const int stand_in = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int32_t port = free_port();
        int32_t result = 0;
        const std::string outcome = race_close_and_reopen(udp_, s, Call::bind, stand_in,
                                                          [&] { result = udp_.bind(s, port); });
        EXPECT_EQ(outcome, text_of(SOCKET_EXCEPTION, EBADF));
        EXPECT_EQ(result, -1);
        EXPECT_EQ(local_port(s), 4711);
        EXPECT_EQ(bound_port_of(stand_in), port) << "the new socket was bound meanwhile";
        ::close(fd);
        ::close(stand_in);
    }
    {
        SCOPED_TRACE("send");
        Handle *s = udp_.bound();
        const int fd = socket_fd(s);
        const int stand_in = loopback_socket();
        Handle *out = packet_to(local_port(peer), "raced");
        const std::string outcome =
            race_close_and_reopen(udp_, s, Call::sendto, stand_in, [&] { udp_.send(s, out); });
        EXPECT_EQ(outcome, text_of(IO_EXCEPTION, EBADF));
        EXPECT_EQ(packet_length(out), 0);
        ASSERT_TRUE(readable(socket_fd(peer), 10000)) << "the datagram left meanwhile";
        Handle *in = packet_of(8);
        udp_.receive(peer, in);
        EXPECT_EQ(packet_port(in), bound_port_of(stand_in)) << "from the new socket's port";
        ::close(fd);
        ::close(stand_in);
    }
    udp_.close(peer);
}

// The same races, where the call's first attempt is interrupted (a send tries again) or the
// freed number is taken by a file, on which the system refuses the call as no socket
// (ENOTSOCK): either way the call reports the closed socket, and a send's next attempt reads
// the slot afresh, so nothing leaves from the socket that took the number.
TEST_P(Datagram, SendAndOptionRacedWithACloseAndAReopenReportTheClosedSocket) {
    Handle *peer = udp_.bound();
    const std::string file = vmtest::temp_dir("datagram") + "/taken";
    const struct {
        const char *name;
        Call point;
        bool interrupted; // the first attempt fails with EINTR
        bool by_file;     // the freed number is taken by a file, else by a socket
        const char *cls;
        std::function<void(const Udp &, Handle *, Handle *)> call;
    } cases[] = {
        {"send interrupted once", Call::sendto, true, false, IO_EXCEPTION,
         [](const Udp &u, Handle *s, Handle *out) { u.send(s, out); }},
        {"send, a file took the number", Call::sendto, false, true, IO_EXCEPTION,
         [](const Udp &u, Handle *s, Handle *out) { u.send(s, out); }},
        {"setTTL, a file took the number", Call::setsockopt, false, true, SOCKET_EXCEPTION,
         [](const Udp &u, Handle *s, Handle *) { u.setTTL(s, 3); }},
        {"join, a file took the number", Call::setsockopt, false, true, SOCKET_EXCEPTION,
         [](const Udp &u, Handle *s, Handle *) { u.join(s, new_inet_address(0xEF010203)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_seams();
        Handle *s = udp_.bound("zel/net/MulticastSocket");
        const int fd = socket_fd(s);
        const int stand_in =
            c.by_file ? ::open(file.c_str(), O_RDWR | O_CREAT, 0600) : loopback_socket();
        ASSERT_GE(stand_in, 0);
        Handle *out = packet_to(local_port(peer), "raced");
        if (c.interrupted)
            fail(c.point, {.err = EINTR});
        const std::string outcome =
            race_close_and_reopen(udp_, s, c.point, stand_in, [&] { c.call(udp_, s, out); });
        EXPECT_EQ(outcome, text_of(c.cls, EBADF));
        EXPECT_EQ(packet_length(out), c.point == Call::sendto ? 0 : 5);
        // A marker sent now arrives first unless the interrupted send left again meanwhile.
        const int marker = loopback_socket();
        const sockaddr_in to = {
            AF_INET, htons(static_cast<uint16_t>(local_port(peer))), {htonl(kLoopback)}, {}};
        ::sendto(marker, "m", 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        ASSERT_TRUE(readable(socket_fd(peer), 10000));
        Handle *in = packet_of(8);
        udp_.receive(peer, in);
        EXPECT_EQ(packet_port(in), bound_port_of(marker)) << "a datagram left again meanwhile";
        ::close(marker);
        ::close(fd);
        ::close(stand_in);
    }
    udp_.close(peer);
}

// ---- forwarding stubs ------------------------------------------------------------------

TEST_P(Datagram, ForwardingStubsPassTheirSlotsToTheVmsTargets) {
    const uint64_t d = vmtest::double_bits(-2.5);
    Handle *host = new_string("127.0.0.1");
    Handle *any = new_inet_address(0x01020304, 0);
    const struct {
        const char *stub;
        std::vector<Slot> args;
        const char *call;
        int result_slots; // 0: none, the Slots stay as they were
        std::string result_text;
    } cases[] = {
        {"vorn_lang_String_float2String",
         {vmtest::float_bits(1.5f)},
         "float2String(1.5)",
         1,
         "1.5"},
        {"vorn_lang_String_double2String",
         {static_cast<Slot>(d >> 32), static_cast<Slot>(d)},
         "double2String(-2.5)",
         1,
         "-2.5"},
        {"vorn_net_InetAddress_getLocalHostName", {}, "getLocalHostName()", 1, ""},
        {"vorn_net_InetAddress_makeAnyLocalAddress",
         {handle_slot(any)},
         "makeAnyLocalAddress(1)",
         0,
         ""},
        {"vorn_net_InetAddress_lookupHostAddr",
         {handle_slot(host)},
         "lookupHostAddr(127.0.0.1)",
         1,
         ""},
        {"vorn_net_InetAddress_lookupAllHostAddr",
         {handle_slot(host)},
         "lookupAllHostAddr(127.0.0.1)",
         1,
         ""},
        {"vorn_net_InetAddress_getHostByAddr",
         {0xC0000207},
         "getHostByAddr(192.0.2.7)",
         1,
         "192.0.2.7"},
        {"vorn_net_InetAddress_getInetFamily", {}, "getInetFamily()", 1, ""},
    };
    constexpr Slot kUntouched = 0xA5A5A5A5u;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stub);
        reset_seams();
        Slot slots[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        std::copy(c.args.begin(), c.args.end(), slots);
        const std::string stub = std::string("Vorn_") + c.stub + "_stub";
        EXPECT_EQ(udp_.library().call(stub.c_str(), slots), slots + c.result_slots);
        EXPECT_EQ(forwarding_calls(), std::vector<std::string>{c.call});
        for (size_t i = c.result_slots; i < 4; i++) {
            const Slot was = i < c.args.size() ? c.args[i] : kUntouched;
            EXPECT_EQ(slots[i], was) << "Slot " << i << " is neither result nor read";
        }
        if (!c.result_text.empty()) {
            EXPECT_EQ(string_value(slot_handle(slots[0])), c.result_text);
        }
    }
    EXPECT_EQ(slot(any, INET_ADDRESS), 0u) << "makeAnyLocalAddress filled its argument";
}

TEST_P(Datagram, ForwardingStubsReturnWhatTheTargetsReturn) {
    Slot family[1] = {0};
    udp_.library().call("Vorn_vorn_net_InetAddress_getInetFamily_stub", family);
    EXPECT_EQ(static_cast<int>(family[0]), AF_INET);

    Slot name[1] = {0};
    udp_.library().call("Vorn_vorn_net_InetAddress_getLocalHostName_stub", name);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(string_value(slot_handle(name[0])), host);

    Slot lookup[1] = {handle_slot(new_string("192.0.2.7"))};
    udp_.library().call("Vorn_vorn_net_InetAddress_lookupHostAddr_stub", lookup);
    Handle *addresses = slot_handle(lookup[0]);
    ASSERT_NE(addresses, nullptr);
    EXPECT_EQ(array_count(addresses), 1u);
    EXPECT_EQ(array_words(addresses)[0], 0xC0000207u);
}

INSTANTIATE_TEST_SUITE_P(Builds, Datagram, testing::ValuesIn(vmtest::builds("udpnet")));
INSTANTIATE_TEST_SUITE_P(Builds, Transfer, testing::ValuesIn(vmtest::builds("udpnet")));

} // namespace
