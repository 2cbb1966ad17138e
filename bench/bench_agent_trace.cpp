// exceptionStackTrace (through its stub, in the trimmed build) for backtraces of 10, 1,000
// and 1,000,000 pcs. Once the text is full the rest of the backtrace is not looked at, so the
// cost stays flat from the point where the 2047 characters are reached.
#include <benchmark/benchmark.h>

#include "benchlib.h"
#include "vm/services.h"

namespace {

using namespace hostvm;

// An exception whose backtrace holds n pcs, cycling over ten methods with line tables; each
// line reads like "bench.Thrower.m3(Thrower.vorn:4)".
Handle *exception_of(int n) {
    ClassDef def{"bench/Thrower", "Thrower.vorn", {}, {}};
    for (int m = 0; m < 10; m++)
        def.methods.push_back({"m" + std::to_string(m), "()V", 0, {0, 0}, {{0, m + 1}}, {}, 0});
    ClassBlock *cb = define_class(def);
    std::vector<uint32_t> pcs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        pcs[static_cast<size_t>(i)] = pc_of(method(cb, i % 10), 0);
    return new_exception("bench/Failure", pcs, std::string("it failed"));
}

void Agent_exceptionStackTrace(benchmark::State &state) {
    static void *lib = benchlib::library("libdbgagent.so");
    const benchlib::Stub trace =
        benchlib::stub(lib, "Vorn_zel_tools_debug_Agent_exceptionStackTrace_stub");
    const Mark before = mark();
    Handle *exception = exception_of(static_cast<int>(state.range(0)));
    const Mark made = mark();
    for (auto _ : state) {
        Slot s[2] = {0, handle_slot(exception)};
        trace(s, nullptr);
        benchmark::DoNotOptimize(s[0]);
        release(made); // the result string: a reset of the heap top
    }
    Slot s[2] = {0, handle_slot(exception)};
    trace(s, nullptr);
    state.counters["chars"] = static_cast<double>(string_value(slot_handle(s[0])).size());
    release(before);
}

BENCHMARK(Agent_exceptionStackTrace)->Arg(10)->Arg(1000)->Arg(1000000);

} // namespace

BENCHMARK_MAIN();
