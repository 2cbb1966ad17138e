// What the fault-injection tests share.
#ifndef FAULTS_H
#define FAULTS_H

#include <cstring>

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

} // namespace faults

#endif
