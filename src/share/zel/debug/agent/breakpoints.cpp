// Breakpoints and single stepping.
//
// A breakpoint is the opcode BREAKPOINT_OPCODE written over an instruction's opcode byte in
// place; the debugger keeps the opcode it replaced and hands it back to remove it. The agent
// keeps no table: the bytecode is the only record. Other VM threads may run the same method
// meanwhile, and several debugger threads may plant or remove at one pc, so each test and
// store is one indivisible step, made by the processor's own primitive (opcodeswap.h). Every
// way the byte itself changes by one single-byte store, which is all a running interpreter
// can see.
#include "agent.h"
#include "pcindex.h"
#include "threads.h"

// The platform part's indivisible test-and-store of the code byte.
#include "opcodeswap.h"

int32_t zel_tools_debug_BreakpointHandler_setBreakpoint(Handle *, int32_t pc) {
    setDebugState();
    agent_dprintf("setting breakpoint at pc=%d\n", pc);
    uint8_t old = 0;
    if (!isLoadedBytecode(static_cast<uint32_t>(pc)) ||
        !swapOpcode(vm_ptr<uint8_t>(static_cast<uint32_t>(pc)), false, BREAKPOINT_OPCODE, &old)) {
        SignalError(nullptr, INVALID_PC_EXCEPTION, nullptr);
        return -1;
    }
    agent_dprintf("breakpoint set, old opcode = %d\n", old);
    return old;
}

void zel_tools_debug_BreakpointHandler_clrBreakpoint(Handle *, int32_t pc, int32_t opcode) {
    setDebugState();
    uint8_t old = 0;
    if (!isLoadedBytecode(static_cast<uint32_t>(pc)) ||
        !swapOpcode(vm_ptr<uint8_t>(static_cast<uint32_t>(pc)), true,
                    static_cast<uint8_t>(opcode & 0xFF), &old))
        SignalError(nullptr, INVALID_PC_EXCEPTION, nullptr);
}

// The switch is stored as the word it arrives as, then handed to the VM. Other debugger
// threads and the VM may use the slot at the same moment: one indivisible store.
void zel_tools_debug_Agent_setSingleStep(Handle *, Handle *thread, int32_t on) {
    if (!followableThread(thread))
        return;
    __atomic_store_n(&object_slots(thread)[THREAD_SINGLESTEP], static_cast<uint32_t>(on),
                     __ATOMIC_RELAXED);
    set_single_stepping(on);
}
