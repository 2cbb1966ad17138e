// The audio library through its stubs, in both builds: opening "/dev/audio" (redirected by
// the host VM to a FIFO, a regular file or nothing, or failed with a forced errno), writing
// arrays to it without ever blocking, closing it, and the forwarding stubs.
//
// Every read of a FIFO here is non-blocking or bounded by a deadline, so a broken library
// fails a case instead of hanging it.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "audiocall.h"
#include "vmtest.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using audiocall::kDevice;
using audiocall::kDeviceFlags;
using vmtest::wait_until;

class TempDir {
  public:
    TempDir() : path_(vmtest::temp_dir("audio")) {}
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A FIFO and its read end, opened non-blocking before the device is opened onto it (a FIFO
// with no reader refuses a non-blocking writer).
class Fifo {
  public:
    explicit Fifo(std::string path) : path_(std::move(path)) {
        if (mkfifo(path_.c_str(), 0600) != 0)
            std::abort();
    }
    ~Fifo() {
        if (reader_ >= 0)
            ::close(reader_);
    }
    const std::string &path() const { return path_; }
    int reader() const { return reader_; }

    void open_reader() { reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK); }
    // The reader goes away: a write to the FIFO now fails with EPIPE and raises SIGPIPE.
    void close_reader() {
        ::close(reader_);
        reader_ = -1;
    }

    // Whatever the FIFO holds now; a non-blocking read, so an empty FIFO gives nothing.
    Bytes drain() const {
        Bytes got;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = ::read(reader_, buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
        return got;
    }

  private:
    std::string path_;
    int reader_ = -1;
};

// Fills a FIFO through a writer of its own until it takes not one more byte.
void fill(const Fifo &fifo, uint8_t value) {
    const int fd = ::open(fifo.path().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const Bytes page(4096, value);
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    while (::write(fd, page.data(), 1) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ::close(fd);
}

// The descriptor under which this process holds the FIFO open for writing, or -1.
int writer_of(const Fifo &fifo) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) != fifo.path())
            continue;
        const int fd = std::stoi(entry.path().filename().string());
        if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
            return fd;
    }
    return -1;
}

Bytes pattern(size_t n, uint8_t first = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

class Audio : public testing::TestWithParam<std::string> {
  protected:
    Audio() : lib_(GetParam()) {}
    // The device is one per process and outlives a case; every case starts and ends closed.
    // A write to a FIFO whose reader is gone raises SIGPIPE; as EPIPE, a broken library fails
    // the case instead of killing it.
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        close();
    }
    void TearDown() override { close(); }

    int32_t open() const { return audiocall::open(lib_); }
    void close() const { audiocall::close(lib_); }
    void write(Handle *array, int32_t count) const { audiocall::write(lib_, array, count); }
    void write(const Bytes &bytes, int32_t count) const {
        write(hostvm::new_byte_array(bytes), count);
    }

    // The device opened onto a FIFO that has a reader.
    void open_onto(Fifo &fifo) const {
        fifo.open_reader();
        ASSERT_GE(fifo.reader(), 0);
        hostvm::redirect_path(kDevice, fifo.path());
        ASSERT_EQ(open(), 1);
    }

    vmtest::Library lib_;
    TempDir dir_;
};

// ---- opening --------------------------------------------------------------------------------

// A failed open (its errno, the result, the retry) is in test_faults_audio.cpp.
TEST_P(Audio, DeviceThatAppearsAfterAFailedOpenOpensAndIsWritten) {
    const std::string path = dir_.file("audio-file");
    hostvm::redirect_path(kDevice, path);
    ASSERT_EQ(open(), 0);

    ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(open(), 1);
    write(pattern(6), 6);
    close();
    EXPECT_EQ(std::filesystem::file_size(path), 6u);
}

TEST_P(Audio, SecondOpenWhileOpenReturnsOneWithoutOpeningAgain) {
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    EXPECT_EQ(open(), 1);
    EXPECT_EQ(hostvm::open_calls(kDevice), std::vector<int>{kDeviceFlags});
    write(pattern(3), 3);
    EXPECT_EQ(fifo.drain(), pattern(3)) << "still the first descriptor";
}

// A child that the VM forks and execs (a shell, a debugger) must not hold the device: a
// player would see no end of stream, and a device that opens once could not be opened again
// while the child lives. The child is a shell that tells what it holds under the device's
// number; a duplicate made without close-on-exec shows that it sees what it inherits.
TEST_P(Audio, ChildExecutedAfterOpenHoldsNoDeviceDescriptor) {
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    const int device = writer_of(fifo);
    ASSERT_GT(device, 2);
    const int inherited = ::dup(device);
    ASSERT_GE(inherited, 0);
    const auto held = [&](int fd) {
        return "\"$(readlink /proc/$$/fd/" + std::to_string(fd) + ")\" = '" + fifo.path() + "'";
    };
    const std::string script =
        "test " + held(inherited) + " || exit 2; test " + held(device) + " && exit 1; exit 0";
    const int status = vmtest::run_isolated(
        [&] {
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
            return 127;
        },
        60);
    ::close(inherited);
    EXPECT_NE(status, 2) << "the child does not see what it inherits";
    EXPECT_EQ(status, 0) << "the child holds the device";
}

// Unloading the library (dlclose, as a VM may) with the device open closes it: otherwise
// every load and unload would leak a descriptor and keep the device busy.
TEST_P(Audio, UnloadingTheLibraryClosesTheOpenDevice) {
    hostvm::Library copy = hostvm::load_fresh_copy(GetParam(), vmtest::temp_dir("copy"));
    ASSERT_TRUE(copy.loaded()) << copy.error;
    Fifo fifo(dir_.file("fifo"));
    fifo.open_reader();
    hostvm::redirect_path(kDevice, fifo.path());
    Slot s[1] = {0};
    copy.stub("Vorn_zel_audio_AudioDevice_audioOpen_stub")(s, nullptr);
    ASSERT_EQ(s[0], 1u);
    ASSERT_GE(writer_of(fifo), 0);
    ASSERT_EQ(dlclose(copy.handle), 0);
    ASSERT_EQ(dlopen(copy.path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    EXPECT_EQ(writer_of(fifo), -1) << "the device outlived the library";
}

// The device may take descriptor 0 (a VM that closed its standard input): unloading closes it
// there too. In a child of its own, whose standard input may go.
TEST_P(Audio, UnloadingTheLibraryClosesADeviceOnDescriptorZero) {
    Fifo fifo(dir_.file("fifo"));
    fifo.open_reader();
    hostvm::redirect_path(kDevice, fifo.path());
    const std::string copies = vmtest::temp_dir("copy");
    const int status = vmtest::run_isolated(
        [&] {
            hostvm::Library copy = hostvm::load_fresh_copy(GetParam(), copies);
            VM_CHILD_CHECK(copy.loaded());
            ::close(0);
            Slot s[1] = {0};
            copy.stub("Vorn_zel_audio_AudioDevice_audioOpen_stub")(s, nullptr);
            VM_CHILD_CHECK(s[0] == 1u);
            VM_CHILD_CHECK(writer_of(fifo) == 0);
            VM_CHILD_CHECK(dlclose(copy.handle) == 0);
            VM_CHILD_CHECK(writer_of(fifo) == -1);
            return 0;
        },
        60);
    EXPECT_EQ(status, 0) << "the device on descriptor 0 outlived the library";
}

// ---- writing --------------------------------------------------------------------------------

TEST_P(Audio, WritesArriveInOrder) {
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    const Bytes a = pattern(100, 0), b = pattern(7, 200), c = {0, 0xFF, 0x80};
    write(a, 100);
    write(b, 7);
    write(c, 3);
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(fifo.drain(), expected);
}

TEST_P(Audio, CountIsLimitedToTheArrayAndZeroOrLessWritesNothing) {
    const struct {
        int32_t count;
        size_t written;
    } cases[] = {{16, 16}, {17, 16}, {INT32_MAX, 16}, {5, 5},
                 {1, 1},   {0, 0},   {-1, 0},         {INT32_MIN, 0}};
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    const Bytes array = pattern(16, 0x40);
    for (const auto &c : cases) {
        write(array, c.count);
        EXPECT_EQ(fifo.drain(), Bytes(array.begin(), array.begin() + c.written))
            << "count " << c.count;
        EXPECT_EQ(vmtest::pending_class(), "") << "count " << c.count;
    }
}

// An array of another element type: HandleKinds.AudioWriteRefusesAnObjectAndWritesAnyArray.

TEST_P(Audio, NullArrayPostsNullPointerExceptionBeforeTheCountIsLookedAt) {
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    for (int32_t count : {0, -3, 8}) {
        hostvm::clear_pending();
        write(nullptr, count);
        ASSERT_TRUE(hostvm::pending().has_value()) << "count " << count;
        EXPECT_EQ(hostvm::pending()->cls, NULL_POINTER_EXCEPTION);
        EXPECT_FALSE(hostvm::pending()->has_message);
    }
    hostvm::clear_pending();
    EXPECT_EQ(fifo.drain(), Bytes{});
    write(pattern(2), 2);
    EXPECT_EQ(fifo.drain(), pattern(2)) << "the device stays open";
}

TEST_P(Audio, WriteBeforeOpenPostsNothing) {
    write(pattern(8), 8);
    EXPECT_EQ(vmtest::pending_class(), "");
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    EXPECT_EQ(fifo.drain(), Bytes{});
}

// After a close the descriptor's number is free, and the next file the process opens
// usually gets it: a write must not follow the old number there.
TEST_P(Audio, WriteAfterCloseReachesNeitherTheDeviceNorAFileReusingItsNumber) {
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    const int device = writer_of(fifo);
    ASSERT_GE(device, 0);
    close();
    EXPECT_EQ(writer_of(fifo), -1) << "closed";
    const std::string victim = dir_.file("victim");
    const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(fd, device) << "the file takes the device's former number";
    write(pattern(8), 8);
    ::close(fd);
    EXPECT_EQ(vmtest::pending_class(), "");
    EXPECT_EQ(std::filesystem::file_size(victim), 0u);
    EXPECT_EQ(fifo.drain(), Bytes{});
}

TEST_P(Audio, CloseTwiceLeavesTheDeviceClosedAndReportsNothing) {
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    close();
    close();
    EXPECT_EQ(vmtest::pending_class(), "");
    EXPECT_EQ(open(), 1);
    EXPECT_EQ(hostvm::open_calls(kDevice).size(), 2u) << "closed, so opened anew";
    write(pattern(4), 4);
    EXPECT_EQ(fifo.drain(), pattern(4));
}

TEST_P(Audio, WriteToAFullDeviceReturnsAtOnceAndDropsTheBytes) {
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    ASSERT_NO_FATAL_FAILURE(fill(fifo, 0x11));
    const Bytes audio(1024, 0x5A);
    Handle *array = hostvm::new_byte_array(audio);
    auto done = std::async(std::launch::async, [&] { write(array, 1024); });
    const bool returned = done.wait_for(5s) == std::future_status::ready;
    Bytes got = fifo.drain(); // frees a write that blocked, so the case ends either way
    done.wait();
    ASSERT_TRUE(returned) << "audioWrite blocked on a full device";
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(std::count(got.begin(), got.end(), 0x5A), 0) << "the dropped bytes arrived";
    EXPECT_EQ(fifo.drain(), Bytes{}) << "nor are they written later";
}

// ---- SIGPIPE --------------------------------------------------------------------------------

// The signals the calling thread blocks.
std::vector<int> blocked_signals() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::vector<int> blocked;
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&mask, sig) == 1)
            blocked.push_back(sig);
    return blocked;
}

bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

std::atomic<int> sigpipes_handled{0};

// A SIGPIPE handler of the VM's own, counting what reaches it, while the object lives.
class SigpipeHandler {
  public:
    SigpipeHandler() {
        sigpipes_handled = 0;
        struct sigaction sa = {};
        sa.sa_handler = [](int) { sigpipes_handled++; };
        sigaction(SIGPIPE, &sa, &saved_);
    }
    ~SigpipeHandler() { sigaction(SIGPIPE, &saved_, nullptr); }
    static bool installed() {
        struct sigaction now = {};
        sigaction(SIGPIPE, nullptr, &now);
        return now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL;
    }

  private:
    struct sigaction saved_ = {};
};

// A write whose reader is gone fails with EPIPE and is dropped. The SIGPIPE it raises never
// reaches the VM: not its handler, nor (in a process that keeps the default action) the
// process. The thread's mask and the process's disposition are as they were.
TEST_P(Audio, WriteWhoseReaderIsGoneRaisesNoSignalInTheVm) {
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    fifo.close_reader();
    {
        SigpipeHandler handler;
        const std::vector<int> blocked = blocked_signals();
        write(pattern(16), 16);
        EXPECT_EQ(vmtest::pending_class(), "");
        EXPECT_EQ(sigpipes_handled, 0) << "SIGPIPE reached the VM's handler";
        EXPECT_FALSE(sigpipe_pending()) << "left pending for the VM";
        EXPECT_EQ(blocked_signals(), blocked) << "the thread's mask changed";
        EXPECT_TRUE(SigpipeHandler::installed()) << "the VM's disposition changed";
    }
    const int status = vmtest::run_isolated(
        [&] {
            signal(SIGPIPE, SIG_DFL);
            write(pattern(16), 16);
            VM_CHILD_CHECK(sigpipe_pending() == false);
            return 0;
        },
        60);
    EXPECT_EQ(status, 0) << "the process died of signal " << status - 128;
}

// A SIGPIPE that was pending (blocked) before the write is the VM's own: the write leaves it
// pending, and it reaches the handler once the VM unblocks it.
TEST_P(Audio, SigpipePendingBeforeTheWriteStaysTheVms) {
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    fifo.close_reader();
    SigpipeHandler handler;
    sigset_t pipe, saved;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    pthread_kill(pthread_self(), SIGPIPE);
    ASSERT_TRUE(sigpipe_pending());
    const std::vector<int> blocked = blocked_signals();
    write(pattern(16), 16);
    EXPECT_TRUE(sigpipe_pending()) << "the VM's own SIGPIPE was consumed";
    EXPECT_EQ(blocked_signals(), blocked);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_EQ(sigpipes_handled, 1);
}

// The mask comes back as it was also when the VM blocks other signals, SIGPIPE among them or
// not; and no SIGPIPE the write raised is left pending.
TEST_P(Audio, WriteWithOtherSignalsBlockedPutsTheMaskBackUnchanged) {
    struct Row {
        const char *name;
        std::vector<int> blocked;
    } rows[] = {
        {"another signal", {SIGUSR1}},
        {"another signal and SIGPIPE", {SIGUSR1, SIGPIPE}},
        {"two others", {SIGUSR2, SIGTERM}},
    };
    Fifo fifo(dir_.file("fifo"));
    open_onto(fifo);
    fifo.close_reader();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sigset_t mask, saved;
        sigemptyset(&mask);
        for (int sig : row.blocked)
            sigaddset(&mask, sig);
        pthread_sigmask(SIG_BLOCK, &mask, &saved);
        const std::vector<int> blocked = blocked_signals();
        write(pattern(16), 16);
        EXPECT_EQ(blocked_signals(), blocked) << "the thread's mask changed";
        EXPECT_FALSE(sigpipe_pending()) << "the write's SIGPIPE left pending";
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
}

// ---- threads --------------------------------------------------------------------------------

// Collects what arrives at each FIFO until stopped (at the latest when the object goes), so
// that writers never see a full one; like the writers, without a deadline of its own.
class Collector {
  public:
    explicit Collector(std::vector<Fifo *> fifos)
        : fifos_(std::move(fifos)), got_(fifos_.size()), thread_([this] { run(); }) {}
    ~Collector() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    size_t received(size_t i) const { return sizes_[i]; }
    const Bytes &bytes(size_t i) const { return got_[i]; }

  private:
    void run() {
        while (!stop_) {
            std::vector<pollfd> p;
            for (Fifo *f : fifos_)
                p.push_back({f->reader(), POLLIN, 0});
            ::poll(p.data(), p.size(), 5);
            take();
        }
        take();
    }
    void take() {
        for (size_t i = 0; i < fifos_.size(); i++) {
            const Bytes b = fifos_[i]->drain();
            got_[i].insert(got_[i].end(), b.begin(), b.end());
            sizes_[i] = got_[i].size();
        }
    }

    std::vector<Fifo *> fifos_;
    std::vector<Bytes> got_;
    std::atomic<size_t> sizes_[2]{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Threads that each repeat one call until stopped (at the latest when the object goes, so a
// failed assertion does not leave them running). They have no deadline of their own: on a
// loaded machine the test may need them for longer than any such bound.
class Repeat {
  public:
    ~Repeat() { stop(); }
    void start(std::function<void()> call) {
        threads_.emplace_back([this, call = std::move(call)] {
            while (!stop_)
                call();
        });
    }
    void stop() {
        stop_ = true;
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Writers keep writing while the test thread closes the device, opens another file (which
// takes the freed number), closes that again and reopens the device onto the other FIFO.
// A write that read the descriptor before a close and ran after it would land in that file.
TEST_P(Audio, WritesRacingCloseAndReopenNeverReachAReusedDescriptor) {
    constexpr int kChunk = 64;
    constexpr int kCycles = 150;
    constexpr uint8_t kMarks[] = {0xA1, 0xB2};
    Fifo a(dir_.file("a")), b(dir_.file("b"));
    Fifo *fifos[] = {&a, &b};
    a.open_reader();
    b.open_reader();
    ASSERT_GE(a.reader(), 0);
    ASSERT_GE(b.reader(), 0);
    hostvm::redirect_path(kDevice, a.path());
    ASSERT_EQ(open(), 1);

    Collector collector({&a, &b});
    Repeat writers;
    for (uint8_t mark : kMarks) {
        Handle *array = hostvm::new_byte_array(Bytes(kChunk, mark));
        writers.start([this, array] { write(array, kChunk); });
    }

    const std::string victim = dir_.file("victim");
    int reused = 0;
    for (int i = 1; i <= kCycles; i++) {
        const int device = i % 2; // the FIFO to reopen onto
        const int number = writer_of(*fifos[1 - device]);
        close();
        const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        reused += fd == number;
        for (int k = 0; k < 20; k++)
            std::this_thread::yield();
        ::close(fd);
        hostvm::redirect_path(kDevice, fifos[device]->path());
        const size_t before = collector.received(device);
        ASSERT_EQ(open(), 1);
        ASSERT_TRUE(wait_until([&] { return collector.received(device) > before; }, 60000ms))
            << "no write reached the reopened device in cycle " << i;
    }
    writers.stop();
    close();
    collector.stop();

    // Not always: another thread's malloc may briefly hold a descriptor (glibc reads
    // /proc/sys/vm/overcommit_memory when it makes an arena).
    EXPECT_GT(reused, kCycles / 2) << "the file took the device's number in most cycles";
    EXPECT_EQ(std::filesystem::file_size(victim), 0u) << "a write reached a closed descriptor";
    for (size_t f = 0; f < 2; f++) {
        const Bytes &got = collector.bytes(f);
        EXPECT_EQ(got.size() % kChunk, 0u) << "fifo " << f;
        for (size_t at = 0; at + kChunk <= got.size(); at += kChunk) {
            const Bytes chunk(got.begin() + at, got.begin() + at + kChunk);
            ASSERT_TRUE(chunk == Bytes(kChunk, kMarks[0]) || chunk == Bytes(kChunk, kMarks[1]))
                << "fifo " << f << ": torn write at " << at;
        }
    }
}

// A write held just before it reaches the system: the close must wait for it. Had the close
// gone ahead, the file opened meanwhile would have taken the device's number and the bytes.
TEST_P(Audio, CloseWaitsForAWriteInProgress) {
    Fifo a(dir_.file("a")), b(dir_.file("b"));
    open_onto(a);
    b.open_reader();
    const int device = writer_of(a);
    ASSERT_GE(device, 0);
    const Bytes bytes = pattern(64);
    Handle *array = hostvm::new_byte_array(bytes);
    const std::string victim = dir_.file("victim");

    hostvm::hold_next(hostvm::Call::write, device);
    auto writer = std::async(std::launch::async, [&] { write(array, 64); });
    ASSERT_TRUE(wait_until([] { return hostvm::held(hostvm::Call::write); }, 5000ms))
        << "the write never reached the system";
    auto closer = std::async(std::launch::async, [&] { close(); });
    const bool closed_at_once = closer.wait_for(300ms) == std::future_status::ready;
    EXPECT_FALSE(closed_at_once) << "the close went ahead of a write in progress";
    const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT, 0600);
    hostvm::release_held(hostvm::Call::write);
    writer.wait();
    closer.wait();
    ::close(fd);
    EXPECT_EQ(std::filesystem::file_size(victim), 0u);
    EXPECT_EQ(a.drain(), bytes) << "the held write went to the device it was made on";

    hostvm::redirect_path(kDevice, b.path());
    ASSERT_EQ(open(), 1);
    write(array, 64);
    EXPECT_EQ(b.drain(), bytes);
    EXPECT_EQ(a.drain(), Bytes{});
}

// A write made while another thread's open of the device waits (an emulation may make it
// wait while its server is stopped) returns at once: it finishes while the open is still
// held. The device is closed meanwhile, so the write goes nowhere.
TEST_P(Audio, WriteDuringAnotherThreadsOpenReturnsAtOnce) {
    Fifo a(dir_.file("a"));
    a.open_reader();
    hostvm::redirect_path(kDevice, a.path());
    hostvm::hold_next_open(kDevice);
    auto opener = std::async(std::launch::async, [&] { return open(); });
    ASSERT_TRUE(wait_until([] { return hostvm::held(hostvm::Call::open); }, 5000ms))
        << "the open never reached the system";
    write(pattern(8), 8);
    EXPECT_TRUE(hostvm::held(hostvm::Call::open)) << "the write waited for the open";
    hostvm::release_held(hostvm::Call::open);
    EXPECT_EQ(opener.get(), 1);
    EXPECT_EQ(a.drain(), Bytes{}) << "the write before the open went nowhere";
    write(pattern(8), 8);
    EXPECT_EQ(a.drain(), pattern(8));
}

// A write made while another thread's close waits (an emulation's close waits until the sound
// has played) returns at once, and goes nowhere: the device was taken out before the close.
TEST_P(Audio, WriteDuringAnotherThreadsCloseReturnsAtOnce) {
    Fifo a(dir_.file("a"));
    open_onto(a);
    const int device = writer_of(a);
    ASSERT_GE(device, 0);
    hostvm::hold_next(hostvm::Call::close, device);
    auto closer = std::async(std::launch::async, [&] { close(); });
    ASSERT_TRUE(wait_until([] { return hostvm::held(hostvm::Call::close); }, 5000ms))
        << "the close never reached the system";
    write(pattern(8), 8);
    EXPECT_TRUE(hostvm::held(hostvm::Call::close)) << "the write waited for the close";
    EXPECT_EQ(a.drain(), Bytes{}) << "a write reached a device being closed";
    hostvm::release_held(hostvm::Call::close);
    closer.wait();
    EXPECT_EQ(writer_of(a), -1);
}

// ---- fork and cancel --------------------------------------------------------------------------

// A thread held inside a write, which holds the device for that write.
class HeldWrite {
  public:
    HeldWrite(const vmtest::Library &lib, int device, Handle *array) : lib_(lib), array_(array) {
        hostvm::hold_next(hostvm::Call::write, device);
        pthread_create(&thread_, nullptr, run, this);
        holding_ = wait_until([] { return hostvm::held(hostvm::Call::write); }, 5000ms);
    }
    ~HeldWrite() { finish(); }
    bool holding() const { return holding_; }
    pthread_t thread() const { return thread_; }
    // Lets the write go on; whether the thread ended cancelled.
    bool finish() {
        if (!joined_) {
            hostvm::release_held(hostvm::Call::write);
            void *result = nullptr;
            pthread_join(thread_, &result);
            cancelled_ = result == PTHREAD_CANCELED;
            joined_ = true;
        }
        return cancelled_;
    }

  private:
    static void *run(void *self) {
        auto *h = static_cast<HeldWrite *>(self);
        audiocall::write(h->lib_, h->array_, 16);
        pthread_testcancel();
        return nullptr;
    }
    const vmtest::Library &lib_;
    Handle *array_;
    pthread_t thread_{};
    bool holding_ = false, joined_ = false, cancelled_ = false;
};

// Every audio call in this process, onto the FIFO at path, then the exit with the unload
// destructor: what a child forked at any moment must be able to do. 0 when all went well.
int everyCallAndExit(const vmtest::Library &lib, Fifo &fifo) {
    audiocall::close(lib);
    hostvm::redirect_path(kDevice, fifo.path());
    VM_CHILD_CHECK(audiocall::open(lib) == 1);
    audiocall::write(lib, hostvm::new_byte_array(pattern(5)), 5);
    VM_CHILD_CHECK(fifo.drain() == pattern(5));
    audiocall::close(lib);
    VM_CHILD_CHECK(audiocall::open(lib) == 1);
    std::exit(0); // runs the library's unload destructor
}

// A child forked while another thread is inside a write finds the device free: it writes,
// closes, opens and exits (the unload destructor runs) without waiting for a thread it does
// not have.
TEST_P(Audio, ChildForkedDuringAnotherThreadsWriteUsesEveryCallAndExits) {
    Fifo a(dir_.file("a")), b(dir_.file("b"));
    open_onto(a);
    b.open_reader();
    HeldWrite held(lib_, writer_of(a), hostvm::new_byte_array(pattern(16)));
    ASSERT_TRUE(held.holding()) << "the write never reached the system";
    const int status = vmtest::run_isolated([&] { return everyCallAndExit(lib_, b); }, 60);
    EXPECT_EQ(status, 0) << (status == -1 ? "the child hung" : "the child failed");
    EXPECT_FALSE(held.finish());
    EXPECT_EQ(a.drain(), pattern(16)) << "the parent's write went on";
}

// A thread cancelled inside a write (its system call a cancellation point) leaves the device
// free: the cancellation takes effect after the write, and every call works after. In a child
// of its own, so that a device left held fails the case instead of hanging the suite.
TEST_P(Audio, ThreadCancelledInsideAWriteLeavesTheDeviceFree) {
    Fifo a(dir_.file("a")), b(dir_.file("b"));
    open_onto(a);
    b.open_reader();
    const int status = vmtest::run_isolated(
        [&] {
            HeldWrite held(lib_, writer_of(a), hostvm::new_byte_array(pattern(16)));
            VM_CHILD_CHECK(held.holding());
            pthread_cancel(held.thread());
            VM_CHILD_CHECK(held.finish());
            VM_CHILD_CHECK(a.drain() == pattern(16));
            return everyCallAndExit(lib_, b);
        },
        60);
    EXPECT_EQ(status, 0) << (status == -1 ? "a later call hung" : "the child failed");
}

// A thread cancelled inside an open (which an emulation may make wait) leaves the device free:
// the cancellation takes effect after the open, which installs the device, and every call
// works after.
TEST_P(Audio, ThreadCancelledInsideAnOpenLeavesTheDeviceFree) {
    Fifo a(dir_.file("a")), b(dir_.file("b"));
    a.open_reader();
    b.open_reader();
    const int status = vmtest::run_isolated(
        [&] {
            hostvm::redirect_path(kDevice, a.path());
            hostvm::hold_next_open(kDevice);
            pthread_t opener;
            pthread_create(
                &opener, nullptr,
                [](void *lib) -> void * {
                    audiocall::open(*static_cast<const vmtest::Library *>(lib));
                    pthread_testcancel();
                    return nullptr;
                },
                const_cast<vmtest::Library *>(&lib_));
            VM_CHILD_CHECK(wait_until([] { return hostvm::held(hostvm::Call::open); }, 5000ms));
            pthread_cancel(opener);
            hostvm::release_held(hostvm::Call::open);
            void *result = nullptr;
            pthread_join(opener, &result);
            VM_CHILD_CHECK(result == PTHREAD_CANCELED);
            VM_CHILD_CHECK(writer_of(a) >= 0);
            return everyCallAndExit(lib_, b);
        },
        60);
    EXPECT_EQ(status, 0) << (status == -1 ? "a later call hung" : "the child failed");
}

// ---- forwarding stubs -----------------------------------------------------------------------

TEST_P(Audio, ForwardingStubsPassTheirArgumentsToTheVm) {
    Slot s[3] = {0, 0, 0xA5A5A5A5u};
    s[0] = vmtest::float_bits(1.5f);
    EXPECT_EQ(lib_.call("Vorn_vorn_lang_String_float2String_stub", s), s + 1);
    EXPECT_EQ(hostvm::string_value(slot_handle(s[0])), "1.5");

    const uint64_t bits = vmtest::double_bits(-0.1);
    s[0] = static_cast<Slot>(bits >> 32);
    s[1] = static_cast<Slot>(bits);
    EXPECT_EQ(lib_.call("Vorn_vorn_lang_String_double2String_stub", s), s + 1)
        << "one result Slot replaces both argument Slots";
    EXPECT_EQ(hostvm::string_value(slot_handle(s[0])), "-0.10000000000000001");
    EXPECT_EQ(s[2], 0xA5A5A5A5u);
    EXPECT_EQ(
        hostvm::forwarding_calls(),
        (std::vector<std::string>{"float2String(1.5)", "double2String(-0.10000000000000001)"}));
}

INSTANTIATE_TEST_SUITE_P(Builds, Audio, testing::ValuesIn(vmtest::builds("sound")));

} // namespace
