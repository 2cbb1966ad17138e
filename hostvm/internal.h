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
size_t heap_top();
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

// Seam countdowns: true when this call is the one to fail.
bool take_failure(std::atomic<int> &countdown);
extern std::atomic<int> fail_alloc_countdown;
extern std::atomic<int> fail_ctor_countdown;
extern std::atomic<int> fail_find_countdown;
extern std::atomic<bool> ee_errno_clobber;

void record_forwarding(std::string call);

} // namespace hostvm

#endif
