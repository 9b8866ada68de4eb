#include "HostLogging.h"

#include "LineChannel.h"
#include "LogFormatter.h"

#include "base/LineWriter.h"
#include <quarn/Logging.h>

#include <Poco/AutoPtr.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

namespace qrn {

void setUpLogging(const std::string& level)
{
    // One line per message on stderr: time, priority, source file:line, text.
    // Under systemd, whose journal stamps each line itself, the time gives
    // way to the line's syslog priority.
    const auto style = writesToJournal(stderr) ? LogFormatter::Style::Journal : LogFormatter::Style::Timestamped;
    Poco::AutoPtr<LogFormatter> pattern(new LogFormatter(style));
    Poco::AutoPtr<LineChannel> console(new LineChannel);
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(pattern, console));
    Poco::Logger& logger = Poco::Logger::get(logName());
    logger.setChannel(channel);
    logger.setLevel(level);
    // Lines that a reader of stderr did not take in time are counted, and
    // the count is written where they would have been, as a line of the log.
    LineWriter::standardError().setDropNote([pattern](unsigned long long count) mutable {
        const Poco::Message note(logName(), std::to_string(count) + " lines dropped: stderr not read",
                                 Poco::Message::PRIO_WARNING, __FILE__, __LINE__);
        std::string line;
        pattern->format(note, line);
        return line + "\n";
    });
}

FlushStderrAtExit::~FlushStderrAtExit()
{
    LineWriter::standardError().flush(stderrFlushAtExit);
}

} // namespace qrn
