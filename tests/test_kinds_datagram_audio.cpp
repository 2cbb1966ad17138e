// Handles of the wrong kind, through the datagram and audio libraries' stubs in both builds:
// an array where an object is followed (socket, packet, InetAddress), an object or an array
// of another type where a byte array is (a packet's buffer), an object where an array is
// (audioWrite). Each is refused before anything is read through it, in the operation's own
// style, with nothing moved and nothing changed.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "udpnet.h"

namespace {

using namespace hostvm;
using namespace udpnet;

constexpr const char *kNotAnObject = ILLEGAL_ARGUMENT_EXCEPTION ": not an object";
constexpr const char *kNotAByteArray = ILLEGAL_ARGUMENT_EXCEPTION ": not a byte array";
constexpr const char *kNotAnArray = ILLEGAL_ARGUMENT_EXCEPTION ": not an array";

enum class Kind { object, class_object, byte_array, int_array, object_array };

const char *name_of(Kind k) {
    switch (k) {
    case Kind::object:
        return "a plain object";
    case Kind::class_object:
        return "a class object";
    case Kind::byte_array:
        return "a byte array";
    case Kind::int_array:
        return "an int array";
    case Kind::object_array:
        break;
    }
    return "an object array";
}

// A Handle of that kind whose data is 16 bytes of 0x5A, so that a write through it shows.
Handle *make(Kind k) {
    Handle *h = nullptr;
    switch (k) {
    case Kind::object:
        h = new_object("zel/net/DatagramPacket"); // four slots
        break;
    case Kind::class_object:
        return class_object(find_class(INET_ADDRESS_CLASS));
    case Kind::byte_array:
        h = new_byte_array(std::vector<uint8_t>(16));
        break;
    case Kind::int_array:
        h = new_array(T_INT, 4);
        break;
    case Kind::object_array:
        h = new_array(T_CLASS, 3, object_class()); // and the element-class word
        break;
    }
    std::memset(h->obj.get(), 0x5A, 16);
    return h;
}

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

enum class Op { send, receive, bind, create, close, join, leave, ttl };

const char *name_of(Op op) {
    switch (op) {
    case Op::send:
        return "send";
    case Op::receive:
        return "receive";
    case Op::bind:
        return "bind";
    case Op::create:
        return "create";
    case Op::close:
        return "close";
    case Op::join:
        return "join";
    case Op::leave:
        return "leave";
    case Op::ttl:
        break;
    }
    return "setTTL";
}

// The datagram operations, each with one Handle replaced by `wrong`: the packet's buffer, the
// packet, its peer address, the group, or the socket object itself.
enum class Place { buffer, packet, peer, group, socket };

TEST_P(HandleKinds, DatagramOperationsRefuseHandlesOfTheWrongKind) {
    const struct {
        Op op;
        Place place;
        std::vector<Kind> kinds;
        const char *expected;
    } cases[] = {
        {Op::send,
         Place::buffer,
         {Kind::object, Kind::class_object, Kind::int_array, Kind::object_array},
         kNotAByteArray},
        {Op::receive,
         Place::buffer,
         {Kind::object, Kind::class_object, Kind::int_array, Kind::object_array},
         kNotAByteArray},
        {Op::send, Place::packet, {Kind::byte_array, Kind::int_array}, kNotAnObject},
        {Op::receive, Place::packet, {Kind::byte_array, Kind::object_array}, kNotAnObject},
        {Op::send, Place::peer, {Kind::int_array, Kind::byte_array}, kNotAnObject},
        {Op::join, Place::group, {Kind::int_array, Kind::object_array}, kNotAnObject},
        {Op::leave, Place::group, {Kind::byte_array}, kNotAnObject},
        {Op::send, Place::socket, {Kind::int_array}, kNotAnObject},
        {Op::receive, Place::socket, {Kind::int_array}, kNotAnObject},
        {Op::bind, Place::socket, {Kind::int_array}, kNotAnObject},
        {Op::create, Place::socket, {Kind::int_array}, kNotAnObject},
        {Op::close, Place::socket, {Kind::int_array}, kNotAnObject},
        {Op::join, Place::socket, {Kind::int_array}, kNotAnObject},
        {Op::ttl, Place::socket, {Kind::byte_array}, kNotAnObject},
    };
    Handle *peer = udp_.bound();
    Handle *s = udp_.bound("zel/net/MulticastSocket");
    for (const auto &c : cases) {
        for (const Kind kind : c.kinds) {
            SCOPED_TRACE(std::string(name_of(c.op)) + " with " + name_of(kind));
            reset_seams();
            clear_pending();
            Handle *wrong = make(kind);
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
            switch (c.op) {
            case Op::send:
                udp_.send(self, packet);
                break;
            case Op::receive:
                udp_.receive(self, packet);
                break;
            case Op::bind:
                EXPECT_EQ(udp_.bind(self, 0), -1);
                break;
            case Op::create:
                udp_.create(self);
                break;
            case Op::close:
                udp_.close(self);
                break;
            case Op::join:
                udp_.join(self, group);
                break;
            case Op::leave:
                udp_.leave(self, group);
                break;
            case Op::ttl:
                udp_.setTTL(self, 3);
                break;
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
// nothing is written; an array of ints or of objects is written as its leading bytes, at most
// as many as it has elements.
TEST_P(HandleKinds, AudioWriteRefusesAnObjectAndWritesAnyArray) {
    const std::string dir = vmtest::temp_dir("kinds-audio");
    const std::string device = dir + "/audio";
    ::close(::open(device.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    redirect_path("/dev/audio", device);
    Slot open_slots[1] = {0};
    sound_.call("Vorn_zel_audio_AudioDevice_audioOpen_stub", open_slots);
    ASSERT_EQ(open_slots[0], 1u);
    const struct {
        Kind kind;
        const char *expected; // null: written
    } cases[] = {
        {Kind::object, kNotAnArray}, {Kind::class_object, kNotAnArray},
        {Kind::int_array, nullptr},  {Kind::object_array, nullptr},
        {Kind::byte_array, nullptr},
    };
    size_t written = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(name_of(c.kind));
        clear_pending();
        Handle *h = make(c.kind);
        const std::string before = contents(h);
        Slot s[3] = {0, handle_slot(h), 8};
        EXPECT_EQ(sound_.call("Vorn_zel_audio_AudioDevice_audioWrite_stub", s), s);
        EXPECT_EQ(contents(h), before);
        if (c.expected != nullptr) {
            EXPECT_EQ(vmtest::posted_texts(), std::vector<std::string>{c.expected});
        } else {
            EXPECT_EQ(vmtest::posted_texts(), std::vector<std::string>{});
            written += std::min<size_t>(8, array_count(h)); // bytes, up to the element count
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
