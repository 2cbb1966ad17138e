// Stack frame inspection: a thread's frames as StackFrame objects with their LocalVariables,
// and the values of a frame's local variables.
//
// Frame 0 is the thread's innermost frame, frame n the one n calls further out. The frames and
// method records are read in place while the examined thread may run; every object made here
// is made through the VM and belongs to its heap.
#include <string.h>

#include "classrecords.h"
#include "threads.h"

extern "C" {
VM_EXPORT VmFrame *RPI_get_stack_frame(Handle *thread, int32_t frameNumber);
VM_EXPORT Slot *RPI_getStackValue(Handle *thread, int32_t frameNumber, int32_t slot);
}

// Frame n of a thread's environment: n steps outward from the innermost frame, none for 0
// and below (so there is no n - 1 to overflow); null when the chain ends first.
static VmFrame *frameOf(const ExecEnv *ee, int32_t frameNumber) {
    VmFrame *frame = livePtr(ee->currentFrame);
    for (int32_t r = frameNumber; r > 0 && frame != nullptr; r--)
        frame = livePtr(frame->previous);
    return frame;
}

// For callers outside the agent, which may not have tested the thread and its environment.
VmFrame *RPI_get_stack_frame(Handle *thread, int32_t frameNumber) {
    const ExecEnv *ee = thread != nullptr && hasSlots(thread) ? threadEE(thread) : nullptr;
    return ee != nullptr ? frameOf(ee, frameNumber) : nullptr;
}

// Frame n of the environment, or null with the missing frame traced and NullPointerException
// posted.
// The walk is inlined into the callers; the missing frame's report is kept out of their way.
__attribute__((noinline, cold)) static void reportMissingFrame(int32_t frameNumber) {
    agent_dprintf("agent: jframe==0 framenum=%d\n", frameNumber);
    SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
}

__attribute__((always_inline)) static inline const VmFrame *existingFrame(const ExecEnv *ee,
                                                                          int32_t frameNumber) {
    const VmFrame *frame = frameOf(ee, frameNumber);
    if (frame == nullptr)
        reportMissingFrame(frameNumber);
    return frame;
}

// What an operation uses of a frame, read once and together before its first call into the
// VM. The frame's thread may run on meanwhile, and an interpreter writes the next call's
// frame over a returned one; from here on only these values are used, so a method's tables
// are never paired with another method's pool, locals or pc. The method record's fields a
// StackFrame shows are read here too, so none is read after a call into the VM.
struct FrameSnapshot {
    MethodBlock *method; // null: a native method frame, and the method's fields are zero
    Slot *locals;
    const uint32_t *constantPool;
    uint32_t lastPc;
    const ClassBlock *declaringClass;
    const char *methodName;
    uint32_t code;
    const LocalVarEntry *localVarTable;
    int32_t localVarCount; // never negative
};

static FrameSnapshot snapshotOf(const VmFrame *frame) {
    MethodBlock *m = livePtr(frame->currentMethod);
    Slot *locals = livePtr(frame->locals);
    const uint32_t *pool = livePtr(frame->constantPool);
    const uint32_t lastPc = liveWord(&frame->lastPc.addr);
    if (m == nullptr)
        return {nullptr, locals, pool, lastPc, nullptr, nullptr, 0, nullptr, 0};
    // A negative table length is an empty table: the element-class word must stay inside.
    const int32_t count = m->localVarTableLength > 0 ? m->localVarTableLength : 0;
    return {
        m,    locals, pool, lastPc, m->fb.classBlock, m->fb.name, m->code.addr, m->localVarTable,
        count};
}

// Both ends of the scope count: a variable whose range ends exactly at the pc is in scope.
// The end is summed as the VM's 32-bit ints wrap, without signed overflow here.
static bool inScope(const LocalVarEntry *e, int32_t pcOffset) {
    const int32_t end =
        static_cast<int32_t>(static_cast<uint32_t>(e->startPc) + static_cast<uint32_t>(e->length));
    return e->startPc <= pcOffset && pcOffset <= end;
}

// A new array for `count` LocalVariables, its element class set, stored in *out; null with
// OutOfMemoryError posted when it cannot be allocated.
static Handle *newLocalVariableArray(int32_t count, Slot *out) {
    Handle *array = allocArray(T_CLASS, count);
    *out = handle_slot(array);
    if (array != nullptr)
        object_slots(array)[count] = vm_addr(get_classobject());
    return array;
}

// Fills the array with a LocalVariable per table entry, its names from `pool`; stops at the
// first one that cannot be made.
static void decodeLocalVariables(const LocalVarEntry *entries, int32_t count, const uint32_t *pool,
                                 int32_t pcOffset, Handle *array) {
    for (int32_t i = 0; i < count; i++) {
        const LocalVarEntry *e = &entries[i];
        Handle *variable = newDebuggerObject(LOCAL_VARIABLE_CLASS, "agent: hlocalvar==0\n");
        if (variable == nullptr)
            return;
        uint32_t *v = object_slots(variable);
        v[LV_SLOT] = static_cast<uint32_t>(inScope(e, pcOffset) ? e->slot : -1);
        v[LV_NAME] = newString(vm_ptr<const char>(pool[e->nameIndex]));
        v[LV_SIGNATURE] = newString(vm_ptr<const char>(pool[e->signatureIndex]));
        object_slots(array)[i] = handle_slot(variable);
    }
}

// Fills the seven StackFrame slots through pointers to them. A frame without a method is a
// native method frame: no class, names or locals, pc offset and line -1.
static void RPI_decode_stack_frame(const FrameSnapshot &frame, Slot *declaringClass,
                                   Slot *className, Slot *methodName, Slot *sourceName, Slot *line,
                                   Slot *pcOffset, Slot *localVariables) {
    MethodBlock *m = frame.method;
    if (m == nullptr) {
        *line = static_cast<Slot>(-1);
        *pcOffset = static_cast<Slot>(-1);
        if (newLocalVariableArray(0, localVariables) != nullptr)
            agent_dprintf("native method stack frame\n");
        return;
    }
    const ClassBlock *k = frame.declaringClass;
    const int32_t offset = static_cast<int32_t>(frame.lastPc - frame.code);
    const int32_t count = frame.localVarCount;
    char name[128];
    *declaringClass = k->classObject.addr;
    *className = newString(classname2string(k->name, name, sizeof name));
    *methodName = newString(frame.methodName);
    *sourceName = newString(k->sourceName);
    *pcOffset = static_cast<Slot>(offset);
    *line = static_cast<Slot>(pc2lineno(m, static_cast<uint32_t>(offset)));
    Handle *array = newLocalVariableArray(count, localVariables);
    if (array != nullptr)
        decodeLocalVariables(frame.localVarTable, count, frame.constantPool, offset, array);
}

// A thread without ExecEnvironment has no frames to show: null, and nothing is posted.
Handle *zel_tools_debug_Agent_getStackFrame(Handle *, Handle *thread, int32_t frameNumber) {
    setDebugState();
    if (!followableThread(thread))
        return nullptr;
    const ExecEnv *ee = threadEE(thread);
    if (ee == nullptr)
        return nullptr;
    const VmFrame *frame = existingFrame(ee, frameNumber);
    if (frame == nullptr)
        return nullptr;
    const FrameSnapshot snapshot = snapshotOf(frame);
    Handle *result = newDebuggerObject(STACK_FRAME_CLASS, "agent: hframe==0\n");
    if (result == nullptr)
        return nullptr;
    Slot *s = object_slots(result);
    RPI_decode_stack_frame(snapshot, &s[SF_DECLARING_CLASS], &s[SF_CLASS_NAME], &s[SF_METHOD_NAME],
                           &s[SF_SOURCE_NAME], &s[SF_LINE], &s[SF_PC_OFFSET],
                           &s[SF_LOCAL_VARIABLES]);
    return result;
}

// The address of `width` consecutive locals from `slot` on, or null. A thread without
// ExecEnvironment has no locals to read: "invalid slot". Slot -1 (a variable out of scope)
// gives null silently; a slot whose Slots do not all lie inside the frame's locals is
// refused, and a native method frame has none.
// Inlined into each reader: as a call of its own it kept all four arguments in saved registers
// across the start-up call, on top of the reader's own call; inlined, only the three the VM
// call (get_classclass) needs anyway are kept.
__attribute__((always_inline)) static inline Slot *stackValue(Handle *thread, int32_t frameNumber,
                                                              int32_t slot, int32_t width) {
    setDebugState();
    if (!followableThread(thread))
        return nullptr;
    const ExecEnv *ee = threadEE(thread);
    if (ee == nullptr) {
        SignalError(nullptr, ILLEGAL_ACCESS_ERROR, "invalid slot");
        return nullptr;
    }
    const VmFrame *frame = existingFrame(ee, frameNumber);
    if (frame == nullptr || slot == -1)
        return nullptr;
    // Of the frame only its method and its locals, each read once (as snapshotOf does), and
    // before any call into the VM.
    const MethodBlock *method = livePtr(frame->currentMethod);
    Slot *locals = livePtr(frame->locals);
    const int32_t nlocals = method != nullptr ? method->nlocals : 0;
    // slot < nlocals <= 65535 before the subtraction, so nothing here can overflow.
    if (slot < 0 || slot >= nlocals || nlocals - slot < width) {
        SignalError(nullptr, ILLEGAL_ACCESS_ERROR, "invalid slot");
        return nullptr;
    }
    return locals + slot;
}

Slot *RPI_getStackValue(Handle *thread, int32_t frameNumber, int32_t slot) {
    return stackValue(thread, frameNumber, slot, 1);
}

// Two locals, the most significant word in the first.
static uint64_t wideValue(const Slot *at) {
    return static_cast<uint64_t>(liveWord(&at[0])) << 32 | liveWord(&at[1]);
}

// getStackBoolean and getStackInt compile to the same code. GCC folds such functions into one
// and leaves the other a jump to it, a branch more on every call of that reader; no_icf keeps
// each reader's code its own. Compilers without the attribute fold nothing of this kind.
#if defined(__has_attribute)
#if __has_attribute(no_icf)
#define OWN_CODE __attribute__((no_icf))
#endif
#endif
#ifndef OWN_CODE
#define OWN_CODE
#endif

Handle *zel_tools_debug_Agent_getStackObject(Handle *, Handle *thread, int32_t frameNumber,
                                             int32_t slot) {
    const Slot *at = stackValue(thread, frameNumber, slot, 1);
    return at != nullptr ? slot_handle(liveWord(at)) : nullptr;
}

OWN_CODE int32_t zel_tools_debug_Agent_getStackBoolean(Handle *, Handle *thread,
                                                       int32_t frameNumber, int32_t slot) {
    const Slot *at = stackValue(thread, frameNumber, slot, 1);
    return at != nullptr ? static_cast<int32_t>(liveWord(at)) : 0;
}

OWN_CODE int32_t zel_tools_debug_Agent_getStackInt(Handle *, Handle *thread, int32_t frameNumber,
                                                   int32_t slot) {
    const Slot *at = stackValue(thread, frameNumber, slot, 1);
    return at != nullptr ? static_cast<int32_t>(liveWord(at)) : 0;
}

int64_t zel_tools_debug_Agent_getStackLong(Handle *, Handle *thread, int32_t frameNumber,
                                           int32_t slot) {
    const Slot *at = stackValue(thread, frameNumber, slot, 2);
    return at != nullptr ? static_cast<int64_t>(wideValue(at)) : 0;
}

// Locals slot and slot + 1 read together as a double and narrowed: a float local alone is
// not returned as its own value.
float zel_tools_debug_Agent_getStackFloat(Handle *, Handle *thread, int32_t frameNumber,
                                          int32_t slot) {
    const Slot *at = stackValue(thread, frameNumber, slot, 2);
    if (at == nullptr)
        return 0.0f;
    const uint64_t bits = wideValue(at);
    double d;
    memcpy(&d, &bits, sizeof d);
    return static_cast<float>(d);
}
