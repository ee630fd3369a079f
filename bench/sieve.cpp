// The pass is kept deliberately naive: crossing out starts at 2i rather than i*i, the
// scan runs to the limit rather than its square root, and every number is a byte. The
// workload is what the benchmark compares, so the loops must stay exactly this shape.
#include "sieve.hpp"

#include <algorithm>

std::int32_t count_primes_pass(std::span<std::uint8_t, FLAG_COUNT> flags)
{
    // Nothing is carried over from an earlier pass, whatever the caller left behind.
    std::ranges::fill(flags, std::uint8_t{0});

    constexpr auto limit = static_cast<std::size_t>(PRIME_LIMIT);
    std::int32_t count = 0;
    for (std::size_t i = 2; i <= limit; ++i) {
        if (flags[i] != 0) {
            continue;
        }
        ++count;
        for (std::size_t k = i + i; k <= limit; k += i) {
            flags[k] = 1;
        }
    }
    return count;
}
