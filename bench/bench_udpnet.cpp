// A loopback ping-pong of 64-byte datagrams between two sockets, once through the datagram
// library's stubs (trimmed build) and once through raw sendto/recvfrom.
//
// One round trip: A sends to B, B receives, B sends back to A, A receives. Both ends run on
// one thread, so each receive finds its datagram queued and the figures hold the cost of the
// calls, not the scheduler's wake-ups (which, with a peer thread, vary from run to run by more
// than the whole difference measured here). The library's receives include what the VM does
// for them: the class lookup, the sender's text and the InetAddress that getByName makes.
//
// PingPong/ratio times blocks of round trips of both kinds in turn, so that drift of the
// machine falls on both alike, and reports library time / raw time (the goal: at most 1.10).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "benchlib.h"

namespace {

using namespace hostvm;
using Clock = std::chrono::steady_clock;

constexpr int kBytes = 64;
constexpr uint32_t kLoopback = 0x7F000001;

// Two raw sockets on 127.0.0.1.
class RawPair {
  public:
    RawPair() {
        for (int i = 0; i < 2; i++) {
            fd_[i] = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(kLoopback);
            if (fd_[i] < 0 || bind(fd_[i], reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                std::abort();
            socklen_t len = sizeof at_[i];
            getsockname(fd_[i], reinterpret_cast<sockaddr *>(&at_[i]), &len);
        }
    }
    ~RawPair() {
        close(fd_[0]);
        close(fd_[1]);
    }

    void round_trip() {
        send(0, 1);
        receive(1);
        send(1, 0);
        receive(0);
    }

  private:
    void send(int from, int to) {
        sendto(fd_[from], out_, kBytes, 0, reinterpret_cast<const sockaddr *>(&at_[to]),
               sizeof at_[to]);
    }
    void receive(int at) {
        sockaddr_in from;
        socklen_t len = sizeof from;
        if (recvfrom(fd_[at], in_, kBytes, 0, reinterpret_cast<sockaddr *>(&from), &len) != kBytes)
            std::abort();
    }

    int fd_[2];
    sockaddr_in at_[2];
    uint8_t out_[kBytes] = {};
    uint8_t in_[kBytes];
};

struct Stubs {
    benchlib::Stub create, bind, send, receive, close;
};

Stubs stubs() {
    void *lib = benchlib::library("libudpnet.so");
    const std::string prefix = "Vorn_zel_net_DatagramSocket_datagramSocket";
    return {benchlib::stub(lib, prefix + "Create_stub"), benchlib::stub(lib, prefix + "Bind_stub"),
            benchlib::stub(lib, prefix + "Send_stub"), benchlib::stub(lib, prefix + "Receive_stub"),
            benchlib::stub(lib, prefix + "Close_stub")};
}

// Two socket objects, a packet addressed to each, a receive packet for each end.
class LibraryPair {
  public:
    LibraryPair() : s_(stubs()) {
        int32_t port[2];
        for (int i = 0; i < 2; i++) {
            socket_[i] = new_object("zel/net/DatagramSocket");
            Slot c[1] = {handle_slot(socket_[i])};
            s_.create(c, nullptr);
            Slot b[2] = {handle_slot(socket_[i]), 0};
            s_.bind(b, nullptr);
            port[i] = static_cast<int32_t>(b[0]);
        }
        for (int i = 0; i < 2; i++) {
            to_[i] = new_packet(std::vector<uint8_t>(kBytes, 'p'), kBytes,
                                new_inet_address(kLoopback), port[i]);
            in_[i] = new_packet(std::vector<uint8_t>(kBytes), kBytes);
        }
        made_ = mark();
    }
    ~LibraryPair() {
        for (Handle *s : socket_) {
            Slot c[1] = {handle_slot(s)};
            s_.close(c, nullptr);
        }
        release(made_);
    }

    void round_trip() {
        send(0, 1);
        receive(1);
        send(1, 0);
        receive(0);
        // The VM would collect the sender texts and InetAddresses; the host VM releases them.
        if (++round_trips_ % 1024 == 0)
            release(made_);
    }

  private:
    void send(int from, int to) {
        slot(to_[to], PACKET_LENGTH) = kBytes; // the last send left the count there
        Slot a[2] = {handle_slot(socket_[from]), handle_slot(to_[to])};
        s_.send(a, nullptr);
    }
    void receive(int at) {
        slot(in_[at], PACKET_LENGTH) = kBytes; // the allowance, which the last receive overwrote
        Slot a[2] = {handle_slot(socket_[at]), handle_slot(in_[at])};
        s_.receive(a, nullptr);
        if (slot(in_[at], PACKET_LENGTH) != kBytes)
            std::abort();
    }

    Stubs s_;
    Handle *socket_[2];
    Handle *to_[2];
    Handle *in_[2];
    Mark made_;
    int round_trips_ = 0;
};

template <class Pair> void round_trips(benchmark::State &state) {
    Pair pair;
    for (auto _ : state)
        pair.round_trip();
}

void ratio(benchmark::State &state) {
    constexpr int kBlock = 1000;
    RawPair raw;
    LibraryPair lib;
    Clock::duration raw_time{}, lib_time{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBlock; i++)
            raw.round_trip();
        const auto t1 = Clock::now();
        for (int i = 0; i < kBlock; i++)
            lib.round_trip();
        const auto t2 = Clock::now();
        raw_time += t1 - t0;
        lib_time += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double n = static_cast<double>(state.iterations()) * kBlock;
    state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw_time).count() / n;
    state.counters["library_us"] = std::chrono::duration<double, std::micro>(lib_time).count() / n;
    state.counters["ratio"] =
        static_cast<double>(lib_time.count()) / static_cast<double>(raw_time.count());
}

BENCHMARK(round_trips<RawPair>)->Name("PingPong/raw");
BENCHMARK(round_trips<LibraryPair>)->Name("PingPong/library");
BENCHMARK(ratio)->Name("PingPong/ratio")->UseManualTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
