// Fault injection into the audio library: every error number an open can fail with, the
// failures the system itself gives for paths that cannot be a device, and writes the system
// refuses or cuts short. None of them may be reported, retried or leave the device half open:
// after any failed open the device is closed, and the next open tries again.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "audiocall.h"
#include "faults.h"
#include "vmtest.h"

namespace {

using Bytes = std::vector<uint8_t>;

using audiocall::kDevice;
using audiocall::kDeviceFlags;

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

class AudioFaults : public testing::TestWithParam<std::string> {
  protected:
    AudioFaults() : lib_(GetParam()), dir_(vmtest::temp_dir("audio-faults")) {}
    ~AudioFaults() override { std::filesystem::remove_all(dir_); }

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // a write to a FIFO without a reader fails with EPIPE instead
        close();
    }
    void TearDown() override { close(); }

    int32_t open() const { return audiocall::open(lib_); }
    void close() const { audiocall::close(lib_); }
    void write(const Bytes &bytes) const {
        audiocall::write(lib_, hostvm::new_byte_array(bytes), static_cast<int32_t>(bytes.size()));
    }

    // The device is closed exactly when an open reaches the system again and a device that
    // now works gets the bytes: one that some failure left half open would keep its old
    // descriptor, answer 1 without opening, and write elsewhere.
    void expect_closed_and_openable() {
        const std::string file = path("works");
        ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        hostvm::reset_seams();
        hostvm::redirect_path(kDevice, file);
        EXPECT_EQ(open(), 1);
        EXPECT_EQ(hostvm::open_calls(kDevice).size(), 1u) << "the open reached the system";
        write({1, 2, 3});
        close();
        EXPECT_EQ(std::filesystem::file_size(file), 3u);
        EXPECT_EQ(vmtest::pending_class(), "");
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    vmtest::Library lib_;
    std::string dir_;
};

// Only access refused and no device behind the path give -1; every other error number gives
// 0. Nothing is posted, nothing is left open, and the next open tries again.
TEST_P(AudioFaults, EveryOpenErrnoGivesItsResultAndLeavesTheDeviceClosed) {
    const int descriptors = open_descriptors();
    const int last = faults::last_errno();
    ASSERT_GT(last, ENODEV);
    for (int e = 1; e <= last; e++) {
        SCOPED_TRACE(std::string("errno ") + std::to_string(e) + " (" + strerror(e) + ")");
        hostvm::reset_seams();
        hostvm::fail(hostvm::Call::open, {.err = e, .times = 2, .path = kDevice});
        const int32_t expected = e == EACCES || e == ENODEV ? -1 : 0;
        EXPECT_EQ(open(), expected);
        EXPECT_EQ(open(), expected) << "tried again";
        EXPECT_EQ(hostvm::open_calls(kDevice), (std::vector<int>{kDeviceFlags, kDeviceFlags}))
            << "one open per call, no retry; write-only and non-blocking, nothing else";
        write({9});
        EXPECT_EQ(vmtest::pending_class(), "");
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    expect_closed_and_openable();
}

// Paths the system itself refuses to open as a device for writing.
TEST_P(AudioFaults, RealOpenFailuresGiveZeroAndLeaveTheDeviceClosed) {
    const std::string file = path("file"), loop = path("loop");
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const struct {
        const char *name;
        std::string target;
        bool no_descriptors; // open with the process's descriptor limit at 0
    } cases[] = {
        {"a directory (EISDIR)", dir_, false},
        {"a path through a file (ENOTDIR)", file + "/audio", false},
        {"a symbolic link to itself (ELOOP)", loop, false},
        {"a FIFO without a reader (ENXIO)", path("fifo"), false},
        {"no descriptor left (EMFILE)", file, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hostvm::reset_seams();
        hostvm::redirect_path(kDevice, c.target);
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        if (c.no_descriptors) {
            rlimit none = saved;
            none.rlim_cur = 0;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        }
        const int32_t result = open();
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(vmtest::pending_class(), "");
        expect_closed_and_openable();
    }
}

// A write the device refuses (no space, no reader) is dropped: nothing posted, and the device
// stays open for the next write.
TEST_P(AudioFaults, RefusedWritesAreDroppedSilently) {
    hostvm::redirect_path(kDevice, "/dev/full");
    ASSERT_EQ(open(), 1);
    for (int i = 0; i < 3; i++)
        write(Bytes(64, 0x55)); // ENOSPC each time
    EXPECT_EQ(vmtest::pending_class(), "");
    EXPECT_EQ(open(), 1) << "still open";
    EXPECT_EQ(hostvm::open_calls(kDevice).size(), 1u);
    close();

    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    hostvm::reset_seams();
    hostvm::redirect_path(kDevice, fifo);
    ASSERT_EQ(open(), 1);
    ::close(reader);
    write(Bytes(64, 0x55)); // EPIPE: the reader is gone
    EXPECT_EQ(vmtest::pending_class(), "");
    close();
    expect_closed_and_openable();
}

// A write the system takes only in part: the bytes it took arrive, the rest is dropped, never
// sent later.
TEST_P(AudioFaults, WriteCutShortDropsTheRest) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    hostvm::redirect_path(kDevice, fifo);
    ASSERT_EQ(open(), 1);

    Bytes sent(static_cast<size_t>(capacity) * 2);
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = static_cast<uint8_t>(i * 7);
    write(sent); // more than the FIFO holds: the system takes what fits
    Bytes got(sent.size());
    const ssize_t n = ::read(reader, got.data(), got.size());
    ASSERT_GT(n, 0);
    ASSERT_LT(n, static_cast<ssize_t>(sent.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, sent.begin())) << "the leading bytes";
    EXPECT_EQ(::read(reader, got.data(), got.size()), -1) << "and nothing after them";
    EXPECT_EQ(errno, EAGAIN);
    write({0xEE});
    uint8_t next = 0;
    EXPECT_EQ(::read(reader, &next, 1), 1);
    EXPECT_EQ(next, 0xEE) << "the next write starts afresh, not with the dropped bytes";
    EXPECT_EQ(vmtest::pending_class(), "");
    ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(Builds, AudioFaults, testing::ValuesIn(vmtest::builds("sound")));

} // namespace
