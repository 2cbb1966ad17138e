// Every C library function the host VM interposes. Each takes its row of the seam table (a
// count, a hold, an armed failure), records what a test asked to see, and forwards to the C
// library through real(): every call a test does not name passes unchanged. The opens also
// open another path in place of one a test redirects (the device and console paths); sleep
// is only counted.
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

// Records an open of `path` (under vm_lock, as is every OpenPath); true when a test holds the
// path's next open, which is this one.
bool opened(const char *path, int flags) {
    if (path == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    OpenPath &p = armed().paths[path];
    p.opens.push_back(flags);
    return std::exchange(p.hold_next, false);
}

// The path to open in place of `path`. The map's strings live until reset_seams; a redirect is
// not undone while opening.
const char *target_of(const char *path) {
    if (path == nullptr)
        return path;
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    const std::string &target = armed().paths[path].target;
    return target.empty() ? path : target.c_str();
}

using OpenFn = int (*)(const char *, int, ...);

// Every open the host VM defines: calls the C library's `next` with `path`, or the path a
// test put in its place; records `flags`. Gives -1 (errno set) where the open row fails. The
// open row's hold is keyed 0: the open of the path hold_next_open names.
int open_redirected(OpenFn next, const char *path, int flags, int mode) {
    const bool held_here = opened(path, flags);
    if (seam(Call::open, held_here ? 0 : -1, -1, -1, path))
        return -1;
    const int fd = next(target_of(path), flags, mode);
    if (fd >= 0 && path != nullptr) {
        const int saved = errno;
        std::lock_guard<std::recursive_mutex> g(vm_lock());
        armed().paths[path].descriptors.push_back(fd);
        errno = saved;
    }
    return fd;
}

int mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

} // namespace

void redirect_path(const std::string &path, const std::string &target) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    armed().paths[path].target = target;
}

void hold_next_open(const std::string &path) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    armed().paths[path].hold_next = true;
    hold_next(Call::open, 0);
}

std::vector<int> open_calls(const std::string &path) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    auto it = armed().paths.find(path);
    return it == armed().paths.end() ? std::vector<int>{} : it->second.opens;
}

std::vector<int> open_descriptors(const std::string &path) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    auto it = armed().paths.find(path);
    return it == armed().paths.end() ? std::vector<int>{} : it->second.descriptors;
}

void tally_writes(int fd) {
    armed().tallied = 0;
    armed().tallied_fd = fd;
}

int64_t tallied_bytes() {
    return armed().tallied.load();
}

int sleep_calls() {
    return armed().sleeps.load();
}

void record_socket_options() {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    armed().recording_options = true;
    armed().options.clear();
}

std::vector<SocketOption> socket_options() {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    return armed().options;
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
    if (armed().recording_options.load()) {
        std::lock_guard<std::recursive_mutex> g(vm_lock());
        const auto *bytes = static_cast<const uint8_t *>(value);
        armed().options.push_back({fd, level, name, std::vector<uint8_t>(bytes, bytes + len)});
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
    if (written > 0 && fd == armed().tallied_fd.load(std::memory_order_relaxed))
        armed().tallied += written;
    return written;
}

unsigned int sleep(unsigned int seconds) {
    armed().sleeps++;
    static const auto next = real<decltype(&sleep)>("sleep");
    return next(seconds);
}

} // extern "C"
