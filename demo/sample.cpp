/*
 * Builds the program the debugger inspects as host VM objects and prints a description of it.
 * build_sample defines the classes from hand-written method tables, then makes a Sampler, main's
 * arguments, two threads with prepared frames and an exception. The source text, line tables,
 * field values and frames describe one moment of one run, so a change to one must be carried
 * through the others. When the VM runs Main.main, run_main records the run in two file-level
 * variables.
 */
#include "sample.h"

#include <bit>

#include "report.h"
#include "vm/services.h"

namespace demo {

namespace {

using hostvm::FieldDef;
using hostvm::FrameDef;
using hostvm::LineDef;
using hostvm::LocalDef;
using hostvm::MethodDef;

// The source of the sample's methods, as its line tables number it.
struct SourceLine {
    int line;
    const char *text;
};

const SourceLine kMainSource[] = {
    {4, "public static void main(String[] args) {"},
    {5, "    Sampler s = new Sampler();"},
    {6, "    long sum = s.measure(args.length + 1);"},
    {7, "    new Thread(new Clock()).start();"},
    {8, "    System.out.println(sum);"},
    {9, "}"},
};

// With step 0.5, the readings 17, 19 and 23 scale to 9.75, 10.75 and 12.75. The casts add 9 and 10
// to sum; the third value is above LIMIT, 12.0, and throws.
const SourceLine kSamplerSource[] = {
    {26, "long measure(int rounds) {"},
    {27, "    long sum = 0;"},
    {28, "    for (int i = 0; i < rounds; i++) {"},
    {29, "        double x = scale(readings[i], step);"},
    {30, "        sum += (long) x;"},
    {31, "    }"},
    {32, "    return sum;"},
    {33, "}"},
    {34, ""},
    {35, "double scale(int reading, double factor) {"},
    {36, "    float bias = 1.25f;"},
    {37, "    double scaled = reading * factor + bias;"},
    {38, "    if (scaled > LIMIT)"},
    {39, "        throw new OutOfRange(\"scaled reading \" + scaled + \" above \" + LIMIT);"},
    {40, "    return scaled;"},
    {41, "}"},
};

const SourceLine kClockSource[] = {
    {4, "public void run() {"},
    {5, "    while (true)"},
    {6, "        tick(1000);"},
    {7, "}"},
    {8, ""},
    {9, "void tick(long millis) {"},
    {10, "    Thread.sleep(millis);"},
    {11, "}"},
};

constexpr uint16_t kPublic = 0x0001;
constexpr uint16_t kPrivate = 0x0002;

// A long or double local takes two Slots, most significant word first.
void push_wide(std::vector<uint32_t> &locals, uint64_t v) {
    locals.push_back(static_cast<uint32_t>(v >> 32));
    locals.push_back(static_cast<uint32_t>(v));
}

FieldDef instance_field(const char *name, const char *sig) {
    return {name, sig, 0, 0};
}

// The value is raw bits: a float or double comes as its bit pattern and a reference as its VM
// address.
FieldDef static_field(const char *name, const char *sig, uint64_t value) {
    return {name, sig, ACC_STATIC, value};
}

// The agent reads a method's code only as bytes (it plants and removes breakpoints there);
// what matters here is that the line tables start each line at the offsets commented and
// that each local is live over its range, so that the stopped frames below have locals in
// and out of scope.
MethodDef measure_method() {
    return {"measure",
            "(I)J",
            0,
            {0x09, 0x40, 0x37, 0x02,                                           // line 27
             0x03, 0x36, 0x04, 0xa7, 0x00,                                     // line 28
             0x2a, 0xb4, 0x00, 0x02, 0x15, 0x04, 0x2e, 0xb2, 0xb6, 0x00, 0x04, // line 29
             0x39,                                                             //
             0x05, 0x16, 0x02, 0x18, 0x05, 0x8f,                               // line 30
             0x61, 0x37, 0x02, 0x84, 0x04, 0x01, 0x15, 0x04,                   // line 28
             0x16, 0x02, 0xad},                                                // line 32
            {{0, 27}, {4, 28}, {9, 29}, {21, 30}, {27, 28}, {35, 32}},
            {{0, 38, "this", "Ldemo/Sampler;", 0},
             {0, 38, "rounds", "I", 1},
             {4, 34, "sum", "J", 2},
             {9, 26, "i", "I", 4},
             {21, 6, "x", "D", 5}},
            7};
}

MethodDef scale_method() {
    return {"scale",
            "(ID)D",
            kPrivate,
            {0x12, 0x05, 0x38, 0x04, 0x00,                         // line 36
             0x1b, 0x87, 0x28, 0x6b, 0x17, 0x04, 0x8d, 0x63, 0x39, // line 37
             0x18, 0x05, 0xb2, 0x00, 0x06, 0x97, 0x9e, 0x00,       // line 38
             0xbb, 0x00, 0x07, 0x59, 0x18, 0x05, 0xb7, 0x00, 0xbf, // line 39
             0x18, 0x05, 0xaf},                                    // line 40
            {{0, 36}, {5, 37}, {14, 38}, {22, 39}, {31, 40}},
            {{0, 34, "this", "Ldemo/Sampler;", 0},
             {0, 34, "reading", "I", 1},
             {0, 34, "factor", "D", 2},
             {5, 29, "bias", "F", 4},
             {14, 20, "scaled", "D", 5}},
            7};
}

MethodDef main_method() {
    return {"main",
            "([Lvorn/lang/String;)V",
            kPublic | ACC_STATIC,
            {0xbb, 0x00, 0x08, 0x59, 0xb7, 0x00, 0x09, 0x4c,                         // line 5
             0x2b, 0x2a, 0xbe, 0x04, 0x60, 0x00, 0xb6, 0x00, 0x0a, 0x41,             // line 6
             0xbb, 0x00, 0x0b, 0x59, 0xbb, 0x00, 0x0c, 0x59, 0xb7, 0x00, 0x0d, 0xb7, // line 7
             0x00, 0x0e, 0xb6, 0xb2, 0x00, 0x0f, 0x20, 0xb6,                         // line 8
             0xb1},                                                                  // line 9
            {{0, 5}, {8, 6}, {18, 7}, {30, 8}, {38, 9}},
            {{0, 39, "args", "[Lvorn/lang/String;", 0},
             {8, 31, "s", "Ldemo/Sampler;", 1},
             {18, 21, "sum", "J", 2}},
            4};
}

MethodDef run_method() {
    return {"run",
            "()V",
            kPublic,
            {0x2a, 0x11, 0x03, 0xe8, 0x85, 0xb6, 0x00, // line 6
             0xa7, 0xff, 0xf9},                        // line 5
            {{0, 6}, {7, 5}},
            {{0, 10, "this", "Ldemo/Clock;", 0}},
            1};
}

MethodDef tick_method() {
    return {"tick",
            "(J)V",
            0,
            {0x1f, 0xb8, 0x00, 0x10, 0x00, // line 10
             0xb1},                        // line 11
            {{0, 10}, {5, 11}},
            {{0, 6, "this", "Ldemo/Clock;", 0}, {0, 6, "millis", "J", 1}},
            3};
}

// The count grows over the whole process, while the arguments are those of the latest run.
int g_main_runs = 0;
std::vector<std::string> g_main_args;

// Main.main as the host VM runs it when the agent's runMain asks for it.
int32_t run_main(Handle *args) {
    g_main_runs++;
    g_main_args.clear();
    // A null array counts as a run with no arguments: the test stops before array_count is called.
    for (uint32_t i = 0; args != nullptr && i < array_count(args); i++)
        g_main_args.push_back(hostvm::string_value(element(args, i)));
    return 0;
}

Handle *string_array(const std::vector<std::string> &texts) {
    Handle *a = hostvm::new_array(T_CLASS, static_cast<int>(texts.size()),
                                  hostvm::find_class("vorn/lang/String"));
    for (size_t i = 0; i < texts.size(); i++)
        hostvm::array_words(a)[i] = vm_addr(hostvm::new_string(texts[i]));
    return a;
}

Handle *named_thread(const char *name, const hostvm::ThreadDef &def) {
    Handle *t = hostvm::new_thread(def);
    hostvm::set_ref(t, "name", hostvm::new_string(name));
    return t;
}

// scale's results rest on step and LIMIT. The cast of offset turns -40 into 0xffffffd8, so the
// sign does not fill the upper half of the 64-bit value. budget needs more than 32 bits, so both
// its words carry data. The String and int[] statics are allocated while the argument is built,
// before define_class runs.
ClassBlock *define_sampler() {
    return hostvm::define_class(
        {"demo/Sampler",
         "Sampler.vorn",
         {static_field("tracing", "Z", 1),
          static_field("version", "B", 3),
          static_field("mark", "C", '#'),
          static_field("offset", "S", static_cast<uint32_t>(-40)),
          static_field("created", "I", 1),
          static_field("budget", "J", 5000000000ULL),
          static_field("step", "F", std::bit_cast<uint32_t>(0.5f)),
          static_field("LIMIT", "D", std::bit_cast<uint64_t>(12.0)),
          static_field("unit", "Lvorn/lang/String;", vm_addr(hostvm::new_string("mV"))),
          static_field("primes", "[I", vm_addr(hostvm::new_int_array({2, 3, 5, 7}))),
          instance_field("ready", "Z"),
          instance_field("channel", "B"),
          instance_field("kind", "C"),
          instance_field("gain", "S"),
          instance_field("count", "I"),
          instance_field("total", "J"),
          instance_field("ratio", "F"),
          instance_field("mean", "D"),
          instance_field("label", "Lvorn/lang/String;"),
          instance_field("readings", "[I")},
         {measure_method(), scale_method()}});
}

// readings[2] is 23, the value the stopped scale frame holds and the exception's text is based on,
// so the array cannot change alone.
Handle *new_sampler(ClassBlock *sampler) {
    Handle *s = hostvm::new_object(sampler);
    hostvm::set_int(s, "ready", 1);
    hostvm::set_int(s, "channel", 7);
    hostvm::set_int(s, "kind", 'T');
    hostvm::set_int(s, "gain", -12);
    hostvm::set_int(s, "count", 42);
    hostvm::set_long(s, "total", 9000000000LL);
    hostvm::set_float(s, "ratio", 0.75f);
    hostvm::set_double(s, "mean", 21.5);
    hostvm::set_ref(s, "label", hostvm::new_string("probe"));
    hostvm::set_ref(s, "readings", hostvm::new_int_array({17, 19, 23, 29, 31}));
    return s;
}

// Main.main called measure(3); measure is in its third round (i = 2, sum = 9 + 10) and has
// called scale(23, 0.5), which stands at the first instruction of line 37.
Handle *stopped_main_thread(const Sample &s) {
    MethodBlock *scale = hostvm::method(s.sampler, "scale");
    MethodBlock *measure = hostvm::method(s.sampler, "measure");
    MethodBlock *main = hostvm::method(s.main_class, "main");
    // Locals go in Slot order: this, reading, factor in two Slots, bias, then scaled in two, 7 in
    // all as scale_method declares.
    std::vector<uint32_t> scale_locals = {vm_addr(s.instance), 23};
    push_wide(scale_locals, std::bit_cast<uint64_t>(0.5));
    scale_locals.push_back(std::bit_cast<uint32_t>(1.25f));
    // scaled, and measure's x below, still hold the last round's value; both are out of scope.
    push_wide(scale_locals, std::bit_cast<uint64_t>(10.75));
    // rounds is 3 because main passes args.length + 1 and build_sample gives it two arguments.
    std::vector<uint32_t> measure_locals = {vm_addr(s.instance), 3};
    push_wide(measure_locals, 19);
    measure_locals.push_back(2);
    push_wide(measure_locals, std::bit_cast<uint64_t>(10.75));
    // The two zeros are sum, which has no value until measure returns.
    std::vector<uint32_t> main_locals = {vm_addr(s.args), vm_addr(s.instance), 0, 0};
    return named_thread(
        "main", {true,
                 {{scale, 5, scale_locals}, {measure, 17, measure_locals}, {main, 14, main_locals}},
                 hostvm::SysThreadDef{1, 0, true}});
}

// The clock thread sleeps in Thread.sleep, a native method, called from tick(1000).
Handle *sleeping_clock_thread(const Sample &s) {
    Handle *clock = hostvm::new_object(s.clock);
    std::vector<uint32_t> tick_locals = {vm_addr(clock)};
    push_wide(tick_locals, 1000);
    return named_thread("clock", {true,
                                  {FrameDef{},
                                   {hostvm::method(s.clock, "tick"), 2, tick_locals},
                                   {hostvm::method(s.clock, "run"), 4, {vm_addr(clock)}}},
                                  hostvm::SysThreadDef{3, 0, true}});
}

// What scale throws when the main thread goes on: reading 23 scales to 12.75.
Handle *thrown_exception(const Sample &s) {
    return hostvm::new_exception("demo/OutOfRange",
                                 {hostvm::pc_of(hostvm::method(s.sampler, "scale"), 26),
                                  hostvm::pc_of(hostvm::method(s.sampler, "measure"), 17),
                                  hostvm::pc_of(hostvm::method(s.main_class, "main"), 14)},
                                 std::string("scaled reading 12.75 above 12.0"));
}

template <size_t N> void print_source(const char *file, const SourceLine (&lines)[N]) {
    say(2, "%s", file);
    for (const SourceLine &l : lines)
        say(3, "%3d  %s", l.line, l.text);
}

void print_frames(Handle *thread) {
    for (int n = 0;; n++) {
        VmFrame *f = hostvm::thread_frame(thread, n);
        if (f == nullptr)
            break;
        MethodBlock *mb = f->currentMethod;
        // A native method's frame has no method block, hence no code offset or line, and must be
        // dealt with before mb is used.
        if (mb == nullptr) {
            say(3, "frame %d  a native method", n);
            continue;
        }
        const int32_t offset = static_cast<int32_t>(f->lastPc.addr - mb->code.addr);
        const std::string name = dotted(mb->fb.classBlock->name.get()) + "." + mb->fb.name.get();
        say(3, "frame %d  %-21s code offset %2d, line %d", n, name.c_str(), offset,
            pc2lineno(mb, static_cast<uint32_t>(offset)));
    }
}

} // namespace

int main_runs() {
    return g_main_runs;
}
std::vector<std::string> last_main_args() {
    return g_main_args;
}

// The order matters: the threads and the exception look up methods in the classes, and the frames
// take the addresses of instance and args, so those fields must be filled first. The host VM must
// already be initialised.
Sample build_sample() {
    Sample s;
    s.main_class = hostvm::define_class({"demo/Main", "Main.vorn", {}, {main_method()}});
    s.sampler = define_sampler();
    s.clock = hostvm::define_class({"demo/Clock", "Clock.vorn", {}, {run_method(), tick_method()}});
    s.instance = new_sampler(s.sampler);
    s.args = string_array({"probe", "fast"});
    s.main_thread = stopped_main_thread(s);
    s.clock_thread = sleeping_clock_thread(s);
    s.exception = thrown_exception(s);
    hostvm::register_static("demo/Main", "main", "([Lvorn/lang/String;)V", run_main);
    return s;
}

// The class list is fixed text that does not follow the definitions, so it must be edited with
// them. The frames and the exception's message and backtrace size are read from the VM objects.
void describe_sample(const Sample &s) {
    say(1, "classes defined in the host VM, with bytecode, line and local-variable tables:");
    say(2, "demo.Main      Main.vorn      main");
    say(2, "demo.Sampler   Sampler.vorn   measure, scale; a static and an instance field of");
    say(2, "                              each type Z B C S I J F D, a String and an int[]");
    say(2, "demo.Clock     Clock.vorn     run, tick");
    say(2, "demo.OutOfRange               the exception scale throws");
    say(1, "the methods' source:");
    print_source("Main.vorn", kMainSource);
    print_source("Sampler.vorn", kSamplerSource);
    print_source("Clock.vorn", kClockSource);
    say(1, "thread \"main\" (run state 1), stopped three frames deep at a line 37 instruction:");
    print_frames(s.main_thread);
    say(1, "thread \"clock\" (run state 3), inside the native method Thread.sleep:");
    print_frames(s.clock_thread);
    Handle *backtrace = hostvm::slot_ref(s.exception, EXC_BACKTRACE);
    say(1, "exception demo.OutOfRange %s, thrown with a backtrace of %u pcs",
        quoted(hostvm::slot_ref(s.exception, EXC_MESSAGE)).c_str(), array_count(backtrace));
}

} // namespace demo
