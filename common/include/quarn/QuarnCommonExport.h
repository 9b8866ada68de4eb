// Symbol visibility for QuarnCommon. The library is built with hidden
// visibility, so only what is marked here is reachable from the host and the
// plugins.
#pragma once

#if defined(_WIN32)
#if defined(QUARN_COMMON_EXPORTS)
#define QRN_COMMON_API __declspec(dllexport)
#else
#define QRN_COMMON_API __declspec(dllimport)
#endif
#else
#define QRN_COMMON_API __attribute__((visibility("default")))
#endif
