// What the probe library's implementation functions saw, and what they are to return.
#ifndef PROBE_H
#define PROBE_H

#include <stdint.h>

struct ProbeRecord {
    int calls;
    uint32_t receiver; // VM address of the first argument (0 for a static method)
    int32_t ints[3];
    uint32_t ref;
    float f;
    double d;
    int64_t l;
    // Results the next call returns.
    int32_t word;
    uint32_t ref_result;
    float float_result;
    int64_t long_result;
    int post_exception; // the call posts an exception and returns 0
};

#endif
