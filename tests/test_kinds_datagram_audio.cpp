// Handles of the wrong kind, through the datagram and audio libraries' stubs in both builds:
// an array where an object is followed (socket, packet, InetAddress), an object or an array
// of another type where a byte array is (a packet's buffer), an object where an array is
// (audioWrite). Each is refused before anything is read through it, in the operation's own
// style, with nothing moved and nothing changed.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "udpnet.h"

namespace {

using namespace hostvm;
using namespace udpnet;

constexpr const char *kNotAnObject = ILLEGAL_ARGUMENT_EXCEPTION ": not an object";
constexpr const char *kNotAByteArray = ILLEGAL_ARGUMENT_EXCEPTION ": not a byte array";
constexpr const char *kNotAnArray = ILLEGAL_ARGUMENT_EXCEPTION ": not an array";

// A Handle of a kind, its data 16 bytes of 0x5A so that a write through it shows (a class
// object's data is its ClassBlock, left as it is).
struct Kind {
    const char *name;
    Handle *(*make)();
};
Handle *marked(Handle *h) {
    std::memset(h->obj.get(), 0x5A, 16);
    return h;
}
const Kind kObject{"a plain object",
                   [] { return marked(new_object("zel/net/DatagramPacket")); }}; // four slots
const Kind kClassObject{"a class object",
                        [] { return class_object(find_class(INET_ADDRESS_CLASS)); }};
const Kind kByteArray{"a byte array",
                      [] { return marked(new_byte_array(std::vector<uint8_t>(16))); }};
const Kind kIntArray{"an int array", [] { return marked(new_array(T_INT, 4)); }};
// With its element-class word.
const Kind kObjectArray{"an object array",
                        [] { return marked(new_array(T_CLASS, 3, object_class())); }};

// The bytes of a Handle and of the first 12 bytes of its data (a class object's: its
// ClassBlock), to tell that nothing was written through it.
std::string contents(Handle *h) {
    std::string c(reinterpret_cast<const char *>(h), sizeof *h);
    c.append(static_cast<const char *>(h->obj.get()), 12);
    return c;
}

class HandleKinds : public testing::TestWithParam<std::pair<std::string, std::string>> {
  protected:
    void SetUp() override { expect_private_network(); }
    Udp udp_{GetParam().first};
    vmtest::Library sound_{GetParam().second};
};

// The datagram operations, each with one Handle replaced by `wrong`: the packet's buffer, the
// packet, its peer address, the group, or the socket object itself.
enum class Place { buffer, packet, peer, group, socket };

TEST_P(HandleKinds, DatagramOperationsRefuseHandlesOfTheWrongKind) {
    const struct {
        std::string_view op;
        Place place;
        std::vector<const Kind *> kinds;
        const char *expected;
    } cases[] = {
        {"send",
         Place::buffer,
         {&kObject, &kClassObject, &kIntArray, &kObjectArray},
         kNotAByteArray},
        {"receive",
         Place::buffer,
         {&kObject, &kClassObject, &kIntArray, &kObjectArray},
         kNotAByteArray},
        {"send", Place::packet, {&kByteArray, &kIntArray}, kNotAnObject},
        {"receive", Place::packet, {&kByteArray, &kObjectArray}, kNotAnObject},
        {"send", Place::peer, {&kIntArray, &kByteArray}, kNotAnObject},
        {"join", Place::group, {&kIntArray, &kObjectArray}, kNotAnObject},
        {"leave", Place::group, {&kByteArray}, kNotAnObject},
        {"send", Place::socket, {&kIntArray}, kNotAnObject},
        {"receive", Place::socket, {&kIntArray}, kNotAnObject},
        {"bind", Place::socket, {&kIntArray}, kNotAnObject},
        {"create", Place::socket, {&kIntArray}, kNotAnObject},
        {"close", Place::socket, {&kIntArray}, kNotAnObject},
        {"join", Place::socket, {&kIntArray}, kNotAnObject},
        {"setTTL", Place::socket, {&kByteArray}, kNotAnObject},
    };
    Handle *peer = udp_.bound();
    Handle *s = udp_.bound("zel/net/MulticastSocket");
    for (const auto &c : cases) {
        for (const Kind *kind : c.kinds) {
            SCOPED_TRACE(std::string(c.op) + " with " + kind->name);
            reset_seams();
            clear_pending();
            Handle *wrong = kind->make();
            Handle *packet = packet_to(local_port(peer), "abc");
            Handle *group = new_inet_address(0xEF010203); // 239.1.2.3
            Handle *self = s;
            switch (c.place) {
            case Place::buffer:
                slot(packet, PACKET_BUFFER) = vm_addr(wrong);
                break;
            case Place::packet:
                packet = wrong;
                break;
            case Place::peer:
                slot(packet, PACKET_ADDRESS) = vm_addr(wrong);
                break;
            case Place::group:
                group = wrong;
                break;
            case Place::socket:
                self = wrong;
                break;
            }
            const std::string wrong_before = contents(wrong);
            const std::string packet_before = contents(packet);
            const uint32_t socket_before = descriptor_slot(s);
            inject_datagram({'d', 'a', 't', 'a', 'g', 'r', 'a', 'm', 'm', 'm',
                             'm', 'm', 'm', 'm', 'm', 'm', 'm', 'm', 'm', 'm'},
                            kLoopback, 9);
            const int32_t result = operation(c.op).call(udp_, {self, packet, group});
            if (c.op == "bind") {
                EXPECT_EQ(result, -1);
            }
            EXPECT_EQ(vmtest::posted_texts(), std::vector<std::string>{c.expected});
            EXPECT_EQ(contents(wrong), wrong_before) << "nothing written through it";
            EXPECT_EQ(contents(packet), packet_before) << "the packet is unchanged";
            EXPECT_EQ(descriptor_slot(s), socket_before);
            EXPECT_FALSE(readable(socket_fd(peer), 0)) << "nothing was sent";
            while (readable(socket_fd(peer), 0)) // so that one row's fault does not fail the next
                ::recv(socket_fd(peer), nullptr, 0, 0);
            char buf[32];
            EXPECT_EQ(sysrecvfrom(-1, buf, sizeof buf, 0, nullptr, nullptr), 20)
                << "no datagram was taken";
        }
    }
    udp_.close(s);
    udp_.close(peer);
}

// audioWrite follows its Handle as an array of any element type: an object is refused and
// nothing is written; an array of ints or of objects is written as the leading bytes of its
// data, the count taken in bytes but at most as many as it has elements.
TEST_P(HandleKinds, AudioWriteRefusesAnObjectAndWritesAnyArray) {
    const std::string dir = vmtest::temp_dir("kinds-audio");
    const std::string device = dir + "/audio";
    ::close(::open(device.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    redirect_path("/dev/audio", device);
    Slot open_slots[1] = {0};
    sound_.call("Vorn_zel_audio_AudioDevice_audioOpen_stub", open_slots);
    ASSERT_EQ(open_slots[0], 1u);
    const struct {
        const Kind *kind;
        const char *expected; // null: written
    } cases[] = {
        {&kObject, kNotAnArray},  {&kClassObject, kNotAnArray}, {&kIntArray, nullptr},
        {&kObjectArray, nullptr}, {&kByteArray, nullptr},
    };
    size_t written = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind->name);
        clear_pending();
        Handle *h = c.kind->make();
        const std::string before = contents(h);
        Slot s[3] = {0, handle_slot(h), 8};
        EXPECT_EQ(sound_.call("Vorn_zel_audio_AudioDevice_audioWrite_stub", s), s);
        EXPECT_EQ(contents(h), before);
        if (c.expected != nullptr) {
            EXPECT_EQ(vmtest::posted_texts(), std::vector<std::string>{c.expected});
        } else {
            EXPECT_EQ(vmtest::posted_texts(), std::vector<std::string>{});
            const size_t bytes = std::min<size_t>(8, array_count(h)); // up to the element count
            const std::string data(reinterpret_cast<const char *>(array_bytes(h)), bytes);
            EXPECT_EQ(vmtest::read_file(device).substr(written), data) << "the leading bytes";
            written += bytes;
        }
        EXPECT_EQ(std::filesystem::file_size(device), written);
    }
    Slot close_slots[1] = {0};
    sound_.call("Vorn_zel_audio_AudioDevice_audioClose_stub", close_slots);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Builds, HandleKinds,
                         testing::Values(std::make_pair("libudpnet.so", "libsound.so"),
                                         std::make_pair("libudpnet_g.so", "libsound_g.so")));

} // namespace
