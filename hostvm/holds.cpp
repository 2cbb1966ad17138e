// Calls held just before they reach the system, so that a test can act meanwhile: one hold per
// row of the seam table. Once armed with a key (a descriptor), the next call of that row made
// with that key waits until released (10 s at most, so a test that forgets to release cannot
// hang); every other call passes without taking the mutex.
#include <chrono>
#include <condition_variable>

#include "internal.h"

namespace hostvm {

namespace {

class Hold {
  public:
    void arm(int key) {
        std::lock_guard<std::mutex> g(m_);
        key_ = key;
        released_ = false;
        armed_ = true;
    }
    void wait_if_held(int key) {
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
    bool waiting() {
        std::lock_guard<std::mutex> g(m_);
        return waiting_;
    }
    void release(bool disarm) {
        std::lock_guard<std::mutex> g(m_);
        armed_ = armed_ && !disarm;
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int key_ = -1;
    std::atomic<bool> armed_{false};
    bool waiting_ = false;
    bool released_ = false;
};

// Per row of the seam table. Never destroyed: a child forked while a call waits in a hold
// must be able to exit, and destroying a condition variable another thread (one the child
// does not have) waited on would wait for that thread forever.
Hold &hold(Call call) {
    static Hold *const holds = new Hold[kCalls];
    return holds[static_cast<int>(call)];
}

} // namespace

void wait_if_held(Call call, int key) {
    hold(call).wait_if_held(key);
}

void hold_next(Call call, int fd) {
    if (fd >= 0)
        hold(call).arm(fd);
}

bool held(Call call) {
    return hold(call).waiting();
}

void release_held(Call call) {
    hold(call).release(false);
}

void reset_holds() {
    for (int call = 0; call < kCalls; call++)
        hold(static_cast<Call>(call)).release(true);
}

} // namespace hostvm
