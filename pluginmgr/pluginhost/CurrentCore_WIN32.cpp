/*
 * Asks Windows, whose call reports no failure, so -1 never occurs.
 */
#include "pluginhost/CurrentCore.h"

#include <windows.h>

namespace qrn {

int currentCore() noexcept
{
    return static_cast<int>(::GetCurrentProcessorNumber());
}

} // namespace qrn
