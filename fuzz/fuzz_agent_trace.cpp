// exceptionStackTrace with fuzzer-chosen exception classes (names of any length), messages
// (any bytes, any length, or none) and backtraces (none, empty, or up to 400 elements: 0, pcs
// of methods with and without line tables, pcs just outside them, any word; or a backtrace
// slot of another kind: a byte or object array, a plain object, a class object), and arrays
// of each element type where the exception is expected. Both builds must
// give exactly the text that the rules give: the header, then "\tat " lines while they fit in
// 2047 characters.
#include <cstring>

#include "fuzzvm.h"
#include "vm/services.h"

using namespace fuzzvm;

namespace {

struct Image {
    Builds agent{"dbgagent"};
    std::vector<MethodBlock *> methods;
};

Image *image;

void build_image() {
    image = new Image;
    const std::string long_name(90, 'r');
    ClassBlock *cb =
        hostvm::define_class({"fuzz/trace/Thrower",
                              "Thrower.vorn",
                              {},
                              {{"run", "()V", 0, std::vector<uint8_t>(16), {{0, 7}, {8, 9}}, {}, 0},
                               {long_name, "()V", 0, std::vector<uint8_t>(4), {{0, 123456}}, {}, 0},
                               {"bare", "()V", 0, std::vector<uint8_t>(3), {}, {}, 0}}});
    for (int i = 0; i < cb->methodsCount; i++)
        image->methods.push_back(hostvm::method(cb, i));
}

uint32_t choose_pc(Input &in) {
    const uint8_t c = in.u8();
    if (c % 8 == 0)
        return 0;
    if (c % 8 == 7)
        return in.u32();
    const MethodBlock *mb = image->methods[c % image->methods.size()];
    return mb->code.addr + static_cast<uint32_t>(in.around(mb->codeLength));
}

// The text the rules give for the exception.
std::string expected_trace(Handle *exception) {
    char name[128];
    const ClassBlock *cb = handle_methodtable(exception)->classdescriptor;
    classname2string(cb->name, name, sizeof name);
    std::string text(name, strnlen(name, sizeof name - 1));
    Handle *message = slot_handle(object_slots(exception)[EXC_MESSAGE]);
    if (message != nullptr) {
        vornString2CString(message, name, sizeof name);
        text += " " + std::string(name, strnlen(name, sizeof name - 1)) + "\n";
    }
    // Only an int array carries pcs; anything else in the slot gives the header alone.
    Handle *backtrace = slot_handle(object_slots(exception)[EXC_BACKTRACE]);
    const bool pcs = backtrace != nullptr && handle_is_array_of(backtrace, T_INT);
    const uint32_t n = pcs ? array_count(backtrace) : 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t pc = hostvm::array_words(backtrace)[i];
        if (pc == 0)
            continue;
        char line[100];
        pc2string(vm_ptr<unsigned char>(pc), nullptr, line, line + sizeof line);
        const std::string l(line, strnlen(line, sizeof line - 1));
        if (text.size() + l.size() + 5 >= 2048)
            break;
        text += "\tat " + l + "\n";
    }
    return text;
}

Handle *make_exception(Input &in) {
    std::string cls = "fuzz/x/" + in.text(300);
    for (char &c : cls)
        c = c == '\0' ? 'z' : c; // the VM's class names hold no NUL
    std::vector<uint32_t> backtrace;
    const uint32_t n = in.u8() % 4 == 0 ? in.below(401) : in.count(24);
    for (uint32_t i = 0; i < n; i++)
        backtrace.push_back(choose_pc(in));
    std::optional<std::string> message;
    if (in.flag())
        message = in.text(400);
    Handle *e = hostvm::new_exception(cls, backtrace, message);
    Handle *other = nullptr; // a backtrace slot of another kind
    switch (in.u8() % 16) {
    case 0:
        hostvm::slot(e, EXC_BACKTRACE) = 0; // no backtrace at all
        break;
    case 1:
        other = hostvm::new_byte_array(std::vector<uint8_t>(backtrace.size() * 4, 0x11));
        break;
    case 2:
        other =
            hostvm::new_array(T_CLASS, static_cast<int>(backtrace.size()), hostvm::object_class());
        break;
    case 3:
        other = hostvm::new_string("not pcs");
        break;
    case 4:
        other = hostvm::class_object(image->methods[0]->fb.classBlock);
        break;
    default:
        break;
    }
    if (other != nullptr)
        hostvm::slot(e, EXC_BACKTRACE) = vm_addr(other);
    return e;
}

// An array where the exception is expected: it has no class and no slots to follow.
Handle *make_array(Input &in) {
    const uint32_t n = in.count(8);
    switch (in.u8() % 3) {
    case 0:
        return hostvm::new_int_array(std::vector<int32_t>(n, static_cast<int32_t>(in.u32())));
    case 1:
        return hostvm::new_byte_array(std::vector<uint8_t>(n, in.u8()));
    default:
        return hostvm::new_array(T_CLASS, static_cast<int>(n), hostvm::object_class());
    }
}

// One input: up to 8 exceptions, each rendered by both builds.
void one_input(Input &in) {
    for (int op = 0; op < 8 && !in.empty(); op++) {
        const uint8_t kind = in.u8() % 16;
        Handle *exception = kind == 0 ? nullptr : kind == 1 ? make_array(in) : make_exception(in);
        const Outcome o =
            call_both(image->agent, "Vorn_zel_tools_debug_Agent_exceptionStackTrace_stub",
                      {0, ref(exception)}, true);
        FUZZ_CHECK(o.width == 1 && o.posted.empty(), describe(o));
        if (exception == nullptr || handle_is_array(exception)) {
            FUZZ_CHECK(o.slots[0] == 0, "a trace for a null exception or an array");
            continue;
        }
        Handle *text = slot_handle(o.slots[0]);
        FUZZ_CHECK(text != nullptr, "no trace for an exception");
        const std::string got = hostvm::string_value(text);
        FUZZ_CHECK(got.size() <= 2047, "a trace of " + std::to_string(got.size()) + " characters");
        FUZZ_CHECK(got == expected_trace(exception),
                   "the trace\n" + got + "\nis not\n" + expected_trace(exception));
    }
}

} // namespace

FUZZVM_TARGET(build_image, one_input)
