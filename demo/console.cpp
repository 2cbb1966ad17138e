// The debug agent's console. With DEBUG set, the agent's start-up moves "/dev/console" onto
// standard error and traces there; the demo never lets that reach the machine's console.
// It sends the path either to a file of the user's choice or, for standard error, to
// /dev/null and then puts the demo's own standard error back under the reopened stream.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "parts.h"

namespace demo {

namespace {

struct Console {
    std::string target = "stderr";
    int saved_stderr = -1; // the demo's standard error, while the agent may reopen it
    bool restored = false;
};

Console &console() {
    static Console c;
    return c;
}

} // namespace

void send_console_to(const std::string &target) {
    Console &c = console();
    c.target = target;
    if (target == "stderr") {
        c.saved_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
        hostvm::redirect_path("/dev/console", "/dev/null");
    } else {
        // A console exists: the agent opens it without creating it.
        std::ofstream(target, std::ios::app).close();
        hostvm::redirect_path("/dev/console", target);
    }
}

void after_native_call() {
    Console &c = console();
    std::fflush(stderr);
    if (c.saved_stderr < 0 || c.restored || !console_opened())
        return;
    // The agent made descriptor 2 its console (/dev/null here); make 2 standard error again.
    dup2(c.saved_stderr, 2);
    c.restored = true;
}

bool console_opened() {
    return !hostvm::open_calls("/dev/console").empty();
}

bool console_is_file() {
    return console().target != "stderr";
}

const std::string &console_target() {
    return console().target;
}

std::vector<std::string> console_lines() {
    std::fflush(stderr);
    std::vector<std::string> lines;
    std::ifstream in(console().target);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void tracing_report(const NativeLibrary &lib, Part &part) {
    if (!lib.loaded()) {
        part.fail("cannot load " + lib.file() + ": " + lib.error());
        return;
    }
    const auto *verbose = static_cast<const int *>(lib.symbol("be_verbose"));
    const bool debug_set = std::getenv("DEBUG") != nullptr;
    const std::string where =
        console_is_file() ? "the file " + console_target() : std::string("standard error");
    if (verbose == nullptr) {
        say(1, "%s is a trimmed build: it reads no environment and traces nothing%s",
            lib.file().c_str(), debug_set ? ", DEBUG or not" : "");
        say(1, "the agent %s \"/dev/console\"", console_opened() ? "opened" : "never opened");
        part.check(!console_opened(), "the trimmed agent opened the console");
        return;
    }
    say(1, "%s is a debug build: be_verbose is %d", lib.file().c_str(), *verbose);
    if (!debug_set) {
        say(1, "DEBUG is not set, so the agent stays silent; set it to see its trace lines");
        part.check(*verbose == 0 && !console_opened(), "the agent traces without DEBUG");
        return;
    }
    say(1, "DEBUG is set: the agent reopened standard error on \"/dev/console\", which the");
    say(1, "demo sends to %s", where.c_str());
    part.check(*verbose == 1 && console_opened(), "DEBUG is set, but the agent is not tracing");
    if (!console_is_file()) {
        say(1, "its trace lines appeared there, among the demo's own output");
        return;
    }
    const std::vector<std::string> lines = console_lines();
    say(1, "the agent's trace lines, %zu of them:", lines.size());
    for (const std::string &line : lines)
        say(2, "%s", line.c_str());
    part.check(!lines.empty(), "the console file holds no trace line");
}

} // namespace demo
