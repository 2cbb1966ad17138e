// The demo's transcript, its parts, and how it calls native methods: the way a VM does, by
// loading a library with dlopen and calling each method's entry stub found with dlsym.
#ifndef DEMO_REPORT_H
#define DEMO_REPORT_H

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostvm/hostvm.h"

namespace demo {

// printf to the transcript (standard output), two spaces of indent per level.
void say(int indent, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Items separated by commas, as many to a line as fit.
void say_list(int indent, const std::vector<std::string> &items);

// One part of the session. It counts what went wrong and what it had to leave out, so that
// the summary and the exit status can tell a part that worked from one that was skipped (in
// whole or in part: some piece could not run on this machine) or failed.
class Part {
  public:
    enum class Outcome { worked, skipped, failed };

    Part(int number, std::string title);

    // Something the part needs that a library does not export yet; printed, unless `quiet`,
    // the first time only.
    void missing(const std::string &what, bool quiet = false);
    // A step that did not give what it should; printed as "FAILED: ...".
    void fail(const std::string &what);
    // A piece that cannot run on this machine, with the reason; printed as
    // "skipped: <piece>: <why>".
    void skip(const std::string &piece, const std::string &why);
    // Fails with `what` unless `ok`; returns ok.
    bool check(bool ok, const std::string &what);

    // Failed (a missing native method counts as a failure) before skipped before worked.
    Outcome outcome() const;
    // One line for the summary: ok, skipped: <piece>: <why>, incomplete or FAILED.
    void summarise() const;

  private:
    int number_;
    std::string title_;
    std::set<std::string> missing_;
    std::vector<std::string> skipped_; // "<piece>: <why>"
    int failures_ = 0;
};

// The summary's last line, "<n> parts worked, <m> skipped, <k> failed", and the exit status:
// 0 when every part worked, kSomeSkipped when the rest worked but some part was skipped,
// 1 when a part failed.
constexpr int kSomeSkipped = 3;
int summarise(std::initializer_list<const Part *> parts);

using hostvm::Stub;

// A native library loaded from the library directory by file name, the way the VM loads it:
// dlopen resolves the library's imports (the VM services) against this process at once.
class NativeLibrary {
  public:
    NativeLibrary(const std::string &dir, const std::string &file);
    bool loaded() const { return lib_.loaded(); }
    const std::string &file() const { return file_; }
    const std::string &error() const { return lib_.error; }
    Stub stub(const std::string &name) const { return lib_.stub(name.c_str()); }
    void *symbol(const char *name) const { return lib_.symbol(name); }

  private:
    std::string file_;
    hostvm::Library lib_;
};

// What one native method call gave: its result Slots and the exception it left pending,
// which the demo, standing in for the VM, takes off the thread as the VM would raise it.
struct Call {
    bool ran = false; // the stub exists and was called
    Slot result[2] = {0, 0};
    std::optional<hostvm::Posted> thrown;

    bool ok() const { return ran && !thrown; }
    int32_t word() const { return static_cast<int32_t>(result[0]); }
    Handle *ref() const { return slot_handle(result[0]); }
    int64_t wide() const;
    float real() const;
    // "vorn/lang/X: message", or "nothing" when nothing was thrown.
    std::string thrown_text() const;
};

// The native methods of one class in one library, called through their entry stubs.
class NativeClass {
  public:
    // `dotted` is the class name with dots ("zel.tools.debug.Agent"); `receiver` goes into
    // Slot 0 of every call (every native method here is an instance method).
    NativeClass(const NativeLibrary &lib, const std::string &dotted, Handle *receiver, Part &part);

    // The same methods called on another receiver.
    NativeClass on(Handle *receiver) const;
    bool has(const char *method) const;
    // Calls `method` with the receiver in Slot 0 and `args` after it; `results` is how many
    // result Slots it writes (0, 1, or 2 for a long). A missing stub is recorded in the
    // part and gives a Call that did not run.
    Call call(const char *method, std::initializer_list<Slot> args, int results) const;
    // As call, and an exception it throws fails the part.
    Call expect(const char *method, std::initializer_list<Slot> args, int results) const;
    // Records every one of `methods` that the library does not export.
    void require(std::initializer_list<const char *> methods) const;

  private:
    std::string stub_name(const char *method) const;

    const NativeLibrary &lib_;
    std::string prefix_;
    std::string short_name_;
    Handle *receiver_;
    Part &part_;
};

// Text of a VM string ("null" for a null Handle, quoted otherwise).
std::string quoted(Handle *string);
// The dotted name of the class a class object represents.
std::string class_name(Handle *class_object);
std::string dotted(const char *slash_name);
// An absolute pc as "0x0040a1b4 (demo.Sampler.scale+5)", the method found over the class
// table; the transcript test masks the address.
std::string pc_text(uint32_t pc);
// Element i of an object array.
Handle *element(Handle *array, uint32_t i);
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace demo

#endif
