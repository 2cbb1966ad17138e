/* The VM headers as a VM written in C includes them.
 *
 * Compiled as C11 with -pedantic: the headers' own checks of every record offset and size, of
 * the Handle and of the 32-bit address fields run here as _Static_assert, on every target the
 * project builds for, so a layout that C and C++ would see differently does not build. The
 * functions below use the C forms of the address helpers, which C++ never compiles. */
#include "vm/classlib.h"
#include "vm/records.h"
#include "vm/services.h"
#include "vm/types.h"

/* A VmPtr field is a plain 32-bit word in C. */
_Static_assert(sizeof(((ClassBlock *)0)->name) == sizeof(uint32_t), "VM_PTR is 32 bits");
_Static_assert(sizeof(((VmFrame *)0)->previous) == sizeof(uint32_t), "VM_PTR is 32 bits");

/* The class of an object, as the agent finds it: word 1, its MethodTable, its word 0. */
uint32_t c_headers_object_class(const Handle *h);
uint32_t c_headers_object_class(const Handle *h) {
    if (handle_is_array(h))
        return 0;
    return handle_methodtable(h)->classdescriptor;
}

/* Local n of a thread's innermost frame, through its environment slot. */
Slot c_headers_local(const Handle *thread, int n);
Slot c_headers_local(const Handle *thread, int n) {
    const ExecEnv *ee = (const ExecEnv *)vm_ptr(object_slots(thread)[THREAD_EE]);
    const VmFrame *frame = (const VmFrame *)vm_ptr(ee->currentFrame);
    return ((const Slot *)vm_ptr(frame->locals))[n];
}

/* A packet's sender, as a Slot, through the class library's slot numbers. */
Slot c_headers_packet_address(const Handle *packet);
Slot c_headers_packet_address(const Handle *packet) {
    return handle_slot(slot_handle(object_slots(packet)[PACKET_ADDRESS]));
}

/* The services are declared with C linkage and C types. */
void c_headers_post(void);
void c_headers_post(void) {
    SignalError((ExecEnv *)0, NULL_POINTER_EXCEPTION, (const char *)0);
}
