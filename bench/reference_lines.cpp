// The line-mapping benchmark's references (reference.h): the plainest loops over the line
// tables, written apart from the agent's, compiled with the trimmed libraries' flags.
#include "reference.h"

namespace reference {

// The first entry of one method's table that carries the line, or -1. A function of its own,
// starting a cache line, so that its loop lies in one.
__attribute__((noinline)) REFERENCE_LOOP static int32_t entryOfLine(const MethodBlock &m,
                                                                    int32_t line) {
    const LineNumberEntry *t = m.lineTable;
    for (int32_t k = 0; k < m.lineTableLength; k++) {
        if (t[k].line == line)
            return k;
    }
    return -1;
}

// Every entry of every method in order; the first that carries the line gives its range, up
// to the next entry's start or, for a method's last entry, to one past its code.
REFERENCE_LOOP LineRange lineno2pc(const ClassBlock *cb, int32_t line) {
    for (int i = 0; i < cb->methodsCount; i++) {
        const MethodBlock &m = cb->methods.get()[i];
        const int32_t k = entryOfLine(m, line);
        if (k < 0)
            continue;
        const LineNumberEntry *t = m.lineTable;
        const uint32_t code = m.code.addr;
        const uint32_t end = k + 1 < m.lineTableLength
                                 ? code + static_cast<uint32_t>(t[k + 1].startPc) - 1
                                 : code + static_cast<uint32_t>(m.codeLength);
        return {code + static_cast<uint32_t>(t[k].startPc), end};
    }
    return {0, 0};
}

// The first method whose code holds pc, and in it the first entry whose range, from its
// start to the next entry's (to the end of the code for the last), holds pc's offset.
REFERENCE_LOOP int32_t pc2lineno(const ClassBlock *cb, int32_t pc) {
    for (int i = 0; i < cb->methodsCount; i++) {
        const MethodBlock &m = cb->methods.get()[i];
        const int32_t offset = pc - static_cast<int32_t>(m.code.addr);
        if (m.lineTableLength <= 0 || offset < 0 || offset >= m.codeLength)
            continue;
        const LineNumberEntry *t = m.lineTable;
        for (int32_t k = 0; k < m.lineTableLength; k++) {
            const int32_t end = k + 1 < m.lineTableLength ? t[k + 1].startPc : m.codeLength;
            if (t[k].startPc <= offset && offset < end)
                return t[k].line;
        }
    }
    return -1;
}

// The class object's ClassBlock as the agent finds it, with the same VM call: null for a null
// Handle, an array or an object of another class than the class-of-classes.
static ClassBlock *classBlockOf(Handle *cls) {
    if (cls == nullptr || handle_is_array(cls) ||
        handle_methodtable(cls)->classdescriptor != get_classclass())
        return nullptr;
    return static_cast<ClassBlock *>(cls->obj.get());
}

Slot *pc2lineno_stub(Slot *args, void *) {
    const ClassBlock *cb = classBlockOf(slot_handle(args[1]));
    args[0] = static_cast<Slot>(cb == nullptr ? -1 : pc2lineno(cb, static_cast<int32_t>(args[2])));
    return args;
}

} // namespace reference
