// The VM's records as the native libraries read them in place.
//
// Only the fields a library reads have names; everything between them belongs to the VM and
// is padding here. Every named offset and every record size is checked at compile time, on
// every host: the layout is a contract with the VM, not a choice of the compiler.
#ifndef VM_RECORDS_H
#define VM_RECORDS_H

#include "vm/types.h"

struct FieldBlock;
struct MethodBlock;
struct VmFrame;

// A loaded class.
struct ClassBlock {
    uint8_t pad0[4];
    VmPtr<const char> name; // 0x04: class name, slash form
    uint8_t pad8[4];
    VmPtr<const char> sourceName; // 0x0C: source file name
    uint8_t pad16[4];
    VmPtr<Handle> classObject; // 0x14: the class object representing this class
    uint8_t pad24[12];
    VmPtr<MethodBlock> methods; // 0x24: methodsCount MethodBlocks, 76 bytes apart
    uint8_t pad40[12];
    VmPtr<VmPtr<FieldBlock>> slotTable; // 0x34: valid after makeslottable; entries may be null
    uint8_t pad56[18];
    uint16_t methodsCount; // 0x4A
    uint8_t pad76[6];
    uint16_t slotTableSize; // 0x52: valid after makeslottable
    uint8_t pad84[4];
};

enum : uint16_t { ACC_STATIC = 0x0008 };

// A field; also the leading part of every MethodBlock.
struct FieldBlock {
    VmPtr<ClassBlock> classBlock; // 0: declaring class
    VmPtr<const char> signature;  // 4: type descriptor
    VmPtr<const char> name;       // 8
    uint8_t pad12[4];
    uint16_t access; // 0x10: 0x0008 marks a static field
    uint8_t pad18[2];
    uint32_t value; // 0x14: instance: byte offset in the object's data;
                    //       static J/D: address of the 8-byte value;
                    //       other static: the value itself
};

struct LineNumberEntry {
    int32_t startPc; // 0: offset from code of the line's first byte
    int32_t line;    // 4
};

struct LocalVarEntry {
    int32_t startPc;        // 0: scope start, offset from code
    int32_t length;         // 4: scope length in bytes
    int16_t nameIndex;      // 8: constant-pool index of the name
    int16_t signatureIndex; // 10: constant-pool index of the signature
    int32_t slot;           // 12: local-variable slot
};

struct MethodBlock {
    FieldBlock fb;       // 0: classBlock, signature, name, access
    VmPtr<uint8_t> code; // 0x18: first bytecode byte
    uint8_t pad28[4];
    VmPtr<LineNumberEntry> lineTable;   // 0x20
    VmPtr<LocalVarEntry> localVarTable; // 0x24
    int32_t codeLength;                 // 0x28
    uint8_t pad44[4];
    int32_t lineTableLength;     // 0x30: 0 or less: no table
    int32_t localVarTableLength; // 0x34
    uint16_t nlocals;            // 0x38: local-variable Slots in a frame of this method
    uint8_t pad58[18];
};

// A thread's execution environment.
struct ExecEnv {
    uint8_t pad0[4];
    VmPtr<VmFrame> currentFrame; // 4: innermost frame, or 0
    uint8_t pad8[4];
    int8_t exceptionPending; // 12: non-zero while an exception is pending
    uint8_t pad13[3];
};
typedef ExecEnv ExecEnvironment;

// One interpreter frame; frames are chained from the innermost outward.
struct VmFrame {
    uint8_t pad0[4];
    VmPtr<Slot> locals;      // 4: local n at locals + 4n
    VmPtr<VmFrame> previous; // 8: caller's frame, or 0
    uint8_t pad12[4];
    VmPtr<uint8_t> lastPc; // 16: opcode of the current instruction
    uint8_t pad20[4];
    VmPtr<MethodBlock> currentMethod; // 24: 0 for a native method frame
    VmPtr<uint32_t> constantPool;     // 28: entries named by LocalVarEntry indexes
};

// The thread package's record of one thread.
struct SysThread {
    uint8_t pad0[8];
    int32_t state; // 8: run state 0..4
    uint8_t pad12[4];
    uint32_t flags; // 16: bit 28 tested
    uint8_t pad20[16];
    VmPtr<SysThread> self; // 36: self-reference word
};

enum : uint32_t { SYSTHREAD_FLAG_BIT28 = 1u << 28 };

// Slots of the class-library objects the libraries read or fill.
enum ThreadSlot { THREAD_SYSTHREAD = 3, THREAD_EE = 4, THREAD_SINGLESTEP = 5 };
enum ExceptionSlot { EXC_BACKTRACE = 0, EXC_MESSAGE = 1 };
// A DatagramSocket or MulticastSocket object.
enum SocketSlot {
    SOCKET_LOCAL_PORT = 0, // the port the system reported at the last bind
    SOCKET_DESCRIPTOR = 1, // descriptor + 1; 0 while the object holds no socket
};
// A DatagramPacket object.
enum PacketSlot {
    PACKET_BUFFER = 0,  // byte array
    PACKET_LENGTH = 1,  // bytes to send or most to accept; then the bytes moved, 0 on failure
    PACKET_ADDRESS = 2, // InetAddress of the destination, or of the sender once received
    PACKET_PORT = 3,    // destination port (low 16 bits), or the sender's port once received
};
// An InetAddress object.
enum InetAddressSlot {
    INET_HOST_NAME = 0,
    INET_ADDRESS = 1, // IPv4 address, first octet in the most significant byte
    INET_FAMILY = 2,  // address family; its low 16 bits go into a socket address
};

#define VM_CHECK_OFFSET(type, field, off)                                                          \
    static_assert(offsetof(type, field) == (off), #type "." #field " at " #off)

VM_CHECK_OFFSET(ClassBlock, name, 4);
VM_CHECK_OFFSET(ClassBlock, sourceName, 12);
VM_CHECK_OFFSET(ClassBlock, classObject, 20);
VM_CHECK_OFFSET(ClassBlock, methods, 36);
VM_CHECK_OFFSET(ClassBlock, slotTable, 52);
VM_CHECK_OFFSET(ClassBlock, methodsCount, 74);
VM_CHECK_OFFSET(ClassBlock, slotTableSize, 82);

VM_CHECK_OFFSET(FieldBlock, classBlock, 0);
VM_CHECK_OFFSET(FieldBlock, signature, 4);
VM_CHECK_OFFSET(FieldBlock, name, 8);
VM_CHECK_OFFSET(FieldBlock, access, 16);
VM_CHECK_OFFSET(FieldBlock, value, 20);
static_assert(sizeof(FieldBlock) == 24, "FieldBlock is 24 bytes");

VM_CHECK_OFFSET(MethodBlock, fb, 0);
VM_CHECK_OFFSET(MethodBlock, code, 24);
VM_CHECK_OFFSET(MethodBlock, lineTable, 32);
VM_CHECK_OFFSET(MethodBlock, localVarTable, 36);
VM_CHECK_OFFSET(MethodBlock, codeLength, 40);
VM_CHECK_OFFSET(MethodBlock, lineTableLength, 48);
VM_CHECK_OFFSET(MethodBlock, localVarTableLength, 52);
VM_CHECK_OFFSET(MethodBlock, nlocals, 56);
static_assert(sizeof(MethodBlock) == 76, "MethodBlock is 76 bytes");

VM_CHECK_OFFSET(LineNumberEntry, startPc, 0);
VM_CHECK_OFFSET(LineNumberEntry, line, 4);
static_assert(sizeof(LineNumberEntry) == 8, "LineNumberEntry is 8 bytes");

VM_CHECK_OFFSET(LocalVarEntry, startPc, 0);
VM_CHECK_OFFSET(LocalVarEntry, length, 4);
VM_CHECK_OFFSET(LocalVarEntry, nameIndex, 8);
VM_CHECK_OFFSET(LocalVarEntry, signatureIndex, 10);
VM_CHECK_OFFSET(LocalVarEntry, slot, 12);
static_assert(sizeof(LocalVarEntry) == 16, "LocalVarEntry is 16 bytes");

VM_CHECK_OFFSET(ExecEnv, currentFrame, 4);
VM_CHECK_OFFSET(ExecEnv, exceptionPending, 12);

VM_CHECK_OFFSET(VmFrame, locals, 4);
VM_CHECK_OFFSET(VmFrame, previous, 8);
VM_CHECK_OFFSET(VmFrame, lastPc, 16);
VM_CHECK_OFFSET(VmFrame, currentMethod, 24);
VM_CHECK_OFFSET(VmFrame, constantPool, 28);

VM_CHECK_OFFSET(SysThread, state, 8);
VM_CHECK_OFFSET(SysThread, flags, 16);
VM_CHECK_OFFSET(SysThread, self, 36);

#endif
