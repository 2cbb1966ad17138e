// Calling the agent's entry stubs the VM's way: the receiver and argument Slots in, the
// result Slots and everything the call posted out.
#ifndef AGENTCALL_H
#define AGENTCALL_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vmtest.h"

namespace agentcall {

// What a call posted, as posted_text() renders it.
using Posts = std::vector<std::string>;
inline const std::string kNull = "vorn/lang/NullPointerException";
inline const std::string kNoMemory = "vorn/lang/OutOfMemoryError";
inline const std::string kNotClass = "vorn/lang/IllegalArgumentException: not a class";
inline const std::string kNotObject = "vorn/lang/IllegalArgumentException: not an object";
inline const std::string kBadType = "vorn/lang/IllegalAccessError: invalid slot type";
inline const std::string kBadSlot = "vorn/lang/IllegalAccessError: invalid slot";
inline const std::string kBadIndex = "vorn/lang/IllegalAccessError: invalid slot index";

struct Result {
    Slot slots[3];
    long width; // Slots the result takes: the returned address minus the first Slot
    Posts posted;

    Handle *ref() const { return slot_handle(slots[0]); }
    int32_t word() const { return static_cast<int32_t>(slots[0]); }
    float real() const {
        float f;
        std::memcpy(&f, &slots[0], 4);
        return f;
    }
    int64_t wide() const { return static_cast<int64_t>(uint64_t{slots[0]} << 32 | slots[1]); }
};

// "class" or "class: message", as posted.
inline Posts posted_text() {
    Posts out;
    for (const hostvm::Posted &p : hostvm::posted())
        out.push_back(p.has_message ? p.cls + ": " + p.message : p.cls);
    return out;
}

// Calls Vorn_zel_tools_debug_Agent_<method>_stub on an Agent object with up to two argument
// Slots. Clears the pending exception first, so `posted` holds this call's posts only.
inline Result call(const vmtest::Library &lib, const std::string &method,
                   const std::vector<Slot> &args) {
    static Handle *agent = hostvm::new_object("zel/tools/debug/Agent");
    hostvm::clear_pending();
    Result r{};
    r.slots[0] = handle_slot(agent);
    for (size_t i = 0; i < args.size() && i < 2; i++)
        r.slots[1 + i] = args[i];
    const std::string stub = "Vorn_zel_tools_debug_Agent_" + method + "_stub";
    r.width = lib.call(stub.c_str(), r.slots) - r.slots;
    r.posted = posted_text();
    return r;
}

#define AGENTCALL_CHILD_CHECK(cond)                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);                \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

// In a fresh process with DEBUG set, the first call of `method` runs the one-time start-up:
// the debug build's be_verbose goes from 0 to 1. The trimmed build has no be_verbose and
// never opens the console. Returns the child's exit status, 0 when all held.
inline int first_call_runs_start_up(const std::string &file, const std::string &method,
                                    const std::vector<Slot> &args) {
    char dir[] = "/tmp/agentcall-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 2;
    const std::string console = std::string(dir) + "/console";
    return vmtest::run_isolated(
        [&] {
            vmtest::Library lib = vmtest::Library::fresh_copy(file);
            hostvm::redirect_path("/dev/console", console);
            setenv("DEBUG", "1", 1);
            auto *verbose = static_cast<int *>(lib.symbol("be_verbose"));
            if (!vmtest::is_debug(file)) {
                call(lib, method, args);
                AGENTCALL_CHILD_CHECK(verbose == nullptr);
                AGENTCALL_CHILD_CHECK(hostvm::open_calls("/dev/console").empty());
                return 0;
            }
            AGENTCALL_CHILD_CHECK(verbose != nullptr && *verbose == 0);
            call(lib, method, args);
            AGENTCALL_CHILD_CHECK(*verbose == 1);
            AGENTCALL_CHILD_CHECK(hostvm::open_calls("/dev/console").size() == 1);
            return 0;
        },
        60);
}

// What a private copy of the library traces to the console while `fn` runs on it in a fresh
// process with DEBUG set; "" also when nothing reached the console.
inline std::string traced_by(const std::string &file,
                             const std::function<void(const vmtest::Library &)> &fn) {
    char dir[] = "/tmp/agentcall-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return "mkdtemp failed";
    const std::string console = std::string(dir) + "/console";
    const int status = vmtest::run_isolated(
        [&] {
            vmtest::Library lib = vmtest::Library::fresh_copy(file);
            hostvm::redirect_path("/dev/console", console);
            setenv("DEBUG", "", 1);
            fn(lib);
            std::fflush(stderr);
            return 0;
        },
        60);
    if (status != 0)
        return "child failed with status " + std::to_string(status);
    std::ifstream in(console);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace agentcall

#endif
