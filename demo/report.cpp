/*
 * Prints the transcript and turns native method calls into recorded results. A NativeClass builds
 * a stub's name, finds it in its NativeLibrary, runs it on a fresh operand stack and hands back a
 * Call with the result Slots and any exception. Absent stubs, wrong result counts and, through
 * expect, exceptions are recorded in the Part it refers to; summarise later turns the Parts into
 * the closing lines and the exit status.
 */
#include "report.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "parts.h"
#include "vm/services.h"

namespace demo {

// Formats in two passes, one to measure and one to write. The first works on a copy because
// vsnprintf uses up the va_list it is given. A negative length, a format error, gives an empty
// string.
static std::string vformat(const char *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

void say(int indent, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string s = vformat(fmt, ap);
    va_end(ap);
    std::printf("%*s%s\n", 2 * indent, "", s.c_str());
}

// The limit counts the indent but not the separator. An item longer than the limit gets a line of
// its own, because the test is skipped while the line is empty.
void say_list(int indent, const std::vector<std::string> &items) {
    std::string line;
    for (const std::string &item : items) {
        if (!line.empty() && 2 * indent + line.size() + item.size() > 92) {
            say(indent, "%s,", line.c_str());
            line.clear();
        }
        line += (line.empty() ? "" : ", ") + item;
    }
    if (!line.empty())
        say(indent, "%s", line.c_str());
}

// ---- parts ------------------------------------------------------------------------------

Part::Part(int number, std::string title) : number_(number), title_(std::move(title)) {
    std::printf("\n== %d. %s\n", number_, title_.c_str());
}

// The set holds one entry per text, so a repeat is neither printed nor counted. A first report
// made with `quiet` also silences later ones for the same text.
void Part::missing(const std::string &what, bool quiet) {
    if (missing_.insert(what).second && !quiet)
        say(1, "not there yet: %s", what.c_str());
}

void Part::fail(const std::string &what) {
    failures_++;
    say(1, "FAILED: %s", what.c_str());
}

void Part::skip(const std::string &piece, const std::string &why) {
    skipped_.push_back(piece + ": " + why);
    say(1, "skipped: %s: %s", piece.c_str(), why.c_str());
}

bool Part::check(bool ok, const std::string &what) {
    if (!ok)
        fail(what);
    return ok;
}

Part::Outcome Part::outcome() const {
    if (failures_ != 0 || !missing_.empty())
        return Outcome::failed;
    return skipped_.empty() ? Outcome::worked : Outcome::skipped;
}

void Part::summarise() const {
    std::string state;
    if (failures_ != 0)
        state = format("FAILED (%d step%s)", failures_, failures_ == 1 ? "" : "s");
    else if (!missing_.empty())
        state = format("incomplete: %zu native method%s not there yet", missing_.size(),
                       missing_.size() == 1 ? "" : "s");
    else if (!skipped_.empty())
        state = "skipped: " + skipped_.front();
    else
        state = "ok";
    say(1, "%d. %-18s %s", number_, title_.c_str(), state.c_str());
    // The first skip shares the title's line and the others line up under it: with a one-digit
    // number, 3 characters of number and dot plus 18 of title make the 21 padded here.
    for (size_t i = 1; i < skipped_.size(); i++)
        say(1, "%*s skipped: %s", 21, "", skipped_[i].c_str());
}

int summarise(std::initializer_list<const Part *> parts) {
    int worked = 0, skipped = 0, failed = 0;
    for (const Part *p : parts) {
        p->summarise();
        const Part::Outcome o = p->outcome();
        worked += o == Part::Outcome::worked;
        skipped += o == Part::Outcome::skipped;
        failed += o == Part::Outcome::failed;
    }
    say(1, "%d part%s worked, %d skipped, %d failed", worked, worked == 1 ? "" : "s", skipped,
        failed);
    return failed != 0 ? 1 : skipped != 0 ? kSomeSkipped : 0;
}

// ---- libraries and stubs ------------------------------------------------------------------

NativeLibrary::NativeLibrary(const std::string &dir, const std::string &file)
    : file_(file), lib_(hostvm::load_library(file, dir)) {}

// result[0] is the high half, widened before the shift because shifting a 32-bit value by 32 is
// undefined. Slots holding 1 and 2 give 4294967298.
int64_t Call::wide() const {
    return static_cast<int64_t>(static_cast<uint64_t>(result[0]) << 32 | result[1]);
}

float Call::real() const {
    return std::bit_cast<float>(result[0]);
}

std::string Call::thrown_text() const {
    if (!thrown)
        return "nothing";
    return thrown->has_message ? thrown->cls + ": " + thrown->message : thrown->cls;
}

// "zel.tools.debug.Agent" gives the prefix "Vorn_zel_tools_debug_Agent_" and the short name
// "Agent". Without a dot, rfind gives npos, which plus 1 wraps to 0 and keeps the whole name. The
// library and part are held by reference and must outlive this object.
NativeClass::NativeClass(const NativeLibrary &lib, const std::string &dotted, Handle *receiver,
                         Part &part)
    : lib_(lib), receiver_(receiver), part_(part) {
    std::string underscored = dotted;
    for (char &c : underscored)
        c = c == '.' ? '_' : c;
    prefix_ = "Vorn_" + underscored + "_";
    short_name_ = dotted.substr(dotted.rfind('.') + 1);
}

std::string NativeClass::stub_name(const char *method) const {
    return prefix_ + method + "_stub";
}

NativeClass NativeClass::on(Handle *receiver) const {
    NativeClass c = *this;
    c.receiver_ = receiver;
    return c;
}

bool NativeClass::has(const char *method) const {
    return lib_.stub(stub_name(method)) != nullptr;
}

// Records the gaps quietly, then prints them as one list. The recorded text matches the one call
// builds, so calling the same method later adds no second entry or line.
void NativeClass::require(std::initializer_list<const char *> methods) const {
    std::vector<std::string> absent;
    for (const char *m : methods) {
        if (has(m))
            continue;
        absent.push_back(short_name_ + "." + m);
        part_.missing(lib_.file() + " " + absent.back(), true);
    }
    if (absent.empty())
        return;
    say(1, "not there yet in %s:", lib_.file().c_str());
    say_list(2, absent);
}

Call NativeClass::call(const char *method, std::initializer_list<Slot> args, int results) const {
    Call c;
    const Stub stub = lib_.stub(stub_name(method));
    if (stub == nullptr) {
        part_.missing(lib_.file() + " " + short_name_ + "." + method);
        return c;
    }
    // The operand stack: the receiver in Slot 0, the arguments after it, room for a long.
    std::vector<Slot> stack(1 + args.size() + 2, 0);
    stack[0] = handle_slot(receiver_);
    std::copy(args.begin(), args.end(), stack.begin() + 1);
    Slot *end = stub(stack.data(), nullptr);
    // The stub returns the address just past its result.
    part_.check(end == stack.data() + results,
                format("%s returned Slot 0 + %td, not + %d", stub_name(method).c_str(),
                       end - stack.data(), results));
    c.ran = true;
    // Both Slots are copied whatever `results` says; past that count they are leftovers, not
    // results. The stack has at least 3 Slots, so reading stack[1] is in bounds even without
    // arguments.
    c.result[0] = stack[0];
    c.result[1] = stack[1];
    // The exception is taken before it is cleared, and cleared so that it is not still pending
    // when the next stub runs.
    c.thrown = hostvm::pending();
    hostvm::clear_pending();
    after_native_call(); // the agent's trace, when it goes to standard error
    return c;
}

// A missing stub leaves `thrown` empty, so call records it and nothing is added here. The Call
// returned may therefore not have run.
Call NativeClass::expect(const char *method, std::initializer_list<Slot> args, int results) const {
    Call c = call(method, args, results);
    if (c.thrown)
        part_.fail(format("%s.%s threw %s", short_name_.c_str(), method, c.thrown_text().c_str()));
    return c;
}

// ---- reading the VM's objects --------------------------------------------------------------

std::string quoted(Handle *string) {
    return string == nullptr ? "null" : "\"" + hostvm::string_value(string) + "\"";
}

std::string dotted(const char *slash_name) {
    std::string s = slash_name;
    for (char &c : s)
        c = c == '/' ? '.' : c;
    return s;
}

std::string class_name(Handle *class_object) {
    if (class_object == nullptr)
        return "null";
    return dotted(static_cast<ClassBlock *>(class_object->obj.get())->name.get());
}

// The method whose code holds pc (or, with `end`, whose code ends just before pc).
static const MethodBlock *method_at(uint32_t pc, bool end) {
    VmPtr<ClassBlock> *table = get_binclasses();
    const int n = get_nbinclasses();
    for (int i = 0; i < n; i++) {
        ClassBlock *cb = table[i];
        for (int m = 0; m < cb->methodsCount; m++) {
            const MethodBlock *mb = hostvm::method(cb, m);
            const uint32_t code = mb->code.addr;
            const uint32_t limit = code + static_cast<uint32_t>(mb->codeLength);
            // The range is half open, so a method with no code cannot hold a pc.
            if (end ? pc == limit : pc >= code && pc < limit)
                return mb;
        }
    }
    return nullptr;
}

// Searches the whole table for a method holding pc before it tries end addresses: one method's
// code may end where another's begins, and the one holding pc must win. Offset 34 in a 34-byte
// method prints as +34, just past its code; a pc that matches nothing prints as the bare address.
std::string pc_text(uint32_t pc) {
    for (bool end : {false, true}) {
        if (const MethodBlock *mb = method_at(pc, end))
            return format("0x%08x (%s.%s+%u%s)", pc, dotted(mb->fb.classBlock->name.get()).c_str(),
                          mb->fb.name.get(), pc - mb->code.addr, end ? ", just past its code" : "");
    }
    return format("0x%08x", pc);
}

Handle *element(Handle *array, uint32_t i) {
    return slot_handle(hostvm::array_words(array)[i]);
}

} // namespace demo
