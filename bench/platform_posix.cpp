// POSIX side of the platform layer.
#include "platform.hpp"

#include <csignal>
#include <ctime>

std::uint64_t platform_time_100ns()
{
    timespec now{};
    // Wall-clock time on purpose: the benchmark reports calendar time elapsed, including
    // any time the process spends descheduled. CLOCK_REALTIME cannot fail here.
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 10'000'000u
        + static_cast<std::uint64_t>(now.tv_nsec) / 100u;
}

void platform_quiet_broken_pipe()
{
    // Without this a reader that goes away before the result line kills us with SIGPIPE;
    // with it the write just fails with EPIPE, which the run ignores.
    std::signal(SIGPIPE, SIG_IGN);
}
