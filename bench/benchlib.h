// What the benchmarks share: loading a library the VM's way, by file name from the build's
// library directory, and finding its entry stubs by name.
#ifndef BENCHLIB_H
#define BENCHLIB_H

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostvm/hostvm.h"

namespace benchlib {

using Stub = Slot *(*)(Slot *, void *);

// The library `file` (for example "libdbgagent.so"), loaded once; a missing library or stub
// ends the benchmark at once rather than measuring nothing.
inline void *library(const std::string &file) {
    hostvm::init();
    const std::string path = std::string(VN_LIB_DIR) + "/" + file;
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
        std::abort();
    }
    return h;
}

inline Stub stub(void *library, const std::string &name) {
    auto s = reinterpret_cast<Stub>(dlsym(library, name.c_str()));
    if (s == nullptr) {
        std::fprintf(stderr, "no stub %s\n", name.c_str());
        std::abort();
    }
    return s;
}

} // namespace benchlib

#endif
