// Basic VM types: Slots, 32-bit VM addresses, Handles and MethodTables.
//
// The VM is a 32-bit machine. Every address kept in a Slot, an object slot, an array element
// or a VM record is 32 bits wide. On a host with wider pointers all VM memory lies below
// 4 GiB, so such an address zero-extends to the host pointer. vm_addr() and vm_ptr() are the
// one pair of conversions; nothing else casts between pointers and 32-bit words.
//
// The header compiles as C11 and as C++: a VM written in C includes it too. In C a VmPtr
// field is a plain uint32_t (VM_PTR), with the same layout.
#ifndef VM_TYPES_H
#define VM_TYPES_H

#include <stddef.h>
#include <stdint.h>

#if defined(DEBUG)
#include <assert.h>
#define VM_ASSERT(cond) assert(cond)
#else
#define VM_ASSERT(cond) ((void)0)
#endif

// Names the VM binds to: entry stubs, implementation functions and the few exported globals.
#define VM_EXPORT __attribute__((visibility("default")))

// A compile-time check, spelled for the language that includes the header.
#ifdef __cplusplus
#define VM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// A record field holding a VM address: VmPtr<T> in C++ (reading it gives a T*), a plain
// uint32_t in C. The layout is the same.
#ifdef __cplusplus
#define VM_PTR(T) VmPtr<T>
#else
#include <stdbool.h>
#define VM_PTR(T) uint32_t
#endif

// One 32-bit cell of the operand stack or of an object's data.
typedef uint32_t Slot;

typedef struct ClassBlock ClassBlock;
typedef struct MethodTable MethodTable;
typedef struct Handle Handle;

#ifdef __cplusplus
// The 32-bit VM address of a host pointer into VM memory (or of null).
static inline uint32_t vm_addr(const void *p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    VM_ASSERT(a <= 0xFFFFFFFFu);
    return static_cast<uint32_t>(a);
}

// The host pointer for a 32-bit VM address.
// VM addresses are integers by design; this is the one place that turns them into pointers.
template <class T> static inline T *vm_ptr(uint32_t a) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(a)); // NOLINT(performance-no-int-to-ptr)
}

// A 4-byte field holding a VM address; reading it gives a T*.
template <class T> struct VmPtr {
    uint32_t addr;

    T *get() const { return vm_ptr<T>(addr); }
    operator T *() const { return get(); }
    T *operator->() const { return get(); }
    VmPtr &operator=(T *p) {
        addr = vm_addr(p);
        return *this;
    }
};
#else
// The same conversions for C: vm_ptr gives a void * for the caller to convert.
static inline uint32_t vm_addr(const void *p) {
    uintptr_t a = (uintptr_t)p;
    VM_ASSERT(a <= 0xFFFFFFFFu);
    return (uint32_t)a;
}
static inline void *vm_ptr(uint32_t a) {
    return (void *)(uintptr_t)a;
}
#endif

// Per-class table; the VM aligns it to 32 bytes, so the low 5 bits of its address are 0.
struct MethodTable {
    VM_PTR(ClassBlock) classdescriptor; // 0: ClassBlock of the objects' class
};

// An object reference. Word 1 is the MethodTable of an object, or the length word of an
// array: element count << 5 | element type (never 0).
struct Handle {
    VM_PTR(void) obj; // 0: the object's data (for a class object: the ClassBlock it represents)
    uint32_t methods; // 4: the MethodTable's address, or an array's length word
};

enum ArrayType {
    T_CLASS = 2, // object references; data holds count + 1 words, the last the element class
    T_BYTE = 8,
    T_INT = 10
};

static inline bool handle_is_array(const Handle *h) {
    return (h->methods & 0x1Fu) != 0;
}
static inline bool handle_is_array_of(const Handle *h, uint32_t type) {
    return (h->methods & 0x1Fu) == type;
}
static inline uint32_t array_count(const Handle *h) {
    return h->methods >> 5;
}

#ifdef __cplusplus
static inline MethodTable *handle_methodtable(const Handle *h) {
    return vm_ptr<MethodTable>(h->methods);
}
// Slot n of an object's data.
static inline uint32_t *object_slots(const Handle *h) {
    return static_cast<uint32_t *>(h->obj.get());
}
// Reading and writing Slots that hold Handles.
static inline Handle *slot_handle(Slot s) {
    return vm_ptr<Handle>(s);
}
#else
static inline MethodTable *handle_methodtable(const Handle *h) {
    return (MethodTable *)vm_ptr(h->methods);
}
static inline uint32_t *object_slots(const Handle *h) {
    return (uint32_t *)vm_ptr(h->obj);
}
static inline Handle *slot_handle(Slot s) {
    return (Handle *)vm_ptr(s);
}
#endif
static inline Slot handle_slot(const Handle *h) {
    return vm_addr(h);
}

VM_STATIC_ASSERT(sizeof(Slot) == 4, "Slot is one 32-bit word");
VM_STATIC_ASSERT(sizeof(VM_PTR(void)) == 4, "VM addresses are 32 bits");
VM_STATIC_ASSERT(offsetof(MethodTable, classdescriptor) == 0, "MethodTable word 0");
VM_STATIC_ASSERT(sizeof(Handle) == 8, "Handle is two words");
VM_STATIC_ASSERT(offsetof(Handle, obj) == 0 && offsetof(Handle, methods) == 4, "Handle words");

#endif
