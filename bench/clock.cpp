// The clock's process-wide start instant and the hook that sets it before main.
#include "clock.hpp"

#include "platform.hpp"

namespace {

// Written once by bench_clock_init during start-up, only read afterwards.
std::uint64_t start_instant = 0;

// Dynamic initialisation of a namespace-scope object is the portable start-up hook: it
// runs before main, and this file is always linked because main reads the clock.
const bool clock_started = (bench_clock_init(), true);

} // namespace

void bench_clock_init()
{
    start_instant = platform_time_100ns();
}

std::int32_t bench_clock_ms()
{
    return bench_clock_reading(start_instant, platform_time_100ns());
}
