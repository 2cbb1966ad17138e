// Planting and removing a breakpoint (setBreakpoint + clrBreakpoint through their stubs, in
// the trimmed build), with the pc validated against the class table, measured against two
// references of bench/reference_breakpoints.cpp: the unvalidated algorithm (the two byte
// test-and-stores alone, no check of the pc), which the library must stay within 2x of, and the
// plain scan of every loaded method's code range before each test-and-store (what the agent did
// before it kept an index), reported.
//
// N classes of 100 methods are loaded beside the core classes; the pc lies in the last method
// loaded. tools/run-benchmarks compares the cost at 1,000 and 100,000 methods; the first pair
// after a class load, in which the agent rebuilds its index, is timed on its own. (No Complexity()
// fit: Google Benchmark 1.7 crashes fitting a family in which a run failed.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "benchlib.h"
#include "interleave.h"
#include "reference.h"
#include "vm/services.h"

namespace {

using namespace hostvm;

constexpr int kMethodsPerClass = 100;

// Loads N classes of 100 methods of 4 bytes each for one benchmark run, and gives the last
// method's first pc; the destructor unloads them again.
class LoadedClasses {
  public:
    explicit LoadedClasses(int classes) : mark_(mark()) {
        ClassBlock *cb = nullptr;
        for (int c = 0; c < classes; c++) {
            ClassDef def{"bench/Loaded" + std::to_string(c), "Loaded.vorn", {}, {}};
            for (int m = 0; m < kMethodsPerClass; m++)
                def.methods.push_back(
                    {"m" + std::to_string(m), "()V", 0, {0x2A, 0, 0, 0xB1}, {}, {}, 0});
            cb = define_class(def);
        }
        pc_ = pc_of(method(cb, kMethodsPerClass - 1), 0);
    }
    ~LoadedClasses() { release(mark_); }
    uint32_t pc() const { return pc_; }

  private:
    Mark mark_;
    uint32_t pc_;
};

benchlib::Stub agent_stub(const char *name) {
    static void *lib = benchlib::library("libdbgagent.so");
    return benchlib::stub(lib, name);
}

// The library's pairs and its references' at the last loaded method's first pc. Each pair
// gives the old opcode; every side must give the same, and leave the byte as it was.
class Pairs {
  public:
    explicit Pairs(uint32_t pc)
        : pc_(pc), byte_(vm_ptr<uint8_t>(pc)), original_(*byte_),
          set_(agent_stub("Vorn_zel_tools_debug_BreakpointHandler_setBreakpoint_stub")),
          clr_(agent_stub("Vorn_zel_tools_debug_BreakpointHandler_clrBreakpoint_stub")) {}

    interleave::Side library() const {
        return {"library", [this](int n) {
                    uint64_t digest = 0;
                    for (int i = 0; i < n; i++)
                        digest = check(digest, plantAndRemove());
                    // A refused removal leaves the byte planted, which check() sees; a refusal
                    // posts too, looked at once per block so that the host VM's bookkeeping
                    // stays out of the timing.
                    if (pending())
                        throw interleave::Failed("the agent refused the breakpoint");
                    return digest;
                }};
    }
    interleave::Side reference(const char *name, int32_t (*pair)(uint32_t)) const {
        return {name, [this, pair](int n) {
                    uint64_t digest = 0;
                    for (int i = 0; i < n; i++)
                        digest = check(digest, pair(pc_));
                    return digest;
                }};
    }
    int32_t plantAndRemove() const {
        Slot s[2] = {0, pc_};
        set_(s, nullptr);
        Slot c[3] = {0, pc_, s[0]};
        clr_(c, nullptr);
        return static_cast<int32_t>(s[0]);
    }

  private:
    uint64_t check(uint64_t digest, int32_t old) const {
        if (old < 0 || *byte_ != original_)
            throw interleave::Failed("the breakpoint was refused or not removed");
        return interleave::mix(digest, static_cast<uint32_t>(old));
    }

    uint32_t pc_;
    const uint8_t *byte_;
    uint8_t original_;
    benchlib::Stub set_, clr_;
};

// Interleaved blocks of planting and removing: through the stubs, and by the two
// test-and-stores alone (the unvalidated algorithm).
void SetAndClrBreakpoint(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)));
    const Pairs pairs(loaded.pc());
    // The first call after the classes were loaded rebuilds the agent's index (the
    // FirstPairAfterAClassLoad benchmark times that): made before the rounds.
    pairs.plantAndRemove();
    interleave::rounds(
        state,
        {pairs.library(),
         pairs.reference("unvalidated", reference::unvalidated_set_and_clr_breakpoint)},
        20000);
}

// The same against the plain scan of every loaded method before each test-and-store: the
// check the agent made before it kept an index.
void SetAndClrBreakpointVersusScan(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)));
    const Pairs pairs(loaded.pc());
    pairs.plantAndRemove();
    const int64_t methods = static_cast<int64_t>(get_nbinclasses()) * kMethodsPerClass;
    // About a millisecond per block at every size, nearly all of it the scan's.
    interleave::rounds(
        state, {pairs.library(), pairs.reference("scan", reference::set_and_clr_breakpoint)},
        static_cast<int>(std::max<int64_t>(1, 300000 / methods)));
}

// One pair right after a class was loaded, with N classes of 100 methods loaded before: the
// pair in which the agent rebuilds its index.
void FirstPairAfterAClassLoad(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)));
    const Pairs pairs(loaded.pc());
    const Mark before = mark();
    int n = 0;
    for (auto _ : state) {
        define_class({"bench/Late" + std::to_string(n++),
                      "Late.vorn",
                      {},
                      {{"m", "()V", 0, {0xB1}, {}, {}, 0}}});
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t old = pairs.plantAndRemove();
        const auto took = std::chrono::steady_clock::now() - t0;
        if (old < 0 || pending()) {
            state.SkipWithError("the agent refused the breakpoint");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    release(before);
}

#define LOADED Arg(10)->Arg(100)->Arg(1000)->UseManualTime()
BENCHMARK(SetAndClrBreakpoint)->LOADED;
BENCHMARK(SetAndClrBreakpointVersusScan)->LOADED;
BENCHMARK(FirstPairAfterAClassLoad)->Arg(10)->Arg(1000)->Iterations(200)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
