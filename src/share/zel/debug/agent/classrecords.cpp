// The class records as the agent reads them, and the objects it makes through the VM.
#include "classrecords.h"

#include <string.h>

ClassBlock *notAClassObject(const Handle *h) {
    if (h == nullptr)
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
    else
        SignalError(nullptr, ILLEGAL_ARGUMENT_EXCEPTION, "not a class");
    return nullptr;
}

ClassBlock *objectClassBlock(const Handle *object) {
    // Word 1 of an array is its length word, not a MethodTable: never follow it.
    if (handle_is_array(object))
        return nullptr;
    if (isClassObject(object))
        return static_cast<ClassBlock *>(object->obj.get());
    return handle_methodtable(object)->classdescriptor;
}

// The VM makes the table valid only on request, so ask before every read of it.
VmPtr<FieldBlock> *classSlotTable(ClassBlock *cb, int *size) {
    makeslottable(cb);
    *size = cb->slotTableSize;
    return cb->slotTable.get();
}

FieldBlock *slotTableEntry(ClassBlock *cb, int32_t slot) {
    int size = 0;
    VmPtr<FieldBlock> *table = classSlotTable(cb, &size);
    // The slot is signed, so a negative number needs its own test before it indexes the table.
    if (slot < 0 || slot >= size)
        return nullptr;
    return table[slot];
}

static bool isStatic(const FieldBlock *fb) {
    return (fb->access & ACC_STATIC) != 0;
}

static bool isWide(const FieldBlock *fb) {
    // Only the first character decides, so an array of longs, "[J", is not wide.
    const char kind = fb->signature.get()[0];
    return kind == 'J' || kind == 'D';
}

const uint32_t *fieldValueAddress(const Handle *object, const FieldBlock *fb) {
    // Statics come before the class-object test because they need no instance. A narrow one lives
    // in the FieldBlock itself, so the result points into that record.
    if (isStatic(fb))
        return isWide(fb) ? vm_ptr<const uint32_t>(fb->value) : &fb->value;
    if (isClassObject(object)) {
        SignalError(nullptr, ILLEGAL_ACCESS_ERROR, "invalid slot");
        return nullptr;
    }
    // The offset counts bytes, so it is added to the integer address: data at 0x1000 with offset 8
    // gives 0x1008, which is slot 2.
    const uint32_t at = object->obj.addr + fb->value;
    return vm_ptr<const uint32_t>(at);
}

uint64_t readWideValue(const uint32_t *at) {
    const uint32_t high = at[0];
    const uint32_t low = at[1];
    // Widening precedes the shift, as shifting a 32-bit word by 32 is undefined. Words 1 and 2
    // give 0x100000002.
    return static_cast<uint64_t>(high) << 32 | low;
}

Slot newString(const char *text) {
    return handle_slot(makeVornString(text, static_cast<int>(strlen(text))));
}

Handle *newDebuggerObject(const char *cls, const char *failureTrace) {
    Handle *object = execute_vorn_constructor(nullptr, cls, nullptr, "()");
    if (object == nullptr) {
        agent_dprintf("%s", failureTrace);
        // If the constructor already left an exception pending, that one stays.
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
    }
    return object;
}

Handle *allocArray(int type, int count) {
    Handle *array = ArrayAlloc(type, count);
    if (array == nullptr)
        SignalError(nullptr, OUT_OF_MEMORY_ERROR, nullptr);
    return array;
}
