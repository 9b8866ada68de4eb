#include "LogFormatter.h"

#include "base/Guarded.h"

#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include <string_view>

namespace qrn {

namespace {

const char* priorityName(Poco::Message::Priority p)
{
    static const char* const names[] = {"",       "Fatal",       "Critical", "Error", "Warning",
                                        "Notice", "Information", "Debug",    "Trace"};
    const int i = static_cast<int>(p);
    return i >= 1 && i <= 8 ? names[i] : "";
}

// The file name of a source path as __FILE__ gives it, either separator.
// Poco::Path would parse the whole path into a list of folders for every
// line logged.
std::string_view baseName(const char* path)
{
    if (!path)
        return {};
    const std::string_view full(path);
    const auto slash = full.find_last_of("/\\");
    return slash == std::string_view::npos ? full : full.substr(slash + 1);
}

} // namespace

int LogFormatter::syslogPriority(Poco::Message::Priority p)
{
    // POCO has no emergency or alert; its fatal is the last line of a host
    // that cannot go on, which syslog calls critical, as POCO's own critical.
    switch (p)
    {
    case Poco::Message::PRIO_FATAL:
    case Poco::Message::PRIO_CRITICAL:
        return 2;
    case Poco::Message::PRIO_ERROR:
        return 3;
    case Poco::Message::PRIO_WARNING:
        return 4;
    case Poco::Message::PRIO_NOTICE:
        return 5;
    case Poco::Message::PRIO_INFORMATION:
        return 6;
    default:
        return 7;
    }
}

void LogFormatter::format(const Poco::Message& msg, std::string& text)
{
    const std::string_view fileName = baseName(msg.getSourceFile());
    text.reserve(text.size() + fileName.size() + msg.getText().size() + 50);
    if (style_ == Style::Journal)
    {
        const char prefix[] = {'<', static_cast<char>('0' + syslogPriority(msg.getPriority())), '>'};
        text.append(prefix, sizeof prefix);
    }
    else
        appendTime(msg, text);
    text += priorityName(msg.getPriority());
    text += ' ';
    text += fileName;
    text += ':';
    text += std::to_string(msg.getSourceLine());
    text += ' ';
    text += msg.getText();
    // What the host was doing when it caught the exception this line tells
    // of ("starting plugin, guid: probe-a"): the text stays the exception's
    // own, the operation and its object follow it.
    if (msg.has(guardedWhileParameter()))
    {
        text += " [while ";
        text += msg.get(guardedWhileParameter());
        text += ']';
    }
}

// "YYYY-MM-DD HH:MM:SS.mmm ".
void LogFormatter::appendTime(const Poco::Message& msg, std::string& text)
{
    const Poco::Timestamp& ts = msg.getTime();
    localTime_.append(ts.epochTime(), static_cast<int>((ts.epochMicroseconds() / 1000) % 1000), text);
    text += ' ';
}

} // namespace qrn
