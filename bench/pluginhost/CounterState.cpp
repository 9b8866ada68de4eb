/*
 * Keeps the one set of counters that plugin and benchmark program share, created at first use, and
 * binds threads to cores.
 */
#include "CounterState.h"

#include <pthread.h>
#include <sched.h>

namespace qrn::bench {

CounterState& counterState()
{
    static CounterState* state = new CounterState; // outlives every plugin object
    return *state;
}

bool pinCallingThread(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

} // namespace qrn::bench
