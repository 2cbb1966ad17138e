// The agent's stack frames, local-variable reads, thread status and single stepping with
// fuzzer-built thread objects: any number of frames, native method frames, frames whose pc is
// missing, threads without ExecEnvironment, without frames or without SysThread, any run
// state and flag word, breakpoint opcodes under the innermost pc, arrays of each element type
// where a thread is expected; and fuzzer-chosen frame numbers and slot numbers. Both builds
// must agree; the local values must be what the records say, an array is refused as "not a
// thread" (the status: -1), and the thread status keeps the properties of its table (see
// status).
#include <cstring>

#include "fuzzvm.h"
#include "vm/services.h"

using namespace fuzzvm;

namespace {

Builds *agent;

// The iteration's methods: code, line and local-variable tables and frame size from the input.
std::vector<MethodBlock *> define_methods(Input &in) {
    hostvm::ClassDef def{"fuzz/Frames", "Frames.vorn", {}, {}};
    const uint32_t methods = 1 + in.count(3);
    for (uint32_t m = 0; m < methods; m++) {
        hostvm::MethodDef md{
            std::string(in.flag() ? 140 : 2, 'm') + std::to_string(m), "()V", 0, {}, {}, {}, 0};
        md.code = in.bytes(32);
        if (md.code.empty())
            md.code.push_back(0xCA);
        const uint32_t lines = in.count(4);
        for (uint32_t k = 0; k < lines; k++)
            md.lines.push_back({in.around(static_cast<int32_t>(md.code.size())), in.i32()});
        const uint32_t locals = in.count(6);
        for (uint32_t k = 0; k < locals; k++)
            md.locals.push_back({in.around(static_cast<int32_t>(md.code.size())), in.around(8),
                                 in.text(12), in.flag() ? "J" : "I", in.i32()});
        md.nlocals = static_cast<uint16_t>(in.count(8));
        def.methods.push_back(md);
    }
    ClassBlock *cb = hostvm::define_class(def);
    std::vector<MethodBlock *> out;
    for (uint32_t m = 0; m < methods; m++)
        out.push_back(hostvm::method(cb, static_cast<int>(m)));
    return out;
}

struct Scene {
    std::vector<Handle *> threads; // null, the fuzzer's thread, a bare thread
    Handle *fuzzed = nullptr;
    int frames = 0;
};

Scene make_scene(Input &in) {
    const std::vector<MethodBlock *> methods = define_methods(in);
    hostvm::ThreadDef def;
    def.has_ee = in.u8() % 8 != 0;
    const uint32_t frames = in.count(6);
    for (uint32_t f = 0; f < frames; f++) {
        hostvm::FrameDef fd;
        if (in.u8() % 4 != 0) {
            fd.method = methods[in.below(static_cast<uint32_t>(methods.size()))];
            fd.pc_offset =
                static_cast<int32_t>(in.below(static_cast<uint32_t>(fd.method->codeLength)));
        }
        for (int k = 0; k < 8; k++)
            fd.locals.push_back(in.u32());
        def.frames.push_back(fd);
    }
    if (in.u8() % 4 != 0) {
        const uint8_t shape = in.u8();
        def.sys = hostvm::SysThreadDef{
            (shape & 0x80) != 0 ? in.i32() : static_cast<int32_t>(shape % 7) - 1,
            (shape & 0x40) != 0 ? SYSTHREAD_FLAG_BIT28 : in.u32(), (shape & 0x20) != 0};
    }
    Scene s;
    s.fuzzed = hostvm::new_thread(def);
    s.frames = def.has_ee ? static_cast<int>(frames) : 0;
    // Missing links the builder does not make: a frame without pc, an environment whose
    // frame chain is cut.
    if (def.has_ee) {
        for (int f = 0; f < s.frames; f++) {
            if (in.u8() % 8 == 0)
                hostvm::thread_frame(s.fuzzed, f)->lastPc.addr = 0;
        }
        if (s.frames > 0 && in.u8() % 8 == 0) {
            hostvm::thread_ee(s.fuzzed)->currentFrame.addr = 0;
            s.frames = 0;
        }
    }
    // Arrays where a thread is expected: the int array's elements, read as a thread's slots,
    // would lead to the fuzzer's thread's records.
    const auto sys = static_cast<int32_t>(hostvm::slot(s.fuzzed, THREAD_SYSTHREAD));
    const auto ee = static_cast<int32_t>(hostvm::slot(s.fuzzed, THREAD_EE));
    s.threads = {nullptr,
                 s.fuzzed,
                 hostvm::new_thread({false, {}, std::nullopt}),
                 hostvm::new_int_array({0, 0, 0, sys, ee, 0}),
                 hostvm::new_byte_array({1, 2, 3}),
                 hostvm::new_array(T_CLASS, 6, hostvm::object_class())};
    return s;
}

const std::string kNotThread = ILLEGAL_ARGUMENT_EXCEPTION ": not a thread";

bool is_array(const Handle *thread) {
    return thread != nullptr && handle_is_array(thread);
}

Handle *choose_thread(const Scene &s, Input &in) {
    const uint8_t c = in.u8();
    return c < 0xE0 ? s.fuzzed : s.threads[c % s.threads.size()];
}

const std::string kStub = "Vorn_zel_tools_debug_Agent_";

// True when the status table reads the thread's ExecEnvironment: only for run states 1 and 4.
bool reads_environment(const SysThread *sys) {
    return sys != nullptr && (sys->state == 1 || sys->state == 4);
}

// True when the thread's innermost frame stands on the breakpoint opcode.
bool on_breakpoint(Handle *thread) {
    const ExecEnv *ee = hostvm::thread_ee(thread);
    const VmFrame *frame = ee != nullptr ? ee->currentFrame.get() : nullptr;
    return frame != nullptr && frame->lastPc.addr != 0 && *frame->lastPc.get() == 202;
}

int32_t status_of(Handle *thread) {
    const Outcome o = call_both(*agent, kStub + "getThreadStatus_stub", {0, ref(thread)}, false);
    const auto status = static_cast<int32_t>(o.slots[0]);
    FUZZ_CHECK(o.posted.empty() && o.width == 1 && status >= -1 && status <= 6, describe(o));
    return status;
}

// Properties of the status table, not a second copy of it: the status is one of -1..6 and
// both builds agree; a null thread or an array gives -1; where the table does not read the
// ExecEnvironment (no SysThread, or a run state other than 1 and 4), the thread's
// environment slot points at a page that faults on any read; a 6 is a thread on the
// breakpoint opcode; where the environment is read, the SysThread's flag word and
// self-reference do not matter.
void status(const Scene &s, Input &in) {
    Handle *thread = choose_thread(s, in);
    if (thread == nullptr || handle_is_array(thread)) {
        FUZZ_CHECK(status_of(thread) == -1, "a null thread or an array");
        return;
    }
    SysThread *sys = hostvm::thread_sys(thread);
    if (!reads_environment(sys)) {
        uint32_t &environment = hostvm::slot(thread, THREAD_EE);
        const uint32_t kept = environment;
        environment = vm_addr(hostvm::guarded_page());
        status_of(thread);
        environment = kept;
        return;
    }
    const int32_t status = status_of(thread);
    FUZZ_CHECK(status == 5 || status == 6, std::to_string(status));
    FUZZ_CHECK((status == 6) == on_breakpoint(thread), std::to_string(status));
    const uint32_t flags = sys->flags;
    const uint32_t self = sys->self.addr;
    sys->flags = in.u32();
    sys->self.addr = in.flag() ? vm_addr(sys) : in.u32();
    FUZZ_CHECK(status_of(thread) == status, "the flag word or self-reference changed it");
    sys->flags = flags;
    sys->self.addr = self;
}

void stack_frame(const Scene &s, Input &in) {
    Handle *thread = choose_thread(s, in);
    const int32_t frame = in.around(s.frames);
    std::function<void()> fail;
    const uint8_t f = in.u8();
    const int skip = static_cast<int>(in.below(4));
    if (f % 4 == 1)
        fail = [skip] { hostvm::fail(hostvm::Call::execute_vorn_constructor, {.skip = skip}); };
    else if (f % 4 == 2)
        fail = [skip] { hostvm::fail(hostvm::Call::ArrayAlloc, {.skip = skip}); };
    const Outcome o =
        call_both(*agent, kStub + "getStackFrame_stub", {0, ref(thread), word(frame)}, true, fail);
    if (thread == s.fuzzed && !fail && s.frames > 0 && frame < s.frames)
        FUZZ_CHECK(o.posted.empty() && o.slots[0] != 0, describe(o));
    if (is_array(thread))
        FUZZ_CHECK(o.posted == std::vector<std::string>{kNotThread} && o.slots[0] == 0,
                   describe(o));
}

// getStackObject, Boolean, Int (one Slot), Long and Float (two): the value of the locals when
// they lie inside the frame, otherwise 0; slot -1 posts nothing.
void stack_value(const Scene &s, Input &in) {
    static const struct {
        const char *method;
        int width;
    } kReaders[] = {{"getStackObject", 1},
                    {"getStackBoolean", 1},
                    {"getStackInt", 1},
                    {"getStackLong", 2},
                    {"getStackFloat", 2}};
    const auto &r = kReaders[in.below(5)];
    Handle *thread = choose_thread(s, in);
    const int32_t frame = in.around(s.frames);
    const int32_t slot = in.around(9);
    const Outcome o = call_both(*agent, kStub + r.method + "_stub",
                                {0, ref(thread), word(frame), word(slot)}, false);
    const std::string method = r.method;
    const long width = method == "getStackLong" ? 2 : 1;
    FUZZ_CHECK(o.width == width, describe(o));
    if (is_array(thread))
        FUZZ_CHECK(o.posted == std::vector<std::string>{kNotThread} && o.slots[0] == 0 &&
                       (width == 1 || o.slots[1] == 0),
                   describe(o));
    if (thread != s.fuzzed || s.frames == 0)
        return;
    const int n = frame < 0 ? 0 : frame;
    if (n >= s.frames)
        return;
    const VmFrame *vf = hostvm::thread_frame(thread, n);
    const MethodBlock *m = vf->currentMethod;
    const int nlocals = m != nullptr ? m->nlocals : 0;
    const bool inside = slot >= 0 && int64_t{slot} + r.width <= nlocals;
    if (slot == -1)
        FUZZ_CHECK(o.posted.empty() && o.slots[0] == 0, describe(o));
    else if (!inside)
        FUZZ_CHECK(!o.posted.empty() && o.slots[0] == 0, describe(o));
    else {
        const Slot *at = vf->locals.get() + slot;
        FUZZ_CHECK(o.posted.empty(), describe(o));
        if (method == "getStackLong")
            FUZZ_CHECK(o.slots[0] == at[0] && o.slots[1] == at[1], describe(o));
        else if (method == "getStackBoolean")
            FUZZ_CHECK(o.slots[0] == (at[0] != 0 ? 1u : 0u), describe(o));
        else if (method != "getStackFloat")
            FUZZ_CHECK(o.slots[0] == at[0], describe(o));
    }
}

void single_step(const Scene &s, Input &in) {
    Handle *thread = choose_thread(s, in);
    const Slot on = in.flag() ? in.u32() : in.u8() & 1;
    const Outcome o = call_both(*agent, kStub + "setSingleStep_stub", {0, ref(thread), on}, false);
    FUZZ_CHECK(o.width == 0, describe(o));
    if (is_array(thread))
        FUZZ_CHECK(o.posted == std::vector<std::string>{kNotThread}, describe(o));
    else if (thread != nullptr)
        FUZZ_CHECK(hostvm::slot(thread, THREAD_SINGLESTEP) == on && o.posted.empty(), describe(o));
}

// The image is the agent alone: each input makes its own methods and thread.
void build_image() {
    agent = new Builds("dbgagent");
}

// One input: its methods and thread, then up to 48 operations on them.
void one_input(Input &in) {
    const Scene scene = make_scene(in);
    for (int op = 0; op < 48 && !in.empty(); op++) {
        switch (in.u8() % 6) {
        case 0:
            status(scene, in);
            break;
        case 1:
            stack_frame(scene, in);
            break;
        case 2:
        case 3:
            stack_value(scene, in);
            break;
        case 4:
            single_step(scene, in);
            break;
        default:
            status(scene, in);
            stack_frame(scene, in);
            break;
        }
    }
}

} // namespace

FUZZVM_TARGET(build_image, one_input)
