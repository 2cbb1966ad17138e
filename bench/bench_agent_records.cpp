// The agent's line mapping and listings on large classes, called through their entry stubs
// in the trimmed build, against a plain loop over the same tables in this binary.
//
// Line mapping: classes of N methods with 50 line entries each, the match in the last
// method; the complexity fit is over the N * 50 entries. Compare each Agent_* figure with its
// Plain_* figure at the same size for the ratio. Listings: a class with 5,000 methods and
// 5,000 fields; items_per_second counts entries.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "benchlib.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using benchlib::Stub;

constexpr int kEntries = 50;
constexpr int kEntryBytes = 2;
constexpr int kListed = 5000;

// The trimmed build: the one whose speed counts.
Stub stub(const char *method) {
    static void *lib = benchlib::library("libdbgagent.so");
    return benchlib::stub(lib, std::string("Vorn_zel_tools_debug_Agent_") + method + "_stub");
}

// Method m's entry k starts at offset 2k and carries line 50m + k + 1: every line is unique,
// so the last line of the last method is found only after every entry has been looked at.
ClassBlock *lines_class(int methods) {
    static std::map<int, ClassBlock *> made;
    ClassBlock *&cb = made[methods];
    if (cb != nullptr)
        return cb;
    ClassDef def{"bench/Lines" + std::to_string(methods), "Lines.vorn", {}, {}};
    for (int m = 0; m < methods; m++) {
        MethodDef md;
        md.name = "m" + std::to_string(m);
        md.sig = "()V";
        md.code.assign(kEntries * kEntryBytes, 0);
        for (int k = 0; k < kEntries; k++)
            md.lines.push_back({k * kEntryBytes, m * kEntries + k + 1});
        def.methods.push_back(std::move(md));
    }
    cb = define_class(def);
    return cb;
}

int32_t last_line(int methods) {
    return methods * kEntries;
}
int32_t last_pc(ClassBlock *cb, int methods) {
    return static_cast<int32_t>(pc_of(method(cb, methods - 1), (kEntries - 1) * kEntryBytes));
}

Slot call(Stub s, Handle *cls, int32_t arg) {
    Slot slots[3] = {0, handle_slot(cls), static_cast<Slot>(arg)};
    s(slots, nullptr);
    return slots[0];
}

void Agent_lineno2pc(benchmark::State &state) {
    const int methods = static_cast<int>(state.range(0));
    ClassBlock *cb = lines_class(methods);
    Stub s = stub("lineno2pc");
    for (auto _ : state) {
        const Mark m = mark();
        benchmark::DoNotOptimize(call(s, class_object(cb), last_line(methods)));
        release(m); // the LineNumber object
    }
    state.SetComplexityN(static_cast<int64_t>(methods) * kEntries);
}

void Plain_lineno2pc(benchmark::State &state) {
    const int methods = static_cast<int>(state.range(0));
    ClassBlock *cb = lines_class(methods);
    const int32_t line = last_line(methods);
    for (auto _ : state) {
        uint32_t start = 0, end = 0;
        for (int i = 0; i < cb->methodsCount && start == 0; i++) {
            const MethodBlock *mb = cb->methods.get() + i;
            const LineNumberEntry *t = mb->lineTable;
            for (int32_t k = 0; k < mb->lineTableLength; k++) {
                if (t[k].line != line)
                    continue;
                start = mb->code.addr + static_cast<uint32_t>(t[k].startPc);
                end = k + 1 < mb->lineTableLength
                          ? mb->code.addr + static_cast<uint32_t>(t[k + 1].startPc) - 1
                          : mb->code.addr + static_cast<uint32_t>(mb->codeLength);
                break;
            }
        }
        benchmark::DoNotOptimize(start);
        benchmark::DoNotOptimize(end);
    }
    state.SetComplexityN(static_cast<int64_t>(methods) * kEntries);
}

void Agent_pc2lineno(benchmark::State &state) {
    const int methods = static_cast<int>(state.range(0));
    ClassBlock *cb = lines_class(methods);
    const int32_t pc = last_pc(cb, methods);
    Stub s = stub("pc2lineno");
    for (auto _ : state)
        benchmark::DoNotOptimize(call(s, class_object(cb), pc));
    state.SetComplexityN(static_cast<int64_t>(methods) * kEntries);
}

void Plain_pc2lineno(benchmark::State &state) {
    const int methods = static_cast<int>(state.range(0));
    ClassBlock *cb = lines_class(methods);
    const int32_t pc = last_pc(cb, methods);
    for (auto _ : state) {
        int32_t line = -1;
        for (int i = 0; i < cb->methodsCount && line == -1; i++) {
            const MethodBlock *mb = cb->methods.get() + i;
            const auto code = static_cast<int32_t>(mb->code.addr);
            if (mb->lineTableLength <= 0 || pc < code ||
                pc >= static_cast<int32_t>(mb->code.addr + static_cast<uint32_t>(mb->codeLength)))
                continue;
            const LineNumberEntry *t = mb->lineTable;
            for (int32_t k = 0; k < mb->lineTableLength; k++) {
                if (pc < static_cast<int32_t>(mb->code.addr + static_cast<uint32_t>(t[k].startPc)))
                    continue;
                if (k + 1 == mb->lineTableLength ||
                    pc < static_cast<int32_t>(mb->code.addr +
                                              static_cast<uint32_t>(t[k + 1].startPc))) {
                    line = t[k].line;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(line);
    }
    state.SetComplexityN(static_cast<int64_t>(methods) * kEntries);
}

ClassBlock *listed_class() {
    static ClassBlock *cb = [] {
        ClassDef def{"bench/Listed", "Listed.vorn", {}, {}};
        for (int i = 0; i < kListed; i++) {
            def.fields.push_back({"field" + std::to_string(i), "I", 0, 0});
            MethodDef md;
            md.name = "method" + std::to_string(i);
            md.sig = "(I)V";
            def.methods.push_back(std::move(md));
        }
        ClassBlock *c = define_class(def);
        // Built now, not inside a mark: a release would free it under the class.
        makeslottable(c);
        return c;
    }();
    return cb;
}

void listing(benchmark::State &state, const char *method) {
    ClassBlock *cb = listed_class();
    Stub s = stub(method);
    for (auto _ : state) {
        const Mark m = mark();
        Slot slots[2] = {0, handle_slot(class_object(cb))};
        s(slots, nullptr);
        benchmark::DoNotOptimize(slots[0]);
        release(m); // the Field objects and their strings
    }
    state.SetItemsProcessed(state.iterations() * kListed);
}

void Agent_getFields(benchmark::State &state) {
    listing(state, "getFields");
}
void Agent_getMethods(benchmark::State &state) {
    listing(state, "getMethods");
}

#define LINE_SIZES Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Complexity(benchmark::oN)
BENCHMARK(Agent_lineno2pc)->LINE_SIZES;
BENCHMARK(Plain_lineno2pc)->LINE_SIZES;
BENCHMARK(Agent_pc2lineno)->LINE_SIZES;
BENCHMARK(Plain_pc2lineno)->LINE_SIZES;
BENCHMARK(Agent_getFields);
BENCHMARK(Agent_getMethods);

} // namespace

BENCHMARK_MAIN();
