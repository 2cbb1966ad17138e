// An exception's stack trace as one text: its class name, its message if it has one, and a
// line for each recorded pc:
//
//     name message\n\tat line\n\tat line\n...     with a message
//     name\tat line\n\tat line\n...               without
//
// The text is built in fixed buffers on the stack and never holds more than 2047
// characters; the one allocation is the result string.
#include <string.h>

#include "agent.h"
#include "classrecords.h"

enum {
    TEXT_SIZE = 2048, // the text and its NUL
    NAME_SIZE = 128,  // the class name, then the message
    LINE_SIZE = 100,  // what pc2string writes for one pc
    LINE_FRAME = 5    // "\tat " and "\n" around each line
};

// Appends n bytes at text + *length; the caller has made sure they fit.
static void append(char *text, size_t *length, const char *s, size_t n) {
    memcpy(text + *length, s, n);
    *length += n;
}

// The length of what a VM service left in a buffer of `size` bytes, at most size - 1 even
// if the service wrote no NUL within it.
static size_t boundedLength(char *buffer, size_t size) {
    buffer[size - 1] = '\0';
    return strlen(buffer);
}

// A null exception has no trace to show: null, and so have an array and a class object,
// which are no exceptions. A backtrace slot that holds anything but an int array (null
// included) gives the header alone; a message slot that holds an array or a class object
// gives no message.
Handle *zel_tools_debug_Agent_exceptionStackTrace(Handle *, Handle *exception) {
    if (exception == nullptr || !hasSlots(exception))
        return nullptr;
    char text[TEXT_SIZE];
    char name[NAME_SIZE];
    char line[LINE_SIZE];
    size_t length = 0;

    // The header always fits: at most two names of NAME_SIZE - 1, a blank and a newline.
    const ClassBlock *cb = handle_methodtable(exception)->classdescriptor;
    classname2string(cb->name, name, NAME_SIZE);
    append(text, &length, name, boundedLength(name, NAME_SIZE));
    const uint32_t *slots = object_slots(exception);
    // An array or a class object is no string: no message, and never the VM's to convert.
    Handle *message = slot_handle(slots[EXC_MESSAGE]);
    if (message != nullptr && hasSlots(message)) {
        vornString2CString(message, name, NAME_SIZE);
        append(text, &length, " ", 1);
        append(text, &length, name, boundedLength(name, NAME_SIZE));
        append(text, &length, "\n", 1);
    }

    const Handle *backtrace = slot_handle(slots[EXC_BACKTRACE]);
    const bool hasPcs = backtrace != nullptr && handle_is_array_of(backtrace, T_INT);
    const uint32_t count = hasPcs ? array_count(backtrace) : 0;
    const uint32_t *pcs = hasPcs ? object_slots(backtrace) : nullptr;
    for (uint32_t i = 0; i < count; i++) {
        if (pcs[i] == 0)
            continue;
        pc2string(vm_ptr<unsigned char>(pcs[i]), nullptr, line, line + LINE_SIZE);
        const size_t n = boundedLength(line, LINE_SIZE);
        // The first line that does not fit ends the trace, even if a later one would.
        if (length + n + LINE_FRAME >= TEXT_SIZE)
            break;
        append(text, &length, "\tat ", 4);
        append(text, &length, line, n);
        append(text, &length, "\n", 1);
    }
    return makeVornString(text, static_cast<int>(length));
}
