// What both platforms do with a secret read from a file.
#include "TakenEnvironment.h"

#include <Poco/Exception.h>

#include <algorithm>

namespace qrn {

std::string secretOfFile(std::string content, const std::string& path, std::size_t maxBytes)
{
    // An editor's last line ending is no part of the password.
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    if (!content.empty() && content.back() == '\r')
        content.pop_back();
    if (content.size() > maxBytes)
    {
        std::fill(content.begin(), content.end(), '\0');
        throw Poco::DataFormatException(path + " holds more than " + std::to_string(maxBytes) + " bytes");
    }
    return content;
}

} // namespace qrn
