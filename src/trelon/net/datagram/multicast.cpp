// Multicast group membership and the time-to-live of outgoing multicast datagrams: one socket
// option each, kept by the system's socket, not by the library.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "datagram.h"

static_assert(sizeof(struct ip_mreq) == 8, "membership request: group, then interface");

// Class D: the top four bits are 1110, a first octet from 224 to 239.
static bool isMulticastAddress(uint32_t address) {
    return (address & 0xF0000000u) == 0xE0000000u;
}

// Sets an option at level IPPROTO_IP. A refusal is reported with its errno; a close by
// another thread meanwhile as on a closed socket, since the option may have gone to another
// socket that took the freed number.
static void setIpOption(const uint32_t *socketData, int option, const void *value,
                        socklen_t length) {
    const int fd = socketDescriptor(socketData);
    const int result = setsockopt(fd, IPPROTO_IP, option, value, length);
    const int err = errno;
    if (!socketStillHolds(socketData, fd))
        postUnlessPending(SOCKET_EXCEPTION, strerror(EBADF));
    else if (result < 0)
        postUnlessPending(SOCKET_EXCEPTION, strerror(err));
}

// Join and leave differ only in the option. An address outside class D is refused before any
// request: no call has failed then, so errno would only be some earlier call's leftover.
static void changeMembership(Handle *self, Handle *group, int option) {
    const uint32_t *socketData = objectData(self);
    if (socketData == nullptr)
        return;
    const uint32_t *groupData = objectData(group);
    if (groupData == nullptr)
        return;
    const uint32_t address = groupData[INET_ADDRESS];
    if (!isMulticastAddress(address)) {
        postUnlessPending(SOCKET_EXCEPTION, "not a multicast address");
        return;
    }
    struct ip_mreq request;
    request.imr_multiaddr.s_addr = htonl(address);
    request.imr_interface.s_addr = htonl(INADDR_ANY); // the system picks the interface
    setIpOption(socketData, option, &request, sizeof request);
}

void zel_net_MulticastSocket_multicastJoin(Handle *self, Handle *group) {
    changeMembership(self, group, IP_ADD_MEMBERSHIP);
}

void zel_net_MulticastSocket_multicastLeave(Handle *self, Handle *group) {
    changeMembership(self, group, IP_DROP_MEMBERSHIP);
}

// The option value is one byte, the low 8 bits of ttl, without a range test.
void zel_net_MulticastSocket_setTTL(Handle *self, int32_t ttl) {
    const uint32_t *socketData = objectData(self);
    if (socketData == nullptr)
        return;
    const unsigned char value = static_cast<unsigned char>(ttl);
    setIpOption(socketData, IP_MULTICAST_TTL, &value, sizeof value);
}
