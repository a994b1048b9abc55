// The median and spread of repeated timings, so a figure beside its peer
// says how far it moves between runs.
#pragma once

#include <algorithm>
#include <vector>

struct BenchSpread {
    double median = 0, low = 0, high = 0;
    // (high - low) / median, as a percentage; 0 for no samples.
    double percent() const { return median > 0 ? 100.0 * (high - low) / median : 0; }
};

inline BenchSpread bench_spread(std::vector<double> samples) {
    BenchSpread s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    s.low = samples.front();
    s.high = samples.back();
    return s;
}
