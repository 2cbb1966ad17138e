// A loopback ping-pong of 64-byte datagrams between two sockets, made three ways in
// interleaved blocks (interleave.h) on the same two sockets:
//   library    the datagram library's send and receive stubs (trimmed build);
//   reference  stubs in this benchmark (reference_datagram.cpp) that make the library's VM calls
//              (FindClass, makeVornString, getByName through execute_vorn_static_method) and
//              its system calls through the same wrappers, with the same inet_ntoa: the
//              host VM's share of the cost is the same on both sides and cancels out;
//   raw        sendto and recvfrom on the sockets' descriptors, and nothing else.
//
// One round trip: A sends to B, B receives, B sends back to A, A receives. Both ends run on
// one thread, so each receive finds its datagram queued and the figures hold the cost of the
// calls, not the scheduler's wake-ups. Every datagram carries its sequence number; each
// receive's sequence number, length, sender port and sender address go into the block's
// digest, which the three sides must agree on. Every send is checked. The sockets carry a
// receive time-out (SO_RCVTIMEO), so a lost datagram ends its receive with EAGAIN and the
// benchmark with an error instead of a hang; the time-out costs no system call of its own,
// which a poll() before each receive would add to every side alike.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "benchlib.h"
#include "interleave.h"
#include "reference.h"

namespace {

using namespace hostvm;
using interleave::Failed;
using interleave::mix;

constexpr int kBytes = 64;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kTimeoutSeconds = 5;
constexpr int kRoundTripsPerBlock = 200;

struct Stubs {
    benchlib::Stub create, bind, send, receive, close;
};

Stubs library_stubs() {
    void *lib = benchlib::library("libudpnet.so");
    const std::string prefix = "Vorn_zel_net_DatagramSocket_datagramSocket";
    return {benchlib::stub(lib, prefix + "Create_stub"), benchlib::stub(lib, prefix + "Bind_stub"),
            benchlib::stub(lib, prefix + "Send_stub"), benchlib::stub(lib, prefix + "Receive_stub"),
            benchlib::stub(lib, prefix + "Close_stub")};
}

std::string pending_text() {
    const auto p = pending();
    return p ? p->cls + ": " + p->message : "nothing pending";
}

// Two socket objects bound by the library on loopback, with a packet addressed to each and a
// receive packet for each, and the stubs of one side to move datagrams between them.
class Sockets {
  public:
    explicit Sockets(const Stubs &lib) : lib_(lib) {
        int32_t port[2];
        for (int i = 0; i < 2; i++) {
            socket_[i] = new_object("zel/net/DatagramSocket");
            Slot c[1] = {handle_slot(socket_[i])};
            lib_.create(c, nullptr);
            Slot b[2] = {handle_slot(socket_[i]), 0};
            lib_.bind(b, nullptr);
            port[i] = static_cast<int32_t>(b[0]);
            if (pending() || port[i] <= 0)
                throw Failed("socket set-up: " + pending_text());
            fd_[i] = socket_fd(socket_[i]);
            const timeval limit{kTimeoutSeconds, 0};
            if (setsockopt(fd_[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
                setsockopt(fd_[i], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
                throw Failed(std::string("SO_RCVTIMEO: ") + strerror(errno));
            at_[i] = sockaddr_in{};
            at_[i].sin_family = AF_INET;
            at_[i].sin_port = htons(static_cast<uint16_t>(port[i]));
            at_[i].sin_addr.s_addr = htonl(kLoopback);
        }
        for (int i = 0; i < 2; i++) {
            to_[i] = new_packet(std::vector<uint8_t>(kBytes, 'p'), kBytes,
                                new_inet_address(kLoopback), port[i]);
            in_[i] = new_packet(std::vector<uint8_t>(kBytes), kBytes);
        }
        made_ = mark();
    }
    ~Sockets() {
        for (Handle *s : socket_) {
            Slot c[1] = {handle_slot(s)};
            lib_.close(c, nullptr);
        }
        release(made_);
    }
    Sockets(const Sockets &) = delete;
    Sockets &operator=(const Sockets &) = delete;

    // Round trips through a pair of stubs of the VM's shape (the library's or the reference's).
    uint64_t stub_block(benchlib::Stub send, benchlib::Stub receive, int round_trips) {
        release(made_); // what the last block's receives made: the VM would collect it
        uint64_t digest = 0;
        uint32_t seq = 0;
        for (int r = 0; r < round_trips; r++) {
            for (int from = 0; from < 2; from++) {
                const int to = 1 - from;
                set_seq(array_bytes(to_[to]), seq++);
                slot(to_[to], PACKET_LENGTH) = kBytes; // the last send left its count there
                Slot s[2] = {handle_slot(socket_[from]), handle_slot(to_[to])};
                send(s, nullptr);
                if (slot(to_[to], PACKET_LENGTH) != kBytes || pending())
                    throw Failed("send: " + pending_text());
                slot(in_[to], PACKET_LENGTH) = kBytes; // the allowance the last receive cut
                Slot a[2] = {handle_slot(socket_[to]), handle_slot(in_[to])};
                receive(a, nullptr);
                const uint32_t length = slot(in_[to], PACKET_LENGTH);
                if (pending() || length != kBytes)
                    throw Failed("receive (a lost datagram times out): " + pending_text());
                const uint32_t address =
                    object_slots(slot_handle(slot(in_[to], PACKET_ADDRESS)))[INET_ADDRESS];
                digest = received(digest, array_bytes(in_[to]), length, slot(in_[to], PACKET_PORT),
                                  address);
            }
        }
        return digest;
    }

    uint64_t raw_block(int round_trips) {
        uint64_t digest = 0;
        uint32_t seq = 0;
        for (int r = 0; r < round_trips; r++) {
            for (int from = 0; from < 2; from++) {
                const int to = 1 - from;
                set_seq(raw_out_, seq++);
                if (sendto(fd_[from], raw_out_, kBytes, 0,
                           reinterpret_cast<const sockaddr *>(&at_[to]), sizeof at_[to]) != kBytes)
                    throw Failed(std::string("raw send: ") + strerror(errno));
                sockaddr_in sender;
                socklen_t length = sizeof sender;
                const ssize_t got = recvfrom(fd_[to], raw_in_, kBytes, 0,
                                             reinterpret_cast<sockaddr *>(&sender), &length);
                if (got != kBytes)
                    throw Failed(std::string("raw receive (a lost datagram times out): ") +
                                 strerror(errno));
                digest = received(digest, raw_in_, static_cast<uint32_t>(got),
                                  ntohs(sender.sin_port), ntohl(sender.sin_addr.s_addr));
            }
        }
        return digest;
    }

  private:
    static uint8_t *array_bytes(Handle *packet) {
        return static_cast<uint8_t *>(slot_handle(slot(packet, PACKET_BUFFER))->obj.get());
    }
    static void set_seq(uint8_t *bytes, uint32_t seq) { std::memcpy(bytes, &seq, sizeof seq); }
    static uint64_t received(uint64_t digest, const uint8_t *bytes, uint32_t length, uint32_t port,
                             uint32_t address) {
        uint32_t seq;
        std::memcpy(&seq, bytes, sizeof seq);
        return mix(mix(mix(mix(digest, seq), length), port), address);
    }

    const Stubs &lib_;
    Handle *socket_[2];
    int fd_[2];
    sockaddr_in at_[2];
    Handle *to_[2];
    Handle *in_[2];
    Mark made_;
    uint8_t raw_out_[kBytes] = {};
    uint8_t raw_in_[kBytes];
};

void PingPong(benchmark::State &state) {
    static const Stubs lib = library_stubs();
    try {
        Sockets sockets(lib);
        const std::vector<interleave::Side> sides = {
            {"library", [&](int n) { return sockets.stub_block(lib.send, lib.receive, n); }},
            {"reference",
             [&](int n) {
                 return sockets.stub_block(reference::send_stub, reference::receive_stub, n);
             }},
            {"raw", [&](int n) { return sockets.raw_block(n); }},
        };
        interleave::rounds(state, sides, kRoundTripsPerBlock);
    } catch (const Failed &e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(PingPong)->UseManualTime()->MinTime(5.0);

} // namespace

BENCHMARK_MAIN();
