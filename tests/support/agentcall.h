// Calling the agent's entry stubs the VM's way: the receiver and argument Slots in, the
// result Slots and everything the call posted out. Two flavours over one call:
// - call(lib, method, args): Agent.<method> on an Agent object and a cleared pending
//   exception, giving the whole Result (for the class, slot, listing and line operations);
// - call_for_value(lib, cls, method, words, result_slots) and the typed helpers built on it: a null
//   receiver, the result size checked, the result value given (for the thread, frame,
//   breakpoint and trace operations, whose tests read what is pending themselves).
#ifndef AGENTCALL_H
#define AGENTCALL_H

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vmtest.h"

namespace agentcall {

// What a call posted, as vmtest::posted_texts() renders it.
using Posts = std::vector<std::string>;
inline const std::string kNull = NULL_POINTER_EXCEPTION;
inline const std::string kNoMemory = OUT_OF_MEMORY_ERROR;
inline const std::string kNotClass = ILLEGAL_ARGUMENT_EXCEPTION ": not a class";
inline const std::string kNotObject = ILLEGAL_ARGUMENT_EXCEPTION ": not an object";
inline const std::string kBadType = ILLEGAL_ACCESS_ERROR ": invalid slot type";
inline const std::string kBadSlot = ILLEGAL_ACCESS_ERROR ": invalid slot";
inline const std::string kBadIndex = ILLEGAL_ACCESS_ERROR ": invalid slot index";

struct Result {
    std::vector<Slot> slots; // the Slots after the call
    long width;              // Slots the result takes: the returned address minus the first Slot
    Posts posted;

    Handle *ref() const { return slot_handle(slots[0]); }
    int32_t word() const { return static_cast<int32_t>(slots[0]); }
    float real() const { return vmtest::slot_float(slots[0]); }
    int64_t wide() const { return static_cast<int64_t>(uint64_t{slots[0]} << 32 | slots[1]); }
};

inline std::string stub(const char *cls, const std::string &method) {
    return std::string("Vorn_zel_tools_debug_") + cls + "_" + method + "_stub";
}

// Calls <cls>.<method> with `receiver` in Slot 0 and `args` after it, in as many Slots as
// they take and at least three, so that every result fits. Leaves the pending exception as it
// finds it: `posted` holds this call's posts only if none was pending before.
inline Result call_stub(const vmtest::Library &lib, const char *cls, const std::string &method,
                        Slot receiver, const std::vector<Slot> &args) {
    Result r{};
    r.slots.assign(std::max<size_t>(1 + args.size(), 3), 0);
    r.slots[0] = receiver;
    std::copy(args.begin(), args.end(), r.slots.begin() + 1);
    r.width = lib.call(stub(cls, method).c_str(), r.slots.data()) - r.slots.data();
    r.posted = vmtest::posted_texts();
    return r;
}

// Calls Vorn_zel_tools_debug_Agent_<method>_stub on an Agent object with the argument Slots.
// Clears the pending exception first, so `posted` holds this call's posts only.
inline Result call_for_result(const vmtest::Library &lib, const std::string &method,
                              const std::vector<Slot> &args) {
    static Handle *agent = hostvm::new_object("zel/tools/debug/Agent");
    hostvm::clear_pending();
    return call_stub(lib, "Agent", method, handle_slot(agent), args);
}

// Calls Agent.<method> (or BreakpointHandler.<method>) with a null receiver and the given
// argument words; checks the returned address against the result size and gives Slot 0
// (and Slot 1 for a long).
inline uint64_t call_for_value(const vmtest::Library &lib, const char *cls, const char *method,
                               const std::vector<Slot> &words, int result_slots) {
    const Result r = call_stub(lib, cls, method, 0, words);
    EXPECT_EQ(r.width, result_slots) << stub(cls, method);
    return result_slots == 2 ? static_cast<uint64_t>(r.wide()) : r.slots[0];
}

inline Slot word(int32_t v) {
    return static_cast<Slot>(v);
}

// Checks what is pending: nothing when cls is null, else that class with that message (null:
// no message).
inline void expect_posted(const char *cls, const char *message) {
    const auto p = hostvm::pending();
    if (cls == nullptr) {
        EXPECT_FALSE(p) << "pending: " << p->cls;
        return;
    }
    ASSERT_TRUE(p) << "nothing pending, expected " << cls;
    EXPECT_EQ(p->cls, cls);
    EXPECT_EQ(p->has_message, message != nullptr);
    if (message != nullptr) {
        EXPECT_EQ(p->message, message);
    }
}

inline Handle *get_stack_frame(const vmtest::Library &lib, Handle *thread, int32_t frame) {
    return slot_handle(static_cast<Slot>(
        call_for_value(lib, "Agent", "getStackFrame", {handle_slot(thread), word(frame)}, 1)));
}

// getStackObject, getStackBoolean or getStackInt: the result word.
inline Slot get_stack_word(const vmtest::Library &lib, const char *method, Handle *thread,
                           int32_t frame, int32_t slot) {
    return static_cast<Slot>(
        call_for_value(lib, "Agent", method, {handle_slot(thread), word(frame), word(slot)}, 1));
}

inline int64_t get_stack_long(const vmtest::Library &lib, Handle *thread, int32_t frame,
                              int32_t slot) {
    return static_cast<int64_t>(call_for_value(lib, "Agent", "getStackLong",
                                               {handle_slot(thread), word(frame), word(slot)}, 2));
}

inline float get_stack_float(const vmtest::Library &lib, Handle *thread, int32_t frame,
                             int32_t slot) {
    return vmtest::slot_float(static_cast<Slot>(call_for_value(
        lib, "Agent", "getStackFloat", {handle_slot(thread), word(frame), word(slot)}, 1)));
}

inline int32_t thread_status(const vmtest::Library &lib, Handle *thread) {
    return static_cast<int32_t>(
        call_for_value(lib, "Agent", "getThreadStatus", {handle_slot(thread)}, 1));
}

inline int32_t set_breakpoint(const vmtest::Library &lib, uint32_t pc) {
    return static_cast<int32_t>(call_for_value(lib, "BreakpointHandler", "setBreakpoint", {pc}, 1));
}

inline void clr_breakpoint(const vmtest::Library &lib, uint32_t pc, int32_t opcode) {
    call_for_value(lib, "BreakpointHandler", "clrBreakpoint", {pc, word(opcode)}, 0);
}

inline void set_single_step(const vmtest::Library &lib, Handle *thread, Slot on) {
    call_for_value(lib, "Agent", "setSingleStep", {handle_slot(thread), on}, 0);
}

inline Handle *exception_trace(const vmtest::Library &lib, Handle *exception) {
    return slot_handle(static_cast<Slot>(
        call_for_value(lib, "Agent", "exceptionStackTrace", {handle_slot(exception)}, 1)));
}

// Runs `child` in a fresh process on a private copy of the library whose console is the file
// `console` (made here when missing: a console exists, and the start-up opens it without
// creating it), with DEBUG then set to `debug` (null: left as it is), so that the one-time
// start-up is in its first state. Gives the child's exit status (-1: killed after `seconds`).
inline int on_fresh_copy(const std::string &file, const std::string &console, const char *debug,
                         const std::function<int(const vmtest::Library &)> &child,
                         int seconds = 60) {
    return vmtest::run_isolated(
        [&] {
            vmtest::Library lib = vmtest::Library::fresh_copy(file);
            std::ofstream(console, std::ios::app).close();
            hostvm::redirect_path("/dev/console", console);
            if (debug != nullptr)
                setenv("DEBUG", debug, 1);
            return child(lib);
        },
        seconds);
}

// What a private copy of the library traces to the console while `fn` runs on it in a fresh
// process with DEBUG set; "" also when nothing reached the console.
inline std::string traced_by(const std::string &file,
                             const std::function<void(const vmtest::Library &)> &fn) {
    const std::string console = vmtest::temp_dir("agentcall") + "/console";
    const int status = on_fresh_copy(file, console, "", [&](const vmtest::Library &lib) {
        fn(lib);
        std::fflush(stderr);
        return 0;
    });
    if (status != 0)
        return "child failed with status " + std::to_string(status);
    return vmtest::read_file(console);
}

} // namespace agentcall

#endif
