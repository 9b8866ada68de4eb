// Log lines from plugin code, without format strings.
//
// POCO's poco_information_f1 .. _f4 macros go through Poco::format, which is
// typed: each conversion accepts exactly one C++ type, and any other value
// prints as "[ERRFMT]" instead of its text (an unsigned short or a size_t for
// %d, a const char* for %s, a long long for %Ld on Linux). Which types match
// differs between Linux and Windows for the 64-bit ones. The calls below
// stream every value with operator<<, so there is no conversion to get wrong.
//
//     QRN_LOG_INFORMATION(guid, ": starting, microservice at ", ip, ':', port);
//
// Header only; needs Logging.h (Quarn::Common, which Quarn::Plugins brings).
#pragma once

#include <quarn/Logging.h>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace qrn {

namespace logDetail {

// One value as textOf() writes it. Small character types are numbers in
// practice (std::uint8_t is unsigned char), and a null C string would set
// the stream's badbit and lose the rest of the line.
template <typename T>
void put(std::ostream& out, const T& value)
{
    if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>)
        out << static_cast<int>(value);
    else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>)
        out << (value ? static_cast<const char*>(value) : "(null)");
    else
        out << value;
}

} // namespace logDetail

/// The values one after the other, each written with operator<<, nothing in
/// between. Numbers are written in the "C" locale whatever the global locale
/// is (no digit grouping), floating point with 6 significant digits, bool as
/// "true"/"false", char as the character, signed char and unsigned char
/// (std::int8_t, std::uint8_t) as numbers, a null `const char*` as "(null)".
/// Any type with an operator<< works; one without is a compile error.
template <typename... Args>
std::string textOf(const Args&... args)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::boolalpha;
    (logDetail::put(out, args), ...);
    return out.str();
}

/// Where a QRN_LOG line goes: the system's logger when it writes lines of
/// `priority`, else null. Made once per line, before any argument is
/// evaluated.
struct LogSite
{
    Poco::Logger* logger = nullptr;
    Poco::Message::Priority priority = Poco::Message::PRIO_INFORMATION;
};

/// The site for a line of `priority`: the logger named qrn::logName() if its
/// level lets such a line through. Never throws: a logger that cannot be
/// looked up writes nothing.
inline LogSite logSite(Poco::Message::Priority priority) noexcept
{
    LogSite site;
    site.priority = priority;
    try
    {
        Poco::Logger& logger = Poco::Logger::get(logName());
        if (logger.is(priority))
            site.logger = &logger;
    }
    catch (...)
    {
    }
    return site;
}

/// Writes textOf(args...) to `site`'s logger, tagged with `file` and `line`
/// (the host prints the file's base name and the line; `file` must stay valid
/// for the life of the process, as __FILE__ does). Nothing if the site has no
/// logger. Never throws, so it may be used in destructors and catch blocks: a
/// line whose text cannot be made, or whose channel throws, is lost.
template <typename... Args>
void logAt(const LogSite& site, const char* file, int line, const Args&... args) noexcept
{
    if (!site.logger)
        return;
    try
    {
        site.logger->log(Poco::Message(site.logger->name(), textOf(args...), site.priority, file, line));
    }
    catch (...)
    {
    }
}

/// The function form of QRN_LOG, for code that cannot use a macro: the
/// arguments are evaluated even when the level drops the line, and the line
/// carries no source file or line. Any thread; never throws.
template <typename... Args>
void logLine(Poco::Message::Priority priority, const Args&... args) noexcept
{
    logAt(logSite(priority), nullptr, 0, args...);
}

} // namespace qrn

/// Logs one line of `priority` (a Poco::Message::Priority) to the system's
/// logger, made of the remaining arguments (at least one) as textOf() writes
/// them, with this source file and line. The level is checked first: when it
/// drops the line, the arguments are not evaluated. Any thread; never throws.
/// One statement: put a semicolon after it.
#define QRN_LOG(priority, ...)                                                               \
    do                                                                                       \
    {                                                                                        \
        if (const ::qrn::LogSite qrnLogSite_ = ::qrn::logSite(priority); qrnLogSite_.logger) \
            ::qrn::logAt(qrnLogSite_, __FILE__, __LINE__, __VA_ARGS__);                      \
    } while (false)

/// QRN_LOG at error level.
#define QRN_LOG_ERROR(...) QRN_LOG(::Poco::Message::PRIO_ERROR, __VA_ARGS__)
/// QRN_LOG at warning level.
#define QRN_LOG_WARNING(...) QRN_LOG(::Poco::Message::PRIO_WARNING, __VA_ARGS__)
/// QRN_LOG at information level, the host's default level.
#define QRN_LOG_INFORMATION(...) QRN_LOG(::Poco::Message::PRIO_INFORMATION, __VA_ARGS__)
/// QRN_LOG at debug level: written only under `--log-level debug` or finer.
#define QRN_LOG_DEBUG(...) QRN_LOG(::Poco::Message::PRIO_DEBUG, __VA_ARGS__)
