// The same workload written as plainly as it can be, in one file: the yardstick the
// performance study holds each build's program against, built by the same compiler with
// the same flags. If a build's program takes much longer than its plain sieve, the time
// lies in how that compiler shaped this project's code, not in the compiler's reach. It
// prints what the benchmark prints, so the comparison's runner times it as it times them.
#include <chrono>
#include <cstdio>
#include <cstring>

#ifndef BENCH_PASS_COUNT
#define BENCH_PASS_COUNT 50000
#endif

namespace {

constexpr int LIMIT = 50000;
unsigned char flags[LIMIT + 1];

int pass()
{
    std::memset(flags, 0, sizeof flags);
    int count = 0;
    for (int i = 2; i <= LIMIT; ++i) {
        if (!flags[i]) {
            ++count;
            for (int k = i + i; k <= LIMIT; k += i) {
                flags[k] = 1;
            }
        }
    }
    return count;
}

} // namespace

int main()
{
    std::printf("%d iterations\n", BENCH_PASS_COUNT);
    std::fflush(stdout);
    int count = 0;
    const auto start = std::chrono::system_clock::now();
    for (int n = 0; n < BENCH_PASS_COUNT; ++n) {
        count = pass();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start);
    std::printf("%d primes in %ld ms.\n", count, static_cast<long>(took.count()));
    std::fflush(stdout);
    std::getchar();
    return 0;
}
