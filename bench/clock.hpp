// Elapsed-time clock: whole milliseconds of wall-clock time since the program started.
#pragma once

#include <cstdint>

// Captures the start instant. A start-up hook in clock.cpp calls it before main; nothing
// else should.
void bench_clock_init();

// Whole milliseconds since the start instant, as a signed 32-bit reading.
std::int32_t bench_clock_ms();

// The arithmetic behind a reading, apart from the time source so that it can be checked
// with chosen instants: both instants in 100-ns units, the difference taken and divided
// in unsigned 64 bits (so it truncates), then only the low 32 bits kept.
constexpr std::int32_t bench_clock_reading(std::uint64_t start, std::uint64_t now)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>((now - start) / 10'000u));
}

// End minus start in 32-bit arithmetic. It is done unsigned and converted back so that a
// pair of readings that straddles the 32-bit wrap still gives the small true difference
// instead of signed overflow.
constexpr std::int32_t bench_clock_elapsed(std::int32_t start, std::int32_t end)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(end) - static_cast<std::uint32_t>(start));
}
