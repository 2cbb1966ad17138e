// The frame benchmark's reference (reference.h): a thread's local read through an entry stub
// of the agent's shape, with the agent's one VM call (get_classclass, to tell a thread object
// from a class object) and the same walk of the frames, compiled with the trimmed libraries'
// flags.
#include "reference.h"

namespace reference {

namespace {

uint32_t live(const uint32_t *at) {
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}

// The address of local `slot` of frame n, or null.
const Slot *local(Handle *thread, int32_t frameNumber, int32_t slot) {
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

} // namespace

// args[1] the thread, args[2] the frame number, args[3] the slot; the int in args[0].
REFERENCE_LOOP Slot *get_stack_int_stub(Slot *args, void *) {
    const Slot *at =
        local(slot_handle(args[1]), static_cast<int32_t>(args[2]), static_cast<int32_t>(args[3]));
    args[0] = at != nullptr ? live(at) : 0;
    return args + 1;
}

} // namespace reference
