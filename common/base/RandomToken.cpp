#include "base/RandomToken.h"

#include <Poco/RandomStream.h>

#include <stdexcept>

namespace qrn {

std::string randomToken()
{
    // Poco's random stream reads the system's source: /dev/random on Unix,
    // the crypto API on Windows.
    unsigned char bytes[32];
    Poco::RandomInputStream random;
    random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    if (random.gcount() != static_cast<std::streamsize>(sizeof bytes))
        throw std::runtime_error("no random bytes for the report token");
    static const char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes)
    {
        token += digits[b >> 4];
        token += digits[b & 0x0F];
    }
    return token;
}

} // namespace qrn
