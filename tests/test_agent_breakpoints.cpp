// Breakpoints and single stepping through the agent's stubs.
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <numeric>
#include <random>
#include <thread>
#include <utility>

#include "agentcall.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace agentcall;

constexpr int kBreakpoint = 202;

// A parameter names a library file in the libraries' folder, or the path of one elsewhere (a
// test build such as the byte-lock agent).
std::string file_of(const std::string &param) {
    const size_t slash = param.rfind('/');
    return slash == std::string::npos ? param : param.substr(slash + 1);
}

std::string dir_of(const std::string &param) {
    const size_t slash = param.rfind('/');
    return slash == std::string::npos ? hostvm::library_dir() : param.substr(0, slash);
}

class Breakpoints : public testing::TestWithParam<std::string> {
  protected:
    Breakpoints() : lib(file_of(GetParam()), dir_of(GetParam())) {
        ClassBlock *cb = define_class({"test/Patched",
                                       "Patched.vorn",
                                       {},
                                       {{"run", "()V", 0, {0x2A, 0xB6, 0x00, 0xB1}, {}, {}, 0},
                                        {"empty", "()V", 0, {}, {}, {}, 0},
                                        {"high", "()V", 0, {0xC9, 0xCB, 0xFF}, {}, {}, 0}}});
        run = method(cb, "run");
        empty = method(cb, "empty");
        high = method(cb, "high");
    }

    uint8_t &byte(int offset) { return run->code.get()[offset]; }
    uint32_t pc(int offset) { return pc_of(run, offset); }

    vmtest::Library lib;
    MethodBlock *run;
    MethodBlock *empty;
    MethodBlock *high;
};

TEST_P(Breakpoints, PlantingReturnsTheOldOpcodeAndRemovingRestoresIt) {
    EXPECT_EQ(set_breakpoint(lib, pc(0)), 0x2A);
    EXPECT_EQ(byte(0), kBreakpoint);
    EXPECT_FALSE(pending());
    clr_breakpoint(lib, pc(0), 0x2A);
    EXPECT_EQ(byte(0), 0x2A);
    EXPECT_FALSE(pending());
}

// Only the byte 202 is a planted breakpoint: the opcodes just below and above it, and the
// highest, are plain ones, planted over and returned whole, never removed.
TEST_P(Breakpoints, OnlyTheBreakpointOpcodeCountsAsPlanted) {
    const struct {
        int offset;
        int opcode;
    } cases[] = {{0, 0xC9}, {1, 0xCB}, {2, 0xFF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opcode);
        uint8_t &at = high->code.get()[c.offset];
        const uint32_t pc = pc_of(high, c.offset);
        clear_pending();
        clr_breakpoint(lib, pc, 0x2A);
        expect_posted(INVALID_PC_EXCEPTION, nullptr);
        EXPECT_EQ(at, c.opcode) << "removing where none is planted leaves the byte";
        clear_pending();
        EXPECT_EQ(set_breakpoint(lib, pc), c.opcode);
        EXPECT_FALSE(pending());
        EXPECT_EQ(at, kBreakpoint);
        clr_breakpoint(lib, pc, c.opcode);
        EXPECT_FALSE(pending());
        EXPECT_EQ(at, c.opcode);
    }
}

TEST_P(Breakpoints, OpcodesAreBytesBothWays) {
    EXPECT_EQ(set_breakpoint(lib, pc(1)), 182) << "0xB6 read unsigned";
    clr_breakpoint(lib, pc(1), 0x1B6);
    EXPECT_EQ(byte(1), 0xB6) << "only the low 8 bits are written";
    EXPECT_EQ(set_breakpoint(lib, pc(2)), 0);
    clr_breakpoint(lib, pc(2), -1);
    EXPECT_EQ(byte(2), 0xFF);
    EXPECT_FALSE(pending());
}

TEST_P(Breakpoints, PlantingTwiceIsRefusedAndKeepsTheFirstOldOpcode) {
    const int old = set_breakpoint(lib, pc(3));
    EXPECT_EQ(old, 0xB1);
    EXPECT_EQ(set_breakpoint(lib, pc(3)), -1);
    expect_posted(INVALID_PC_EXCEPTION, nullptr);
    EXPECT_EQ(byte(3), kBreakpoint);
    clear_pending();
    clr_breakpoint(lib, pc(3), old);
    EXPECT_EQ(byte(3), 0xB1);
    EXPECT_FALSE(pending());
}

TEST_P(Breakpoints, RemovingWhereNoneIsPlantedWritesNothing) {
    clr_breakpoint(lib, pc(0), 0x11);
    expect_posted(INVALID_PC_EXCEPTION, nullptr);
    EXPECT_EQ(byte(0), 0x2A);
}

// Only bytes of a loaded method's bytecode are read or written. Outside it, even a byte that
// holds 0x2A or 202 stays as it is; under AddressSanitizer a stray access to the byte just past
// the code would also be reported.
TEST_P(Breakpoints, PcsOutsideLoadedBytecodeAreRefused) {
    Handle *data = new_byte_array({0x2A, kBreakpoint});
    uint8_t *bytes = array_bytes(data);
    const struct {
        const char *name;
        uint32_t pc;
    } cases[] = {
        {"one before the code", pc(0) - 1},
        {"one past the code", pc(0) + 4},
        {"a method without code", empty->code.addr},
        {"a data byte 0x2A", vm_addr(bytes)},
        {"a data byte 202", vm_addr(bytes + 1)},
        {"a method record", vm_addr(run)},
        {"0", 0},
        {"-1", 0xFFFFFFFFu},
        {"the lowest int", 0x80000000u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_pending();
        EXPECT_EQ(set_breakpoint(lib, c.pc), -1);
        expect_posted(INVALID_PC_EXCEPTION, nullptr);
        clear_pending();
        clr_breakpoint(lib, c.pc, 0x2A);
        expect_posted(INVALID_PC_EXCEPTION, nullptr);
    }
    EXPECT_EQ(bytes[0], 0x2A);
    EXPECT_EQ(bytes[1], kBreakpoint);
    EXPECT_EQ(byte(0), 0x2A);
    EXPECT_EQ(byte(3), 0xB1);
}

TEST_P(Breakpoints, FirstAndLastByteOfTheCodeAreValid) {
    EXPECT_EQ(set_breakpoint(lib, pc(0)), 0x2A);
    EXPECT_EQ(set_breakpoint(lib, pc(3)), 0xB1);
    EXPECT_FALSE(pending());
    // A class loaded later is searched too.
    ClassBlock *late =
        define_class({"test/Late", "Late.vorn", {}, {{"m", "()V", 0, {7}, {}, {}, 0}}});
    EXPECT_EQ(set_breakpoint(lib, pc_of(method(late, 0), 0)), 7);
}

// The agent keeps an index of where loaded code lies; the class table as it is at each call
// decides. A class loaded after the index was built is found; a class taken out of the table
// is refused though its code is still in memory, also when another class took its place (the
// table as long as before, so that the index looks up to date), and that one is found.
TEST_P(Breakpoints, TheClassTableAsItIsNowDecides) {
    EXPECT_EQ(set_breakpoint(lib, pc(0)), 0x2A) << "the index is built";
    clr_breakpoint(lib, pc(0), 0x2A);
    const auto load = [](const char *name, std::vector<uint8_t> code) {
        return define_class(
            {name, "Loaded.vorn", {}, {{"m", "()V", 0, std::move(code), {}, {}, 0}}});
    };
    ClassBlock *loaded = load("test/Loaded", {0x11, 0x12});
    const uint32_t at = pc_of(method(loaded, 0), 1);
    EXPECT_EQ(set_breakpoint(lib, at), 0x12) << "a class loaded between two plants";
    clr_breakpoint(lib, at, 0x12);
    EXPECT_FALSE(pending());
    const auto refused = [&](uint32_t pc, const char *what) {
        clear_pending();
        EXPECT_EQ(set_breakpoint(lib, pc), -1) << what;
        expect_posted(INVALID_PC_EXCEPTION, nullptr);
        clear_pending();
        clr_breakpoint(lib, pc, 0x2A);
        expect_posted(INVALID_PC_EXCEPTION, nullptr);
        clear_pending();
    };

    unload_class(loaded);
    ClassBlock *replacing = load("test/Replacing", {0x21, 0x22});
    refused(at, "a class no longer in the class table, another in its place");
    EXPECT_EQ(vm_ptr<uint8_t>(at)[0], 0x12) << "its code is not written";
    const uint32_t there = pc_of(method(replacing, 0), 0);
    EXPECT_EQ(set_breakpoint(lib, there), 0x21) << "the class in its place";
    clr_breakpoint(lib, there, 0x21);
    EXPECT_FALSE(pending());

    unload_class(replacing);
    refused(there, "a class no longer in the class table");
    refused(at, "nor the first one");
}

// A pc past one method's code and before the next one's (here the first method's line
// table lies between them) is refused, although the method whose code starts just below it
// is loaded.
TEST_P(Breakpoints, PcsBetweenTwoMethodsCodeAreRefused) {
    ClassBlock *cb = define_class({"test/Gapped",
                                   "Gapped.vorn",
                                   {},
                                   {{"a", "()V", 0, {0x2A, 0xB1}, {{0, 1}, {1, 2}}, {}, 0},
                                    {"b", "()V", 0, {0x2A, 0xB1}, {}, {}, 0}}});
    const MethodBlock *a = method(cb, 0);
    const MethodBlock *b = method(cb, 1);
    const uint32_t past_a = pc_of(a, a->codeLength);
    ASSERT_LT(past_a, b->code.addr) << "the fixture needs a gap between the two codes";
    for (const uint32_t at : {past_a, (past_a + b->code.addr) / 2, b->code.addr - 1}) {
        SCOPED_TRACE(at - past_a);
        clear_pending();
        EXPECT_EQ(set_breakpoint(lib, at), -1);
        expect_posted(INVALID_PC_EXCEPTION, nullptr);
    }
    clear_pending();
    EXPECT_EQ(set_breakpoint(lib, pc_of(a, 1)), 0xB1) << "the last byte of the first code";
    EXPECT_EQ(set_breakpoint(lib, pc_of(b, 0)), 0x2A) << "the first byte of the second";
}

// Debugger threads plant and remove in classes of their own while another thread loads
// classes, so that the index is rebuilt under them: every plant in a loaded class succeeds,
// including the loader's own in each class it just loaded.
TEST_P(Breakpoints, PlantersRaceAClassLoader) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    constexpr int kPlanters = 4;
    constexpr int kClasses = 40;
    constexpr int kIterations = 2000;
    std::vector<MethodBlock *> own;
    for (int t = 0; t < kPlanters; t++)
        own.push_back(method(define_class({"test/Own" + std::to_string(t),
                                           "Own.vorn",
                                           {},
                                           {{"m", "()V", 0, {0x2A}, {}, {}, 0}}}),
                             0));
    // The loader starts once every planter plants, and the planters go on until it is done.
    vmtest::RaceWitness plants(kPlanters * 10);
    vmtest::RaceWitness loads(kClasses);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPlanters; t++) {
        threads.emplace_back([&, t] {
            const uint32_t at = pc_of(own[static_cast<size_t>(t)], 0);
            for (int i = 0; i < kIterations || loads.short_of_it(); i++) {
                const int old = set_breakpoint(lib, at);
                clr_breakpoint(lib, at, old);
                failures += old == 0x2A && !pending() ? 0 : 1;
                plants.ran();
            }
        });
    }
    while (plants.short_of_it())
        std::this_thread::yield();
    for (int c = 0; c < kClasses; c++) {
        ClassBlock *cb = define_class({"test/Racing" + std::to_string(c),
                                       "Racing.vorn",
                                       {},
                                       {{"m", "()V", 0, {0x2B}, {}, {}, 0}}});
        const uint32_t at = pc_of(method(cb, 0), 0);
        const int old = set_breakpoint(lib, at);
        clr_breakpoint(lib, at, old);
        failures += old == 0x2B && !pending() ? 0 : 1;
        loads.ran();
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    plants.expect_ran("the planters");
}

// Many threads plant at one pc at once: exactly one gets the old opcode, the others are
// refused; then they all remove at once: exactly one restores it. Meanwhile each plants and
// removes at a pc of its own, never refused. The bytecode ends as it began.
TEST_P(Breakpoints, ConcurrentPlantersAndRemoversEachWinOnce) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    constexpr int kThreads = 8;
    constexpr int kRounds = 60;
    const std::vector<uint8_t> code = {0x2A, 0xB6, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0xB1};
    ClassBlock *cb = define_class(
        {"test/PatchedApart", "Patched.vorn", {}, {{"run", "()V", 0, code, {}, {}, 0}}});
    MethodBlock *apart = method(cb, 0);
    std::barrier sync(kThreads + 1);
    std::atomic<int> planted{0}, refused{0}, removed{0}, wrong{0}, own_refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            const uint32_t own = pc_of(apart, 1 + t);
            for (int r = 0; r < kRounds; r++) {
                sync.arrive_and_wait();
                clear_pending();
                const int old = set_breakpoint(lib, pc(1));
                if (old == 0xB6)
                    planted++;
                else if (old == -1 && vmtest::pending_class() == INVALID_PC_EXCEPTION)
                    refused++;
                else
                    wrong++;
                clear_pending();
                own_refused += set_breakpoint(lib, own) == code[1 + t] ? 0 : 1;
                sync.arrive_and_wait();
                clear_pending();
                clr_breakpoint(lib, pc(1), 0xB6);
                if (!pending())
                    removed++;
                clear_pending();
                clr_breakpoint(lib, own, code[1 + t]);
                own_refused += pending() ? 1 : 0;
                clear_pending();
                sync.arrive_and_wait();
            }
        });
    }
    int bad_rounds = 0;
    for (int r = 0; r < kRounds; r++) {
        sync.arrive_and_wait(); // they plant
        sync.arrive_and_wait(); // they remove
        sync.arrive_and_wait();
        const int p = planted.exchange(0), f = refused.exchange(0), m = removed.exchange(0);
        const bool ok = p == 1 && f == kThreads - 1 && m == 1 && byte(1) == 0xB6;
        bad_rounds += ok ? 0 : 1;
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad_rounds, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(own_refused, 0) << "a thread's own pc was refused";
    EXPECT_EQ(std::vector<uint8_t>(apart->code.get(), apart->code.get() + code.size()), code);
}

// Under steady contention, a thread that planted is the only one that can remove: if two
// planted at once, the second removal finds the byte already restored and is refused.
TEST_P(Breakpoints, UnderContentionOnlyThePlanterRemoves) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    constexpr int kThreads = 8;
    constexpr int kIterations = 20000;
    std::barrier start(kThreads);
    std::atomic<int> plants{0}, lost_removals{0}, wrong_opcodes{0};
    vmtest::RaceWitness refusals(100); // plants refused because another thread had planted
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kIterations || refusals.short_of_it(); i++) {
                clear_pending();
                const int old = set_breakpoint(lib, pc(1));
                if (old == -1) {
                    refusals.ran();
                    continue;
                }
                plants++;
                wrong_opcodes += old == 0xB6 ? 0 : 1;
                clr_breakpoint(lib, pc(1), old);
                lost_removals += pending() ? 1 : 0;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_GT(plants, 0);
    EXPECT_EQ(lost_removals, 0) << "of " << plants << " plants";
    EXPECT_EQ(wrong_opcodes, 0);
    EXPECT_EQ(byte(1), 0xB6);
    refusals.expect_ran("a contending planter");
}

// Threads plant and remove at the neighbouring pcs of one aligned word at once (where the
// processor has no byte compare-and-swap the agent swaps the word): each byte is only ever
// its own opcode or the breakpoint, each plant gets its own opcode back, and each removal
// restores it.
TEST_P(Breakpoints, NeighbouringBytesChangeIndependently) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    ClassBlock *cb = define_class(
        {"test/Word",
         "Word.vorn",
         {},
         {{"four", "()V", 0, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, {}, {}, 0}}});
    MethodBlock *four = method(cb, "four");
    const uint32_t base = pc_of(four, 0);
    const int first = static_cast<int>((4 - (base & 3)) & 3); // the first offset on a word start
    constexpr int kIterations = 5000;
    std::barrier start(4);
    std::atomic<int> wrong{0}, swaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            const uint32_t at = pc_of(four, first + t);
            const int opcode = four->code.get()[first + t];
            start.arrive_and_wait();
            for (int i = 0; i < kIterations; i++) {
                clear_pending();
                wrong += set_breakpoint(lib, at) == opcode ? 0 : 1;
                clr_breakpoint(lib, at, opcode);
                wrong += pending() ? 1 : 0;
                swaps++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(swaps, 4 * kIterations);
    EXPECT_EQ(wrong, 0);
    for (int o = 0; o < 8; o++)
        EXPECT_EQ(four->code.get()[o], 0x10 * (o + 1)) << "offset " << o;
}

TEST_P(Breakpoints, SingleStepStoresTheWordAndTellsTheVm) {
    Handle *thread = new_thread({true, {}, std::nullopt});
    set_single_step(lib, thread, 1);
    EXPECT_EQ(slot(thread, THREAD_SINGLESTEP), 1u);
    set_single_step(lib, thread, 0);
    EXPECT_EQ(slot(thread, THREAD_SINGLESTEP), 0u);
    set_single_step(lib, thread, 2);
    EXPECT_EQ(slot(thread, THREAD_SINGLESTEP), 2u) << "stored as the word it arrives as";
    EXPECT_EQ(single_stepping_calls(), (std::vector<int>{1, 0, 2}));
    EXPECT_FALSE(pending());
}

// Debugger threads may switch one thread's single stepping at once while the VM reads the
// slot: each store is one indivisible word (ThreadSanitizer reports a plain store here).
TEST_P(Breakpoints, SingleStepFromSeveralThreadsAtOnceStoresWholeWords) {
    Handle *thread = new_thread({true, {}, std::nullopt});
    constexpr uint32_t kWords[] = {0x11111111u, 0x22222222u};
    constexpr int kRounds = 2000;
    std::atomic<bool> go{false};
    vmtest::RaceWitness stores(2 * kRounds); // the VM reads on until every store is made
    std::vector<std::thread> setters;
    for (uint32_t w : kWords)
        setters.emplace_back([&, w] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kRounds; i++) {
                set_single_step(lib, thread, w);
                stores.ran();
            }
        });
    go = true;
    int torn = 0;
    for (int i = 0; i < kRounds || stores.short_of_it(); i++) {
        const uint32_t seen = __atomic_load_n(&slot(thread, THREAD_SINGLESTEP), __ATOMIC_RELAXED);
        torn += seen != 0 && seen != kWords[0] && seen != kWords[1];
    }
    for (std::thread &t : setters)
        t.join();
    EXPECT_EQ(torn, 0);
    const uint32_t last = slot(thread, THREAD_SINGLESTEP);
    EXPECT_TRUE(last == kWords[0] || last == kWords[1]) << last;
    EXPECT_EQ(single_stepping_calls().size(), 2u * kRounds);
    stores.expect_ran("the setters");
}

TEST_P(Breakpoints, SingleStepOfANullThreadChangesNothing) {
    set_single_step(lib, nullptr, 1);
    expect_posted(NULL_POINTER_EXCEPTION, nullptr);
    EXPECT_TRUE(single_stepping_calls().empty());
}

// ---- the index of loaded code

// Methods of 4 bytes of code each (0x2A 0 0 0xB1), in classes of 100 beside the loaded ones.
std::vector<MethodBlock *> load_methods(int count, const std::string &prefix) {
    std::vector<MethodBlock *> methods;
    for (int c = 0; count > 0; c++) {
        ClassDef def{prefix + std::to_string(c), "Many.vorn", {}, {}};
        for (int m = 0; m < 100 && count > 0; m++, count--)
            def.methods.push_back(
                {"m" + std::to_string(m), "()V", 0, {0x2A, 0, 0, 0xB1}, {}, {}, 0});
        ClassBlock *cb = define_class(def);
        for (int m = 0; m < cb->methodsCount; m++)
            methods.push_back(method(cb, m));
    }
    return methods;
}

// The methods with code in the class table now.
int methods_with_code() {
    int n = 0;
    for (int c = 0; c < get_nbinclasses(); c++) {
        const ClassBlock *cb = get_binclasses()[c];
        for (int m = 0; m < cb->methodsCount; m++)
            n += cb->methods.get()[m].codeLength > 0 ? 1 : 0;
    }
    return n;
}

// Planting and removing at the first and the last byte of every method's code: the pairs
// refused, or that the index did not answer alone (it reads the class table once a call; the
// slow path twice).
int refused_pairs(const vmtest::Library &lib, const std::vector<MethodBlock *> &methods,
                  int *slow = nullptr) {
    if (slow != nullptr)
        *slow = 0;
    int refused = 0;
    for (const MethodBlock *mb : methods) {
        for (const int32_t offset : {0, mb->codeLength - 1}) {
            const uint32_t at = pc_of(mb, offset);
            const uint8_t before = vm_ptr<uint8_t>(at)[0];
            clear_pending();
            const int reads = class_table_reads_on_this_thread();
            const int old = set_breakpoint(lib, at);
            clr_breakpoint(lib, at, old);
            if (slow != nullptr)
                *slow += class_table_reads_on_this_thread() - reads == 2 ? 0 : 1;
            refused += old == before && !pending() && vm_ptr<uint8_t>(at)[0] == before ? 0 : 1;
        }
    }
    return refused;
}

// The VM may place code in any order: the index sorts what it lists, whatever the order (a
// host VM lays code out as it loads classes, so the order is made here by handing the methods
// each other's code). Enough methods that the index outgrows its first room.
TEST_P(Breakpoints, CodeInAnyOrderIsFound) {
    const Mark before = mark();
    const std::vector<MethodBlock *> methods = load_methods(3000, "test/Ordered");
    std::vector<std::pair<VmPtr<uint8_t>, int32_t>> codes;
    for (const MethodBlock *mb : methods)
        codes.emplace_back(mb->code, mb->codeLength);
    const size_t n = codes.size();
    const struct {
        const char *name;
        std::function<size_t(size_t)> code_of; // method i gets code code_of(i)
    } orders[] = {
        {"reversed", [&](size_t i) { return n - 1 - i; }},
        {"organ pipe", [&](size_t i) { return i % 2 == 0 ? i / 2 : n - 1 - i / 2; }},
        {"sawtooth",
         [&](size_t i) { return (i % 7) * (n / 7) + i / 7 < n ? (i % 7) * (n / 7) + i / 7 : i; }},
        {"every code twice", [&](size_t i) { return i & ~size_t{1}; }},
        {"shuffled",
         [&](size_t i) {
             static std::vector<size_t> p;
             if (p.size() != n) {
                 p.resize(n);
                 std::iota(p.begin(), p.end(), size_t{0});
                 std::shuffle(p.begin(), p.end(), std::mt19937(25));
             }
             return p[i];
         }},
        {"in order again", [&](size_t i) { return i; }},
    };
    for (const auto &order : orders) {
        SCOPED_TRACE(order.name);
        for (size_t i = 0; i < n; i++) {
            methods[i]->code = codes[order.code_of(i)].first;
            methods[i]->codeLength = codes[order.code_of(i)].second;
        }
        // A class loaded makes the table longer: the next call rebuilds the index.
        define_class({std::string("test/After ") + order.name, "Ordered.vorn", {}, {}});
        EXPECT_EQ(refused_pairs(lib, {methods[0]}), 0);
        int slow = 0;
        EXPECT_EQ(refused_pairs(lib, methods, &slow), 0);
        EXPECT_EQ(slow, 0) << "pairs the index did not answer";
        clear_pending();
        EXPECT_EQ(set_breakpoint(lib, pc_of(methods.back(), 4) + 4096), -1) << "past every code";
        expect_posted(INVALID_PC_EXCEPTION, nullptr);
    }
    clear_pending();
    release(before);
}

// A class replaced in place (another class at its place in the table, the table as long as
// before, so the index looks up to date): its code refused, the new one's found, also at the
// table's last place; the index's entries of the old class are confirmed against the new one,
// which may have fewer methods (one whose record lies just past the new method array, where
// an unchecked read would find it) or a method whose code length is negative.
TEST_P(Breakpoints, AClassReplacedInPlaceIsConfirmedAgainstTheNewOne) {
    const Mark before = mark();
    const auto two_methods = [](const char *name) {
        return define_class(
            {name,
             "Replaced.vorn",
             {},
             {{"a", "()V", 0, {0x2A, 0xB1}, {}, {}, 0}, {"b", "()V", 0, {0x2B, 0xB1}, {}, {}, 0}}});
    };
    const struct {
        const char *name;
        std::function<void(ClassBlock *)> change; // made to the new class
        int accepted_b;                           // of the new class's method b's first byte
    } cases[] = {
        {"the same shape", [](ClassBlock *) {}, 0x2B},
        {"a method fewer, its record just past the array",
         [](ClassBlock *cb) { cb->methodsCount = 1; }, -1},
        {"method b's code length -1", [](ClassBlock *cb) { cb->methods.get()[1].codeLength = -1; },
         -1},
        {"method b's code length 0", [](ClassBlock *cb) { cb->methods.get()[1].codeLength = 0; },
         -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClassBlock *old = two_methods("test/Old");
        ASSERT_EQ(get_binclasses()[get_nbinclasses() - 1].get(), old) << "at the last place";
        const uint32_t old_b = pc_of(method(old, 1), 0);
        EXPECT_EQ(set_breakpoint(lib, old_b), 0x2B) << "the index lists the old class";
        clr_breakpoint(lib, old_b, 0x2B);
        unload_class(old);
        ClassBlock *replacing = two_methods("test/New");
        c.change(replacing);
        ASSERT_EQ(get_binclasses()[get_nbinclasses() - 1].get(), replacing);
        const uint32_t new_a = pc_of(method(replacing, 0), 0);
        const uint32_t new_b = pc_of(method(replacing, 1), 0);
        for (const auto &[at, expected] : {std::pair{old_b, -1},
                                           {new_b, c.accepted_b},
                                           {new_b + 1, c.accepted_b < 0 ? -1 : 0xB1},
                                           {new_a, 0x2A},
                                           {old_b, -1},
                                           {new_b + 0x1000, -1}}) {
            clear_pending();
            const int old_opcode = set_breakpoint(lib, at);
            EXPECT_EQ(old_opcode, expected) << std::hex << at;
            if (old_opcode >= 0)
                clr_breakpoint(lib, at, old_opcode);
            else
                expect_posted(INVALID_PC_EXCEPTION, nullptr);
        }
        clear_pending();
        unload_class(replacing);
    }
    release(before);
}

// The index holds every method the VM loads: at exactly one more than a room of the index
// (the first room, and 2^18, the static capacity it once had), every method is found, and a
// pc past them all is refused; under AddressSanitizer a read past the index would be reported.
TEST_P(Breakpoints, EveryMethodIsFoundAtOneMoreThanARoom) {
    for (const int total : {1025, (1 << 18) + 1}) {
        SCOPED_TRACE(total);
        const Mark before = mark();
        const int more = total - methods_with_code();
        if (more <= 0 && total < (1 << 18))
            continue; // already past it (the table of this process is larger)
        ASSERT_GT(more, 0);
        const std::vector<MethodBlock *> methods = load_methods(more, "test/Room");
        ASSERT_EQ(methods_with_code(), total);
        const std::vector<MethodBlock *> ends = {methods.front(), methods[methods.size() / 2],
                                                 methods.back()};
        EXPECT_EQ(refused_pairs(lib, ends), 0);
        clear_pending();
        EXPECT_EQ(set_breakpoint(lib, pc_of(methods.back(), 4)), -1) << "one past the last";
        expect_posted(INVALID_PC_EXCEPTION, nullptr);
        clear_pending();
        release(before);
    }
}

// A child forked while another thread is inside the index's lock (held at its read of the
// class table, deciding a refusal) can plant, remove, refuse and rebuild the index, and exit:
// the lock its parent's thread held is not waited for.
TEST_P(Breakpoints, AChildForkedWhileAnotherThreadHoldsTheIndexUsesItAndExits) {
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    EXPECT_EQ(set_breakpoint(lib, pc(0)), 0x2A) << "the index is built";
    clr_breakpoint(lib, pc(0), 0x2A);
    const uint32_t refused = pc(0) + 4;
    hold_class_table_read(2); // the first read is the lookup's, the second the lock holder's
    std::thread holder([&] {
        clear_pending();
        set_breakpoint(lib, refused);
    });
    const bool inside = vmtest::wait_until(class_table_held, std::chrono::seconds(10));
    const int status =
        inside ? vmtest::run_isolated(
                     [&] {
                         VM_CHILD_CHECK(set_breakpoint(lib, pc(0)) == 0x2A);
                         clr_breakpoint(lib, pc(0), 0x2A);
                         VM_CHILD_CHECK(!pending() && byte(0) == 0x2A);
                         VM_CHILD_CHECK(set_breakpoint(lib, refused) == -1);
                         VM_CHILD_CHECK(vmtest::pending_class() == INVALID_PC_EXCEPTION);
                         clear_pending();
                         ClassBlock *late = define_class(
                             {"test/InChild", "Child.vorn", {}, {{"m", "()V", 0, {7}, {}, {}, 0}}});
                         VM_CHILD_CHECK(set_breakpoint(lib, pc_of(method(late, 0), 0)) == 7);
                         return 0;
                     },
                     20)
               : -2;
    release_class_table();
    holder.join();
    ASSERT_TRUE(inside) << "the other thread never reached the class table under the lock";
    EXPECT_EQ(status, 0) << "-1: the child hung";
    clear_pending();
}

INSTANTIATE_TEST_SUITE_P(Builds, Breakpoints, testing::ValuesIn(vmtest::builds("dbgagent")));
// The read-test-store under the spin lock that a processor without compare-and-swap takes
// (SPARC V8's swap; an exchange here), through every case above, the contention
// cases among them.
INSTANTIATE_TEST_SUITE_P(ByteLock, Breakpoints, testing::Values(std::string(VN_BYTELOCK_AGENT)));
// The compare-and-swap of the aligned word that holds the byte, as on RISC-V.
INSTANTIATE_TEST_SUITE_P(WordSwap, Breakpoints, testing::Values(std::string(VN_WORDCAS_AGENT)));
#if defined(VN_SPARC_V8_AGENT)
// The agent built for SPARC V8: the same cases with the real swap lock.
INSTANTIATE_TEST_SUITE_P(SparcV8, Breakpoints, testing::Values(std::string(VN_SPARC_V8_AGENT)));
#endif

// The lock build calls this while it holds the breakpoint lock: armed, it tells the test
// and waits until released.
std::atomic<bool> hold_armed{false}, lock_held{false}, lock_released{false};
std::atomic<int> holds{0};

} // namespace

extern "C" void vn_breakpoint_lock_held() {
    if (!hold_armed)
        return;
    holds++;
    lock_held = true;
    while (!lock_released)
        std::this_thread::yield();
}

namespace {

// A child forked while another thread holds the breakpoint lock (SPARC V8's) plants and
// removes a breakpoint and exits: the lock left held by a thread the child does not have is
// taken over, not waited for.
TEST(BreakpointLock, ChildForkedWhileAnotherThreadHoldsItUsesTheAgent) {
    vmtest::Library lib(file_of(VN_BYTELOCK_AGENT), dir_of(VN_BYTELOCK_AGENT));
    ClassBlock *cb = define_class({"test/Forked",
                                   "Forked.vorn",
                                   {},
                                   {{"run", "()V", 0, {0x2A, 0xB6, 0x00, 0xB1}, {}, {}, 0}}});
    MethodBlock *run = method(cb, "run");
    hold_armed = true;
    std::thread holder([&] { set_breakpoint(lib, pc_of(run, 0)); });
    for (int i = 0; i < 600000 && !lock_held; i++)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(lock_held) << "the planting thread never took the lock";
    const int status = vmtest::run_isolated(
        [&] {
            hold_armed = false;
            const int old = set_breakpoint(lib, pc_of(run, 1));
            clr_breakpoint(lib, pc_of(run, 1), old);
            return old == 0xB6 && !pending() && run->code.get()[1] == 0xB6 ? 0 : 1;
        },
        120);
    lock_released = true;
    holder.join();
    EXPECT_EQ(status, 0) << "-1: the child hung on the lock";
    EXPECT_EQ(holds, 1) << "the fork happened while the lock was held";
    EXPECT_EQ(run->code.get()[0], kBreakpoint);
}

} // namespace
