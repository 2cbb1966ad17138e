// The debugger session: what debugger code in the VM asks the agent about the sample
// program, each question one call of an agent entry stub.
#include "parts.h"

#include <bit>
#include <cstring>

#include "vm/services.h"

namespace demo {

namespace {

// breakpoint() compares the code byte with this value after planting.
constexpr int kBreakpointOpcode = 202;

// Holds references to the sample and the part, so both must outlive it. The two classes are each
// bound to their own receiver object in debugger_session.
struct Session {
    const Sample &sample;
    Part &part;
    NativeClass agent;
    NativeClass handler;
};

Slot word(int32_t v) {
    return static_cast<Slot>(v);
}

// Nine significant digits are enough to tell any two floats apart. The search finds a point, an
// exponent, "inf" or "nan"; a text with none of these looks like an integer and gets ".0", so 12
// becomes "12.0" while 1e+10 stays as it is.
std::string float_text(float f) {
    std::string s = format("%.9g", static_cast<double>(f));
    if (s.find_first_of(".enia") == std::string::npos)
        s += ".0";
    return s;
}

// Bytes, shorts and ints share the default branch. A char is quoted only in the printable ASCII
// range 32 to 126: 65 gives 'A', 10 gives "char 10".
std::string int_text(char kind, int32_t v) {
    switch (kind) {
    case 'Z':
        return v != 0 ? "true" : "false";
    case 'C':
        return v >= 32 && v < 127 ? format("'%c'", v) : format("char %d", v);
    default:
        return format("%d", v);
    }
}

std::string string_of(Handle *obj, int slot) {
    return hostvm::string_value(hostvm::slot_ref(obj, slot));
}

// A signature as a type name: "I" int, "[I" int[], "Lvorn/lang/String;" vorn.lang.String.
std::string type_name(const std::string &sig) {
    // The position of a letter in kinds is the index of its name, so the two must stay in step:
    // 'I' is at 4, and names[4] is "int".
    static const char *const kinds = "ZBCSIJFD";
    static const char *const names[] = {"boolean", "byte", "char",  "short",
                                        "int",     "long", "float", "double"};
    if (sig.empty())
        return "?";
    // Each leading bracket is peeled off by one recursive call, so "[[I" becomes "int[][]".
    if (sig[0] == '[')
        return type_name(sig.substr(1)) + "[]";
    if (sig[0] == 'L' && sig.size() > 2)
        return dotted(sig.substr(1, sig.size() - 2).c_str());
    // A letter that is not in kinds comes back unchanged.
    const char *k = std::strchr(kinds, sig[0]);
    return k != nullptr ? names[k - kinds] : sig;
}

// An object as a debugger shows it: a string's text, an array's elements, an object's class.
std::string object_text(Handle *h, const std::string &sig) {
    // Must come first, because everything below looks inside the object.
    if (h == nullptr)
        return "null";
    if (handle_is_array(h)) {
        const uint32_t n = array_count(h);
        std::string s = format("%s[%u] {", type_name(sig.substr(1)).c_str(), n);
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t w = hostvm::array_words(h)[i];
            s += i == 0 ? "" : ", ";
            // Only an int array is shown as numbers; the words of any other array are taken as
            // references and quoted as strings.
            s += sig == "[I" ? format("%d", static_cast<int32_t>(w)) : quoted(slot_handle(w));
        }
        return s + "}";
    }
    if (sig == "Lvorn/lang/String;")
        return quoted(h);
    // The class comes from the object's own method table, so it is the actual class even where the
    // signature names a wider type.
    return "a " + dotted(handle_methodtable(h)->classdescriptor->name.get());
}

// The agent's getters for each kind of value, of fields (by slot) or of frame locals.
struct Getters {
    // The member is chosen by signature in read_value: single serves F, and narrowed serves D,
    // whose answer arrives as a float. A null array_size means there is no getter for the length,
    // and that check is left out.
    const char *boolean, *integer, *wide, *single, *narrowed, *object, *array, *array_size;
};

// Initialised by position, so the order must follow the members of Getters. Floats and doubles
// both go through getSlotFloat.
const Getters kFieldGetters = {"getSlotBoolean", "getSlotInt",      "getSlotLong",
                               "getSlotFloat",   "getSlotFloat",    "getSlotObject",
                               "getSlotArray",   "getSlotArraySize"};
// getStackFloat reads two Slots as a double, so a float local is read as its Slot's bits.
const Getters kLocalGetters = {"getStackBoolean", "getStackInt",    "getStackLong",   "getStackInt",
                               "getStackFloat",   "getStackObject", "getStackObject", nullptr};

// Rounds the stored double to a float just as the getter's answer is rounded, so the two can be
// compared exactly. Without it a double 0.1 would never equal the float 0.1. Reads two words from
// memory.
float narrowed(const uint32_t *memory) {
    return static_cast<float>(std::bit_cast<double>(hostvm::get_wide(memory)));
}

// Reads a value with the getter its signature calls for (`args` after the receiver) and
// checks the answer against `memory`, where the VM keeps the value.
std::string read_value(Session &s, const Getters &g, std::initializer_list<Slot> args,
                       const std::string &sig, const uint32_t *memory, const std::string &what) {
    const NativeClass &a = s.agent;
    // For an empty signature this is the null character, which ends in the default branch.
    const char kind = sig[0];
    Call c;
    bool same = false;
    std::string text;
    switch (kind) {
    case 'Z':
        c = a.expect(g.boolean, args, 1);
        // Any nonzero word in memory counts as true, but the agent has to answer exactly 1 or 0.
        same = c.word() == (memory[0] != 0 ? 1 : 0);
        text = int_text(kind, c.word());
        break;
    case 'B':
    case 'C':
    case 'S':
    case 'I':
        c = a.expect(g.integer, args, 1);
        // Compares the whole word and not just the low byte or half, so a wrongly extended
        // negative byte or short is noticed.
        same = c.result[0] == memory[0];
        text = int_text(kind, c.word());
        break;
    case 'J':
        // A long fills two result words, hence the 2; the other getters here give one.
        c = a.expect(g.wide, args, 2);
        same = static_cast<uint64_t>(c.wide()) == hostvm::get_wide(memory);
        text = format("%lld", static_cast<long long>(c.wide()));
        break;
    case 'F':
        c = a.expect(g.single, args, 1);
        // Compares bits, not numbers, so a NaN matches itself and -0.0 does not pass for 0.0.
        same = c.result[0] == memory[0];
        text = float_text(c.real());
        break;
    case 'D':
        c = a.expect(g.narrowed, args, 1);
        same = c.real() == narrowed(memory);
        text = float_text(c.real()) + " (read as a float)";
        break;
    case 'L':
    case '[':
        c = a.expect(kind == 'L' ? g.object : g.array, args, 1);
        // Compares the references themselves: the agent must give the same object, not one with
        // equal contents.
        same = c.result[0] == memory[0];
        text = object_text(c.ref(), sig);
        if (kind == '[' && g.array_size != nullptr && c.ok() && c.ref() != nullptr) {
            const Call size = a.expect(g.array_size, args, 1);
            // A failed size call is not compared with anything; only a length that was really
            // returned can be wrong.
            s.part.check(!size.ok() || static_cast<uint32_t>(size.word()) == array_count(c.ref()),
                         what + ": " + g.array_size + " is not the array's length");
        }
        break;
    default:
        return "(a type the getters do not read)";
    }
    // After a failed call, same and text were built from a result that means nothing, so they are
    // dropped here before the check can use them.
    if (!c.ok())
        return "?";
    s.part.check(same, what + ": the agent's value " + text + " is not the one in memory");
    return text;
}

void run_main(Session &s) {
    const Call c = s.agent.expect(
        "runMain",
        {handle_slot(hostvm::class_object(s.sample.main_class)), handle_slot(s.sample.args)}, 0);
    // Tests ran and not ok: if main ended with an exception, the checks on how often and with what
    // arguments it ran still take place.
    if (!c.ran)
        return;
    say(1, "runMain(demo.Main, {\"probe\", \"fast\"}): the VM runs main on this thread");
    const std::vector<std::string> args = last_main_args();
    // Compares the recorded arguments in order, so swapped or additional ones fail as well.
    s.part.check(main_runs() == 1 && args == std::vector<std::string>{"probe", "fast"},
                 "Main.main did not run once with its two arguments");
    say(2, "Main.main ran %d time, with %zu arguments", main_runs(), args.size());
}

// The elements of the array a listing gave; none when it failed or gave null.
std::vector<Handle *> elements(const Call &c) {
    std::vector<Handle *> v;
    // The call's success and the null test stand before array_count, so the length is only asked
    // of a real array.
    for (uint32_t i = 0; c.ok() && c.ref() != nullptr && i < array_count(c.ref()); i++)
        v.push_back(element(c.ref(), i));
    return v;
}

void list_classes(Session &s) {
    const Call c = s.agent.expect("getClasses", {}, 1);
    // A failed call returns without a further report here, while a successful call that gave null
    // is reported by the check.
    if (!c.ok() || !s.part.check(c.ref() != nullptr, "getClasses gave null"))
        return;
    const uint32_t n = array_count(c.ref());
    say(1, "getClasses: %u loaded classes", n);
    std::vector<std::string> names;
    int found = 0;
    for (uint32_t i = 0; i < n; i++) {
        names.push_back(class_name(element(c.ref(), i)));
        // Starting rfind at 0 makes it a prefix test: "demo.Main" counts, and a name with "demo."
        // further along does not.
        found += names.back().rfind("demo.", 0) == 0 ? 1 : 0;
    }
    say_list(2, names);
    s.part.check(found == 4, "the four demo classes are not all in the list");
    // Index n is one past the last element on purpose: an array of objects keeps its element class
    // in the word after its elements.
    s.part.check(hostvm::array_words(c.ref())[n] == vm_addr(get_classclass()),
                 "the list's element class is not the class-of-classes");
}

// cls must be the class object of sample.sampler, because the agent is asked about cls while the
// expected code addresses come from sample.sampler.
void list_methods(Session &s, Handle *cls) {
    const std::vector<Handle *> methods =
        elements(s.agent.expect("getMethods", {handle_slot(cls)}, 1));
    if (methods.empty())
        return;
    say(1, "getMethods(demo.Sampler):");
    for (Handle *m : methods) {
        const int32_t index = static_cast<int32_t>(hostvm::slot(m, FIELD_INDEX));
        const std::string name = string_of(m, FIELD_NAME);
        say(2, "[%d] %-8s %-7s access 0x%04x, declared by %s", index, name.c_str(),
            string_of(m, FIELD_SIGNATURE).c_str(), hostvm::slot(m, FIELD_ACCESS),
            class_name(hostvm::slot_ref(m, FIELD_DECLARING_CLASS)).c_str());
        // The index the agent reported is passed back to it and also used to look up the method in
        // the VM, so a wrong index or a wrong address shows up as a mismatch.
        const Call pc = s.agent.expect("method2pc", {handle_slot(cls), word(index)}, 1);
        if (pc.ok()) {
            say(3, "method2pc: its code begins at %s", pc_text(pc.result[0]).c_str());
            s.part.check(pc.result[0] == hostvm::method(s.sample.sampler, index)->code.addr,
                         "method2pc is not the method's code address");
        }
    }
}

void list_fields(Session &s, Handle *cls) {
    const std::vector<Handle *> fields =
        elements(s.agent.expect("getFields", {handle_slot(cls)}, 1));
    if (fields.empty())
        return;
    say(1, "getFields(demo.Sampler), each value read by the getter its signature calls for:");
    for (size_t i = 0; i < fields.size(); i++) {
        Handle *f = fields[i];
        // The list is laid out by slot and may have gaps. An empty entry has no object to ask for
        // its slot, so the position is printed instead.
        if (f == nullptr) {
            say(2, "slot %2zu  (empty)", i);
            continue;
        }
        const int32_t slot = static_cast<int32_t>(hostvm::slot(f, FIELD_INDEX));
        const std::string name = string_of(f, FIELD_NAME);
        const std::string sig = string_of(f, FIELD_SIGNATURE);
        const bool is_static = (hostvm::slot(f, FIELD_ACCESS) & ACC_STATIC) != 0;
        // Static fields are read through the class object, instance fields through the object.
        Handle *from = is_static ? cls : s.sample.instance;
        // The address is looked up by the field's name and not by the slot the agent gave. A wrong
        // slot number therefore shows as a value that differs from memory.
        const uint32_t *memory = is_static ? hostvm::static_addr(s.sample.sampler, name)
                                           : hostvm::field_addr(s.sample.instance, name);
        const std::string value = read_value(s, kFieldGetters, {handle_slot(from), word(slot)}, sig,
                                             memory, "field " + name);
        say(2, "slot %2d  %-8s %-19s %-8s %s", slot, name.c_str(), sig.c_str(),
            is_static ? "static" : "instance", value.c_str());
    }
    // The slot comes from the VM's own layout, so this query does not depend on the field list
    // above.
    const int readings = hostvm::slot_of(s.sample.sampler, "readings");
    const Call sig =
        s.agent.expect("getSlotSignature", {handle_slot(s.sample.instance), word(readings)}, 1);
    if (sig.ok() && sig.ref() != nullptr) {
        std::string codes;
        for (uint32_t i = 0; i < array_count(sig.ref()); i++)
            codes += format(" %d", static_cast<int32_t>(hostvm::array_words(sig.ref())[i]));
        say(2, "getSlotSignature(readings): type codes%s", codes.c_str());
        // Each code is written with a space before it, so the expected text starts with one. The
        // array's code comes first and its element's second.
        s.part.check(codes == " 9 4", "the type codes of [I are not 9 4");
    }
}

// Describes the thread's frames, from the innermost outward, until the agent has no more.
void walk_stack(Session &s, Handle *thread, const char *name) {
    const Call status = s.agent.expect("getThreadStatus", {handle_slot(thread)}, 1);
    // The formatted number is a temporary string that lives until say returns, so passing its
    // c_str() is valid.
    say(1, "thread \"%s\": getThreadStatus %s", name,
        status.ran ? format("%d", status.word()).c_str() : "(not there yet)");
    constexpr int kDeepest = 16; // far more than the sample's threads have
    // The check doubles as the loop condition: frames 0 to 15 are tried, and reaching 16 both ends
    // the walk and reports it.
    for (int n = 0; s.part.check(n < kDeepest, "getStackFrame finds no end of the stack"); n++) {
        // Uses call and not expect, since an exception is how a normal walk ends.
        const Call c = s.agent.call("getStackFrame", {handle_slot(thread), word(n)}, 1);
        if (!c.ran)
            return;
        if (c.thrown || c.ref() == nullptr) {
            // Past the outermost frame the agent answers with an exception, as it should.
            VmFrame *beyond = hostvm::thread_frame(thread, n);
            say(2, "frame %d: none; the agent threw %s", n, c.thrown_text().c_str());
            // The VM's own frames must end at the same number, so an exception thrown for a frame
            // that does exist is caught as a failure.
            s.part.check(beyond == nullptr && c.thrown && c.thrown->cls == NULL_POINTER_EXCEPTION,
                         format("frame %d exists but getStackFrame gave none", n));
            return;
        }
        Handle *frame = c.ref();
        Handle *locals = hostvm::slot_ref(frame, SF_LOCAL_VARIABLES);
        const int32_t pc = static_cast<int32_t>(hostvm::slot(frame, SF_PC_OFFSET));
        const int32_t line = static_cast<int32_t>(hostvm::slot(frame, SF_LINE));
        // An offset of -1 marks a native frame. It has no bytecode position, so its locals are
        // only counted and the walk moves on outward.
        if (pc == -1) {
            say(2, "frame %d: a native method frame (pc offset %d, line %d, %u locals)", n, pc,
                line, locals != nullptr ? array_count(locals) : 0);
            continue;
        }
        say(2, "frame %d: %s.%s in %s, pc offset %d, line %d", n,
            string_of(frame, SF_CLASS_NAME).c_str(), string_of(frame, SF_METHOD_NAME).c_str(),
            string_of(frame, SF_SOURCE_NAME).c_str(), pc, line);
        // The same n picks the same frame from the VM itself, which provides the memory the
        // agent's answers are compared with.
        VmFrame *vf = hostvm::thread_frame(thread, n);
        for (uint32_t i = 0; locals != nullptr && i < array_count(locals); i++) {
            Handle *v = element(locals, i);
            const int32_t slot = static_cast<int32_t>(hostvm::slot(v, LV_SLOT));
            const std::string lname = string_of(v, LV_NAME);
            const std::string sig = string_of(v, LV_SIGNATURE);
            // A negative slot marks a variable that is not live at this pc. It must be skipped
            // before the slot is used as an offset into the frame's locals.
            if (slot < 0) {
                say(3, "        %-7s %-20s out of scope", lname.c_str(), sig.c_str());
                continue;
            }
            // The getter finds the value by thread, frame and slot, while the check reads the
            // frame's locals directly from that slot on. A long or double takes that word and the
            // next.
            const std::string value =
                read_value(s, kLocalGetters, {handle_slot(thread), word(n), word(slot)}, sig,
                           vf->locals.get() + slot, format("frame %d local %s", n, lname.c_str()));
            say(3, "slot %d  %-7s %-20s %s", slot, lname.c_str(), sig.c_str(), value.c_str());
        }
    }
}

// The same object seen through a field and through a frame has one objectId.
void compare_identity(Session &s) {
    const Call a = s.agent.expect("objectId", {handle_slot(s.sample.instance)}, 1);
    // In an instance method slot 0 of the frame holds "this", and frame 0 stands in a method of
    // the Sampler.
    const Call b =
        s.agent.expect("getStackObject", {handle_slot(s.sample.main_thread), word(0), word(0)}, 1);
    if (!a.ok() || !b.ok())
        return;
    // The reference from the frame is passed on exactly as the agent returned it.
    const Call c = s.agent.expect("objectId", {b.result[0]}, 1);
    if (!c.ok())
        return;
    say(1, "objectId: the Sampler and frame 0's \"this\" are %s",
        a.word() == c.word() ? "the same object" : "different objects");
    s.part.check(a.word() == c.word(), "objectId differs for one object");
}

// lineno2pc gives the pc range of the breakpoint line; its start is where the thread stands.
uint32_t map_line(Session &s, Handle *cls) {
    const int line = s.sample.breakpoint_line;
    const Call c = s.agent.expect("lineno2pc", {handle_slot(cls), word(line)}, 1);
    // Returning 0 tells breakpoint() that there is no pc to work on, and it then does nothing.
    if (!c.ok() || !s.part.check(c.ref() != nullptr, "lineno2pc found no line 37"))
        return 0;
    const uint32_t start = hostvm::slot(c.ref(), LINE_START_PC);
    const uint32_t end = hostvm::slot(c.ref(), LINE_END_PC);
    say(1, "lineno2pc(demo.Sampler, %d): line %d", line,
        static_cast<int32_t>(hostvm::slot(c.ref(), LINE_LINE)));
    say(2, "starts at %s", pc_text(start).c_str());
    say(2, "ends at   %s", pc_text(end).c_str());
    VmFrame *top = hostvm::thread_frame(s.sample.main_thread, 0);
    // breakpoint() depends on this: only when the thread stands exactly at start does a breakpoint
    // planted there change the thread's status.
    s.part.check(start == top->lastPc.addr, "line 37 does not start where the thread stands");
    const Call back = s.agent.expect("pc2lineno", {handle_slot(cls), start}, 1);
    if (back.ok()) {
        say(2, "pc2lineno of its start: line %d", back.word());
        s.part.check(back.word() == line, "pc2lineno does not lead back to line 37");
    }
    // Null is the right answer here, unlike for the breakpoint line above, so only a failed call
    // is left out of the check.
    const Call none = s.agent.expect("lineno2pc", {handle_slot(cls), word(34)}, 1);
    if (none.ok()) {
        say(1, "lineno2pc(demo.Sampler, 34): %s (the line has no code)",
            none.ref() == nullptr ? "null" : "a range");
        s.part.check(none.ref() == nullptr, "lineno2pc found code for an empty line");
    }
    return start;
}

int32_t main_status(Session &s) {
    const Call c = s.agent.expect("getThreadStatus", {handle_slot(s.sample.main_thread)}, 1);
    // -99 is neither 5 nor 6, so a call that did not run fails whichever status the caller
    // expects.
    return c.ran ? c.word() : -99;
}

// Plants a breakpoint where the thread stands, shows the status it gives, and removes it.
void breakpoint(Session &s, uint32_t pc) {
    if (pc == 0)
        return;
    // Points into the method's real code, so *code shows what the handler has just done to it.
    uint8_t *code = vm_ptr<uint8_t>(pc);
    // Saved before anything is planted: it is what setBreakpoint must return and what
    // clrBreakpoint must put back.
    const uint8_t before = *code;
    const Call set = s.handler.expect("setBreakpoint", {pc}, 1);
    if (!set.ok())
        return;
    say(1, "setBreakpoint(%s): old opcode %d, the byte now holds %d", pc_text(pc).c_str(),
        set.word(), *code);
    s.part.check(set.word() == before && *code == kBreakpointOpcode,
                 "setBreakpoint did not plant opcode 202 over the old one");
    // Must be asked while the breakpoint is in place, as main_status is asked again after its
    // removal and has to differ.
    const int32_t at = main_status(s);
    say(2, "getThreadStatus(main) with its pc on the breakpoint: %d", at);
    s.part.check(at == 6, "a thread on a breakpoint does not have status 6");
    const Call again = s.handler.call("setBreakpoint", {pc}, 1);
    say(2, "setBreakpoint again at the same pc: %d, the agent threw %s", again.word(),
        again.thrown_text().c_str());
    // A refusal shows in two ways, the answer -1 and the exception, and both are required.
    s.part.check(again.word() == -1 && again.thrown && again.thrown->cls == INVALID_PC_EXCEPTION,
                 "a second breakpoint at one pc was not refused");
    // Hands back the opcode from the first setBreakpoint. The second call's answer is -1 and must
    // not be used here, or the original byte could not be restored.
    const Call clr = s.handler.expect("clrBreakpoint", {pc, word(set.word())}, 0);
    if (!clr.ok())
        return;
    const int32_t after = main_status(s);
    say(1, "clrBreakpoint(pc, %d): the byte holds %d again; getThreadStatus(main): %d", set.word(),
        *code, after);
    s.part.check(*code == before, "clrBreakpoint did not restore the old opcode");
    s.part.check(after == 5, "a runnable thread off a breakpoint does not have status 5");
}

void single_step(Session &s) {
    Handle *thread = s.sample.main_thread;
    // On first, then off, so a complete run leaves the thread without single stepping.
    for (int on : {1, 0}) {
        const Call c = s.agent.expect("setSingleStep", {handle_slot(thread), word(on)}, 0);
        if (!c.ok())
            return;
        // Fetched again in each round, so that its last entry is the notice caused by the call
        // just made. An empty list is printed as -1.
        const std::vector<int> calls = hostvm::single_stepping_calls();
        say(1,
            "setSingleStep(main, %s): the thread's single-step slot holds %u; the VM was "
            "told %d",
            on ? "true" : "false", hostvm::slot(thread, THREAD_SINGLESTEP),
            calls.empty() ? -1 : calls.back());
        // The thread object and the VM have to agree: the slot alone could change without the VM
        // having been told.
        s.part.check(hostvm::slot(thread, THREAD_SINGLESTEP) == static_cast<uint32_t>(on) &&
                         !calls.empty() && calls.back() == on,
                     "single stepping was not switched");
    }
}

void trace_text(Session &s) {
    const Call c = s.agent.expect("exceptionStackTrace", {handle_slot(s.sample.exception)}, 1);
    if (!c.ok() || !s.part.check(c.ref() != nullptr, "exceptionStackTrace gave null"))
        return;
    const std::string text = hostvm::string_value(c.ref());
    say(1, "exceptionStackTrace of the exception scale throws next:");
    size_t from = 0;
    // A text ending in a newline stops with from equal to its size and gives no blank last line.
    // Without a final newline the last piece runs to the end, and from then passes the size.
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(from, nl - from);
        if (!line.empty() && line[0] == '\t')
            line = "    " + line.substr(1); // a tab, shown as four spaces
        say(2, "%s", line.c_str());
        from = nl + 1;
    }
    // Compares the text as the agent gave it, with its tabs; the four spaces exist only in the
    // printed copy.
    s.part.check(text == "demo.OutOfRange scaled reading 12.75 above 12.0\n"
                         "\tat demo.Sampler.scale(Sampler.vorn:39)\n"
                         "\tat demo.Sampler.measure(Sampler.vorn:29)\n"
                         "\tat demo.Main.main(Main.vorn:6)\n",
                 "the trace text is not the expected one");
}

} // namespace

void debugger_session(const NativeLibrary &lib, const Sample &sample, Part &part) {
    if (!lib.loaded()) {
        part.fail("cannot load " + lib.file() + ": " + lib.error());
        return;
    }
    Session s{sample, part,
              NativeClass(lib, "zel.tools.debug.Agent", hostvm::new_object("zel/tools/debug/Agent"),
                          part),
              NativeClass(lib, "zel.tools.debug.BreakpointHandler",
                          hostvm::new_object("zel/tools/debug/BreakpointHandler"), part)};
    s.agent.require({"runMain",       "getClasses",       "getMethods",          "getFields",
                     "getSlotObject", "getSlotSignature", "getSlotBoolean",      "getSlotInt",
                     "getSlotLong",   "getSlotFloat",     "getSlotArray",        "getSlotArraySize",
                     "lineno2pc",     "pc2lineno",        "method2pc",           "getThreadStatus",
                     "getStackFrame", "getStackObject",   "getStackBoolean",     "getStackInt",
                     "getStackLong",  "getStackFloat",    "exceptionStackTrace", "setSingleStep",
                     "objectId"});
    s.handler.require({"setBreakpoint", "clrBreakpoint"});
    // The class object that goes to the agent and sample.sampler, used for the expected values,
    // stand for the same class, as list_methods and list_fields need.
    Handle *sampler = hostvm::class_object(sample.sampler);
    run_main(s);
    list_classes(s);
    list_methods(s, sampler);
    list_fields(s, sampler);
    walk_stack(s, sample.main_thread, "main");
    walk_stack(s, sample.clock_thread, "clock");
    compare_identity(s);
    // map_line runs first, as the argument, so the breakpoint is planted at the start of the line
    // it found, or not at all if it returned 0.
    breakpoint(s, map_line(s, sampler));
    single_step(s);
    trace_text(s);
}

} // namespace demo
