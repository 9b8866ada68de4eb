// What the readers of a program file's headers (ELF on Linux, PE on
// Windows) share: how a field's value is written in what they report, and
// how a damaged file unwinds the walk to the reader's entry, which files it.
// Private to the plugin host.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace qrn::imagefile {

inline std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

inline std::string decimal(std::uint64_t value)
{
    return std::to_string(static_cast<unsigned long long>(value));
}

/// Thrown by damaged(): what is wrong with the file.
struct Damage
{
    std::string what;
};

[[noreturn]] inline void damaged(std::string what)
{
    throw Damage{std::move(what)};
}

} // namespace qrn::imagefile
