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
// for `key` (a descriptor), and then fails (true, errno set as armed) or goes on.
constexpr int kCalls = static_cast<int>(Call::sleep) + 1;
bool seam(Call call, int key = -1, int level = -1, int option = -1);
// The holds (holds.cpp). The open hold's key is 0: hold_next_open marks the path whose next
// open takes it.
void wait_if_held(Call call, int key);
void reset_holds();
// Called by get_binclasses: waits while hold_class_table_read holds this read.
void wait_if_class_table_held();
// The parts of reset_seams kept beside the seams they reset.
void reset_recorded_calls(); // services.cpp
void reset_net_seams();      // net.cpp
void reset_interposed();     // interpose.cpp

// The VM's own seams (seams.cpp): called by each service an agent call may make while it
// reads a frame; the switches of EE() and pc2string.
void vm_call_made();
struct VmFlags {
    std::atomic<bool> ee_sets_errno{false};
    std::atomic<bool> ee_is_null{false};
    std::atomic<bool> strings_unterminated{false};
};
VmFlags &vm_flags();

} // namespace hostvm

#endif
