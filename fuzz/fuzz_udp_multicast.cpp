// Multicast membership and time-to-live with fuzzer-chosen TTLs and group addresses (null,
// class D, its neighbours, any word), on a socket made once, on a closed socket object, and
// with an exception already pending.
//
// A group is joined only inside a private network namespace whose only interface is lo
// (run-fuzzer.sh --netns makes it and says so through VN_PRIVATE_NETNS): there the fuzzer's
// class D groups are joined and left for real. Anywhere else the target fuzzes only the
// refusals (null and non-class-D groups) and never passes a class D address to the library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "fuzzvm.h"
#include "vm/services.h"

using namespace fuzzvm;

namespace {

struct Image {
    Builds udp{"udpnet"};
    Handle *socket = nullptr;
    Handle *closed = nullptr;
    bool may_join = false;
};

Image *image;

bool only_loopback() {
    std::ifstream dev("/proc/net/dev");
    std::string line;
    std::vector<std::string> names;
    for (int n = 0; std::getline(dev, line); n++) {
        const size_t colon = line.find(':');
        if (n < 2 || colon == std::string::npos)
            continue;
        const size_t start = line.find_first_not_of(' ');
        names.push_back(line.substr(start, colon - start));
    }
    return names == std::vector<std::string>{"lo"};
}

void build_image() {
    image = new Image;
    const char *netns = std::getenv("VN_PRIVATE_NETNS");
    image->may_join = netns != nullptr && std::string(netns) == "1" && only_loopback();
    std::fprintf(stderr, "multicast fuzzing: %s\n",
                 image->may_join ? "joins in a private network namespace"
                                 : "refusals only (no private network namespace)");
    image->socket = hostvm::new_object("zel/net/MulticastSocket");
    call(image->udp.trimmed, "Vorn_zel_net_DatagramSocket_datagramSocketCreate_stub",
         {ref(image->socket)}, false);
    FUZZ_CHECK(hostvm::descriptor_slot(image->socket) != 0, "cannot make the socket");
    image->closed = hostvm::new_object("zel/net/MulticastSocket");
}

bool class_d(uint32_t a) {
    return (a & 0xF0000000u) == 0xE0000000u;
}

uint32_t choose_group(Input &in) {
    static const uint32_t edges[] = {0xE0000000, 0xE0000001, 0xEFFFFFFF, 0xDFFFFFFF,
                                     0xF0000000, 0xFFFFFFFF, 0x00000000, 0x7F000001};
    const uint8_t c = in.u8();
    uint32_t a;
    if (c % 4 == 0)
        a = edges[in.below(8)];
    else if (c % 4 == 1)
        a = 0xE0000000u | (in.u32() & 0x0FFFFFFFu);
    else
        a = in.u32();
    // Outside a private namespace a class D group never reaches the library.
    if (!image->may_join && class_d(a))
        a ^= 0x10000000u;
    return a;
}

int ttl_of(Handle *socket) {
    unsigned char v = 0;
    socklen_t n = sizeof v;
    getsockopt(hostvm::socket_fd(socket), IPPROTO_IP, IP_MULTICAST_TTL, &v, &n);
    return v;
}

std::vector<std::string> expected_posts(bool pending, bool fails) {
    std::vector<std::string> p;
    if (pending)
        p.push_back("fuzz/Pending");
    else if (fails)
        p.push_back(SOCKET_EXCEPTION);
    return p;
}

std::vector<std::string> classes_posted() {
    std::vector<std::string> out;
    for (const hostvm::Posted &p : hostvm::posted())
        out.push_back(p.cls);
    return out;
}

// One call on one build, with an exception pending before it now and then.
Outcome run(Input &in, const std::string &method, Handle *socket, Slot arg, bool *pending) {
    const Library &lib = image->udp[in.u8() & 1];
    *pending = in.u8() % 8 == 0;
    std::vector<Slot> slots = {ref(socket), arg};
    hostvm::clear_pending();
    if (*pending)
        SignalError(nullptr, "fuzz/Pending", nullptr);
    const std::string stub = "Vorn_zel_net_MulticastSocket_" + method + "_stub";
    Slot *end = lib.stub(stub)(slots.data(), nullptr);
    Outcome o;
    o.slots = slots;
    o.width = end - slots.data();
    o.posted = posted_text();
    FUZZ_CHECK(o.width == 0 && slots[0] == ref(socket) && slots[1] == arg,
               lib.file() + " " + stub + ": " + describe(o));
    return o;
}

void set_ttl(Input &in) {
    Handle *socket = in.u8() % 4 == 0 ? image->closed : image->socket;
    const int32_t ttl = in.around(256);
    bool pending;
    const Outcome o = run(in, "setTTL", socket, word(ttl), &pending);
    const bool closed = socket == image->closed;
    FUZZ_CHECK(classes_posted() == expected_posts(pending, closed), describe(o));
    if (!closed)
        FUZZ_CHECK(ttl_of(socket) == (ttl & 0xFF), describe(o));
}

// Groups this socket may have joined in this iteration, left again at its end.
std::vector<uint32_t> joined;

void membership(Input &in, bool join) {
    Handle *socket = in.u8() % 4 == 0 ? image->closed : image->socket;
    Handle *group = nullptr;
    uint32_t address = 0;
    const uint8_t how = in.u8();
    if (how % 16 == 1) {
        group = hostvm::new_int_array({static_cast<int32_t>(0xEF010203), 2}); // not an object
    } else if (how % 8 != 0) {
        address = choose_group(in);
        group = hostvm::new_inet_address(address, in.flag() ? 2 : in.i32());
    }
    bool pending;
    const Outcome o =
        run(in, join ? "multicastJoin" : "multicastLeave", socket, ref(group), &pending);
    const std::vector<std::string> classes = classes_posted();
    if (group == nullptr || (group->methods & 0x1F) != 0) {
        std::vector<std::string> want;
        if (pending)
            want.push_back("fuzz/Pending");
        want.push_back(group == nullptr ? NULL_POINTER_EXCEPTION : ILLEGAL_ARGUMENT_EXCEPTION);
        FUZZ_CHECK(classes == want, describe(o));
        return;
    }
    if (!class_d(address) || socket == image->closed) {
        FUZZ_CHECK(classes == expected_posts(pending, true), describe(o));
        return;
    }
    FUZZ_CHECK(image->may_join, "a class D group reached the library outside a private namespace");
    // A real request: it may fail (not joined, joined twice, too many), never beyond that.
    if (pending)
        FUZZ_CHECK(classes == expected_posts(true, false), describe(o));
    else
        FUZZ_CHECK(classes.empty() || classes == expected_posts(false, true), describe(o));
    if (join)
        joined.push_back(address); // perhaps joined: left again at the end either way
}

void leave_all() {
    for (uint32_t a : joined) {
        ip_mreq m{};
        m.imr_multiaddr.s_addr = htonl(a);
        setsockopt(hostvm::socket_fd(image->socket), IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
    }
    joined.clear();
    const unsigned char one = 1;
    setsockopt(hostvm::socket_fd(image->socket), IPPROTO_IP, IP_MULTICAST_TTL, &one, sizeof one);
}

// One input: up to 32 TTL and membership calls, every group left again at the end.
void one_input(Input &in) {
    for (int op = 0; op < 32 && !in.empty(); op++) {
        switch (in.u8() % 3) {
        case 0:
            set_ttl(in);
            break;
        case 1:
            membership(in, true);
            break;
        default:
            membership(in, false);
            break;
        }
    }
    leave_all();
}

} // namespace

FUZZVM_TARGET(build_image, one_input)
