#include "base/SignalName.h"

#include <csignal>

namespace qrn {

std::string signalName(int sig, const char* unnamed)
{
    if (sig == SIGINT)
        return "SIGINT";
    if (sig == SIGTERM)
        return "SIGTERM";
    return unnamed + std::to_string(sig);
}

namespace {

// The Linux numbers (x86 and Arm, the ones most programs are written for):
// Windows' headers define only a few signals, SIGABRT with a number of its
// own, so a settings file written for Linux is read with this table instead.
struct NamedSignal
{
    const char* name;
    int number;
};
constexpr NamedSignal linuxSignals[] = {
    {"HUP", 1},   {"INT", 2},     {"QUIT", 3},  {"ILL", 4},    {"TRAP", 5},  {"ABRT", 6},  {"BUS", 7},   {"FPE", 8},
    {"KILL", 9},  {"USR1", 10},   {"SEGV", 11}, {"USR2", 12},  {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}, {"STKFLT", 16},
    {"CHLD", 17}, {"CONT", 18},   {"STOP", 19}, {"TSTP", 20},  {"TTIN", 21}, {"TTOU", 22}, {"URG", 23},  {"XCPU", 24},
    {"XFSZ", 25}, {"VTALRM", 26}, {"PROF", 27}, {"WINCH", 28}, {"IO", 29},   {"PWR", 30},  {"SYS", 31},
};

} // namespace

int signalOfBareName(const std::string& bare)
{
    for (const NamedSignal& known : linuxSignals)
        if (bare == known.name)
            return known.number;
    return 0;
}

int signalNumberEnd()
{
    // Linux's NSIG: the real-time signals run up to 64.
    return 65;
}

} // namespace qrn
