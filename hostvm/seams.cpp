// The seam table: one row per call the host VM stands in for, armed by fail() to fail at the
// call a test names, and reset by reset_seams(); and the seams of the VM itself (EE(),
// pc2string, a thread that moves at a VM call).
//
// A seam only for what the real system cannot be made to do on demand: running out of VM
// memory, a class the VM cannot find, a system call's rare errno, a signal at one moment.
// Where a failure can be made for real (a descriptor limit, a port another socket holds, a
// descriptor that is no socket), the tests make it and arm nothing here.
#include <cerrno>

#include "internal.h"

namespace hostvm {

namespace {

struct Row {
    const char *name;
    std::mutex m{};
    Failure how{};
    std::atomic<int> calls{0};
    std::atomic<int> counted_key{-1}; // -1: every call counts
    std::atomic<bool> armed{false};   // lets every call pass without the mutex while disarmed
};

// In the order of Call: the function, and what its failure gives.
Row table[] = {
    {"ArrayAlloc"},               // null
    {"execute_vorn_constructor"}, // null
    {"FindClass"},                // null
    {"sysrecvfrom"},              // -1, on entry: EINTR there is a signal the wait saw
    {"sendto"},                   // -1, in syssendto
    {"recvfrom"},                 // -1, in sysrecvfrom after an injected datagram
    {"sent"},                     // syssendto sends only `option` bytes
    {"fromlen"},                  // sysrecvfrom reports `option` bytes of sender (-1: 0)
    {"bind"},                     // -1
    {"getsockname"},              // -1
    {"setsockopt"},               // -1, at the row's level and option if it names one
    {"inet_ntoa"},                // null
    {"close"},                    // -1
    {"write"},                    // -1
    {"open"},                     // -1, for every open of the family
    {"sleep"},                    // no failure: counted
};
static_assert(sizeof table / sizeof table[0] == kCalls, "a row for every Call");

Row &row(Call call) {
    return table[static_cast<int>(call)];
}

// Whether this call is the one to fail, under the row's mutex.
bool take(Failure &how, int level, int option) {
    if (how.times <= 0 || (how.level >= 0 && (how.level != level || how.option != option)))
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

} // namespace

const char *call_name(Call call) {
    return row(call).name;
}

void fail(Call call, Failure how) {
    Row &r = row(call);
    std::lock_guard<std::mutex> g(r.m);
    r.how = how;
    r.armed = how.times > 0;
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

bool seam(Call call, int key, int level, int option) {
    Row &r = row(call);
    if (r.counted_key < 0 || r.counted_key == key)
        r.calls++;
    wait_if_held(call, key);
    if (!r.armed.load())
        return false;
    std::lock_guard<std::mutex> g(r.m);
    if (!take(r.how, level, option))
        return false;
    r.armed = r.how.times > 0;
    if (r.how.err != 0)
        errno = r.how.err;
    return true;
}

VmFlags &vm_flags() {
    static VmFlags f;
    return f;
}
void ee_clobbers_errno(bool on) {
    vm_flags().ee_sets_errno = on;
}
void ee_returns_null(bool on) {
    vm_flags().ee_is_null = on;
}
void strings_without_nul(bool on) {
    vm_flags().strings_unterminated = on;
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
    for (Row &r : table) {
        std::lock_guard<std::mutex> g(r.m);
        r.armed = false;
        r.how = {};
        r.calls = 0;
        r.counted_key = -1;
    }
    ee_clobbers_errno(false);
    ee_returns_null(false);
    strings_without_nul(false);
    move_at_vm_call(0, nullptr);
    reset_holds();
    reset_recorded_calls();
    reset_net_seams();
    reset_interposed();
}

} // namespace hostvm
