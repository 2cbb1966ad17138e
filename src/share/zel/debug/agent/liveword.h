// Words that another thread may be writing while the agent reads them: a VM thread's frames
// and locals, and the agent's own index of loaded code, which one agent thread rebuilds while
// others read it.
#ifndef AGENT_LIVEWORD_H
#define AGENT_LIVEWORD_H

#include <stdint.h>

// One load that the compiler neither splits, repeats nor moves past a call. Relaxed: a plain
// load on every target.
static inline uint32_t liveWord(const uint32_t *at) {
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}

// The store that such a load may meet: one plain store on every target.
static inline void setLiveWord(uint32_t *at, uint32_t value) {
    __atomic_store_n(at, value, __ATOMIC_RELAXED);
}

#endif
