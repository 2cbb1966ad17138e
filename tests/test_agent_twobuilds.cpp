// Both builds of the agent in one process, in one global namespace (RTLD_GLOBAL), as a VM may
// load them or as a VM exporting the same names would meet them. Each build's stubs must run
// that build's own code: a call through the debug build's stub runs the debug start-up (its
// be_verbose becomes 1), a call through the trimmed build's stub does not.
//
// Each order of loading runs in a child process of its own, on private copies of both files,
// with DEBUG set and the console sent to a file. The start-up makes stderr the console, so
// the child reports its failures on stdout.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vmtest.h"

namespace {

using Stub = Slot *(*)(Slot *, void *);

// A private copy of `file` in `dir`, loaded into the global namespace; null when it fails.
void *load_global_copy(const std::string &file, const std::string &dir) {
    const std::string copy = dir + "/" + file;
    std::filesystem::copy_file(hostvm::library_dir() + "/" + file, copy);
    void *handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr)
        std::fprintf(stdout, "dlopen %s: %s\n", copy.c_str(), dlerror());
    return handle;
}

// getClasses runs the start-up first; its one Slot is the (unread) receiver.
void call_get_classes(void *library) {
    auto stub =
        reinterpret_cast<Stub>(dlsym(library, "Vorn_zel_tools_debug_Agent_getClasses_stub"));
    Slot slots[1] = {0};
    stub(slots, nullptr);
}

int run_in_order(bool debug_first, const std::string &dir) {
    hostvm::redirect_path("/dev/console", dir + "/console");
    setenv("DEBUG", "1", 1);
    void *first = load_global_copy(debug_first ? "libdbgagent_g.so" : "libdbgagent.so", dir);
    void *second = load_global_copy(debug_first ? "libdbgagent.so" : "libdbgagent_g.so", dir);
    VM_CHILD_CHECK_ON(stdout, first != nullptr && second != nullptr);
    void *debug = debug_first ? first : second;
    void *trimmed = debug_first ? second : first;
    auto *verbose = static_cast<volatile int *>(dlsym(debug, "be_verbose"));
    VM_CHILD_CHECK_ON(stdout, verbose != nullptr && *verbose == 0);

    call_get_classes(trimmed);
    VM_CHILD_CHECK_ON(stdout, *verbose == 0); // the trimmed stub ran the trimmed code
    VM_CHILD_CHECK_ON(stdout, hostvm::open_calls("/dev/console").empty());

    call_get_classes(debug);
    VM_CHILD_CHECK_ON(stdout, *verbose == 1); // the debug stub ran the debug start-up
    VM_CHILD_CHECK_ON(stdout, hostvm::open_calls("/dev/console").size() == 1);
    return 0;
}

class TwoBuilds : public testing::TestWithParam<bool> {};

TEST_P(TwoBuilds, EachBuildsStubsRunThatBuildsCode) {
    const std::string dir = vmtest::temp_dir("agent-twobuilds");
    const bool debug_first = GetParam();
    const int status = vmtest::run_isolated([&] { return run_in_order(debug_first, dir); }, 60);
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(LoadOrder, TwoBuilds, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "DebugFirst" : "TrimmedFirst");
                         });

} // namespace
