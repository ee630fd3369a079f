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

} // namespace
