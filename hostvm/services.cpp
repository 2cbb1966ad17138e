// The VM services the native libraries import, with the host VM's behaviour and seams.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "vm/services.h"

namespace hostvm {

namespace {

// Implements, with C linkage, the services native libraries call on their VM: posting exceptions,
// finding classes, making objects and strings, describing a pc, and the number and InetAddress
// calls. Pending exceptions and the ExecEnv belong to the calling thread and need no lock, while
// the static-method map and the call records in armed() are shared and used under vm_lock(). Many
// services begin with vm_call_made(), which may run a move the thread has armed, and some then ask
// seam() whether to fail.
struct ThreadState {
    ExecEnv *ee = nullptr;
    std::optional<Posted> pending;
    std::vector<Posted> posted;
};

ThreadState &this_thread() {
    thread_local ThreadState t;
    return t;
}

// The record is allocated at the thread's first need and then reused, so EE() and SignalError()
// work on the same ExecEnv.
ExecEnv *thread_record(ThreadState &t) {
    if (t.ee == nullptr)
        t.ee = static_cast<ExecEnv *>(alloc_permanent(sizeof(ExecEnv)));
    return t.ee;
}

// The static methods execute_vorn_static_method reaches, by class, name and signature.
std::map<std::string, StaticMethod> &statics() {
    // Built on first use, because register_static is called from a static initialiser in net.cpp,
    // possibly before a namespace-scope map here would exist.
    static std::map<std::string, StaticMethod> m;
    return m;
}

// Class "a/B", name "get" and signature "(I)V" give "a/B.get(I)V". Registration and lookup must
// spell the class the same way, with no conversion between slashes and dots.
std::string static_key(std::string_view cls, std::string_view name, std::string_view sig) {
    return std::string(cls).append(".").append(name).append(sig);
}

// The first method whose code holds pc, over the class table.
MethodBlock *method_at(const uint8_t *pc) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    VmPtr<ClassBlock> *table = class_table();
    for (int i = 0; i < class_count(); i++) {
        ClassBlock *cb = table[i];
        for (int m = 0; m < cb->methodsCount; m++) {
            MethodBlock *mb = cb->methods.get() + m;
            // The end is exclusive: a pc just past the last code byte does not belong to this
            // method.
            if (pc >= mb->code.get() && pc < mb->code.get() + mb->codeLength)
                return mb;
        }
    }
    return nullptr;
}

// Copies at most size bytes including the final NUL, turning '/' into '.' when dots is set. With
// size 5, "a/bcd" becomes "a.bc" and a NUL; size 1 leaves only the NUL.
char *copy_bounded(const char *text, size_t length, char *buf, int size, bool dots) {
    if (size <= 0)
        return buf;
    // Here the whole buffer is filled and no NUL is written: with size 5, "abc" becomes "abcxx". A
    // caller that relies on a terminator will read past the end.
    if (armed().strings_unterminated) {
        for (size_t i = 0; i < static_cast<size_t>(size); i++)
            buf[i] = i >= length ? 'x' : dots && text[i] == '/' ? '.' : text[i];
        return buf;
    }
    const size_t n = length < static_cast<size_t>(size - 1) ? length : size - 1;
    for (size_t i = 0; i < n; i++)
        buf[i] = dots && text[i] == '/' ? '.' : text[i];
    buf[n] = '\0';
    return buf;
}

} // namespace

std::optional<Posted> pending() {
    return this_thread().pending;
}
std::vector<Posted> posted() {
    return this_thread().posted;
}

void clear_pending() {
    ThreadState &t = this_thread();
    t.pending.reset();
    t.posted.clear();
    // A thread without a record has no flag to clear, and none is allocated for it.
    if (t.ee != nullptr)
        t.ee->exceptionPending = 0;
}

void register_static(std::string_view cls, std::string_view name, std::string_view sig,
                     StaticMethod fn) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    // Registering the same key again replaces the method, which is how reset_seams() puts
    // getByName back.
    statics()[static_key(cls, name, sig)] = std::move(fn);
}

std::vector<int> single_stepping_calls() {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    // The copy is made while the lock is held, so the caller can read it as other threads append.
    return armed().stepping;
}

std::vector<std::string> forwarding_calls() {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    return armed().forwarding;
}

void record_forwarding(std::string call) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    armed().forwarding.push_back(std::move(call));
}

} // namespace hostvm

using namespace hostvm;

extern "C" {

void SignalError(ExecEnv *, const char *cls, const char *msg) {
    ThreadState &t = this_thread();
    // The second field tells a null message from an empty one, since both are stored as "".
    Posted p{cls, msg != nullptr, msg != nullptr ? msg : ""};
    t.posted.push_back(p);
    if (!t.pending) // the first exception is the root cause; later ones do not replace it
        t.pending = p;
    thread_record(t)->exceptionPending = 1;
}

ExecEnv *EE(void) {
    ExecEnv *ee = thread_record(this_thread());
    // Set after thread_record, so that an allocation there cannot overwrite this errno.
    if (armed().ee_sets_errno)
        errno = ENOTTY;
    return armed().ee_is_null ? nullptr : ee;
}

Handle *ArrayAlloc(int type, int count) {
    vm_call_made();
    // The seam is asked first, so a call with a negative count is still counted. Both failures
    // return null without posting an exception here.
    if (seam(Call::ArrayAlloc) || count < 0)
        return nullptr;
    return new_array(type, count);
}

ClassBlock *FindClass(ExecEnv *, const char *name, int) {
    vm_call_made();
    if (seam(Call::FindClass))
        return nullptr;
    return find_class(name);
}

Handle *execute_vorn_constructor(ExecEnv *, const char *cls, ClassBlock *cb, const char *sig, ...) {
    vm_call_made();
    if (seam(Call::execute_vorn_constructor))
        return nullptr;
    // A given class block wins over the name; the name is looked up only when cb is null.
    if (cb == nullptr)
        cb = find_class(cls);
    // Only the constructor without arguments is supported. An unknown class ends here too, with
    // the same exception as an unknown signature.
    if (cb == nullptr || std::strcmp(sig, "()") != 0) {
        SignalError(nullptr, "vorn/lang/NoSuchMethodError", cls);
        return nullptr;
    }
    return new_object(cb);
}

int32_t execute_vorn_static_method(ExecEnv *, ClassBlock *cb, const char *name, const char *sig,
                                   ...) {
    va_list ap;
    va_start(ap, sig);
    // One Handle argument is read whatever sig says, so callers must pass exactly that.
    Handle *arg = va_arg(ap, Handle *);
    va_end(ap);
    StaticMethod fn;
    {
        // The method is copied out under the lock and called after it is released, so a slow
        // method does not block other threads and replacing its entry does not affect a running
        // call.
        std::lock_guard<std::recursive_mutex> g(vm_lock());
        auto it = statics().find(static_key(cb->name.get(), name, sig));
        if (it != statics().end())
            fn = it->second;
    }
    if (!fn) {
        SignalError(nullptr, "vorn/lang/NoSuchMethodError", name);
        return 0;
    }
    return fn(arg);
}

Handle *makeVornString(const char *bytes, int length) {
    vm_call_made();
    // A zero or negative length gives an empty string.
    return new_string(std::string_view(bytes, length > 0 ? static_cast<size_t>(length) : 0));
}

char *vornString2CString(Handle *s, char *buf, int size) {
    const std::string text = string_value(s);
    return copy_bounded(text.data(), text.size(), buf, size, false);
}

char *classname2string(const char *name, char *buf, int size) {
    vm_call_made();
    return copy_bounded(name, std::strlen(name), buf, size, true);
}

int pc2lineno(MethodBlock *mb, uint32_t offset) {
    vm_call_made();
    const LineNumberEntry *t = mb->lineTable;
    const auto off = static_cast<int32_t>(offset);
    for (int32_t i = 0; i < mb->lineTableLength; i++) {
        const bool last = i + 1 == mb->lineTableLength;
        // The first entry whose range holds the offset wins, and the last entry has no upper
        // bound. With startPc values 0, 4 and 10, offset 5 gives the second line and offset 50 the
        // third. An empty table, or an offset before the first entry, gives -1.
        if (off >= t[i].startPc && (last || off < t[i + 1].startPc))
            return t[i].line;
    }
    return -1;
}

// Writes into buf up to, but not including, end, and cuts longer text. A null mb is looked up from
// pc.
char *pc2string(unsigned char *pc, MethodBlock *mb, char *buf, char *end) {
    if (end <= buf)
        return buf;
    if (armed().strings_unterminated) {
        std::memset(buf, 'x', static_cast<size_t>(end - buf));
        return buf;
    }
    if (mb == nullptr)
        mb = method_at(pc);
    const auto room = static_cast<size_t>(end - buf);
    if (mb == nullptr) {
        std::snprintf(buf, room, "unknown pc 0x%08x", vm_addr(pc));
        return buf;
    }
    char cls[128];
    ClassBlock *cb = mb->fb.classBlock;
    // This call and pc2lineno each count as a VM call, so a pc2string that reaches a method
    // advances a move's countdown by two; the returns above count none.
    classname2string(cb->name, cls, sizeof cls);
    // The line table works in offsets from the start of the code: pc 0x1010 in code at 0x1000 is
    // offset 16.
    const int line = pc2lineno(mb, static_cast<uint32_t>(pc - mb->code.get()));
    if (line >= 0)
        std::snprintf(buf, room, "%s.%s(%s:%d)", cls, mb->fb.name.get(), cb->sourceName.get(),
                      line);
    else
        std::snprintf(buf, room, "%s.%s(%s)", cls, mb->fb.name.get(), cb->sourceName.get());
    return buf;
}

void set_single_stepping(int on) {
    std::lock_guard<std::recursive_mutex> g(vm_lock());
    armed().stepping.push_back(on);
}

void makeslottable(ClassBlock *cb) {
    vm_call_made();
    build_slot_table(cb);
}
// The class-of-classes is a constant of the VM, and the agent asks for it to tell a class
// object before it follows a Handle, before any frame is read: no moment for a moving thread.
ClassBlock *get_classclass(void) {
    return class_class();
}
ClassBlock *get_classobject(void) {
    vm_call_made();
    return object_class();
}
VmPtr<ClassBlock> *get_binclasses(void) {
    // The wait comes before the table is fetched, so a held thread gets the table as it stands
    // after the release.
    wait_if_class_table_held();
    return class_table();
}
int get_nbinclasses(void) {
    return class_count();
}

// ---- forwarding targets -------------------------------------------------------------------

Handle *vorn_lang_String_float2String(void *, float f) {
    char text[48];
    // Nine significant digits are enough to read the same float back: 0.1f gives 0.100000001. A
    // double needs the seventeen used below.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    record_forwarding(std::string("float2String(") + text + ")");
    return new_string(text);
}

Handle *vorn_lang_String_double2String(void *, double d) {
    char text[48];
    std::snprintf(text, sizeof text, "%.17g", d);
    record_forwarding(std::string("double2String(") + text + ")");
    return new_string(text);
}

Handle *vorn_net_InetAddress_getLocalHostName(void *) {
    // The rest of the array is zero and gethostname is given one byte less, so a cut name still
    // ends in a NUL.
    char name[256] = "localhost";
    if (gethostname(name, sizeof name - 1) != 0)
        std::strcpy(name, "localhost");
    record_forwarding("getLocalHostName()");
    return new_string(name);
}

void vorn_net_InetAddress_makeAnyLocalAddress(void *, Handle *addr) {
    // Recorded before the null check, so a call with a null address is recorded too.
    record_forwarding("makeAnyLocalAddress(" + std::to_string(vm_addr(addr) != 0) + ")");
    if (addr == nullptr)
        return;
    slot(addr, INET_ADDRESS) = 0;
    slot(addr, INET_FAMILY) = AF_INET;
}

static int32_t parse_dotted(const std::string &text, bool *ok) {
    in_addr a{};
    *ok = inet_pton(AF_INET, text.c_str(), &a) == 1;
    if (!*ok && text == "localhost") {
        *ok = true;
        return 0x7F000001;
    }
    return static_cast<int32_t>(ntohl(a.s_addr));
}

// The lookups of a host name: records the call `name(host)` and gives the host's address,
// or posts UnknownHostException and gives false.
static bool look_up(const char *name, Handle *host, int32_t *address) {
    const std::string text = string_value(host);
    record_forwarding(std::string(name) + "(" + text + ")");
    bool ok = false;
    *address = parse_dotted(text, &ok);
    if (!ok)
        SignalError(nullptr, "vorn/net/UnknownHostException", text.c_str());
    return ok;
}

Handle *vorn_net_InetAddress_lookupHostAddr(void *, Handle *host) {
    int32_t a = 0;
    return look_up("lookupHostAddr", host, &a) ? new_int_array({a}) : nullptr;
}

Handle *vorn_net_InetAddress_lookupAllHostAddr(void *, Handle *host) {
    int32_t a = 0;
    if (!look_up("lookupAllHostAddr", host, &a))
        return nullptr;
    // The result is an array of one InetAddress, whose element and host name slot hold VM
    // addresses, not native pointers.
    Handle *list = new_array(T_CLASS, 1, find_class(INET_ADDRESS_CLASS));
    Handle *addr = new_inet_address(static_cast<uint32_t>(a));
    slot(addr, INET_HOST_NAME) = vm_addr(host);
    array_words(list)[0] = vm_addr(addr);
    return list;
}

Handle *vorn_net_InetAddress_getHostByAddr(void *, int32_t addr) {
    in_addr a{htonl(static_cast<uint32_t>(addr))};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    record_forwarding(std::string("getHostByAddr(") + text + ")");
    return new_string(text);
}

int32_t vorn_net_InetAddress_getInetFamily(void *) {
    record_forwarding("getInetFamily()");
    return AF_INET;
}

} // extern "C"
