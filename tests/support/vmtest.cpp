#include "vmtest.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace vmtest {

std::string library_path(const std::string &file) {
    return std::string(VN_LIB_DIR) + "/" + file;
}

bool is_debug(const std::string &file) {
    return file.find("_g.so") != std::string::npos;
}

Library::Library(const std::string &file) : handle_(nullptr), path_(library_path(file)) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        ADD_FAILURE() << "dlopen " << path_ << ": " << dlerror();
        std::abort();
    }
}

std::string temp_dir(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Library Library::fresh_copy(const std::string &file) {
    const std::string copy = temp_dir("vmtest") + "/" + file;
    std::filesystem::copy_file(library_path(file), copy);
    void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        ADD_FAILURE() << "dlopen " << copy << ": " << dlerror();
        std::abort();
    }
    return Library(h, copy);
}

void *Library::symbol(const char *name) const {
    return dlsym(handle_, name);
}

Slot *Library::call(const char *name, Slot *args) const {
    using Stub = Slot *(*)(Slot *, void *);
    auto stub = reinterpret_cast<Stub>(symbol(name));
    if (stub == nullptr) {
        ADD_FAILURE() << path_ << " exports no " << name;
        std::abort();
    }
    return stub(args, nullptr);
}

int run_isolated(const std::function<int()> &fn, int seconds) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string pending_class() {
    auto p = hostvm::pending();
    return p ? p->cls : "";
}

std::string pending_message() {
    auto p = hostvm::pending();
    return p ? p->message : "";
}

std::vector<std::string> posted_texts() {
    std::vector<std::string> out;
    for (const hostvm::Posted &p : hostvm::posted())
        out.push_back(text_of(p));
    return out;
}

} // namespace vmtest
