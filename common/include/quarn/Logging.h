// The one logger name shared by the host, its libraries and the plugins.
#pragma once

#include <quarn/QuarnCommonExport.h>

#include <string>

namespace qrn {

/// Name of the logger every part of the system writes to, through
/// `Poco::Logger::get(qrn::logName())`. Where the lines end up (channel,
/// pattern, level) is decided by the host program.
QRN_COMMON_API std::string logName();

} // namespace qrn
