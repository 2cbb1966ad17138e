// The parts of the demo session and what they share.
#ifndef DEMO_PARTS_H
#define DEMO_PARTS_H

#include <string>
#include <vector>

#include "report.h"
#include "sample.h"

namespace demo {

// The network the datagram part runs on.
struct Network {
    bool private_namespace = false; // the demo made its own network namespace
    bool loopback_up = false;       // lo is up there
    bool multicast = false;         // and 224.0.0.0/4 is routed to it
    std::string why_not;            // why multicast cannot run, when it cannot
    // The namespace was made but could not be set up: a failure, where the others are skips.
    bool setup_failed() const { return private_namespace && !multicast; }
};
// Makes the private network namespace when the demo runs as root; before any thread starts.
Network enter_private_network();

// Where the audio part's "/dev/audio" goes: empty for the machine's own device.
struct AudioTarget {
    std::string path;
};

// Where the debug agent's console "/dev/console" goes: standard error or a file.
void send_console_to(const std::string &target);
// Called after every native method call: puts standard error back once the agent has
// reopened it on the console, when the console is to be standard error.
void after_native_call();
bool console_opened();
bool console_is_file();
const std::string &console_target();
// The lines the agent wrote to the console file.
std::vector<std::string> console_lines();

void debugger_session(const NativeLibrary &agent, const Sample &sample, Part &part);
void datagram_session(const NativeLibrary &udpnet, const Network &net, Part &part);
void audio_session(const NativeLibrary &sound, const AudioTarget &target, Part &part);
// Whether the library's own open opens the machine's "/dev/audio" (an emulation of the device
// opens where no file of that name is); closes it again.
bool audio_device_opens(const NativeLibrary &sound);
void tracing_report(const NativeLibrary &agent, Part &part);

} // namespace demo

#endif
