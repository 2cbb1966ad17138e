// The contract with the class library: the slots of the objects the libraries read or fill,
// the classes they make or look up by name, and the exceptions they post.
//
// Slot n of an object is the 32-bit word at byte offset 4n of its data (object_slots). The
// numbers are fixed by the class library's classes; the libraries, the host VM (which
// declares those classes), the tests, the fuzz targets and the demo all take them from here.
// Slots not named here belong to the class library and are not touched.
#ifndef VM_CLASSLIB_H
#define VM_CLASSLIB_H

// ---- objects and their slots ------------------------------------------------------------

// A thread object (vorn.lang.Thread).
enum ThreadSlot {
    THREAD_SYSTHREAD = 3, // the thread package's SysThread, or 0
    THREAD_EE = 4,        // the thread's ExecEnvironment, or 0 (then it has no frames)
    THREAD_SINGLESTEP = 5 // the word setSingleStep was given (one indivisible 32-bit store)
};

// An exception object (vorn.lang.Throwable).
enum ExceptionSlot {
    EXC_BACKTRACE = 0, // int array of pcs, one a frame; 0 carries no pc
    EXC_MESSAGE = 1    // the detail message string, or null
};

// A StackFrame, made by getStackFrame. A native method frame leaves slots 0-3 unwritten.
#define STACK_FRAME_CLASS "zel/tools/debug/StackFrame"
enum StackFrameSlot {
    SF_DECLARING_CLASS = 0, // class object of the method's class
    SF_CLASS_NAME = 1,      // printable class name
    SF_METHOD_NAME = 2,     // method name
    SF_SOURCE_NAME = 3,     // source file name
    SF_PC_OFFSET = 4,       // offset of the current instruction in the method's code, or -1
    SF_LINE = 5,            // source line, or -1
    SF_LOCAL_VARIABLES = 6  // array of LocalVariable objects, in table order
};

// A LocalVariable, one per entry of a frame's local-variable table.
#define LOCAL_VARIABLE_CLASS "zel/tools/debug/LocalVariable"
enum LocalVariableSlot {
    LV_SLOT = 0,     // the local's slot while in scope at the frame's pc offset, else -1
    LV_NAME = 1,     // name
    LV_SIGNATURE = 2 // signature
};

// A Field, one per method or slot-table entry of the method and field listings.
#define FIELD_CLASS "zel/tools/debug/Field"
enum FieldSlot {
    FIELD_INDEX = 0,          // the method's index in the method array, or the field's slot number
    FIELD_NAME = 1,           // name
    FIELD_SIGNATURE = 2,      // signature
    FIELD_ACCESS = 3,         // the record's access flags, zero-extended
    FIELD_DECLARING_CLASS = 4 // class object of the declaring class
};

// A LineNumber, made by lineno2pc. Slot 0 keeps what the constructor gave it.
#define LINE_NUMBER_CLASS "zel/tools/debug/LineNumber"
enum LineNumberSlot {
    LINE_DECLARING_CLASS = 1, // the class object asked about
    LINE_LINE = 2,            // the line
    LINE_START_PC = 3,        // pc of the line's first byte
    LINE_END_PC = 4           // pc of its last byte; for a method's last entry, one past its code
};

// A DatagramSocket or MulticastSocket object.
enum SocketSlot {
    SOCKET_LOCAL_PORT = 0, // the port the system reported at the last bind
    SOCKET_DESCRIPTOR = 1  // descriptor + 1; 0 while the object holds no socket (read and
                           // written atomically)
};

// A DatagramPacket object.
enum PacketSlot {
    PACKET_BUFFER = 0,  // byte array
    PACKET_LENGTH = 1,  // bytes to send or most to accept; then the bytes moved, 0 on failure
    PACKET_ADDRESS = 2, // InetAddress of the destination, or of the sender once received
    PACKET_PORT = 3     // destination port (low 16 bits), or the sender's port once received
};

// An InetAddress object; a received sender's comes from the static method getByName.
#define INET_ADDRESS_CLASS "vorn/net/InetAddress"
#define INET_GET_BY_NAME "getByName"
#define INET_GET_BY_NAME_SIGNATURE "(Lvorn/lang/String;)Lvorn/net/InetAddress;"
enum InetAddressSlot {
    INET_HOST_NAME = 0, // host name (left alone)
    INET_ADDRESS = 1,   // IPv4 address, first octet in the most significant byte
    INET_FAMILY = 2     // address family; its low 16 bits go into a socket address
};

// ---- exceptions the libraries post -------------------------------------------------------

#define NULL_POINTER_EXCEPTION "vorn/lang/NullPointerException"
#define OUT_OF_MEMORY_ERROR "vorn/lang/OutOfMemoryError"
#define ILLEGAL_ARGUMENT_EXCEPTION "vorn/lang/IllegalArgumentException"
#define ILLEGAL_ACCESS_ERROR "vorn/lang/IllegalAccessError"
#define IO_EXCEPTION "vorn/lang/IOException"
#define SOCKET_EXCEPTION "vorn/net/SocketException"
#define INVALID_PC_EXCEPTION "zel/tools/debug/InvalidPCException"

#endif
