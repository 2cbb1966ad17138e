// State the host VM's own sources share.
#ifndef HOSTVM_INTERNAL_H
#define HOSTVM_INTERNAL_H

#include <atomic>
#include <condition_variable>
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
// Lays frame f out as def says, leaving its link to the caller's frame: a new locals area of
// the method's nlocals (a native frame's: as many as given) holding def.locals, and the
// method, last pc and constant pool (null for a native frame).
void fill_frame(VmFrame *f, const FrameDef &def);
VmPtr<ClassBlock> *class_table();
int class_count();

// Seam countdowns (faults.cpp): true when this call is the one to fail.
bool take_failure(FailurePoint point);
void disarm_failure_points();
// A one-shot errno seam: the armed errno, disarming it, or 0.
int take_errno(std::atomic<int> &err);

void record_forwarding(std::string call);

// One call held just before it reaches the system, for a test to act meanwhile: once armed
// with a key (a descriptor), the next call made with that key waits until released (10 s at
// most); every other call passes without taking the mutex.
class Hold {
  public:
    void arm(int key);
    void wait_if_held(int key);
    bool waiting(); // the held call waits now
    void release();
    void reset(); // disarms and releases
  private:
    std::mutex m_;
    std::condition_variable cv_;
    int key_ = -1;
    std::atomic<bool> armed_{false};
    bool waiting_ = false;
    bool released_ = false;
};
// The open hold's key is 0: hold_next_open marks the path whose next open takes it.
Hold &hold(HoldPoint point);
void reset_holds(); // part of reset_seams

// The datagram seams' part of reset_seams (hostvm/net.cpp).
void reset_socket_seams();

// Agent seams (agentseams.cpp): called by each service an agent call may make while it reads
// a frame; whether pc2string is to leave no NUL; disarming them all.
void vm_call_made();
bool pc2string_unterminated();
void reset_agent_seams();

} // namespace hostvm

#endif
