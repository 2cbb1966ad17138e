// Planting and removing a breakpoint (setBreakpoint + clrBreakpoint through their stubs, in
// the trimmed build), with the pc validated over the class table, against a plain scan of the
// same code ranges in this binary: two scans per pair, as each call makes one.
//
// N classes of 100 methods are loaded beside the core classes; the pc lies in the last method
// loaded, so every call scans them all. The complexity fit is over the loaded methods.
#include <benchmark/benchmark.h>

#include "benchlib.h"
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

void Agent_setAndClrBreakpoint(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)));
    const benchlib::Stub set =
        agent_stub("Vorn_zel_tools_debug_BreakpointHandler_setBreakpoint_stub");
    const benchlib::Stub clr =
        agent_stub("Vorn_zel_tools_debug_BreakpointHandler_clrBreakpoint_stub");
    for (auto _ : state) {
        Slot s[2] = {0, loaded.pc()};
        set(s, nullptr);
        Slot c[3] = {0, loaded.pc(), s[0]};
        clr(c, nullptr);
        benchmark::DoNotOptimize(s[0]);
    }
    if (pending())
        state.SkipWithError("the breakpoint was refused");
    state.SetComplexityN(static_cast<int64_t>(get_nbinclasses()) * kMethodsPerClass);
}

// The loop a pc validation cannot do without: every method of every loaded class.
bool plain_scan(uint32_t pc) {
    const VmPtr<ClassBlock> *classes = get_binclasses();
    const int n = get_nbinclasses();
    for (int c = 0; c < n; c++) {
        const ClassBlock *cb = classes[c];
        const MethodBlock *methods = cb->methods;
        for (int i = 0; i < cb->methodsCount; i++) {
            const uint32_t code = methods[i].code.addr;
            if (code <= pc && pc < code + static_cast<uint32_t>(methods[i].codeLength))
                return true;
        }
    }
    return false;
}

void Plain_twoScans(benchmark::State &state) {
    const LoadedClasses loaded(static_cast<int>(state.range(0)));
    uint32_t pc = loaded.pc();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pc);
        benchmark::DoNotOptimize(plain_scan(pc));
        benchmark::DoNotOptimize(plain_scan(pc));
    }
    state.SetComplexityN(static_cast<int64_t>(get_nbinclasses()) * kMethodsPerClass);
}

#define LOADED Arg(10)->Arg(100)->Arg(300)->Arg(1000)->Complexity(benchmark::oN)
BENCHMARK(Agent_setAndClrBreakpoint)->LOADED;
BENCHMARK(Plain_twoScans)->LOADED;

} // namespace

BENCHMARK_MAIN();
