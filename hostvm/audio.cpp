// Calls held just before they reach the system, so that a test can act meanwhile (close the
// descriptor from another thread, open a file that would take its number): one Hold per
// HoldPoint, and the host VM's write(), which passes every call to the C library.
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

namespace {

Hold holds[static_cast<int>(HoldPoint::close) + 1]; // per HoldPoint

} // namespace

Hold &hold(HoldPoint point) {
    return holds[static_cast<int>(point)];
}

void hold_next(HoldPoint point, int fd) {
    if (fd >= 0)
        hold(point).arm(fd);
}

bool held(HoldPoint point) {
    return hold(point).waiting();
}

void release_held(HoldPoint point) {
    hold(point).release();
}

void reset_holds() {
    for (Hold &h : holds)
        h.reset();
}

} // namespace hostvm

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    hostvm::hold(hostvm::HoldPoint::write).wait_if_held(fd);
    static auto next =
        reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
    return next(fd, buf, count);
}
