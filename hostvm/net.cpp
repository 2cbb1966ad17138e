// The objects the datagram library works on: socket objects and their descriptor slot,
// packets and InetAddresses; and the seams of the socket calls the library makes directly
// (bind, getsockname, setsockopt, inet_ntoa, close), which pass every call a test does not
// name to the C library.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

namespace hostvm {

namespace {

struct OptionFailure {
    int level = -1;
    int name = -1;
    int err = 0;
    int skip = -1; // -1: disarmed
};

// Written by a test and read by the library's calls on the same or another thread.
struct SocketSeams {
    std::atomic<int> getsockname_errno{0};
    std::atomic<int> inet_ntoa_errno{0};
    std::mutex m;
    OptionFailure option_failure;
    bool recording = false;
    std::vector<SocketOption> options;
    int watched_fd = -1;
    int closes = 0;
    std::atomic<bool> armed{false}; // any of the mutex's: lets other calls pass without it
};

SocketSeams &socket_seams() {
    static SocketSeams s;
    return s;
}

template <class F> F next_definition(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

void fail_getsockname(int err) {
    socket_seams().getsockname_errno = err;
}

void fail_setsockopt(int level, int name, int err, int skip) {
    SocketSeams &s = socket_seams();
    std::lock_guard<std::mutex> g(s.m);
    s.option_failure = {level, name, err, skip};
    s.armed = true;
}

void fail_inet_ntoa(int err) {
    socket_seams().inet_ntoa_errno = err;
}

void record_socket_options() {
    SocketSeams &s = socket_seams();
    std::lock_guard<std::mutex> g(s.m);
    s.recording = true;
    s.options.clear();
    s.armed = true;
}

std::vector<SocketOption> socket_options() {
    SocketSeams &s = socket_seams();
    std::lock_guard<std::mutex> g(s.m);
    return s.options;
}

void count_closes(int fd) {
    SocketSeams &s = socket_seams();
    std::lock_guard<std::mutex> g(s.m);
    s.watched_fd = fd;
    s.closes = 0;
    s.armed = true;
}

int closes_counted() {
    SocketSeams &s = socket_seams();
    std::lock_guard<std::mutex> g(s.m);
    return s.closes;
}

void reset_socket_seams() {
    SocketSeams &s = socket_seams();
    s.getsockname_errno = 0;
    s.inet_ntoa_errno = 0;
    {
        std::lock_guard<std::mutex> g(s.m);
        s.armed = false;
        s.option_failure = {};
        s.recording = false;
        s.options.clear();
        s.watched_fd = -1;
        s.closes = 0;
    }
}

// The library re-reads the slot while another thread may close the socket; the host VM's own
// accesses are atomic too, so a test that watches the slot from a second thread is race-free.
uint32_t descriptor_slot(Handle *socket) {
    return __atomic_load_n(&slot(socket, SOCKET_DESCRIPTOR), __ATOMIC_RELAXED);
}

void set_descriptor_slot(Handle *socket, uint32_t value) {
    __atomic_store_n(&slot(socket, SOCKET_DESCRIPTOR), value, __ATOMIC_RELAXED);
}

int socket_fd(Handle *socket) {
    return static_cast<int>(descriptor_slot(socket) - 1u);
}

Handle *new_inet_address(uint32_t address, int32_t family) {
    // A core class, defined before any mark, so never released: looked up once, since every
    // datagram received makes an InetAddress.
    static ClassBlock *const inet_address = find_class(INET_ADDRESS_CLASS);
    Handle *a = new_object(inet_address);
    slot(a, INET_ADDRESS) = address;
    slot(a, INET_FAMILY) = static_cast<uint32_t>(family);
    return a;
}

Handle *new_packet(const std::vector<uint8_t> &bytes, int32_t length, Handle *address,
                   int32_t port) {
    Handle *p = new_object("zel/net/DatagramPacket");
    slot(p, PACKET_BUFFER) = vm_addr(new_byte_array(bytes));
    slot(p, PACKET_LENGTH) = static_cast<uint32_t>(length);
    slot(p, PACKET_ADDRESS) = vm_addr(address);
    slot(p, PACKET_PORT) = static_cast<uint32_t>(port);
    return p;
}

} // namespace hostvm

using namespace hostvm;

extern "C" {

int bind(int fd, const struct sockaddr *addr, socklen_t len) {
    hold(HoldPoint::bind).wait_if_held(fd);
    static auto next = next_definition<int (*)(int, const sockaddr *, socklen_t)>("bind");
    return next(fd, addr, len);
}

int getsockname(int fd, struct sockaddr *addr, socklen_t *len) {
    if (const int err = take_errno(socket_seams().getsockname_errno)) {
        errno = err;
        return -1;
    }
    static auto next = next_definition<int (*)(int, sockaddr *, socklen_t *)>("getsockname");
    return next(fd, addr, len);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    hold(HoldPoint::option).wait_if_held(fd);
    SocketSeams &s = socket_seams();
    if (s.armed.load()) {
        std::lock_guard<std::mutex> g(s.m);
        if (s.recording) {
            const auto *bytes = static_cast<const uint8_t *>(value);
            s.options.push_back({fd, level, name, std::vector<uint8_t>(bytes, bytes + len)});
        }
        OptionFailure &f = s.option_failure;
        if (f.skip >= 0 && f.level == level && f.name == name && f.skip-- == 0) {
            errno = f.err;
            return -1;
        }
    }
    static auto next =
        next_definition<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
    return next(fd, level, name, value, len);
}

char *inet_ntoa(struct in_addr in) {
    if (const int err = take_errno(socket_seams().inet_ntoa_errno)) {
        errno = err;
        return nullptr;
    }
    static auto next = next_definition<char *(*)(struct in_addr)>("inet_ntoa");
    return next(in);
}

int close(int fd) {
    hold(HoldPoint::close).wait_if_held(fd);
    SocketSeams &s = socket_seams();
    if (s.armed.load()) {
        std::lock_guard<std::mutex> g(s.m);
        s.closes += fd >= 0 && fd == s.watched_fd ? 1 : 0;
    }
    static auto next = next_definition<int (*)(int)>("close");
    return next(fd);
}

} // extern "C"
