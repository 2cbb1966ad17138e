// The seam table: one row per call the host VM stands in for (the list is HOSTVM_SEAM_ROWS in
// hostvm.h), armed by fail() to fail at the call a test names, with a hold that makes one call
// wait while a test acts; the switches, redirects and records beside it (Armed), and the
// thread that moves at a VM call. reset_seams() resets all of it.
//
// A seam only for what the real system cannot be made to do on demand: running out of VM
// memory, a class the VM cannot find, a system call's rare errno, a signal at one moment.
// Where a failure can be made for real (a descriptor limit, a port another socket holds, a
// descriptor that is no socket), the tests make it and arm nothing here.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "internal.h"
#include "vm/classlib.h"

namespace hostvm {

namespace {

// Once armed with a key (a descriptor), the next call of the row made with that key waits
// until released (10 s at most, so a test that forgets to release cannot hang); every other
// call passes without taking the mutex.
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

struct Row {
    std::mutex m{};
    Failure how{};
    std::atomic<int> calls{0};
    std::atomic<int> counted_key{-1}; // -1: every call counts
    std::atomic<bool> armed{false};   // lets every call pass without the mutex while disarmed
    Hold hold{};
};

// In the order of Call. Never destroyed: a child forked while a call waits in a hold must be
// able to exit, and destroying the condition variable that a thread of the parent (one the
// child does not have) waited on would wait for that thread forever.
struct Table {
    Row rows[kCalls];
};

Table &table() {
    static Table *const t = new Table;
    return *t;
}

Row &row(Call call) {
    return table().rows[static_cast<int>(call)];
}

// Whether this call is the one to fail, under the row's mutex.
bool take(Failure &how, int level, int option, const char *path) {
    if (how.times <= 0 || (how.level >= 0 && (how.level != level || how.option != option)))
        return false;
    if (!how.path.empty() && (path == nullptr || how.path != path))
        return false;
    if (how.skip > 0) {
        how.skip--;
        return false;
    }
    how.times--;
    return true;
}

// Armed per thread: the move belongs to the calls of the thread that armed it.
struct Move {
    int countdown = 0; // calls until the move; 0: disarmed
    std::function<void()> fn;
};

Move &this_threads_move() {
    thread_local Move m;
    return m;
}

void reset_row(Row &r) {
    {
        std::lock_guard<std::mutex> g(r.m);
        r.armed = false;
        r.how = {};
        r.calls = 0;
        r.counted_key = -1;
    }
    r.hold.release(true);
}

// The class table's reads, keyed by their number since the hold was armed, and counted per
// thread. Never destroyed, as the table's rows are not (a forked child must be able to exit).
// Running out of memory while the host VM loads may end the process; nothing to catch.
Hold &class_table_hold = *new Hold; // NOLINT(cert-err58-cpp)
std::atomic<int> class_table_reads{0};
thread_local int reads_on_this_thread = 0;

void reset_armed(Armed &a) {
    a.ee_sets_errno = false;
    a.ee_is_null = false;
    a.strings_unterminated = false;
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    a.paths.clear();
    a.recording_options = false;
    a.options.clear();
    a.injected = false;
    a.datagram.clear();
    a.send_flags = -1;
    a.recv_flags = -1;
    a.sleeps = 0;
    a.tallied_fd = -1;
    a.tallied = 0;
    a.stepping.clear();
    a.forwarding.clear();
}

} // namespace

const char *call_name(Call call) {
    return kCallNames[static_cast<int>(call)];
}

void fail(Call call, Failure how) {
    Row &r = row(call);
    std::lock_guard<std::mutex> g(r.m);
    r.how = std::move(how);
    r.armed = r.how.times > 0;
}

int failure_option(Call call) {
    Row &r = row(call);
    std::lock_guard<std::mutex> g(r.m);
    return r.how.option;
}

bool failure_armed(Call call) {
    return row(call).armed.load();
}

int calls(Call call) {
    return row(call).calls.load();
}

void count_calls_with(Call call, int fd) {
    row(call).counted_key = fd;
    row(call).calls = 0;
}

bool seam(Call call, int key, int level, int option, const char *path) {
    Row &r = row(call);
    if (r.counted_key < 0 || r.counted_key == key)
        r.calls++;
    r.hold.wait_if_held(key);
    if (!r.armed.load())
        return false;
    std::lock_guard<std::mutex> g(r.m);
    if (!take(r.how, level, option, path))
        return false;
    r.armed = r.how.times > 0;
    if (r.how.err != 0)
        errno = r.how.err;
    return true;
}

void hold_class_table_read(int k) {
    class_table_reads = 0;
    class_table_hold.arm(k);
}

// Counted for the hold only while it is armed: the reads of every benchmark and test pay one
// load and a count of their own thread's.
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

int class_table_reads_on_this_thread() {
    return reads_on_this_thread;
}

void hold_next(Call call, int fd) {
    if (fd >= 0)
        row(call).hold.arm(fd);
}

bool held(Call call) {
    return row(call).hold.waiting();
}

void release_held(Call call) {
    row(call).hold.release(false);
}

Armed &armed() {
    static Armed a;
    return a;
}

void ee_clobbers_errno(bool on) {
    armed().ee_sets_errno = on;
}
void ee_returns_null(bool on) {
    armed().ee_is_null = on;
}
void strings_without_nul(bool on) {
    armed().strings_unterminated = on;
}

void move_at_vm_call(int k, std::function<void()> move) {
    Move &m = this_threads_move();
    m.fn = std::move(move);
    m.countdown = k > 0 ? k : 0;
}

bool move_armed() {
    return this_threads_move().countdown > 0;
}

void vm_call_made() {
    Move &m = this_threads_move();
    if (m.countdown <= 0 || --m.countdown > 0)
        return;
    const std::function<void()> move = std::move(m.fn);
    m.fn = nullptr;
    move();
}

void reset_seams() {
    for (Row &r : table().rows)
        reset_row(r);
    class_table_hold.release(true);
    reset_armed(armed());
    move_at_vm_call(0, nullptr);
    register_static(INET_ADDRESS_CLASS, INET_GET_BY_NAME, INET_GET_BY_NAME_SIGNATURE,
                    inet_get_by_name);
}

} // namespace hostvm
