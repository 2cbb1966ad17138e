// Calling the datagram library's stubs the VM's way, for the datagram and multicast tests.
#ifndef UDPNET_H
#define UDPNET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vm/services.h"
#include "vmtest.h"

namespace udpnet {

constexpr uint32_t kLoopback = 0x7F000001; // 127.0.0.1

// The interfaces of this process's network namespace, from /proc/net/dev.
inline std::vector<std::string> interfaces() {
    std::ifstream dev("/proc/net/dev");
    std::vector<std::string> names;
    std::string line;
    for (int n = 0; std::getline(dev, line); n++) {
        const size_t colon = line.find(':');
        if (n < 2 || colon == std::string::npos)
            continue; // the two heading lines
        const size_t start = line.find_first_not_of(' ');
        names.push_back(line.substr(start, colon - start));
    }
    return names;
}

inline bool only_loopback() {
    return interfaces() == std::vector<std::string>{"lo"};
}

// True when tests/netns-run.sh runs this process in a network namespace of its own (ctest
// runs every case so, each in its own process).
inline bool in_private_network_namespace() {
    const char *wrapped = std::getenv("VN_PRIVATE_NETNS");
    return wrapped != nullptr && std::string(wrapped) == "1";
}

// For a datagram case: no other process's socket may share its ports, so it runs in a private
// network namespace. Without one (not root, or the program run by hand) it runs in the
// machine's own, on 127.0.0.1; in CI, where root can make one, that is a failure.
inline void expect_private_network() {
    if (in_private_network_namespace()) {
        ASSERT_TRUE(only_loopback()) << "VN_PRIVATE_NETNS is set, but not only lo is here";
        return;
    }
    if (vmtest::in_ci())
        FAIL() << "cannot run in CI: no private network namespace (tests/netns-run.sh needs "
                  "root and unshare -n)";
}

// One build of the library; each method calls one stub with a fresh Slot array and checks
// the address the stub returns and that a method without result leaves its Slots alone.
class Udp {
  public:
    explicit Udp(const std::string &file) : lib_(file) {}

    // A new socket object of class cls with a socket made by datagramSocketCreate.
    Handle *socket(const char *cls = "zel/net/DatagramSocket") const {
        Handle *s = hostvm::new_object(cls);
        create(s);
        return s;
    }
    // A socket bound to a port the system chooses.
    Handle *bound(const char *cls = "zel/net/DatagramSocket") const {
        Handle *s = socket(cls);
        bind(s, 0);
        return s;
    }

    void create(Handle *s) const { none("DatagramSocket_datagramSocketCreate", s); }
    void close(Handle *s) const { none("DatagramSocket_datagramSocketClose", s); }
    void send(Handle *s, Handle *packet) const {
        none("DatagramSocket_datagramSocketSend", s, handle_slot(packet));
    }
    void receive(Handle *s, Handle *packet) const {
        none("DatagramSocket_datagramSocketReceive", s, handle_slot(packet));
    }
    void setTTL(Handle *s, int32_t ttl) const {
        none("MulticastSocket_setTTL", s, static_cast<Slot>(ttl));
    }
    void join(Handle *s, Handle *group) const {
        none("MulticastSocket_multicastJoin", s, handle_slot(group));
    }
    void leave(Handle *s, Handle *group) const {
        none("MulticastSocket_multicastLeave", s, handle_slot(group));
    }

    int32_t bind(Handle *s, int32_t port) const {
        Slot slots[2] = {handle_slot(s), static_cast<Slot>(port)};
        EXPECT_EQ(lib_.call("Vorn_zel_net_DatagramSocket_datagramSocketBind_stub", slots),
                  slots + 1);
        return static_cast<int32_t>(slots[0]);
    }

    const vmtest::Library &library() const { return lib_; }

  private:
    void none(const char *method, Handle *s, Slot arg = 0) const {
        const std::string stub = std::string("Vorn_zel_net_") + method + "_stub";
        Slot slots[2] = {handle_slot(s), arg};
        EXPECT_EQ(lib_.call(stub.c_str(), slots), slots) << stub;
        EXPECT_EQ(slots[0], handle_slot(s)) << stub << " has no result";
        EXPECT_EQ(slots[1], arg) << stub << " has no result";
    }

    vmtest::Library lib_;
};

// The datagram operations, by name, each calling its stub with the socket object and the
// packet or address it takes: create and close the socket, bind it to port 0 (the call's
// result is the port bind gives), send and receive the packet, join and leave the address as
// a group, setTTL 1. The tests that go over operations take their rows from here.
struct Args {
    Handle *socket;
    Handle *packet = nullptr;
    Handle *address = nullptr;
};
struct Operation {
    const char *name;
    int32_t (*call)(const Udp &udp, const Args &a);
};
// Only bind has a result; the others give 0.
inline constexpr Operation kOperations[] = {
    {"create", [](const Udp &u, const Args &a) { return u.create(a.socket), 0; }},
    {"bind", [](const Udp &u, const Args &a) { return u.bind(a.socket, 0); }},
    {"send", [](const Udp &u, const Args &a) { return u.send(a.socket, a.packet), 0; }},
    {"receive", [](const Udp &u, const Args &a) { return u.receive(a.socket, a.packet), 0; }},
    {"join", [](const Udp &u, const Args &a) { return u.join(a.socket, a.address), 0; }},
    {"leave", [](const Udp &u, const Args &a) { return u.leave(a.socket, a.address), 0; }},
    {"setTTL", [](const Udp &u, const Args &a) { return u.setTTL(a.socket, 1), 0; }},
    {"close", [](const Udp &u, const Args &a) { return u.close(a.socket), 0; }},
};
// The operation of that name; a name not in kOperations is a fault of the test.
inline const Operation &operation(std::string_view name) {
    for (const Operation &op : kOperations) {
        if (name == op.name)
            return op;
    }
    ADD_FAILURE() << "no datagram operation " << name;
    return kOperations[0];
}
// The multicast operations take a MulticastSocket; the others any socket object.
inline bool is_multicast(std::string_view name) {
    return name == "join" || name == "leave" || name == "setTTL";
}

// The port a socket object reported at its last bind.
inline int32_t local_port(Handle *s) {
    return static_cast<int32_t>(hostvm::slot(s, SOCKET_LOCAL_PORT));
}

// A packet addressed to 127.0.0.1 at port, holding text.
inline Handle *packet_to(int32_t port, const std::string &text) {
    return hostvm::new_packet(std::vector<uint8_t>(text.begin(), text.end()),
                              static_cast<int32_t>(text.size()),
                              hostvm::new_inet_address(kLoopback), port);
}

// An empty packet of capacity bytes, accepting all of them.
inline Handle *packet_of(int capacity) {
    return hostvm::new_packet(std::vector<uint8_t>(capacity), capacity);
}

inline int32_t packet_length(Handle *p) {
    return static_cast<int32_t>(hostvm::slot(p, PACKET_LENGTH));
}
inline int32_t packet_port(Handle *p) {
    return static_cast<int32_t>(hostvm::slot(p, PACKET_PORT));
}
inline Handle *packet_address(Handle *p) {
    return hostvm::slot_ref(p, PACKET_ADDRESS);
}
inline std::string packet_text(Handle *p, int n) {
    Handle *buffer = hostvm::slot_ref(p, PACKET_BUFFER);
    return std::string(reinterpret_cast<const char *>(hostvm::array_bytes(buffer)), n);
}

// The port a descriptor is bound to, as the system reports it.
inline int32_t bound_port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    return ntohs(a.sin_port);
}

// A port that was free a moment ago.
inline int32_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int32_t port = ntohs(bound_port_of(fd));
    ::close(fd);
    return port;
}

// True when a datagram waits on the descriptor within ms milliseconds.
inline bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

// The posted exception, as "class: message" or "class" without a message; "" for none.
inline std::string posted_text() {
    const auto p = hostvm::pending();
    return p ? vmtest::text_of(*p) : "";
}

inline std::string text_of(const char *cls, int err) {
    return std::string(cls) + ": " + std::strerror(err);
}

// Waits, up to ten seconds, until n receives wait in the host VM's receive wrapper.
inline void wait_for_receivers(int n) {
    vmtest::wait_until([n] { return hostvm::receivers_waiting() >= n; }, std::chrono::seconds(10));
}

// A receive on a thread of its own, as a VM thread blocked in it would make it.
class ReceiveThread {
  public:
    ReceiveThread(const Udp &udp, Handle *socket, Handle *packet)
        : thread_([this, &udp, socket, packet] {
              udp.receive(socket, packet);
              outcome_ = posted_text();
              done_ = true;
          }) {}

    bool done() const { return done_; }

    // Waits up to `limit` for the receive to end; when it has not, runs `release`, which must
    // end it. Joins the thread either way and gives false when the receive needed releasing.
    bool finish(std::chrono::seconds limit, const std::function<void()> &release) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool ended = done_;
        if (!ended)
            release();
        thread_.join();
        return ended;
    }

    // What the receive posted, as posted_text() gives it; read after finish().
    const std::string &outcome() const { return outcome_; }

  private:
    std::atomic<bool> done_{false};
    std::string outcome_;
    std::thread thread_; // last: it starts once the others are made
};

// A call on a socket made on a thread of its own and held at `point` (on the descriptor the
// library read from the slot), while this thread closes the socket and makes the freed number
// name the socket `stand_in` (a dup of it); then the call goes on, and acts on the stand-in.
// Gives what the call posted. The old number stays the stand-in's until the caller closes it.
inline std::string race_close_and_reopen(const Udp &udp, Handle *socket, hostvm::Call point,
                                         int stand_in, const std::function<void()> &call) {
    const int fd = hostvm::socket_fd(socket);
    hostvm::hold_next(point, fd);
    std::string outcome = "(still running)";
    std::thread caller([&] {
        call();
        outcome = posted_text();
    });
    const bool was_held =
        vmtest::wait_until([point] { return hostvm::held(point); }, std::chrono::seconds(10));
    if (was_held) {
        udp.close(socket);
        EXPECT_EQ(::dup2(stand_in, fd), fd);
    }
    hostvm::release_held(point);
    caller.join();
    if (!was_held)
        ADD_FAILURE() << "the call never reached the held system call";
    return outcome;
}

} // namespace udpnet

#endif
