#include "base/SignalName.h"

#include <csignal>
#include <cstring>

namespace qrn {

std::string signalName(int sig, const char* unnamed)
{
    // glibc's own table: every signal it knows, real-time ones aside.
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : unnamed + std::to_string(sig);
}

int signalOfBareName(const std::string& bare)
{
    // The table signalName reads, so that every name it gives reads back.
    for (int sig = 1; sig < NSIG; ++sig)
    {
        const char* abbrev = ::sigabbrev_np(sig);
        if (abbrev && bare == abbrev)
            return sig;
    }
    return 0;
}

int signalNumberEnd()
{
    return NSIG;
}

} // namespace qrn
