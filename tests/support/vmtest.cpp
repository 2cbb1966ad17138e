/*
 * Holds the out-of-line half of the test support: library loading, forked children, polling with a
 * deadline, and the temporary folder. That folder is the state the parts share: begin_test makes
 * it, end_test drops it, and temp_dir, and through it Library::fresh_copy, create their folders
 * inside it. Child forks and reaps, and run_isolated is the two in one call. The emulator probe is
 * built only with VN_EMULATOR defined.
 */
#include "vmtest.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

namespace vmtest {

bool is_debug(const std::string &file) {
    return file.find("_g.so") != std::string::npos;
}

namespace {

// The running test's temporary folder (see test_dir).
std::optional<hostvm::TempDir> &current_test_dir() {
    static std::optional<hostvm::TempDir> dir;
    return dir;
}

} // namespace

void begin_test() {
    // emplace destroys a folder still held before it makes the new one, so at most one exists at a
    // time.
    current_test_dir().emplace("vmtest");
}

void end_test() {
    current_test_dir().reset();
}

const std::string &test_dir() {
    // Makes the folder on demand for a caller that no begin_test preceded.
    if (!current_test_dir())
        begin_test();
    return current_test_dir()->path();
}

std::string temp_dir(const std::string &prefix) {
    return hostvm::make_temp_dir(test_dir(), prefix);
}

Library::Library(const std::string &file, const std::string &dir)
    : lib_(hostvm::loaded_or_abort(hostvm::load_library(file, dir))) {}

Library Library::fresh_copy(const std::string &file) {
    // Takes the private constructor, since the copy is already loaded; the public one would load
    // by file name.
    return Library(hostvm::loaded_or_abort(hostvm::load_fresh_copy(file, temp_dir("copy"))));
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Slot *Library::call(const char *name, Slot *args) const {
    return lib_.stub_or_abort(name)(args, nullptr);
}

Child::Child(const std::function<int()> &child) {
    // Output still buffered would be duplicated into the child and could then be printed twice.
    std::fflush(nullptr);
    pid_ = fork();
    // _exit skips static destructors and exit handlers, so the child does not destroy its copy of
    // the parent's test folder. It flushes no stdio either, and only the low 8 bits of the result
    // reach the parent: 256 would read as 0.
    if (pid_ == 0)
        _exit(child());
}

int Child::wait(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            // Blocks until the killed child is reaped, so that no zombie stays behind.
            waitpid(pid_, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by SIGSEGV (11) gives 139, the same as one that exits with 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_isolated(const std::function<int()> &fn, int seconds) {
    return Child(fn).wait(seconds);
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a zero limit gives it one try.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Under an emulator, shared FUTEX_WAITs without a timeout on a word that holds the expected
// value, as std::barrier makes them: a kernel lets each wait until the next tick of a 10 ms
// timer interrupts it (EINTR); qemu-sparc32plus fails the second one (after a signal) with
// EFAULT. A real kernel has no such fault, so natively nothing is probed.
#if defined(VN_EMULATOR)
static void ignore_tick(int) {}

static bool shared_futex_wait_faults() {
    struct sigaction tick = {}, old = {};
    tick.sa_handler = ignore_tick; // no SA_RESTART: the tick ends the wait
    // The handler goes in before the timer starts and comes out after it stops: SIGALRM's default
    // action would end the process.
    sigaction(SIGALRM, &tick, &old);
    const itimerval every_10ms = {{0, 10000}, {0, 10000}}, off = {};
    setitimer(ITIMER_REAL, &every_10ms, nullptr);
    static int word = 0;
    bool faults = false;
    // An EINTR return leaves faults false and the loop goes on; three rounds reach past the second
    // wait, where the fault shows.
    for (int i = 0; i < 3 && !faults; i++)
        faults =
            syscall(SYS_futex, &word, FUTEX_WAIT, 0, nullptr, nullptr, 0) != 0 && errno == EFAULT;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    return faults;
}
#endif

std::string thread_wait_fault() {
#if defined(VN_EMULATOR)
    // The static runs the probe once, at the first call; later calls copy the stored text.
    static const std::string fault =
        shared_futex_wait_faults()
            ? std::string("under ") + VN_EMULATOR +
                  " a FUTEX_WAIT on a shared futex fails with EFAULT (Bad address): threads "
                  "cannot wait for one another (an emulator fault, probed at start)"
            : std::string();
    return fault;
#else
    return std::string();
#endif
}

std::string pending_class() {
    auto p = hostvm::pending();
    return p ? p->cls : "";
}

std::string pending_message() {
    auto p = hostvm::pending();
    return p ? p->message : "";
}

std::vector<std::string> posted_texts() {
    std::vector<std::string> out;
    for (const hostvm::Posted &p : hostvm::posted())
        out.push_back(text_of(p));
    return out;
}

} // namespace vmtest
