// audioWrite of 1,024 bytes through the entry stub to each kind of device the library meets:
// a regular file, a character device (/dev/null stands in for a real audio device), a FIFO
// with room and a full FIFO (a device that cannot take more: every write dropped with
// EAGAIN). Against a raw write() of the same bytes on the same descriptor, and against the
// reference's write that makes the same calls around it (bench/reference_audio.cpp): the
// cancellation state and the lock, and for the kinds whose write can raise SIGPIPE (the
// FIFOs) the signal mask too. Both sides reach the same `write`: the
// host VM's, which forwards to the C library's.
//
// The sides run in interleaved rounds (interleave.h), blocks of 32 writes; before each block,
// untimed, the file's offset goes back to 0 and the FIFO with room is emptied. A block's
// digest is where the device stands after it (the file's offset, the bytes the FIFO holds):
// the sides must agree, so all wrote the same or none did.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "benchlib.h"
#include "interleave.h"
#include "reference.h"

namespace {

constexpr int kBytes = 1024;
constexpr int kOps = 32;

enum Kind { kFile, kCharacterDevice, kFifoWithRoom, kFullFifo };

// The descriptors open in this process (not the one the listing itself used).
std::set<int> open_descriptors() {
    std::set<int> fds;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.insert(std::stoi(e.path().filename().string()));
    std::erase_if(fds, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
    return fds;
}

// The device of one library build opened onto a fresh target of one kind, and its descriptor;
// closed again when the object goes.
class Device {
  public:
    Device(const char *file, Kind kind) : kind_(kind) {
        lib_ = benchlib::library(file);
        write_ = benchlib::stub(lib_, "Vorn_zel_audio_AudioDevice_audioWrite_stub");
        char tmp[] = "/tmp/bench-audio-XXXXXX";
        if (mkdtemp(tmp) == nullptr)
            std::abort();
        dir_ = tmp;
        std::string target = dir_ + "/audio";
        if (kind == kCharacterDevice)
            target = "/dev/null";
        else if (kind == kFile)
            ::close(::open(target.c_str(), O_WRONLY | O_CREAT, 0600));
        else if (mkfifo(target.c_str(), 0600) != 0 ||
                 (reader_ = ::open(target.c_str(), O_RDONLY | O_NONBLOCK)) < 0)
            std::abort();
        hostvm::redirect_path("/dev/audio", target);
        call("Vorn_zel_audio_AudioDevice_audioClose_stub");
        const std::set<int> before = open_descriptors();
        if (static_cast<int32_t>(call("Vorn_zel_audio_AudioDevice_audioOpen_stub")) != 1)
            std::abort();
        for (int fd : open_descriptors())
            if (before.count(fd) == 0)
                fd_ = fd;
        if (fd_ < 0 || before.size() + 1 != open_descriptors().size())
            std::abort();
        if (kind == kFifoWithRoom)
            (void)fcntl(fd_, F_SETPIPE_SZ, 4 * kOps * kBytes);
        if (kind == kFullFifo)
            fill();
        array_ = hostvm::new_byte_array(std::vector<uint8_t>(kBytes, 0x5A));
    }
    ~Device() {
        call("Vorn_zel_audio_AudioDevice_audioClose_stub");
        if (reader_ >= 0)
            ::close(reader_);
        std::filesystem::remove_all(dir_);
    }

    int fd() const { return fd_; }
    void library_write() const {
        Slot s[3] = {0, handle_slot(array_), kBytes};
        write_(s, nullptr);
    }
    void raw_write() const { (void)::write(fd_, hostvm::array_bytes(array_), kBytes); }
    // The reference makes the calls the library's guarantees need for this kind of device.
    void reference_write() const {
        Slot s[3] = {0, handle_slot(array_), kBytes};
        if (kind_ == kFifoWithRoom || kind_ == kFullFifo)
            reference::guarded_write_stub(s, nullptr);
        else
            reference::locked_write_stub(s, nullptr);
    }
    // Untimed, before a block: the device as it was at the start.
    void prepare() const {
        if (kind_ == kFile)
            (void)lseek(fd_, 0, SEEK_SET);
        if (kind_ == kFifoWithRoom) {
            static uint8_t sink[1 << 16];
            while (::read(reader_, sink, sizeof sink) > 0) {
            }
        }
    }
    // Where the device stands: the file's offset, or the bytes the FIFO holds.
    uint64_t digest() const {
        if (kind_ == kFile)
            return static_cast<uint64_t>(lseek(fd_, 0, SEEK_CUR));
        int held = 0;
        if (reader_ >= 0)
            (void)ioctl(reader_, FIONREAD, &held);
        return static_cast<uint64_t>(held);
    }

  private:
    Slot call(const char *stub) const {
        Slot s[1] = {0};
        benchlib::stub(lib_, stub)(s, nullptr);
        return s[0];
    }
    void fill() const {
        const std::vector<uint8_t> page(4096, 0);
        while (::write(fd_, page.data(), page.size()) > 0) {
        }
        while (::write(fd_, page.data(), 1) > 0) {
        }
    }

    Kind kind_;
    void *lib_ = nullptr;
    benchlib::Stub write_ = nullptr;
    std::string dir_;
    int reader_ = -1;
    int fd_ = -1;
    Handle *array_ = nullptr;
};

interleave::Side side(const Device &d, const char *name, void (Device::*write)() const) {
    return {name,
            [&d, write](int ops) {
                for (int i = 0; i < ops; i++)
                    (d.*write)();
                return d.digest();
            },
            [&d] { d.prepare(); }};
}

// Arg 0: the kind of device; arg 1: 0 for the trimmed build, 1 for the debug build.
void Audio_write(benchmark::State &state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const Device d(state.range(1) == 0 ? "libsound.so" : "libsound_g.so", kind);
    reference::guarded_write_fd = d.fd();
    const std::vector<interleave::Side> sides = {side(d, "library", &Device::library_write),
                                                 side(d, "raw", &Device::raw_write),
                                                 side(d, "reference", &Device::reference_write)};
    interleave::rounds(state, sides, kOps);
    if (hostvm::pending())
        state.SkipWithError("the library posted an exception");
}
BENCHMARK(Audio_write)
    ->ArgNames({"kind", "debug"})
    ->ArgsProduct({{kFile, kCharacterDevice, kFifoWithRoom, kFullFifo}, {0, 1}})
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
