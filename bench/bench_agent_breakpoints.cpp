// Planting and removing a breakpoint (setBreakpoint + clrBreakpoint through their stubs, in
// the trimmed build), with the pc validated over the class table, against the reference's
// plain scans of the same code ranges (reference.cpp): two scans and two byte swaps per pair,
// as each call makes one of each.
//
// N classes of 100 methods are loaded beside the core classes; the pc lies in the last method
// loaded, so every call scans them all. tools/run-benchmarks compares the cost per loaded
// method across the sizes. (No Complexity() fit: Google Benchmark 1.7 crashes fitting a
// family in which a run failed.)
#include <benchmark/benchmark.h>

#include <algorithm>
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

// Interleaved blocks of planting and removing at the pc: through the stubs, and by the
// reference's two scans. Each pair gives the old opcode; both sides must give the same, and
// leave the byte as it was.
void SetAndClrBreakpoint(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)));
    const uint32_t pc = loaded.pc();
    const uint8_t *byte = vm_ptr<uint8_t>(pc);
    const uint8_t original = *byte;
    const benchlib::Stub set =
        agent_stub("Vorn_zel_tools_debug_BreakpointHandler_setBreakpoint_stub");
    const benchlib::Stub clr =
        agent_stub("Vorn_zel_tools_debug_BreakpointHandler_clrBreakpoint_stub");
    const auto check = [&](uint64_t digest, int32_t old) {
        if (old < 0 || *byte != original)
            throw interleave::Failed("the breakpoint was refused or not removed");
        return interleave::mix(digest, static_cast<uint32_t>(old));
    };
    const std::vector<interleave::Side> sides = {
        {"library",
         [&](int n) {
             uint64_t digest = 0;
             for (int i = 0; i < n; i++) {
                 Slot s[2] = {0, pc};
                 set(s, nullptr);
                 Slot c[3] = {0, pc, s[0]};
                 clr(c, nullptr);
                 if (pending())
                     throw interleave::Failed("the agent refused the breakpoint");
                 digest = check(digest, static_cast<int32_t>(s[0]));
             }
             return digest;
         }},
        {"reference",
         [&](int n) {
             uint64_t digest = 0;
             for (int i = 0; i < n; i++)
                 digest = check(digest, reference::set_and_clr_breakpoint(pc));
             return digest;
         }},
    };
    const int64_t methods = static_cast<int64_t>(get_nbinclasses()) * kMethodsPerClass;
    // About a millisecond per block at every size.
    interleave::rounds(state, sides, static_cast<int>(std::max<int64_t>(1, 300000 / methods)));
}

#define LOADED Arg(10)->Arg(100)->Arg(300)->Arg(1000)->UseManualTime()
BENCHMARK(SetAndClrBreakpoint)->LOADED;

} // namespace

BENCHMARK_MAIN();
