// Calls of the agent's thread, frame, breakpoint and trace operations through their entry
// stubs, the VM's way: arguments in a Slot array, the result read back from it.
#ifndef AGENT_OPS_H
#define AGENT_OPS_H

#include <cstring>
#include <string>

#include "vmtest.h"

namespace agentops {

inline std::string stub(const char *cls, const char *method) {
    return std::string("Vorn_zel_tools_debug_") + cls + "_" + method + "_stub";
}

// Calls Agent.<method> (or BreakpointHandler.<method>) with a null receiver and the given
// argument words; checks the returned address against the result size and gives Slot 0
// (and Slot 1 for a long).
template <size_t N>
inline uint64_t call(const vmtest::Library &lib, const char *cls, const char *method,
                     const Slot (&words)[N], int result_slots) {
    Slot slots[N + 2] = {0};
    for (size_t i = 0; i < N; i++)
        slots[i + 1] = words[i];
    const std::string name = stub(cls, method);
    Slot *end = lib.call(name.c_str(), slots);
    EXPECT_EQ(end, slots + result_slots) << name;
    return result_slots == 2 ? static_cast<uint64_t>(slots[0]) << 32 | slots[1] : slots[0];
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
        call(lib, "Agent", "getStackFrame", {handle_slot(thread), word(frame)}, 1)));
}

// getStackObject, getStackBoolean or getStackInt: the result word.
inline Slot get_stack_word(const vmtest::Library &lib, const char *method, Handle *thread,
                           int32_t frame, int32_t slot) {
    return static_cast<Slot>(
        call(lib, "Agent", method, {handle_slot(thread), word(frame), word(slot)}, 1));
}

inline int64_t get_stack_long(const vmtest::Library &lib, Handle *thread, int32_t frame,
                              int32_t slot) {
    return static_cast<int64_t>(
        call(lib, "Agent", "getStackLong", {handle_slot(thread), word(frame), word(slot)}, 2));
}

inline float get_stack_float(const vmtest::Library &lib, Handle *thread, int32_t frame,
                             int32_t slot) {
    const Slot bits = static_cast<Slot>(
        call(lib, "Agent", "getStackFloat", {handle_slot(thread), word(frame), word(slot)}, 1));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline int32_t thread_status(const vmtest::Library &lib, Handle *thread) {
    return static_cast<int32_t>(call(lib, "Agent", "getThreadStatus", {handle_slot(thread)}, 1));
}

inline int32_t set_breakpoint(const vmtest::Library &lib, uint32_t pc) {
    return static_cast<int32_t>(call(lib, "BreakpointHandler", "setBreakpoint", {pc}, 1));
}

inline void clr_breakpoint(const vmtest::Library &lib, uint32_t pc, int32_t opcode) {
    call(lib, "BreakpointHandler", "clrBreakpoint", {pc, word(opcode)}, 0);
}

inline void set_single_step(const vmtest::Library &lib, Handle *thread, Slot on) {
    call(lib, "Agent", "setSingleStep", {handle_slot(thread), on}, 0);
}

inline Handle *exception_trace(const vmtest::Library &lib, Handle *exception) {
    return slot_handle(
        static_cast<Slot>(call(lib, "Agent", "exceptionStackTrace", {handle_slot(exception)}, 1)));
}

} // namespace agentops

#endif
