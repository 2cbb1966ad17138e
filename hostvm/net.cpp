// The objects the datagram library works on: socket objects and their descriptor slot,
// packets and InetAddresses.
#include "internal.h"

namespace hostvm {

// The library re-reads the slot while another thread may close the socket; the host VM's own
// accesses are atomic too, so a test that watches the slot from a second thread is race-free.
uint32_t descriptor_slot(Handle *socket) {
    return __atomic_load_n(&slot(socket, SOCKET_DESCRIPTOR), __ATOMIC_RELAXED);
}

void set_descriptor_slot(Handle *socket, uint32_t value) {
    __atomic_store_n(&slot(socket, SOCKET_DESCRIPTOR), value, __ATOMIC_RELAXED);
}

int socket_fd(Handle *socket) {
    return static_cast<int>(descriptor_slot(socket) - 1u);
}

Handle *new_inet_address(uint32_t address, int32_t family) {
    // A core class, defined before any mark, so never released: looked up once, since every
    // datagram received makes an InetAddress.
    static ClassBlock *const inet_address = find_class(INET_ADDRESS_CLASS);
    Handle *a = new_object(inet_address);
    slot(a, INET_ADDRESS) = address;
    slot(a, INET_FAMILY) = static_cast<uint32_t>(family);
    return a;
}

Handle *new_packet(const std::vector<uint8_t> &bytes, int32_t length, Handle *address,
                   int32_t port) {
    Handle *p = new_object("zel/net/DatagramPacket");
    slot(p, PACKET_BUFFER) = vm_addr(new_byte_array(bytes));
    slot(p, PACKET_LENGTH) = static_cast<uint32_t>(length);
    slot(p, PACKET_ADDRESS) = vm_addr(address);
    slot(p, PACKET_PORT) = static_cast<uint32_t>(port);
    return p;
}

} // namespace hostvm
