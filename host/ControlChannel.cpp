#include "ControlChannel.h"

#include "base/Guarded.h"

namespace qrn {

std::string answerControlBytes(const std::string& bytes, bool timedOut, const ControlHandler& handler)
{
    const std::size_t newline = bytes.find('\n');
    std::string line = bytes.substr(0, newline);
    if (newline == std::string::npos)
    {
        // A peer that ended its sending half has said all it will: what it
        // sent is its request. One that holds the line open is cut off.
        if (bytes.size() >= maxControlLine)
            return controlReplyLine(
                {ControlOutcome::invalid, "a request takes less than " + std::to_string(maxControlLine) + " bytes"});
        if (timedOut)
            return controlReplyLine(
                {ControlOutcome::invalid, (bytes.empty() ? "no request within " : "no whole request line within ") +
                                              std::to_string(ControlChannel::peerDeadline.count()) + " s"});
    }
    std::string problem;
    const std::optional<ControlRequest> request = parseControlRequest(line, problem);
    if (!request)
        return controlReplyLine({ControlOutcome::invalid, problem});
    try
    {
        return controlReplyLine(handler(*request));
    }
    catch (const std::exception&)
    {
        return controlReplyLine({ControlOutcome::failed, currentExceptionText()});
    }
}

} // namespace qrn
