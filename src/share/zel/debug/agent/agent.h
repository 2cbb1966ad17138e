// What the agent's sources share: tracing, the one-time start-up and the natives'
// declarations. The slots of the objects it fills and the exceptions it posts are in
// vm/classlib.h.
#ifndef AGENT_H
#define AGENT_H

#include "natives.h"
#include "startup.h"
#include "tracing.h"
#include "vm/classlib.h"
#include "vm/services.h"

#endif
