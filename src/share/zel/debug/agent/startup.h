// The one-time debug start-up, which the platform part supplies and every operation runs
// first.
#ifndef AGENT_STARTUP_H
#define AGENT_STARTUP_H

#include "tracing.h"

extern "C" {
AGENT_LOCAL_EXPORT void setDebugState(void);
}

#endif
