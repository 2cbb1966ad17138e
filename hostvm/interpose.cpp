// Every C library function the host VM interposes. Each counts its call, takes its row of the
// seam table (a hold, an armed failure), records what a test asked to see, and forwards to the
// C library through real(): every call a test does not name passes unchanged. The opens also
// open another path in place of one a test redirects (the device and console paths).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <utility>

#include "internal.h"

namespace hostvm {

namespace {

// The C library's definition of a function the host VM defines too.
template <class F> F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Redirect {
    std::string target;
    int forced_errno = 0;
    std::vector<int> opens;
    std::vector<int> descriptors;
    bool hold_next = false;
};

// Under vm_lock: written by a test and read by the library's calls on any thread.
std::map<std::string, Redirect> &redirects() {
    static std::map<std::string, Redirect> r;
    return r;
}
std::atomic<bool> recording_options{false};
std::vector<SocketOption> &options() {
    static std::vector<SocketOption> o;
    return o;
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
        wait_if_held(Call::open, 0);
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
    return it->second.target.empty() ? it->first.c_str() : it->second.target.c_str();
}

using OpenFn = int (*)(const char *, int, ...);

void record_descriptor(const char *path, int fd) {
    const int saved = errno;
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    auto it = redirects().find(path);
    if (it != redirects().end())
        it->second.descriptors.push_back(fd);
    errno = saved;
}

std::atomic<int> tallied_fd{-1};
std::atomic<int64_t> tallied{0};

// Every open the host VM defines: calls the C library's `next` with `path`, or the path a
// test put in its place; records `flags`. Gives -1 (errno set) when a test forces the open to
// fail.
int open_redirected(OpenFn next, const char *path, int flags, int mode) {
    if (seam(Call::open))
        return -1;
    bool fail = false;
    const char *p = redirected(path, flags, &fail);
    if (fail)
        return -1;
    const int fd = next(p, flags, mode);
    if (fd >= 0 && p != path) // a path a test named: its descriptor is recorded
        record_descriptor(path, fd);
    return fd;
}

int mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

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
    hold_next(Call::open, 0);
}

std::vector<int> open_descriptors(const std::string &path) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    auto it = redirects().find(path);
    return it == redirects().end() ? std::vector<int>{} : it->second.descriptors;
}

void tally_writes(int fd) {
    tallied = 0;
    tallied_fd = fd;
}

int64_t tallied_bytes() {
    return tallied.load();
}

std::vector<int> open_calls(const std::string &path) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    auto it = redirects().find(path);
    return it == redirects().end() ? std::vector<int>{} : it->second.opens;
}

void record_socket_options() {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    recording_options = true;
    options().clear();
}

std::vector<SocketOption> socket_options() {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    return options();
}

void reset_interposed() {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    recording_options = false;
    options().clear();
    redirects().clear();
    tallied_fd = -1;
    tallied = 0;
}

} // namespace hostvm

using namespace hostvm;

extern "C" {

// open and open64: the mode is an argument only when the flags create a file.
#define OPEN(name)                                                                                 \
    int name(const char *path, int flags, ...) {                                                   \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        const int mode = mode_of(flags, ap);                                                       \
        va_end(ap);                                                                                \
        static const auto next = real<OpenFn>(#name);                                              \
        return open_redirected(next, path, flags, mode);                                           \
    }
OPEN(open)
OPEN(open64)

// The C library's fortified open entry points, reserved names it defines itself: the host VM
// defines them too, so that no open of a redirected path passes it by.
int __open_2(const char *path, int flags) { // NOLINT(bugprone-reserved-identifier)
    return open(path, flags);
}
int __open64_2(const char *path, int flags) { // NOLINT(bugprone-reserved-identifier)
    return open64(path, flags);
}

int bind(int fd, const struct sockaddr *addr, socklen_t len) {
    if (seam(Call::bind, fd))
        return -1;
    static const auto next = real<decltype(&bind)>("bind");
    return next(fd, addr, len);
}

int getsockname(int fd, struct sockaddr *addr, socklen_t *len) {
    if (seam(Call::getsockname, fd))
        return -1;
    static const auto next = real<decltype(&getsockname)>("getsockname");
    return next(fd, addr, len);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    if (recording_options.load()) {
        std::lock_guard<std::recursive_mutex> g(vm_lock());
        const auto *bytes = static_cast<const uint8_t *>(value);
        options().push_back({fd, level, name, std::vector<uint8_t>(bytes, bytes + len)});
    }
    if (seam(Call::setsockopt, fd, level, name))
        return -1;
    static const auto next = real<decltype(&setsockopt)>("setsockopt");
    return next(fd, level, name, value, len);
}

char *inet_ntoa(struct in_addr in) {
    if (seam(Call::inet_ntoa))
        return nullptr;
    static const auto next = real<decltype(&inet_ntoa)>("inet_ntoa");
    return next(in);
}

int close(int fd) {
    if (seam(Call::close, fd))
        return -1;
    static const auto next = real<decltype(&close)>("close");
    return next(fd);
}

ssize_t write(int fd, const void *buf, size_t count) {
    if (seam(Call::write, fd))
        return -1;
    static const auto next = real<decltype(&write)>("write");
    const ssize_t written = next(fd, buf, count);
    if (written > 0 && fd == tallied_fd.load(std::memory_order_relaxed))
        tallied += written;
    return written;
}

unsigned int sleep(unsigned int seconds) {
    seam(Call::sleep);
    static const auto next = real<decltype(&sleep)>("sleep");
    return next(seconds);
}

} // extern "C"
