// The private network namespace the multicast part runs in: only lo, up, with the multicast
// range routed to it. A group joined there is seen by nothing outside the process.
#include "parts.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace demo {

namespace {

// Reads errno as the last failed call left it, so callers build their message before close(fd),
// which could overwrite it.
std::string errno_text(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool loopback_up(std::string *why) {
    // No data passes through this socket; the interface ioctls just need one to work on.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = errno_text("socket");
        return false;
    }
    ifreq ifr{};
    // The structure starts zeroed and the last byte is never written, so the name stays
    // terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first and the new ones added, since SIOCSIFFLAGS sets the whole
    // word and would clear the others.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok)
        *why = errno_text("setting lo up");
    close(fd);
    return ok;
}

// Appends at the aligned end of the message and moves nlmsg_len past it. The 28 bytes of the two
// headers grow by 8 for each 4-byte value, to 52 after three. There is no bounds check, so the
// caller's buffer must have the room.
void add_attribute(nlmsghdr *msg, unsigned short type, const void *data, size_t length) {
    auto *rta =
        reinterpret_cast<rtattr *>(reinterpret_cast<char *>(msg) + NLMSG_ALIGN(msg->nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(rta), data, length);
    msg->nlmsg_len = NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(rta->rta_len);
}

// The netlink form of `ip route add 224.0.0.0/4 dev lo src 127.0.0.1`.
bool route_multicast_to_loopback(std::string *why) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        *why = errno_text("netlink socket");
        return false;
    }
    alignas(nlmsghdr) char buffer[256] = {};
    auto *msg = reinterpret_cast<nlmsghdr *>(buffer);
    msg->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    msg->nlmsg_type = RTM_NEWROUTE;
    // NLM_F_EXCL makes an existing route an error instead of replacing it. NLM_F_ACK makes the
    // kernel answer on success too; without it the recv below would wait for a reply that never
    // comes.
    msg->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    msg->nlmsg_seq = 1;
    auto *rt = static_cast<rtmsg *>(NLMSG_DATA(msg));
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = 4;
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_BOOT;
    rt->rtm_scope = RT_SCOPE_LINK;
    rt->rtm_type = RTN_UNICAST;
    const in_addr group{htonl(0xE0000000)};
    // Becomes the source address of datagrams sent to the group, which receive_on expects to be
    // 127.0.0.1.
    const in_addr source{htonl(INADDR_LOOPBACK)};
    const int lo = static_cast<int>(if_nametoindex("lo"));
    add_attribute(msg, RTA_DST, &group, sizeof group);
    add_attribute(msg, RTA_PREFSRC, &source, sizeof source);
    add_attribute(msg, RTA_OIF, &lo, sizeof lo);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = sendto(fd, msg, msg->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof kernel) == static_cast<ssize_t>(msg->nlmsg_len);
    if (!ok) {
        *why = errno_text("sending the route to the kernel");
    } else {
        alignas(nlmsghdr) char reply[512];
        const ssize_t n = recv(fd, reply, sizeof reply, 0);
        const auto *ack = reinterpret_cast<const nlmsghdr *>(reply);
        const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(ack));
        // An acknowledgement is an NLMSG_ERROR message with error 0, so the type alone does not
        // mean failure.
        ok = n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
             ack->nlmsg_type == NLMSG_ERROR && err->error == 0;
        if (!ok) {
            // The kernel reports a negative errno, so -17 is turned into 17 for errno_text. A
            // failed recv keeps its own errno, and a reply of another type becomes EPROTO.
            errno = n < 0 ? errno : (ack->nlmsg_type == NLMSG_ERROR ? -err->error : EPROTO);
            *why = errno_text("adding the route 224.0.0.0/4 dev lo src 127.0.0.1");
        }
    }
    close(fd);
    return ok;
}

} // namespace

// Must run before the process starts any thread: the namespace is the process's own.
Network enter_private_network() {
    Network net;
    if (geteuid() != 0) {
        net.why_not = "not running as root, which making the private network namespace needs";
        return net;
    }
    // From here on the process stays in the new namespace, even if a later step fails.
    if (unshare(CLONE_NEWNET) != 0) {
        net.why_not = errno_text("unshare(CLONE_NEWNET)");
        return net;
    }
    net.private_namespace = true;
    if (!loopback_up(&net.why_not))
        return net;
    net.loopback_up = true;
    if (!route_multicast_to_loopback(&net.why_not))
        return net;
    // Set last, so it is true only when every step has worked. The earlier flags show how far a
    // failed setup came, and why_not says what stopped it.
    net.multicast = true;
    return net;
}

} // namespace demo
