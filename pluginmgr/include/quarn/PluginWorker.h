// The plugin SDK's worker thread, under the name plugins have always
// included. The class is qrn::MessageWorker, declared in MessageWorker.h;
// this header only includes it, so that a plugin's
//
//     #include <quarn/PluginWorker.h>
//
// (or a bare "PluginWorker.h") keeps compiling. New code may include
// <quarn/MessageWorker.h> directly.
//
// Header only.
#pragma once

#include <quarn/MessageWorker.h>
