// Classes, objects, arrays, strings, threads and exceptions of the host VM.
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "internal.h"

namespace hostvm {

namespace {

struct Classes {
    // Keyed by the address of the ClassBlock. An unordered_map keeps its elements in place when it
    // grows, so a ClassInfo pointer or reference stays good until that class is erased by release
    // or unload_class.
    std::unordered_map<const ClassBlock *, ClassInfo> info;
    VmPtr<ClassBlock> *table = nullptr; // the class table, in load order
    // Read without the lock, as a VM's get_binclasses and get_nbinclasses read its globals:
    // the count changes only under the lock, the table's address never after boot.
    std::atomic<size_t> count = 0;
    // Set by the first define_locked call, which is why boot defines vorn/lang/Class before
    // anything else.
    ClassBlock *classclass = nullptr;
    ClassBlock *object = nullptr;
    // Set as boot begins, while ready is stored after it ends; lock-free readers go by ready and
    // never by this flag.
    bool booted = false;
};

// 262144 entries of 4 bytes each, so the table takes 1 MiB when the first class is added.
constexpr size_t kMaxClasses = 1u << 18;

Classes &classes() {
    static Classes c;
    return c;
}

// The booted classes, once boot is done: what get_binclasses and get_nbinclasses read, a load
// as a VM's read of its globals is.
constinit std::atomic<Classes *> ready{nullptr};

// Tells whether a value of this signature takes two words. An array such as "[J" is a one-word
// reference, because the test looks at the first character alone; an empty signature is not wide.
bool is_wide(std::string_view sig) {
    return !sig.empty() && (sig[0] == 'J' || sig[0] == 'D');
}

// Gives raw storage for n elements and runs no constructors, so T has to be a type that can be
// filled in by plain assignment.
template <class T> T *alloc_array(size_t n) {
    return static_cast<T *>(alloc(n * sizeof(T)));
}

// Turns ci.fields into FieldBlocks and works out the instance size. ci.blocks is filled in step
// with ci.fields, one entry per definition, so a slot number indexes both lists; static and
// unnamed fields use up a slot number but no instance bytes.
void lay_out_fields(ClassBlock *cb, ClassInfo &ci) {
    // Counted first so that the named fields share one array of exactly the needed length.
    size_t real = 0;
    for (const FieldDef &f : ci.fields)
        real += f.name.empty() ? 0 : 1;
    FieldBlock *blocks = alloc_array<FieldBlock>(real);
    uint32_t offset = 0;
    for (const FieldDef &f : ci.fields) {
        // An unnamed definition keeps its slot number but has a null block, which build_slot_table
        // copies into the slot table as a null entry.
        if (f.name.empty()) {
            ci.blocks.push_back(nullptr);
            continue;
        }
        FieldBlock *fb = blocks++;
        fb->classBlock = cb;
        fb->signature = intern(f.sig);
        fb->name = intern(f.name);
        fb->access = f.access;
        if ((f.access & ACC_STATIC) != 0) {
            // A wide static does not fit in the 32-bit value, so value holds the VM address of a
            // separate two-word cell. static_addr makes the same distinction when it reads the
            // field back.
            if (is_wide(f.sig)) {
                auto *w = static_cast<uint32_t *>(alloc_wide());
                put_wide(w, f.value);
                fb->value = vm_addr(w);
            } else {
                fb->value = static_cast<uint32_t>(f.value);
            }
        } else if (is_wide(f.sig)) {
            // Object data is 8-aligned: an offset of 4 mod 8 puts the value at 4 mod 8.
            if (offset % 8 != 4)
                offset += 4;
            fb->value = offset;
            offset += 8;
        } else {
            fb->value = offset;
            offset += 4;
        }
        ci.blocks.push_back(fb);
    }
    // The offset just past the last instance field, and 0 for a class without any; new_object
    // allocates this many bytes.
    ci.instance_bytes = offset;
}

// Copies the method definitions into VM memory. The names and signatures of local variables go
// into one constant pool shared by the methods of the class, collected in a vector because its
// final size is known only after the last method.
void lay_out_methods(ClassBlock *cb, ClassInfo &ci, const std::vector<MethodDef> &defs) {
    std::vector<uint32_t> pool;
    MethodBlock *mbs = alloc_array<MethodBlock>(defs.size());
    for (size_t i = 0; i < defs.size(); i++) {
        const MethodDef &d = defs[i];
        MethodBlock *mb = &mbs[i];
        mb->fb.classBlock = cb;
        mb->fb.signature = intern(d.sig);
        mb->fb.name = intern(d.name);
        mb->fb.access = d.access;
        auto *code = static_cast<uint8_t *>(alloc(d.code.size()));
        // The data() of an empty vector may be null, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (!d.code.empty())
            std::memcpy(code, d.code.data(), d.code.size());
        mb->code = code;
        mb->codeLength = static_cast<int32_t>(d.code.size());
        LineNumberEntry *lines = alloc_array<LineNumberEntry>(d.lines.size());
        for (size_t k = 0; k < d.lines.size(); k++)
            lines[k] = {d.lines[k].startPc, d.lines[k].line};
        mb->lineTable = lines;
        mb->lineTableLength = static_cast<int32_t>(d.lines.size());
        LocalVarEntry *vars = alloc_array<LocalVarEntry>(d.locals.size());
        for (size_t k = 0; k < d.locals.size(); k++) {
            const LocalDef &l = d.locals[k];
            // Each local adds two pool words, name then signature, and its entry keeps their
            // indexes. The first local of the class gets 0 and 1, the second 2 and 3, and the
            // numbering runs on across methods. The indexes are 16 bits wide.
            pool.push_back(vm_addr(intern(l.name)));
            pool.push_back(vm_addr(intern(l.sig)));
            vars[k] = {l.startPc, l.length, static_cast<uint16_t>(pool.size() - 2),
                       static_cast<uint16_t>(pool.size() - 1), l.slot};
        }
        mb->localVarTable = vars;
        mb->localVarTableLength = static_cast<int32_t>(d.locals.size());
        mb->nlocals = d.nlocals;
    }
    cb->methods = mbs;
    cb->methodsCount = static_cast<uint16_t>(defs.size());
    ci.pool = alloc_array<uint32_t>(pool.size());
    if (!pool.empty())
        std::memcpy(ci.pool, pool.data(), pool.size() * sizeof(uint32_t));
}

void add_to_table(ClassBlock *cb) {
    // The table is allocated once at full capacity and never grows, so an address handed out by
    // class_table stays the right one while classes are added.
    Classes &c = classes();
    if (c.table == nullptr)
        c.table = static_cast<VmPtr<ClassBlock> *>(alloc_permanent(kMaxClasses * 4));
    if (c.count == kMaxClasses)
        std::abort();
    // The entry first, then the count that shows it: a reader of the count (get_nbinclasses,
    // without the lock) finds every entry below it written.
    c.table[c.count] = cb;
    c.count++;
}

// Builds a class and enters it in the table. The caller holds vm_lock(). The entry is made last,
// so a reader of the table does not meet a class whose fields or methods are still being laid out.
ClassBlock *define_locked(const ClassDef &def) {
    Classes &c = classes();
    // Members not assigned here, such as slotTable, are later tested against 0 by build_slot_table
    // and release, so this depends on alloc giving zeroed memory.
    auto *cb = static_cast<ClassBlock *>(alloc(sizeof(ClassBlock)));
    ClassInfo &ci = c.info[cb];
    // Copied before lay_out_fields, which reads the definitions from ci and not from def.
    ci.fields = def.fields;
    cb->name = intern(def.name);
    cb->sourceName = intern(def.source);
    // A 32-byte boundary leaves the low five bits of the address zero. new_array keeps the array
    // type in those bits of the methods word, so a method table address does not disturb them.
    ci.mt = static_cast<MethodTable *>(alloc_aligned(32, 32));
    ci.mt->classdescriptor = cb;
    if (c.classclass == nullptr)
        c.classclass = cb; // the first class is the class-of-classes, an instance of itself
    // The class object is a handle whose data is the ClassBlock itself. Its method table is that
    // of the class-of-classes, which for the first class is the table set just above, so both
    // assignments have to come before this.
    auto *co = static_cast<Handle *>(alloc(sizeof(Handle)));
    co->obj = cb;
    co->methods = vm_addr(c.info[c.classclass].mt);
    cb->classObject = co;
    lay_out_fields(cb, ci);
    lay_out_methods(cb, ci, def.methods);
    add_to_table(cb);
    return cb;
}

FieldDef instance(const char *name, const char *sig) {
    return {name, sig, 0, 0};
}

// A field list in slot-table order from one-word instance fields given with their slot
// numbers, so that slot n is the word at offset 4n and the numbers the libraries use come
// from vm/classlib.h. Every slot from 0 up is given exactly once.
std::vector<FieldDef> by_slot(std::initializer_list<std::pair<int, FieldDef>> fields) {
    std::vector<FieldDef> list(fields.size());
    std::vector<bool> given(fields.size(), false);
    for (const auto &[n, f] : fields) {
        const auto at = static_cast<size_t>(n);
        // The list is as long as the number of fields given, so distinct numbers within range must
        // fill it without a gap. Slots 0 and 2 alone abort, since 2 is not below the size of 2.
        if (n < 0 || at >= list.size() || given[at])
            std::abort();
        list[at] = f;
        given[at] = true;
    }
    return list;
}

// Used by boot and by new_exception, so that a class made up on demand has its backtrace and
// message in the same slots as Throwable.
std::vector<FieldDef> throwable_fields() {
    return by_slot({{EXC_BACKTRACE, instance("backtrace", "[I")},
                    {EXC_MESSAGE, instance("detailMessage", "Lvorn/lang/String;")}});
}

// Defines the core classes, once, with vm_lock() held by booted_classes. Instance fields go
// through by_slot wherever other code reaches them by number.
void boot() {
    Classes &c = classes();
    // Set before the definitions, so that a call back into booted_classes on this thread, which
    // the recursive lock lets through, would not start a second boot.
    c.booted = true;
    define_locked({"vorn/lang/Class", "Class.vorn", {}, {}});
    c.object = define_locked({"vorn/lang/Object", "Object.vorn", {}, {}});
    // Slot 0 is the byte array and slot 1 the length; new_string and string_value use these
    // numbers directly, so the order must not change.
    define_locked(
        {"vorn/lang/String", "String.vorn", {instance("value", "[B"), instance("count", "I")}, {}});
    define_locked({"vorn/lang/Thread",
                   "Thread.vorn",
                   by_slot({{0, instance("name", "Lvorn/lang/String;")},
                            {1, instance("priority", "I")},
                            {2, instance("daemon", "Z")},
                            {THREAD_SYSTHREAD, instance("PrivateInfo", "I")},
                            {THREAD_EE, instance("eetop", "I")},
                            {THREAD_SINGLESTEP, instance("single_step", "Z")}}),
                   {}});
    define_locked({"vorn/lang/Throwable", "Throwable.vorn", throwable_fields(), {}});
    define_locked({STACK_FRAME_CLASS,
                   "StackFrame.vorn",
                   by_slot({{SF_DECLARING_CLASS, instance("declaringClass", "Lvorn/lang/Class;")},
                            {SF_CLASS_NAME, instance("className", "Lvorn/lang/String;")},
                            {SF_METHOD_NAME, instance("methodName", "Lvorn/lang/String;")},
                            {SF_SOURCE_NAME, instance("sourceName", "Lvorn/lang/String;")},
                            {SF_PC_OFFSET, instance("pcOffset", "I")},
                            {SF_LINE, instance("line", "I")},
                            {SF_LOCAL_VARIABLES,
                             instance("localVariables", "[Lzel/tools/debug/LocalVariable;")}}),
                   {}});
    define_locked({LOCAL_VARIABLE_CLASS,
                   "LocalVariable.vorn",
                   by_slot({{LV_SLOT, instance("slot", "I")},
                            {LV_NAME, instance("name", "Lvorn/lang/String;")},
                            {LV_SIGNATURE, instance("signature", "Lvorn/lang/String;")}}),
                   {}});
    define_locked(
        {FIELD_CLASS,
         "Field.vorn",
         by_slot({{FIELD_INDEX, instance("index", "I")},
                  {FIELD_NAME, instance("name", "Lvorn/lang/String;")},
                  {FIELD_SIGNATURE, instance("signature", "Lvorn/lang/String;")},
                  {FIELD_ACCESS, instance("access", "I")},
                  {FIELD_DECLARING_CLASS, instance("declaringClass", "Lvorn/lang/Class;")}}),
         {}});
    define_locked({LINE_NUMBER_CLASS,
                   "LineNumber.vorn",
                   by_slot({{0, instance("next", "Lzel/tools/debug/LineNumber;")},
                            {LINE_DECLARING_CLASS, instance("declaringClass", "Lvorn/lang/Class;")},
                            {LINE_LINE, instance("line", "I")},
                            {LINE_START_PC, instance("startPc", "I")},
                            {LINE_END_PC, instance("endPc", "I")}}),
                   {}});
    define_locked({"zel/tools/debug/Agent", "Agent.vorn", {}, {}});
    define_locked({"zel/tools/debug/BreakpointHandler", "BreakpointHandler.vorn", {}, {}});
    define_locked({INET_ADDRESS_CLASS,
                   "InetAddress.vorn",
                   by_slot({{INET_HOST_NAME, instance("hostName", "Lvorn/lang/String;")},
                            {INET_ADDRESS, instance("address", "I")},
                            {INET_FAMILY, instance("family", "I")}}),
                   {}});
    // One list for both socket classes, so the same slot numbers work on an object of either.
    const std::vector<FieldDef> socket = by_slot({{SOCKET_LOCAL_PORT, instance("localPort", "I")},
                                                  {SOCKET_DESCRIPTOR, instance("fd", "I")}});
    define_locked({"zel/net/DatagramSocket", "DatagramSocket.vorn", socket, {}});
    define_locked({"zel/net/MulticastSocket", "MulticastSocket.vorn", socket, {}});
    define_locked({"zel/net/DatagramPacket",
                   "DatagramPacket.vorn",
                   by_slot({{PACKET_BUFFER, instance("buf", "[B")},
                            {PACKET_LENGTH, instance("length", "I")},
                            {PACKET_ADDRESS, instance("address", "Lvorn/net/InetAddress;")},
                            {PACKET_PORT, instance("port", "I")}}),
                   {}});
    define_locked({"zel/audio/AudioDevice", "AudioDevice.vorn", {}, {}});
}

// Boots on the first call and returns the shared state. A thread that arrives during another's
// boot waits on the lock until the core classes are there.
Classes &booted_classes() {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    Classes &c = classes();
    if (!c.booted) {
        boot();
        // The release store pairs with the acquire loads in class_table and class_count: whoever
        // sees the pointer also sees the table and the classes that boot wrote.
        ready.store(&c, std::memory_order_release);
    }
    return c;
}

} // namespace

void init() {
    booted_classes();
}

// Returns null for a class that was never defined or has been released or unloaded. The lock
// covers the lookup and not the caller's later use of the result.
ClassInfo *class_info(const ClassBlock *cb) {
    Classes &c = booted_classes();
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    auto it = c.info.find(cb);
    return it == c.info.end() ? nullptr : &it->second;
}

ClassBlock *define_class(const ClassDef &def) {
    // Boot has to come first, or def would become the class-of-classes.
    booted_classes();
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    return define_locked(def);
}

ClassBlock *find_class(std::string_view name) {
    Classes &c = booted_classes();
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    // Searches from the newest class to the oldest, so when two classes share a name the one
    // defined last is found.
    for (size_t i = c.count; i-- > 0;) {
        if (name == c.table[i]->name.get())
            return c.table[i];
    }
    return nullptr;
}

// Records the heap top and the class count under one lock, so that the two describe the same
// moment. Passing the result to release takes both back to it.
Mark mark() {
    Classes &c = booted_classes();
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    return {heap_used(), c.count};
}

// Undoes what was defined and allocated since the mark. Pointers to classes, objects or strings
// made after it are dead once this returns.
void release(Mark m) {
    Classes &c = booted_classes();
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    // The info must go along with the table entry: a later ClassBlock may get the same address,
    // and define_locked would then find the old ClassInfo and append its field blocks to the old
    // ones.
    while (c.count > m.classes)
        c.info.erase(c.table[--c.count]);
    // A class that stays may have had its slot table built after the mark: forget the table,
    // so the next makeslottable builds it again instead of leaving a dangling pointer.
    for (size_t i = 0; i < c.count; i++) {
        ClassBlock *cb = c.table[i];
        if (cb->slotTable.addr != 0 && heap_at_or_above(cb->slotTable.get(), m.top)) {
            cb->slotTable.addr = 0;
            cb->slotTableSize = 0;
        }
    }
    heap_release_to(m.top);
}

ClassBlock *class_class() {
    return booted_classes().classclass;
}
ClassBlock *object_class() {
    return booted_classes().object;
}

// Takes no lock once boot is done. Before that it goes through booted_classes, which boots or
// waits for the boot under way.
VmPtr<ClassBlock> *class_table() {
    const Classes *c = ready.load(std::memory_order_acquire);
    return c != nullptr ? c->table : booted_classes().table;
}
int class_count() {
    const Classes *c = ready.load(std::memory_order_acquire);
    if (c == nullptr)
        c = &booted_classes();
    // The acquire load pairs with the increment in add_to_table, so the entries below the returned
    // count are visible to this thread.
    return static_cast<int>(c->count.load(std::memory_order_acquire));
}

// Takes one class out and keeps the others in load order: unloading B from A, B, C, D leaves A, C,
// D and a count of 3. The heap memory of the class is not given back here, but class_info no
// longer knows it. A class that is not in the table aborts.
void unload_class(const ClassBlock *cb) {
    Classes &c = booted_classes();
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    size_t at = 0;
    while (at < c.count && c.table[at].get() != cb)
        at++;
    if (at == c.count)
        std::abort();
    for (size_t i = at; i + 1 < c.count; i++)
        c.table[i] = c.table[i + 1];
    c.info.erase(cb);
    c.count--;
}

Handle *class_object(const ClassBlock *cb) {
    return cb->classObject;
}

// The index is not checked; it must be from 0 to methodsCount - 1.
MethodBlock *method(const ClassBlock *cb, int index) {
    return cb->methods.get() + index;
}

// Matches by name alone, so of several methods with one name the first defined is returned
// whatever its signature. Null if there is none.
MethodBlock *method(const ClassBlock *cb, std::string_view name) {
    for (int i = 0; i < cb->methodsCount; i++) {
        if (name == cb->methods.get()[i].fb.name.get())
            return cb->methods.get() + i;
    }
    return nullptr;
}

// Returns the position in the definition list, counting static and unnamed entries too, or -1 if
// the class or the name is unknown. Unnamed entries are skipped, so an empty name finds nothing.
int slot_of(const ClassBlock *cb, std::string_view name) {
    const ClassInfo *ci = class_info(cb);
    for (size_t i = 0; ci != nullptr && i < ci->fields.size(); i++) {
        if (!ci->fields[i].name.empty() && ci->fields[i].name == name)
            return static_cast<int>(i);
    }
    return -1;
}

FieldBlock *field(const ClassBlock *cb, std::string_view name) {
    const int s = slot_of(cb, name);
    // Not null for a slot found by name, since lay_out_fields leaves null blocks for unnamed
    // entries only.
    return s < 0 ? nullptr : class_info(cb)->blocks[s];
}

uint32_t *constant_pool(const ClassBlock *cb) {
    return class_info(cb)->pool;
}
// Counts the calls of build_slot_table, including those that found the table already built.
int makeslottable_calls(const ClassBlock *cb) {
    return class_info(cb)->slottable_calls;
}

uint32_t pc_of(const MethodBlock *mb, int32_t offset) {
    return mb->code.addr + static_cast<uint32_t>(offset);
}

// Builds the slot table on the first call and leaves it alone afterwards, until release clears it.
// The class must still be known to class_info.
void build_slot_table(ClassBlock *cb) {
    ClassInfo *ci = class_info(cb);
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    ci->slottable_calls++;
    if (cb->slotTable.addr != 0)
        return;
    auto *table = alloc_array<VmPtr<FieldBlock>>(ci->blocks.size());
    for (size_t i = 0; i < ci->blocks.size(); i++)
        table[i] = ci->blocks[i];
    cb->slotTable = table;
    cb->slotTableSize = static_cast<uint16_t>(ci->blocks.size());
}

// ---- objects ----------------------------------------------------------------------------

Handle *new_object(ClassBlock *cb) {
    // An object is two allocations, the handle and its data, and field offsets count from the
    // data. The class must be known to class_info.
    ClassInfo *ci = class_info(cb);
    auto *h = static_cast<Handle *>(alloc(sizeof(Handle)));
    h->obj = alloc(ci->instance_bytes);
    h->methods = vm_addr(ci->mt);
    return h;
}

Handle *new_object(std::string_view class_name) {
    ClassBlock *cb = find_class(class_name);
    return cb == nullptr ? nullptr : new_object(cb);
}

uint32_t *static_addr(ClassBlock *cb, std::string_view name) {
    FieldBlock *fb = field(cb, name);
    if (fb == nullptr)
        return nullptr;
    // A wide static lives in its own cell, whose address is in value; a one-word static lives in
    // value itself. For an instance field value is an offset, so the name must be that of a
    // static.
    return is_wide(fb->signature.get()) ? vm_ptr<uint32_t>(fb->value) : &fb->value;
}

uint32_t *field_addr(Handle *obj, std::string_view name) {
    // The class is read from the method table, so obj must be an object and not an array, whose
    // methods word holds a length and a type.
    ClassBlock *cb = handle_methodtable(obj)->classdescriptor;
    FieldBlock *fb = field(cb, name);
    if (fb == nullptr)
        return nullptr;
    if ((fb->access & ACC_STATIC) != 0)
        return static_addr(cb, name);
    // The offset is in bytes, hence the step through uint8_t before the result is taken as words.
    return reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(obj->obj.get()) + fb->value);
}

// The high word goes first, whatever the byte order of the host: 0x0000000100000002 is stored as
// 1, then 2. get_wide reads it back in the same order.
void put_wide(uint32_t *at, uint64_t v) {
    at[0] = static_cast<uint32_t>(v >> 32);
    at[1] = static_cast<uint32_t>(v);
}

uint64_t get_wide(const uint32_t *at) {
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    return static_cast<uint64_t>(at[0]) << 32 | at[1];
}

// Like the other setters, writes through field_addr without a check, so the class must have a
// field of this name, and its width must match the setter.
void set_int(Handle *obj, std::string_view name, int32_t v) {
    *field_addr(obj, name) = static_cast<uint32_t>(v);
}
void set_ref(Handle *obj, std::string_view name, Handle *v) {
    *field_addr(obj, name) = vm_addr(v);
}
void set_float(Handle *obj, std::string_view name, float v) {
    std::memcpy(field_addr(obj, name), &v, 4);
}
void set_long(Handle *obj, std::string_view name, int64_t v) {
    put_wide(field_addr(obj, name), static_cast<uint64_t>(v));
}
void set_double(Handle *obj, std::string_view name, double v) {
    uint64_t bits;
    // Copies the bit pattern and converts nothing, so that put_wide can store the two halves in
    // its own order.
    std::memcpy(&bits, &v, 8);
    put_wide(field_addr(obj, name), bits);
}

// Makes an array of count elements, one byte each for T_BYTE and one word each for the other
// types. An array of T_CLASS has one more word after its elements for the element class: with 3
// elements that is 16 bytes, the class in word 3.
Handle *new_array(int type, int count, ClassBlock *element_class) {
    size_t bytes = static_cast<size_t>(count) * 4;
    if (type == T_CLASS)
        bytes += 4;
    else if (type == T_BYTE)
        bytes = static_cast<size_t>(count);
    auto *h = static_cast<Handle *>(alloc(sizeof(Handle)));
    h->obj = alloc(bytes);
    // The length sits above the five type bits, so 3 elements give 96 plus the type. This leaves
    // 27 bits for the length.
    h->methods = static_cast<uint32_t>(count) << 5 | static_cast<uint32_t>(type);
    if (type == T_CLASS && element_class != nullptr)
        array_words(h)[count] = vm_addr(element_class);
    return h;
}

Handle *new_int_array(const std::vector<int32_t> &v) {
    Handle *a = new_array(T_INT, static_cast<int>(v.size()));
    if (!v.empty())
        std::memcpy(array_words(a), v.data(), v.size() * 4);
    return a;
}

Handle *new_byte_array(const std::vector<uint8_t> &v) {
    Handle *a = new_array(T_BYTE, static_cast<int>(v.size()));
    if (!v.empty())
        std::memcpy(array_bytes(a), v.data(), v.size());
    return a;
}

uint32_t *array_words(Handle *a) {
    return static_cast<uint32_t *>(a->obj.get());
}
uint8_t *array_bytes(Handle *a) {
    return static_cast<uint8_t *>(a->obj.get());
}
// Returns a reference, so callers both read and assign through it. The slot number is not checked
// against the size of the object.
uint32_t &slot(Handle *obj, int n) {
    return object_slots(obj)[n];
}
Handle *slot_ref(Handle *obj, int n) {
    return vm_ptr<Handle>(slot(obj, n));
}

Handle *new_string(std::string_view text) {
    // A core class, defined before any mark, so never released: looked up once.
    static ClassBlock *const string_class = find_class("vorn/lang/String");
    Handle *s = new_object(string_class);
    // The array holds exactly the bytes of the text with no NUL after them; readers have to take
    // the length from slot 1.
    slot(s, 0) = vm_addr(new_byte_array(std::vector<uint8_t>(text.begin(), text.end())));
    slot(s, 1) = static_cast<uint32_t>(text.size());
    return s;
}

std::string string_value(Handle *s) {
    if (s == nullptr)
        return "";
    Handle *bytes = slot_ref(s, 0);
    // Built from pointer and length, so NUL bytes inside the text are kept.
    return std::string(reinterpret_cast<const char *>(array_bytes(bytes)), slot(s, 1));
}

// ---- threads and exceptions -------------------------------------------------------------

// Lays frame f out as def says, leaving its link to the caller's frame: a new locals area of
// the method's nlocals (a native frame's: as many as given) holding def.locals, and the
// method, last pc and constant pool (null for a native frame).
static void fill_frame(VmFrame *f, const FrameDef &def) {
    MethodBlock *mb = def.method;
    const size_t n = mb != nullptr ? mb->nlocals : def.locals.size();
    auto *locals = alloc_array<Slot>(n);
    // Stops at the shorter of the two: values beyond the method's nlocals are dropped, and locals
    // without a given value are not written here.
    for (size_t k = 0; k < n && k < def.locals.size(); k++)
        locals[k] = def.locals[k];
    f->locals = locals;
    f->lastPc = mb != nullptr ? mb->code.get() + def.pc_offset : nullptr;
    f->currentMethod = mb;
    f->constantPool = mb != nullptr ? constant_pool(mb->fb.classBlock) : nullptr;
}

void rewrite_frame(Handle *thread, int n, const FrameDef &def) {
    fill_frame(thread_frame(thread, n), def);
}

Handle *new_thread(const ThreadDef &def) {
    Handle *t = new_object("vorn/lang/Thread");
    // The system thread and the ExecEnv are each optional, and the slot of one that is left out is
    // not written.
    if (def.sys) {
        auto *st = static_cast<SysThread *>(alloc(sizeof(SysThread)));
        st->state = def.sys->state;
        st->flags = def.sys->flags;
        if (def.sys->self_reference)
            st->self = st;
        slot(t, THREAD_SYSTHREAD) = vm_addr(st);
    }
    if (!def.has_ee)
        return t;
    auto *ee = static_cast<ExecEnv *>(alloc(sizeof(ExecEnv)));
    VmFrame *outer = nullptr;
    // Frames are given innermost first but built from the outermost in, so that the caller's frame
    // exists when previous is set. frames[0] ends up as currentFrame; with no frames it is null.
    for (size_t i = def.frames.size(); i-- > 0;) {
        auto *f = static_cast<VmFrame *>(alloc(sizeof(VmFrame)));
        fill_frame(f, def.frames[i]);
        f->previous = outer;
        outer = f;
    }
    ee->currentFrame = outer;
    slot(t, THREAD_EE) = vm_addr(ee);
    return t;
}

ExecEnv *thread_ee(Handle *thread) {
    return vm_ptr<ExecEnv>(slot(thread, THREAD_EE));
}
SysThread *thread_sys(Handle *thread) {
    return vm_ptr<SysThread>(slot(thread, THREAD_SYSTHREAD));
}

// Frame 0 is the current one and each further n is one caller out. With three frames, 2 gives the
// outermost and 3 gives null. The thread must have an ExecEnv.
VmFrame *thread_frame(Handle *thread, int n) {
    VmFrame *f = thread_ee(thread)->currentFrame;
    while (n-- > 0 && f != nullptr)
        f = f->previous;
    return f;
}

Handle *new_exception(std::string_view cls, const std::vector<uint32_t> &backtrace,
                      const std::optional<std::string> &message) {
    ClassBlock *cb = find_class(cls);
    // An unknown name is defined here with Throwable's fields, and later calls find that class
    // until it is released. A class that already exists must have the same two slots, because they
    // are written by number.
    if (cb == nullptr) {
        cb = define_class({std::string(cls), "Throwable.vorn", throwable_fields(), {}});
    }
    Handle *e = new_object(cb);
    // The pcs are unsigned VM addresses; stored as ints they keep the same 32 bits.
    std::vector<int32_t> pcs(backtrace.begin(), backtrace.end());
    slot(e, EXC_BACKTRACE) = vm_addr(new_int_array(pcs));
    if (message)
        slot(e, EXC_MESSAGE) = vm_addr(new_string(*message));
    return e;
}

} // namespace hostvm
