// The one error policy at the boundaries where the host runs code that may
// throw anything (plugin calls, thread bodies, one record of a loop): the
// exception is logged and goes no further. Internal, header-only.
#pragma once

#include "base/SharedLogger.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>

namespace qrn {

/// The parameter of a guarded line that names the operation and its object
/// ("starting plugin, guid: probe-a"); the host's log formatter prints it
/// after the text.
inline const std::string& guardedWhileParameter()
{
    static const std::string name("while");
    return name;
}

/// Inside a catch block: whether the exception being handled is a POCO or a
/// standard one, whose own text currentExceptionText() gives.
inline bool currentExceptionIsKnown() noexcept
{
    try
    {
        throw;
    }
    catch (const std::exception&)
    {
        return true;
    }
    catch (...)
    {
        return false;
    }
}

/// Inside a catch block: the text of the exception being handled, a POCO
/// exception's displayText(), a standard one's what(), otherwise "unknown
/// exception". The one place that tells the kinds apart.
inline std::string currentExceptionText()
{
    try
    {
        throw;
    }
    catch (const Poco::Exception& e)
    {
        return e.displayText();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

/// Runs `work`. An exception that leaves it, whatever it is, is logged at
/// `priority` and swallowed; returns whether `work` completed.
///
/// The line's text is the exception's own (displayText() of a POCO
/// exception, what() of a standard one), passed through `describe` when one
/// is given; for anything else it is "unknown exception while " + `what`
/// ("unknown exception" through `describe`). A `describe` that takes a
/// second argument, a bool, is told whether the exception was one of those
/// two kinds (true) or anything else (false), for a caller whose line for
/// the unknown kind is worded apart. `what` names the operation and
/// its object (a string literal or a std::string, turned into text only when
/// there is a line to log) and travels with every line as its "while"
/// parameter. The line carries the caller's file and line.
template <typename What, typename Work, typename Describe = std::nullptr_t>
bool guarded(Poco::Message::Priority priority, const What& what, Work&& work, Describe describe = nullptr,
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept
{
    constexpr bool described = !std::is_same_v<Describe, std::nullptr_t>;
    std::string text;
    bool known = true;
    try
    {
        work();
        return true;
    }
    catch (...)
    {
        known = currentExceptionIsKnown();
        text = known       ? currentExceptionText()
               : described ? std::string("unknown exception")
                           : "unknown exception while " + std::string(what);
    }
    try
    {
        Poco::Logger& log = logger();
        if (log.getLevel() >= priority)
        {
            if constexpr (std::is_invocable_v<Describe&, const std::string&, bool>)
                text = describe(text, known);
            else if constexpr (described)
                text = describe(text);
            Poco::Message message(log.name(), text, priority, file, line);
            message.set(guardedWhileParameter(), std::string(what));
            log.log(message);
        }
    }
    catch (...)
    {
        // Logging failed (out of memory): nothing more can be said.
    }
    return false;
}

} // namespace qrn
