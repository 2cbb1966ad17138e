// The VM's records as the native libraries read them in place.
//
// Only the fields a library reads have names; everything between them belongs to the VM and
// is padding here. Every named offset and every record size is checked at compile time, on
// every host: the layout is a contract with the VM, not a choice of the compiler.
#ifndef VM_RECORDS_H
#define VM_RECORDS_H

#include "vm/types.h"

typedef struct FieldBlock FieldBlock;
typedef struct MethodBlock MethodBlock;
typedef struct LineNumberEntry LineNumberEntry;
typedef struct LocalVarEntry LocalVarEntry;
typedef struct ExecEnv ExecEnv;
typedef struct VmFrame VmFrame;
typedef struct SysThread SysThread;

// A loaded class.
struct ClassBlock {
    uint8_t pad0[4];
    VM_PTR(const char) name; // 0x04: class name, slash form
    uint8_t pad8[4];
    VM_PTR(const char) sourceName; // 0x0C: source file name
    uint8_t pad16[4];
    VM_PTR(Handle) classObject; // 0x14: the class object representing this class
    uint8_t pad24[12];
    VM_PTR(MethodBlock) methods; // 0x24: methodsCount MethodBlocks, 76 bytes apart
    uint8_t pad40[12];
    VM_PTR(VM_PTR(FieldBlock)) slotTable; // 0x34: valid after makeslottable; entries may be null
    uint8_t pad56[18];
    uint16_t methodsCount; // 0x4A
    uint8_t pad76[6];
    uint16_t slotTableSize; // 0x52: valid after makeslottable
    uint8_t pad84[4];
};

enum { ACC_STATIC = 0x0008 }; // FieldBlock access: a static field

// A field; also the leading part of every MethodBlock.
struct FieldBlock {
    VM_PTR(ClassBlock) classBlock; // 0: declaring class
    VM_PTR(const char) signature;  // 4: type descriptor
    VM_PTR(const char) name;       // 8
    uint8_t pad12[4];
    uint16_t access; // 0x10: access flags; 0x0008 marks a static field
    uint8_t pad18[2];
    uint32_t value; // 0x14: instance field: byte offset in the object's data;
                    //       static J/D: address of the 8-byte value;
                    //       other static: the value itself
};

struct LineNumberEntry {
    int32_t startPc; // 0: offset from code of the line's first byte
    int32_t line;    // 4: source line
};

struct LocalVarEntry {
    int32_t startPc;         // 0: scope start, offset from code
    int32_t length;          // 4: scope length in bytes
    uint16_t nameIndex;      // 8: constant-pool index of the name (0 to 65,535)
    uint16_t signatureIndex; // 10: constant-pool index of the signature (0 to 65,535)
    int32_t slot;            // 12: local-variable slot
};

struct MethodBlock {
    FieldBlock fb;        // 0: declaring class, signature, name, access
    VM_PTR(uint8_t) code; // 0x18: first bytecode byte
    uint8_t pad28[4];
    VM_PTR(LineNumberEntry) lineTable;   // 0x20
    VM_PTR(LocalVarEntry) localVarTable; // 0x24
    int32_t codeLength;                  // 0x28: bytes of code
    uint8_t pad44[4];
    int32_t lineTableLength;     // 0x30: entries; 0 or less: no table
    int32_t localVarTableLength; // 0x34: entries
    uint16_t nlocals;            // 0x38: added for safety: local-variable Slots in a frame of
                                 // this method; the agent refuses to read a local at or
                                 // beyond it
    uint8_t pad58[18];
};

// A thread's execution environment.
struct ExecEnv {
    uint8_t pad0[4];
    VM_PTR(VmFrame) currentFrame; // 4: innermost frame, or 0
    uint8_t pad8[4];
    int8_t exceptionPending; // 12: non-zero while an exception is pending
    uint8_t pad13[3];
};
typedef struct ExecEnv ExecEnvironment;

// One interpreter frame; frames are chained from the innermost outward.
struct VmFrame {
    uint8_t pad0[4];
    VM_PTR(Slot) locals;      // 4: local n at locals + 4n
    VM_PTR(VmFrame) previous; // 8: caller's frame, or 0
    uint8_t pad12[4];
    VM_PTR(uint8_t) lastPc; // 16: opcode of the current instruction
    uint8_t pad20[4];
    VM_PTR(MethodBlock) currentMethod; // 24: 0 for a native method frame
    VM_PTR(uint32_t) constantPool;     // 28: addresses of C strings, named by LocalVarEntry indexes
};

// The thread package's record of one thread.
struct SysThread {
    uint8_t pad0[8];
    int32_t state; // 8: run state 0..4
    uint8_t pad12[4];
    uint32_t flags; // 16: bit 28 tested
    uint8_t pad20[16];
    VM_PTR(SysThread) self; // 36: self-reference word
};

enum { SYSTHREAD_FLAG_BIT28 = 1 << 28 }; // SysThread flags: the one bit tested

#define VM_CHECK_OFFSET(type, field, off)                                                          \
    VM_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " at " #off)

VM_CHECK_OFFSET(ClassBlock, name, 4);
VM_CHECK_OFFSET(ClassBlock, sourceName, 12);
VM_CHECK_OFFSET(ClassBlock, classObject, 20);
VM_CHECK_OFFSET(ClassBlock, methods, 36);
VM_CHECK_OFFSET(ClassBlock, slotTable, 52);
VM_CHECK_OFFSET(ClassBlock, methodsCount, 74);
VM_CHECK_OFFSET(ClassBlock, slotTableSize, 82);
VM_STATIC_ASSERT(sizeof(ClassBlock) == 88, "ClassBlock is 88 bytes");

VM_CHECK_OFFSET(FieldBlock, classBlock, 0);
VM_CHECK_OFFSET(FieldBlock, signature, 4);
VM_CHECK_OFFSET(FieldBlock, name, 8);
VM_CHECK_OFFSET(FieldBlock, access, 16);
VM_CHECK_OFFSET(FieldBlock, value, 20);
VM_STATIC_ASSERT(sizeof(FieldBlock) == 24, "FieldBlock is 24 bytes");

VM_CHECK_OFFSET(MethodBlock, fb, 0);
VM_CHECK_OFFSET(MethodBlock, code, 24);
VM_CHECK_OFFSET(MethodBlock, lineTable, 32);
VM_CHECK_OFFSET(MethodBlock, localVarTable, 36);
VM_CHECK_OFFSET(MethodBlock, codeLength, 40);
VM_CHECK_OFFSET(MethodBlock, lineTableLength, 48);
VM_CHECK_OFFSET(MethodBlock, localVarTableLength, 52);
VM_CHECK_OFFSET(MethodBlock, nlocals, 56);
VM_STATIC_ASSERT(sizeof(MethodBlock) == 76, "MethodBlock is 76 bytes");

VM_CHECK_OFFSET(LineNumberEntry, startPc, 0);
VM_CHECK_OFFSET(LineNumberEntry, line, 4);
VM_STATIC_ASSERT(sizeof(LineNumberEntry) == 8, "LineNumberEntry is 8 bytes");

VM_CHECK_OFFSET(LocalVarEntry, startPc, 0);
VM_CHECK_OFFSET(LocalVarEntry, length, 4);
VM_CHECK_OFFSET(LocalVarEntry, nameIndex, 8);
VM_CHECK_OFFSET(LocalVarEntry, signatureIndex, 10);
VM_CHECK_OFFSET(LocalVarEntry, slot, 12);
VM_STATIC_ASSERT(sizeof(LocalVarEntry) == 16, "LocalVarEntry is 16 bytes");

VM_CHECK_OFFSET(ExecEnv, currentFrame, 4);
VM_CHECK_OFFSET(ExecEnv, exceptionPending, 12);
VM_STATIC_ASSERT(sizeof(ExecEnv) == 16, "ExecEnv is 16 bytes");

VM_CHECK_OFFSET(VmFrame, locals, 4);
VM_CHECK_OFFSET(VmFrame, previous, 8);
VM_CHECK_OFFSET(VmFrame, lastPc, 16);
VM_CHECK_OFFSET(VmFrame, currentMethod, 24);
VM_CHECK_OFFSET(VmFrame, constantPool, 28);
VM_STATIC_ASSERT(sizeof(VmFrame) == 32, "VmFrame is 32 bytes");

VM_CHECK_OFFSET(SysThread, state, 8);
VM_CHECK_OFFSET(SysThread, flags, 16);
VM_CHECK_OFFSET(SysThread, self, 36);
VM_STATIC_ASSERT(sizeof(SysThread) == 40, "SysThread is 40 bytes");

#endif
