// The runtime of the SanitizerCoverage callbacks that the workload tests' instrumented
// builds of the pass call: function entries (trace-pc-guard), and one-byte and wider loads
// and stores (trace-loads, trace-stores). Entries are counted in fixed storage and, when
// any were made, reported on standard error as the process ends; accesses are recorded
// only inside the block a test watches. Nothing here is instrumented itself.
#include "coverage.hpp"

#include <cstdio>

namespace {

// Guards are numbered from 1; an instrumented file of a few functions needs only a few.
constexpr std::size_t MAX_GUARDS = 16;
std::uint32_t guard_count = 0;
std::uint64_t entries[MAX_GUARDS + 1] = {};

const std::uint8_t* watched = nullptr;
std::size_t watched_size = 0;
TracedAccesses recorded;

bool inside(const void* address, std::size_t& index)
{
    const auto* byte = static_cast<const std::uint8_t*>(address);
    if (watched == nullptr || byte < watched || byte >= watched + watched_size) {
        return false;
    }
    index = static_cast<std::size_t>(byte - watched);
    return true;
}

void wide(const void* address)
{
    std::size_t index = 0;
    if (inside(address, index)) {
        ++recorded.wider;
    }
}

// At exit, after main has returned: the two lines of the program are already out.
struct EntryReport {
    EntryReport(const EntryReport&) = delete;
    EntryReport& operator=(const EntryReport&) = delete;
    EntryReport() = default;
    ~EntryReport()
    {
        if (guard_count == 1) {
            std::fprintf(stderr, "count_primes_pass ran %llu times\n", static_cast<unsigned long long>(entries[1]));
        } else if (guard_count > 1) {
            std::fprintf(stderr, "%u functions instrumented, expected only count_primes_pass\n", guard_count);
        }
    }
} entry_report;

} // namespace

void trace_accesses_to(std::span<const std::uint8_t> block)
{
    recorded = TracedAccesses{};
    watched = block.data();
    watched_size = block.size();
}

TracedAccesses traced_accesses()
{
    watched = nullptr;
    return recorded;
}

extern "C" {

void __sanitizer_cov_trace_pc_guard_init(std::uint32_t* start, std::uint32_t* stop)
{
    for (std::uint32_t* guard = start; guard < stop; ++guard) {
        if (*guard == 0 && guard_count < MAX_GUARDS) {
            *guard = ++guard_count;
        }
    }
}

void __sanitizer_cov_trace_pc_guard(std::uint32_t* guard)
{
    ++entries[*guard];
}

void __sanitizer_cov_load1(std::uint8_t* address)
{
    std::size_t index = 0;
    if (inside(address, index)) {
        recorded.loads.push_back(index);
    }
}

void __sanitizer_cov_store1(std::uint8_t* address)
{
    std::size_t index = 0;
    if (inside(address, index)) {
        recorded.stores.push_back(index);
    }
}

void __sanitizer_cov_load2(void* address) { wide(address); }
void __sanitizer_cov_load4(void* address) { wide(address); }
void __sanitizer_cov_load8(void* address) { wide(address); }
void __sanitizer_cov_load16(void* address) { wide(address); }
void __sanitizer_cov_store2(void* address) { wide(address); }
void __sanitizer_cov_store4(void* address) { wide(address); }
void __sanitizer_cov_store8(void* address) { wide(address); }
void __sanitizer_cov_store16(void* address) { wide(address); }

} // extern "C"
