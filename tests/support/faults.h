// What the fault-injection tests share.
#ifndef FAULTS_H
#define FAULTS_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "hostvm/hostvm.h"

namespace faults {

// The highest error number the C library has a text of its own for: the sweeps over every
// errno a system call can fail with end there.
inline int last_errno() {
    int last = 0;
    for (int e = 1; e < 256; e++) {
        if (std::strncmp(std::strerror(e), "Unknown error", 13) != 0)
            last = e;
    }
    return last;
}

// The VM's countdown seams: the services that make, allocate or look up, any call of which
// may fail.
inline constexpr hostvm::Call kVmFailurePoints[] = {
    hostvm::Call::ArrayAlloc, hostvm::Call::execute_vorn_constructor, hostvm::Call::FindClass};

// The walk over one operation's failure points at `point`: for k = 0, 1, ... the seams are
// reset, `prepare` (if any) sets the scene up, and the k-th call of `point` from then on fails;
// `attempt` makes the operation, and `check(k, reached)` judges it, with the seams as the
// attempt left them (reached: the failure was taken). The walk ends at the first k the
// operation does not reach, or at `limit`, and gives that k: the number of failure points.
inline int walk_failure_points(hostvm::Call point, int limit, const std::function<void()> &prepare,
                               const std::function<void()> &attempt,
                               const std::function<void(int k, bool reached)> &check) {
    int k = 0;
    for (; k < limit; k++) {
        SCOPED_TRACE(std::string(hostvm::call_name(point)) + " call " + std::to_string(k) +
                     " fails");
        hostvm::reset_seams();
        if (prepare)
            prepare();
        hostvm::fail(point, {.skip = k});
        attempt();
        const bool reached = !hostvm::failure_armed(point);
        check(k, reached);
        hostvm::reset_seams();
        if (!reached)
            break;
    }
    return k;
}

} // namespace faults

#endif
