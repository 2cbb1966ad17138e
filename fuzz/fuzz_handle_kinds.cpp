// Every stub of the three libraries with Handles of every kind: each Handle argument (the
// receiver too, where the library ignores it) is null, a plain object, a class object, or an
// array of object references, bytes or ints, in any order the input chooses; the other
// arguments are fuzzer-chosen words. The stubs come from the libraries' natives lists
// (which the stub generator writes from their tables), so a new native method is fuzzed
// without a change here.
//
// The sanitizers are the oracle: a library must never follow a Handle of the wrong kind out
// of its object. Where a call leaves no state behind, both builds must also agree; the
// breakpoint, datagram and audio stubs change state the other build's call would see, so
// each build is called on its own there.
//
// The kinds in play are those the environment variable VN_FUZZ_HANDLE_KINDS lists (comma
// separated: null, object, class, objects, bytes, ints; "all" for every one), null alone when
// it is unset.
#include <unistd.h>

#include <cstdlib>

#include "fuzzvm.h"
#include "nativeslist.h"
#include "vm/services.h"

using namespace fuzzvm;

namespace {

// A native method as its library's table gives it.
struct Native {
    std::string library; // dbgagent, udpnet or sound
    std::string stub;
    std::string method;
    std::vector<std::string> args; // int, bool, ref, long, float, double
    std::string result;            // none, int, bool, ref, long, float
};

enum Kind { kNull, kObject, kClass, kObjects, kBytes, kInts, kKinds };
const char *const kKindNames[kKinds] = {"null", "object", "class", "objects", "bytes", "ints"};

struct Image {
    std::vector<Native> natives;
    std::vector<Kind> kinds;
    Builds agent{"dbgagent"};
    Builds udpnet{"udpnet"};
    Builds sound{"sound"};
    ClassBlock *plain = nullptr;  // 16 int slots, more than any class the libraries read
    ClassBlock *socket = nullptr; // a datagram socket's class
    std::string audio_file;
};

Image *image;

// The library's native methods that follow Handles of their own: from the natives list the
// stub generator wrote from its table. Forwarding stubs reach the VM's own implementations:
// nothing of the library's follows their Handles.
std::vector<Native> read_list(const std::string &library, const std::string &path) {
    const natives::List list = natives::read(path);
    if (!list.read)
        fail("cannot read " + path);
    std::vector<Native> out;
    for (const natives::Native &n : list.natives) {
        if (n.kind == "instance" && n.implementation != "vm")
            out.push_back({library, n.stub, n.method, n.args, n.result});
    }
    if (out.empty())
        fail("no native methods in " + path);
    return out;
}

std::vector<Kind> kinds_in_play() {
    const char *env = std::getenv("VN_FUZZ_HANDLE_KINDS");
    const std::string list = env != nullptr ? env : "null";
    std::vector<Kind> out;
    for (int k = 0; k < kKinds; k++) {
        if (list == "all" ||
            ("," + list + ",").find(std::string(",") + kKindNames[k] + ",") != std::string::npos)
            out.push_back(static_cast<Kind>(k));
    }
    if (out.empty())
        fail("VN_FUZZ_HANDLE_KINDS names no kind: " + list);
    return out;
}

Handle *new_handle(Kind kind, Input &in) {
    switch (kind) {
    case kNull:
        return nullptr;
    case kObject:
        return hostvm::new_object(image->plain);
    case kClass:
        return hostvm::class_object(in.flag() ? image->plain
                                              : hostvm::find_class("vorn/lang/String"));
    case kObjects: {
        const auto n = static_cast<int>(in.count(4));
        Handle *a = hostvm::new_array(T_CLASS, n, image->plain);
        for (int i = 0; i < n; i++)
            if (in.flag())
                hostvm::array_words(a)[i] = vm_addr(hostvm::new_object(image->plain));
        return a;
    }
    case kBytes:
        return hostvm::new_byte_array(in.bytes(64));
    default: {
        std::vector<int32_t> words(in.count(8));
        for (int32_t &w : words)
            w = in.i32();
        return hostvm::new_int_array(words);
    }
    }
}

Handle *any_handle(Input &in) {
    return new_handle(image->kinds[in.below(static_cast<uint32_t>(image->kinds.size()))], in);
}

const Builds &builds_of(const Native &n) {
    if (n.library == "dbgagent")
        return image->agent;
    return n.library == "udpnet" ? image->udpnet : image->sound;
}

// True when a call changes state that the other build's call of the same stub would see.
bool changes_state(const Native &n) {
    return n.library != "dbgagent" || n.method == "setBreakpoint" || n.method == "clrBreakpoint";
}

std::vector<Slot> arguments(const Native &n, Input &in) {
    std::vector<Slot> args;
    // The datagram library reads its receiver, the socket object: made for each call (below).
    // The others ignore it.
    args.push_back(n.library == "udpnet" ? 0 : ref(any_handle(in)));
    for (const std::string &a : n.args) {
        if (a == "ref") {
            args.push_back(ref(any_handle(in)));
        } else if (a == "long" || a == "double") {
            args.push_back(in.u32());
            args.push_back(in.u32());
        } else {
            args.push_back(in.u32());
        }
    }
    return args;
}

const std::string kSocketStub = "Vorn_zel_net_DatagramSocket_datagramSocket";

// A datagram stub on a socket object of its own, open (a descriptor of the library's) unless
// the input says closed, and closed again afterwards. A receive is answered by the host VM
// with a datagram, so it never waits.
void call_on_socket(const Library &lib, const Native &n, std::vector<Slot> args, Input &in) {
    Handle *socket = hostvm::new_object(image->socket);
    const bool open = in.u8() % 4 != 0;
    if (open)
        call(lib, kSocketStub + "Create_stub", {ref(socket)}, false);
    args[0] = ref(socket);
    hostvm::inject_datagram(in.bytes(32), 0x7F000001, 9);
    call(lib, n.stub, args, n.result == "ref");
    call(lib, kSocketStub + "Close_stub", {ref(socket)}, false);
    hostvm::reset_seams();
}

void call_native(const Native &n, Input &in) {
    // The socket's own life is call_on_socket's.
    if (n.method == "datagramSocketCreate" || n.method == "datagramSocketClose")
        return;
    const std::vector<Slot> args = arguments(n, in);
    const bool ref_result = n.result == "ref";
    if (!changes_state(n)) {
        call_both(builds_of(n), n.stub, args, ref_result);
        return;
    }
    for (int b = 0; b < 2; b++) {
        if (n.library == "udpnet") {
            call_on_socket(builds_of(n)[b], n, args, in);
        } else {
            hostvm::redirect_path("/dev/audio", image->audio_file);
            call(builds_of(n)[b], n.stub, args, ref_result);
        }
    }
    truncate(image->audio_file.c_str(), 0);
}

void build_image() {
    image = new Image;
    for (const char *entry :
         {"dbgagent=" VN_AGENT_NATIVES, "udpnet=" VN_UDPNET_NATIVES, "sound=" VN_SOUND_NATIVES}) {
        const std::string e = entry;
        const size_t eq = e.find('=');
        for (const Native &n : read_list(e.substr(0, eq), e.substr(eq + 1)))
            image->natives.push_back(n);
    }
    image->kinds = kinds_in_play();
    hostvm::ClassDef plain{"fuzz/Plain", "Plain.vorn", {}, {}};
    for (int i = 0; i < 16; i++)
        plain.fields.push_back({"f" + std::to_string(i), "I"});
    image->plain = hostvm::define_class(plain);
    image->socket = hostvm::find_class("zel/net/DatagramSocket");
    FUZZ_CHECK(image->socket != nullptr, "no socket class");
    // "/dev/audio" is a file of this run, gone when the fuzzer exits.
    static const hostvm::TempDir dir("fuzz-kinds");
    image->audio_file = dir.path() + "/audio";
    std::ofstream(image->audio_file).flush();
}

// One input: up to 16 calls of stubs it chooses.
void one_input(Input &in) {
    for (int op = 0; op < 16 && !in.empty(); op++)
        call_native(image->natives[in.below(static_cast<uint32_t>(image->natives.size()))], in);
}

} // namespace

FUZZVM_TARGET(build_image, one_input)
