// The host VM: our stand-in for the VM runtime.
//
// It keeps all VM memory in one mapping below 2 GiB, lays out the VM's records and objects
// as the libraries read them, exports every VM service (vm/services.h), and gives tests,
// benchmarks and the demo a builder for classes, threads and exceptions, the pending
// exception of the calling thread, and seams that make services fail on demand.
#ifndef HOSTVM_HOSTVM_H
#define HOSTVM_HOSTVM_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/classlib.h"
#include "vm/records.h"

namespace hostvm {

// Maps the heap and defines the core classes. Safe to call more than once.
void init();

// ---- heap -------------------------------------------------------------------------------
// Zero-filled, 8-byte aligned, surrounded by poisoned redzones under AddressSanitizer.
void *alloc(size_t bytes);

// Everything allocated after a mark (objects, classes, threads) goes at its release.
struct Mark {
    size_t top;
    size_t classes;
};
Mark mark();
void release(Mark m);
// Bytes of the heap in use (for benchmarks and fuzzers that check they release).
size_t heap_used();
bool in_vm_memory(const void *p);
// An address in VM memory (below 2 GiB) where every read and write faults: a record placed
// there is one a library must not touch, and a touch ends the process.
void *guarded_page();

// ---- classes ----------------------------------------------------------------------------
struct FieldDef {
    std::string name; // empty: a gap, a null slot-table entry
    std::string sig;
    uint16_t access = 0;
    uint64_t value = 0; // initial value of a static field (J/D: the 64 bits; F: float bits)
};
struct LineDef {
    int32_t startPc;
    int32_t line;
};
struct LocalDef {
    int32_t startPc;
    int32_t length;
    std::string name;
    std::string sig;
    int32_t slot;
};
struct MethodDef {
    std::string name;
    std::string sig;
    uint16_t access = 0;
    std::vector<uint8_t> code;
    std::vector<LineDef> lines;
    std::vector<LocalDef> locals;
    uint16_t nlocals = 0;
};
struct ClassDef {
    std::string name; // slash form
    std::string source = "Unknown.vorn";
    std::vector<FieldDef> fields; // slot-table order; instance offsets follow it
    std::vector<MethodDef> methods;
};

// Defines and loads a class: it joins the class table and gets its class object. Its slot
// table is built only by the first makeslottable, as the VM does.
ClassBlock *define_class(const ClassDef &def);
ClassBlock *find_class(std::string_view name);
// Takes a class out of the class table, as a VM that unloads it does; its records and code
// stay in the heap (until the release of a mark taken before it was defined).
void unload_class(const ClassBlock *cb);
Handle *class_object(const ClassBlock *cb);
MethodBlock *method(const ClassBlock *cb, int index);
MethodBlock *method(const ClassBlock *cb, std::string_view name);
FieldBlock *field(const ClassBlock *cb, std::string_view name);
// The field's slot number (its position in the slot table), or -1.
int slot_of(const ClassBlock *cb, std::string_view name);
uint32_t *constant_pool(const ClassBlock *cb);
int makeslottable_calls(const ClassBlock *cb);
// Absolute pc of a method's code offset.
uint32_t pc_of(const MethodBlock *mb, int32_t offset);

// Core classes.
ClassBlock *class_class();  // the class-of-classes
ClassBlock *object_class(); // the root object class

// ---- objects ----------------------------------------------------------------------------
Handle *new_object(ClassBlock *cb);
Handle *new_object(std::string_view class_name);
// Address of a field's value: instance fields in obj's data, static fields in the class.
uint32_t *field_addr(Handle *obj, std::string_view name);
uint32_t *static_addr(ClassBlock *cb, std::string_view name);
void put_wide(uint32_t *at, uint64_t v); // high word first
uint64_t get_wide(const uint32_t *at);
void set_int(Handle *obj, std::string_view name, int32_t v);
void set_ref(Handle *obj, std::string_view name, Handle *v);
void set_float(Handle *obj, std::string_view name, float v);
void set_long(Handle *obj, std::string_view name, int64_t v);
void set_double(Handle *obj, std::string_view name, double v);

Handle *new_array(int type, int count, ClassBlock *element_class = nullptr);
Handle *new_int_array(const std::vector<int32_t> &v);
Handle *new_byte_array(const std::vector<uint8_t> &v);
uint32_t *array_words(Handle *a);
uint8_t *array_bytes(Handle *a);
// Slot n of an object's data.
uint32_t &slot(Handle *obj, int n);
Handle *slot_ref(Handle *obj, int n);

Handle *new_string(std::string_view text);
std::string string_value(Handle *s); // "" for null

// ---- threads and exceptions -------------------------------------------------------------
struct FrameDef {
    MethodBlock *method = nullptr; // null: a native method frame
    int32_t pc_offset = 0;
    std::vector<uint32_t> locals; // sized to the method's nlocals, zero-padded
};
struct SysThreadDef {
    int32_t state = 0;
    uint32_t flags = 0;
    bool self_reference = false;
};
struct ThreadDef {
    bool has_ee = true;
    std::vector<FrameDef> frames; // innermost first
    std::optional<SysThreadDef> sys;
};
Handle *new_thread(const ThreadDef &def);
ExecEnv *thread_ee(Handle *thread);
VmFrame *thread_frame(Handle *thread, int n);
SysThread *thread_sys(Handle *thread);
// An exception object of the named class (defined on demand) with an int-array backtrace of
// absolute pcs and an optional message.
Handle *new_exception(std::string_view cls, const std::vector<uint32_t> &backtrace,
                      const std::optional<std::string> &message);
// Rewrites frame n of the thread in place, as an interpreter reuses a returned frame's memory
// for the next call: its method, last pc, constant pool, and a new locals area of the method's
// nlocals holding def.locals.
void rewrite_frame(Handle *thread, int n, const FrameDef &def);

// ---- the calling thread's pending exception ----------------------------------------------
struct Posted {
    std::string cls;
    bool has_message;
    std::string message;
};
std::optional<Posted> pending();
// Every SignalError of this thread since the last clear, also those a pending one absorbed.
std::vector<Posted> posted();
void clear_pending();

// ---- static methods reached through execute_vorn_static_method ----------------------------
using StaticMethod = std::function<int32_t(Handle *arg)>;
void register_static(std::string_view cls, std::string_view name, std::string_view sig,
                     StaticMethod fn);
// Calls of set_single_stepping, in order.
std::vector<int> single_stepping_calls();
// Calls of the forwarding targets, rendered as "name(args)", in order.
std::vector<std::string> forwarding_calls();

// ---- datagram sockets, packets and addresses (hostvm/net.cpp) ----------------------------
// The slot numbers of these objects are in vm/classlib.h, shared with the library.
// The descriptor slot, read and written atomically (another thread may close the socket).
uint32_t descriptor_slot(Handle *socket);
void set_descriptor_slot(Handle *socket, uint32_t value);
// The descriptor a socket object holds: its slot minus one.
int socket_fd(Handle *socket);
// An InetAddress of an IPv4 address (first octet in the most significant byte).
Handle *new_inet_address(uint32_t address, int32_t family = 2 /* AF_INET */);
// A DatagramPacket over a new byte array of `bytes`, its length slot `length`.
Handle *new_packet(const std::vector<uint8_t> &bytes, int32_t length, Handle *address = nullptr,
                   int32_t port = 0);

// ---- seams ------------------------------------------------------------------------------
// A seam only for what the real system cannot be made to do on demand. Where a failure can be
// made for real (a descriptor limit, a port another socket holds, a descriptor that is no
// socket, a datagram larger than UDP carries), the tests make it and arm nothing.
//
// The seam table (hostvm/seams.cpp) has a row per call the host VM stands in for, named as the
// function (what the fault walks print): VM services, the system calls of the datagram
// wrappers, and the C library functions of hostvm/interpose.cpp. It is the one way to make a
// call fail. Each row: the function, and what its failure gives. Adding a seam is a row here
// and a seam() call in the function's stand-in.
#define HOSTVM_SEAM_ROWS(ROW)                                                                      \
    ROW(ArrayAlloc)               /* null */                                                       \
    ROW(execute_vorn_constructor) /* null */                                                       \
    ROW(FindClass)                /* null */                                                       \
    ROW(sysrecvfrom)              /* -1 on entry to the wrapper: EINTR there is a signal */        \
    ROW(sendto)                   /* -1, the system's send in syssendto */                         \
    ROW(recvfrom)                 /* -1, the system's receive in sysrecvfrom (which an injected    \
                                     datagram stands in for: it is not reached then) */            \
    ROW(sent)                     /* syssendto sends only the failure's `option` bytes (a short    \
                                     send) and reports them */                                     \
    ROW(fromlen)                  /* sysrecvfrom reports a sender of the failure's `option` bytes  \
                                     (-1: none, length 0), the rest of the buffer unwritten */     \
    ROW(bind)                     /* -1 */                                                         \
    ROW(getsockname)              /* -1 */                                                         \
    ROW(setsockopt)               /* -1; at the failure's level and option if it names one */      \
    ROW(inet_ntoa)                /* null */                                                       \
    ROW(close)                    /* -1 */                                                         \
    ROW(write)                    /* -1 */                                                         \
    ROW(open)                     /* -1, for the whole family; of the failure's path if it names   \
                                     one */

enum class Call {
#define HOSTVM_CALL_ENUMERATOR(name) name,
    HOSTVM_SEAM_ROWS(HOSTVM_CALL_ENUMERATOR)
#undef HOSTVM_CALL_ENUMERATOR
};
// The rows' names, in the order of Call: what call_name() gives.
#define HOSTVM_CALL_NAME(name) #name,
inline constexpr const char *kCallNames[] = {HOSTVM_SEAM_ROWS(HOSTVM_CALL_NAME)};
#undef HOSTVM_CALL_NAME
constexpr int kCalls = sizeof kCallNames / sizeof kCallNames[0];
const char *call_name(Call call);

// How an armed row fails: the call after `skip` further calls fails, and so do the `times - 1`
// after it, each giving -1 or null with errno `err` (0: errno as it was). With a level, only
// setsockopt calls at that level and option count; with a path, only opens of that path.
struct Failure {
    int skip = 0;
    int err = 0;
    int times = 1; // 0 disarms
    int level = -1;
    int option = -1;
    std::string path;
};
void fail(Call call, Failure how = {});
// While true the row has failures to give: a walk over an operation's failure points arms
// skip = 0, 1, ... and ends when the operation returns with the row still armed.
bool failure_armed(Call call);
// Calls of the row's function since reset_seams(), or since count_calls_with(call, fd): those
// with descriptor fd.
int calls(Call call);
void count_calls_with(Call call, int fd);

// Holds (one per row), for a test to act while a call waits just before it reaches the
// system: the next call of `call` with descriptor fd (hold_next_open: the next open of path)
// waits until release_held(call), 10 s at most; held() is true while it waits.
void hold_next(Call call, int fd);
void hold_next_open(const std::string &path);
bool held(Call call);
void release_held(Call call);
// The k-th read of the class table from now (get_binclasses, from any thread; k >= 1) waits
// until release_class_table(), 10 s at most; class_table_held() is true while it waits.
void hold_class_table_read(int k);
bool class_table_held();
void release_class_table();
// The reads of the class table (get_binclasses) this thread has made since it started.
int class_table_reads_on_this_thread();

// open of `path` opens `target` instead; an empty target undoes it.
void redirect_path(const std::string &path, const std::string &target);
// The flags of each open of `path` since reset_seams(), whether it failed or not.
std::vector<int> open_calls(const std::string &path);
// The descriptors the opens of `path` that succeeded gave, since reset_seams().
std::vector<int> open_descriptors(const std::string &path);
// From now on, the bytes the interposed write passes on fd (what each call wrote), counted;
// tallied_bytes() gives their sum. A player's way to see what a device took.
void tally_writes(int fd);
int64_t tallied_bytes();
// Calls of sleep since reset_seams() (it never fails: it is counted, not a row).
int sleep_calls();
// A setsockopt call: the descriptor, level, option name and the bytes of its value.
struct SocketOption {
    int fd;
    int level;
    int name;
    std::vector<uint8_t> value;
};
// From now until reset_seams(), setsockopt calls are recorded; socket_options() lists them.
void record_socket_options();
std::vector<SocketOption> socket_options();

// The next sysrecvfrom returns this datagram from this sender instead of calling the system.
void inject_datagram(const std::vector<uint8_t> &bytes, uint32_t sender_addr, uint16_t sender_port);
// A sysrecvfrom waiting now returns -1 with EINTR: its thread gets a signal, as from outside.
// Returns once every such receive has left its wait (at most 5 s). sysrecvfrom waits in a
// blocking recvfrom, which a close of the descriptor by another thread does not end.
void interrupt_receivers();
// Receives waiting in sysrecvfrom right now (not counting the seams' immediate answers).
int receivers_waiting();
// The flags argument of the last syssendto / sysrecvfrom; -1 before any since reset_seams().
int last_send_flags();
int last_recv_flags();

// EE() sets errno, as a real VM's may.
void ee_clobbers_errno(bool on);
// EE() gives null, as a VM's may for a thread it does not know; SignalError still posts.
void ee_returns_null(bool on);
// The string services fill their whole buffer and write no NUL, as a VM's may: pc2string
// with 'x', classname2string and vornString2CString with the text, then 'x'.
void strings_without_nul(bool on);
// At the calling thread's k-th call from now (k >= 1) into a service that makes, names or
// looks something up (execute_vorn_constructor, ArrayAlloc, makeVornString, classname2string,
// pc2lineno, get_classobject, FindClass, makeslottable), `move` runs once on that thread
// before the service does its work: the moment at which a thread the caller inspects may have
// run on. get_classclass is not counted: the agent asks for it to tell a class object before
// it reads any frame. Armed per thread; k <= 0 disarms, and so does reset_seams() for
// the thread that calls it.
void move_at_vm_call(int k, std::function<void()> move);
// True while an armed move has not run: the calls made since arming numbered fewer than k.
bool move_armed();

// Disarms every seam (the rows, the switches, the redirects, an injected datagram, the calling
// thread's move), releases every hold and forgets recorded calls.
void reset_seams();

// ---- loading a library and temporary folders (hostvm/library.cpp) -------------------------
// Where the native libraries are: $VN_LIB_DIR when it is set, else this build's library folder.
std::string library_dir();

using Stub = Slot *(*)(Slot *args, void *unused);

// A library loaded as the VM loads one: dlopen with RTLD_NOW | RTLD_LOCAL, its imports resolved
// against this process (which exports the services: it is linked with -rdynamic). Never
// unloaded.
struct Library {
    void *handle = nullptr; // null when it could not be loaded
    std::string path;
    std::string error; // why not, when handle is null
    bool loaded() const { return handle != nullptr; }
    // Null when the library exports no such name, or was not loaded.
    void *symbol(const char *name) const;
    Stub stub(const char *name) const;
    // For a caller that cannot go on without it (a test, a fuzzer, a benchmark): a stub the
    // library does not export ends the process, saying so on stderr.
    Stub stub_or_abort(const char *name) const;
};
// For such a caller: a library that could not be loaded ends the process, saying why.
Library loaded_or_abort(Library lib);
// `file` (for example "libudpnet.so") from the folder `dir`.
Library load_library(const std::string &file, const std::string &dir = library_dir());
// A copy of `file` made in the folder `into` and loaded from there: a private instance whose
// process-wide state (the one-time start-up, flags) starts fresh even when the library itself
// is already loaded. The copy stays in `into` (a debugger may read it) until the caller
// removes that folder.
Library load_fresh_copy(const std::string &file, const std::string &into,
                        const std::string &dir = library_dir());

// $TMPDIR, or /tmp when it is unset or empty: where every temporary file goes.
std::string temp_root();
// A new folder <parent>/<prefix>-XXXXXX; aborts when none can be made.
std::string make_temp_dir(const std::string &parent, const std::string &prefix);
// A new folder under temp_root(), removed with all it holds when this object goes, by the
// process that made it (a forked child's copy of the object leaves it alone).
class TempDir {
  public:
    explicit TempDir(const std::string &prefix);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    int owner_;
};

} // namespace hostvm

#endif
