// Thread status through the agent's stub: every row of the status table, in its order.
#include <climits>

#include "agentcall.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace agentcall;

// An address nothing is mapped at: a status row that follows a link it must not read
// crashes the test instead of passing by chance.
constexpr uint32_t kUnmapped = 8;

enum Frame {
    ON_BREAKPOINT, // innermost frame's lastPc at a byte 202
    ON_OTHER,      // ... at a byte 0x2A
    ON_ABOVE,      // ... at a byte 203, just above the breakpoint opcode
    ON_HIGHEST,    // ... at a byte 255
    NO_EE,         // environment slot 0
    NO_FRAME,      // ExecEnvironment without frames
    NO_LASTPC,     // innermost frame's lastPc 0
    UNREADABLE_EE, // environment slot pointing at unmapped memory
};

enum Self { SELF_NONE, SELF_OWN, SELF_OTHER };

struct Row {
    const char *name;
    int32_t state;
    uint32_t flags;
    Self self;
    Frame frame;
    int32_t status;
};

class Status : public testing::TestWithParam<std::string> {
  protected:
    Status() : lib(GetParam()) {
        // Opcode 202 at offset 1, 0x2A at offset 0, 203 at 3 and 255 at 4.
        ClassBlock *cb = define_class({"test/Status",
                                       "Status.vorn",
                                       {},
                                       {{"run", "()V", 0, {0x2A, 202, 0, 203, 255}, {}, {}, 1}}});
        run = method(cb, 0);
    }

    Handle *thread_for(const Row &r) {
        const bool has_ee = r.frame != NO_EE && r.frame != UNREADABLE_EE;
        std::vector<FrameDef> frames;
        if (r.frame == ON_BREAKPOINT || r.frame == NO_LASTPC)
            frames = {{run, 1, {}}, {run, 0, {}}};
        else if (r.frame == ON_OTHER)
            frames = {{run, 0, {}}, {run, 1, {}}}; // an outer frame at 202 does not count
        else if (r.frame == ON_ABOVE)
            frames = {{run, 3, {}}};
        else if (r.frame == ON_HIGHEST)
            frames = {{run, 4, {}}};
        Handle *t =
            new_thread({has_ee, frames, SysThreadDef{r.state, r.flags, r.self == SELF_OWN}});
        if (r.frame == NO_LASTPC)
            thread_frame(t, 0)->lastPc = nullptr;
        if (r.frame == UNREADABLE_EE)
            slot(t, THREAD_EE) = kUnmapped;
        if (r.self == SELF_OTHER)
            thread_sys(t)->self = thread_sys(new_thread({false, {}, SysThreadDef{}}));
        return t;
    }

    vmtest::Library lib;
    MethodBlock *run;
};

TEST_P(Status, NullThreadAndThreadWithoutSysThread) {
    EXPECT_EQ(thread_status(lib, nullptr), -1);
    Handle *t = new_thread({false, {}, std::nullopt});
    slot(t, THREAD_EE) = kUnmapped; // not touched without a SysThread
    EXPECT_EQ(thread_status(lib, t), 0);
    EXPECT_FALSE(pending());
}

// The frame is read only in states 1 and 4; states 0, 2 and 3 get an environment slot that
// cannot be followed.
TEST_P(Status, EveryRowInTableOrder) {
    const uint32_t bit28 = 1u << 28;
    const Row rows[] = {
        {"state 0 ignores flags, self and frame", 0, bit28, SELF_OWN, UNREADABLE_EE, 1},
        {"state 1 on a breakpoint", 1, 0, SELF_NONE, ON_BREAKPOINT, 6},
        {"state 4 on a breakpoint", 4, 0, SELF_NONE, ON_BREAKPOINT, 6},
        {"state 1 flags and self do not matter", 1, bit28, SELF_OWN, ON_BREAKPOINT, 6},
        {"state 1 on another opcode", 1, 0, SELF_NONE, ON_OTHER, 5},
        {"state 4 on another opcode", 4, 0, SELF_NONE, ON_OTHER, 5},
        {"state 1 on opcode 203", 1, 0, SELF_NONE, ON_ABOVE, 5},
        {"state 1 on opcode 255", 1, 0, SELF_NONE, ON_HIGHEST, 5},
        {"state 4 on opcode 255", 4, 0, SELF_NONE, ON_HIGHEST, 5},
        {"state 1 without environment", 1, 0, SELF_NONE, NO_EE, 5},
        {"state 1 without frame", 1, 0, SELF_NONE, NO_FRAME, 5},
        {"state 4 without lastPc", 4, 0, SELF_NONE, NO_LASTPC, 5},
        {"state 2 bit 28 before self", 2, bit28, SELF_OWN, UNREADABLE_EE, 5},
        {"state 3 bit 28", 3, bit28, SELF_NONE, UNREADABLE_EE, 5},
        {"state 2 bit 28 alone in the top byte", 2, 0x10000000, SELF_NONE, UNREADABLE_EE, 5},
        {"state 2 self", 2, 0, SELF_OWN, UNREADABLE_EE, 2},
        {"state 3 self", 3, ~bit28, SELF_OWN, UNREADABLE_EE, 2},
        {"state 2 plain", 2, ~bit28, SELF_NONE, UNREADABLE_EE, 3},
        {"state 2 self elsewhere", 2, 0, SELF_OTHER, UNREADABLE_EE, 3},
        {"state 3 plain", 3, 0, SELF_NONE, UNREADABLE_EE, 4},
        {"state 3 self elsewhere", 3, 0, SELF_OTHER, UNREADABLE_EE, 4},
        {"state 5", 5, bit28, SELF_OWN, ON_BREAKPOINT, -1},
        {"state -1", -1, 0, SELF_NONE, ON_BREAKPOINT, -1},
        {"lowest state", INT_MIN, 0, SELF_NONE, UNREADABLE_EE, -1},
        {"highest state", INT_MAX, 0, SELF_NONE, UNREADABLE_EE, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(thread_status(lib, thread_for(r)), r.status);
    }
    EXPECT_FALSE(pending()) << "a status posts nothing";
}

INSTANTIATE_TEST_SUITE_P(Builds, Status, testing::ValuesIn(vmtest::builds("dbgagent")));

} // namespace
