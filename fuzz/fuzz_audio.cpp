// The audio library's open, write and close in any order on both builds, with fuzzer-chosen
// arrays (null, byte, int and object arrays of any size) and counts (negative, zero, within
// and beyond the array), and opens that fail with a fuzzer-chosen errno. "/dev/audio" is a
// regular file here (the host VM redirects the path), so every byte written can be checked
// against a model of the two builds' devices: each has its own descriptor and file offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "fuzzvm.h"
#include "vm/services.h"

using namespace fuzzvm;

namespace {

constexpr const char *kDevice = "/dev/audio";

struct Image {
    Builds sound{"sound"};
    std::string file;
};

Image *image;

const std::string kStub = "Vorn_zel_audio_AudioDevice_audio";

// What the file should hold, and where each build's open device writes next.
struct Model {
    std::vector<uint8_t> file;
    bool open[2] = {false, false};
    size_t offset[2] = {0, 0};
};

void build_image() {
    image = new Image;
    // Under $TMPDIR, and gone when the fuzzer exits.
    static const hostvm::TempDir dir("fuzz-audio");
    image->file = dir.path() + "/audio";
}

void reset_file() {
    const int fd = ::open(image->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot make the audio file");
    ::close(fd);
}

std::vector<uint8_t> file_bytes() {
    std::ifstream in(image->file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void audio_open(Model &m, Input &in, int b) {
    const uint8_t how = in.u8();
    int forced = 0;
    if (how % 4 == 0) {
        static const int errs[] = {EACCES, ENODEV, ENOENT, EBUSY, ENXIO, EINTR, EPERM};
        forced = how < 0xF0 ? errs[how % 7] : static_cast<int>(in.below(134)) + 1;
        hostvm::fail(hostvm::Call::open, {.err = forced, .path = kDevice});
    }
    const size_t opens = hostvm::open_calls(kDevice).size();
    const Outcome o = call(image->sound[b], kStub + "Open_stub", {0}, false);
    hostvm::fail(hostvm::Call::open, {.times = 0}); // not taken where the device was open
    const auto result = static_cast<int32_t>(o.slots[0]);
    const std::string what = image->sound[b].file() + " audioOpen: " + describe(o);
    FUZZ_CHECK(o.width == 1 && o.posted.empty(), what);
    const size_t tried = hostvm::open_calls(kDevice).size() - opens;
    if (m.open[b]) {
        FUZZ_CHECK(result == 1 && tried == 0, what);
        return;
    }
    FUZZ_CHECK(tried == 1 &&
                   hostvm::open_calls(kDevice).back() == (O_WRONLY | O_NONBLOCK | O_CLOEXEC),
               what);
    if (forced == 0) {
        FUZZ_CHECK(result == 1, what);
        m.open[b] = true;
        m.offset[b] = 0;
    } else {
        FUZZ_CHECK(result == (forced == EACCES || forced == ENODEV ? -1 : 0), what);
    }
}

void audio_write(Model &m, Input &in, int b) {
    Handle *array = nullptr;
    switch (in.u8() % 8) {
    case 0:
        break;
    case 6:
        array = hostvm::new_object("zel/net/DatagramPacket"); // an object: no array
        break;
    case 7:
        array = hostvm::class_object(hostvm::object_class());
        break;
    case 1:
        array = hostvm::new_int_array({0x01020304, 0x05060708, -1});
        break;
    case 2:
        array = hostvm::new_array(T_CLASS, static_cast<int>(in.count(4)), hostvm::object_class());
        break;
    case 3:
        array = hostvm::new_array(T_BYTE, static_cast<int>(in.below(70000)));
        break;
    default:
        array = hostvm::new_byte_array(in.bytes(4096));
        break;
    }
    const bool is_array = array != nullptr && (array->methods & 0x1F) != 0;
    const int32_t n = is_array ? static_cast<int32_t>(array_count(array)) : 0;
    const int32_t count = in.around(n);
    const Outcome o =
        call(image->sound[b], kStub + "Write_stub", {0, ref(array), word(count)}, false);
    const std::string what = image->sound[b].file() + " audioWrite: " + describe(o);
    FUZZ_CHECK(o.width == 0 && o.slots[1] == ref(array) && o.slots[2] == word(count), what);
    if (array == nullptr) {
        FUZZ_CHECK(o.posted == std::vector<std::string>{NULL_POINTER_EXCEPTION}, what);
        return;
    }
    if (!is_array) {
        FUZZ_CHECK(o.posted ==
                       std::vector<std::string>{ILLEGAL_ARGUMENT_EXCEPTION ": not an array"},
                   what);
        return;
    }
    FUZZ_CHECK(o.posted.empty(), what);
    if (!m.open[b] || count <= 0)
        return;
    const size_t k = static_cast<size_t>(count < n ? count : n);
    const auto *bytes = static_cast<const uint8_t *>(array->obj.get());
    size_t &at = m.offset[b];
    if (m.file.size() < at + k)
        m.file.resize(at + k);
    if (k != 0)
        std::memcpy(m.file.data() + at, bytes, k);
    at += k;
}

void audio_close(Model &m, int b) {
    const Outcome o = call(image->sound[b], kStub + "Close_stub", {0}, false);
    FUZZ_CHECK(o.width == 0 && o.posted.empty(), describe(o));
    m.open[b] = false;
}

// One input: a fresh device file, then up to 32 opens, writes and closes on either build.
void one_input(Input &in) {
    reset_file();
    hostvm::redirect_path(kDevice, image->file);
    Model model;
    for (int op = 0; op < 32 && !in.empty(); op++) {
        const uint8_t c = in.u8();
        const int b = c & 1;
        switch ((c >> 1) % 4) {
        case 0:
            audio_open(model, in, b);
            break;
        case 1:
            audio_close(model, b);
            break;
        default:
            audio_write(model, in, b);
            break;
        }
    }
    audio_close(model, 0);
    audio_close(model, 1);
    FUZZ_CHECK(file_bytes() == model.file, "the device got other bytes than were written");
}

} // namespace

FUZZVM_TARGET(build_image, one_input)
