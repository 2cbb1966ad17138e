// What an object graph a library made holds, as text: for tests and fuzzers, which compare
// the results of two calls (two builds, an armed call and an unarmed one).
#ifndef RENDER_H
#define RENDER_H

#include <cstdio>
#include <string>
#include <vector>

#include "hostvm/hostvm.h"
#include "vm/services.h"

namespace render {

constexpr int kDepth = 5;       // levels of references followed
constexpr uint32_t kShown = 64; // elements of an array shown

inline std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}

// Where a pointer leaves VM memory the text says so and the count of strays (this thread's)
// goes up: a library that wrote a stray pointer into a result is caught, not followed. A
// fuzzer reads the count, not the text, which a string in the result could imitate.
inline thread_local int strays = 0;

inline std::string stray(const void *p) {
    strays++;
    return "<outside VM memory: " + hex(vm_addr(p)) + ">";
}

inline std::string class_name(const ClassBlock *cb) {
    if (cb == nullptr)
        return "null";
    if (!hostvm::in_vm_memory(cb))
        return stray(cb);
    return cb->name.get();
}

std::string ref(Handle *h, int depth = kDepth);

// One field's value of the kind its signature names: references followed, longs and doubles
// as their two words.
inline std::string word(const uint32_t *at, char kind, int depth) {
    if (kind == 'L' || kind == '[')
        return ref(slot_handle(*at), depth);
    if (kind == 'J' || kind == 'D')
        return hex(at[0]) + ":" + hex(at[1]);
    return std::to_string(static_cast<int32_t>(*at));
}

// Each instance field of an object, "name=value", in slot-table order.
inline std::vector<std::string> fields(Handle *h, int depth = kDepth) {
    ClassBlock *cb = handle_methodtable(h)->classdescriptor;
    makeslottable(cb);
    std::vector<std::string> out;
    for (int s = 0; s < cb->slotTableSize; s++) {
        const FieldBlock *fb = cb->slotTable.get()[s];
        if (fb == nullptr || (fb->access & ACC_STATIC) != 0)
            continue;
        const auto *at = reinterpret_cast<const uint32_t *>(
            static_cast<const uint8_t *>(h->obj.get()) + fb->value);
        out.push_back(std::string(fb->name.get()) + "=" +
                      word(at, fb->signature.get()[0], depth - 1));
    }
    return out;
}

inline std::string array(Handle *h, int depth) {
    const uint32_t n = array_count(h);
    const uint32_t type = h->methods & 0x1F;
    const uint32_t shown = n < kShown ? n : kShown;
    std::string s = "[";
    for (uint32_t i = 0; i < shown; i++) {
        if (i != 0)
            s += ", ";
        if (type == T_CLASS)
            s += ref(vm_ptr<Handle>(hostvm::array_words(h)[i]), depth - 1);
        else if (type == T_BYTE)
            s += std::to_string(hostvm::array_bytes(h)[i]);
        else
            s += std::to_string(static_cast<int32_t>(hostvm::array_words(h)[i]));
    }
    s += shown < n ? ", ... " + std::to_string(n) + "]" : "]";
    if (type == T_CLASS)
        s += " of " + class_name(vm_ptr<ClassBlock>(hostvm::array_words(h)[n]));
    return s;
}

// A result down to its strings and numbers: objects by their fields, arrays by their elements
// (object arrays with their element class), strings by their text and class objects by the
// class they represent. Handles themselves never appear, so the results of two calls compare
// equal exactly when they hold the same.
inline std::string ref(Handle *h, int depth) {
    if (h == nullptr)
        return "null";
    if (!hostvm::in_vm_memory(h))
        return stray(h);
    if (depth <= 0)
        return "...";
    if (handle_is_array(h))
        return array(h, depth);
    const ClassBlock *cb = handle_methodtable(h)->classdescriptor;
    if (cb == get_classclass())
        return "class " + class_name(static_cast<const ClassBlock *>(h->obj.get()));
    if (class_name(cb) == "vorn/lang/String")
        return "\"" + hostvm::string_value(h) + "\"";
    std::string s = class_name(cb) + "{";
    for (const std::string &f : fields(h, depth))
        s += f + " ";
    return s + "}";
}

} // namespace render

#endif
