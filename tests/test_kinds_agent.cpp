// Handles of the wrong kind through the agent's stubs: an array or a class object where a
// thread or an exception is expected, anything but a class object where one is, and a
// backtrace slot that holds something other than an
// int array. Word 1 of an array is its length word, not a MethodTable, and its data are
// elements; a class object's data is a ClassBlock. Neither is a thread's or an exception's
// slots: none of it may be followed. Each refusal keeps its operation's failure style.
#include <cstring>

#include "agentcall.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace agentcall;

const std::string kNotThread = ILLEGAL_ARGUMENT_EXCEPTION ": not a thread";

class Kinds : public testing::TestWithParam<std::string> {
  protected:
    Kinds() : lib(GetParam()) {
        ClassBlock *cb =
            define_class({"kinds/Run",
                          "Run.vorn",
                          {},
                          {{"run", "()V", 0, {0xCA, 0}, {}, {{0, 2, "x", "I", 0}}, 1}}});
        run = method(cb, 0);
        // A real thread, stopped on a breakpoint in run with local 0 = 7.
        real = new_thread({true, {{run, 0, {7}}}, SysThreadDef{1, 0, false}});
    }

    // An array whose elements, read as a thread's slots, would lead to the real thread's
    // records: a reader that takes it for a thread finds frames, a status and a single-step
    // slot to write.
    Handle *array_like_a_thread() const {
        Handle *a = new_int_array({0, 0, 0, static_cast<int32_t>(slot(real, THREAD_SYSTHREAD)),
                                   static_cast<int32_t>(slot(real, THREAD_EE)), 0, 0, 0});
        return a;
    }

    vmtest::Library lib;
    MethodBlock *run;
    Handle *real;
};

// Every agent operation that takes a thread, with the thread argument an array of each
// element type or a class object: the frame and local reads post "not a thread" and give their
// neutral value, the status is -1 with nothing posted (a status posts nothing, as for a null
// thread), and setSingleStep posts and writes nothing.
TEST_P(Kinds, ThreadArgumentsThatAreArraysOrClassObjectsAreRefused) {
    const struct {
        const char *op;
        int width;
        std::vector<Slot> extra; // arguments after the thread
        Posts posts;
        uint64_t result;
    } ops[] = {
        {"getStackFrame", 1, {0}, {kNotThread}, 0},
        {"getStackObject", 1, {0, 0}, {kNotThread}, 0},
        {"getStackBoolean", 1, {0, 0}, {kNotThread}, 0},
        {"getStackInt", 1, {0, 0}, {kNotThread}, 0},
        {"getStackLong", 2, {0, 0}, {kNotThread}, 0},
        {"getStackFloat", 1, {0, 0}, {kNotThread}, 0},
        {"getThreadStatus", 1, {}, {}, static_cast<uint32_t>(-1)},
        {"setSingleStep", 0, {1}, {kNotThread}, 0},
    };
    const struct {
        const char *name;
        Handle *handle;
    } handles[] = {
        {"an int array", array_like_a_thread()},
        {"an empty int array", new_int_array({})},
        {"a byte array", new_byte_array({1, 2, 3})},
        {"an object array", new_array(T_CLASS, 6, find_class("vorn/lang/Thread"))},
        {"the class object of Thread", class_object(find_class("vorn/lang/Thread"))},
        {"the class object of Run", class_object(run->fb.classBlock)},
    };
    for (const auto &h : handles) {
        // A class object's data is its ClassBlock: compared as the record's words.
        const bool array = handle_is_array(h.handle);
        const uint32_t count = array ? array_count(h.handle) : 0;
        const size_t bytes = !array                                 ? sizeof(ClassBlock)
                             : (h.handle->methods & 0x1F) == T_BYTE ? count
                                                                    : 4 * count;
        const uint8_t *data = array_bytes(h.handle); // word 0's data, of either kind
        const std::vector<uint8_t> before(data, data + bytes);
        for (const auto &op : ops) {
            SCOPED_TRACE(std::string(op.op) + " of " + h.name);
            clear_pending();
            std::vector<Slot> args = {handle_slot(h.handle)};
            args.insert(args.end(), op.extra.begin(), op.extra.end());
            const uint64_t r = call_for_value(lib, "Agent", op.op, args, op.width);
            EXPECT_EQ(vmtest::posted_texts(), op.posts);
            if (op.width > 0) {
                EXPECT_EQ(r, op.result);
            }
        }
        EXPECT_EQ(std::vector<uint8_t>(data, data + bytes), before) << h.name << " was written";
    }
    EXPECT_TRUE(single_stepping_calls().empty());
}

// exceptionStackTrace of an array or a class object gives null, as of a null exception; a
// backtrace slot that holds anything but an int array gives the header alone. Nothing is
// posted.
TEST_P(Kinds, ExceptionsAndBacktracesOfTheWrongKind) {
    const uint32_t pc = pc_of(run, 1);
    for (Handle *notException :
         {new_int_array({static_cast<int32_t>(pc), 0}), new_int_array({}),
          new_byte_array({1, 2, 3, 4, 5, 6, 7, 8}), new_array(T_CLASS, 2, object_class()),
          class_object(run->fb.classBlock), class_object(find_class("vorn/lang/Throwable"))}) {
        clear_pending();
        EXPECT_EQ(exception_trace(lib, notException), nullptr);
        EXPECT_TRUE(vmtest::posted_texts().empty());
    }
    const struct {
        const char *name;
        Handle *backtrace;
    } slots[] = {
        {"byte array", new_byte_array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        {"object array", new_array(T_CLASS, 3, object_class())},
        {"string", new_string("not pcs")},
        {"class object", class_object(run->fb.classBlock)},
        {"thread", real},
    };
    for (const auto &s : slots) {
        SCOPED_TRACE(s.name);
        for (const auto &message :
             {std::optional<std::string>{}, std::optional<std::string>{"m"}}) {
            Handle *e = new_exception("kinds/Boom", {pc}, message);
            slot(e, EXC_BACKTRACE) = handle_slot(s.backtrace);
            clear_pending();
            EXPECT_EQ(string_value(exception_trace(lib, e)),
                      message ? "kinds.Boom m\n" : "kinds.Boom");
            EXPECT_TRUE(vmtest::posted_texts().empty());
        }
    }
}

// A message slot that holds an array or a class object holds no message (neither is a
// string, and neither may reach the VM's string conversion): the header alone, with the
// backtrace's lines after it as without a message. Nothing is posted.
TEST_P(Kinds, MessagesOfTheWrongKindAreNoMessage) {
    const uint32_t pc = pc_of(run, 1);
    const std::string lines =
        string_value(exception_trace(lib, new_exception("kinds/Boom", {pc}, std::nullopt)))
            .substr(std::string("kinds.Boom").size());
    ASSERT_FALSE(lines.empty());
    const struct {
        const char *name;
        Handle *message;
    } messages[] = {
        {"int array", new_int_array({0x6D6D6D6D, 0})},
        {"empty int array", new_int_array({})},
        {"byte array", new_byte_array({'m', 'm', 0})},
        {"object array", new_array(T_CLASS, 2, find_class("vorn/lang/String"))},
        {"class object of String", class_object(find_class("vorn/lang/String"))},
        {"class object of Run", class_object(run->fb.classBlock)},
    };
    for (const auto &m : messages) {
        SCOPED_TRACE(m.name);
        Handle *e = new_exception("kinds/Boom", {pc}, std::nullopt);
        slot(e, EXC_MESSAGE) = handle_slot(m.message);
        clear_pending();
        EXPECT_EQ(string_value(exception_trace(lib, e)), "kinds.Boom" + lines);
        EXPECT_TRUE(vmtest::posted_texts().empty());
    }
}

// Every agent operation that takes a class object, given what is not one: null posts
// NullPointerException, anything else "not a class" (an ordinary object, an instance of the
// class, an array of ints or of the class, a thread). Each gives its neutral value, and no
// main runs (not even the String class's, were an object's class taken for the class).
TEST_P(Kinds, ClassArgumentsThatAreNotClassObjectsAreRefused) {
    int runs = 0;
    register_static("vorn/lang/String", "main", "([Lvorn/lang/String;)V", [&](Handle *) {
        runs++;
        return 0;
    });
    ClassBlock *cb = run->fb.classBlock;
    const struct {
        const char *op;
        std::vector<Slot> extra; // arguments after the class object
        int width;
        Slot neutral;
    } ops[] = {
        {"lineno2pc", {10}, 1, 0},
        {"method2pc", {0}, 1, 0},
        {"pc2lineno", {pc_of(run, 0)}, 1, static_cast<Slot>(-1)},
        {"getMethods", {}, 1, 0},
        {"getFields", {}, 1, 0},
        {"runMain", {0}, 0, 0},
    };
    const struct {
        const char *what;
        Handle *target;
        Posts posted;
    } targets[] = {
        {"null", nullptr, {kNull}},
        {"an ordinary object", new_string("x"), {kNotClass}},
        {"an instance of the class", new_object(cb), {kNotClass}},
        {"an int array", new_int_array({1, 2}), {kNotClass}},
        {"an array of the class", new_array(T_CLASS, 2, cb), {kNotClass}},
        {"a thread", real},
    };
    for (const auto &t : targets) {
        for (const auto &op : ops) {
            SCOPED_TRACE(std::string(op.op) + " on " + t.what);
            std::vector<Slot> args = {handle_slot(t.target)};
            args.insert(args.end(), op.extra.begin(), op.extra.end());
            const Result r = call_for_result(lib, op.op, args);
            EXPECT_EQ(r.posted, t.posted.empty() ? Posts{kNotClass} : t.posted);
            EXPECT_EQ(r.width, op.width);
            if (op.width > 0) {
                EXPECT_EQ(r.slots[0], op.neutral);
            }
        }
    }
    EXPECT_EQ(runs, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, Kinds, testing::ValuesIn(vmtest::builds("dbgagent")));

} // namespace
