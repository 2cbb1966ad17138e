// Loading a native library the VM's way, and the temporary folders of tests and tools.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "hostvm/hostvm.h"

namespace hostvm {

// Opens native libraries with dlopen, finds their entry points, and makes and removes temporary
// directories. A load that fails still returns a Library, holding the path tried and the error
// text, and loaded_or_abort is the step that turns this into a message and an abort. Directory
// settings come from the environment, where an empty variable counts as unset.
std::string library_dir() {
    const char *dir = std::getenv("VN_LIB_DIR");
    return dir != nullptr && *dir != '\0' ? dir : VN_DEFAULT_LIB_DIR;
}

void *Library::symbol(const char *name) const {
    // dlsym may take a null handle as a request to search the whole process, so a library that did
    // not load is answered here.
    return handle == nullptr ? nullptr : dlsym(handle, name);
}

Stub Library::stub(const char *name) const {
    return reinterpret_cast<Stub>(symbol(name));
}

Stub Library::stub_or_abort(const char *name) const {
    const Stub s = stub(name);
    if (s == nullptr) {
        std::fprintf(stderr, "%s exports no %s\n", path.c_str(), name);
        std::abort();
    }
    return s;
}

Library loaded_or_abort(Library lib) {
    if (!lib.loaded()) {
        std::fprintf(stderr, "dlopen %s: %s\n", lib.path.c_str(), lib.error.c_str());
        std::abort();
    }
    return lib;
}

namespace {

// RTLD_NOW, as the libraries are linked -z now: a service the process does not export fails
// the load, not a later call. RTLD_LOCAL: one library's names never serve another's imports.
Library open_library(const std::string &path) {
    Library lib;
    lib.path = path;
    lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
        // dlerror clears its message once read, so it is called once and the result kept.
        const char *e = dlerror();
        lib.error = e != nullptr ? e : "dlopen failed";
    }
    return lib;
}

} // namespace

Library load_library(const std::string &file, const std::string &dir) {
    return open_library(dir + "/" + file);
}

// dlopen gives back the existing handle for a file that is already loaded. A copy is a different
// file, so it is loaded anew with its own static data.
Library load_fresh_copy(const std::string &file, const std::string &into, const std::string &dir) {
    const std::string copy = into + "/" + file;
    std::error_code ec;
    // Without an overwrite option copy_file fails when the target exists, so a second copy of the
    // same file needs another `into` directory.
    if (!std::filesystem::copy_file(dir + "/" + file, copy, ec)) {
        Library lib;
        lib.path = copy;
        lib.error = "cannot copy " + dir + "/" + file + ": " + ec.message();
        return lib;
    }
    return open_library(copy);
}

std::string temp_root() {
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string make_temp_dir(const std::string &parent, const std::string &prefix) {
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the six X's in place, so pattern holds the real directory name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror(("host VM: mkdtemp " + pattern).c_str());
        std::abort();
    }
    return pattern;
}

TempDir::TempDir(const std::string &prefix)
    : path_(make_temp_dir(temp_root(), prefix)), owner_(getpid()) {}

TempDir::~TempDir() {
    // A forked child inherits a copy of this object; only the process that made the directory
    // removes it.
    if (getpid() != owner_)
        return;
    // The error_code form reports failure without throwing, as a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace hostvm
