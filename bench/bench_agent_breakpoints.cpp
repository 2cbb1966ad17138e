// Planting and removing a breakpoint (setBreakpoint + clrBreakpoint through their stubs, in
// the trimmed build), with the pc validated against the class table, measured against the
// references of bench/reference_breakpoints.cpp: a lookup in an index of code starts made with
// std::sort and confirmed against the class table with the same VM calls (the tight
// reference); the unvalidated algorithm (the two byte test-and-stores alone, no check of the
// pc); the plain scan of every loaded method's code range before each test-and-store (what the
// agent did before it kept an index), reported; for a refusal, one scan that posts the same
// exception; for the first pair after a class load or unload, the reference's index made
// again (list, std::sort, buckets) and its pair.
//
// N methods are loaded beside the core classes, in classes of 100; the pc lies in the last
// method loaded. Shuffled: the methods are handed each other's code, in a random order, so
// that the index's sort has work to do (the host VM lays code out in load order). (No
// Complexity() fit: Google Benchmark 1.7 crashes fitting a family in which a run failed.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "benchlib.h"
#include "interleave.h"
#include "reference.h"
#include "vm/services.h"

namespace {

using namespace hostvm;

constexpr int kMethodsPerClass = 100;

// Loads N methods of 4 bytes each for one benchmark run, in classes of 100, in load order or
// shuffled; the destructor unloads them again.
class LoadedClasses {
  public:
    explicit LoadedClasses(int methods, bool shuffled = false) : mark_(mark()) {
        for (int c = 0; methods > 0; c++) {
            ClassDef def{"bench/Loaded" + std::to_string(c), "Loaded.vorn", {}, {}};
            for (int m = 0; m < kMethodsPerClass && methods > 0; m++, methods--)
                def.methods.push_back(
                    {"m" + std::to_string(m), "()V", 0, {0x2A, 0, 0, 0xB1}, {}, {}, 0});
            const ClassBlock *cb = define_class(def);
            for (int m = 0; m < cb->methodsCount; m++)
                methods_.push_back(method(cb, m));
        }
        if (shuffled) {
            std::vector<VmPtr<uint8_t>> codes;
            for (const MethodBlock *mb : methods_)
                codes.push_back(mb->code);
            std::shuffle(codes.begin(), codes.end(), std::mt19937(25));
            for (size_t i = 0; i < codes.size(); i++)
                methods_[i]->code = codes[i];
        }
        pc_ = pc_of(methods_.back(), 0);
    }
    ~LoadedClasses() { release(mark_); }
    uint32_t pc() const { return pc_; }
    // n pcs, the first bytes of methods spread evenly over the loaded ones, in random order.
    std::vector<uint32_t> scattered(size_t n) const {
        std::vector<uint32_t> pcs;
        for (size_t i = 0; i < n; i++)
            pcs.push_back(pc_of(methods_[i * methods_.size() / n], 0));
        std::shuffle(pcs.begin(), pcs.end(), std::mt19937(4096));
        return pcs;
    }

  private:
    Mark mark_;
    std::vector<MethodBlock *> methods_;
    uint32_t pc_;
};

benchlib::Stub agent_stub(const char *name) {
    static void *lib = benchlib::library("libdbgagent.so");
    return benchlib::stub(lib, name);
}

// The library's pairs and its references' at the given pcs (each block goes over all of them
// in turn). Each pair gives the old opcode; every side must give the same, and leave the byte
// as it was.
class Pairs {
  public:
    explicit Pairs(std::vector<uint32_t> pcs)
        : pcs_(std::move(pcs)),
          set_(agent_stub("Vorn_zel_tools_debug_BreakpointHandler_setBreakpoint_stub")),
          clr_(agent_stub("Vorn_zel_tools_debug_BreakpointHandler_clrBreakpoint_stub")) {
        for (uint32_t pc : pcs_)
            original_.push_back(*vm_ptr<uint8_t>(pc));
    }
    explicit Pairs(uint32_t pc) : Pairs(std::vector<uint32_t>{pc}) {}

    interleave::Side library() const {
        return {"library", [this](int n) {
                    uint64_t digest = 0;
                    for (int i = 0; i < n; i++)
                        digest = check(digest, i, plantAndRemove(pcAt(i)));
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
                        digest = check(digest, i, pair(pcAt(i)));
                    return digest;
                }};
    }
    // The same calls through the reference's stubs.
    interleave::Side referenceStubs() const {
        return {"indexed", [this](int n) {
                    uint64_t digest = 0;
                    for (int i = 0; i < n; i++)
                        digest = check(digest, i, plantAndRemove(pcAt(i), refSet_, refClr_));
                    if (pending())
                        throw interleave::Failed("the reference refused the breakpoint");
                    return digest;
                }};
    }
    int32_t plantAndRemove(uint32_t pc) const { return plantAndRemove(pc, set_, clr_); }
    static int32_t plantAndRemove(uint32_t pc, benchlib::Stub set, benchlib::Stub clr) {
        Slot s[2] = {0, pc};
        set(s, nullptr);
        Slot c[3] = {0, pc, s[0]};
        clr(c, nullptr);
        return static_cast<int32_t>(s[0]);
    }
    int32_t plantAndRemove() const { return plantAndRemove(pcs_[0]); }
    // setBreakpoint alone, for a pc it refuses: the exception it posts is cleared.
    int32_t refuse(uint32_t pc) const {
        Slot s[2] = {0, pc};
        set_(s, nullptr);
        clear_pending();
        return static_cast<int32_t>(s[0]);
    }

  private:
    uint32_t pcAt(int i) const { return pcs_[static_cast<size_t>(i) % pcs_.size()]; }
    uint64_t check(uint64_t digest, int i, int32_t old) const {
        const size_t k = static_cast<size_t>(i) % pcs_.size();
        if (old < 0 || *vm_ptr<uint8_t>(pcs_[k]) != original_[k])
            throw interleave::Failed("the breakpoint was refused or not removed");
        return interleave::mix(digest, static_cast<uint32_t>(old));
    }

    std::vector<uint32_t> pcs_;
    std::vector<uint8_t> original_;
    benchlib::Stub set_, clr_;
    // Through pointers the compiler cannot see through, as the library's stubs are called.
    benchlib::Stub volatile refSet_ = reference::indexed_set_stub;
    benchlib::Stub volatile refClr_ = reference::indexed_clr_stub;
};

// Interleaved blocks of planting and removing: through the stubs, after a lookup in the
// reference's own index, and by the two test-and-stores alone (the unvalidated algorithm).
void pairRounds(benchmark::State &state, const Pairs &pairs, int ops) {
    // The first calls after the classes were loaded rebuild the indexes (the first-pair
    // benchmarks time that): made before the rounds.
    pairs.plantAndRemove();
    reference::rebuild_index();
    interleave::rounds(
        state,
        {pairs.library(), pairs.referenceStubs(),
         pairs.reference("unvalidated", reference::unvalidated_set_and_clr_breakpoint)},
        ops);
}

// At the last loaded method's first pc; range(1) 1: the code shuffled.
void SetAndClrBreakpoint(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)), state.range(1) != 0);
    pairRounds(state, Pairs(loaded.pc()), 20000);
}

// At 4,096 pcs scattered over the loaded methods, in turn: the index's lines out of the cache.
void SetAndClrBreakpointScattered(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)));
    pairRounds(state, Pairs(loaded.scattered(4096)), 4096 * 4);
}

// The same against the plain scan of every loaded method before each test-and-store: the
// check the agent made before it kept an index.
void SetAndClrBreakpointVersusScan(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)));
    const Pairs pairs(loaded.pc());
    pairs.plantAndRemove();
    const int64_t methods = static_cast<int64_t>(state.range(0));
    // About a millisecond per block at every size, nearly all of it the scan's.
    interleave::rounds(
        state, {pairs.library(), pairs.reference("scan", reference::set_and_clr_breakpoint)},
        static_cast<int>(std::max<int64_t>(1, 300000 / methods)));
}

// A pc no loaded method's code holds (one past the last method's): setBreakpoint refuses it
// after one scan, against a scan that posts the same exception.
void RefusedPc(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)));
    const Pairs pairs(loaded.pc());
    pairs.plantAndRemove();
    const uint32_t refused = loaded.pc() + 4;
    const auto side = [&](const char *name, const std::function<int32_t(uint32_t)> &refuse) {
        return interleave::Side{name, [refused, refuse](int n) {
                                    uint64_t digest = 0;
                                    for (int i = 0; i < n; i++) {
                                        const int32_t r = refuse(refused);
                                        clear_pending();
                                        digest = interleave::mix(digest, static_cast<uint32_t>(r));
                                    }
                                    return digest;
                                }};
    };
    interleave::rounds(state,
                       {side("library", [&](uint32_t pc) { return pairs.refuse(pc); }),
                        side("scan", reference::refuse_after_scan)},
                       static_cast<int>(std::max<int64_t>(1, 300000 / state.range(0))));
}

// The first pair after the class table changed, in which the agent makes its index again,
// against the reference's index made again and its pair; in alternate rounds, the change
// itself untimed. range(1): 0 a class loaded, 1 one unloaded; range(2) 1: the code shuffled.
void FirstPair(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)), state.range(2) != 0);
    const Pairs pairs(loaded.pc());
    const bool unload = state.range(1) != 0;
    const Mark before = mark();
    std::vector<double> library, ref, ratio;
    const ClassBlock *late = nullptr;
    int n = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        if (late == nullptr || !unload)
            late = define_class({"bench/Late" + std::to_string(n++),
                                 "Late.vorn",
                                 {},
                                 {{"m", "()V", 0, {0xB1}, {}, {}, 0}}});
        if (unload) {
            pairs.plantAndRemove(); // the index of the table with the class
            unload_class(late);
            late = nullptr;
        }
        const auto timeLibrary = [&] {
            const auto t0 = Clock::now();
            const int32_t old = pairs.plantAndRemove();
            const double took = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            return old < 0 || pending() ? -1.0 : took;
        };
        const auto timeReference = [&] {
            const auto t0 = Clock::now();
            reference::rebuild_index();
            const int32_t old = reference::indexed_set_and_clr_breakpoint(loaded.pc());
            const double took = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            return old < 0 ? -1.0 : took;
        };
        double lib = 0, r = 0;
        if (library.size() % 2 == 0) {
            lib = timeLibrary();
            r = timeReference();
        } else {
            r = timeReference();
            lib = timeLibrary();
        }
        if (lib < 0 || r < 0) {
            state.SkipWithError("a side refused the breakpoint");
            break;
        }
        library.push_back(lib);
        ref.push_back(r);
        ratio.push_back(lib / r);
        state.SetIterationTime((lib + r) * 1e-9);
    }
    release(before);
    if (state.error_occurred())
        return;
    state.counters["library_ns"] = interleave::quantile(library, 0.5);
    state.counters["reference_ns"] = interleave::quantile(ref, 0.5);
    state.counters["ratio_reference"] = interleave::quantile(ratio, 0.5);
    state.counters["ratio_reference_p25"] = interleave::quantile(ratio, 0.25);
    state.counters["ratio_reference_p75"] = interleave::quantile(ratio, 0.75);
}

// Methods loaded: 1,000; 100,000; one more than 2^18 (the static room the index once had);
// 1,000,000.
BENCHMARK(SetAndClrBreakpoint)
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({262145, 0})
    ->Args({1000000, 0})
    ->Args({100000, 1})
    ->UseManualTime();
BENCHMARK(SetAndClrBreakpointScattered)->Arg(100000)->UseManualTime();
BENCHMARK(SetAndClrBreakpointVersusScan)->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(RefusedPc)->Arg(100000)->UseManualTime();
BENCHMARK(FirstPair)
    ->Args({1000, 0, 0})
    ->Args({100000, 0, 0})
    ->Args({100000, 0, 1})
    ->Args({100000, 1, 0})
    ->Args({1000000, 0, 1})
    ->Iterations(40)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
