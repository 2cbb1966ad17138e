// What every test shares: loading a library the VM's way and calling its stubs.
#ifndef VMTEST_H
#define VMTEST_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hostvm/hostvm.h"

namespace vmtest {

// A library loaded with dlopen by file name from the build's library directory.
class Library {
  public:
    explicit Library(const std::string &file);
    // Loads a private copy, whose process-wide state (the one-time start-up, flags) starts
    // fresh even when the library itself is already loaded in this process.
    static Library fresh_copy(const std::string &file);

    // Calls the exported entry stub `name` with the Slots at `args`; returns what it returns.
    Slot *call(const char *name, Slot *args) const;
    void *symbol(const char *name) const;
    const std::string &path() const { return path_; }

  private:
    Library(void *handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void *handle_;
    std::string path_;
};

std::string library_path(const std::string &file);
// True when the file name names a debug build.
bool is_debug(const std::string &file);

// Runs fn in a child process and returns its exit status; a child still running after
// `seconds` is killed and reported as -1. For cases that need a fresh process (the one-time
// start-up in a given state) or that could hang if broken.
int run_isolated(const std::function<int()> &fn, int seconds);

// Skips with a reason, except in CI (CI=true), where a skip of a case that must run fails.
#define VM_SKIP_UNLESS_CI(reason)                                                                  \
    do {                                                                                           \
        if (vmtest::in_ci())                                                                       \
            FAIL() << "cannot run in CI: " << (reason);                                            \
        GTEST_SKIP() << (reason);                                                                  \
    } while (0)
bool in_ci();

// The pending exception's class, or "" when none is pending.
std::string pending_class();
std::string pending_message();

// Both builds of one library, as test parameters.
inline std::vector<std::string> builds(const std::string &name) {
    return {"lib" + name + ".so", "lib" + name + "_g.so"};
}

} // namespace vmtest

#endif
