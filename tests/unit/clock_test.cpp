// The clock's arithmetic with chosen instants, and the real clock only for what holds
// whatever the machine is doing.
#include "clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::uint64_t TICKS_PER_MS = 10'000;
// A realistic Windows file time (late 2026), so the subtraction works on large values.
constexpr std::uint64_t SOME_INSTANT = 134'000'000'000'000'000;

struct ReadingCase {
    const char* name;
    std::uint64_t start;
    std::uint64_t now;
    std::int32_t reading;
};

const ReadingCase reading_cases[] = {
    {"no time passed", SOME_INSTANT, SOME_INSTANT, 0},
    {"just under 1 ms truncates to 0", SOME_INSTANT, SOME_INSTANT + TICKS_PER_MS - 1, 0},
    {"exactly 1 ms", SOME_INSTANT, SOME_INSTANT + TICKS_PER_MS, 1},
    {"just under 2 ms truncates to 1", SOME_INSTANT, SOME_INSTANT + 2 * TICKS_PER_MS - 1, 1},
    {"a typical run", SOME_INSTANT, SOME_INSTANT + 4'321 * TICKS_PER_MS + 9'999, 4'321},
    {"zero start instant", 0, 123 * TICKS_PER_MS, 123},
    {"largest positive reading", 0, 0x7fff'ffffull * TICKS_PER_MS, std::numeric_limits<std::int32_t>::max()},
    {"bit 31 set reads negative", 0, 0x8000'0000ull * TICKS_PER_MS, std::numeric_limits<std::int32_t>::min()},
    {"only the low 32 bits are kept", SOME_INSTANT, SOME_INSTANT + (0x1'0000'0000ull + 5) * TICKS_PER_MS, 5},
    {"unsigned subtraction across the 64-bit wrap", ~std::uint64_t{0} - TICKS_PER_MS + 1, TICKS_PER_MS, 2},
};

TEST(BenchClockReading, TruncatesToWholeMillisecondsAndKeepsTheLow32Bits)
{
    for (const ReadingCase& c : reading_cases) {
        EXPECT_EQ(bench_clock_reading(c.start, c.now), c.reading) << c.name;
    }
}

struct ElapsedCase {
    const char* name;
    std::int32_t start;
    std::int32_t end;
    std::int32_t elapsed;
};

constexpr std::int32_t INT32_LARGEST = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t INT32_SMALLEST = std::numeric_limits<std::int32_t>::min();

const ElapsedCase elapsed_cases[] = {
    {"equal readings", 1'234, 1'234, 0},
    {"ordinary", 3, 2'503, 2'500},
    {"across zero", -10, 5, 15},
    {"across the signed wrap", INT32_LARGEST, INT32_SMALLEST, 1},
    {"well across the signed wrap", INT32_LARGEST - 999, INT32_SMALLEST + 1'000, 2'000},
    {"end before start", 100, 40, -60},
};

TEST(BenchClockElapsed, SubtractsIn32BitArithmetic)
{
    for (const ElapsedCase& c : elapsed_cases) {
        EXPECT_EQ(bench_clock_elapsed(c.start, c.end), c.elapsed) << c.name;
    }
}

TEST(BenchClock, BackToBackReadingsNeverGoBackwards)
{
    // They are often equal: the reading only counts whole milliseconds.
    const std::int32_t first = bench_clock_ms();
    const std::int32_t second = bench_clock_ms();
    EXPECT_GE(bench_clock_elapsed(first, second), 0);
}

TEST(BenchClock, StartsCountingBeforeMain)
{
    // Had the start-up hook not run, the start instant would be 0 and the reading the
    // low 32 bits of the platform's whole clock: almost surely outside this window.
    const std::int32_t reading = bench_clock_ms();
    EXPECT_GE(reading, 0);
    EXPECT_LT(reading, 60 * 60 * 1000) << "more than an hour since start-up";
}

} // namespace
