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
    bool is_armed() const { return armed_.load(std::memory_order_acquire); }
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

Hold holds[kCalls]; // per row of the seam table

Hold &hold(Call call) {
    return holds[static_cast<int>(call)];
}

// The class table's reads, keyed by their number since the hold was armed.
Hold class_table_hold;
std::atomic<int> class_table_reads{0};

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
    for (Hold &h : holds)
        h.release(true);
    class_table_hold.release(true);
}

void hold_class_table_read(int k) {
    class_table_reads = 0;
    class_table_hold.arm(k);
}

thread_local int reads_on_this_thread = 0;

int class_table_reads_on_this_thread() {
    return reads_on_this_thread;
}

// Counted for the hold only while armed: the reads of every benchmark and test pay one load
// and a count of their own thread's.
void wait_if_class_table_held() {
    reads_on_this_thread++;
    if (class_table_hold.is_armed())
        class_table_hold.wait_if_held(++class_table_reads);
}

bool class_table_held() {
    return class_table_hold.waiting();
}

void release_class_table() {
    class_table_hold.release(true);
}

} // namespace hostvm
