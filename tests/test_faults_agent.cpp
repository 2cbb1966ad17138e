// Fault injection over every agent operation, through the host VM's seams.
//
// For each operation and each of the three countdown seams (ArrayAlloc, the constructors,
// FindClass) the walk fails the k-th call for k = 0, 1, ... until the operation returns
// without reaching the armed call. Every call that failed must give what the operation's
// failure table says (the exception, once; the neutral or the partly filled result), every
// call that did not must give exactly what an unarmed call gives, and no call may change VM
// memory the operation does not own: bytecode, records, locals, object data. The number of
// failure points each operation has is part of the table, so an allocation or a constructor
// call the operation should not make is caught too.
#include <cstring>
#include <functional>
#include <set>

#include "agentcall.h"
#include "faults.h"
#include "nativeslist.h"
#include "render.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using agentcall::kNoMemory;
using agentcall::kNull;
using agentcall::Posts;

// ---- the scene the operations run on -----------------------------------------------------

// Bytes of VM memory an operation must leave alone, copied so they can be compared and put
// back between calls.
class Snapshot {
  public:
    void add(const void *at, size_t bytes) {
        if (bytes == 0)
            return; // an empty table may have no address at all
        const auto *p = static_cast<const uint8_t *>(at);
        regions_.push_back({p, std::vector<uint8_t>(p, p + bytes)});
    }
    // The addresses whose bytes differ from the copy.
    std::set<const uint8_t *> changed() const {
        std::set<const uint8_t *> out;
        for (const Region &r : regions_) {
            for (size_t i = 0; i < r.bytes.size(); i++) {
                if (r.at[i] != r.bytes[i])
                    out.insert(r.at + i);
            }
        }
        return out;
    }
    void restore() const {
        for (const Region &r : regions_)
            std::memcpy(const_cast<uint8_t *>(r.at), r.bytes.data(), r.bytes.size());
    }

  private:
    struct Region {
        const uint8_t *at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Region> regions_;
};

// Slot-table order of test/Faults; slot 1 is a gap.
enum { COUNT, GAP, TOTAL, NAME, CODES, FLAG, RATIO, SCALE };

// One class with fields of every kind the getters read, three methods (one with line and
// local tables, one without, one whose first byte is a planted breakpoint), an instance, a
// thread stopped in a method frame above a native frame and a frame without tables, and an
// exception whose backtrace runs through the methods.
struct Scene {
    ClassBlock *cb;
    MethodBlock *run, *helper, *planted;
    Handle *cls, *obj, *thread, *exception, *args;
    Snapshot memory;

    Scene() {
        cb = define_class(
            {"test/Faults",
             "Faults.vorn",
             {{"count", "I", 0, 0},
              {"", "", 0, 0},
              {"total", "J", ACC_STATIC, (1ull << 40) | 5},
              {"name", "Lvorn/lang/String;", 0, 0},
              {"codes", "[I", 0, 0},
              {"flag", "Z", 0, 0},
              {"ratio", "F", 0, 0},
              {"scale", "D", ACC_STATIC, 0x3FF8000000000000ull}},
             {{"run",
               "(I)V",
               0,
               {0x2A, 0x1B, 0x3C, 0xB1, 0x10, 0x05, 0xB1, 0x00},
               {{0, 10}, {3, 11}, {6, 12}},
               {{0, 8, "this", "Ltest/Faults;", 0}, {2, 4, "n", "I", 1}, {5, 3, "w", "J", 2}},
               4},
              {"helper", "()V", 0, {0xB1, 0x00, 0x00, 0x00}, {}, {}, 1},
              {"planted", "()V", 0, {0xCA, 0xB1}, {{0, 3}}, {}, 0}}});
        run = method(cb, "run");
        helper = method(cb, "helper");
        planted = method(cb, "planted");
        cls = class_object(cb);
        obj = new_object(cb);
        set_int(obj, "count", 7);
        set_ref(obj, "name", new_string("seven"));
        set_ref(obj, "codes", new_int_array({1, 2, 3}));
        set_int(obj, "flag", 1);
        set_float(obj, "ratio", 0.25f);
        thread =
            new_thread({true,
                        {{run, 3, {vm_addr(obj), 5, 0, 9}}, {nullptr, 0, {}}, {helper, 0, {0}}},
                        SysThreadDef{1, 0, false}});
        exception = new_exception("test/Failure", {pc_of(run, 3), 0, pc_of(helper, 0)},
                                  std::string("boom"));
        args = new_array(T_CLASS, 0, find_class("vorn/lang/String"));
        register_static("test/Faults", "main", "([Lvorn/lang/String;)V",
                        [](Handle *) { return 0; });
        makeslottable(cb); // built before the snapshot: the first build writes the ClassBlock
        watch();
    }

    // The extent of an instance's data: up to the end of its last instance field.
    size_t instance_bytes() const {
        size_t end = 0;
        for (int s = 0; s < cb->slotTableSize; s++) {
            const FieldBlock *fb = cb->slotTable.get()[s];
            if (fb != nullptr && (fb->access & ACC_STATIC) == 0)
                end = std::max<size_t>(end, fb->value + 4);
        }
        return end;
    }

    // Everything the operations read; only the breakpoint and single-step operations may
    // change any of it, and only where their rows say.
    void watch() {
        memory.add(cb, sizeof(ClassBlock));
        memory.add(cb->methods.get(), sizeof(MethodBlock) * cb->methodsCount);
        for (int i = 0; i < cb->methodsCount; i++) {
            const MethodBlock *m = method(cb, i);
            memory.add(m->code.get(), static_cast<size_t>(m->codeLength));
            memory.add(m->lineTable.get(), sizeof(LineNumberEntry) * m->lineTableLength);
            memory.add(m->localVarTable.get(), sizeof(LocalVarEntry) * m->localVarTableLength);
        }
        const int size = cb->slotTableSize;
        memory.add(cb->slotTable.get(), sizeof(VmPtr<FieldBlock>) * size);
        for (int s = 0; s < size; s++) {
            if (const FieldBlock *fb = cb->slotTable.get()[s])
                memory.add(fb, sizeof(FieldBlock));
        }
        memory.add(static_addr(cb, "total"), 8);
        memory.add(static_addr(cb, "scale"), 8);
        memory.add(object_slots(obj), instance_bytes());
        memory.add(object_slots(thread), 4 * 6);
        memory.add(thread_ee(thread), sizeof(ExecEnv));
        memory.add(thread_sys(thread), sizeof(SysThread));
        for (int n = 0; n < 3; n++) {
            const VmFrame *f = thread_frame(thread, n);
            memory.add(f, sizeof(VmFrame));
            const int locals = f->currentMethod != nullptr ? f->currentMethod->nlocals : 0;
            memory.add(f->locals.get(), 4 * locals);
        }
        memory.add(object_slots(exception), 4 * 2);
        Handle *backtrace = slot_ref(exception, EXC_BACKTRACE);
        memory.add(array_words(backtrace), 4 * array_count(backtrace));
    }
};

Scene &scene() {
    static Scene *s = new Scene;
    return *s;
}

// ---- the operations -----------------------------------------------------------------------

struct Outcome {
    Slot slots[4];
    Posts posted;

    Handle *ref() const { return slot_handle(slots[0]); }
};

// The failure points of an operation: how many calls of each seam it makes on its way.
struct Points {
    int allocations = 0, constructors = 0, find_classes = 0;

    int of(Call p) const {
        return p == Call::ArrayAlloc                 ? allocations
               : p == Call::execute_vorn_constructor ? constructors
                                                     : find_classes;
    }
};

// Checks the outcome of a call whose k-th call of seam p failed. `complete` is what an
// unarmed call returns.
using FailedCheck = std::function<void(Call p, int k, const Outcome &got, const Outcome &complete)>;

// The arguments of an operation: numbers, or the scene's things by these names (a pc as
// RUN_PC or PLANTED_PC plus the offset in that method's code).
constexpr int64_t kThing = int64_t{1} << 32;
enum : int64_t {
    OBJ = kThing,
    CLS = 2 * kThing,
    THREAD = 3 * kThing,
    EXCEPTION = 4 * kThing,
    ARGS = 5 * kThing,
    RUN_PC = 6 * kThing,
    PLANTED_PC = 7 * kThing,
};

Slot resolve(int64_t arg, const Scene &s) {
    switch (arg / kThing * kThing) {
    case OBJ:
        return handle_slot(s.obj);
    case CLS:
        return handle_slot(s.cls);
    case THREAD:
        return handle_slot(s.thread);
    case EXCEPTION:
        return handle_slot(s.exception);
    case ARGS:
        return handle_slot(s.args);
    case RUN_PC:
        return pc_of(s.run, static_cast<int32_t>(arg - RUN_PC));
    case PLANTED_PC:
        return pc_of(s.planted, static_cast<int32_t>(arg - PLANTED_PC));
    default:
        return static_cast<Slot>(arg);
    }
}

// The bytes an operation is there to change.
using Writes = std::set<const uint8_t *> (*)(const Scene &);

std::set<const uint8_t *> single_step_slot(const Scene &s) {
    const auto *at = reinterpret_cast<const uint8_t *>(&object_slots(s.thread)[THREAD_SINGLESTEP]);
    return {at, at + 1, at + 2, at + 3};
}
std::set<const uint8_t *> run_opcode_3(const Scene &s) {
    return {s.run->code.get() + 3};
}
std::set<const uint8_t *> planted_opcode(const Scene &s) {
    return {s.planted->code.get()};
}

struct Op {
    std::string method;
    std::vector<int64_t> args;
    char result; // 'L' a Handle, 'I' an int, 'J' a long, 'F' a float, 'V' none
    Points points = {};
    FailedCheck failed = nullptr;
    Writes writes = nullptr;
    std::string variant = ""; // which of several rows of one method

    std::string name() const { return variant.empty() ? method : method + "_" + variant; }
    std::string stub() const {
        const bool handler = method == "setBreakpoint" || method == "clrBreakpoint";
        return std::string("Vorn_zel_tools_debug_") + (handler ? "BreakpointHandler_" : "Agent_") +
               method + "_stub";
    }
};

// gtest names a failing case by its parameters: the operation's name says enough.
void PrintTo(const Op &op, std::ostream *os) {
    *os << op.name();
}

int width(char result) {
    return result == 'V' ? 0 : result == 'J' ? 2 : 1;
}

std::string rendered(const Op &op, const Outcome &o) {
    if (op.result == 'V')
        return "none";
    if (op.result == 'J')
        return std::to_string(uint64_t{o.slots[0]} << 32 | o.slots[1]);
    return render::word(&o.slots[0], op.result, render::kDepth);
}

Outcome call(const vmtest::Library &lib, const Op &op) {
    static Handle *receiver = new_object("zel/tools/debug/Agent");
    Outcome o{};
    o.slots[0] = handle_slot(receiver);
    for (size_t i = 0; i < op.args.size(); i++)
        o.slots[1 + i] = resolve(op.args[i], scene());
    const std::string stub = op.stub();
    Slot *end = lib.call(stub.c_str(), o.slots);
    EXPECT_EQ(end - o.slots, width(op.result)) << stub;
    o.posted = vmtest::posted_texts();
    return o;
}

// What the failure tables give for the operations with allocation or construction steps.

// getClasses, getSlotSignature, lineno2pc: the posted exception and null.
FailedCheck null_with(std::string exception) {
    return [exception](Call, int, const Outcome &got, const Outcome &) {
        EXPECT_EQ(got.posted, Posts{exception});
        EXPECT_EQ(got.ref(), nullptr);
    };
}

// getMethods, getFields: no list without its array or any of its Field objects; without the
// Field class the list is whole and only its element class is missing.
void listing_failed(Call p, int, const Outcome &got, const Outcome &complete) {
    if (p == Call::FindClass) {
        EXPECT_EQ(got.posted, Posts{});
        std::string expected = render::ref(complete.ref());
        const std::string of = " of zel/tools/debug/Field";
        ASSERT_EQ(expected.substr(expected.size() - of.size()), of);
        expected.replace(expected.size() - of.size(), of.size(), " of null");
        EXPECT_EQ(render::ref(got.ref()), expected);
        return;
    }
    EXPECT_EQ(got.posted, Posts{p == Call::ArrayAlloc ? kNoMemory : kNull});
    EXPECT_EQ(got.ref(), nullptr);
}

// getStackFrame: constructor call 0 makes the StackFrame (null without it); the allocation
// makes the LocalVariable array, constructor call k > 0 its (k-1)-th element. After a post
// nothing more is written: the frame's other slots are as complete, the array absent or
// filled up to the element that could not be made, and null from there on.
void stack_frame_failed(Call p, int k, const Outcome &got, const Outcome &complete) {
    ASSERT_NE(p, Call::FindClass);
    const bool no_memory = p == Call::ArrayAlloc;
    EXPECT_EQ(got.posted, Posts{no_memory ? kNoMemory : kNull});
    if (p == Call::execute_vorn_constructor && k == 0) {
        EXPECT_EQ(got.ref(), nullptr);
        return;
    }
    ASSERT_NE(got.ref(), nullptr) << "the partly filled StackFrame";
    std::vector<std::string> expected = render::fields(complete.ref());
    const std::vector<std::string> fields = render::fields(got.ref());
    ASSERT_EQ(fields.size(), 7u);
    ASSERT_EQ(expected.size(), 7u);
    if (no_memory) {
        expected[6] = "localVariables=null";
    } else {
        Handle *all = slot_ref(complete.ref(), SF_LOCAL_VARIABLES);
        Handle *made = slot_ref(got.ref(), SF_LOCAL_VARIABLES);
        ASSERT_NE(made, nullptr);
        ASSERT_EQ(array_count(made), array_count(all));
        for (uint32_t i = 0; i < array_count(all); i++) {
            SCOPED_TRACE("LocalVariable " + std::to_string(i));
            EXPECT_EQ(render::ref(vm_ptr<Handle>(array_words(made)[i])),
                      i + 1 < static_cast<uint32_t>(k)
                          ? render::ref(vm_ptr<Handle>(array_words(all)[i]))
                          : "null");
        }
        EXPECT_EQ(array_words(made)[array_count(made)], vm_addr(object_class()));
        expected[6] = fields[6]; // compared element by element above
    }
    EXPECT_EQ(fields, expected);
}

FailedCheck never() {
    return [](Call p, int k, const Outcome &, const Outcome &) {
        ADD_FAILURE() << "no failure point expected, but " << call_name(p) << " call " << k
                      << " was reached";
    };
}

std::vector<Op> operations() {
    std::vector<Op> ops = {
        {"objectId", {OBJ}, 'I'},
        {"runMain", {CLS, ARGS}, 'V'},
        {"getClasses", {}, 'L', {1, 0, 0}, null_with(kNoMemory)},
        {"getMethods", {CLS}, 'L', {1, 3, 1}, listing_failed},
        // Seven Field objects: the slot table's gap gets none.
        {"getFields", {CLS}, 'L', {1, 7, 1}, listing_failed},
        {"getSlotSignature", {OBJ, CODES}, 'L', {1, 0, 0}, null_with(kNoMemory)},
        {"getSlotObject", {OBJ, NAME}, 'L'},
        {"getSlotArray", {OBJ, CODES}, 'L'},
        {"getSlotArraySize", {OBJ, CODES}, 'I'},
        {"getSlotBoolean", {OBJ, FLAG}, 'I'},
        {"getSlotInt", {OBJ, COUNT}, 'I'},
        {"getSlotLong", {CLS, TOTAL}, 'J'},
        {"getSlotFloat", {OBJ, RATIO}, 'F'},
        {"getSlotFloat", {CLS, SCALE}, 'F', {}, nullptr, nullptr, "double"},
        {"lineno2pc", {CLS, 11}, 'L', {0, 1, 0}, null_with(kNull)},
        {"lineno2pc", {CLS, 99}, 'L', {}, nullptr, nullptr, "missing_line"},
        {"pc2lineno", {CLS, RUN_PC + 4}, 'I'},
        {"method2pc", {CLS, 1}, 'I'},
        {"getThreadStatus", {THREAD}, 'I'},
        // One StackFrame, one array, a LocalVariable per entry of the local table.
        {"getStackFrame", {THREAD, 0}, 'L', {1, 4, 0}, stack_frame_failed, nullptr, "method"},
        {"getStackFrame", {THREAD, 1}, 'L', {1, 1, 0}, stack_frame_failed, nullptr, "native"},
        {"getStackFrame", {THREAD, 2}, 'L', {1, 1, 0}, stack_frame_failed, nullptr, "no_tables"},
        {"getStackObject", {THREAD, 0, 0}, 'L'},
        {"getStackBoolean", {THREAD, 0, 1}, 'I'},
        {"getStackInt", {THREAD, 0, 1}, 'I'},
        {"getStackLong", {THREAD, 0, 2}, 'J'},
        {"getStackFloat", {THREAD, 0, 2}, 'F'},
        {"exceptionStackTrace", {EXCEPTION}, 'L'},
        {"setSingleStep", {THREAD, 1}, 'V', {}, nullptr, single_step_slot},
        {"setBreakpoint", {RUN_PC + 3}, 'I', {}, nullptr, run_opcode_3},
        {"clrBreakpoint", {PLANTED_PC, 0x2A}, 'V', {}, nullptr, planted_opcode},
    };
    for (Op &op : ops) {
        if (!op.failed)
            op.failed = never();
    }
    return ops;
}

// ---- the walk -------------------------------------------------------------------------------

class AgentFaults : public testing::TestWithParam<std::tuple<std::string, Op>> {
  protected:
    AgentFaults() : lib(std::get<0>(GetParam())) {}

    const Op &op() const { return std::get<1>(GetParam()); }

    // One call on the scene as it was set up, with the seams as armed; then the scene is
    // put back, after checking that the call wrote nothing it should not have.
    Outcome call_once() {
        Scene &s = scene();
        clear_pending();
        const Outcome o = call(lib, op());
        const std::set<const uint8_t *> allowed =
            op().writes != nullptr ? op().writes(s) : std::set<const uint8_t *>{};
        for (const uint8_t *at : s.memory.changed()) {
            EXPECT_TRUE(allowed.count(at) != 0)
                << op().name() << " changed the byte at 0x" << std::hex << vm_addr(at);
        }
        s.memory.restore();
        return o;
    }

    vmtest::Library lib;
};

TEST_P(AgentFaults, EveryFailurePointGivesItsOutcome) {
    const Outcome complete = call_once();
    const std::string complete_text = rendered(op(), complete);
    ASSERT_EQ(complete.posted, Posts{}) << "the unarmed call fails: " << complete_text;

    constexpr int kLimit = 64;
    for (const Call p : faults::kVmFailurePoints) {
        Outcome got;
        const int points = faults::walk_failure_points(
            p, kLimit, nullptr, [&] { got = call_once(); },
            [&](int k, bool reached) {
                if (!reached) {
                    EXPECT_EQ(got.posted, Posts{});
                    EXPECT_EQ(rendered(op(), got), complete_text) << "unlike an unarmed call";
                    return;
                }
                op().failed(p, k, got, complete);
            });
        EXPECT_EQ(points, op().points.of(p)) << "failure points of " << call_name(p);
    }
}

// The walk's operations are every native method the agent implements, and nothing else.
TEST(AgentFaultsTable, NamesEveryNativeMethodOfTheAgent) {
    const natives::List list = natives::read(VN_AGENT_NATIVES);
    ASSERT_TRUE(list.read) << VN_AGENT_NATIVES;
    std::set<std::string> named;
    for (const Op &op : operations())
        named.insert(op.method);
    EXPECT_EQ(named, natives::own_methods(list));
}

std::string case_name(const testing::TestParamInfo<std::tuple<std::string, Op>> &info) {
    const std::string build = vmtest::is_debug(std::get<0>(info.param)) ? "debug" : "trimmed";
    return build + "_" + std::get<1>(info.param).name();
}

INSTANTIATE_TEST_SUITE_P(Operations, AgentFaults,
                         testing::Combine(testing::ValuesIn(vmtest::builds("dbgagent")),
                                          testing::ValuesIn(operations())),
                         case_name);

} // namespace
