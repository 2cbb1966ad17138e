// The objects the datagram library works on (socket objects and their descriptor slot,
// packets and InetAddresses), InetAddress's getByName, and the thread package's datagram
// wrappers syssendto and sysrecvfrom: a receive waits in the system until a datagram comes or
// interrupt_receivers() signals its thread.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal.h"
#include "vm/services.h"

namespace hostvm {

namespace {

// A receive waiting in sysrecvfrom. interrupt_receivers() marks it and signals its thread.
struct Waiter {
    pthread_t thread;
    std::atomic<bool> interrupted{false};
};

// Interrupts a waiting recvfrom, as any signal without SA_RESTART does; ignored by default.
constexpr int kInterruptSignal = SIGURG;

struct Net {
    std::mutex waiters_lock;
    std::vector<Waiter *> waiters; // receives waiting in sysrecvfrom
};

Net &net() {
    static Net n;
    return n;
}

} // namespace

int32_t inet_get_by_name(Handle *host) {
    const std::string text = string_value(host);
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        SignalError(nullptr, "vorn/net/UnknownHostException", text.c_str());
        return 0;
    }
    Handle *addr = new_inet_address(ntohl(a.s_addr));
    slot(addr, INET_HOST_NAME) = vm_addr(host);
    return static_cast<int32_t>(vm_addr(addr));
}

namespace {

struct RegisterGetByName {
    RegisterGetByName() {
        register_static(INET_ADDRESS_CLASS, INET_GET_BY_NAME, INET_GET_BY_NAME_SIGNATURE,
                        inet_get_by_name);
    }
    // Running out of memory while the host VM loads may end the process; nothing to catch.
} register_get_by_name; // NOLINT(cert-err58-cpp)

} // namespace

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

// A signal that lands just before its thread enters recvfrom interrupts nothing, so the
// signal is repeated until every marked receive has left its wait (or, bounded, 5 s pass).
void interrupt_receivers() {
    Net &n = net();
    {
        std::lock_guard<std::mutex> g(n.waiters_lock);
        for (Waiter *w : n.waiters)
            w->interrupted = true;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(n.waiters_lock);
            bool waiting = false;
            for (Waiter *w : n.waiters) {
                if (w->interrupted) {
                    pthread_kill(w->thread, kInterruptSignal);
                    waiting = true;
                }
            }
            if (!waiting)
                return;
        }
        if (std::chrono::steady_clock::now() > end)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
int receivers_waiting() {
    std::lock_guard<std::mutex> g(net().waiters_lock);
    return static_cast<int>(net().waiters.size());
}
int last_send_flags() {
    return armed().send_flags.load();
}
int last_recv_flags() {
    return armed().recv_flags.load();
}
void inject_datagram(const std::vector<uint8_t> &bytes, uint32_t sender_addr,
                     uint16_t sender_port) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    Armed &a = armed();
    a.injected = true;
    a.datagram = bytes;
    a.sender_addr = sender_addr;
    a.sender_port = sender_port;
}

} // namespace hostvm

using namespace hostvm;

namespace {

bool take_injected(void *buf, size_t len, sockaddr *from, socklen_t *fromlen, ssize_t *result) {
    Armed &a = armed();
    if (!a.injected.load())
        return false;
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    if (!a.injected)
        return false;
    a.injected = false;
    const size_t k = a.datagram.size() < len ? a.datagram.size() : len;
    if (k != 0)
        std::memcpy(buf, a.datagram.data(), k);
    if (from != nullptr && fromlen != nullptr) {
        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        sender.sin_port = htons(a.sender_port);
        sender.sin_addr.s_addr = htonl(a.sender_addr);
        const socklen_t m = *fromlen < sizeof sender ? *fromlen : sizeof sender;
        std::memcpy(from, &sender, m);
        *fromlen = sizeof sender;
    }
    *result = static_cast<ssize_t>(k);
    return true;
}

void on_interrupt(int) {}

bool install_interrupt_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a waiting recvfrom returns EINTR
    return sigaction(kInterruptSignal, &sa, nullptr) == 0;
}

// Another thread may close fd while recvfrom waits on it: that is how a socket object is
// closed under a blocked receive, which then tries again with the slot's new value. The
// thread sanitizer would report the close as racing with recvfrom's use of the descriptor,
// so its view of that use is hidden; the descriptor slot itself stays in view.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
#define DESCRIPTOR_MAY_BE_CLOSED_BEGIN() AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define DESCRIPTOR_MAY_BE_CLOSED_END() AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define DESCRIPTOR_MAY_BE_CLOSED_BEGIN() ((void)0)
#define DESCRIPTOR_MAY_BE_CLOSED_END() ((void)0)
#endif

// Blocks in recvfrom, as the thread package's wrapper would. A close of fd by another thread
// does not end the wait (the kernel keeps the socket until recvfrom returns); only
// interrupt_receivers() does, with EINTR. An EINTR from some other signal waits on.
ssize_t wait_and_receive(int fd, void *buf, size_t len, int flags, sockaddr *from,
                         socklen_t *fromlen) {
    static const bool handled = install_interrupt_handler();
    (void)handled;
    Net &n = net();
    Waiter self{pthread_self()};
    {
        std::lock_guard<std::mutex> g(n.waiters_lock);
        n.waiters.push_back(&self);
    }
    ssize_t r = -1;
    int err = EINTR;
    while (!self.interrupted) {
        DESCRIPTOR_MAY_BE_CLOSED_BEGIN();
        r = recvfrom(fd, buf, len, flags, from, fromlen);
        err = errno;
        DESCRIPTOR_MAY_BE_CLOSED_END();
        if (r >= 0 || err != EINTR)
            break;
    }
    {
        std::lock_guard<std::mutex> g(n.waiters_lock);
        n.waiters.erase(std::find(n.waiters.begin(), n.waiters.end(), &self));
    }
    errno = err;
    return r;
}

// The wrapper's receive before the fromlen row: a failure of the sysrecvfrom row, an injected
// datagram, a failure of the recvfrom row, or the system's recvfrom.
ssize_t receive_in_wrapper(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                           socklen_t *fromlen) {
    if (seam(Call::sysrecvfrom, fd))
        return -1;
    ssize_t injected = 0;
    if (take_injected(buf, len, from, fromlen, &injected))
        return injected;
    if (seam(Call::recvfrom, fd)) // the system's receive, which the injected datagram spared
        return -1;
    if ((flags & MSG_DONTWAIT) != 0)
        return recvfrom(fd, buf, len, flags, from, fromlen);
    return wait_and_receive(fd, buf, len, flags, from, fromlen);
}

// A receive whose sender the wrapper reports cut to `option` bytes (the fromlen row): what
// lies beyond them in the sender buffer is as the system would leave it, unwritten (here a
// pattern no address has).
void cut_sender(int fd, struct sockaddr *from, socklen_t *fromlen, socklen_t room) {
    if (from == nullptr || fromlen == nullptr || !seam(Call::fromlen, fd))
        return;
    const socklen_t cut = static_cast<socklen_t>(std::max(failure_option(Call::fromlen), 0));
    if (cut < room)
        std::memset(reinterpret_cast<char *>(from) + cut, 0xA5, room - cut);
    *fromlen = std::min(cut, room);
}

} // namespace

extern "C" {

ssize_t syssendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                  socklen_t tolen) {
    armed().send_flags = flags;
    if (seam(Call::sendto, fd))
        return -1;
    if (seam(Call::sent, fd))
        len = std::min(len, static_cast<size_t>(std::max(failure_option(Call::sent), 0)));
    return sendto(fd, buf, len, flags, to, tolen);
}

ssize_t sysrecvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                    socklen_t *fromlen) {
    armed().recv_flags = flags;
    const socklen_t room = fromlen != nullptr ? *fromlen : 0;
    const ssize_t r = receive_in_wrapper(fd, buf, len, flags, from, fromlen);
    if (r >= 0)
        cut_sender(fd, from, fromlen, room);
    return r;
}

} // extern "C"
