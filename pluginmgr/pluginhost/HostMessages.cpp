#include "pluginhost/HostMessages.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <sstream>

namespace qrn {

std::string responsivenessMessage(const MSResponsivenessChange& change)
{
    if (change.guids.empty())
        return {};
    // One message for all the guids: it takes one place in the bus's bounded
    // queue, however many guids the program reports.
    Poco::JSON::Object message(Poco::JSON_PRESERVE_KEY_ORDER);
    message.set("from", std::string(hostMessageSender));
    Poco::JSON::Array::Ptr to = new Poco::JSON::Array;
    for (const std::string& guid : change.guids)
        to->add(guid);
    message.set("to", to);
    message.set("event", std::string(change.responsive ? "microservice.responsive" : "microservice.unresponsive"));
    message.set("program", change.program);
    message.set("guid", change.guids.front());
    message.set("lapses", change.lapses);
    message.set("reason", change.responsive ? std::string() : change.reason);
    std::ostringstream text;
    message.stringify(text);
    return text.str();
}

} // namespace qrn
