// A library named like a plugin that exports none of the five entry points.
#include "ProbeJournal.h"

extern "C" __attribute__((visibility("default"))) int quarnBareProbe()
{
    qrn::probe::record("bare", 0, "called");
    return 1;
}
