/*
 * Runs native library stubs on Slot arrays and turns what they leave behind into values that can
 * be compared and printed. start brings up the host VM and builds the target's image once;
 * run_input then reads each input inside its own Iteration. A target draws values from Input and
 * passes them to call, or to call_both, which runs call on the trimmed build, then on the debug
 * build, and fails on a difference. Posted exceptions and armed seams are host VM state shared by
 * these calls: call clears the first before the stub runs, call_both resets the second after each
 * build.
 */
#include "fuzzvm.h"

#include <climits>
#include <cstring>
#include <unordered_map>

#include "render.h"
#include "vm/services.h"

namespace fuzzvm {

void fail(const std::string &why) {
    std::fprintf(stderr, "fuzz finding: %s\n", why.c_str());
    std::fflush(stderr);
    // abort runs no destructors, so the Iteration in progress is not released.
    std::abort();
}

// ---- libraries ---------------------------------------------------------------------------

Library::Library(const std::string &file)
    : lib_(hostvm::loaded_or_abort(hostvm::load_library(file))), file_(file) {}

Library::Stub Library::stub(const std::string &name) const {
    // Looked up once per name: the iterations call the same few stubs over and over.
    static std::unordered_map<std::string, Stub> cache;
    // The cache is shared by all Library objects, so the file name in the key keeps the two
    // builds' stubs of one name apart.
    const std::string key = file_ + ":" + name;
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    const Stub s = lib_.stub_or_abort(name.c_str());
    cache.emplace(key, s);
    return s;
}

bool Library::debug() const {
    return file_.find("_g.so") != std::string::npos;
}

Builds::Builds(const std::string &name)
    : trimmed("lib" + name + ".so"), debug("lib" + name + "_g.so") {}

// ---- entry points ------------------------------------------------------------------------

void start(const std::function<void()> &build_image) {
    unsetenv("DEBUG");
    unsetenv("ENTER_DBX");
    hostvm::init();
    build_image();
}

void run_input(const uint8_t *data, size_t size, const std::function<void(Input &)> &one) {
    // Takes its mark before the input is read, so it covers all that `one` makes, while the image
    // from start lies before the mark and survives.
    Iteration iteration;
    Input in(data, size);
    one(in);
}

// ---- input -------------------------------------------------------------------------------

uint32_t Input::count(uint32_t max) {
    // With max 4, byte 0x23 gives 3 and 0x2B gives 11, cut to 4; from 0xF0 up the count is drawn
    // evenly from the whole range.
    const uint8_t b = u8();
    if (b < 0xF0)
        return (b & 0x0F) > max ? max : b & 0x0F; // mostly 0..15
    return below(max + 1);
}

int32_t Input::around(int32_t n) {
    switch (u8() % 4) {
    case 0:
        return n > 0 ? static_cast<int32_t>(below(static_cast<uint32_t>(n))) : 0;
    case 1: {
        // -2, -1, then n - 2 .. n + 2
        const int32_t k = static_cast<int32_t>(u8() % 7);
        // For n = 256, k = 0 and 1 give -2 and -1, and k = 2 to 6 give 254 to 258. The sum is
        // signed, so n must not exceed INT32_MAX - 2.
        return k < 2 ? k - 2 : n + (k - 4);
    }
    case 2: {
        static const int32_t extremes[] = {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1,
                                           0x10000,   0xFFFF,        -65536,    0x8000};
        return extremes[u8() % 8];
    }
    default:
        return i32();
    }
}

// ---- calls -------------------------------------------------------------------------------

std::vector<std::string> posted_text() {
    std::vector<std::string> out;
    for (const hostvm::Posted &p : hostvm::posted())
        out.push_back(p.has_message ? p.cls + ": " + p.message : p.cls);
    return out;
}

Outcome call(const Library &lib, const std::string &stub, const std::vector<Slot> &args,
             bool ref_result) {
    Outcome o;
    // Exactly as many Slots as the call has (at least the result Slot): a stub that wrote
    // past them would be caught by AddressSanitizer.
    o.slots = args.empty() ? std::vector<Slot>(1) : args;
    hostvm::clear_pending();
    Slot *end = lib.stub(stub)(o.slots.data(), nullptr);
    o.width = end - o.slots.data();
    o.posted = posted_text();
    if (ref_result)
        o.rendered = render(slot_handle(o.slots[0]));
    return o;
}

std::string describe(const Outcome &o) {
    std::string s = "width " + std::to_string(o.width) + ", slots";
    for (Slot v : o.slots)
        s += " " + std::to_string(v);
    s += ", posted [";
    for (const std::string &p : o.posted)
        s += p + ";";
    return s + "], result " + o.rendered;
}

Outcome call_both(const Builds &b, const std::string &stub, const std::vector<Slot> &args,
                  bool ref_result, const std::function<void()> &arm) {
    if (arm)
        arm();
    const Outcome t = call(b.trimmed, stub, args, ref_result);
    // Resetting also drops what arm set up, which is why arm runs again before the debug build.
    hostvm::reset_seams();
    if (arm)
        arm();
    // The same args are passed again, so a change the first call made to an object they refer to
    // is visible to this one.
    const Outcome d = call(b.debug, stub, args, ref_result);
    hostvm::reset_seams();
    // A ref result is a new object in each build: compare what it holds, not its address.
    const bool same_slots =
        ref_result ? t.slots.size() == d.slots.size() &&
                         std::equal(t.slots.begin() + 1, t.slots.end(), d.slots.begin() + 1) &&
                         (t.slots[0] == 0) == (d.slots[0] == 0)
                   : t.slots == d.slots;
    if (!same_slots || t.width != d.width || t.posted != d.posted || t.rendered != d.rendered)
        fail(stub + ": the builds differ\n  trimmed: " + describe(t) +
             "\n  debug:   " + describe(d));
    return d;
}

// ---- rendering ---------------------------------------------------------------------------

std::string render(Handle *h, int depth) {
    // The count is global and must start at zero, or strays from an earlier rendering would fail
    // this one.
    render::strays = 0;
    std::string s = render::ref(h, depth);
    if (render::strays != 0)
        fail("a pointer outside VM memory in a result: " + s);
    return s;
}

} // namespace fuzzvm
