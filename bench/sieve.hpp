// One pass of the prime sieve: the unit of work the benchmark repeats and times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::int32_t PRIME_LIMIT = 50000;

// One byte per number from 0 to PRIME_LIMIT, so index n stands for n.
inline constexpr std::size_t FLAG_COUNT = static_cast<std::size_t>(PRIME_LIMIT) + 1;

// Clears `flags`, crosses out every composite up to PRIME_LIMIT and returns how many
// numbers from 2 up stayed uncrossed. Afterwards the array holds 0 at 0, 1 and every
// prime, and 1 at every composite.
std::int32_t count_primes_pass(std::span<std::uint8_t, FLAG_COUNT> flags);
