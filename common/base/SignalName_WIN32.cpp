#include "base/SignalName.h"

#include <csignal>

namespace qrn {

std::string signalName(int sig, const char* unnamed)
{
    if (sig == SIGINT)
        return "SIGINT";
    if (sig == SIGTERM)
        return "SIGTERM";
    return unnamed + std::to_string(sig);
}

} // namespace qrn
