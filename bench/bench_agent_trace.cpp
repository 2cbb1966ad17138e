// exceptionStackTrace (through its stub, in the trimmed build) for backtraces of 10, 1,000
// and 1,000,000 pcs. Once the text is full the rest of the backtrace is not looked at, so the
// cost stays flat from the point where the 2047 characters are reached: the backtraces of
// 1,000,000 and of 1,000 pcs are also compared in interleaved blocks of one run, and must give
// the same text.
#include <benchmark/benchmark.h>

#include "benchlib.h"
#include "interleave.h"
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

// The text of the trace, as a digest.
uint64_t text_digest(Slot text) {
    uint64_t h = 0;
    for (const char c : string_value(slot_handle(text)))
        h = interleave::mix(h, static_cast<uint8_t>(c));
    return h;
}

void Agent_exceptionStackTraceLengths(benchmark::State &state) {
    static void *lib = benchlib::library("libdbgagent.so");
    const benchlib::Stub trace =
        benchlib::stub(lib, "Vorn_zel_tools_debug_Agent_exceptionStackTrace_stub");
    const Mark before = mark();
    Handle *million = exception_of(1000000);
    Handle *thousand = exception_of(1000);
    const Mark made = mark();
    const auto side = [&](const char *name, Handle *exception) {
        return interleave::Side{name, [&, exception](int n) {
                                    uint64_t digest = 0;
                                    for (int i = 0; i < n; i++) {
                                        Slot s[2] = {0, handle_slot(exception)};
                                        trace(s, nullptr);
                                        digest = interleave::mix(digest, text_digest(s[0]));
                                        release(made); // the result string
                                    }
                                    return digest;
                                }};
    };
    interleave::rounds(state, {side("million", million), side("thousand", thousand)}, 50);
    release(before);
}

BENCHMARK(Agent_exceptionStackTrace)->Arg(10)->Arg(1000)->Arg(1000000);
BENCHMARK(Agent_exceptionStackTraceLengths)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
