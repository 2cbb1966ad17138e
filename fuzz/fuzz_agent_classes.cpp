// The agent's listings, line and pc mapping, method2pc and runMain with fuzzer-chosen class
// objects (and things that are not), line numbers, pcs (valid, near and invalid) and method
// indexes, and allocation, constructor and FindClass failures. Both builds must agree, and the
// line mapping must give what a plain reading of the line tables gives.
//
// Each iteration defines one class from its input: methods with code of fuzzer-chosen
// length and line tables whose start offsets and lines are the fuzzer's, in any order, and
// fields with gaps; the image adds a few fixed classes (one without methods, one with a
// method whose table length is negative).
#include "fuzzvm.h"
#include "vm/services.h"

using namespace fuzzvm;

namespace {

struct Image {
    Builds agent{"dbgagent"};
    ClassBlock *none = nullptr;   // no methods, no fields
    ClassBlock *broken = nullptr; // a method whose line table length is negative
};

// Set once by build_image and never freed; make_scene and the operations read it, so build_image
// has to run before any input.
Image *image;

// define_iteration_class picks an entry with in.below(6), so that bound must change together with
// the number of entries here.
const char *const kFieldSignatures[] = {"I", "J", "Lvorn/lang/String;", "[B", "D", "Z"};

void build_image() {
    image = new Image;
    image->none = hostvm::define_class({"fuzz/None", "None.vorn", {}, {}});
    image->broken = hostvm::define_class({"fuzz/Broken",
                                          "Broken.vorn",
                                          {{"x", "I", 0, 0}},
                                          {{"f", "()V", 0, {1, 2, 3, 4}, {{0, 10}, {2, 11}}, {}, 0},
                                           {"g", "()V", 0, {}, {}, {}, 0}}});
    image->broken->methods.get()[0].lineTableLength = -1;
    // This main posts an exception while the iteration class's main returns quietly, so run_main
    // meets both outcomes.
    hostvm::register_static("fuzz/Broken", "main", "([Lvorn/lang/String;)V", [](Handle *) {
        SignalError(nullptr, "vorn/lang/RuntimeException", "from main");
        return 0;
    });
}

// The iteration's class: up to 8 methods with up to 48 bytes of code and 8 line entries each.
ClassBlock *define_iteration_class(Input &in) {
    hostvm::ClassDef def{"fuzz/Lines", "Lines.vorn", {}, {}};
    const uint32_t methods = in.count(8);
    for (uint32_t m = 0; m < methods; m++) {
        hostvm::MethodDef md{"m" + std::to_string(m), "()V", in.u16(), {}, {}, {}, 0};
        md.code.resize(in.count(48));
        const uint32_t lines = in.count(8);
        for (uint32_t k = 0; k < lines; k++) {
            // Starts are neither sorted nor confined to the code: the second choice can give 40
            // for a method of 10 bytes. Lines come from only 12 values, so duplicates are common
            // and the order of the search matters.
            const int32_t start = in.flag() ? in.around(static_cast<int32_t>(md.code.size()))
                                            : static_cast<int32_t>(in.below(48));
            md.lines.push_back({start, static_cast<int32_t>(in.below(12))});
        }
        def.methods.push_back(md);
    }
    const uint32_t fields = in.count(6);
    for (uint32_t f = 0; f < fields; f++) {
        if (in.u8() % 4 == 0) {
            // listing compares the length of getFields with slotTableSize, not with a count of
            // named fields, so gaps are part of what it tests.
            def.fields.push_back({"", "", 0, 0}); // a gap
            continue;
        }
        def.fields.push_back({"f" + std::to_string(f), kFieldSignatures[in.below(6)], in.u16(), 0});
    }
    ClassBlock *cb = hostvm::define_class(def);
    hostvm::register_static("fuzz/Lines", "main", "([Lvorn/lang/String;)V",
                            [](Handle *) { return 0; });
    return cb;
}

// ---- what a plain reading of the tables gives ------------------------------------------

struct LineRange {
    bool found = false;
    uint32_t start = 0;
    uint32_t end = 0;
};

LineRange expected_lineno2pc(const ClassBlock *cb, int32_t line) {
    for (int i = 0; i < cb->methodsCount; i++) {
        const MethodBlock *m = cb->methods.get() + i;
        for (int32_t k = 0; k < m->lineTableLength; k++) {
            const LineNumberEntry *e = m->lineTable.get();
            if (e[k].line != line)
                continue;
            LineRange r{true, m->code.addr + static_cast<uint32_t>(e[k].startPc), 0};
            r.end = k + 1 < m->lineTableLength
                        ? m->code.addr + static_cast<uint32_t>(e[k + 1].startPc) - 1
                        : m->code.addr + static_cast<uint32_t>(m->codeLength);
            return r;
        }
    }
    return {};
}

// Finds the method whose code holds the pc, then the first entry that starts at or before it and
// whose successor starts after it. With code at 1000 and entries {0, 5} and {8, 6}, pc 1007 gives
// 5 and pc 1008 gives 6.
int32_t expected_pc2lineno(const ClassBlock *cb, int32_t pc) {
    for (int i = 0; i < cb->methodsCount; i++) {
        const MethodBlock *m = cb->methods.get() + i;
        const auto code = static_cast<int32_t>(m->code.addr);
        const auto end = static_cast<int32_t>(m->code.addr + static_cast<uint32_t>(m->codeLength));
        // A method with empty code holds no pc, and one with a zero or negative table length is
        // passed over before its table is touched.
        if (!(code <= pc && pc < end) || m->lineTableLength <= 0)
            continue;
        const LineNumberEntry *e = m->lineTable.get();
        for (int32_t k = 0; k < m->lineTableLength; k++) {
            const auto from =
                static_cast<int32_t>(m->code.addr + static_cast<uint32_t>(e[k].startPc));
            // The last entry has no upper bound of its own. In the unsorted table {8, 6}, {0, 5}
            // with code at 1000, pc 1009 fails the first entry, because 1009 is not below 1000,
            // and the last one answers 5.
            const bool last = k + 1 == m->lineTableLength;
            if (pc >= from &&
                (last ||
                 pc < static_cast<int32_t>(m->code.addr + static_cast<uint32_t>(e[k + 1].startPc))))
                return e[k].line;
        }
    }
    // Reached when no method holds the pc, and also when one does but no entry covers it, as when
    // the pc lies before every start.
    return -1;
}

// ---- the operations ----------------------------------------------------------------------

struct Scene {
    // targets and classes run in parallel: the same index must name the same thing in both, so
    // always push to them together.
    std::vector<Handle *> targets;     // what a class argument may be
    std::vector<ClassBlock *> classes; // the class each target represents, or null
    ClassBlock *lines;
};

Scene make_scene(Input &in) {
    Scene s;
    s.lines = define_iteration_class(in);
    const std::vector<ClassBlock *> real = {s.lines, image->none, image->broken,
                                            hostvm::class_class(), hostvm::object_class()};
    for (ClassBlock *cb : real) {
        s.targets.push_back(hostvm::class_object(cb));
        s.classes.push_back(cb);
    }
    // None of these is a class object: null, a string that merely spells the class's name, an
    // array, and an instance of the class. Their null entry in classes tells the operations to
    // expect no class result.
    const std::vector<Handle *> others = {nullptr, hostvm::new_string("fuzz/Lines"),
                                          hostvm::new_int_array({1, 2}),
                                          hostvm::new_object(s.lines)};
    for (Handle *h : others) {
        s.targets.push_back(h);
        s.classes.push_back(nullptr);
    }
    return s;
}

// A pc: in or near one of the class's methods' code, or any 32-bit value.
int32_t choose_pc(Input &in, const ClassBlock *cb) {
    // The check for no methods also keeps in.below from being asked for an index below zero
    // methods.
    if (cb == nullptr || cb->methodsCount == 0 || in.u8() % 4 == 0)
        return in.i32();
    const MethodBlock *m = cb->methods.get() + in.below(cb->methodsCount);
    return static_cast<int32_t>(m->code.addr + static_cast<uint32_t>(in.around(m->codeLength)));
}

// Arms a failure of the next allocation, constructor or class lookup now and then.
std::function<void()> choose_failure(Input &in) {
    const uint8_t f = in.u8();
    const int skip = static_cast<int>(in.below(4));
    switch (f % 8) {
    case 1:
        return [skip] { hostvm::fail(hostvm::Call::ArrayAlloc, {.skip = skip}); };
    case 2:
        return [skip] { hostvm::fail(hostvm::Call::execute_vorn_constructor, {.skip = skip}); };
    case 3:
        return [] { hostvm::fail(hostvm::Call::FindClass); };
    default:
        return nullptr;
    }
}

const std::string kStub = "Vorn_zel_tools_debug_Agent_";

// Serves getMethods and getFields. A null list is accepted for any target, since a failure may be
// armed; a list that does come back must be for a real class, with no exception posted and the
// exact length.
void listing(const Scene &s, Input &in, const char *method) {
    const uint32_t t = in.below(static_cast<uint32_t>(s.targets.size()));
    const Outcome o = call_both(image->agent, kStub + method + "_stub", {0, ref(s.targets[t])},
                                true, choose_failure(in));
    Handle *list = slot_handle(o.slots[0]);
    FUZZ_CHECK(list == nullptr || o.posted.empty(), describe(o));
    if (list == nullptr)
        return;
    const ClassBlock *cb = s.classes[t];
    FUZZ_CHECK(cb != nullptr && handle_is_array(list), describe(o));
    const uint32_t want =
        std::string(method) == "getMethods" ? cb->methodsCount : cb->slotTableSize;
    FUZZ_CHECK(array_count(list) == want, describe(o));
}

void classes(Input &in) {
    const Outcome o =
        call_both(image->agent, kStub + "getClasses_stub", {0}, true, choose_failure(in));
    Handle *list = slot_handle(o.slots[0]);
    // Null is allowed only with a lone out-of-memory error; otherwise the length must equal the
    // class count, read after the call.
    FUZZ_CHECK(list == nullptr ? o.posted == std::vector<std::string>{OUT_OF_MEMORY_ERROR}
                               : array_count(list) == static_cast<uint32_t>(get_nbinclasses()),
               describe(o));
}

void lineno2pc(const Scene &s, Input &in) {
    const uint32_t t = in.below(static_cast<uint32_t>(s.targets.size()));
    const int32_t line = in.flag() ? static_cast<int32_t>(in.below(14)) - 1 : in.around(12);
    const auto fail = choose_failure(in);
    const Outcome o = call_both(image->agent, kStub + "lineno2pc_stub",
                                {0, ref(s.targets[t]), word(line)}, true, fail);
    const ClassBlock *cb = s.classes[t];
    Handle *found = slot_handle(o.slots[0]);
    // An armed failure that posted an exception excuses the missing result, but an object returned
    // alongside an exception is still an error.
    if (cb == nullptr || !o.posted.empty()) {
        FUZZ_CHECK(found == nullptr, describe(o));
        return;
    }
    const LineRange want = expected_lineno2pc(cb, line);
    // With no exception posted, null must mean that the line is in no table, and the reverse.
    FUZZ_CHECK(want.found == (found != nullptr), describe(o));
    if (found == nullptr)
        return;
    const uint32_t *slots = object_slots(found);
    FUZZ_CHECK(slots[LINE_DECLARING_CLASS] == ref(s.targets[t]) &&
                   static_cast<int32_t>(slots[LINE_LINE]) == line &&
                   slots[LINE_START_PC] == want.start && slots[LINE_END_PC] == want.end,
               describe(o));
}

void pc2lineno(const Scene &s, Input &in) {
    const uint32_t t = in.below(static_cast<uint32_t>(s.targets.size()));
    const ClassBlock *cb = s.classes[t];
    // A target that is no class still gets a pc drawn from the iteration's class, so the stub sees
    // plausible values there too. For such a target no result is checked here.
    const int32_t pc = choose_pc(in, cb != nullptr ? cb : s.lines);
    const Outcome o =
        call_both(image->agent, kStub + "pc2lineno_stub", {0, ref(s.targets[t]), word(pc)}, false);
    if (cb != nullptr)
        FUZZ_CHECK(o.posted.empty() &&
                       static_cast<int32_t>(o.slots[0]) == expected_pc2lineno(cb, pc),
                   describe(o));
}

void method2pc(const Scene &s, Input &in) {
    const uint32_t t = in.below(static_cast<uint32_t>(s.targets.size()));
    const ClassBlock *cb = s.classes[t];
    // Aims near the method count so that both sides of the bound are hit. With 3 methods, 0 to 2
    // must give the code address, while -1 and 3 must give 0 and the exact message.
    const int32_t index = in.around(cb != nullptr ? cb->methodsCount : 2);
    const Outcome o = call_both(image->agent, kStub + "method2pc_stub",
                                {0, ref(s.targets[t]), word(index)}, false);
    if (cb == nullptr)
        return;
    if (index >= 0 && index < cb->methodsCount)
        FUZZ_CHECK(o.posted.empty() && o.slots[0] == cb->methods.get()[index].code.addr,
                   describe(o));
    else
        FUZZ_CHECK(o.slots[0] == 0 && o.posted == std::vector<std::string>{ILLEGAL_ACCESS_ERROR
                                                                           ": invalid slot index"},
                   describe(o));
}

void run_main(const Scene &s, Input &in) {
    const uint32_t t = in.below(static_cast<uint32_t>(s.targets.size()));
    Handle *args =
        in.flag() ? hostvm::new_array(T_CLASS, 1, hostvm::find_class("vorn/lang/String")) : nullptr;
    const Outcome o =
        call_both(image->agent, kStub + "runMain_stub", {0, ref(s.targets[t]), ref(args)}, false);
    // Only the stack effect is checked: no result, and the class argument left in its slot. Posted
    // exceptions are not judged here, because fuzz/Broken's main raises one on purpose.
    FUZZ_CHECK(o.width == 0 && o.slots[1] == ref(s.targets[t]), describe(o));
}

// One input: its class and targets, then up to 48 operations on them.
void one_input(Input &in) {
    const Scene scene = make_scene(in);
    // Stops early once the input is used up, so short inputs run fewer operations.
    for (int op = 0; op < 48 && !in.empty(); op++) {
        switch (in.u8() % 8) {
        case 0:
            classes(in);
            break;
        case 1:
            listing(scene, in, "getMethods");
            break;
        case 2:
            listing(scene, in, "getFields");
            break;
        case 3:
            lineno2pc(scene, in);
            break;
        case 4:
            pc2lineno(scene, in);
            break;
        case 5:
            method2pc(scene, in);
            break;
        case 6:
            run_main(scene, in);
            break;
        // Remainder 7 runs both line mappings in turn, which makes them more frequent than the
        // other operations.
        default:
            lineno2pc(scene, in);
            pc2lineno(scene, in);
            break;
        }
    }
}

} // namespace

FUZZVM_TARGET(build_image, one_input)
