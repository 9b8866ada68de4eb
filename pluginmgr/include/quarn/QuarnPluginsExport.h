// Symbol visibility for QuarnPlugins: the library is built with hidden
// visibility, and QRN_PLUGINS_API marks the exported interface.
#pragma once

#if defined(_WIN32)
#if defined(QUARN_PLUGINS_EXPORTS)
#define QRN_PLUGINS_API __declspec(dllexport)
#else
#define QRN_PLUGINS_API __declspec(dllimport)
#endif
#else
#define QRN_PLUGINS_API __attribute__((visibility("default")))
#endif
