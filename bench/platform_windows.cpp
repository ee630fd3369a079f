// Windows side of the platform layer.
#include "platform.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

std::uint64_t platform_time_100ns()
{
    // A FILETIME already counts 100-nanosecond units (since 1601).
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

void platform_quiet_broken_pipe()
{
    // Windows raises no signal for a closed pipe: the write simply fails.
}
