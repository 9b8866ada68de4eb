#include <quarn/Logging.h>

namespace qrn {

std::string logName()
{
    return "Quarn";
}

} // namespace qrn
