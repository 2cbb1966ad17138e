// What every test shares: loading a library the VM's way and calling its stubs.
#ifndef VMTEST_H
#define VMTEST_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostvm/hostvm.h"

namespace vmtest {

// A library loaded the VM's way (hostvm::load_library); a library that cannot be loaded fails
// the test and ends the process.
class Library {
  public:
    // `file` from the libraries' folder ($VN_LIB_DIR, else the build tree's), or from `dir`.
    explicit Library(const std::string &file, const std::string &dir = hostvm::library_dir());
    // Loads a private copy, whose process-wide state (the one-time start-up, flags) starts
    // fresh even when the library itself is already loaded in this process. The copy lies in
    // the test's temporary folder.
    static Library fresh_copy(const std::string &file);

    // Calls the exported entry stub `name` with the Slots at `args`; returns what it returns.
    Slot *call(const char *name, Slot *args) const;
    void *symbol(const char *name) const { return lib_.symbol(name); }
    const std::string &path() const { return lib_.path; }

  private:
    explicit Library(hostvm::Library lib) : lib_(std::move(lib)) {}
    hostvm::Library lib_;
};

// True when the file name names a debug build.
bool is_debug(const std::string &file);

// A child forked from this process, running `child` (its exit status: 0 for success, else
// the number of the failed check), while this process goes on until it waits for it.
class Child {
  public:
    explicit Child(const std::function<int()> &child);
    // The child's exit status (128 + the signal that ended it); a child still running after
    // `seconds` is killed and reported as -1.
    int wait(int seconds);

  private:
    pid_t pid_;
};

// Runs fn in a child process and waits for it (Child). For cases that need a fresh process
// (the one-time start-up in a given state) or that could hang if broken.
int run_isolated(const std::function<int()> &fn, int seconds);

// Waits until done() holds, trying every millisecond, for `limit` at most; whether it held.
// For a test that must see the other side reach a point (a hold, a wait) before it acts.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit);

// For the function a child of run_isolated runs: unless cond holds, names the failed check on
// the stream `out` and ends the child with status 1. VM_CHILD_CHECK reports on stderr; a child
// whose stderr the agent's start-up has made the console reports on another stream.
#define VM_CHILD_CHECK_ON(out, cond)                                                               \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(out, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);                   \
            std::fflush(out);                                                                      \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)
#define VM_CHILD_CHECK(cond) VM_CHILD_CHECK_ON(stderr, cond)

// The running test's temporary folder under $TMPDIR (default /tmp): made when the test starts
// and removed with all it holds when it ends, also what the test's child processes put there.
const std::string &test_dir();
// A new folder <test_dir>/<prefix>-XXXXXX, gone with the test's folder; aborts when none can
// be made.
std::string temp_dir(const std::string &prefix);
// The test driver's calls at the start and the end of each test.
void begin_test();
void end_test();
// The whole content of a file; "" when it cannot be read.
std::string read_file(const std::string &path);

// Skips with a reason, except in CI (CI=true), where a skip of a case that must run fails.
#define VM_SKIP_UNLESS_CI(reason)                                                                  \
    do {                                                                                           \
        if (vmtest::in_ci())                                                                       \
            FAIL() << "cannot run in CI: " << (reason);                                            \
        GTEST_SKIP() << (reason);                                                                  \
    } while (0)
bool in_ci();

// Why threads cannot wait for one another here, or "" when they can. Under qemu-sparc32plus a
// FUTEX_WAIT on a shared futex fails with EFAULT, so std::barrier, std::latch and atomic waits
// abort ("Bad address"); a probe at the first call finds out, so the threaded cases run again
// once the emulator is fixed.
std::string thread_wait_fault();
// Skips a case whose threads wait for one another where the probe shows that they cannot.
#define VM_SKIP_IF_THREADS_CANNOT_WAIT()                                                           \
    do {                                                                                           \
        const std::string fault = vmtest::thread_wait_fault();                                     \
        if (!fault.empty())                                                                        \
            GTEST_SKIP() << fault;                                                                 \
    } while (0)

// Runs fn on n threads that start together, each given its number, and joins them. They meet
// by spinning, not by a futex wait, so this runs where thread_wait_fault() finds one.
inline void on_threads(int n, const std::function<void(int)> &fn) {
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            arrived++;
            while (arrived.load() < n)
                std::this_thread::yield();
            fn(i);
        });
    }
    for (std::thread &t : threads)
        t.join();
}

// The proof that a race happened: the other side of the race counts each time it has run, and
// the racing loop goes on until that count reaches a minimum. Only a machine so loaded that
// the other side never runs that often within the generous bound ends the loop short, and
// then expect_ran() fails, saying so: a race test never passes without its race.
class RaceWitness {
  public:
    explicit RaceWitness(long minimum, std::chrono::seconds bound = std::chrono::seconds(120))
        : minimum_(minimum), bound_(bound), deadline_(std::chrono::steady_clock::now() + bound) {}
    void ran(long times = 1) { count_ += times; }
    long count() const { return count_.load(); }
    bool enough() const { return count() >= minimum_; }
    // For the racing loop's condition once its own iterations are done.
    bool short_of_it() const { return !enough() && std::chrono::steady_clock::now() < deadline_; }
    void expect_ran(const char *other_side) const {
        EXPECT_TRUE(enough()) << other_side << " ran " << count() << " times, short of " << minimum_
                              << " within " << bound_.count() << " s: the race never happened";
    }

  private:
    std::atomic<long> count_{0};
    const long minimum_;
    const std::chrono::seconds bound_;
    const std::chrono::steady_clock::time_point deadline_;
};

// The pending exception's class, or "" when none is pending.
std::string pending_class();
std::string pending_message();
// A posted exception as "class: message", or "class" when it has no message.
inline std::string text_of(const hostvm::Posted &p) {
    return p.has_message ? p.cls + ": " + p.message : p.cls;
}
// Every exception this thread posted since the last clear, as text_of gives it.
std::vector<std::string> posted_texts();

// A float's IEEE bits, as one Slot holds them, and back; a double's, as its two Slots hold
// them (high word first).
inline Slot float_bits(float f) {
    return std::bit_cast<Slot>(f);
}
inline float slot_float(Slot s) {
    return std::bit_cast<float>(s);
}
inline uint64_t double_bits(double d) {
    return std::bit_cast<uint64_t>(d);
}

// Both builds of one library, as test parameters.
inline std::vector<std::string> builds(const std::string &name) {
    return {"lib" + name + ".so", "lib" + name + "_g.so"};
}

} // namespace vmtest

#endif
