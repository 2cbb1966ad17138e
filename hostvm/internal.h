// State the host VM's own sources share.
#ifndef HOSTVM_INTERNAL_H
#define HOSTVM_INTERNAL_H

#include <atomic>
#include <map>
#include <mutex>

#include "hostvm/hostvm.h"

namespace hostvm {

// For the thread-locals of the receive path: the host VM is linked into every process that
// uses it, never loaded later by dlopen, so they can sit in the static TLS block and cost one
// load instead of a __tls_get_addr call.
#define HOSTVM_FAST_TLS [[gnu::tls_model("initial-exec")]]

// One lock for the host VM's bookkeeping (heap, class table, registries).
std::recursive_mutex &vm_lock();

void *alloc_permanent(size_t bytes);
// n regions of the heap claimed at once, out[i] the i-th: laid out, zeroed and poisoned around
// exactly as n calls of alloc() in a row would leave them, for the cost of one. A caller that
// writes every byte of every region itself may leave out the zeroing.
void alloc_row(size_t n, const size_t *bytes, void **out, bool zeroed = true);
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
// find_class of a NUL-terminated name (FindClass's), quickest for a core class asked for again.
ClassBlock *find_class_named(const char *name);
// A new object of the class whose facts ci holds (new_object without the look-up); unzeroed
// data only for a caller that writes every slot.
Handle *new_instance(const ClassInfo &ci, bool zeroed = true);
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
