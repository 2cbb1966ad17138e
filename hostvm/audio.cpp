// The host VM's write(): every call passes to the C library, except that a test can hold one
// write to a chosen descriptor just before it reaches the system, and act meanwhile (close
// the descriptor from another thread, open a file that would take its number).
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>

#include "internal.h"

namespace hostvm {

namespace {

struct Hold {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> armed{false}; // lets every other write pass without the mutex
    int fd = -1;
    bool waiting = false;
    bool released = false;
};

Hold &hold() {
    static Hold h;
    return h;
}

// Waits (10 s at most, so a test that forgets to release cannot hang) while this write is
// the held one.
void wait_if_held(int fd) {
    Hold &h = hold();
    if (!h.armed.load(std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> g(h.m);
    if (fd < 0 || fd != h.fd)
        return;
    h.fd = -1;
    h.armed = false;
    h.waiting = true;
    h.cv.wait_for(g, std::chrono::seconds(10), [&] { return h.released; });
    h.waiting = false;
}

} // namespace

void hold_next_write(int fd) {
    Hold &h = hold();
    std::lock_guard<std::mutex> g(h.m);
    h.fd = fd;
    h.released = false;
    h.armed = true;
}

bool write_held() {
    Hold &h = hold();
    std::lock_guard<std::mutex> g(h.m);
    return h.waiting;
}

void release_write() {
    Hold &h = hold();
    std::lock_guard<std::mutex> g(h.m);
    h.released = true;
    h.cv.notify_all();
}

void reset_write_hold() {
    Hold &h = hold();
    std::lock_guard<std::mutex> g(h.m);
    h.fd = -1;
    h.armed = false;
    h.released = true;
    h.cv.notify_all();
}

} // namespace hostvm

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    hostvm::wait_if_held(fd);
    static auto next =
        reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
    return next(fd, buf, count);
}
