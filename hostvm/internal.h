// State the host VM's own sources share.
#ifndef HOSTVM_INTERNAL_H
#define HOSTVM_INTERNAL_H

#include <atomic>
#include <map>
#include <mutex>

#include "hostvm/hostvm.h"

namespace hostvm {

// One lock for the host VM's bookkeeping (heap, class table, registries).
std::recursive_mutex &vm_lock();

void *alloc_permanent(size_t bytes);
void *alloc_aligned(size_t bytes, size_t align);
// 8 zeroed bytes at an address that is 4 mod 8, so a native 8-byte load of it shows up.
void *alloc_wide();
// A NUL-terminated copy in VM memory.
const char *intern(std::string_view text);
void heap_release_to(size_t top);
// True when p was allocated at or after the heap position `top` (a mark's).
bool heap_at_or_above(const void *p, size_t top);

// Host-side facts about a class that the VM records do not carry.
struct ClassInfo {
    std::vector<FieldDef> fields;     // slot-table order, gaps included
    std::vector<FieldBlock *> blocks; // per slot, null for gaps
    MethodTable *mt = nullptr;
    uint32_t instance_bytes = 0;
    uint32_t *pool = nullptr;
    int slottable_calls = 0;
};
ClassInfo *class_info(const ClassBlock *cb);
void build_slot_table(ClassBlock *cb);
VmPtr<ClassBlock> *class_table();
int class_count();

void record_forwarding(std::string call);

// The seam table (seams.cpp). A call of the row's function is counted, waits while it is held
// for `key` (a descriptor; an open's is 0), and then fails (true, errno set as armed) or goes
// on. `path` is an open's.
bool seam(Call call, int key = -1, int level = -1, int option = -1, const char *path = nullptr);
// The `option` a row was armed with: how much a row that gives less than asked gives.
int failure_option(Call call);
// The VM's own seam: called by each service an agent call may make while it reads a frame.
void vm_call_made();
// Called by get_binclasses: waits while hold_class_table_read holds this read.
void wait_if_class_table_held();

// An open of a path a test named: where it goes instead, the flags of each open.
struct OpenPath {
    std::string target; // empty: the path itself
    std::vector<int> opens;
    std::vector<int> descriptors; // what the opens that succeeded gave
    bool hold_next = false;       // the next open of the path takes the open row's hold
};

// Everything beside the rows that a test arms or the host VM records for it, in one place with
// one reset (reset_seams). The atomics are read without the lock; the rest is under vm_lock.
struct Armed {
    // The VM's switches: EE() sets errno, EE() gives null, the string services write no NUL.
    std::atomic<bool> ee_sets_errno{false};
    std::atomic<bool> ee_is_null{false};
    std::atomic<bool> strings_unterminated{false};
    std::map<std::string, OpenPath> paths; // every open's path
    std::atomic<bool> recording_options{false};
    std::vector<SocketOption> options;
    // The datagram the next sysrecvfrom gives (set under vm_lock, tested first without it).
    std::atomic<bool> injected{false};
    std::vector<uint8_t> datagram;
    uint32_t sender_addr = 0;
    uint16_t sender_port = 0;
    // Recorded: the flags of the last syssendto / sysrecvfrom, sleeps, single stepping and the
    // forwarding targets' calls.
    std::atomic<int> send_flags{-1};
    std::atomic<int> recv_flags{-1};
    std::atomic<int> sleeps{0};
    // The descriptor whose written bytes are counted (tally_writes), and their count.
    std::atomic<int> tallied_fd{-1};
    std::atomic<long> tallied{0}; // the word size: no 8-byte atomics on a 32-bit target
    std::vector<int> stepping;
    std::vector<std::string> forwarding;
};
Armed &armed();

// The VM's own getByName (net.cpp), which reset_seams() puts back where a test replaced it.
int32_t inet_get_by_name(Handle *host);

} // namespace hostvm

#endif
