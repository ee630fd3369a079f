// The little the program needs from the operating system, one implementation per
// platform, so that the run, the pass and the clock carry no platform conditionals.
#pragma once

#include <cstdint>

// The current wall-clock time as a count of 100-nanosecond units. Only differences are
// used, so each platform may count from its own fixed zero point.
std::uint64_t platform_time_100ns();

// Makes writes to standard output that cannot reach a reader fail quietly instead of
// ending the process, so the run still ends with status 0.
void platform_quiet_broken_pipe();
