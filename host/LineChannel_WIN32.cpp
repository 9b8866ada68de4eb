/*
 * Answers false for every stream: systemd and its journal are Linux-only.
 */
#include "LineChannel.h"

namespace qrn {

bool writesToJournal(std::FILE*)
{
    return false;
}

} // namespace qrn
