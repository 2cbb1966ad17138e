// Interleaved measurement: a library and its references, timed in alternate blocks of the same
// operations in one run, so that whatever the machine does meanwhile (other processes, clock
// changes) falls on all of them alike.
//
// Each benchmark iteration is one round: one block of every side, the side that goes first
// rotating from round to round so that none always runs on a cache another side warmed. A
// block returns a digest of its results; the sides of a round must agree, or the benchmark
// fails. A block that cannot finish (a lost datagram, a refused call) throws Failed, which
// ends the benchmark with that message.
//
// Counters: <side>_ns, the median over the rounds of that side's time per operation, and
// ratio_<side>, the median over the rounds of the first side's time over that side's time in
// the same round: the library's cost relative to the reference, with drift between rounds
// cancelled out; ratio_<side>_p25 and _p75, the quartiles of those ratios, say how far the
// rounds scattered.
#ifndef BENCH_INTERLEAVE_H
#define BENCH_INTERLEAVE_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace interleave {

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Side {
    std::string name;
    // Runs `ops` operations and gives the digest of their results.
    std::function<uint64_t(int ops)> block;
    // Untimed, before each block: puts back what the operations used up (a file's offset).
    std::function<void()> prepare = {};
};

// The q-quantile (0 <= q <= 1) of v, by nearest rank.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[static_cast<size_t>(k)];
}

// sides[0] is the library, the others its references. The iteration time is the round's.
inline void rounds(benchmark::State &state, const std::vector<Side> &sides, int ops) {
    using Clock = std::chrono::steady_clock;
    const size_t n = sides.size();
    std::vector<std::vector<double>> per_op(n);
    std::vector<std::vector<double>> ratio(n);
    std::vector<uint64_t> digest(n);
    std::vector<double> took(n);
    size_t round = 0;
    for (auto _ : state) {
        try {
            for (size_t i = 0; i < n; i++) {
                const size_t s = (round + i) % n;
                if (sides[s].prepare)
                    sides[s].prepare();
                const auto t0 = Clock::now();
                digest[s] = sides[s].block(ops);
                took[s] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            }
        } catch (const Failed &e) {
            state.SkipWithError(e.what());
            break;
        }
        double total = 0;
        for (size_t s = 0; s < n; s++) {
            if (digest[s] != digest[0]) {
                state.SkipWithError(
                    ("results differ: " + sides[0].name + " and " + sides[s].name).c_str());
                return;
            }
            per_op[s].push_back(took[s] / ops);
            ratio[s].push_back(took[0] / took[s]);
            total += took[s];
        }
        state.SetIterationTime(total * 1e-9);
        round++;
    }
    if (state.error_occurred())
        return;
    for (size_t s = 0; s < n; s++) {
        state.counters[sides[s].name + "_ns"] = quantile(per_op[s], 0.5);
        if (s > 0) {
            const std::string r = "ratio_" + sides[s].name;
            state.counters[r] = quantile(ratio[s], 0.5);
            state.counters[r + "_p25"] = quantile(ratio[s], 0.25);
            state.counters[r + "_p75"] = quantile(ratio[s], 0.75);
        }
    }
    state.counters["rounds"] = static_cast<double>(round);
}

// A digest step: mixes v into h (FNV-1a over the 64-bit word), order-sensitive.
inline uint64_t mix(uint64_t h, uint64_t v) {
    return (h ^ v) * 0x100000001B3ull;
}

} // namespace interleave

#endif
