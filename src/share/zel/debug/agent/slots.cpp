// Reading an object's fields by slot number, with one getter per kind of value.
//
// A class object passed as the object reaches the slot table of the class it represents, so
// static fields are read without an instance. Each getter accepts only fields of its own
// type and reads nothing before it has accepted the field.
#include <string.h>

#include "classrecords.h"

struct TypeCode {
    int32_t character;
    int32_t code;
};

// Searched in this stored order; the entry with character 0 ends it. 'A', 'E' and '(' give
// the same -1 as a character that is not listed.
static const TypeCode typeCodes[15] = {
    {'A', -1}, {'[', 9}, {'B', 1}, {'C', 2}, {'L', 17}, {'E', -1}, {'F', 6}, {'D', 7},
    {'(', -1}, {'I', 4}, {'J', 5}, {'S', 3}, {'V', 11}, {'Z', 0},  {0, 0},
};

// The type code of a signature character, sign-extended from its byte: bytes of 0x80 and
// above are negative and match nothing, and 0 is the end of the table, not a character.
static int32_t signature2Type(int32_t character) {
    for (const TypeCode *t = typeCodes;; t++) {
        if (t->character == 0)
            return -1;
        if (t->character == character)
            return t->code;
    }
}

// The FieldBlock at a slot of the object's class, or null. Only a null object posts
// (NullPointerException); an array has no slot table, so every slot is out of range.
static FieldBlock *getFieldBlock(Handle *object, int32_t slot) {
    if (object == nullptr) {
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
        return nullptr;
    }
    ClassBlock *cb = objectClassBlock(object);
    if (cb == nullptr)
        return nullptr;
    return slotTableEntry(cb, slot);
}

static char typeOf(const FieldBlock *fb) {
    return fb->signature.get()[0];
}

// True when a field is there and its type is one of `kinds`; otherwise IllegalAccessError
// "invalid slot type".
static bool acceptType(const FieldBlock *fb, const char *kinds) {
    for (const char *k = kinds; fb != nullptr && *k != '\0'; k++) {
        if (typeOf(fb) == *k)
            return true;
    }
    SignalError(nullptr, ILLEGAL_ACCESS_ERROR, "invalid slot type");
    return false;
}

// The one-word value of an accepted field, 0 when the read is refused.
static uint32_t readWord(const Handle *object, const FieldBlock *fb) {
    const uint32_t *at = fieldValueAddress(object, fb);
    return at == nullptr ? 0 : *at;
}

// getSlotFloat and getSlotLong: the address of the value of a field of one of `kinds`, or
// null. For these two a missing field, too, is an invalid slot type.
static const uint32_t *typedValue(Handle *object, int32_t slot, const char *kinds, char *kind) {
    const FieldBlock *fb = getFieldBlock(object, slot);
    if (!acceptType(fb, kinds))
        return nullptr;
    *kind = typeOf(fb);
    return fieldValueAddress(object, fb);
}

Handle *zel_tools_debug_Agent_getSlotSignature(Handle *, Handle *object, int32_t slot) {
    setDebugState();
    const FieldBlock *fb = getFieldBlock(object, slot);
    if (fb == nullptr)
        return nullptr;
    const char *signature = fb->signature;
    const int length = static_cast<int>(strlen(signature));
    Handle *codes = allocArray(T_INT, length);
    if (codes == nullptr)
        return nullptr;
    uint32_t *elements = object_slots(codes);
    for (int i = 0; i < length; i++) {
        // Sign-extended on purpose: bytes from 0x80 on become negative and match no entry.
        // NOLINTNEXTLINE(bugprone-signed-char-misuse)
        const int32_t character = static_cast<signed char>(signature[i]);
        elements[i] = static_cast<uint32_t>(signature2Type(character));
    }
    return codes;
}

// getSlotObject and getSlotArray: past the null test, every refusal is IllegalArgumentException
// "not an object".
static Handle *getSlotReference(Handle *object, int32_t slot, char kind) {
    const FieldBlock *fb = getFieldBlock(object, slot);
    if (object == nullptr)
        return nullptr;
    if (fb == nullptr || typeOf(fb) != kind) {
        SignalError(nullptr, ILLEGAL_ARGUMENT_EXCEPTION, "not an object");
        return nullptr;
    }
    return vm_ptr<Handle>(readWord(object, fb));
}

Handle *zel_tools_debug_Agent_getSlotObject(Handle *, Handle *object, int32_t slot) {
    setDebugState();
    return getSlotReference(object, slot, 'L');
}

Handle *zel_tools_debug_Agent_getSlotArray(Handle *, Handle *object, int32_t slot) {
    setDebugState();
    return getSlotReference(object, slot, '[');
}

int32_t zel_tools_debug_Agent_getSlotArraySize(Handle *agent, Handle *object, int32_t slot) {
    setDebugState();
    Handle *array = zel_tools_debug_Agent_getSlotArray(agent, object, slot);
    if (array == nullptr)
        return 0;
    return static_cast<int32_t>(array_count(array));
}

// The raw word: the entry stub turns any non-zero value into 1.
int32_t zel_tools_debug_Agent_getSlotBoolean(Handle *, Handle *object, int32_t slot) {
    setDebugState();
    const FieldBlock *fb = getFieldBlock(object, slot);
    if (fb == nullptr || !acceptType(fb, "Z"))
        return 0;
    return static_cast<int32_t>(readWord(object, fb));
}

int32_t zel_tools_debug_Agent_getSlotInt(Handle *, Handle *object, int32_t slot) {
    setDebugState();
    const FieldBlock *fb = getFieldBlock(object, slot);
    if (fb == nullptr || typeOf(fb) == 'V' || !acceptType(fb, "BCISZ"))
        return 0;
    return static_cast<int32_t>(readWord(object, fb));
}

// A double is rounded to the nearest single; beyond the single range it becomes an infinity.
float zel_tools_debug_Agent_getSlotFloat(Handle *, Handle *object, int32_t slot) {
    setDebugState();
    char kind = 0;
    const uint32_t *at = typedValue(object, slot, "FD", &kind);
    if (at == nullptr)
        return 0.0f;
    if (kind == 'F') {
        const uint32_t bits = *at;
        float f;
        __builtin_memcpy(&f, &bits, sizeof f);
        return f;
    }
    const uint64_t bits = readWideValue(at);
    double d;
    __builtin_memcpy(&d, &bits, sizeof d);
    return static_cast<float>(d);
}

int64_t zel_tools_debug_Agent_getSlotLong(Handle *, Handle *object, int32_t slot) {
    setDebugState();
    char kind = 0;
    const uint32_t *at = typedValue(object, slot, "J", &kind);
    return at == nullptr ? 0 : static_cast<int64_t>(readWideValue(at));
}
