// The pass against an independent reference: trial division decides every number, so a
// fault in the sieve's loops cannot hide behind the same fault in the expectation.
#include "sieve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::int32_t PRIMES_UP_TO_LIMIT = 5133;

bool is_prime_by_trial_division(std::size_t n)
{
    if (n < 2) {
        return false;
    }
    for (std::size_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

// What a finished pass must leave: 0 at 0, 1 and every prime, 1 at every composite.
std::vector<std::uint8_t> expected_flags()
{
    std::vector<std::uint8_t> flags(FLAG_COUNT, 0);
    for (std::size_t n = 4; n < FLAG_COUNT; ++n) {
        flags[n] = is_prime_by_trial_division(n) ? 0 : 1;
    }
    return flags;
}

using Flags = std::array<std::uint8_t, FLAG_COUNT>;

// First index where the flags disagree with the reference, for a readable failure.
std::string first_mismatch(const Flags& flags)
{
    static const std::vector<std::uint8_t> expected = expected_flags();
    const auto [got, want] = std::ranges::mismatch(flags, expected);
    if (got == flags.end()) {
        return "none";
    }
    const auto index = got - flags.begin();
    return "flags[" + std::to_string(index) + "] is " + std::to_string(*got) + ", expected "
        + std::to_string(*want);
}

struct StartState {
    const char* name;
    void (*fill)(Flags&);
};

const StartState start_states[] = {
    {"clean", [](Flags& f) { f.fill(0); }},
    {"all ones", [](Flags& f) { f.fill(1); }},
    {"all 0xff", [](Flags& f) { f.fill(0xff); }},
    {"arbitrary bytes",
     [](Flags& f) {
         std::mt19937 random(20261222);
         std::ranges::generate(f, [&] { return static_cast<std::uint8_t>(random()); });
     }},
};

TEST(CountPrimesPass, GivesTheSameCountAndContentsWhateverTheArrayHeld)
{
    for (const StartState& state : start_states) {
        SCOPED_TRACE(state.name);
        Flags flags;
        state.fill(flags);
        EXPECT_EQ(count_primes_pass(flags), PRIMES_UP_TO_LIMIT);
        EXPECT_EQ(first_mismatch(flags), "none");
    }
}

TEST(CountPrimesPass, MarksTheSmallNumbersAndTheLimit)
{
    Flags flags;
    flags.fill(1);
    count_primes_pass(flags);
    for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 7u, 11u, 13u, 49999u}) {
        EXPECT_EQ(flags[n], 0) << "at " << n;
    }
    for (std::size_t n : {4u, 6u, 8u, 9u, 10u, 12u, 49997u, 50000u}) {
        EXPECT_EQ(flags[n], 1) << "at " << n;
    }
}

TEST(CountPrimesPass, RepeatsOnTheSameArray)
{
    Flags flags;
    EXPECT_EQ(count_primes_pass(flags), PRIMES_UP_TO_LIMIT);
    EXPECT_EQ(count_primes_pass(flags), PRIMES_UP_TO_LIMIT);
    EXPECT_EQ(first_mismatch(flags), "none");
}

TEST(CountPrimesPass, TouchesNothingOutsideItsEntries)
{
    constexpr std::size_t GUARD = 4096;
    constexpr std::uint8_t PATTERN = 0xa5;
    std::vector<std::uint8_t> block(GUARD + FLAG_COUNT + GUARD, PATTERN);

    const std::span<std::uint8_t, FLAG_COUNT> flags(block.data() + GUARD, FLAG_COUNT);
    EXPECT_EQ(count_primes_pass(flags), PRIMES_UP_TO_LIMIT);

    const auto intact = [&](std::size_t from, std::size_t to) {
        return std::all_of(block.begin() + static_cast<std::ptrdiff_t>(from),
            block.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t b) { return b == PATTERN; });
    };
    EXPECT_TRUE(intact(0, GUARD)) << "bytes before index 0 were written";
    EXPECT_TRUE(intact(GUARD + FLAG_COUNT, block.size())) << "bytes after index 50000 were written";
}

} // namespace
