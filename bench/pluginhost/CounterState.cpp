#include "CounterState.h"

namespace qrn::bench {

CounterState& counterState()
{
    static CounterState* state = new CounterState; // outlives every plugin object
    return *state;
}

} // namespace qrn::bench
