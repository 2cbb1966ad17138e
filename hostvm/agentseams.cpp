// Seams for the agent's tests: a thread that runs on at the moment the agent calls into the
// VM, a pc2string that leaves no NUL, and a count of the start-up's sleeps.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "internal.h"

namespace hostvm {

namespace {

struct Seams {
    std::atomic<bool> unterminated{false};
    std::atomic<int> sleeps{0};
};

Seams &seams() {
    static Seams s;
    return s;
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

void rewrite_frame(Handle *thread, int n, const FrameDef &def) {
    fill_frame(thread_frame(thread, n), def);
}

void pc2string_without_nul(bool on) {
    seams().unterminated = on;
}

bool pc2string_unterminated() {
    return seams().unterminated.load();
}

int sleep_calls() {
    return seams().sleeps.load();
}

void reset_agent_seams() {
    move_at_vm_call(0, nullptr);
    seams().unterminated = false;
    seams().sleeps = 0;
}

} // namespace hostvm

extern "C" {

// Counted, then slept as the C library sleeps.
unsigned int sleep(unsigned int seconds) {
    hostvm::seams().sleeps++;
    using Sleep = unsigned int (*)(unsigned int);
    static const auto real = reinterpret_cast<Sleep>(dlsym(RTLD_NEXT, "sleep"));
    return real(seconds);
}

} // extern "C"
