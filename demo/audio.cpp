// Audio: one second of a tone, 8000 mu-law bytes at 8 kHz, written to the audio device as a
// player writes: paced, a little ahead of what the device plays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "parts.h"

namespace demo {

namespace {

constexpr int kRate = 8000; // samples a second, one byte each
// The writes are kept this far ahead of the time the device has played: enough that a late
// wake-up does not starve it, little enough that an emulation of the device takes every byte
// (aoss takes about 800 bytes, 100 ms, at first and 2,047 at most). 20 ms a write.
constexpr int kAheadMs = 80;
constexpr int kChunk = kRate / 50;

// A linear 16-bit sample as a mu-law byte: sign, 3-bit segment and 4-bit step, inverted.
uint8_t mu_law(int sample) {
    constexpr int kBias = 0x84;
    constexpr int kClip = 32635;
    const int sign = sample < 0 ? 0x80 : 0;
    int magnitude = sample < 0 ? -sample : sample;
    magnitude = (magnitude > kClip ? kClip : magnitude) + kBias;
    int segment = 7;
    for (int mask = 0x4000; (magnitude & mask) == 0 && segment > 0; mask >>= 1)
        segment--;
    const int step = magnitude >> (segment + 3) & 0x0F;
    return static_cast<uint8_t>(~(sign | segment << 4 | step));
}

// 1 kHz: eight samples a period, sin(k * 45 degrees) at a quarter of full scale, in integers
// so that every machine makes the same bytes.
std::vector<uint8_t> tone() {
    static const int period[8] = {0, 5793, 8192, 5793, 0, -5793, -8192, -5793};
    std::vector<uint8_t> bytes(kRate);
    for (int i = 0; i < kRate; i++)
        bytes[i] = mu_law(period[i % 8]);
    return bytes;
}

std::string hex_bytes(const std::vector<uint8_t> &bytes, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && i < bytes.size(); i++)
        s += format(i == 0 ? "%02x" : " %02x", bytes[i]);
    return s;
}

enum class Device { machine, file, fifo, unusable };

// Points "/dev/audio" at the target: a FIFO as it is (its reader plays or keeps the bytes),
// anything else as a regular file, emptied first so that it ends up holding the tone.
Device prepare(const AudioTarget &target, Part &part) {
    if (target.path.empty())
        return Device::machine;
    hostvm::redirect_path("/dev/audio", target.path);
    struct stat st {};
    if (stat(target.path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        say(1, "the device \"/dev/audio\" opens the FIFO %s instead", target.path.c_str());
        return Device::fifo;
    }
    const int fd = open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        part.fail("cannot make " + target.path + ": " + std::strerror(errno));
        return Device::unusable;
    }
    close(fd);
    say(1, "the device \"/dev/audio\" opens the file %s instead (emptied first)",
        target.path.c_str());
    return Device::file;
}

// Writes the bytes in chunks, none more than kAheadMs ahead of the time since the first; gives
// the bytes the device took (what the host VM's write passed on its descriptor), or -1 when
// a write posted an exception.
int64_t play_paced(NativeClass &device, const std::vector<uint8_t> &bytes) {
    using Clock = std::chrono::steady_clock;
    const std::vector<int> fds = hostvm::open_descriptors("/dev/audio");
    hostvm::tally_writes(fds.empty() ? -1 : fds.back());
    const auto start = Clock::now();
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
        const auto due =
            start + std::chrono::milliseconds(static_cast<int64_t>(at) * 1000 / kRate - kAheadMs);
        std::this_thread::sleep_until(due);
        const size_t n = std::min<size_t>(kChunk, bytes.size() - at);
        Handle *chunk = hostvm::new_byte_array({bytes.begin() + at, bytes.begin() + at + n});
        if (!device.expect("audioWrite", {handle_slot(chunk), static_cast<Slot>(n)}, 0).ok())
            return -1;
    }
    return hostvm::tallied_bytes();
}

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace

bool audio_device_opens(const NativeLibrary &lib) {
    if (!lib.loaded())
        return false;
    Slot s[1] = {0};
    lib.stub("Vorn_zel_audio_AudioDevice_audioOpen_stub")(s, nullptr);
    const bool opened = static_cast<int32_t>(s[0]) == 1;
    lib.stub("Vorn_zel_audio_AudioDevice_audioClose_stub")(s, nullptr);
    return opened;
}

void audio_session(const NativeLibrary &lib, const AudioTarget &target, Part &part) {
    if (!lib.loaded()) {
        part.fail("cannot load " + lib.file() + ": " + lib.error());
        return;
    }
    NativeClass device(lib, "zel.audio.AudioDevice", hostvm::new_object("zel/audio/AudioDevice"),
                       part);
    device.require({"audioOpen", "audioWrite", "audioClose"});
    const Device kind = prepare(target, part);
    if (kind == Device::unusable)
        return;
    const Call open = device.expect("audioOpen", {}, 1);
    if (!open.ok())
        return;
    const bool missing = kind == Device::machine && access("/dev/audio", F_OK) != 0;
    say(1, "audioOpen: %d (%s)", open.word(),
        open.word() == 1   ? "the device is open"
        : open.word() == 0 ? "the device could not be opened"
                           : "the device refused access or is not there");
    if (open.word() != 1) {
        if (missing)
            part.skip("audio output", "this machine has no \"/dev/audio\"; point the device at a "
                                      "file or FIFO with --audio=PATH");
        else if (kind == Device::fifo)
            part.fail("the FIFO has no reader; the device opens without waiting, so start one "
                      "first (cat FIFO > tone.ul)");
        else
            part.fail("the audio device did not open");
        return;
    }
    const std::vector<uint8_t> bytes = tone();
    const int64_t took = play_paced(device, bytes);
    if (took < 0)
        return;
    say(1,
        "audioWrite: one second of a 1 kHz tone, %zu mu-law bytes at 8 kHz, in writes of %d "
        "bytes kept %d ms ahead",
        bytes.size(), kChunk, kAheadMs);
    say(2, "one period of it: %s", hex_bytes(bytes, 8).c_str());
    say(1, "the device took %lld of the %zu bytes: %.3f s of sound", static_cast<long long>(took),
        bytes.size(), static_cast<double>(took) / kRate);
    part.check(took == static_cast<int64_t>(bytes.size()), "the device dropped bytes");
    if (!device.expect("audioClose", {}, 0).ok())
        return;
    say(1, "audioClose");
    if (kind == Device::fifo)
        say(1, "the bytes went to the FIFO's reader");
    if (kind == Device::file) {
        const std::vector<uint8_t> written = file_bytes(target.path);
        say(1, "%s now holds %zu bytes, %s", target.path.c_str(), written.size(),
            written == bytes ? "the tone exactly" : "not the tone");
        part.check(written == bytes, "the file does not hold the tone");
    }
}

} // namespace demo
