// The agent's line mapping and listings on large classes, called through their entry stubs
// in the trimmed build.
//
// Line mapping: classes of N methods with 50 line entries each, the match in the last
// method, against the plain loops of reference_lines.cpp over the same tables, in interleaved
// blocks (interleave.h) whose results must agree. lineno2pc looks at every entry, so its cost
// grows with the N * 50 entries; pc2lineno looks into the one method that covers the pc, so
// its work is per method (tools/run-benchmarks compares the costs per entry and per method
// across the sizes); it is also timed on one method of 10 to 10,000 entries. Listings: a class with
// 5,000 methods and 5,000 fields; items_per_second counts entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "benchlib.h"
#include "interleave.h"
#include "reference.h"
#include "vm/classlib.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using benchlib::Stub;
using interleave::mix;

constexpr int kEntries = 50;
constexpr int kEntryBytes = 2;
constexpr int kListed = 5000;

// The trimmed build: the one whose speed counts.
Stub stub(const char *method) {
    static void *lib = benchlib::library("libdbgagent.so");
    return benchlib::stub(lib, std::string("Vorn_zel_tools_debug_Agent_") + method + "_stub");
}

// Method m's entry k starts at offset 2k and carries line E*m + k + 1 (E entries per method):
// every line is unique, so the last line of the last method is found only after every entry
// has been looked at.
ClassBlock *lines_class(int methods, int entries = kEntries) {
    static std::map<std::pair<int, int>, ClassBlock *> made;
    ClassBlock *&cb = made[{methods, entries}];
    if (cb != nullptr)
        return cb;
    ClassDef def{"bench/Lines" + std::to_string(methods) + "x" + std::to_string(entries),
                 "Lines.vorn",
                 {},
                 {}};
    for (int m = 0; m < methods; m++) {
        MethodDef md;
        md.name = "m" + std::to_string(m);
        md.sig = "()V";
        md.code.assign(static_cast<size_t>(entries * kEntryBytes), 0);
        for (int k = 0; k < entries; k++)
            md.lines.push_back({k * kEntryBytes, m * entries + k + 1});
        def.methods.push_back(std::move(md));
    }
    cb = define_class(def);
    return cb;
}

int32_t last_line(int methods) {
    return methods * kEntries;
}
int32_t last_pc(ClassBlock *cb, int methods, int entries = kEntries) {
    return static_cast<int32_t>(pc_of(method(cb, methods - 1), (entries - 1) * kEntryBytes));
}

Slot call(Stub s, Handle *cls, int32_t arg) {
    Slot slots[3] = {0, handle_slot(cls), static_cast<Slot>(arg)};
    s(slots, nullptr);
    return slots[0];
}

// Calls per block: about a millisecond of work at every size.
int block_ops(int64_t work, int methods) {
    return static_cast<int>(std::max<int64_t>(1, work / methods));
}

void LineToPc(benchmark::State &state) {
    const int methods = static_cast<int>(state.range(0));
    ClassBlock *cb = lines_class(methods);
    Handle *cls = class_object(cb);
    const int32_t line = last_line(methods);
    const Stub s = stub("lineno2pc");
    const std::vector<interleave::Side> sides = {
        {"library",
         [&](int n) {
             uint64_t digest = 0;
             for (int i = 0; i < n; i++) {
                 const Mark m = mark();
                 Handle *found = slot_handle(call(s, cls, line));
                 if (found == nullptr)
                     throw interleave::Failed("lineno2pc found no line");
                 digest = mix(mix(digest, object_slots(found)[LINE_START_PC]),
                              object_slots(found)[LINE_END_PC]);
                 release(m); // the LineNumber object
             }
             return digest;
         }},
        {"reference",
         [&](int n) {
             uint64_t digest = 0;
             for (int i = 0; i < n; i++) {
                 const reference::LineRange r = reference::lineno2pc(cb, line);
                 digest = mix(mix(digest, r.start), r.end);
             }
             return digest;
         }},
    };
    interleave::rounds(state, sides, block_ops(30000, methods));
}

// pc2lineno at the last entry of the last of `methods` methods of `entries` entries each;
// `work` sets the calls per block.
void pcToLine(benchmark::State &state, int methods, int entries, int64_t work) {
    ClassBlock *cb = lines_class(methods, entries);
    Handle *cls = class_object(cb);
    const int32_t pc = last_pc(cb, methods, entries);
    const Stub s = stub("pc2lineno");
    // Called through a pointer as the library's stub is.
    const Stub reference_stub = reference::pc2lineno_stub;
    benchmark::DoNotOptimize(reference_stub);
    const std::vector<interleave::Side> sides = {
        {"library",
         [&](int n) {
             uint64_t digest = 0;
             for (int i = 0; i < n; i++)
                 digest = mix(digest, call(s, cls, pc));
             return digest;
         }},
        {"reference",
         [&](int n) {
             uint64_t digest = 0;
             for (int i = 0; i < n; i++)
                 digest = mix(digest, call(reference_stub, cls, pc));
             return digest;
         }},
    };
    interleave::rounds(state, sides, block_ops(work, methods + entries));
}

// N methods of 50 entries: the covering method is searched for among them.
void PcToLine(benchmark::State &state) {
    pcToLine(state, static_cast<int>(state.range(0)), kEntries, 1000000);
}

// One method of N entries: the entries of its line table are searched.
void PcToLineOneMethod(benchmark::State &state) {
    pcToLine(state, 1, static_cast<int>(state.range(0)), 1000000);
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

#define LINE_SIZES Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->UseManualTime()
// getStackInt of frame N's local 0, through the stub, against the reference's stub with the
// same VM call and walk (arg 1: 0), or against that reference behind the two calls of the
// agent's shape, the stub's call of the reader and the empty start-up call (arg 1: 1);
// interleaved, the library and one reference a run. A thread of 11 frames of one method of 4
// locals.
void GetStackInt(benchmark::State &state) {
    static MethodBlock *m = method(
        define_class({"bench/Frames", "Frames.vorn", {}, {{"f", "(I)V", 0, {0xB1}, {}, {}, 4}}}),
        0);
    std::vector<FrameDef> frames;
    for (uint32_t f = 0; f <= 10; f++)
        frames.push_back({m, 0, {100 + f, 0, 0, 0}});
    Handle *thread = new_thread({true, frames, std::nullopt});
    const int32_t frame = static_cast<int32_t>(state.range(0));
    const auto side = [&](const char *name, Stub s) {
        return interleave::Side{
            name, [thread, frame, s](int n) {
                uint64_t digest = 0;
                for (int i = 0; i < n; i++) {
                    Slot args[4] = {0, handle_slot(thread), static_cast<Slot>(frame), 0};
                    s(args, nullptr);
                    digest = mix(digest, args[0]);
                }
                return digest;
            }};
    };
    static Stub volatile reference_stub = reference::get_stack_int_stub;
    static Stub volatile calling_stub = reference::get_stack_int_calling_stub;
    const Stub against = state.range(1) == 0 ? reference_stub : calling_stub;
    interleave::rounds(state, {side("library", stub("getStackInt")), side("reference", against)},
                       20000);
}

BENCHMARK(GetStackInt)->ArgsProduct({{0, 1, 10}, {0, 1}})->UseManualTime();
BENCHMARK(LineToPc)->LINE_SIZES;
BENCHMARK(PcToLine)->LINE_SIZES;
BENCHMARK(PcToLineOneMethod)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();
BENCHMARK(Agent_getFields);
BENCHMARK(Agent_getMethods);

} // namespace

BENCHMARK_MAIN();
