/*
 * Turns a signal's number or name, in any case, into its number, leaving names to the platform's
 * signalOfBareName.
 */
#include "base/SignalName.h"

#include <cctype>

namespace qrn {

int signalNumber(const std::string& name)
{
    // Longer than any name, and a number this long would overflow.
    if (name.empty() || name.size() > 12)
        return 0;
    if (std::isdigit(static_cast<unsigned char>(name[0])))
    {
        int sig = 0;
        for (char c : name)
        {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return 0;
            sig = sig * 10 + (c - '0');
            // Checked at each digit, so sig cannot overflow: with an end of 65, "70" gives 0.
            if (sig >= signalNumberEnd())
                return 0;
        }
        return sig;
    }
    std::string upper;
    for (char c : name)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "sigterm" and "term" both look up "TERM".
    return signalOfBareName(upper.compare(0, 3, "SIG") == 0 ? upper.substr(3) : upper);
}

} // namespace qrn
