// The warning that may be due at any rate but goes out at most once a
// period: the log's one throttle under the name its first callers know it
// by. Internal to QuarnCommon.
#pragma once

#include "base/LogThrottle.h"

namespace qrn {

/// A LogThrottle of burst 1, asked through due() and heldBack().
using RareWarning = LogThrottle;

} // namespace qrn
