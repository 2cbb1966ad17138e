// Calls held just before they reach the system, so that a test can act meanwhile (close the
// descriptor from another thread, open a file that would take its number): the host VM's
// write(), which passes every call to the C library, and the hold that sysrecvfrom and the
// open redirection use as well.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>

#include "internal.h"

namespace hostvm {

// Waits (10 s at most, so a test that forgets to release cannot hang) while this call is
// the held one.
void Hold::wait_if_held(int key) {
    if (!armed_.load(std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> g(m_);
    if (!armed_ || key != key_)
        return;
    armed_ = false;
    waiting_ = true;
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return released_; });
    waiting_ = false;
}

void Hold::arm(int key) {
    std::lock_guard<std::mutex> g(m_);
    key_ = key;
    released_ = false;
    armed_ = true;
}

bool Hold::waiting() {
    std::lock_guard<std::mutex> g(m_);
    return waiting_;
}

void Hold::release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
}

void Hold::reset() {
    std::lock_guard<std::mutex> g(m_);
    armed_ = false;
    released_ = true;
    cv_.notify_all();
}

Hold &write_hold() {
    static Hold h;
    return h;
}

void hold_next_write(int fd) {
    if (fd >= 0)
        write_hold().arm(fd);
}

bool write_held() {
    return write_hold().waiting();
}

void release_write() {
    write_hold().release();
}

} // namespace hostvm

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    hostvm::write_hold().wait_if_held(fd);
    static auto next =
        reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
    return next(fd, buf, count);
}
