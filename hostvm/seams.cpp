// The host VM's system-facing seams: the thread package's transfer wrappers, InetAddress's
// getByName, and the open/freopen redirection of the device and console paths.
//
// Only the paths a test names are redirected; every other open passes to the C library.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "internal.h"
#include "vm/services.h"

namespace hostvm {

void reset_recorded_calls();

namespace {

struct Redirect {
    std::string target;
    int forced_errno = 0;
    std::vector<int> opens;
    bool hold_next = false;
};

// A receive waiting in sysrecvfrom. interrupt_receivers() marks it and signals its thread.
struct Waiter {
    pthread_t thread;
    std::atomic<bool> interrupted{false};
};

// Interrupts a waiting recvfrom, as any signal without SA_RESTART does; ignored by default.
constexpr int kInterruptSignal = SIGURG;

struct Net {
    std::atomic<int> eintr{0};
    std::mutex waiters_lock;
    std::vector<Waiter *> waiters; // receives waiting in sysrecvfrom
    std::atomic<int> send_errno{0};
    std::atomic<int> recv_errno{0};
    std::atomic<int> send_flags{-1}; // of the last syssendto / sysrecvfrom
    std::atomic<int> recv_flags{-1};
    std::atomic<bool> injected{false}; // written under vm_lock, so a receive can test it first
    std::vector<uint8_t> datagram;
    sockaddr_in sender{};
};

std::map<std::string, Redirect> &redirects() {
    static std::map<std::string, Redirect> r;
    return r;
}

Net &net() {
    static Net n;
    return n;
}

template <class F> F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The path to open instead of `path`; -1 with errno set when the open is to fail.
const char *redirected(const char *path, int flags, bool *fail) {
    *fail = false;
    if (path == nullptr)
        return path;
    std::unique_lock<std::recursive_mutex> g(vm_lock());
    auto it = redirects().find(path);
    if (it == redirects().end())
        return path;
    it->second.opens.push_back(flags);
    if (std::exchange(it->second.hold_next, false)) {
        g.unlock();
        hold(HoldPoint::open).wait_if_held(0);
        g.lock();
        it = redirects().find(path);
        if (it == redirects().end())
            return path;
    }
    if (it->second.forced_errno != 0) {
        errno = it->second.forced_errno;
        *fail = true;
        return path;
    }
    // The map's strings live until reset_seams; a redirect is not undone while opening.
    return it->second.target.empty() ? path : it->second.target.c_str();
}

using OpenFn = int (*)(const char *, int, ...);
using FreopenFn = FILE *(*)(const char *, const char *, FILE *);

// Every open and freopen the host VM defines: calls the C library's `next` with `path`, or
// the path a test put in its place, and the rest of the arguments; records `flags`. Gives
// `refused` (errno set) when a test forces the open to fail.
template <class R, class Next, class... Rest>
R open_redirected(R refused, Next next, const char *path, int flags, Rest... rest) {
    bool fail = false;
    const char *p = redirected(path, flags, &fail);
    return fail ? refused : next(p, rest...);
}

int mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

int32_t get_by_name(Handle *host) {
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

struct RegisterGetByName {
    RegisterGetByName() {
        register_static(INET_ADDRESS_CLASS, INET_GET_BY_NAME, INET_GET_BY_NAME_SIGNATURE,
                        get_by_name);
    }
    // Running out of memory while the host VM loads may end the process; nothing to catch.
} register_get_by_name; // NOLINT(cert-err58-cpp)

} // namespace

void redirect_path(const std::string &path, const std::string &target) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    redirects()[path].target = target;
}

void force_open_errno(const std::string &path, int err) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    redirects()[path].forced_errno = err;
}

void hold_next_open(const std::string &path) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    redirects()[path].hold_next = true;
    hold(HoldPoint::open).arm(0);
}

std::vector<int> open_calls(const std::string &path) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    auto it = redirects().find(path);
    return it == redirects().end() ? std::vector<int>{} : it->second.opens;
}

void recv_eintr(int n) {
    net().eintr = n;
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
    return net().send_flags.load();
}
int last_recv_flags() {
    return net().recv_flags.load();
}
void fail_send(int err) {
    net().send_errno = err;
}
void fail_recv(int err) {
    net().recv_errno = err;
}

void inject_datagram(const std::vector<uint8_t> &bytes, uint32_t sender_addr,
                     uint16_t sender_port) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    Net &n = net();
    n.injected = true;
    n.datagram = bytes;
    n.sender = {};
    n.sender.sin_family = AF_INET;
    n.sender.sin_port = htons(sender_port);
    n.sender.sin_addr.s_addr = htonl(sender_addr);
}

void reset_seams() {
    disarm_failure_points();
    ee_clobbers_errno(false);
    Net &n = net();
    n.eintr = 0;
    n.send_errno = 0;
    n.recv_errno = 0;
    n.send_flags = -1;
    n.recv_flags = -1;
    {
        std::lock_guard<std::recursive_mutex> g(vm_lock());
        n.injected = false;
        redirects().clear();
    }
    reset_recorded_calls();
    reset_holds();
    reset_socket_seams();
    ee_returns_null(false);
    reset_agent_seams();
    register_static(INET_ADDRESS_CLASS, INET_GET_BY_NAME, INET_GET_BY_NAME_SIGNATURE, get_by_name);
}

} // namespace hostvm

using namespace hostvm;

namespace {

bool take_injected(void *buf, size_t len, sockaddr *from, socklen_t *fromlen, ssize_t *result) {
    Net &n = net();
    if (!n.injected.load())
        return false;
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    if (!n.injected)
        return false;
    n.injected = false;
    const size_t k = n.datagram.size() < len ? n.datagram.size() : len;
    if (k != 0)
        std::memcpy(buf, n.datagram.data(), k);
    if (from != nullptr && fromlen != nullptr) {
        const socklen_t m = *fromlen < sizeof n.sender ? *fromlen : sizeof n.sender;
        std::memcpy(from, &n.sender, m);
        *fromlen = sizeof n.sender;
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

} // namespace

extern "C" {

ssize_t syssendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                  socklen_t tolen) {
    net().send_flags = flags;
    hold(HoldPoint::send).wait_if_held(fd);
    if (const int err = take_errno(net().send_errno)) {
        errno = err;
        return -1;
    }
    return sendto(fd, buf, len, flags, to, tolen);
}

ssize_t sysrecvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                    socklen_t *fromlen) {
    net().recv_flags = flags;
    hold(HoldPoint::receive).wait_if_held(fd);
    Net &n = net();
    int k = n.eintr.load();
    while (k > 0) {
        if (n.eintr.compare_exchange_weak(k, k - 1)) {
            errno = EINTR;
            return -1;
        }
    }
    if (const int err = take_errno(n.recv_errno)) {
        errno = err;
        return -1;
    }
    ssize_t injected = 0;
    if (take_injected(buf, len, from, fromlen, &injected))
        return injected;
    if ((flags & MSG_DONTWAIT) != 0)
        return recvfrom(fd, buf, len, flags, from, fromlen);
    return wait_and_receive(fd, buf, len, flags, from, fromlen);
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = mode_of(flags, ap);
    va_end(ap);
    static auto next = real<OpenFn>("open");
    return open_redirected(-1, next, path, flags, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = mode_of(flags, ap);
    va_end(ap);
    static auto next = real<OpenFn>("open64");
    return open_redirected(-1, next, path, flags, flags, mode);
}

// The C library's fortified open entry points, reserved names it defines itself: the host VM
// defines them too, so that no open of a redirected path passes it by.
int __open_2(const char *path, int flags) { // NOLINT(bugprone-reserved-identifier)
    return open(path, flags);
}
int __open64_2(const char *path, int flags) { // NOLINT(bugprone-reserved-identifier)
    return open64(path, flags);
}

FILE *freopen(const char *path, const char *mode, FILE *stream) {
    static auto next = real<FreopenFn>("freopen");
    return open_redirected<FILE *>(nullptr, next, path, 0, mode, stream);
}

FILE *freopen64(const char *path, const char *mode, FILE *stream) {
    static auto next = real<FreopenFn>("freopen64");
    return open_redirected<FILE *>(nullptr, next, path, 0, mode, stream);
}

} // extern "C"
