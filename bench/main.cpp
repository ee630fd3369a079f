// The benchmark run: announce the workload, time PASS_COUNT sieve passes, report the
// count and the elapsed milliseconds, then wait for one character before ending.
#include <array>
#include <cstdint>
#include <cstdio>

#include "clock.hpp"
#include "platform.hpp"
#include "sieve.hpp"

namespace {

// The build passes the workload's size in, so that the performance study can check that
// the reported time grows with it; every program it delivers runs 50000 passes.
constexpr std::int32_t PASS_COUNT = BENCH_PASS_COUNT;

} // namespace

int main()
{
    platform_quiet_broken_pipe();

    // Each line leaves as one write: some C libraries format printf a character at a time
    // and, on an unbuffered console, write each one alone, so a console would be drawn
    // piece by piece and the result would lag behind the clock. Fully buffered output
    // gathers the line, and the flush after it sends the line at once, so that a console,
    // a pipe or a file sees the header before the passes start and the result before the
    // wait. Failed writes are ignored: the run has nothing useful to do about them.
    static char line_buffer[256];
    std::setvbuf(stdout, line_buffer, _IOFBF, sizeof line_buffer);
    std::printf("%d iterations\n", PASS_COUNT);
    std::fflush(stdout);

    // One array for the whole run, in automatic storage, in place before the first
    // reading so that nothing but the passes is timed.
    std::array<std::uint8_t, FLAG_COUNT> flags{};
    std::int32_t count = 0;

    const std::int32_t start = bench_clock_ms();
    for (std::int32_t pass = 0; pass < PASS_COUNT; ++pass) {
        count = count_primes_pass(flags);
    }
    const std::int32_t end = bench_clock_ms();

    // long is 64 bits on Linux and 32 on Windows; "%ld" needs a long either way.
    std::printf("%d primes in %ld ms.\n", count, static_cast<long>(bench_clock_elapsed(start, end)));
    std::fflush(stdout);

    // End of input or a read error ends the wait just as a character does.
    std::getchar();
    return 0;
}
