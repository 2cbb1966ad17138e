// The libraries under many VM threads at once where no other file is the home: the agent's
// first calls racing into the one-time start-up, traces from many threads, two opens of the
// audio device at once; and a fork after a library with a fork handler was unloaded. (The
// races of one behaviour live with it: breakpoint planters in test_agent_breakpoints.cpp,
// closes under receives in test_datagram.cpp, audio writes racing a close in test_audio.cpp.)
// Under ThreadSanitizer (the tsan suite, which stops at the first report) these cases also
// prove that none of it is a data race.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agentcall.h"
#include "audiocall.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace std::chrono_literals;
using vmtest::read_file;

using vmtest::on_threads;

// ---- the agent's first call ------------------------------------------------------------

class AgentThreads : public testing::TestWithParam<std::string> {};

// Sixteen threads make the first agent calls of a fresh process together, with DEBUG set.
// The start-up runs once (the console is opened once, tracing is switched on once), and no
// thread goes on before it has finished: every thread's trace reaches the console. The
// start-up makes stderr the console, so the child reports its failures on stdout.
TEST_P(AgentThreads, FirstCallsFromManyThreadsRunTheStartUpExactlyOnce) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    const std::string console = vmtest::temp_dir("threads-startup") + "/console";
    const std::string file = GetParam();
    const bool debug = vmtest::is_debug(file);
    constexpr int kThreads = 16;
    const int status = agentcall::on_fresh_copy(
        file, console, "",
        [&](const vmtest::Library &lib) {
            Handle *bare = new_thread({true, {}, std::nullopt}); // an environment, no frames
            std::atomic<int> refused{0};
            on_threads(kThreads, [&](int i) {
                using namespace agentcall;
                switch (i % 4) {
                case 0: // traces "setting breakpoint at pc=<i>", then is refused
                    if (set_breakpoint(lib, static_cast<uint32_t>(i)) == -1)
                        refused++;
                    break;
                case 1: // traces "agent: jframe==0 framenum=<i>"
                    get_stack_frame(lib, bare, i);
                    break;
                case 2: {
                    Slot slots[1] = {0};
                    lib.call("Vorn_zel_tools_debug_Agent_getClasses_stub", slots);
                    break;
                }
                default:
                    thread_status(lib, nullptr);
                    break;
                }
            });
            std::fflush(stderr);
            VM_CHILD_CHECK_ON(stdout, refused == kThreads / 4);
            VM_CHILD_CHECK_ON(stdout, open_calls("/dev/console").size() == (debug ? 1u : 0u));
            if (!debug)
                return 0;
            VM_CHILD_CHECK_ON(stdout, *static_cast<int *>(lib.symbol("be_verbose")) == 1);
            const std::string text = read_file(console);
            for (int i = 0; i < kThreads; i++) {
                const std::string line =
                    i % 4 == 0   ? "agent: setting breakpoint at pc=" + std::to_string(i) + "\n"
                    : i % 4 == 1 ? "agent: agent: jframe==0 framenum=" + std::to_string(i) + "\n"
                                 : "";
                VM_CHILD_CHECK_ON(stdout, line.empty() || text.find(line) != std::string::npos);
            }
            return 0;
        },
        120);
    EXPECT_EQ(status, 0);
}

// Many threads trace at once through the exported dprintf: every trace reaches the console
// as one whole line, "agent: " and the message together, never split by another thread's
// (each trace is formatted whole and goes out in one write). Enough threads and lines that a
// trace written in pieces shows in every run; the rounds go on until the threads' lines have
// interleaved more than one thread after another would give.
TEST_P(AgentThreads, TracesFromManyThreadsAreWholeLines) {
    if (!vmtest::is_debug(GetParam()))
        GTEST_SKIP() << "the trimmed build traces nothing";
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    const std::string console = vmtest::temp_dir("threads-trace") + "/console";
    constexpr int kThreads = 32;
    constexpr int kLines = 200;
    const int status = agentcall::on_fresh_copy(
        GetParam(), console, "",
        [&](const vmtest::Library &lib) {
            agentcall::thread_status(lib, nullptr); // the start-up: tracing on
            auto trace = reinterpret_cast<int (*)(const char *, ...)>(lib.symbol("dprintf"));
            VM_CHILD_CHECK_ON(stdout, trace != nullptr);
            // Rounds until one round's lines change thread more often than a run of one thread
            // after another would (the race happened), 20 at most.
            bool interleaved = false;
            size_t read_to = 0;
            for (int round = 0; round < 20 && !interleaved; round++) {
                on_threads(kThreads, [&](int t) {
                    for (int l = 0; l < kLines; l++)
                        trace("thread %d line %d\n", t, l);
                });
                std::fflush(stderr);
                std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
                const std::string text = read_file(console);
                size_t whole = 0;
                size_t changes = 0; // of thread from one line to the next
                int previous = -1;
                for (size_t at = read_to; at < text.size();) {
                    const size_t end = text.find('\n', at);
                    const std::string line = text.substr(at, end - at);
                    at = end == std::string::npos ? text.size() : end + 1;
                    int t = -1, l = -1, n = 0;
                    if (std::sscanf(line.c_str(), "agent: thread %d line %d%n", &t, &l, &n) == 2 &&
                        static_cast<size_t>(n) == line.size() && t >= 0 && t < kThreads && l >= 0 &&
                        l < kLines) {
                        seen[t][l]++;
                        whole++;
                        changes += previous >= 0 && t != previous ? 1 : 0;
                        previous = t;
                    }
                }
                read_to = text.size();
                interleaved = changes >= static_cast<size_t>(kThreads);
                for (const auto &lines : seen)
                    for (int count : lines)
                        VM_CHILD_CHECK_ON(stdout, count == 1);
                VM_CHILD_CHECK_ON(stdout, whole == static_cast<size_t>(kThreads * kLines));
            }
            if (!interleaved) {
                std::printf("in 20 rounds the threads' lines never interleaved: the race never "
                            "happened\n");
                return 1;
            }
            return 0;
        },
        120);
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, AgentThreads, testing::ValuesIn(vmtest::builds("dbgagent")));

// ---- audio opens racing each other ---------------------------------------------------------

class AudioThreads : public testing::TestWithParam<std::string> {
  protected:
    AudioThreads() : lib(GetParam()), dir(vmtest::temp_dir("threads-audio")) {}
    ~AudioThreads() override {
        close_device();
        std::filesystem::remove_all(dir);
    }
    int32_t open_device() const { return audiocall::open(lib); }
    void close_device() const { audiocall::close(lib); }
    void write_device(Handle *bytes, int32_t count) const { audiocall::write(lib, bytes, count); }

    vmtest::Library lib;
    std::string dir;
};

// Two threads open the device at once while the first one's open is held just before it
// reaches the system (an emulation may make an open wait): the second does not wait for it,
// opens the device and installs it; the first then finds the device installed and closes its
// own. Both say the device is open, and one descriptor of it is left, none after the close.
TEST_P(AudioThreads, TwoThreadsOpeningAtOnceLeaveOneDeviceOpen) {
    const std::string device = dir + "/audio";
    close(::open(device.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    redirect_path("/dev/audio", device);
    hold_next_open("/dev/audio");
    std::atomic<int32_t> first{0};
    std::thread opener([&] { first = open_device(); });
    ASSERT_TRUE(vmtest::wait_until([] { return held(Call::open); }, 10s))
        << "the first open never reached the system";
    const int32_t second = open_device();
    EXPECT_TRUE(held(Call::open)) << "the second open waited for the first";
    release_held(Call::open);
    opener.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(open_calls("/dev/audio").size(), 2u);
    const auto left = [&] { // descriptors of the device file open in this process
        int n = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            n += std::filesystem::read_symlink(entry.path(), ec) == device ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(left(), 1) << "the device is open more than once";
    close_device();
    EXPECT_EQ(left(), 0) << "a descriptor of the device leaked";
}

INSTANTIATE_TEST_SUITE_P(Builds, AudioThreads, testing::ValuesIn(vmtest::builds("sound")));

// ---- fork handlers ------------------------------------------------------------------------

// The audio and datagram libraries register a fork handler; unloading one must remove the
// handler with the code, or every later fork would call into memory that is gone.
class ForkHandlers : public testing::TestWithParam<std::string> {};

TEST_P(ForkHandlers, ForkAfterUnloadingTheLibraryCallsNothingOfIt) {
    hostvm::Library copy = hostvm::load_fresh_copy(GetParam(), vmtest::temp_dir("copy"));
    ASSERT_TRUE(copy.loaded()) << copy.error;
    ASSERT_EQ(dlclose(copy.handle), 0);
    ASSERT_EQ(dlopen(copy.path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    const int status = vmtest::run_isolated([] { return 0; }, 60);
    EXPECT_EQ(status, 0) << "the child died of signal " << status - 128;
}

std::vector<std::string> librariesWithForkHandlers() {
    std::vector<std::string> files = vmtest::builds("sound");
    for (const std::string &f : vmtest::builds("udpnet"))
        files.push_back(f);
    return files;
}

INSTANTIATE_TEST_SUITE_P(Builds, ForkHandlers, testing::ValuesIn(librariesWithForkHandlers()));

} // namespace
