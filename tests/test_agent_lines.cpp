// Line and pc mapping through the agent's stubs, in both builds: lineno2pc, method2pc and
// pc2lineno over line tables that ascend, are unordered, repeat a line, or are missing.
#include <climits>

#include "agentcall.h"

namespace {

using namespace hostvm;
using namespace agentcall;

MethodDef method_def(const char *name, int code_length, std::vector<LineDef> lines) {
    MethodDef m;
    m.name = name;
    m.sig = "()V";
    m.code.assign(static_cast<size_t>(code_length), 0);
    m.lines = std::move(lines);
    return m;
}

enum {
    NO_LINES,
    ASCENDING,
    LATE,
    REPEATED,
    UNORDERED,
    SHARED,
    NEGATIVE,
    WRAPPING,
    SINGLE,
    FIVE,
    METHODS
};

ClassBlock *lines_class() {
    static ClassBlock *cb = [] {
        ClassBlock *c =
            define_class({"test/Lines",
                          "Lines.vorn",
                          {},
                          {
                              method_def("noLines", 10, {}),
                              method_def("ascending", 20, {{0, 10}, {5, 11}, {12, 12}}),
                              method_def("late", 8, {{3, 20}, {6, 21}}),
                              method_def("repeated", 16, {{0, 30}, {4, 31}, {8, 30}, {12, 32}}),
                              method_def("unordered", 12, {{8, 40}, {0, 41}, {4, 42}}),
                              method_def("shared", 6, {{0, 11}, {2, 60}}),
                              method_def("negative", 4, {{0, 50}}),
                              // A start so far out that code + start passes 2^31: as a signed
                              // pc it lies below every pc, so entry 0's range is empty and the
                              // last entry holds the whole code.
                              method_def("wrapping", 4, {{0, 70}, {INT_MAX, 71}}),
                              // One entry, and five: the search takes entries two at a time,
                              // so tables of 1 to 5 entries meet each way it can end.
                              method_def("single", 6, {{2, 80}}),
                              method_def("five", 10, {{0, 90}, {2, 91}, {4, 92}, {6, 93}, {8, 94}}),
                          }});
        method(c, NEGATIVE)->lineTableLength = -3; // a table that is there but counts as none
        return c;
    }();
    return cb;
}

class Lines : public testing::TestWithParam<std::string> {
  protected:
    Result map(const char *op, Handle *cls, int32_t arg) {
        return agentcall::call_for_result(lib_, op, {handle_slot(cls), static_cast<Slot>(arg)});
    }
    Result map(const char *op, int32_t arg) { return map(op, class_object(lines_class()), arg); }
    static int32_t pc(int m, int32_t offset) {
        return static_cast<int32_t>(pc_of(method(lines_class(), m), offset));
    }
    bool debug() const { return vmtest::is_debug(GetParam()); }

    vmtest::Library lib_{GetParam()};
};

// The first entry that carries the line: methods in array order, entries in table order.
TEST_P(Lines, LineGivesTheRangeOfItsFirstEntry) {
    const struct {
        int32_t line;
        int method;
        int32_t start, end; // offsets from the method's code
    } cases[] = {
        {10, ASCENDING, 0, 4},   {11, ASCENDING, 5, 11}, // 11 also in "shared": first method wins
        {12, ASCENDING, 12, 20}, // last entry: end of the code, not one less
        {20, LATE, 3, 5},        {21, LATE, 6, 8},
        {30, REPEATED, 0, 3}, // the first of two entries for 30
        {31, REPEATED, 4, 7},    {32, REPEATED, 12, 16},
        {40, UNORDERED, 8, -1}, // the next entry starts before it
        {41, UNORDERED, 0, 3},   {42, UNORDERED, 4, 12},
        {60, SHARED, 2, 6},
    };
    Handle *cls = class_object(lines_class());
    for (const auto &c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        const Result r = map("lineno2pc", c.line);
        EXPECT_EQ(r.width, 1);
        EXPECT_EQ(r.posted, Posts{});
        Handle *found = r.ref();
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(handle_methodtable(found)->classdescriptor.get(), find_class(LINE_NUMBER_CLASS));
        EXPECT_EQ(slot(found, 0), 0u) << "slot 0 keeps what the constructor gave it";
        EXPECT_EQ(slot_ref(found, LINE_DECLARING_CLASS), cls);
        EXPECT_EQ(static_cast<int32_t>(slot(found, LINE_LINE)), c.line);
        EXPECT_EQ(static_cast<int32_t>(slot(found, LINE_START_PC)), pc(c.method, c.start));
        EXPECT_EQ(static_cast<int32_t>(slot(found, LINE_END_PC)), pc(c.method, c.end));
    }
}

TEST_P(Lines, LineThatNoTableCarriesGivesNullWithoutAnException) {
    for (const int32_t line : {99, 50, 0, -1, INT_MIN}) { // 50: only in a table of length -3
        fail(Call::execute_vorn_constructor); // never reached: nothing is constructed for a miss
        const Result r = map("lineno2pc", line);
        EXPECT_EQ(r.posted, Posts{}) << line;
        EXPECT_EQ(r.ref(), nullptr) << line;
    }
}

TEST_P(Lines, PcGivesTheLineOfTheFirstEntryWhoseRangeHoldsIt) {
    const struct {
        int method;
        int32_t offset;
        int32_t line;
    } cases[] = {
        {NO_LINES, 0, -1},   {NO_LINES, 9, -1}, // no table
        {ASCENDING, 0, 10},  {ASCENDING, 4, 10}, {ASCENDING, 5, 11},
        {ASCENDING, 19, 12}, // code + codeLength - 1
        {ASCENDING, 20, -1}, // code + codeLength
        {LATE, 0, -1},       {LATE, 2, -1},      {LATE, 3, 20},
        {LATE, 7, 21},       {REPEATED, 8, 30},  {REPEATED, 11, 30},
        {REPEATED, 15, 32},  {UNORDERED, 0, 41}, {UNORDERED, 3, 41},
        {UNORDERED, 5, 42},  {UNORDERED, 9, 42}, // 40's range is empty
        {SHARED, 0, 11},     {SHARED, 5, 60},    {NEGATIVE, 0, -1},
        {WRAPPING, 0, 71},   {WRAPPING, 3, 71},  {SINGLE, 1, -1},
        {SINGLE, 2, 80},     {SINGLE, 5, 80},    {FIVE, 0, 90},
        {FIVE, 3, 91},       {FIVE, 4, 92},      {FIVE, 7, 93},
        {FIVE, 8, 94},       {FIVE, 9, 94},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method) + " offset " + std::to_string(c.offset));
        const Result r = map("pc2lineno", pc(c.method, c.offset));
        EXPECT_EQ(r.width, 1);
        EXPECT_EQ(r.posted, Posts{});
        EXPECT_EQ(r.word(), c.line);
    }
    for (const int32_t outside : {0, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(map("pc2lineno", outside).word(), -1) << outside;
}

// In an ascending table a line's endPc is its own last byte, except for the last entry,
// whose endPc is one past the method's code.
TEST_P(Lines, EndPcMapsBackToItsLineExceptForTheLastEntry) {
    for (const int32_t line : {10, 11, 12, 31, 32}) {
        Handle *found = map("lineno2pc", line).ref();
        ASSERT_NE(found, nullptr) << line;
        const bool last = line == 12 || line == 32;
        const int32_t end = static_cast<int32_t>(slot(found, LINE_END_PC));
        EXPECT_EQ(map("pc2lineno", end).word(), last ? -1 : line) << line;
        EXPECT_EQ(map("pc2lineno", static_cast<int32_t>(slot(found, LINE_START_PC))).word(), line)
            << line;
    }
}

TEST_P(Lines, LastEndPcFindsTheMethodWhoseCodeBeginsThere) {
    ClassBlock *cb = define_class(
        {"test/Adjacent",
         "Adjacent.vorn",
         {},
         {method_def("first", 12, {{0, 1}, {6, 2}}), method_def("second", 12, {{0, 3}})}});
    auto *code = static_cast<uint8_t *>(alloc(24));
    method(cb, 0)->code = code;
    method(cb, 1)->code = code + 12;
    Handle *found = map("lineno2pc", class_object(cb), 2).ref();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(slot(found, LINE_END_PC), vm_addr(code + 12));
    EXPECT_EQ(
        map("pc2lineno", class_object(cb), static_cast<int32_t>(slot(found, LINE_END_PC))).word(),
        3);
}

TEST_P(Lines, MethodIndexGivesItsFirstPc) {
    ClassBlock *cb = lines_class();
    for (int i = 0; i < METHODS; i++) {
        const Result r = map("method2pc", i);
        EXPECT_EQ(r.posted, Posts{});
        EXPECT_EQ(static_cast<uint32_t>(r.word()), method(cb, i)->code.addr) << i;
    }
    for (const int32_t bad : {-1, static_cast<int32_t>(METHODS), INT_MIN, 65535}) {
        const Result r = map("method2pc", bad);
        EXPECT_EQ(r.posted, Posts{kBadIndex}) << bad;
        EXPECT_EQ(r.word(), 0) << bad;
    }
}

TEST_P(Lines, ListedMethodIndexIsAcceptedByMethod2pc) {
    ClassBlock *cb = lines_class();
    Handle *list =
        agentcall::call_for_result(lib_, "getMethods", {handle_slot(class_object(cb))}).ref();
    ASSERT_NE(list, nullptr);
    for (uint32_t i = 0; i < array_count(list); i++) {
        Handle *f = slot_handle(array_words(list)[i]);
        const std::string name = string_value(slot_ref(f, FIELD_NAME));
        const Result r = map("method2pc", static_cast<int32_t>(slot(f, FIELD_INDEX)));
        EXPECT_EQ(static_cast<uint32_t>(r.word()), method(cb, name)->code.addr) << name;
    }
}

// What it posts and gives is in test_faults_agent.cpp's walk.
TEST_P(Lines, LineNumberThatCannotBeMadeIsTracedInTheDebugBuild) {
    const std::string traced = agentcall::traced_by(GetParam(), [&](const vmtest::Library &lib) {
        fail(Call::execute_vorn_constructor);
        agentcall::call_for_result(lib, "lineno2pc",
                                   {handle_slot(class_object(lines_class())), 10});
    });
    EXPECT_EQ(traced, debug() ? "agent: agent: hline==0\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Builds, Lines, testing::ValuesIn(vmtest::builds("dbgagent")));

} // namespace
