// A loopback ping-pong of 64-byte datagrams, once through the datagram library's stubs
// (trimmed build) and once through raw sendto/recvfrom.
//
// Echo: a peer thread sends every datagram back to its sender; the figure is the round-trip
// time seen by the client. Through the library both ends use the stubs, the echo replying
// with the very packet it received (whose peer address and port are the sender's). The
// library's receives include what the VM does for them: the class lookup, the sender's text
// and the InetAddress that getByName makes.
//
// SameThread: both ends on one thread, so every receive finds its datagram queued; what is
// left is the cost of the calls alone, without waking a thread: a stricter figure.
//
// The /ratio forms time blocks of round trips of both kinds in turn, so that drift of the
// machine falls on both alike, and report library time / raw time (the goal: at most 1.10).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "benchlib.h"

namespace {

using namespace hostvm;
using Clock = std::chrono::steady_clock;

constexpr int kBytes = 64;
constexpr int kStop = 1; // a datagram of this size ends an echo thread
constexpr uint32_t kLoopback = 0x7F000001;

// Two raw sockets on 127.0.0.1; end 1 can echo on a thread of its own.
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
        if (echo_.joinable()) {
            send(0, 1, kStop);
            echo_.join();
        }
        close(fd_[0]);
        close(fd_[1]);
    }

    void start_echo() {
        echo_ = std::thread([this] {
            uint8_t buf[kBytes];
            for (;;) {
                sockaddr_in from;
                socklen_t len = sizeof from;
                const ssize_t n =
                    recvfrom(fd_[1], buf, kBytes, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n == kStop)
                    return;
                sendto(fd_[1], buf, n, 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        });
    }

    // Against the echo thread.
    void echo_round_trip() {
        send(0, 1, kBytes);
        receive(0);
    }
    // Both ends here.
    void same_thread_round_trip() {
        send(0, 1, kBytes);
        receive(1);
        send(1, 0, kBytes);
        receive(0);
    }

  private:
    void send(int from, int to, int bytes) {
        sendto(fd_[from], out_, bytes, 0, reinterpret_cast<const sockaddr *>(&at_[to]),
               sizeof at_[to]);
    }
    void receive(int at) {
        sockaddr_in from;
        socklen_t len = sizeof from;
        if (recvfrom(fd_[at], in_, kBytes, 0, reinterpret_cast<sockaddr *>(&from), &len) !=
            kBytes)
            std::abort();
    }

    int fd_[2];
    sockaddr_in at_[2];
    uint8_t out_[kBytes] = {};
    uint8_t in_[kBytes];
    std::thread echo_;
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
        if (echo_.joinable()) {
            send(0, to_[1], kStop);
            echo_.join();
        }
        for (Handle *s : socket_) {
            Slot c[1] = {handle_slot(s)};
            s_.close(c, nullptr);
        }
        release(made_);
    }

    void start_echo() {
        echo_ = std::thread([this] {
            for (;;) {
                receive(1);
                if (slot(in_[1], PACKET_LENGTH) == kStop)
                    return;
                send(1, in_[1], kBytes); // back to the sender the packet names
            }
        });
    }

    // The echo thread's allocations for this round trip are done once the reply is here, and
    // it waits in the wrapper for the next: a safe point to release what both ends made.
    void echo_round_trip() {
        send(0, to_[1], kBytes);
        receive(0);
        collect();
    }
    void same_thread_round_trip() {
        send(0, to_[1], kBytes);
        receive(1);
        send(1, to_[0], kBytes);
        receive(0);
        collect();
    }

  private:
    void send(int from, Handle *packet, int bytes) {
        slot(packet, PACKET_LENGTH) = static_cast<uint32_t>(bytes);
        Slot a[2] = {handle_slot(socket_[from]), handle_slot(packet)};
        s_.send(a, nullptr);
    }
    void receive(int at) {
        slot(in_[at], PACKET_LENGTH) = kBytes; // the allowance, which the last receive overwrote
        Slot a[2] = {handle_slot(socket_[at]), handle_slot(in_[at])};
        s_.receive(a, nullptr);
        if (pending())
            std::abort();
    }
    // The VM would collect the sender texts and InetAddresses; the host VM releases them.
    void collect() {
        if (++round_trips_ % 1024 == 0)
            release(made_);
    }

    Stubs s_;
    Handle *socket_[2];
    Handle *to_[2];
    Handle *in_[2];
    Mark made_;
    int round_trips_ = 0;
    std::thread echo_;
};

template <class Pair> void echo(benchmark::State &state) {
    Pair pair;
    pair.start_echo();
    for (auto _ : state)
        pair.echo_round_trip();
}

template <class Pair> void same_thread(benchmark::State &state) {
    Pair pair;
    for (auto _ : state)
        pair.same_thread_round_trip();
}

template <void (RawPair::*RawTrip)(), void (LibraryPair::*LibraryTrip)(), bool kEcho>
void ratio(benchmark::State &state) {
    constexpr int kBlock = 1000;
    RawPair raw;
    LibraryPair lib;
    if (kEcho) {
        raw.start_echo();
        lib.start_echo();
    }
    Clock::duration raw_time{}, lib_time{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBlock; i++)
            (raw.*RawTrip)();
        const auto t1 = Clock::now();
        for (int i = 0; i < kBlock; i++)
            (lib.*LibraryTrip)();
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

BENCHMARK(echo<RawPair>)->Name("PingPong/Echo/raw");
BENCHMARK(echo<LibraryPair>)->Name("PingPong/Echo/library");
BENCHMARK(ratio<&RawPair::echo_round_trip, &LibraryPair::echo_round_trip, true>)
    ->Name("PingPong/Echo/ratio")
    ->UseManualTime()
    ->MinTime(3.0);
BENCHMARK(same_thread<RawPair>)->Name("PingPong/SameThread/raw");
BENCHMARK(same_thread<LibraryPair>)->Name("PingPong/SameThread/library");
BENCHMARK(ratio<&RawPair::same_thread_round_trip, &LibraryPair::same_thread_round_trip, false>)
    ->Name("PingPong/SameThread/ratio")
    ->UseManualTime()
    ->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
