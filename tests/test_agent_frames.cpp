// Stack frame inspection through the agent's stubs: getStackFrame with its StackFrame and
// LocalVariable objects, and the getStack functions that read a frame's locals.
#include <climits>
#include <cstring>

#include "agentcall.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace agentcall;
using vmtest::double_bits;
using vmtest::float_bits;

// A class of two methods and a thread of three frames:
//   frame 0  inner, pc offset 12, locals {2, 1, 2, 1.5 (two Slots)}
//   frame 1  a native method frame
//   frame 2  outer, pc offset 3, locals {a string, 2.5f, 0}; no local-variable table
class Frames : public testing::TestWithParam<std::string> {
  protected:
    Frames() : lib(GetParam()) {
        cb = define_class({"test/Frames",
                           "Frames.vorn",
                           {},
                           {{"inner",
                             "(IJD)V",
                             0,
                             std::vector<uint8_t>(20, 0x00),
                             {{0, 10}, {8, 11}},
                             {{10, 5, "i", "I", 0}, {0, 20, "l", "J", 1}, {0, 20, "d", "D", 3}},
                             5},
                            {"outer", "()V", 0, std::vector<uint8_t>(4, 0x00), {}, {}, 3}}});
        inner = method(cb, "inner");
        outer = method(cb, "outer");
        text = new_string("held");
        const uint64_t d = double_bits(1.5);
        thread = new_thread(
            {true,
             {{inner, 12, {2, 1, 2, static_cast<uint32_t>(d >> 32), static_cast<uint32_t>(d)}},
              {nullptr, 0, {}},
              {outer, 3, {vm_addr(text), float_bits(2.5f), 0}}},
             std::nullopt});
    }

    Handle *thread_at(MethodBlock *m, int32_t pc_offset) {
        return new_thread({true, {{m, pc_offset, {}}}, std::nullopt});
    }

    static std::string str(Handle *obj, int n) { return string_value(slot_ref(obj, n)); }

    vmtest::Library lib;
    ClassBlock *cb;
    MethodBlock *inner;
    MethodBlock *outer;
    Handle *text;
    Handle *thread;
};

TEST_P(Frames, FrameNumbersCountOutwardFromTheInnermost) {
    const struct {
        int32_t frame;
        const char *method; // "" for the native frame, null for none
        int32_t pc_offset;
    } cases[] = {
        {0, "inner", 12}, {-1, "inner", 12}, {INT_MIN, "inner", 12}, {1, "", -1},
        {2, "outer", 3},  {3, nullptr, 0},   {INT_MAX, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        clear_pending();
        Handle *sf = get_stack_frame(lib, thread, c.frame);
        if (c.method == nullptr) {
            EXPECT_EQ(sf, nullptr);
            expect_posted(NULL_POINTER_EXCEPTION, nullptr);
            continue;
        }
        ASSERT_NE(sf, nullptr);
        EXPECT_FALSE(pending());
        EXPECT_EQ(str(sf, SF_METHOD_NAME), c.method);
        EXPECT_EQ(static_cast<int32_t>(slot(sf, SF_PC_OFFSET)), c.pc_offset);
    }
}

TEST_P(Frames, MethodFrameDescribesItsClassMethodPcLineAndLocals) {
    Handle *sf = get_stack_frame(lib, thread, 0);
    ASSERT_NE(sf, nullptr);
    EXPECT_FALSE(pending());
    EXPECT_EQ(slot(sf, SF_DECLARING_CLASS), vm_addr(class_object(cb)));
    EXPECT_EQ(str(sf, SF_CLASS_NAME), "test.Frames");
    EXPECT_EQ(str(sf, SF_METHOD_NAME), "inner");
    EXPECT_EQ(str(sf, SF_SOURCE_NAME), "Frames.vorn");
    EXPECT_EQ(slot(sf, SF_PC_OFFSET), 12u);
    EXPECT_EQ(slot(sf, SF_LINE), 11u);
    Handle *vars = slot_ref(sf, SF_LOCAL_VARIABLES);
    ASSERT_NE(vars, nullptr);
    ASSERT_EQ(array_count(vars), 3u);
    EXPECT_EQ(vars->methods & 0x1F, static_cast<uint32_t>(T_CLASS));
    EXPECT_EQ(array_words(vars)[3], vm_addr(object_class())) << "element-class word";
    const struct {
        const char *name, *sig;
        int32_t slot;
    } expect[] = {{"i", "I", 0}, {"l", "J", 1}, {"d", "D", 3}};
    for (int i = 0; i < 3; i++) {
        Handle *v = vm_ptr<Handle>(array_words(vars)[i]);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(static_cast<int32_t>(slot(v, LV_SLOT)), expect[i].slot);
        EXPECT_EQ(str(v, LV_NAME), expect[i].name);
        EXPECT_EQ(str(v, LV_SIGNATURE), expect[i].sig);
    }
}

// Variable "i" has startPc 10 and length 5: in scope from offset 10 to 15, both included.
TEST_P(Frames, ScopeIncludesBothEnds) {
    const struct { int32_t pc_offset, slot; } cases[] = {{9, -1}, {10, 0}, {15, 0}, {16, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pc_offset);
        Handle *sf = get_stack_frame(lib, thread_at(inner, c.pc_offset), 0);
        ASSERT_NE(sf, nullptr);
        Handle *i = vm_ptr<Handle>(array_words(slot_ref(sf, SF_LOCAL_VARIABLES))[0]);
        EXPECT_EQ(static_cast<int32_t>(slot(i, LV_SLOT)), c.slot);
        EXPECT_EQ(str(i, LV_NAME), "i") << "out of scope still has its LocalVariable";
    }
}

// Constant-pool indexes are unsigned 16-bit: a pool of more than 32,767 entries names its far
// entries by indexes from 0x8000 on, which are never read as a place before the pool.
TEST_P(Frames, LocalVariableNamesFromFarInAPoolOfMoreThan32767Entries) {
    ClassBlock *far = define_class({"test/FarPool",
                                    "Far.vorn",
                                    {},
                                    {{"far", "()V", 0, {0, 0}, {}, {{0, 2, "x", "I", 0}}, 1}}});
    MethodBlock *m = method(far, 0);
    Handle *t = thread_at(m, 0);
    Handle *pool = new_int_array(std::vector<int32_t>(0x10000, 0));
    array_words(pool)[0x8000] = m->fb.name.addr;
    array_words(pool)[0xFFFF] = m->fb.signature.addr;
    thread_frame(t, 0)->constantPool.addr = vm_addr(array_words(pool));
    LocalVarEntry *e = m->localVarTable.get();
    e->nameIndex = 0x8000;
    e->signatureIndex = 0xFFFF;
    Handle *sf = get_stack_frame(lib, t, 0);
    ASSERT_NE(sf, nullptr);
    Handle *x = vm_ptr<Handle>(array_words(slot_ref(sf, SF_LOCAL_VARIABLES))[0]);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(str(x, LV_NAME), "far");
    EXPECT_EQ(str(x, LV_SIGNATURE), "()V");
}

// The scope's end, startPc + length, is summed as the VM's 32-bit ints wrap (and without
// undefined behaviour here): an end past 2^31 wraps negative and a negative start plus a
// negative length wraps positive. Pc offset 12.
TEST_P(Frames, ScopeEndWrapsAsTheVmsInts) {
    const struct {
        int32_t start, length, slot;
    } cases[] = {
        {0, INT32_MAX, 0},  // the end is INT32_MAX: in scope
        {5, INT32_MAX, -1}, // the end wraps to a negative number: out of scope
        {-5, INT32_MIN, 0}, // the end wraps to INT32_MAX - 4: in scope
    };
    ClassBlock *wrap = define_class(
        {"test/Wrap",
         "Wrap.vorn",
         {},
         {{"w", "()V", 0, std::vector<uint8_t>(16, 0), {}, {{0, 1, "v", "I", 0}}, 1}}});
    MethodBlock *m = method(wrap, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.length));
        m->localVarTable.get()->startPc = c.start;
        m->localVarTable.get()->length = c.length;
        Handle *sf = get_stack_frame(lib, thread_at(m, 12), 0);
        ASSERT_NE(sf, nullptr);
        Handle *v = vm_ptr<Handle>(array_words(slot_ref(sf, SF_LOCAL_VARIABLES))[0]);
        EXPECT_EQ(static_cast<int32_t>(slot(v, LV_SLOT)), c.slot);
    }
}

// A table of negative length is an empty one: no LocalVariable, and no entry read (here the
// table's address leads nowhere, so a read would fault).
TEST_P(Frames, NegativeLocalTableLengthGivesNoVariablesAndReadsNoEntry) {
    for (const int32_t length : {-1, INT32_MIN}) {
        SCOPED_TRACE(length);
        ClassBlock *neg = define_class({"test/Negative",
                                        "Neg.vorn",
                                        {},
                                        {{"n", "()V", 0, {0, 0}, {}, {{0, 2, "x", "I", 0}}, 1}}});
        MethodBlock *m = method(neg, 0);
        m->localVarTable.addr = 0;
        m->localVarTableLength = length;
        Handle *sf = get_stack_frame(lib, thread_at(m, 0), 0);
        ASSERT_NE(sf, nullptr);
        EXPECT_FALSE(pending());
        Handle *vars = slot_ref(sf, SF_LOCAL_VARIABLES);
        ASSERT_NE(vars, nullptr);
        EXPECT_EQ(array_count(vars), 0u);
        EXPECT_EQ(array_words(vars)[0], vm_addr(object_class())) << "element-class word";
    }
}

TEST_P(Frames, NativeFrameHasNoClassPcLineOrLocals) {
    Handle *sf = get_stack_frame(lib, thread, 1);
    ASSERT_NE(sf, nullptr);
    EXPECT_FALSE(pending());
    for (int s = SF_DECLARING_CLASS; s <= SF_SOURCE_NAME; s++)
        EXPECT_EQ(slot(sf, s), 0u) << "slot " << s << " is left as the constructor made it";
    EXPECT_EQ(static_cast<int32_t>(slot(sf, SF_PC_OFFSET)), -1);
    EXPECT_EQ(static_cast<int32_t>(slot(sf, SF_LINE)), -1);
    Handle *vars = slot_ref(sf, SF_LOCAL_VARIABLES);
    ASSERT_NE(vars, nullptr);
    EXPECT_EQ(array_count(vars), 0u);
    EXPECT_EQ(array_words(vars)[0], vm_addr(object_class()));
}

TEST_P(Frames, MethodWithoutLocalTableGetsAnEmptyArrayWithItsElementClass) {
    Handle *sf = get_stack_frame(lib, thread, 2);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(slot(sf, SF_PC_OFFSET), 3u);
    EXPECT_EQ(static_cast<int32_t>(slot(sf, SF_LINE)), -1) << "no line table";
    Handle *vars = slot_ref(sf, SF_LOCAL_VARIABLES);
    ASSERT_NE(vars, nullptr);
    EXPECT_EQ(array_count(vars), 0u);
    EXPECT_EQ(array_words(vars)[0], vm_addr(object_class()));
}

TEST_P(Frames, LongNamesMethodWholeClassThroughTheNameBuffer) {
    const std::string cls = "test/" + std::string(200, 'C');
    const std::string name(200, 'm');
    ClassBlock *big = define_class({cls, "Big.vorn", {}, {{name, "()V", 0, {0, 0}, {}, {}, 0}}});
    Handle *sf = get_stack_frame(lib, thread_at(method(big, 0), 1), 0);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(str(sf, SF_METHOD_NAME), name);
    EXPECT_EQ(str(sf, SF_CLASS_NAME), ("test." + std::string(200, 'C')).substr(0, 127));
}

TEST_P(Frames, ThreadWithoutFramesOrEnvironment) {
    Handle *no_ee = new_thread({false, {}, std::nullopt});
    EXPECT_EQ(get_stack_frame(lib, no_ee, 0), nullptr);
    EXPECT_FALSE(pending()) << "no environment: null without an exception";
    EXPECT_EQ(get_stack_word(lib, "getStackInt", no_ee, 0, 0), 0u);
    expect_posted(ILLEGAL_ACCESS_ERROR, "invalid slot");

    clear_pending();
    Handle *no_frames = new_thread({true, {}, std::nullopt});
    EXPECT_EQ(get_stack_frame(lib, no_frames, 0), nullptr);
    expect_posted(NULL_POINTER_EXCEPTION, nullptr);
    clear_pending();
    EXPECT_EQ(get_stack_word(lib, "getStackInt", no_frames, 0, 0), 0u);
    expect_posted(NULL_POINTER_EXCEPTION, nullptr);
}

TEST_P(Frames, NullThreadIsRefusedWithNullPointerException) {
    EXPECT_EQ(get_stack_frame(lib, nullptr, 0), nullptr);
    expect_posted(NULL_POINTER_EXCEPTION, nullptr);
    for (const char *op :
         {"getStackObject", "getStackBoolean", "getStackInt", "getStackLong", "getStackFloat"}) {
        SCOPED_TRACE(op);
        clear_pending();
        const int width = std::strcmp(op, "getStackLong") == 0 ? 2 : 1;
        EXPECT_EQ(call_for_value(lib, "Agent", op, {0u, 0u, 0u}, width), 0u);
        expect_posted(NULL_POINTER_EXCEPTION, nullptr);
    }
}

// Each getStack function on frame 0 (locals {2, 1, 2, hi(1.5), lo(1.5)}, nlocals 5), the
// native frame 1 (no locals) and frame 2 (locals {string, 2.5f, 0}, nlocals 3).
TEST_P(Frames, LocalValuesAndTheirBounds) {
    const uint32_t refused = 1, silent = 0;
    const struct {
        const char *op;
        int32_t frame, slot;
        uint64_t result; // raw result Slots (long: both)
        uint32_t outcome;
    } cases[] = {
        {"getStackInt", 0, 0, 2, silent},
        {"getStackBoolean", 0, 0, 1, silent},
        {"getStackLong", 0, 1, (1ull << 32) | 2, silent},
        {"getStackFloat", 0, 3, float_bits(1.5f), silent},
        {"getStackInt", 0, 4, static_cast<uint32_t>(double_bits(1.5)), silent},
        {"getStackObject", 2, 0, vm_addr(text), silent},
        {"getStackInt", 2, 1, float_bits(2.5f), silent},
        // a float local is read with the Slot after it as a double: 0x40200000:0 is 8.0
        {"getStackFloat", 2, 1, float_bits(8.0f), silent},
        {"getStackInt", 0, -1, 0, silent},
        {"getStackObject", 0, -1, 0, silent},
        {"getStackBoolean", 0, -1, 0, silent},
        {"getStackLong", 0, -1, 0, silent},
        {"getStackFloat", 0, -1, 0, silent},
        {"getStackInt", 1, -1, 0, silent},
        // a boolean is the word's truth: any non-zero word, whatever its low byte, is 1
        {"getStackBoolean", 2, 1, 1, silent},
        {"getStackBoolean", 2, 2, 0, silent},
        {"getStackInt", 0, 5, 0, refused},
        {"getStackBoolean", 0, 5, 0, refused},
        {"getStackObject", 2, 3, 0, refused},
        {"getStackInt", 0, -2, 0, refused},
        {"getStackInt", 0, INT_MIN, 0, refused},
        {"getStackInt", 0, INT_MAX, 0, refused},
        {"getStackLong", 0, 4, 0, refused},
        {"getStackFloat", 0, 4, 0, refused},
        {"getStackLong", 2, 2, 0, refused},
        {"getStackFloat", 2, 2, 0, refused},
        {"getStackLong", 0, INT_MAX, 0, refused},
        {"getStackFloat", 0, INT_MAX, 0, refused},
        {"getStackInt", 1, 0, 0, refused},
        {"getStackLong", 1, 0, 0, refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " frame " + std::to_string(c.frame) + " slot " +
                     std::to_string(c.slot));
        clear_pending();
        const int width = std::strcmp(c.op, "getStackLong") == 0 ? 2 : 1;
        EXPECT_EQ(call_for_value(lib, "Agent", c.op,
                                 {handle_slot(thread), word(c.frame), word(c.slot)}, width),
                  c.result);
        expect_posted(c.outcome == refused ? ILLEGAL_ACCESS_ERROR : nullptr, "invalid slot");
    }
}

TEST_P(Frames, MissingFrameRefusesEveryLocalRead) {
    for (const char *op : {"getStackObject", "getStackInt", "getStackLong", "getStackFloat"}) {
        SCOPED_TRACE(op);
        clear_pending();
        const int width = std::strcmp(op, "getStackLong") == 0 ? 2 : 1;
        EXPECT_EQ(call_for_value(lib, "Agent", op, {handle_slot(thread), word(3), word(-1)}, width),
                  0u);
        expect_posted(NULL_POINTER_EXCEPTION, nullptr);
    }
}

// The two exported helpers, called by name as a debugger's own code may call them.
TEST_P(Frames, ExportedHelpersFindFramesAndLocals) {
    auto get_frame =
        reinterpret_cast<VmFrame *(*)(Handle *, int32_t)>(lib.symbol("RPI_get_stack_frame"));
    auto get_value =
        reinterpret_cast<Slot *(*)(Handle *, int32_t, int32_t)>(lib.symbol("RPI_getStackValue"));
    ASSERT_NE(get_frame, nullptr);
    ASSERT_NE(get_value, nullptr);
    EXPECT_EQ(get_frame(thread, 0), thread_frame(thread, 0));
    EXPECT_EQ(get_frame(thread, 2), thread_frame(thread, 2));
    EXPECT_EQ(get_frame(thread, 3), nullptr);
    EXPECT_EQ(get_frame(nullptr, 0), nullptr);
    EXPECT_EQ(get_frame(new_thread({false, {}, std::nullopt}), 0), nullptr);
    // No thread at all: an array (whose elements would lead to the thread's records) or a
    // class object.
    EXPECT_EQ(
        get_frame(new_int_array({0, 0, 0, static_cast<int32_t>(slot(thread, THREAD_SYSTHREAD)),
                                 static_cast<int32_t>(slot(thread, THREAD_EE)), 0, 0, 0}),
                  0),
        nullptr);
    EXPECT_EQ(get_frame(class_object(cb), 0), nullptr);
    EXPECT_EQ(get_value(thread, 0, 4), thread_frame(thread, 0)->locals.get() + 4);
    EXPECT_EQ(get_value(thread, 0, -1), nullptr);
    EXPECT_FALSE(pending());
    EXPECT_EQ(get_value(thread, 0, 5), nullptr);
    expect_posted(ILLEGAL_ACCESS_ERROR, "invalid slot");
}

INSTANTIATE_TEST_SUITE_P(Builds, Frames, testing::ValuesIn(vmtest::builds("dbgagent")));

} // namespace
