#include "Logging.h"

namespace qrn {

std::string logName()
{
    return "Quarn";
}

} // namespace qrn
