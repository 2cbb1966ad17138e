// Implementation functions of the synthetic probe table: each records its arguments.
#include "probe.h"

#include "natives.h"
#include "vm/classlib.h"
#include "vm/services.h"

// Keeps the arguments of a call in one shared global record and answers with results preset in
// that same record. The functions fill their argument fields first, then go through enter(), which
// chooses between the preset result and a posted exception. Nothing here resets the record, so
// fields a call does not write keep earlier values.
extern "C" VM_EXPORT ProbeRecord probe_record;
ProbeRecord probe_record;

static bool enter(const void *receiver) {
    probe_record.calls++;
    probe_record.receiver = vm_addr(receiver);
    // Count and receiver are stored by now, so a call that posts is still recorded.
    if (probe_record.post_exception == 0)
        return true;
    SignalError(nullptr, ILLEGAL_ARGUMENT_EXCEPTION, "probe");
    return false;
}

int32_t test_stub_Probe_wordResult(Handle *r, int32_t a, int32_t b) {
    probe_record.ints[0] = a;
    probe_record.ints[1] = b;
    return enter(r) ? probe_record.word : 0;
}

Handle *test_stub_Probe_refResult(Handle *r, Handle *a) {
    probe_record.ref = vm_addr(a);
    return enter(r) ? vm_ptr<Handle>(probe_record.ref_result) : nullptr;
}

// The word goes back unreduced: a preset 2 returns 2, not 1.
int32_t test_stub_Probe_boolResult(Handle *r, int32_t a) {
    probe_record.ints[0] = a;
    return enter(r) ? probe_record.word : 0;
}

float test_stub_Probe_floatResult(Handle *r, float a) {
    probe_record.f = a;
    return enter(r) ? probe_record.float_result : 0.0f;
}

int64_t test_stub_Probe_longResult(Handle *r) {
    return enter(r) ? probe_record.long_result : 0;
}

void test_stub_Probe_noResult(Handle *r, int32_t a, Handle *b, int32_t c) {
    probe_record.ints[0] = a;
    probe_record.ref = vm_addr(b);
    probe_record.ints[1] = c;
    enter(r);
}

// The int follows a two-Slot double, so a wrong argument offset shows up in ints[0].
int32_t test_stub_Probe_doubleArg(Handle *r, double d, int32_t a) {
    probe_record.d = d;
    probe_record.ints[0] = a;
    return enter(r) ? probe_record.word : 0;
}

int64_t test_stub_Probe_longArg(Handle *r, int64_t l) {
    probe_record.l = l;
    return enter(r) ? probe_record.long_result : 0;
}

int32_t test_stub_Probe_staticNoArgs(void *r) {
    return enter(r) ? probe_record.word : 0;
}

Handle *test_stub_Probe_staticFloat(void *r, float f) {
    probe_record.f = f;
    return enter(r) ? vm_ptr<Handle>(probe_record.ref_result) : nullptr;
}

Handle *test_stub_Probe_staticDouble(void *r, double d) {
    probe_record.d = d;
    return enter(r) ? vm_ptr<Handle>(probe_record.ref_result) : nullptr;
}

// With no result to return, the outcome of enter() is dropped.
void test_stub_Probe_staticNone(void *r, int32_t a) {
    probe_record.ints[0] = a;
    enter(r);
}
