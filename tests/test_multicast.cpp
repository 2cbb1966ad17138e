// Multicast membership and time-to-live through the datagram library's stubs, both builds.
//
// Every case that joins or leaves a group runs in a private network namespace whose only
// interface is lo, never in the machine's own, where a join would go out on a real interface
// and send membership reports onto the network. Under ctest, tests/netns-run.sh runs each case
// in one and says so through VN_PRIVATE_NETNS; a program run by hand as root makes one per
// case in a child process (which the emulator cannot do).
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "udpnet.h"

namespace {

using namespace hostvm;
using namespace udpnet;

constexpr const char *kMulticastSocket = "zel/net/MulticastSocket";

// Runs body in a private network namespace: the process's own when the wrapper made it,
// otherwise a new one in a child process, whose failures are reported here. Skips (fails in
// CI) where none can be made.
void in_private_network(const std::function<void()> &body) {
    if (in_private_network_namespace()) {
        ASSERT_TRUE(only_loopback()) << "VN_PRIVATE_NETNS is set, but not only lo is here";
        body();
        return;
    }
    if (geteuid() != 0)
        VM_SKIP_UNLESS_CI("a private network namespace for multicast needs root (unshare -n)");
    enum { NO_NAMESPACE = 77, NO_LOOPBACK_ROUTE = 78 };
    const int status = vmtest::run_isolated(
        [&] {
            if (unshare(CLONE_NEWNET) != 0)
                return int{NO_NAMESPACE};
            if (std::system("ip link set lo up && "
                            "ip route add 224.0.0.0/4 dev lo src 127.0.0.1") != 0 ||
                !only_loopback())
                return int{NO_LOOPBACK_ROUTE};
            body();
            std::fflush(nullptr);
            return testing::Test::HasFailure() ? 1 : 0;
        },
        60);
    if (status == NO_NAMESPACE)
        VM_SKIP_UNLESS_CI("cannot make a private network namespace (unshare failed)");
    if (status == NO_LOOPBACK_ROUTE)
        VM_SKIP_UNLESS_CI("cannot bring lo up and route 224.0.0.0/4 to it (ip failed)");
    EXPECT_EQ(status, 0) << "the case failed in its network namespace (messages above)";
}

uint32_t ipv4(const char *dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return ntohl(a.s_addr);
}

Handle *group(const char *dotted) {
    return new_inet_address(ipv4(dotted));
}

int multicast_ttl(int fd) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, &len), 0);
    return v;
}

// The one setsockopt request made since record_socket_options(): at level IPPROTO_IP, the
// option, on the socket, with exactly these value bytes.
void expect_one_request(Handle *s, int option, const std::vector<uint8_t> &value) {
    const std::vector<SocketOption> calls = socket_options();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fd, socket_fd(s));
    EXPECT_EQ(calls[0].level, IPPROTO_IP);
    EXPECT_EQ(calls[0].name, option);
    EXPECT_EQ(calls[0].value, value);
}

// A membership request: the group in network byte order, then the interface INADDR_ANY.
std::vector<uint8_t> membership(uint32_t group) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group);
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&request);
    return std::vector<uint8_t>(bytes, bytes + sizeof request);
}

class Multicast : public testing::TestWithParam<std::string> {
  protected:
    Udp udp_{GetParam()};
};

// ---- time-to-live ----------------------------------------------------------------------

TEST_P(Multicast, TimeToLiveIsTheLowByteOfTheArgument) {
    const struct {
        int32_t ttl;
        int stored;
    } cases[] = {{1, 1}, {300, 44}, {256, 0}, {-1, 255}, {255, 255}, {0, 0}, {0x12345607, 7}};
    Handle *s = udp_.socket(kMulticastSocket);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ttl);
        record_socket_options();
        udp_.setTTL(s, c.ttl);
        EXPECT_EQ(posted_text(), "");
        expect_one_request(s, IP_MULTICAST_TTL, {static_cast<uint8_t>(c.stored)});
        EXPECT_EQ(multicast_ttl(socket_fd(s)), c.stored);
    }
    udp_.close(s);
}

// A refused option call is reported with that call's errno, though the slot is read again
// after it and EE() changes errno before the message is made.
TEST_P(Multicast, RefusedOptionCallsReportTheirOwnErrno) {
    in_private_network([&] {
        const struct {
            const char *name;
            int option;
            int err;
            std::function<void(Handle *s)> call;
        } cases[] = {
            {"join", IP_ADD_MEMBERSHIP, ENOBUFS,
             [&](Handle *s) { udp_.join(s, group("239.8.8.8")); }},
            {"leave", IP_DROP_MEMBERSHIP, ENOMEM,
             [&](Handle *s) { udp_.leave(s, group("239.8.8.8")); }},
            {"setTTL", IP_MULTICAST_TTL, EINVAL, [&](Handle *s) { udp_.setTTL(s, 3); }},
        };
        Handle *s = udp_.bound(kMulticastSocket);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            reset_seams();
            clear_pending();
            fail(Call::setsockopt, {.err = c.err, .level = IPPROTO_IP, .option = c.option});
            ee_clobbers_errno(true);
            c.call(s);
            ee_clobbers_errno(false);
            EXPECT_EQ(posted_text(), text_of(SOCKET_EXCEPTION, c.err));
        }
        udp_.close(s);
    });
}

// ---- membership ------------------------------------------------------------------------

TEST_P(Multicast, JoinedGroupCanBeLeftOnce) {
    in_private_network([&] {
        const struct {
            const char *name;
            Handle *group;
        } cases[] = {
            {"239.0.0.1", group("239.0.0.1")},
            {"239.255.255.255", group("239.255.255.255")},
            {"239.1.2.3, family slot 0 (not consulted)", new_inet_address(ipv4("239.1.2.3"), 0)},
        };
        Handle *s = udp_.bound(kMulticastSocket);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            clear_pending();
            const uint32_t address = slot(c.group, INET_ADDRESS);
            record_socket_options();
            udp_.join(s, c.group);
            EXPECT_EQ(posted_text(), "");
            expect_one_request(s, IP_ADD_MEMBERSHIP, membership(address));
            record_socket_options();
            udp_.leave(s, c.group);
            EXPECT_EQ(posted_text(), "");
            expect_one_request(s, IP_DROP_MEMBERSHIP, membership(address));
            ee_clobbers_errno(true);
            udp_.leave(s, c.group);
            ee_clobbers_errno(false);
            EXPECT_EQ(posted_text(), text_of(SOCKET_EXCEPTION, EADDRNOTAVAIL))
                << "the system refuses to leave a group no longer joined";
        }
        udp_.close(s);
    });
}

TEST_P(Multicast, LeavingAGroupNeverJoinedReportsTheSystemsRefusal) {
    in_private_network([&] {
        Handle *s = udp_.bound(kMulticastSocket);
        udp_.join(s, group("239.7.7.7"));
        ee_clobbers_errno(true);
        udp_.leave(s, group("239.7.7.8"));
        EXPECT_EQ(posted_text(), text_of(SOCKET_EXCEPTION, EADDRNOTAVAIL));
        udp_.close(s);
    });
}

// No call has failed when the address is refused, so errno holds whatever came before: the
// message must name the fault instead.
TEST_P(Multicast, AddressesOutsideClassDAreRefusedWithAMessageOfTheirOwn) {
    in_private_network([&] {
        Handle *s = udp_.bound(kMulticastSocket);
        for (const char *address :
             {"223.255.255.255", "240.0.0.1", "0.0.0.0", "127.0.0.1", "255.255.255.255"}) {
            for (const bool join : {true, false}) {
                SCOPED_TRACE(std::string(join ? "join " : "leave ") + address);
                clear_pending();
                ee_clobbers_errno(true);
                record_socket_options();
                errno = EAGAIN;
                if (join)
                    udp_.join(s, group(address));
                else
                    udp_.leave(s, group(address));
                EXPECT_EQ(posted_text(), SOCKET_EXCEPTION ": not a multicast address");
                EXPECT_TRUE(socket_options().empty()) << "no request is made";
            }
        }
        udp_.close(s);
    });
}

TEST_P(Multicast, NullGroupIsRefusedWithoutAMessage) {
    in_private_network([&] {
        Handle *s = udp_.bound(kMulticastSocket);
        for (const bool join : {true, false}) {
            SCOPED_TRACE(join ? "join" : "leave");
            clear_pending();
            record_socket_options();
            if (join)
                udp_.join(s, nullptr);
            else
                udp_.leave(s, nullptr);
            EXPECT_EQ(posted_text(), NULL_POINTER_EXCEPTION);
            EXPECT_TRUE(socket_options().empty()) << "no request is made";
        }
        udp_.close(s);
    });
}

TEST_P(Multicast, MembershipFailureWhileAnExceptionIsPendingPostsNothingMore) {
    in_private_network([&] {
        Handle *open = udp_.bound(kMulticastSocket);
        const struct {
            const char *name;
            std::function<void()> run;
        } cases[] = {
            {"join outside class D", [&] { udp_.join(open, group("240.0.0.1")); }},
            {"leave never joined", [&] { udp_.leave(open, group("239.3.3.3")); }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            clear_pending();
            SignalError(nullptr, "test/Pending", "first");
            c.run();
            EXPECT_EQ(posted_text(), "test/Pending: first");
            EXPECT_EQ(posted().size(), 1u);
        }
        udp_.close(open);
    });
}

// Join, leave and setTTL that read the descriptor slot, while another thread closed the
// socket and a new socket took the freed number before the option call: the new socket
// joins, leaves or gets the time-to-live, which cannot be undone, but the call reports the
// closed socket rather than a success.
TEST_P(Multicast, OptionsRacedWithACloseAndAReopenFailAsOnAClosedSocket) {
    in_private_network([&] {
        const uint32_t g = ipv4("239.4.5.6");
        const ip_mreq request = [&] {
            ip_mreq r{};
            r.imr_multiaddr.s_addr = htonl(g);
            r.imr_interface.s_addr = htonl(INADDR_ANY);
            return r;
        }();
        // Whether the stand-in is in the group, asked by leaving it.
        auto was_member = [&](int fd) {
            return ::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request) == 0;
        };
        const struct {
            const char *name;
            bool member_before;
            std::function<void(Handle *s)> call;
            std::function<void(int stand_in)> check;
        } cases[] = {
            {"join", false, [&](Handle *s) { udp_.join(s, group("239.4.5.6")); },
             [&](int fd) { EXPECT_TRUE(was_member(fd)) << "the new socket joined meanwhile"; }},
            {"leave", true, [&](Handle *s) { udp_.leave(s, group("239.4.5.6")); },
             [&](int fd) { EXPECT_FALSE(was_member(fd)) << "the new socket left meanwhile"; }},
            {"setTTL", false, [&](Handle *s) { udp_.setTTL(s, 7); },
             [&](int fd) { EXPECT_EQ(multicast_ttl(fd), 7) << "the new socket's TTL was set"; }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            Handle *s = udp_.bound(kMulticastSocket);
            const int fd = socket_fd(s);
            const int stand_in = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (c.member_before) {
                ASSERT_EQ(
                    ::setsockopt(stand_in, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request),
                    0);
            }
            const std::string outcome =
                race_close_and_reopen(udp_, s, Call::setsockopt, stand_in, [&] { c.call(s); });
            EXPECT_EQ(outcome, text_of(SOCKET_EXCEPTION, EBADF));
            c.check(stand_in);
            ::close(fd);
            ::close(stand_in);
        }
    });
}

TEST_P(Multicast, DatagramSentToAJoinedGroupArrivesOnLoopbackUntilLeft) {
    in_private_network([&] {
        Handle *receiver = udp_.bound(kMulticastSocket);
        Handle *sender = udp_.bound(kMulticastSocket);
        udp_.setTTL(sender, 1);
        Handle *g = group("239.1.2.3");
        udp_.join(receiver, g);
        ASSERT_EQ(posted_text(), "");

        Handle *out = new_packet({'g', 'r', 'o', 'u', 'p'}, 5, g, local_port(receiver));
        udp_.send(sender, out);
        ASSERT_EQ(posted_text(), "");
        ASSERT_TRUE(readable(socket_fd(receiver), 2000)) << "the group's datagram arrived";
        Handle *in = packet_of(16);
        udp_.receive(receiver, in);
        EXPECT_EQ(posted_text(), "");
        EXPECT_EQ(packet_text(in, packet_length(in)), "group");
        EXPECT_EQ(packet_port(in), local_port(sender));
        EXPECT_EQ(slot(packet_address(in), INET_ADDRESS), kLoopback);

        udp_.leave(receiver, g);
        slot(out, PACKET_LENGTH) = 5;
        udp_.send(sender, out);
        EXPECT_EQ(posted_text(), "");
        EXPECT_FALSE(readable(socket_fd(receiver), 200)) << "nothing arrives after the leave";
        udp_.close(sender);
        udp_.close(receiver);
    });
}

INSTANTIATE_TEST_SUITE_P(Builds, Multicast, testing::ValuesIn(vmtest::builds("udpnet")));

} // namespace
