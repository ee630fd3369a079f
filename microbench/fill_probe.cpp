// What the block fill at the start of every pass costs with this build's C library: the
// pass's own memset of the flag array, alone, 50000 times. Plain C++ rather than Google
// Benchmark so that it builds for the Windows deliverables' targets too.
#include "sieve.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

int main()
{
    constexpr int FILLS = 50000;
    static std::array<std::uint8_t, FLAG_COUNT> flags;
    // Read back through a volatile so that the compiler cannot see the size and inline or
    // drop the library call.
    volatile std::size_t size = flags.size();
    const auto start = std::chrono::steady_clock::now();
    for (int fill = 0; fill < FILLS; ++fill) {
        std::memset(flags.data(), 0, size);
        asm volatile("" : : "r"(flags.data()) : "memory");
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f us per fill of %zu bytes\n", took.count() / FILLS, flags.size());
    return 0;
}
