#include "base/SignalName.h"

#include <cstring>

namespace qrn {

std::string signalName(int sig, const char* unnamed)
{
    // glibc's own table: every signal it knows, real-time ones aside.
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : unnamed + std::to_string(sig);
}

} // namespace qrn
