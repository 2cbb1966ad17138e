// The class records as the agent reads them: class objects, the ClassBlock behind an object,
// the slot table, method i and where a field's value lives; and the objects, arrays and
// strings the agent makes through the VM.
#ifndef CLASSRECORDS_H
#define CLASSRECORDS_H

#include "agent.h"

// True when the class of a Handle's object (not an array) is the class-of-classes. The VM is
// asked first and the object's class read after: read before, that word would be kept in a
// saved register across the call.
inline bool ofClassClass(const Handle *h) {
    const ClassBlock *classClass = get_classclass();
    return handle_methodtable(h)->classdescriptor == classClass;
}

// True when the Handle is an object (not an array) whose class is the class-of-classes.
// Inline, as the next: every inspection of a thread or a class object starts with one.
inline bool isClassObject(const Handle *h) {
    return !handle_is_array(h) && ofClassClass(h);
}

// True when the Handle's data is a row of slots: neither an array (elements) nor a class
// object (a ClassBlock). Only such an object can be a thread or an exception.
inline bool hasSlots(const Handle *h) {
    return !handle_is_array(h) && !ofClassClass(h);
}

// The refusal of a Handle that is no class object: a null Handle posts NullPointerException,
// any other IllegalArgumentException "not a class". Null.
__attribute__((cold)) ClassBlock *notAClassObject(const Handle *h);

// The ClassBlock a class object represents, or the refusal above. Inline, the refusal out of
// line: the line mapping's one-method lookups are short enough for a call to show.
inline ClassBlock *classObjectBlock(Handle *classObject) {
    if (classObject == nullptr || !isClassObject(classObject))
        return notAClassObject(classObject);
    return static_cast<ClassBlock *>(classObject->obj.get());
}

// The ClassBlock whose slot table describes a non-null object: for a class object the class
// it represents, for any other object its own class. An array has no such class: null.
ClassBlock *objectClassBlock(const Handle *object);

// The slot table of a class, built by the VM first if it is not yet valid; *size gets its
// length. Entries may be null.
VmPtr<FieldBlock> *classSlotTable(ClassBlock *cb, int *size);

// The FieldBlock at a slot number, or null when the slot is out of range or empty.
FieldBlock *slotTableEntry(ClassBlock *cb, int32_t slot);

// Method number index; valid for 0 <= index < methodsCount. Inline: the line searches visit
// every method of a class.
inline MethodBlock *classMethod(const ClassBlock *cb, int index) {
    return cb->methods.get() + index;
}

// The address of a field's value in `object` (the Handle the slot was looked up through).
// An instance field has no value in a class object, whose data is a ClassBlock: that read
// is refused with IllegalAccessError "invalid slot" and gives null.
const uint32_t *fieldValueAddress(const Handle *object, const FieldBlock *fb);

// A 64-bit value, high word first, read as two 32-bit loads: it needs only 4-byte alignment.
uint64_t readWideValue(const uint32_t *at);

// A new VM string of a NUL-terminated text, as the Slot that holds it (stored untested).
Slot newString(const char *text);

// A new array from the VM, or null with OutOfMemoryError posted.
Handle *allocArray(int type, int count);

// A new object of a debugger class by its no-argument constructor. When the VM cannot make
// it: the trace `failureTrace`, NullPointerException posted, and null.
Handle *newDebuggerObject(const char *cls, const char *failureTrace);

#endif
