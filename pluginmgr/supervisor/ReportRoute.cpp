#include "supervisor/ReportRoute.h"

#include "base/Guarded.h"
#include "supervisor/LaunchTokens.h"
#include "supervisor/ReportTable.h"

#include <quarn/MSManager.h>
#include <quarn/MSNotification.h>

#include <quarn/JsonReply.h>
#include <quarn/NotificationCenter.h>
#include <quarn/ThreadPool.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <tuple>

namespace qrn {

namespace {

void reply(Poco::Net::HTTPServerResponse& response, int code, const std::string& message)
{
    const std::string body = makeJsonDefault(code, message);
    response.send() << body;
}

// Formatted stream extraction: leading blanks skipped, reading stops at the
// first character that cannot continue the number.
template <typename T>
bool readNumber(const std::string& text, T& value)
{
    std::istringstream in(text);
    value = 0;
    in >> value;
    return !in.fail();
}

// The longest guid and ip a report may carry, in bytes. A guid is a UUID
// (36) in practice, and an IPv6 address with a zone id fits.
constexpr std::size_t maxReportedText = 64;

// Empty when `value` may be kept as the parameter `name` of a record;
// otherwise the reply that refuses it, and in `detail` what the error line
// adds. A control byte has no business in an address or a guid, and each of
// them ends up in log lines.
std::string textRefusal(const char* name, const std::string& value, std::string& detail)
{
    if (value.size() > maxReportedText)
    {
        detail = std::to_string(value.size()) + " bytes, at most " + std::to_string(maxReportedText);
        return std::string("parameter ") + name + " too long";
    }
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F)
        {
            char text[48];
            std::snprintf(text, sizeof text, "control byte 0x%02X at offset %u", static_cast<unsigned>(c),
                          static_cast<unsigned>(i));
            detail = text;
            return std::string("parameter ") + name + " invalid";
        }
    }
    return std::string();
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether the field name text[begin, end) of a query reads as "token" once
// decoded, in any letter case: a client that gets the letter case wrong must
// not have its secret logged either. A name that cannot be decoded counts as
// one, for the same reason.
bool namesToken(const std::string& text, std::size_t begin, std::size_t end)
{
    static const char word[] = "token";
    // Five characters, each of them plain or "%XX".
    if (end - begin < 5 || end - begin > 15)
        return false;
    std::size_t n = 0;
    for (std::size_t i = begin; i < end; ++i, ++n)
    {
        char c = text[i];
        if (c == '%')
        {
            const int hi = end - i > 2 ? hexValue(text[i + 1]) : -1;
            const int lo = end - i > 2 ? hexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return true;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (n >= 5 || (c | 0x20) != word[n])
            return false;
    }
    return n == 5;
}

// `uri` with the value of every token field of its query replaced by "***".
std::string withTokenHidden(const std::string& uri)
{
    const std::size_t query = uri.find('?');
    if (query == std::string::npos)
        return uri;
    const std::size_t end = std::min(uri.find('#', query + 1), uri.size());
    std::string out;
    std::size_t copied = 0;
    for (std::size_t pos = query + 1; pos < end;)
    {
        const std::size_t amp = std::min(uri.find('&', pos), end);
        // Looked for within the field only: a query of many fields without
        // '=' must not cost a scan to its end for each of them.
        const auto field = uri.begin() + static_cast<std::ptrdiff_t>(pos);
        const std::size_t eq = pos + static_cast<std::size_t>(
                                         std::find(field, uri.begin() + static_cast<std::ptrdiff_t>(amp), '=') - field);
        if (eq < amp && namesToken(uri, pos, eq))
        {
            out.append(uri, copied, eq + 1 - copied);
            out += "***";
            copied = amp;
        }
        pos = amp + 1;
    }
    if (copied == 0)
        return uri;
    out.append(uri, copied, std::string::npos);
    return out;
}

// Whether `given` equals `expected`, in a time that depends on the length of
// `expected` only: timing refusals tells a client nothing about how much of
// its guess was right.
bool sameSecret(const std::string& given, const std::string& expected)
{
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
}

// Logs the refusal line `makeText()` returns, unless `lines` holds it back;
// a line let through says how many refusals it stands for.
#define QRN_REFUSAL_LINE(lines, makeText) logThrottledError(logger(), lines, "refused", makeText, __FILE__, __LINE__)

} // namespace

// The reports waiting to be posted.
//
// Posting a report restarts the plugin of its guid, which takes far longer
// than answering the report. With a pool job per report, a client reporting
// in a loop queued restarts faster than they ran, and the plugin went on
// being restarted long after the reports had stopped, with addresses long
// replaced. So each guid has at most one job, queued or running, and a slot
// with the values of its latest report not yet posted: a report that finds
// a job for its guid only replaces the slot's values. The job posts the slot
// and, when a report filled it again meanwhile, queues itself once more
// (behind the jobs of other guids) to post that too. Reports that come
// slower than their restarts are each posted; a burst is posted as the
// restarts that fit in it plus one with its last values, and the last
// notification of a guid always carries its last report.
struct ReportRoute::Posts
{
    struct Slot
    {
        std::string ip;
        unsigned short port = 0;
        int type = 0;
        bool filled = false; ///< holds values not yet posted
    };

    Mutex slotMutex;
    /// An entry exists while a job for its guid is queued or running. The
    /// records of guids without a plugin make room for new ones, so their
    /// entries are bounded on their own (mayQueue): a pool held up by a
    /// plugin's start must not let a flood of new guids queue without end.
    std::unordered_map<std::string, Slot> slots QRN_GUARDED_BY(slotMutex);

    /// Queues the job of `guid`. When the pool cannot take it, the guid's
    /// entry goes, so that its next report schedules anew, and the failure
    /// is thrown.
    static void schedule(const std::shared_ptr<Posts>& posts, const std::string& guid)
    {
        try
        {
            ThreadPool::defaultPool().start([posts, guid] { run(posts, guid); });
        }
        catch (...)
        {
            MutexLock lock(posts->slotMutex);
            posts->slots.erase(guid);
            throw;
        }
    }

    static void run(const std::shared_ptr<Posts>& posts, const std::string& guid)
    {
        Slot taken;
        {
            MutexLock lock(posts->slotMutex);
            const auto it = posts->slots.find(guid);
            if (it == posts->slots.end())
                return;
            taken.ip = std::move(it->second.ip);
            taken.port = it->second.port;
            taken.type = it->second.type;
            taken.filled = it->second.filled;
            it->second.filled = false;
        }
        try
        {
            if (taken.filled)
                post(guid, taken);
        }
        catch (...)
        {
            // An observer that throws must not leave the entry behind: the
            // guid would never be posted again.
            handOn(posts, guid);
            throw;
        }
        handOn(posts, guid);
    }

    static void post(const std::string& guid, const Slot& slot)
    {
        Poco::AutoPtr<MSNotification> notification(new MSNotification);
        notification->setIp(slot.ip);
        notification->setPort(slot.port);
        notification->setType(slot.type);
        notification->setGuid(guid);
        NotificationCenter::defaultCenter().postNotification(notification.cast<Poco::Notification>());
    }

    /// After a post: queues the job again when a report came meanwhile,
    /// else ends the guid's entry.
    static void handOn(const std::shared_ptr<Posts>& posts, const std::string& guid)
    {
        {
            MutexLock lock(posts->slotMutex);
            const auto it = posts->slots.find(guid);
            if (it == posts->slots.end())
                return;
            if (!it->second.filled)
            {
                posts->slots.erase(it);
                return;
            }
        }
        guarded(
            Poco::Message::PRIO_CRITICAL, "posting the report of a microservice", [&] { schedule(posts, guid); },
            [&](const std::string& text) {
                const std::string line = "report of guid " + logText(guid) + " not posted";
                return text == "unknown exception" ? line : line + ": " + text;
            });
    }
};

ReportRoute::ReportRoute(ReportTable& table_, LaunchTokens& tokens_)
    : table(table_), tokens(tokens_), posts(std::make_shared<Posts>())
{
}

ReportRoute::~ReportRoute() = default;

void ReportRoute::setToken(std::string token_)
{
    MutexLock lock(tokenMutex);
    token = std::move(token_);
}

ReportRoute::Sender ReportRoute::senderOf(const std::unordered_map<std::string, std::string>& params)
{
    Sender sender;
    const auto it = params.find("token");
    {
        MutexLock lock(tokenMutex);
        if (token.empty())
        {
            // Without launch tokens every report is accepted, as it always
            // was; with them, one with a token must carry a live one: a
            // launch that has exited names no program any more.
            sender.accepted = !tokens.enabled() || it == params.end() || it->second.empty();
        }
        else
            sender.accepted = it != params.end() && sameSecret(it->second, token);
    }
    if (sender.accepted || !tokens.enabled() || it == params.end())
        return sender;
    sender.launch = tokens.launchOf(it->second);
    sender.accepted = sender.launch != nullptr;
    return sender;
}

bool ReportRoute::mayReport(const Sender& sender, const std::string& guid, Poco::Net::HTTPServerResponse& response,
                            bool& bound)
{
    bound = false;
    std::string holder;
    if (sender.launch)
    {
        const LaunchTokens::Claim claim = tokens.claim(guid, sender.launch);
        using Outcome = LaunchTokens::Claim::Outcome;
        switch (claim.outcome)
        {
        case Outcome::held:
            return true;
        case Outcome::bound:
            bound = true;
            return true;
        case Outcome::taken:
            holder = claim.holder;
            break;
        case Outcome::full:
            QRN_REFUSAL_LINE(boundLines, [&] {
                return "too many guids held: " + std::to_string(MSManager::maxMicroservices) +
                       " held by microservices, report of guid " + logText(guid) + " by microservice " +
                       sender.launch->program + " refused";
            });
            reply(response, -1, "too many microservices");
            return false;
        case Outcome::retired:
            // Its process exited between the token's check and now.
            QRN_REFUSAL_LINE(tokenLines, [] { return std::string("token invalid, report refused"); });
            reply(response, -1, "token invalid");
            return false;
        }
    }
    else
    {
        holder = tokens.holderOf(guid);
        if (holder.empty())
            return true;
    }
    QRN_REFUSAL_LINE(heldLines, [&] {
        const std::string by =
            sender.launch ? "microservice " + sender.launch->program : std::string("a reporter without a launch token");
        return "report of guid " + logText(guid) + " by " + by + " refused: the guid is held by microservice " + holder;
    });
    reply(response, -1, "guid held by another microservice");
    return false;
}

bool ReportRoute::mayQueue(const std::string& guid)
{
    MutexLock lock(posts->slotMutex);
    return posts->slots.size() < MSManager::maxMicroservices || posts->slots.count(guid) != 0;
}

bool ReportRoute::fill(const std::string& guid, const std::string& ip, unsigned short port, int type)
{
    MutexLock lock(posts->slotMutex);
    const auto inserted = posts->slots.try_emplace(guid);
    Posts::Slot& slot = inserted.first->second;
    slot.ip = ip;
    slot.port = port;
    slot.type = type;
    slot.filled = true;
    return inserted.second;
}

bool ReportRoute::read(const std::unordered_map<std::string, std::string>& params,
                       Poco::Net::HTTPServerResponse& response, Report& report)
{
    static const char* const required[] = {"ip", "port", "type", "guid"};
    for (const char* name : required)
    {
        if (params.find(name) == params.end())
        {
            reply(response, -1, std::string("parameter ") + name + " must specified");
            return false;
        }
    }
    report.ip = params.at("ip");
    const std::string portText = params.at("port");
    const std::string typeText = params.at("type");
    report.guid = params.at("guid");

    if (!readNumber(portText, report.port))
    {
        QRN_REFUSAL_LINE(portLines, [&] { return "port number invalid: " + logText(portText); });
        reply(response, -1, "port number invalid");
        return false;
    }
    if (!readNumber(typeText, report.type))
    {
        QRN_REFUSAL_LINE(typeLines, [&] { return "type number invalid: " + logText(typeText); });
        reply(response, -1, "type number invalid");
        return false;
    }

    const std::pair<const char*, const std::string*> texts[] = {{"ip", &report.ip}, {"guid", &report.guid}};
    for (const auto& text : texts)
    {
        std::string detail;
        const std::string refusal = textRefusal(text.first, *text.second, detail);
        if (!refusal.empty())
        {
            QRN_REFUSAL_LINE(textLines, [&] { return refusal + ": " + detail; });
            reply(response, -1, refusal);
            return false;
        }
    }
    return true;
}

void ReportRoute::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                         const std::unordered_map<std::string, std::string>& params)
{
    // First, before any line: a reporter without the token learns nothing
    // of what the route would make of its report, and a flood of such
    // reports costs the log one line a second, not one a report.
    const Sender sender = senderOf(params);
    if (!sender.accepted)
    {
        QRN_REFUSAL_LINE(tokenLines, [] { return std::string("token invalid, report refused"); });
        reply(response, -1, "token invalid");
        return;
    }

    // Every report logs this line, so it is built by plain concatenation:
    // Poco::format parses its format string on every call.
    poco_information(logger(), "report recieved: " + logText(withTokenHidden(request.getURI())));

    Report report;
    if (!read(params, response, report))
        return;
    const std::string& guid = report.guid;
    const std::string& ip = report.ip;
    const unsigned short reportedPort = report.port;
    const int type = report.type;

    // Nothing is asked of the launches' table while launch tokens are off:
    // no launch holds a guid then.
    bool bound = false;
    if (tokens.enabled() && !mayReport(sender, guid, response, bound))
        return;

    const ReportTable::Filing filing = table.file(guid, ip, reportedPort, type, *this);
    if (bound && (filing == ReportTable::Filing::tableFull || filing == ReportTable::Filing::tooManyWaiting))
        tokens.unclaim(guid, *sender.launch);
    if (filing == ReportTable::Filing::tableFull)
    {
        QRN_REFUSAL_LINE(tooManyLines, [] {
            return "too many microservices: " + std::to_string(MSManager::maxMicroservices) +
                   " recorded, report of a new guid refused";
        });
        reply(response, -1, "too many microservices");
        return;
    }
    if (filing == ReportTable::Filing::tooManyWaiting)
    {
        QRN_REFUSAL_LINE(waitingLines, [] {
            return "too many reports waiting: " + std::to_string(MSManager::maxMicroservices) +
                   " guids wait to be posted, report of a guid without a plugin refused";
        });
        reply(response, -1, "too many reports waiting");
        return;
    }
    // Filed before the post is scheduled, which may throw: the record
    // holds the report already.
    if (sender.launch)
        tokens.accepted(sender.launch, guid, ip, reportedPort);
    if (filing == ReportTable::Filing::schedule)
        Posts::schedule(posts, guid);

    // POCO's debug macros are compiled out of release builds.
    if (logger().debug())
        logger().debug("report accepted: guid " + logText(guid) + ", ip " + logText(ip) + ", port " +
                           std::to_string(reportedPort) + ", type " + std::to_string(type),
                       __FILE__, __LINE__);
    reply(response, 0, "success");
}

} // namespace qrn
