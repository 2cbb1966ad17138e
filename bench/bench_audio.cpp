// audioWrite of 1,024 bytes to a device that is full (a FIFO whose reader never reads), through
// the entry stub, against a raw write() of the same bytes on the same descriptor: the C
// library's write itself, not the host VM's interposed one that the library's call reaches. Every
// call is dropped with EAGAIN, so what is measured is the cost of the call itself: the stub, the
// argument checks and the lock around the write, over the bare system call.
//
// Each call is timed on its own; the counters give the median, the 99th percentile and the
// worst call in ns. The interleaved case alternates the two calls, so that both see the same
// machine at the same moment, and reports the stub's median, 99th percentile and worst case
// as multiples of the raw call's. The worst call of either is usually a preemption, so its
// ratio says more about the machine than about the library. Every raw write must be dropped
// with EAGAIN and the library must post nothing, or the benchmark fails: both sides then did
// the same work. The device is opened non-blocking, so no call waits.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "benchlib.h"

namespace {

constexpr int kBytes = 1024;

// The C library's own write, found in the C library itself: the host VM defines a write of
// its own (which records the call and forwards), and the raw side is the bare call.
using WriteFunction = ssize_t (*)(int, const void *, size_t);
WriteFunction libc_write() {
    static const WriteFunction real = [] {
        void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void *found = libc == nullptr ? nullptr : dlsym(libc, "write");
        if (found == nullptr)
            std::abort();
        return reinterpret_cast<WriteFunction>(found);
    }();
    return real;
}

// The audio device of one library build, open onto a full FIFO, and its descriptor.
struct FullDevice {
    benchlib::Stub write_stub;
    Handle *array;
    int fd = -1;
    std::string dir;
    int reader = -1;

    explicit FullDevice(const char *file) {
        void *lib = benchlib::library(file);
        write_stub = benchlib::stub(lib, "Vorn_zel_audio_AudioDevice_audioWrite_stub");
        char tmp[] = "/tmp/bench-audio-XXXXXX";
        if (mkdtemp(tmp) == nullptr)
            std::abort();
        dir = tmp;
        const std::string fifo = dir + "/audio";
        if (mkfifo(fifo.c_str(), 0600) != 0)
            std::abort();
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // never reads
        if (reader < 0)
            std::abort();
        hostvm::redirect_path("/dev/audio", fifo);
        Slot s[1] = {0};
        benchlib::stub(lib, "Vorn_zel_audio_AudioDevice_audioOpen_stub")(s, nullptr);
        fd = writer_of(fifo);
        if (static_cast<int32_t>(s[0]) != 1 || fd < 0)
            std::abort();
        const std::vector<uint8_t> page(4096, 0);
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        while (::write(fd, page.data(), 1) > 0) {
        }
        array = hostvm::new_byte_array(std::vector<uint8_t>(kBytes, 0x5A));
    }

    ~FullDevice() {
        ::close(reader);
        std::filesystem::remove_all(dir);
    }

    static int writer_of(const std::string &fifo) {
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) != fifo)
                continue;
            const int fd = std::stoi(e.path().filename().string());
            if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
                return fd;
        }
        return -1;
    }

    void stub_call() const {
        Slot s[3] = {0, handle_slot(array), kBytes};
        write_stub(s, nullptr);
    }
    // True when the write was dropped with EAGAIN, as every write to the full device must be:
    // then the library's write, which goes to the same descriptor, was dropped too.
    bool raw_call() const {
        const ssize_t r = libc_write()(fd, hostvm::array_bytes(array), kBytes);
        return r == -1 && errno == EAGAIN;
    }
};

const FullDevice &device(const char *file) {
    static const FullDevice trimmed("libsound.so");
    static const FullDevice debug("libsound_g.so");
    return std::string(file) == "libsound.so" ? trimmed : debug;
}

template <class F> int64_t timed(F call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start)
        .count();
}

struct Latency {
    double median, p99, worst;
};

Latency latency(std::vector<int64_t> &ns) {
    if (ns.empty())
        return {0, 0, 0};
    std::sort(ns.begin(), ns.end());
    return {static_cast<double>(ns[ns.size() / 2]), static_cast<double>(ns[ns.size() * 99 / 100]),
            static_cast<double>(ns.back())};
}

void report(benchmark::State &state, const char *prefix, std::vector<int64_t> &ns) {
    const Latency l = latency(ns);
    state.counters[std::string(prefix) + "median_ns"] = l.median;
    state.counters[std::string(prefix) + "p99_ns"] = l.p99;
    state.counters[std::string(prefix) + "worst_ns"] = l.worst;
}

// Arg 0: raw write; 1: the trimmed build's stub; 2: the debug build's stub.
void Audio_writeFullDevice(benchmark::State &state) {
    const FullDevice &d = device(state.range(0) == 2 ? "libsound_g.so" : "libsound.so");
    std::vector<int64_t> ns;
    ns.reserve(1 << 22);
    bool dropped = true;
    for (auto _ : state) {
        if (state.range(0) == 0)
            ns.push_back(timed([&] { dropped &= d.raw_call(); }));
        else
            ns.push_back(timed([&] { d.stub_call(); }));
    }
    if (!dropped || !d.raw_call() || hostvm::pending()) {
        state.SkipWithError("the device took bytes, or the library posted an exception");
        return;
    }
    report(state, "", ns);
}
BENCHMARK(Audio_writeFullDevice)->ArgName("stub")->Arg(0)->Arg(1)->Arg(2);

void Audio_writeFullDeviceInterleaved(benchmark::State &state) {
    const FullDevice &d = device("libsound.so");
    std::vector<int64_t> raw, stub;
    bool dropped = true;
    raw.reserve(1 << 21);
    stub.reserve(1 << 21);
    for (auto _ : state) {
        raw.push_back(timed([&] { dropped &= d.raw_call(); }));
        stub.push_back(timed([&] { d.stub_call(); }));
    }
    if (!dropped || hostvm::pending()) {
        state.SkipWithError("the device took bytes, or the library posted an exception");
        return;
    }
    const Latency r = latency(raw), s = latency(stub);
    report(state, "raw_", raw);
    report(state, "stub_", stub);
    state.counters["median_ratio"] = r.median > 0 ? s.median / r.median : 0;
    state.counters["p99_ratio"] = r.p99 > 0 ? s.p99 / r.p99 : 0;
    state.counters["worst_ratio"] = r.worst > 0 ? s.worst / r.worst : 0;
}
BENCHMARK(Audio_writeFullDeviceInterleaved);

} // namespace

BENCHMARK_MAIN();
