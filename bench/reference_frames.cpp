// The frame benchmark's references (reference.h): a thread's local read through an entry stub
// of the agent's shape, with the agent's one VM call (get_classclass, to tell a thread object
// from a class object) and the same walk of the frames, compiled with the trimmed libraries'
// flags; and the same read with the two calls the agent's shape adds to it: the stub's call
// of the reader, and the reader's call of an empty start-up.
#include "reference.h"

namespace reference {

namespace {

uint32_t live(const uint32_t *at) {
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}

// The address of local `slot` of frame n, or null. Inlined into each of its two callers.
__attribute__((always_inline)) inline const Slot *local(Handle *thread, int32_t frameNumber,
                                                        int32_t slot) {
    if (thread == nullptr || handle_is_array(thread) ||
        handle_methodtable(thread)->classdescriptor == get_classclass())
        return nullptr;
    const ExecEnv *ee = vm_ptr<ExecEnv>(object_slots(thread)[THREAD_EE]);
    if (ee == nullptr)
        return nullptr;
    const VmFrame *frame = vm_ptr<VmFrame>(live(&ee->currentFrame.addr));
    for (int32_t r = frameNumber; r > 0 && frame != nullptr; r--)
        frame = vm_ptr<VmFrame>(live(&frame->previous.addr));
    if (frame == nullptr)
        return nullptr;
    const MethodBlock *m = vm_ptr<MethodBlock>(live(&frame->currentMethod.addr));
    const Slot *locals = vm_ptr<Slot>(live(&frame->locals.addr));
    if (m == nullptr || slot < 0 || slot >= m->nlocals)
        return nullptr;
    return locals + slot;
}

// An empty function the compiler cannot see into: what the agent's trimmed start-up is.
__attribute__((noipa)) void empty_startup() {}

// The reader as a function of its own that calls the empty start-up first: the agent's
// implementation function, as its entry stub calls it.
__attribute__((noipa)) REFERENCE_LOOP int32_t read_int(Handle *thread, int32_t frameNumber,
                                                       int32_t slot) {
    empty_startup();
    const Slot *at = local(thread, frameNumber, slot);
    return at != nullptr ? static_cast<int32_t>(live(at)) : 0;
}

} // namespace

// args[1] the thread, args[2] the frame number, args[3] the slot; the int in args[0].
REFERENCE_LOOP Slot *get_stack_int_stub(Slot *args, void *) {
    const Slot *at =
        local(slot_handle(args[1]), static_cast<int32_t>(args[2]), static_cast<int32_t>(args[3]));
    args[0] = at != nullptr ? live(at) : 0;
    return args + 1;
}

REFERENCE_LOOP Slot *get_stack_int_calling_stub(Slot *args, void *) {
    args[0] = static_cast<Slot>(read_int(slot_handle(args[1]), static_cast<int32_t>(args[2]),
                                         static_cast<int32_t>(args[3])));
    return args + 1;
}

} // namespace reference
