// The benchmarks' references (reference.h), compiled with the trimmed libraries' flags.
#include "reference.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

namespace reference {

namespace {

// Code bytes equal to this value count as planted: swapOpcode tests for it, and both breakpoint
// functions write it in their first step.
constexpr uint8_t kBreakpointOpcode = 202;

// Takes errno before anything else, since EE() or the calls after it may overwrite it. An
// exception already pending is kept rather than replaced, and the packet's length becomes 0 in
// either case.
void failTransfer(uint32_t *slots) {
    const int err = errno;
    const ExecEnv *ee = EE();
    if (ee == nullptr || ee->exceptionPending == 0)
        SignalError(nullptr, IO_EXCEPTION, strerror(err));
    slots[PACKET_LENGTH] = 0;
}

// The slot holds the descriptor plus one: 5 means descriptor 4, and an untouched 0 gives -1, which
// is no valid descriptor.
int descriptor(Handle *socket) {
    return static_cast<int>(object_slots(socket)[SOCKET_DESCRIPTOR] - 1u);
}

void send(Handle *socket, Handle *packet) {
    uint32_t *slots = object_slots(packet);
    const uint32_t *peer = object_slots(slot_handle(slots[PACKET_ADDRESS]));
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = static_cast<sa_family_t>(peer[INET_FAMILY]);
    to.sin_port = htons(static_cast<uint16_t>(slots[PACKET_PORT]));
    to.sin_addr.s_addr = htonl(peer[INET_ADDRESS]);
    const ssize_t sent =
        syssendto(descriptor(socket), slot_handle(slots[PACKET_BUFFER])->obj.get(),
                  slots[PACKET_LENGTH], 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    if (sent == -1) {
        failTransfer(slots);
        return;
    }
    slots[PACKET_LENGTH] = static_cast<uint32_t>(sent);
}

void receive(Handle *socket, Handle *packet) {
    // Looked up before the socket is read, so that a missing class returns without taking a
    // datagram off the queue.
    ClassBlock *inetAddress = FindClass(nullptr, INET_ADDRESS_CLASS, 1);
    uint32_t *slots = object_slots(packet);
    if (inetAddress == nullptr) {
        SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
        return;
    }
    void *bytes = slot_handle(slots[PACKET_BUFFER])->obj.get();
    // The length slot is the room offered on entry and the byte count on return, so a packet
    // reused after a 10-byte datagram offers only 10 bytes.
    const uint32_t length = slots[PACKET_LENGTH];
    struct sockaddr_in from;
    socklen_t fromLength = sizeof from;
    ssize_t received;
    // A signal that interrupts the wait restarts the call; other errors leave the loop and reach
    // failTransfer.
    do
        received = sysrecvfrom(descriptor(socket), bytes, length, 0,
                               reinterpret_cast<struct sockaddr *>(&from), &fromLength);
    while (received == -1 && errno == EINTR);
    if (received == -1) {
        failTransfer(slots);
        return;
    }
    // inet_ntoa returns a static buffer that its next call overwrites, so the text is turned into
    // a VM string before anything else needs it.
    const char *sender = inet_ntoa(from.sin_addr);
    if (sender == nullptr) {
        failTransfer(slots);
        return;
    }
    slots[PACKET_PORT] = ntohs(from.sin_port);
    slots[PACKET_LENGTH] = static_cast<uint32_t>(received);
    Handle *text = makeVornString(sender, static_cast<int>(strlen(sender)));
    slots[PACKET_ADDRESS] = static_cast<uint32_t>(execute_vorn_static_method(
        nullptr, inetAddress, INET_GET_BY_NAME, INET_GET_BY_NAME_SIGNATURE, text));
}

// Ranges are half-open: code at 1000 with length 20 holds 1000 to 1019, and a method of length 0
// holds nothing. A pc that no method holds costs a full pass over the loaded classes.
bool isBytecode(uint32_t pc) {
    const VmPtr<ClassBlock> *classes = get_binclasses();
    const int n = get_nbinclasses();
    for (int c = 0; c < n; c++) {
        const ClassBlock *cb = classes[c];
        const MethodBlock *methods = cb->methods;
        for (int i = 0; i < cb->methodsCount; i++) {
            const uint32_t code = methods[i].code.addr;
            if (code <= pc && pc < code + static_cast<uint32_t>(methods[i].codeLength))
                return true;
        }
    }
    return false;
}

// The byte at pc becomes `to` if it is (planted) or is not (!planted) the breakpoint opcode.
bool swapOpcode(uint8_t *pc, bool planted, uint8_t to, uint8_t *old) {
    // Only a first guess, so relaxed order is enough. A failed exchange reloads `seen`, and the
    // opcode test then runs again on the new value.
    uint8_t seen = __atomic_load_n(pc, __ATOMIC_RELAXED);
    do {
        if ((seen == kBreakpointOpcode) != planted)
            return false;
    } while (
        !__atomic_compare_exchange_n(pc, &seen, to, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    *old = seen;
    return true;
}

// Entry k's first pc, and its last: the next entry's start - 1, or for the table's last entry
// one past the method's code.
__attribute__((noinline)) LineRange lineRange(const MethodBlock *mb, int32_t k) {
    const LineNumberEntry *t = mb->lineTable;
    const uint32_t code = mb->code.addr;
    // With code at 1000, length 20 and entries starting at 0 and 6, entry 0 gives 1000 to 1005 and
    // entry 1 gives 1006 to 1020.
    const uint32_t end = k + 1 < mb->lineTableLength
                             ? code + static_cast<uint32_t>(t[k + 1].startPc) - 1
                             : code + static_cast<uint32_t>(mb->codeLength);
    return {code + static_cast<uint32_t>(t[k].startPc), end};
}

// Adds as unsigned, where wrapping is defined, then converts to the signed form in which pc2lineno
// receives its pc.
int32_t pcAt(const MethodBlock *mb, int32_t offset) {
    return static_cast<int32_t>(mb->code.addr + static_cast<uint32_t>(offset));
}

bool covers(const MethodBlock *mb, int32_t pc) {
    return pcAt(mb, 0) <= pc && pc < pcAt(mb, mb->codeLength);
}

// Gives the line of the first entry that starts at or before pc and whose successor starts after
// it. The last entry has no upper bound here, so covers must have accepted pc first. False, with
// `line` untouched, when pc lies before every entry.
bool lineOf(const MethodBlock *mb, int32_t pc, int32_t *line) {
    const LineNumberEntry *t = mb->lineTable;
    const int32_t n = mb->lineTableLength;
    for (int32_t k = 0; k < n; k++) {
        if (pc < pcAt(mb, t[k].startPc))
            continue;
        // The test for the last entry comes first, so t[k + 1] is never read past the table.
        if (k + 1 == n || pc < pcAt(mb, t[k + 1].startPc)) {
            *line = t[k].line;
            return true;
        }
    }
    return false;
}

} // namespace

Slot *send_stub(Slot *args, void *) {
    send(slot_handle(args[0]), slot_handle(args[1]));
    return args;
}

Slot *receive_stub(Slot *args, void *) {
    receive(slot_handle(args[0]), slot_handle(args[1]));
    return args;
}

// The searches are written as the library's are (a loop over the methods, a loop over one
// method's entries), so that the compiler makes the same loops of them; each function starts
// a cache line, which fixes where its loops lie.
#define REFERENCE_LOOP __attribute__((aligned(64)))

// Methods are searched in order, then entries in order, so a line carried by several entries
// yields only the first one's range. {0, 0} means that no entry carries it.
REFERENCE_LOOP LineRange lineno2pc(const ClassBlock *cb, int32_t line) {
    for (int i = 0; i < cb->methodsCount; i++) {
        const MethodBlock *mb = cb->methods.get() + i;
        const LineNumberEntry *t = mb->lineTable;
        for (int32_t k = 0; k < mb->lineTableLength; k++) {
            if (t[k].line == line)
                return lineRange(mb, k);
        }
    }
    return {0, 0};
}

// A method that holds pc but has no entry reaching it does not end the search; the loop goes on to
// the next method.
REFERENCE_LOOP int32_t pc2lineno(const ClassBlock *cb, int32_t pc) {
    for (int i = 0; i < cb->methodsCount; i++) {
        const MethodBlock *mb = cb->methods.get() + i;
        int32_t line = 0;
        if (mb->lineTableLength > 0 && covers(mb, pc) && lineOf(mb, pc, &line))
            return line;
    }
    return -1;
}

// The scan comes first in each condition, so the byte is touched only once pc is known to lie in a
// method. A byte of 42 becomes 202, then 42 again, and 42 is returned.
REFERENCE_LOOP int32_t set_and_clr_breakpoint(uint32_t pc) {
    uint8_t old = 0, planted = 0;
    if (!isBytecode(pc) || !swapOpcode(vm_ptr<uint8_t>(pc), false, kBreakpointOpcode, &old))
        return -1;
    // Removal scans afresh, as a separate operation would; `planted` merely receives the
    // breakpoint opcode taken out.
    if (!isBytecode(pc) || !swapOpcode(vm_ptr<uint8_t>(pc), true, old, &planted))
        return -1;
    return old;
}

// The caller must pass a pc inside writable code, because it is dereferenced straight away.
REFERENCE_LOOP int32_t unvalidated_set_and_clr_breakpoint(uint32_t pc) {
    uint8_t old = 0, planted = 0;
    if (!swapOpcode(vm_ptr<uint8_t>(pc), false, kBreakpointOpcode, &old))
        return -1;
    if (!swapOpcode(vm_ptr<uint8_t>(pc), true, old, &planted))
        return -1;
    return old;
}

} // namespace reference
