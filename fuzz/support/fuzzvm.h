// What every fuzz target shares: both builds of a library loaded the VM's way, the stubs
// called with Slot arrays, the fuzzer's bytes read through FuzzedDataProvider, a rendering of
// result objects that lets the two builds be compared, and an iteration scope that gives back
// everything the iteration made.
//
// A target builds its fixed host-VM image once (in its set-up function, outside the
// iterations); each iteration adds what its input describes after a mark and releases it.
// Any finding ends the run: a sanitizer report, or a check here that aborts with its reason.
// FUZZVM_TARGET (at the end) defines both libFuzzer entry points of a target.
#ifndef FUZZVM_H
#define FUZZVM_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "hostvm/hostvm.h"

namespace fuzzvm {

// Aborts the run with a message: libFuzzer saves the input as a crash.
[[noreturn]] void fail(const std::string &why);
#define FUZZ_CHECK(cond, why)                                                                      \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fuzzvm::fail(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond ": " +  \
                         (why));                                                                   \
    } while (0)

// One build of a native library, loaded the VM's way by file name from the libraries' folder
// (hostvm::load_library); a library that cannot be loaded ends the run.
class Library {
  public:
    explicit Library(const std::string &file);
    // The entry stub `name`; a missing stub ends the run.
    using Stub = hostvm::Stub;
    Stub stub(const std::string &name) const;
    const std::string &file() const { return file_; }
    bool debug() const;

  private:
    hostvm::Library lib_;
    std::string file_;
};

// The trimmed and the debug build of lib<name>.
struct Builds {
    explicit Builds(const std::string &name);
    Library trimmed;
    Library debug;
    const Library &operator[](int i) const { return i == 0 ? trimmed : debug; }
};

// The fuzzer's bytes, read through libFuzzer's FuzzedDataProvider, with the few shapes of value
// the targets ask for. Past the end every read gives 0 (or the low end of its range).
class Input : public FuzzedDataProvider {
  public:
    using FuzzedDataProvider::FuzzedDataProvider;
    bool empty() { return remaining_bytes() == 0; }
    uint8_t u8() { return ConsumeIntegral<uint8_t>(); }
    uint16_t u16() { return ConsumeIntegral<uint16_t>(); }
    uint32_t u32() { return ConsumeIntegral<uint32_t>(); }
    int32_t i32() { return ConsumeIntegral<int32_t>(); }
    bool flag() { return ConsumeBool(); }
    // A number below n (n > 0).
    uint32_t below(uint32_t n) { return n == 0 ? 0 : ConsumeIntegralInRange<uint32_t>(0, n - 1); }
    // A count in [0, max], a small one more often.
    uint32_t count(uint32_t max);
    // An index or count against a valid range [0, n): valid, near its ends (-2 .. n + 2),
    // one of the 32-bit extremes, or any 32-bit value.
    int32_t around(int32_t n);
    // Up to max bytes.
    std::vector<uint8_t> bytes(size_t max) {
        return ConsumeBytes<uint8_t>(ConsumeIntegralInRange<size_t>(0, max));
    }
    std::string text(size_t max) {
        return ConsumeBytesAsString(ConsumeIntegralInRange<size_t>(0, max));
    }
};

// The Slots a stub call left and what it posted.
struct Outcome {
    std::vector<Slot> slots; // the argument Slots after the call
    long width = 0;          // the returned address minus Slot 0
    std::vector<std::string> posted;
    std::string rendered; // the result object, rendered (ref results only)
};

// "class" or "class: message" for every exception posted since the last clear.
std::vector<std::string> posted_text();

// Calls the stub with a copy of `args` (Slot 0 first) on a cleared pending exception.
// `ref_result`: Slot 0 then holds a Handle, which is checked to be null or a VM object and
// rendered.
Outcome call(const Library &lib, const std::string &stub, const std::vector<Slot> &args,
             bool ref_result);

// Calls the stub on both builds and aborts unless both give the same outcome; returns it.
// `arm`, when given, runs before each of the two calls (to arm the same seams for both).
Outcome call_both(const Builds &b, const std::string &stub, const std::vector<Slot> &args,
                  bool ref_result, const std::function<void()> &arm = nullptr);

// A deterministic rendering of an object graph (render::ref, the tests' own); a pointer
// outside VM memory in it is a finding.
std::string render(Handle *h, int depth = 3);
std::string describe(const Outcome &o);

// Everything an iteration makes after the mark goes at its end, with the pending exception
// and every host VM seam.
class Iteration {
  public:
    Iteration() : mark_(hostvm::mark()) { hostvm::clear_pending(); }
    ~Iteration() {
        hostvm::clear_pending();
        hostvm::reset_seams();
        hostvm::release(mark_);
    }
    Iteration(const Iteration &) = delete;
    Iteration &operator=(const Iteration &) = delete;

  private:
    hostvm::Mark mark_;
};

inline Slot ref(Handle *h) {
    return handle_slot(h);
}
inline Slot word(int32_t v) {
    return static_cast<Slot>(v);
}

// The set-up before the first input: the host VM started, then `build_image` run. DEBUG and
// ENTER_DBX are cleared first (only the agent reads them): an inherited ENTER_DBX would wait
// forever, an inherited DEBUG would trace to the machine's console.
void start(const std::function<void()> &build_image);
// One input: `one` reads it inside an Iteration.
void run_input(const uint8_t *data, size_t size, const std::function<void(Input &)> &one);

} // namespace fuzzvm

// The libFuzzer entry points of a target whose fixed image `build_image()` makes and whose
// `one(Input &)` runs one input.
#define FUZZVM_TARGET(build_image, one)                                                            \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) {                                         \
        fuzzvm::start(build_image);                                                                \
        return 0;                                                                                  \
    }                                                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {                      \
        fuzzvm::run_input(data, size, one);                                                        \
        return 0;                                                                                  \
    }

#endif
