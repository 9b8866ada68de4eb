#include "status/HealthAnswer.h"

#include "status/JsonObjectWriter.h"

namespace qrn {

HealthAnswer healthAnswer(const MSHealth& health, HealthQuestion question)
{
    // 503, not 500: the host works, and may well be ready a moment later
    // (a program that waits, one that is relaunched); every probe of
    // systemd, Docker and Kubernetes takes any other status than 2xx or 3xx
    // for "no".
    const bool yes = question == HealthQuestion::live ? health.live : health.ready;
    HealthAnswer answer;
    answer.status = yes ? 200 : 503;
    writeJsonObject(answer.body, [&health](JsonObjectWriter& o) {
        o.flag("live", health.live).flag("ready", health.ready).textList("reasons", health.reasons);
    });
    return answer;
}

} // namespace qrn
