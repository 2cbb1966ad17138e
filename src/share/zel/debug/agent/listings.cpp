// Listings of the loaded classes, and of one class's methods and fields as Field objects.
//
// Every listing is an object array whose extra word after the last element holds the
// element class. Each Field carries the number the debugger names its record by later: the
// method's index in the method array, or the field's slot number.
#include "classrecords.h"

// The records a listing describes: the method array, or the slot table (entries may be null).
struct Records {
    const MethodBlock *methods;
    const VmPtr<FieldBlock> *slots;
};

static const FieldBlock *recordAt(const Records &records, int i) {
    if (records.methods != nullptr)
        return &records.methods[i].fb;
    return records.slots[i];
}

// A Field describing one method or field record; null with NullPointerException posted when
// the VM cannot construct it.
static Handle *newFieldObject(const FieldBlock *fb, int32_t index) {
    Handle *field = newDebuggerObject(FIELD_CLASS, "agent: hfield==0\n");
    if (field == nullptr)
        return nullptr;
    const Slot name = newString(fb->name);
    const Slot signature = newString(fb->signature);
    uint32_t *slots = object_slots(field);
    slots[FIELD_INDEX] = static_cast<uint32_t>(index);
    slots[FIELD_NAME] = name;
    slots[FIELD_SIGNATURE] = signature;
    slots[FIELD_ACCESS] = fb->access;
    slots[FIELD_DECLARING_CLASS] = fb->classBlock->classObject.addr;
    return field;
}

// Element i describes record i; it stays null where the record is null (an empty slot).
static Handle *listFieldObjects(const Records &records, int count) {
    Handle *list = allocArray(T_CLASS, count);
    if (list == nullptr)
        return nullptr;
    object_slots(list)[count] = vm_addr(FindClass(nullptr, FIELD_CLASS, 1));
    for (int i = 0; i < count; i++) {
        const FieldBlock *fb = recordAt(records, i);
        if (fb == nullptr)
            continue;
        Handle *field = newFieldObject(fb, i);
        if (field == nullptr)
            return nullptr;
        object_slots(list)[i] = handle_slot(field);
    }
    return list;
}

// The class objects of the loaded classes, in the order of the VM's class table.
Handle *zel_tools_debug_Agent_getClasses(Handle *) {
    setDebugState();
    const int count = get_nbinclasses();
    Handle *list = allocArray(T_CLASS, count);
    if (list == nullptr)
        return nullptr;
    uint32_t *elements = object_slots(list);
    elements[count] = vm_addr(get_classclass());
    const VmPtr<ClassBlock> *table = get_binclasses();
    for (int i = 0; i < count; i++)
        elements[i] = table[i]->classObject.addr;
    return list;
}

Handle *zel_tools_debug_Agent_getMethods(Handle *, Handle *classObject) {
    setDebugState();
    const ClassBlock *cb = classObjectBlock(classObject);
    if (cb == nullptr)
        return nullptr;
    const Records methods = {cb->methods.get(), nullptr};
    return listFieldObjects(methods, cb->methodsCount);
}

Handle *zel_tools_debug_Agent_getFields(Handle *, Handle *classObject) {
    setDebugState();
    ClassBlock *cb = classObjectBlock(classObject);
    if (cb == nullptr)
        return nullptr;
    int count = 0;
    const Records slots = {nullptr, classSlotTable(cb, &count)};
    return listFieldObjects(slots, count);
}
