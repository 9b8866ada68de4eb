// The JSON status reply that every HTTP route of the host answers with.
#pragma once

#include <quarn/QuarnCommonExport.h>

#include <string>

/// Returns `{"code":<code>,"msg":"<message>"}`. The message is escaped so
/// the result is valid JSON for any input: quotes, backslashes and control
/// characters are escaped, and bytes that are not valid UTF-8 are replaced by
/// U+FFFD.
QRN_COMMON_API std::string makeJsonDefault(int code, std::string message);

namespace qrn {

/// Appends `text` to `out` as a quoted JSON string, with the escaping rules
/// of makeJsonDefault.
QRN_COMMON_API void appendJsonString(std::string& out, const std::string& text);

} // namespace qrn
