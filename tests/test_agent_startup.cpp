// The agent's entry frame and its one-time start-up: objectId, runMain, the start-up as the
// thread, frame, breakpoint and trace operations meet it (each runs it first, except
// exceptionStackTrace, setSingleStep and objectId), the traces they write, and the debugger
// the start-up may start.
//
// Start-up cases run in a child process on a private copy of the library, so each sees the
// start-up in its first state whatever ran before it in this process.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "agentcall.h"
#include "nativeslist.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace agentcall;
using vmtest::Library;
using vmtest::read_file;

class AgentStartup : public testing::TestWithParam<std::string> {
  protected:
    bool debug() const { return vmtest::is_debug(GetParam()); }
};

Slot *run_main(const Library &lib, Handle *cls, Handle *args) {
    static Slot slots[3];
    slots[0] = 0;
    slots[1] = handle_slot(cls);
    slots[2] = handle_slot(args);
    return lib.call("Vorn_zel_tools_debug_Agent_runMain_stub", slots);
}

int32_t object_id(const Library &lib, Handle *obj) {
    Slot slots[2] = {0, handle_slot(obj)};
    EXPECT_EQ(lib.call("Vorn_zel_tools_debug_Agent_objectId_stub", slots), slots + 1);
    return static_cast<int32_t>(slots[0]);
}

// A new class whose main does nothing, as its class object: for the cases that call runMain
// only for the start-up it runs first.
Handle *idle_program(const char *name, const char *source) {
    ClassBlock *cb = define_class({name, source, {}, {}});
    register_static(name, "main", "([Lvorn/lang/String;)V", [](Handle *) { return 0; });
    return class_object(cb);
}

// A new class whose main counts its runs in `mains`, as its class object.
Handle *counting_program(const char *name, const char *source, std::atomic<int> &mains) {
    ClassBlock *cb = define_class({name, source, {}, {}});
    register_static(name, "main", "([Lvorn/lang/String;)V", [&mains](Handle *) {
        mains++;
        return 0;
    });
    return class_object(cb);
}

// Sets fContinueAgent, as a debugger does to let the start-up's wait go on.
void continue_agent(const Library &lib) {
    __atomic_store_n(static_cast<volatile int *>(lib.symbol("fContinueAgent")), 1,
                     __ATOMIC_RELAXED);
}

// Puts an executable `debugger` script first on PATH.
void install_debugger(const std::string &dir, const std::string &body) {
    const std::string path = dir + "/debugger";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    setenv("PATH", (dir + ":" + std::getenv("PATH")).c_str(), 1);
}

// In the child: ENTER_DBX set, and first on PATH a debugger that adds its arguments to the
// file `runs`, a line a start.
void enter_dbx_recording_runs(const std::string &dir, const std::string &runs) {
    install_debugger(dir, "echo \"$1 $2\" >> " + runs);
    setenv("ENTER_DBX", "1", 1);
}

// What `runs` holds after one start of the debugger for this process.
std::string one_debugger_run() {
    return "- " + std::to_string(getpid()) + "\n";
}

// In the child: a debugger that does nothing first on PATH, ENTER_DBX set to `enter_dbx` and
// DEBUG to `debug` (null: unset), and a private copy of the library whose console is the file
// `console` and whose fContinueAgent is already set, so its start-up need not wait.
Library continued_copy(const std::string &file, const std::string &dir, const char *enter_dbx,
                       const char *debug, const std::string &console) {
    install_debugger(dir, "true");
    setenv("ENTER_DBX", enter_dbx, 1);
    if (debug != nullptr)
        setenv("DEBUG", debug, 1);
    Library lib = Library::fresh_copy(file);
    std::ofstream(console, std::ios::app).close(); // a console that exists
    redirect_path("/dev/console", console);
    continue_agent(lib);
    return lib;
}

// The file under descriptor fd is the file at path.
bool same_file(int fd, const std::string &path) {
    struct stat a = {}, b = {};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// What descriptor 2 is: its device and inode, or "closed".
std::string stderr_file() {
    struct stat st = {};
    if (fstat(2, &st) != 0)
        return "closed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool wait_for(const std::function<bool()> &done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_P(AgentStartup, ObjectIdIsTheHandleAddress) {
    Library lib(GetParam());
    Handle *a = new_string("a");
    Handle *b = new_string("a");
    EXPECT_EQ(object_id(lib, nullptr), 0);
    EXPECT_EQ(object_id(lib, a), object_id(lib, a));
    EXPECT_NE(object_id(lib, a), object_id(lib, b)) << "equal contents, different objects";
    EXPECT_EQ(static_cast<uint32_t>(object_id(lib, a)), vm_addr(a));
    EXPECT_FALSE(pending());
}

TEST_P(AgentStartup, RunMainRunsTheClassMainWithItsArguments) {
    Library lib(GetParam());
    ClassBlock *cb = define_class({"test/Program", "Program.vorn", {}, {}});
    Handle *args = new_array(T_CLASS, 2, find_class("vorn/lang/String"));
    Handle *seen = nullptr;
    int runs = 0;
    register_static("test/Program", "main", "([Lvorn/lang/String;)V", [&](Handle *a) {
        seen = a;
        runs++;
        return 0;
    });
    Slot slots[3] = {0, handle_slot(class_object(cb)), handle_slot(args)};
    EXPECT_EQ(lib.call("Vorn_zel_tools_debug_Agent_runMain_stub", slots), slots);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, args);
    EXPECT_FALSE(pending());
}

TEST_P(AgentStartup, RunMainLeavesWhatMainThrowsPending) {
    Library lib(GetParam());
    ClassBlock *cb = define_class({"test/Thrower", "Thrower.vorn", {}, {}});
    register_static("test/Thrower", "main", "([Lvorn/lang/String;)V", [](Handle *) {
        SignalError(nullptr, "vorn/lang/RuntimeException", "from main");
        return 0;
    });
    Slot slots[3] = {0, handle_slot(class_object(cb)), 0};
    EXPECT_EQ(lib.call("Vorn_zel_tools_debug_Agent_runMain_stub", slots), slots);
    EXPECT_EQ(vmtest::pending_class(), "vorn/lang/RuntimeException");
    EXPECT_EQ(vmtest::pending_message(), "from main");
}

TEST_P(AgentStartup, DebugSetToEmptyTracesToTheConsoleWithThePrefix) {
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string console = dir + "/console";
    const bool debug = this->debug();
    const std::string file = GetParam();
    const int status = on_fresh_copy(file, console, "", [&](const Library &lib) {
        run_main(lib, idle_program("test/Quiet", "Q.vorn"), nullptr);
        auto trace = reinterpret_cast<int (*)(const char *, ...)>(lib.symbol("dprintf"));
        VM_CHILD_CHECK(trace != nullptr);
        trace("frame %d of %s\n", 2, "main");
        if (debug) {
            // At once, unflushed: standard error stays unbuffered, so a trace is not lost
            // when the process dies.
            VM_CHILD_CHECK_ON(stdout, *static_cast<int *>(lib.symbol("be_verbose")) == 1);
            VM_CHILD_CHECK_ON(stdout, read_file(console) == "agent: frame 2 of main\n");
            VM_CHILD_CHECK_ON(stdout, same_file(2, console));
        } else {
            VM_CHILD_CHECK(lib.symbol("be_verbose") == nullptr);
            VM_CHILD_CHECK(open_calls("/dev/console").empty());
            VM_CHILD_CHECK(read_file(console).empty());
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Where the console cannot be opened (it is root's alone, or missing), standard error stays
// exactly as it was: the same file under descriptor 2, so the next descriptor the process
// opens gets another number, and no console file is made. Tracing is still switched on.
TEST_P(AgentStartup, UnopenableConsoleLeavesStandardErrorAsItWas) {
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string file = GetParam();
    const bool debug = this->debug();
    const struct {
        const char *name;
        int forced_errno; // 0: the real open's failure
        std::string target;
    } cases[] = {
        {"access refused", EACCES, ""},
        {"no console, a folder that may hold one", 0, dir + "/missing-console"},
        {"no console, no folder", 0, dir + "/missing/console"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int status = on_fresh_copy(file, dir + "/console", "", [&](const Library &lib) {
            if (c.forced_errno != 0)
                fail(Call::open, {.err = c.forced_errno, .path = "/dev/console"});
            else
                redirect_path("/dev/console", c.target);
            const std::string before = stderr_file();
            run_main(lib, idle_program("test/NoConsole", "N.vorn"), nullptr);
            VM_CHILD_CHECK_ON(stdout, stderr_file() == before);
            const int next = ::open("/dev/null", O_RDONLY);
            VM_CHILD_CHECK_ON(stdout, next >= 0 && next != 2);
            VM_CHILD_CHECK_ON(stdout, c.target.empty() || access(c.target.c_str(), F_OK) != 0);
            VM_CHILD_CHECK_ON(stdout, open_calls("/dev/console").size() == (debug ? 1u : 0u));
            if (debug)
                VM_CHILD_CHECK_ON(stdout, *static_cast<int *>(lib.symbol("be_verbose")) == 1);
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

// A VM started with standard input or standard error closed: the console, which then takes
// the lowest free number, still ends on descriptor 2, and nowhere else; where it took 2
// itself it stays there, close-on-exec, as the open made it.
TEST_P(AgentStartup, ConsoleEndsOnStandardErrorWhenTheVmStartedWithoutStdinOrStderr) {
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string console = dir + "/console";
    const std::string file = GetParam();
    const bool debug = this->debug();
    for (const int closed : {0, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const int status = on_fresh_copy(file, console, "", [&](const Library &lib) {
            ::close(closed);
            run_main(lib, idle_program("test/Closed", "C.vorn"), nullptr);
            if (!debug) {
                VM_CHILD_CHECK_ON(stdout, fcntl(closed, F_GETFD) == -1);
                return 0;
            }
            VM_CHILD_CHECK_ON(stdout, same_file(2, console));
            if (closed == 0)
                VM_CHILD_CHECK_ON(stdout, fcntl(0, F_GETFD) == -1); // the console left 0
            else
                VM_CHILD_CHECK_ON(stdout, (fcntl(2, F_GETFD) & FD_CLOEXEC) != 0);
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

// The state of thread tid of this process, from /proc: 'S' while it sleeps in a call.
char thread_state(pid_t tid) {
    const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// A thread cancelled while its trace waits to be written (the console is a pipe that nobody
// drains) leaves nothing held: once the pipe drains, the VM's next output to standard error
// goes on.
TEST_P(AgentStartup, ThreadCancelledInsideATraceLeavesStandardErrorUsable) {
    if (!debug())
        GTEST_SKIP() << "the trimmed build traces nothing";
#if defined(VN_EMULATOR)
    GTEST_SKIP() << "under user-mode emulation (" VN_EMULATOR ") a thread cancelled inside a "
                    "blocking call is never unwound (a C program that cancels a thread blocked "
                    "in read aborts there)";
#endif
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string console = dir + "/console";
    ASSERT_EQ(mkfifo(console.c_str(), 0600), 0);
    const std::string file = GetParam();
    const int status = vmtest::run_isolated(
        [&] {
            const int reader = ::open(console.c_str(), O_RDONLY | O_NONBLOCK);
            VM_CHILD_CHECK(reader >= 0);
            Library lib = Library::fresh_copy(file);
            redirect_path("/dev/console", console);
            setenv("DEBUG", "1", 1);
            run_main(lib, idle_program("test/Cancelled", "C.vorn"), nullptr);
            VM_CHILD_CHECK_ON(stdout, same_file(2, console));
            const int filler = ::open(console.c_str(), O_WRONLY | O_NONBLOCK);
            const char block[256] = {};
            while (::write(filler, block, sizeof block) > 0) {
            }
            while (::write(filler, block, 1) > 0) {
            }
            static auto trace = reinterpret_cast<int (*)(const char *, ...)>(lib.symbol("dprintf"));
            static std::atomic<pid_t> tracer{0};
            pthread_t thread;
            pthread_create(
                &thread, nullptr,
                [](void *) -> void * {
                    tracer = gettid();
                    trace("cancelled inside %s\n", "the trace");
                    return nullptr;
                },
                nullptr);
            // The race: the cancel comes while the trace waits in its output.
            VM_CHILD_CHECK_ON(stdout, wait_for([] { return tracer != 0; }, 30));
            VM_CHILD_CHECK_ON(stdout, wait_for([] { return thread_state(tracer) == 'S'; }, 30));
            pthread_cancel(thread);
            void *result = nullptr;
            pthread_join(thread, &result);
            VM_CHILD_CHECK_ON(stdout, result == PTHREAD_CANCELED);
            char drained[4096];
            while (::read(reader, drained, sizeof drained) > 0) {
            }
            std::fprintf(stderr, "the VM goes on\n");
            std::fflush(stderr);
            while (::read(reader, drained, sizeof drained) > 0) {
            }
            return 0;
        },
        60);
    EXPECT_EQ(status, 0) << "-1: the VM's output to standard error hung";
}

// A set-user-ID VM run by another user reads DEBUG and ENTER_DBX as absent: it starts no
// debugger (which would run as its owner) and opens no console for the caller. A copy of this
// test program, set-user-ID root, is run as nobody; the copy runs this case again in the
// set-user-ID process (VN_SETUID_PROBE names the folder), with both set, where ENTER_DBX,
// were it read, would wait for good for a debugger to set fContinueAgent.
TEST_P(AgentStartup, SetUserIdVmStartsNoDebuggerAndOpensNoConsoleForItsCaller) {
    const std::string file = GetParam();
    if (const char *probe = std::getenv("VN_SETUID_PROBE")) {
        const std::string dir = probe;
        std::ofstream(dir + "/secure") << (getauxval(AT_SECURE) != 0 ? "yes" : "no");
        // Set here: the test driver clears both for every case. The process is set-user-ID
        // either way, as a VM whose caller had set them.
        setenv("DEBUG", "1", 1);
        setenv("ENTER_DBX", "1", 1);
        Library lib = Library::fresh_copy(file);
        redirect_path("/dev/console", dir + "/console");
        run_main(lib, idle_program("test/SetUid", "S.vorn"), nullptr);
        EXPECT_TRUE(open_calls("/dev/console").empty());
        if (debug()) {
            EXPECT_EQ(*static_cast<int *>(lib.symbol("be_verbose")), 0);
        }
        EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0);
        return;
    }
#if defined(VN_EMULATOR)
    GTEST_SKIP() << "under user-mode emulation (" VN_EMULATOR ") the copy is started by the "
                    "emulator, not set-user-ID by the kernel";
#endif
    if (getuid() != 0)
        VM_SKIP_UNLESS_CI("not root: no set-user-ID root copy can be made");
    const std::string dir = vmtest::temp_dir("setuid");
    struct statvfs fs = {};
    ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
    if ((fs.f_flag & ST_NOSUID) != 0)
        GTEST_SKIP() << "the temporary folder's file system is mounted nosuid";
    // nobody must reach the copy: the test's own folders are opened to it, the folders above
    // must be open already. A debugger run as either user may write its mark.
    const std::string &own = vmtest::test_dir();
    for (std::string d = dir; d.size() > 1; d = d.substr(0, d.rfind('/'))) {
        struct stat st = {};
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        if ((st.st_mode & 0001) != 0)
            continue;
        if (d.compare(0, own.size(), own) != 0)
            GTEST_SKIP() << "nobody cannot reach the temporary folder: " << d << " is closed to it";
        chmod(d.c_str(), (st.st_mode & 07777) | 0711);
    }
    chmod(dir.c_str(), 0777);
    const std::string copy = dir + "/probe";
    {
        std::ifstream in("/proc/self/exe", std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    const std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/debugger") << "#!/bin/sh\ntouch " << dir << "/ran\n";
    chmod((bin + "/debugger").c_str(), 0755);
    const testing::TestInfo *self = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
    const int status = vmtest::run_isolated(
        [&] {
            constexpr uid_t kNobody = 65534;
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                return 2;
            setenv("VN_SETUID_PROBE", dir.c_str(), 1);
            setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
            execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char *>(nullptr));
            return 3;
        },
        60);
    if (read_file(dir + "/secure") == "no")
        GTEST_SKIP() << "the copy ran without its set-user-ID rights (AT_SECURE is 0"
#if defined(VN_EMULATOR)
                        ": the user-mode emulator " VN_EMULATOR " starts it"
#endif
                        ")";
    EXPECT_EQ(status, 0) << "-1: the start-up waited for a debugger; 1: it read DEBUG or "
                            "ENTER_DBX; 2, 3: the copy could not be started as nobody";
    EXPECT_EQ(read_file(dir + "/secure"), "yes") << "the copy never ran its case";
}

TEST_P(AgentStartup, StartUpReadsTheEnvironmentOnceAndSkipsForThreeOperations) {
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string console = dir + "/console";
    const std::string file = GetParam();
    const bool debug = this->debug();
    const int status = on_fresh_copy(file, console, "1", [&](const Library &lib) {
        object_id(lib, nullptr); // runs no start-up
        VM_CHILD_CHECK(open_calls("/dev/console").empty());
        Handle *once = idle_program("test/Once", "O.vorn");
        run_main(lib, once, nullptr);
        run_main(lib, once, nullptr);
        VM_CHILD_CHECK(open_calls("/dev/console").size() == (debug ? 1u : 0u));
        if (debug)
            VM_CHILD_CHECK(*static_cast<int *>(lib.symbol("be_verbose")) == 1);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_P(AgentStartup, WithoutDebugTheFirstCallMarksTheStartUpDoneSilently) {
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string console = dir + "/console";
    const std::string file = GetParam();
    const bool debug = this->debug();
    const int status = on_fresh_copy(file, console, nullptr, [&](const Library &lib) {
        Handle *silent = idle_program("test/Silent", "S.vorn");
        run_main(lib, silent, nullptr);
        setenv("DEBUG", "", 1); // too late: the environment is not read again
        run_main(lib, silent, nullptr);
        VM_CHILD_CHECK(open_calls("/dev/console").empty());
        if (debug)
            VM_CHILD_CHECK(*static_cast<int *>(lib.symbol("be_verbose")) == 0);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_P(AgentStartup, EnterDbxStartsTheDebuggerOnceWhileConcurrentCallersWait) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string runs = dir + "/runs";
    const std::string file = GetParam();
    const bool debug = this->debug();
    const int status = vmtest::run_isolated(
        [&] {
            enter_dbx_recording_runs(dir, runs);
            Library lib = Library::fresh_copy(file);
            std::atomic<int> mains{0};
            Handle *program = counting_program("test/Racer", "R.vorn", mains);
            constexpr int kThreads = 8;
            std::barrier start(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; i++) {
                threads.emplace_back([&] {
                    start.arrive_and_wait();
                    Slot slots[3] = {0, handle_slot(program), 0};
                    lib.call("Vorn_zel_tools_debug_Agent_runMain_stub", slots);
                });
            }
            if (debug) {
                VM_CHILD_CHECK(wait_for([&] { return !read_file(runs).empty(); }, 20));
                // The start-up is in its wait (it sleeps between looks at fContinueAgent).
                VM_CHILD_CHECK(wait_for([] { return sleep_calls() > 0; }, 20));
                VM_CHILD_CHECK(mains == 0); // everyone waits for the debugger
                continue_agent(lib);
            }
            for (auto &t : threads)
                t.join();
            VM_CHILD_CHECK(mains == kThreads);
            if (debug) {
                VM_CHILD_CHECK(read_file(runs) == one_debugger_run());
            } else {
                VM_CHILD_CHECK(sleep_calls() == 0); // the trimmed start-up never waits
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                VM_CHILD_CHECK(read_file(runs).empty());
            }
            return 0;
        },
        90);
    EXPECT_EQ(status, 0);
}

// A thread cancelled while the start-up waits for the debugger leaves no start-up undone: it
// waits on and finishes its call, the cancellation takes effect after it, and the next call
// starts no second debugger.
TEST_P(AgentStartup, ThreadCancelledInTheStartUpWaitStartsNoSecondDebugger) {
    if (!debug())
        GTEST_SKIP() << "the trimmed build's start-up starts no debugger and never waits";
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string runs = dir + "/runs";
    const std::string file = GetParam();
    const int status = vmtest::run_isolated(
        [&] {
            enter_dbx_recording_runs(dir, runs);
            Library lib = Library::fresh_copy(file);
            std::atomic<int> mains{0};
            struct Caller {
                const Library *lib;
                Handle *program;
            } caller{&lib, counting_program("test/Cancelled", "C.vorn", mains)};
            pthread_t thread;
            pthread_create(
                &thread, nullptr,
                [](void *c) -> void * {
                    const auto *call = static_cast<const Caller *>(c);
                    run_main(*call->lib, call->program, nullptr);
                    pthread_testcancel();
                    return nullptr;
                },
                &caller);
            VM_CHILD_CHECK(wait_for([] { return sleep_calls() > 0; }, 20)); // in the wait
            pthread_cancel(thread);
            // The wait goes on: two more looks at fContinueAgent after the cancellation.
            const int sleeps = sleep_calls();
            VM_CHILD_CHECK(wait_for([sleeps] { return sleep_calls() >= sleeps + 2; }, 30));
            continue_agent(lib);
            void *result = nullptr;
            pthread_join(thread, &result);
            VM_CHILD_CHECK(result == PTHREAD_CANCELED);
            VM_CHILD_CHECK(mains == 1); // the cancelled thread's call ran to its end
            run_main(lib, caller.program, nullptr);
            VM_CHILD_CHECK(mains == 2);
            VM_CHILD_CHECK(read_file(runs) == one_debugger_run());
            return 0;
        },
        90);
    EXPECT_EQ(status, 0);
}

TEST_P(AgentStartup, EnterDbxWithContinueAlreadySetDoesNotSleep) {
    if (!debug())
        GTEST_SKIP() << "the trimmed build has no fContinueAgent";
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string console = dir + "/console";
    const std::string file = GetParam();
    const int status = vmtest::run_isolated(
        [&] {
            Library lib = continued_copy(file, dir, "", nullptr, console);
            Handle *fast = idle_program("test/Fast", "F.vorn");
            const int sleeps = sleep_calls();
            run_main(lib, fast, nullptr);
            VM_CHILD_CHECK(sleep_calls() == sleeps); // the wait ended before its first sleep
            VM_CHILD_CHECK(open_calls("/dev/console").empty()); // DEBUG unset: no messages
            return 0;
        },
        60);
    EXPECT_EQ(status, 0);
}

TEST_P(AgentStartup, EnterDbxWithDebugTracesBothMessages) {
    if (!debug())
        GTEST_SKIP() << "the trimmed build traces nothing";
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string console = dir + "/console";
    const std::string file = GetParam();
    const int status = vmtest::run_isolated(
        [&] {
            Library lib = continued_copy(file, dir, "1", "", console);
            run_main(lib, idle_program("test/Loud", "L.vorn"), nullptr);
            std::fflush(stderr);
            VM_CHILD_CHECK(read_file(console) ==
                           "agent: Starting debugger ... \n"
                           "agent: Set fContinueAgent to non-zero to continue.\n");
            return 0;
        },
        60);
    EXPECT_EQ(status, 0);
}

// A real debugger attaches to the waiting process and lets it go on by the variable's name.
TEST_P(AgentStartup, AttachedGdbReleasesTheStartUpWait) {
    if (!debug())
        GTEST_SKIP() << "the trimmed build does not wait";
#if defined(VN_EMULATOR)
    GTEST_SKIP() << "under user-mode emulation (" VN_EMULATOR ") gdb cannot attach to the guest; "
                    "EnterDbxStartsTheDebuggerOnceWhileConcurrentCallersWait covers the wait";
#else
    if (system("command -v gdb >/dev/null 2>&1") != 0)
        VM_SKIP_UNLESS_CI("gdb is not installed");
    const std::string dir = vmtest::temp_dir("agent-frame");
    const std::string log = dir + "/gdb.log";
    const std::string file = GetParam();
    const int status = vmtest::run_isolated(
        [&] {
            install_debugger(dir, "gdb -p \"$2\" -batch -nx -ex 'set var fContinueAgent = 1' "
                                  "-ex detach > " +
                                      log + " 2>&1");
            setenv("ENTER_DBX", "1", 1);
            Library lib = Library::fresh_copy(file);
            run_main(lib, idle_program("test/Attached", "A.vorn"), nullptr);
            VM_CHILD_CHECK(*static_cast<volatile int *>(lib.symbol("fContinueAgent")) == 1);
            return 0;
        },
        120);
    EXPECT_EQ(status, 0) << read_file(log);
#endif
}

INSTANTIATE_TEST_SUITE_P(Builds, AgentStartup, testing::ValuesIn(vmtest::builds("dbgagent")));

// ---- the first call of each operation -------------------------------------------------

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

class AgentFirstCall : public testing::TestWithParam<std::string> {};

// Each operation that meets the start-up first, in its paths that trace.
std::vector<Case> first_call_cases() {
    using L = const vmtest::Library &;
    using S = const Scene &;
    return {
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
         [](L l, S s) { call_for_value(l, "Agent", "objectId", {handle_slot(s.thread)}, 1); }, ""},
    };
}

TEST_P(AgentFirstCall, EachOperationRunsTheStartUpUnlessItIsOneOfThree) {
    const std::vector<Case> cases = first_call_cases();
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

// In a fresh process with DEBUG set, the first call of `method` runs the one-time start-up:
// the debug build's be_verbose goes from 0 to 1. The trimmed build has no be_verbose and
// never opens the console. Returns the child's exit status, 0 when all held.
int first_call_runs_start_up(const std::string &file, const std::string &method,
                             const std::vector<Slot> &args) {
    const std::string console = vmtest::temp_dir("agentcall") + "/console";
    return on_fresh_copy(file, console, "1", [&](const vmtest::Library &lib) {
        auto *verbose = static_cast<int *>(lib.symbol("be_verbose"));
        if (!vmtest::is_debug(file)) {
            call_for_result(lib, method, args);
            VM_CHILD_CHECK(verbose == nullptr);
            VM_CHILD_CHECK(hostvm::open_calls("/dev/console").empty());
            return 0;
        }
        VM_CHILD_CHECK(verbose != nullptr && *verbose == 0);
        call_for_result(lib, method, args);
        VM_CHILD_CHECK(*verbose == 1);
        VM_CHILD_CHECK(hostvm::open_calls("/dev/console").size() == 1);
        return 0;
    });
}

struct FirstCall {
    const char *method;
    std::vector<Slot> args;
};

// The class, slot and line operations, with a class object `cls` and an object `obj`.
std::vector<FirstCall> class_slot_and_line_cases(Slot cls, Slot obj) {
    return {
        {"getClasses", {}},
        {"getMethods", {cls}},
        {"getFields", {cls}},
        {"lineno2pc", {cls, 10}},
        {"method2pc", {cls, 10}},
        {"pc2lineno", {cls, 10}},
        {"getSlotSignature", {obj, 0}},
        {"getSlotObject", {obj, 0}},
        {"getSlotArray", {obj, 0}},
        {"getSlotArraySize", {obj, 0}},
        {"getSlotBoolean", {obj, 0}},
        {"getSlotInt", {obj, 0}},
        {"getSlotFloat", {obj, 0}},
        {"getSlotLong", {obj, 0}},
    };
}

// The class, slot and line operations run the start-up first as well.
TEST_P(AgentFirstCall, ClassSlotAndLineOperationsRunTheStartUp) {
    ClassBlock *cb = define_class(
        {"test/StartUp", "S.vorn", {{"i", "I"}}, {{"m", "()V", 0, {0, 0}, {{0, 1}}, {}, 0}}});
    const Slot cls = handle_slot(class_object(cb));
    const Slot obj = handle_slot(new_object(cb));
    for (const auto &c : class_slot_and_line_cases(cls, obj))
        EXPECT_EQ(first_call_runs_start_up(GetParam(), c.method, c.args), 0) << c.method;
}

// The two tables above and runMain's own cases (runMain runs the start-up as it waits for the
// debugger) name every native method the agent implements, and nothing else.
TEST(AgentFirstCallTables, NameEveryNativeMethodOfTheAgent) {
    const natives::List list = natives::read(VN_AGENT_NATIVES);
    ASSERT_TRUE(list.read) << VN_AGENT_NATIVES;
    std::set<std::string> named = {"runMain"};
    for (const Case &c : first_call_cases())
        named.insert(std::string(c.name).substr(0, std::string(c.name).find(' ')));
    for (const FirstCall &c : class_slot_and_line_cases(0, 0))
        named.insert(c.method);
    EXPECT_EQ(named, natives::own_methods(list));
}

INSTANTIATE_TEST_SUITE_P(Builds, AgentFirstCall, testing::ValuesIn(vmtest::builds("dbgagent")));

} // namespace
