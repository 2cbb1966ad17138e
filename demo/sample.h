// The sample program the debugger inspects: a few classes built in the host VM, a thread
// stopped three frames deep, a thread inside a native method, and a thrown exception.
#ifndef DEMO_SAMPLE_H
#define DEMO_SAMPLE_H

#include <string>
#include <vector>

#include "hostvm/hostvm.h"

namespace demo {

struct Sample {
    ClassBlock *main_class = nullptr; // demo/Main
    ClassBlock *sampler = nullptr;    // demo/Sampler: instance and static fields of every type
    ClassBlock *clock = nullptr;      // demo/Clock
    Handle *instance = nullptr;       // the Sampler the main thread works on
    Handle *args = nullptr;           // main's String[] argument
    // Stopped in Sampler.scale at the first instruction of breakpoint_line, called from
    // Sampler.measure, called from Main.main.
    Handle *main_thread = nullptr;
    Handle *clock_thread = nullptr; // in a native method, called from Clock.tick, Clock.run
    Handle *exception = nullptr;    // what scale throws at line 39, with its backtrace
    int breakpoint_line = 37;
};

// Builds the program in the host VM and prints what it consists of.
Sample build_sample();
void describe_sample(const Sample &s);
// How often the VM has run Main.main, and the arguments of the last run.
int main_runs();
std::vector<std::string> last_main_args();

} // namespace demo

#endif
