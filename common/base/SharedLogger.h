// The logger every part of the host writes to, looked up once.
// Internal, header-only: each library keeps its own cached reference to the
// one logger POCO holds under logName().
#pragma once

#include <quarn/Logging.h>

#include <Poco/Logger.h>

namespace qrn {

/// Poco::Logger::get(logName()), looked up on the first call only: the
/// lookup takes POCO's logger-registry lock, which a busy line should not
/// wait for. Log through POCO's macros (poco_error_f2(logger(), ...)), which
/// build the text only when the level lets the line out and carry the
/// caller's file and line. Any thread.
inline Poco::Logger& logger()
{
    static Poco::Logger& instance = Poco::Logger::get(logName());
    return instance;
}

} // namespace qrn
