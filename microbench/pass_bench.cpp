// Time per sieve pass, and the rate at which it crosses out entries, on the program's own
// pass and array size.
#include "sieve.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

namespace {

// Writes of 1 in one pass: for every prime p up to half the limit, its multiples 2p..50000.
constexpr std::int64_t crossings_per_pass()
{
    std::array<bool, FLAG_COUNT> composite{};
    std::int64_t writes = 0;
    for (std::size_t i = 2; i < FLAG_COUNT; ++i) {
        if (!composite[i]) {
            for (std::size_t k = i + i; k < FLAG_COUNT; k += i) {
                composite[k] = true;
                ++writes;
            }
        }
    }
    return writes;
}

void BM_count_primes_pass(benchmark::State& state)
{
    std::array<std::uint8_t, FLAG_COUNT> flags{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(count_primes_pass(flags));
        benchmark::ClobberMemory();
    }
    static const std::int64_t crossings = crossings_per_pass();
    state.counters["crossings"] = benchmark::Counter(
        static_cast<double>(crossings), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_count_primes_pass);

// The floor under any pass: the crossing-out loop's own shape, at its cheapest stride (2,
// every other byte of the same array, as for the prime 2). Every pass must make 124821
// such stores, and larger strides only touch more cache lines per store.
void BM_crossing_store_rate(benchmark::State& state)
{
    std::array<std::uint8_t, FLAG_COUNT> flags{};
    constexpr auto limit = static_cast<std::size_t>(PRIME_LIMIT);
    std::size_t step = 2;
    std::int64_t stores = 0;
    for (std::size_t k = step + step; k <= limit; k += step) {
        ++stores;
    }
    // The array escapes, so its stores cannot be dropped as dead.
    benchmark::DoNotOptimize(flags.data());
    for (auto _ : state) {
        // An unknown step keeps the compiler from turning the loop into a block fill.
        benchmark::DoNotOptimize(step);
        for (std::size_t k = step + step; k <= limit; k += step) {
            flags[k] = 1;
        }
        benchmark::ClobberMemory();
    }
    state.counters["stores"] = benchmark::Counter(
        static_cast<double>(stores), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_crossing_store_rate);

} // namespace
