#include "vmtest.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

namespace vmtest {

bool is_debug(const std::string &file) {
    return file.find("_g.so") != std::string::npos;
}

namespace {

// The running test's temporary folder (see test_dir).
std::optional<hostvm::TempDir> &current_test_dir() {
    static std::optional<hostvm::TempDir> dir;
    return dir;
}

hostvm::Library loaded_or_abort(hostvm::Library lib) {
    if (!lib.loaded()) {
        ADD_FAILURE() << "dlopen " << lib.path << ": " << lib.error;
        std::abort();
    }
    return lib;
}

} // namespace

void begin_test() {
    current_test_dir().emplace("vmtest");
}

void end_test() {
    current_test_dir().reset();
}

const std::string &test_dir() {
    if (!current_test_dir())
        begin_test();
    return current_test_dir()->path();
}

std::string temp_dir(const std::string &prefix) {
    return hostvm::make_temp_dir(test_dir(), prefix);
}

Library::Library(const std::string &file, const std::string &dir)
    : lib_(loaded_or_abort(hostvm::load_library(file, dir))) {}

Library Library::fresh_copy(const std::string &file) {
    return Library(loaded_or_abort(hostvm::load_fresh_copy(file, temp_dir("copy"))));
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Slot *Library::call(const char *name, Slot *args) const {
    const hostvm::Stub stub = lib_.stub(name);
    if (stub == nullptr) {
        ADD_FAILURE() << path() << " exports no " << name;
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
