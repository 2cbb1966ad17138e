// The one-time start-up as the thread, frame, breakpoint and trace operations meet it: each
// runs it first, except exceptionStackTrace, setSingleStep and objectId, and the traces they
// write reach the console once it has run with DEBUG set.
//
// Every case runs in a child process on a private copy of the library, so that the start-up
// is in its first state whatever ran before.
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "agentcall.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace agentcall;
using vmtest::read_file;

// What a case works on, made in the child: a thread whose frame 0 runs `run` (opcode 0x2A at
// its pc) with a LocalVariable entry, and frame 1 a native method frame.
struct Scene {
    MethodBlock *run;
    Handle *thread;
    Handle *exception;
};

Scene make_scene() {
    ClassBlock *cb = define_class({"test/First",
                                   "First.vorn",
                                   {},
                                   {{"run", "()V", 0, {0x2A, 0}, {}, {{0, 2, "x", "I", 0}}, 2}}});
    MethodBlock *run = method(cb, 0);
    Handle *thread = new_thread({true, {{run, 0, {5, 6}}, {nullptr, 0, {}}}, std::nullopt});
    return {run, thread, new_exception("test/Thrown", {pc_of(run, 0)}, "m")};
}

struct Case {
    const char *name;
    bool runs_startup;
    std::function<void(const vmtest::Library &, const Scene &)> op;
    // What the debug build's console holds afterwards ("%pc" stands for the pc of run).
    std::string console;
};

std::string with_pc(std::string text, const Scene &s) {
    const std::string key = "%pc";
    const size_t at = text.find(key);
    if (at != std::string::npos)
        text.replace(at, key.size(), std::to_string(static_cast<int32_t>(pc_of(s.run, 0))));
    return text;
}

// In the child, DEBUG set and the console sent to a file: the case's operation first. The
// start-up makes stderr the console, so failures are reported on stdout.
int run_first(const vmtest::Library &lib, bool debug, const Case &c, const std::string &console) {
    const Scene scene = make_scene();
    c.op(lib, scene);
    std::fflush(stderr);
    const auto *verbose = static_cast<const int *>(lib.symbol("be_verbose"));
    if (!debug) {
        VM_CHILD_CHECK_ON(stdout, verbose == nullptr);
        VM_CHILD_CHECK_ON(stdout, open_calls("/dev/console").empty());
        VM_CHILD_CHECK_ON(stdout, read_file(console).empty());
        return 0;
    }
    VM_CHILD_CHECK_ON(stdout, verbose != nullptr);
    VM_CHILD_CHECK_ON(stdout, *verbose == (c.runs_startup ? 1 : 0));
    const std::string seen = read_file(console);
    if (seen != with_pc(c.console, scene)) {
        std::printf("console: [%s]\n", seen.c_str());
        return 1;
    }
    if (!c.runs_startup) {
        thread_status(lib, nullptr); // the next other operation runs it
        VM_CHILD_CHECK_ON(stdout, *verbose == 1);
        VM_CHILD_CHECK_ON(stdout, open_calls("/dev/console").size() == 1);
    }
    return 0;
}

class FirstCall : public testing::TestWithParam<std::string> {};

TEST_P(FirstCall, EachOperationRunsTheStartUpUnlessItIsOneOfThree) {
    using L = const vmtest::Library &;
    using S = const Scene &;
    const Case cases[] = {
        {"getThreadStatus", true, [](L l, S s) { thread_status(l, s.thread); }, ""},
        {"getStackFrame", true, [](L l, S s) { get_stack_frame(l, s.thread, 0); }, ""},
        {"getStackFrame beyond the last frame", true,
         [](L l, S s) { get_stack_frame(l, s.thread, 5); }, "agent: agent: jframe==0 framenum=5\n"},
        {"getStackFrame of a native frame", true, [](L l, S s) { get_stack_frame(l, s.thread, 1); },
         "agent: native method stack frame\n"},
        {"getStackFrame without a StackFrame", true,
         [](L l, S s) {
             fail(Call::execute_vorn_constructor);
             get_stack_frame(l, s.thread, 0);
         },
         "agent: agent: hframe==0\n"},
        {"getStackFrame without a LocalVariable", true,
         [](L l, S s) {
             fail(Call::execute_vorn_constructor, {.skip = 1});
             get_stack_frame(l, s.thread, 0);
         },
         "agent: agent: hlocalvar==0\n"},
        {"getStackObject", true,
         [](L l, S s) { get_stack_word(l, "getStackObject", s.thread, 9, 0); },
         "agent: agent: jframe==0 framenum=9\n"},
        {"getStackBoolean of a null thread", true,
         [](L l, S) { get_stack_word(l, "getStackBoolean", nullptr, 0, 0); }, ""},
        {"getStackInt", true, [](L l, S s) { get_stack_word(l, "getStackInt", s.thread, 0, 0); },
         ""},
        {"getStackLong", true, [](L l, S s) { get_stack_long(l, s.thread, 0, 0); }, ""},
        {"getStackFloat", true, [](L l, S s) { get_stack_float(l, s.thread, 0, -1); }, ""},
        {"setBreakpoint", true, [](L l, S s) { set_breakpoint(l, pc_of(s.run, 0)); },
         "agent: setting breakpoint at pc=%pc\nagent: breakpoint set, old opcode = 42\n"},
        {"setBreakpoint refused", true, [](L l, S) { set_breakpoint(l, 0); },
         "agent: setting breakpoint at pc=0\n"},
        {"clrBreakpoint", true, [](L l, S s) { clr_breakpoint(l, pc_of(s.run, 0), 0x2A); }, ""},
        {"exceptionStackTrace", false, [](L l, S s) { exception_trace(l, s.exception); }, ""},
        {"setSingleStep", false, [](L l, S s) { set_single_step(l, s.thread, 1); }, ""},
        {"objectId", false,
         [](L l, S s) { call(l, "Agent", "objectId", {handle_slot(s.thread)}, 1); }, ""},
    };
    const std::string dir = vmtest::temp_dir("agent-first");
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string console = dir + "/console" + std::to_string(n++);
        const std::string file = GetParam();
        const auto first = [&](const vmtest::Library &lib) {
            return run_first(lib, vmtest::is_debug(file), c, console);
        };
        EXPECT_EQ(on_fresh_copy(file, console, "1", first), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, FirstCall, testing::ValuesIn(vmtest::builds("dbgagent")));

} // namespace
