// The audio library played the way a user runs it under a sound server's emulation of the
// device (padsp's or aoss's library preloaded): the player of tests/sound_server.py.
//
//   sound_player [--debug] play FILE   plays FILE's mu-law bytes at 8 kHz in writes of 20 ms
//                                      kept 80 ms ahead; says how many bytes the device took;
//                                      status 0 when it took them all
//   sound_player [--debug] stalls PID  with the sound server PID stopped (SIGSTOP), makes a
//                                      write while another thread closes the device, and one
//                                      while another thread opens it; status 0 when each
//                                      write returned while the other call still waited
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "hostvm/hostvm.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 8000;
constexpr int kChunk = kRate / 50;
constexpr auto kAhead = 80ms;

struct Device {
    hostvm::Library lib;

    int32_t open() const {
        Slot s[1] = {0};
        lib.stub("Vorn_zel_audio_AudioDevice_audioOpen_stub")(s, nullptr);
        return static_cast<int32_t>(s[0]);
    }
    void close() const {
        Slot s[1] = {0};
        lib.stub("Vorn_zel_audio_AudioDevice_audioClose_stub")(s, nullptr);
    }
    void write(const uint8_t *bytes, size_t n) const {
        Slot s[3] = {0, handle_slot(hostvm::new_byte_array({bytes, bytes + n})),
                     static_cast<Slot>(n)};
        lib.stub("Vorn_zel_audio_AudioDevice_audioWrite_stub")(s, nullptr);
    }
};

int play(const Device &d, const char *file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (d.open() != 1) {
        std::printf("the device did not open\n");
        return 1;
    }
    const std::vector<int> fds = hostvm::open_descriptors("/dev/audio");
    hostvm::tally_writes(fds.empty() ? -1 : fds.back());
    const auto start = Clock::now();
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(at * 1000 / kRate) -
                                      kAhead);
        d.write(bytes.data() + at, std::min<size_t>(kChunk, bytes.size() - at));
    }
    const int64_t took = hostvm::tallied_bytes();
    d.close();
    std::printf("the device took %lld of %zu bytes\n", static_cast<long long>(took), bytes.size());
    return took == static_cast<int64_t>(bytes.size()) ? 0 : 1;
}

// Runs `call` on a thread of its own while the server is stopped; true when a write made
// meanwhile on this thread returned while `call` still waited. The server goes on after at
// most 20 s, so that a write that waits for the call ends too (and fails the case).
bool write_returns_during(const Device &d, pid_t server, const char *what,
                          const std::function<void()> &call) {
    kill(server, SIGSTOP);
    std::atomic<bool> done{false};
    std::thread other([&] {
        call();
        done = true;
    });
    std::atomic<bool> resumed{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 2000 && !resumed; i++)
            std::this_thread::sleep_for(10ms);
        kill(server, SIGCONT);
    });
    std::this_thread::sleep_for(300ms); // long enough for the call to reach the server
    const bool waiting = !done;
    const uint8_t silence[kChunk] = {0xFF};
    const auto t0 = Clock::now();
    d.write(silence, sizeof silence);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const bool still = !done;
    kill(server, SIGCONT);
    resumed = true;
    other.join();
    watchdog.join();
    std::printf("%s with the server stopped: %s; a write meanwhile returned after %.2f ms, %s\n",
                what, waiting ? "it waited" : "it did not wait", ms,
                still ? "while it still waited" : "after it had ended");
    if (!waiting)
        std::printf("%s: the call did not wait, so the case shows nothing\n", what);
    return waiting && still;
}

int stalls(const Device &d, pid_t server) {
    if (d.open() != 1) {
        std::printf("the device did not open\n");
        return 1;
    }
    const std::vector<uint8_t> tone(kRate / 2, 0xFF); // half a second of silence, played
    d.write(tone.data(), 800);
    const bool close_ok = write_returns_during(d, server, "audioClose", [&] { d.close(); });
    const bool open_ok = write_returns_during(d, server, "audioOpen", [&] { d.open(); });
    d.close();
    return close_ok && open_ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    int arg = 1;
    const bool debug = argc > arg && std::strcmp(argv[arg], "--debug") == 0;
    arg += debug ? 1 : 0;
    if (argc != arg + 2) {
        std::fprintf(stderr, "usage: sound_player [--debug] play FILE | stalls PID\n");
        return 2;
    }
    hostvm::init();
    const Device d{hostvm::load_library(debug ? "libsound_g.so" : "libsound.so")};
    if (!d.lib.loaded()) {
        std::fprintf(stderr, "sound_player: %s\n", d.lib.error.c_str());
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (std::strcmp(argv[arg], "play") == 0)
        return play(d, argv[arg + 1]);
    if (std::strcmp(argv[arg], "stalls") == 0)
        return stalls(d, static_cast<pid_t>(std::atoi(argv[arg + 1])));
    return 2;
}
