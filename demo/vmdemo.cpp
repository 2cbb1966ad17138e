// vmdemo: the debugging agent, datagram and audio libraries at work on the host VM.
//
// It builds a sample program in the host VM, loads each library with dlopen as the VM does,
// and calls nothing but the libraries' exported entry stubs, printing what each call gave.
// Each part reports plainly what failed, what is not there yet and what it skipped (a piece
// this machine cannot run, with the reason), and the session goes on. The summary ends with
// how many parts worked, were skipped and failed; the exit status is 0 when every part
// worked, 3 when the others worked but a part was skipped, 1 when a part failed, 2 for a
// wrong command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "parts.h"

#ifndef VN_VERSION
#define VN_VERSION "unknown"
#endif

namespace {

// $VN_LIB_DIR; else, for the installed demo (<prefix>/bin/vn-demo), the installed libraries
// (<prefix>/VN_INSTALLED_LIB_DIR); else this build's lib directory.
std::string default_lib_dir() {
    if (std::getenv("VN_LIB_DIR") == nullptr) {
        std::error_code e;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", e);
        const std::filesystem::path installed =
            self.parent_path().parent_path() / VN_INSTALLED_LIB_DIR;
        if (!e && std::filesystem::exists(installed / "libdbgagent.so", e))
            return installed.string();
    }
    return hostvm::library_dir();
}

struct Options {
    bool debug = false;
    bool audio_check = false;
    std::string lib_dir = default_lib_dir();
    demo::AudioTarget audio;
    std::string console = "stderr";
};

const char kUsage[] =
    "usage: vmdemo [--debug] [--lib-dir=DIR] [--audio=PATH] [--console=stderr|FILE]\n"
    "       vmdemo --audio-check [--debug] [--lib-dir=DIR]\n"
    "       vmdemo --help | --version\n"
    "  --audio-check     only open and close the machine's audio device with the audio\n"
    "                    library; exit status 0 when it opened, 1 when not\n"
    "  --debug           load the debug builds (lib*_g.so) instead of the trimmed ones\n"
    "  --lib-dir=DIR     where the libraries are (default: $VN_LIB_DIR; else, installed,\n"
    "                    the installed libraries; else this build's lib directory)\n"
    "  --audio=PATH      open PATH, a regular file (emptied first) or a FIFO with a reader,\n"
    "                    where the audio library opens \"/dev/audio\"\n"
    "  --console=WHERE   where the debug agent's console \"/dev/console\" goes: stderr (the\n"
    "                    default) or a file; the agent traces there when DEBUG is set\n"
    "exit status: 0 every part worked; 3 the others worked, but a part was skipped (a piece\n"
    "this machine cannot run, such as multicast without root, named with its reason);\n"
    "1 a part failed; 2 a wrong command line\n";

bool value_of(const char *arg, const char *name, std::string *value) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=' || arg[n + 1] == '\0')
        return false;
    *value = arg + n + 1;
    return true;
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (std::strcmp(a, "--debug") == 0)
            o->debug = true;
        else if (std::strcmp(a, "--audio-check") == 0)
            o->audio_check = true;
        else if (!value_of(a, "--lib-dir", &o->lib_dir) &&
                 !value_of(a, "--audio", &o->audio.path) && !value_of(a, "--console", &o->console))
            return false;
    }
    return true;
}

std::string library(const Options &o, const char *name) {
    return std::string("lib") + name + (o.debug ? "_g.so" : ".so");
}

void print_setting(const Options &o) {
    using demo::say;
    say(0, "vmdemo: the debugging agent, datagram and audio libraries on the host VM");
    say(1, "libraries: the %s builds %s, %s, %s", o.debug ? "debug" : "trimmed",
        library(o, "dbgagent").c_str(), library(o, "udpnet").c_str(), library(o, "sound").c_str());
    say(1, "library folder: %s", o.lib_dir.c_str());
    if (o.audio.path.empty())
        say(1, "audio device: the machine's \"/dev/audio\"");
    else
        say(1, "audio device: \"/dev/audio\" opens %s instead", o.audio.path.c_str());
    say(1, "agent console: \"/dev/console\" goes to %s",
        o.console == "stderr" ? "standard error" : o.console.c_str());
    if (std::getenv("ENTER_DBX") != nullptr && o.debug)
        say(1, "ENTER_DBX is set: the agent starts `debugger - <pid>` and waits for "
               "fContinueAgent");
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("vmdemo " VN_VERSION);
        return 0;
    }
    if (!parse(argc, argv, &o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (o.audio_check) {
        hostvm::init();
        return demo::audio_device_opens(demo::NativeLibrary(o.lib_dir, library(o, "sound"))) ? 0
                                                                                             : 1;
    }
    // The namespace is made first, before the host VM or anything else starts a thread.
    const demo::Network net = demo::enter_private_network();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    hostvm::init();
    demo::send_console_to(o.console);
    print_setting(o);

    const demo::NativeLibrary agent(o.lib_dir, library(o, "dbgagent"));
    const demo::NativeLibrary udpnet(o.lib_dir, library(o, "udpnet"));
    const demo::NativeLibrary sound(o.lib_dir, library(o, "sound"));

    demo::Part sample_part(1, "sample program");
    const demo::Sample sample = demo::build_sample();
    demo::describe_sample(sample);
    demo::Part debugger(2, "debugger session");
    demo::debugger_session(agent, sample, debugger);
    demo::Part datagrams(3, "datagrams");
    demo::datagram_session(udpnet, net, datagrams);
    demo::Part audio(4, "audio");
    demo::audio_session(sound, o.audio, audio);
    demo::Part tracing(5, "tracing");
    demo::tracing_report(agent, tracing);

    std::printf("\n== summary\n");
    return demo::summarise({&sample_part, &debugger, &datagrams, &audio, &tracing});
}
