// What the benchmarks share: loading a library the VM's way, by file name from the libraries'
// folder (hostvm::load_library), and finding its entry stubs by name.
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
    return hostvm::loaded_or_abort(hostvm::load_library(file)).handle;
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
