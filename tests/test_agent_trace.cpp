// Exception stack trace text through the agent's stub: the exact form, the buffer bounds and
// the rule that the first line that does not fit ends the trace.
#include <cstdio>
#include <optional>

#include "agentcall.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace agentcall;

// Lines of methods of "t/Lines" (source "S", no line table) read "t.Lines.<name>(S)": 11
// characters more than the method name.
constexpr size_t kLineOverhead = 11;

class Trace : public testing::TestWithParam<std::string> {
  protected:
    Trace() : lib(GetParam()) {
        numbered = define_class({"t/Numbered",
                                 "Numbered.vorn",
                                 {},
                                 {{"run", "()V", 0, {0, 0, 0, 0}, {{0, 7}, {2, 9}}, {}, 0}}});
    }

    // The pc of a method of "t/Lines" whose line is `length` characters long.
    uint32_t pc_of_line(size_t length) {
        const std::string name(length - kLineOverhead, 'm');
        ClassBlock *cb = define_class({"t/Lines", "S", {}, {{name, "()V", 0, {0}, {}, {}, 0}}});
        return pc_of(method(cb, 0), 0);
    }

    std::string trace(const char *cls, const std::vector<uint32_t> &backtrace,
                      const std::optional<std::string> &message) {
        Handle *result = exception_trace(lib, new_exception(cls, backtrace, message));
        EXPECT_FALSE(pending());
        EXPECT_NE(result, nullptr);
        return string_value(result);
    }

    vmtest::Library lib;
    ClassBlock *numbered;
};

TEST_P(Trace, HeaderWithAndWithoutMessage) {
    const struct {
        const char *name;
        std::vector<uint32_t> backtrace;
        std::optional<std::string> message;
        const char *text;
    } cases[] = {
        {"empty, no message", {}, std::nullopt, "test.Boom"},
        {"empty, message", {}, "went wrong", "test.Boom went wrong\n"},
        {"all zero, no message", {0, 0, 0}, std::nullopt, "test.Boom"},
        {"all zero, message", {0, 0}, "went wrong", "test.Boom went wrong\n"},
        {"empty message", {}, "", "test.Boom \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trace("test/Boom", c.backtrace, c.message), c.text);
    }
}

TEST_P(Trace, NullsAreNeverFollowed) {
    EXPECT_EQ(exception_trace(lib, nullptr), nullptr);
    EXPECT_FALSE(pending());
    for (const auto &message : {std::optional<std::string>{}, std::optional<std::string>{"m"}}) {
        Handle *e = new_exception("test/Boom", {}, message);
        slot(e, EXC_BACKTRACE) = 0;
        Handle *result = exception_trace(lib, e);
        EXPECT_EQ(string_value(result), message ? "test.Boom m\n" : "test.Boom");
    }
    EXPECT_FALSE(pending());
}

TEST_P(Trace, OneLinePerNonZeroPcInArrayOrder) {
    MethodBlock *run = method(numbered, 0);
    const uint32_t noline = pc_of_line(20);
    Handle *data = new_int_array({0});
    const uint32_t outside = vm_addr(data->obj.get()); // no method's code
    char unknown[32];
    std::snprintf(unknown, sizeof unknown, "unknown pc 0x%08x", outside);
    const std::vector<uint32_t> backtrace = {pc_of(run, 3), 0, noline, pc_of(run, 0), 0, outside};
    const std::string body = std::string("\tat t.Numbered.run(Numbered.vorn:9)\n") +
                             "\tat t.Lines." + std::string(9, 'm') + "(S)\n" +
                             "\tat t.Numbered.run(Numbered.vorn:7)\n" + "\tat " + unknown + "\n";
    EXPECT_EQ(trace("test/Boom", backtrace, std::nullopt), "test.Boom" + body)
        << "without a message the first line follows the name directly";
    EXPECT_EQ(trace("test/Boom", backtrace, "why"), "test.Boom why\n" + body);
}

// The name and the message go through the 128-byte buffer, each line through the 100-byte one.
TEST_P(Trace, NamesMessagesAndLinesAreCutByTheirBuffers) {
    const std::string cls = "t/" + std::string(200, 'E');
    const std::string printable = ("t." + std::string(200, 'E')).substr(0, 127);
    const std::string message(200, 'x');
    const uint32_t pc = pc_of_line(130);
    const std::string line =
        ("t.Lines." + std::string(130 - kLineOverhead, 'm') + "(S)").substr(0, 99);
    EXPECT_EQ(trace(cls.c_str(), {pc}, message),
              printable + " " + message.substr(0, 127) + "\n\tat " + line + "\n");
}

// A VM service may fill the whole buffer and write no NUL: the name, the message and each
// line are still cut at their buffers, 127 and 99 characters.
TEST_P(Trace, TextsWithoutANulAreCutAtTheirBuffers) {
    struct Unterminated {
        Unterminated() { strings_without_nul(true); }
        ~Unterminated() { strings_without_nul(false); }
    } unterminated;
    const uint32_t pc = pc_of(method(numbered, 0), 0);
    const std::string lines =
        "\tat " + std::string(99, 'x') + "\n\tat " + std::string(99, 'x') + "\n";
    EXPECT_EQ(trace("test/Boom", {pc, pc}, std::nullopt),
              "test.Boom" + std::string(118, 'x') + lines)
        << "a short name padded to the buffer";
    const std::string cls = "t/" + std::string(200, 'E');
    EXPECT_EQ(trace(cls.c_str(), {pc}, std::string(200, 'm')),
              "t." + std::string(125, 'E') + " " + std::string(127, 'm') + "\n\tat " +
                  std::string(99, 'x') + "\n");
}

// Header "t.E" (3 characters), then lines of 80 characters: 85 with "\tat " and "\n".
TEST_P(Trace, LinesAreKeptWhileTheTextStaysWithin2047Characters) {
    const uint32_t line80 = pc_of_line(80);
    std::vector<uint32_t> head(23, line80); // 3 + 23 * 85 = 1958
    const struct {
        const char *name;
        std::vector<size_t> tail; // line lengths after the 23 lines
        size_t length;
        size_t lines;
    } cases[] = {
        {"reaching exactly 2047", {84}, 2047, 24},
        {"reaching 2048 drops it", {85}, 1958, 23},
        {"and every later one, even a short one", {85, 20, 0}, 1958, 23},
        {"zeros do not end it", {0, 0, 84, 20}, 2047, 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> backtrace = head;
        for (size_t n : c.tail)
            backtrace.push_back(n == 0 ? 0 : pc_of_line(n));
        const std::string text = trace("t/E", backtrace, std::nullopt);
        EXPECT_EQ(text.size(), c.length);
        size_t count = 0;
        for (size_t at = text.find("\tat "); at != std::string::npos;
             at = text.find("\tat ", at + 1))
            count++;
        EXPECT_EQ(count, c.lines);
        EXPECT_EQ(text.back(), '\n') << "cut at a line boundary";
    }
}

// The result string is the one thing allocated in the VM heap, however long the backtrace.
TEST_P(Trace, LongBacktracesStayWithinTheTextAndAllocateOnlyTheResult) {
    Handle *e = new_exception("t/E", std::vector<uint32_t>(100000, pc_of_line(80)), "m");
    const size_t before = heap_used();
    Handle *result = exception_trace(lib, e);
    const size_t used = heap_used() - before;
    const std::string text = string_value(result);
    // "t.E m\n" and as many 85-character lines as fit in 2047.
    EXPECT_EQ(text.size(), 6 + (2047 - 6) / 85 * 85);
    const size_t again = heap_used();
    new_string(text);
    EXPECT_NEAR(static_cast<double>(used), static_cast<double>(heap_used() - again), 8)
        << "bytes the call allocated, against those of one string of its text";
}

INSTANTIATE_TEST_SUITE_P(Builds, Trace, testing::ValuesIn(vmtest::builds("dbgagent")));

} // namespace
