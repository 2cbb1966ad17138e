// The libraries under many VM threads at once: the agent's first calls racing into the one-time
// start-up, breakpoints planted and removed at one pc and at many, a receive blocked while
// another thread closes its socket, audio writes racing a close. Built in every suite; under
// ThreadSanitizer (the tsan suite, which stops at the first report) these cases also prove that
// none of it is a data race.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agentcall.h"
#include "audiocall.h"
#include "udpnet.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace std::chrono_literals;
using vmtest::read_file;

// Runs fn on n threads that all start together; each gets its number.
void on_threads(int n, const std::function<void(int)> &fn) {
    std::barrier start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            fn(i);
        });
    }
    for (auto &t : threads)
        t.join();
}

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
// (the prefix and the message are two writes to the stream, made one unit by the trace
// lock). Enough threads and lines that a missing lock shows in every run.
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
            on_threads(kThreads, [&](int t) {
                for (int l = 0; l < kLines; l++)
                    trace("thread %d line %d\n", t, l);
            });
            std::fflush(stderr);
            std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
            const std::string text = read_file(console);
            size_t whole = 0;
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find('\n', at);
                const std::string line = text.substr(at, end - at);
                at = end == std::string::npos ? text.size() : end + 1;
                int t = -1, l = -1, n = 0;
                if (std::sscanf(line.c_str(), "agent: thread %d line %d%n", &t, &l, &n) == 2 &&
                    static_cast<size_t>(n) == line.size() && t >= 0 && t < kThreads && l >= 0 &&
                    l < kLines) {
                    seen[t][l]++;
                    whole++;
                }
            }
            for (const auto &lines : seen)
                for (int count : lines)
                    VM_CHILD_CHECK_ON(stdout, count == 1);
            VM_CHILD_CHECK_ON(stdout, whole == static_cast<size_t>(kThreads * kLines));
            return 0;
        },
        120);
    EXPECT_EQ(status, 0);
}

// Breakpoints: eight debugger threads in rounds. In each round all of them plant at one
// shared pc (exactly one succeeds, the others are refused) and each at a pc of its own; then
// all of them try to remove the shared one (exactly one succeeds) and each its own. The
// bytecode ends as it began.
TEST_P(AgentThreads, ManyThreadsPlantAndRemoveAtTheSameAndAtDifferentPcs) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    vmtest::Library lib(GetParam());
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    const std::vector<uint8_t> code = {0x2A, 0xB6, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0xB1};
    ClassBlock *cb =
        define_class({"threads/Patched", "Patched.vorn", {}, {{"run", "()V", 0, code, {}, {}, 0}}});
    MethodBlock *run = method(cb, 0);
    std::barrier round(kThreads);
    std::atomic<int> planted{0};
    std::atomic<int> removed{0};
    std::atomic<int> shared_old{-1};
    std::atomic<int> failures{0};
    on_threads(kThreads, [&](int i) {
        using namespace agentcall;
        const uint32_t shared = pc_of(run, 0);
        const uint32_t own = pc_of(run, 1 + i);
        for (int r = 0; r < kRounds; r++) {
            const int old = set_breakpoint(lib, shared);
            if (old >= 0) {
                planted++;
                shared_old = old;
            }
            if (set_breakpoint(lib, own) != code[1 + i])
                failures++;
            round.arrive_and_wait();
            clear_pending();
            clr_breakpoint(lib, shared, shared_old.load());
            if (!pending())
                removed++;
            clear_pending();
            clr_breakpoint(lib, own, code[1 + i]);
            if (pending())
                failures++;
            clear_pending();
            round.arrive_and_wait();
        }
    });
    EXPECT_EQ(planted, kRounds) << "one planter per round at the shared pc";
    EXPECT_EQ(removed, kRounds) << "one remover per round at the shared pc";
    EXPECT_EQ(failures, 0) << "a thread's own pc was refused";
    EXPECT_EQ(std::vector<uint8_t>(run->code.get(), run->code.get() + code.size()), code);
}

INSTANTIATE_TEST_SUITE_P(Builds, AgentThreads, testing::ValuesIn(vmtest::builds("dbgagent")));

// ---- a receive blocked while its socket is closed -----------------------------------------

class DatagramThreads : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override { udpnet::expect_private_network(); }
    udpnet::Udp udp_{GetParam()};
};

// Four receives block in the wrapper, each on its own socket; four other threads close the
// sockets at once; the host VM's interruption then releases the receives. Each one's next
// attempt reads the descriptor slot afresh, finds no socket and fails with the bad-descriptor
// error, leaving 0 in its packet's length.
TEST_P(DatagramThreads, ReceivesBlockedWhileOtherThreadsCloseTheirSocketsFailWithEbadf) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    constexpr int kSockets = 4;
    std::vector<Handle *> sockets;
    std::vector<Handle *> packets;
    for (int i = 0; i < kSockets; i++) {
        sockets.push_back(udp_.bound());
        packets.push_back(udpnet::packet_of(16));
    }
    std::vector<std::string> outcomes(kSockets);
    std::vector<std::thread> receivers;
    for (int i = 0; i < kSockets; i++) {
        receivers.emplace_back([&, i] {
            udp_.receive(sockets[i], packets[i]);
            outcomes[i] = udpnet::posted_text();
        });
    }
    udpnet::wait_for_receivers(kSockets);
    ASSERT_EQ(receivers_waiting(), kSockets) << "the receives never all started waiting";

    on_threads(kSockets, [&](int i) { udp_.close(sockets[i]); });
    for (Handle *s : sockets)
        EXPECT_EQ(descriptor_slot(s), 0u);
    interrupt_receivers();
    for (auto &t : receivers)
        t.join();
    for (int i = 0; i < kSockets; i++) {
        EXPECT_EQ(outcomes[i], udpnet::text_of(IO_EXCEPTION, EBADF)) << i;
        EXPECT_EQ(udpnet::packet_length(packets[i]), 0) << i;
    }
}

// Two threads close one socket object at once, over and over: its descriptor is closed once,
// never a second time (by then the number may name another file), and the slot is shared
// without a data race.
TEST_P(DatagramThreads, TwoThreadsClosingOneSocketCloseItOnce) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    for (int round = 0; round < 300; round++) {
        Handle *s = udp_.socket();
        const int fd = socket_fd(s);
        count_calls_with(Call::close, fd);
        on_threads(2, [&](int) { udp_.close(s); });
        ASSERT_EQ(calls(Call::close), 1) << "round " << round;
        ASSERT_EQ(descriptor_slot(s), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, DatagramThreads, testing::ValuesIn(vmtest::builds("udpnet")));

// ---- audio writes racing a close -----------------------------------------------------------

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

// Six threads write 64-byte blocks, each its own byte value, while a seventh closes and
// reopens the device (a regular file here) over and over. Every write lands whole or not at
// all: the file is a row of 64-byte blocks, each of one writer's value.
TEST_P(AudioThreads, WritesRacingCloseAndReopenLandWholeOrNotAtAll) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    constexpr int kWriters = 6;
    constexpr int kBlock = 64;
    const std::string device = dir + "/audio";
    close(::open(device.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    redirect_path("/dev/audio", device);
    ASSERT_EQ(open_device(), 1);
    std::vector<Handle *> blocks;
    for (int i = 0; i < kWriters; i++)
        blocks.push_back(
            new_byte_array(std::vector<uint8_t>(kBlock, static_cast<uint8_t>('a' + i))));
    std::atomic<bool> writing{true};
    std::atomic<int> reopened{0};
    on_threads(kWriters + 1, [&](int i) {
        if (i == kWriters) {
            for (int r = 0; r < 200; r++) {
                close_device();
                if (open_device() == 1)
                    reopened++;
            }
            writing = false;
            return;
        }
        for (int w = 0; w < 2000 && writing; w++)
            write_device(blocks[i], kBlock);
    });
    EXPECT_EQ(reopened, 200);
    close_device();
    const std::string text = read_file(device);
    ASSERT_EQ(text.size() % kBlock, 0u);
    for (size_t at = 0; at < text.size(); at += kBlock) {
        const std::string block = text.substr(at, kBlock);
        EXPECT_TRUE(block[0] >= 'a' && block[0] < 'a' + kWriters) << at;
        EXPECT_EQ(block, std::string(kBlock, block[0])) << "a torn write at " << at;
    }
}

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
    const auto patience = std::chrono::steady_clock::now() + 10s;
    while (!held(Call::open) && std::chrono::steady_clock::now() < patience)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(held(Call::open)) << "the first open never reached the system";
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

} // namespace
