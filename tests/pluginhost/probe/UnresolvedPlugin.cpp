// A plugin library with all five entry points whose "PluginLoad" needs a
// function that nothing defines. Bound lazily, it would load, be filed and
// end the process when "PluginLoad" runs.
#include "ProbeJournal.h"

#include <quarn/PluginManager.h>

extern "C" void quarnProbeMissingFunction();

QRN_PLUGIN_ENTRY void PluginLoad()
{
    qrn::probe::record("unresolved", 0, "PluginLoad");
    quarnProbeMissingFunction();
}

QRN_PLUGIN_ENTRY void PluginUnLoad()
{
}

QRN_PLUGIN_ENTRY std::int32_t PluginType()
{
    return 1;
}

QRN_PLUGIN_ENTRY const char* PluginName()
{
    return "unresolved";
}

QRN_PLUGIN_ENTRY const char* PluginGuid()
{
    return "unresolved";
}
