// What a build of the pass instrumented with Clang's SanitizerCoverage did: the runtime
// behind its callbacks (coverage.cpp), for tests that count work rather than time it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The one-byte loads and stores that instrumented code made into a watched block, by
// index into it, in the order they were made.
struct TracedAccesses {
    std::vector<std::size_t> loads;
    std::vector<std::size_t> stores;
    std::size_t wider = 0; // loads and stores of more than one byte into the block
};

// Starts recording the accesses into `block`, forgetting any recorded before.
void trace_accesses_to(std::span<const std::uint8_t> block);

// Stops recording and returns what was recorded.
TracedAccesses traced_accesses();
