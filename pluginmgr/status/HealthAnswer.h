// What the live and ready routes answer, from the supervisor's health:
// apart from the routes, so that each answer can be checked on a health made
// up for it.
#pragma once

#include <quarn/MSRecords.h>

#include <string>

namespace qrn {

/// Which of the two an orchestrator asks.
enum class HealthQuestion
{
    live,
    ready,
};

/// A route's reply: its HTTP status and its JSON body.
struct HealthAnswer
{
    int status = 0;
    std::string body;
};

/// 200 when `health` answers yes to `question`, 503 when not; the body is
/// the same for both questions, {"live":BOOL,"ready":BOOL,"reasons":[...]}.
HealthAnswer healthAnswer(const MSHealth& health, HealthQuestion question);

} // namespace qrn
