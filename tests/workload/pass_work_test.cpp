// The work of one pass, counted rather than timed, on a build of the pass instrumented to
// report every byte it loads and stores: the scan reads each entry from 2 to the limit
// once, in ascending order, and the crossing out writes each composite once for each of
// its prime factors, as the naive sieve does, and nothing more. A faster sieve (crossing
// out from i*i, stopping at the square root, skipping even numbers) or a second counting
// loop gives the same count and contents, and only shows here.
#include "coverage.hpp"
#include "sieve.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The naive pass's crossings-out: for every prime p up to 25000, its multiples 2p to
// 50000, which is the sum over those primes of 50000/p - 1.
constexpr std::size_t CROSSINGS_PER_PASS = 124821;

// How often the naive pass writes each entry: once for each prime factor p of n that is
// smaller than n, found here by trial division instead of by a sieve.
std::vector<std::size_t> expected_writes()
{
    std::vector<std::size_t> writes(FLAG_COUNT, 0);
    for (std::size_t n = 4; n < FLAG_COUNT; ++n) {
        std::size_t rest = n;
        for (std::size_t p = 2; p * p <= rest; ++p) {
            if (rest % p == 0) {
                ++writes[n];
                while (rest % p == 0) {
                    rest /= p;
                }
            }
        }
        if (rest > 1 && rest < n) {
            ++writes[n];
        }
    }
    return writes;
}

// First index where the writes differ from the naive pass's, for a readable failure.
std::string first_difference(const std::vector<std::size_t>& stores)
{
    static const std::vector<std::size_t> expected = expected_writes();
    std::vector<std::size_t> writes(FLAG_COUNT, 0);
    for (std::size_t index : stores) {
        ++writes[index];
    }
    for (std::size_t n = 0; n < FLAG_COUNT; ++n) {
        if (writes[n] != expected[n]) {
            return "entry " + std::to_string(n) + " written " + std::to_string(writes[n]) + " times, expected "
                + std::to_string(expected[n]);
        }
    }
    return "none";
}

TEST(PassWork, IsOneAscendingScanAndTheNaiveCrossingsOut)
{
    std::array<std::uint8_t, FLAG_COUNT> flags;
    // Dirty, then as a pass left it: the work must not depend on what the array held.
    flags.fill(1);
    for (const char* start : {"all ones", "after a pass"}) {
        SCOPED_TRACE(start);
        trace_accesses_to(flags);
        count_primes_pass(flags);
        const TracedAccesses accesses = traced_accesses();

        std::vector<std::size_t> one_scan;
        for (std::size_t n = 2; n < FLAG_COUNT; ++n) {
            one_scan.push_back(n);
        }
        EXPECT_TRUE(accesses.loads == one_scan)
            << accesses.loads.size() << " loads; expected entries 2 to 50000 once each, in order";
        EXPECT_EQ(accesses.stores.size(), CROSSINGS_PER_PASS);
        EXPECT_EQ(first_difference(accesses.stores), "none");
        EXPECT_EQ(accesses.wider, 0u) << "the pass reads or writes entries more than a byte at a time";
    }
}

} // namespace
