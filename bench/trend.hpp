// The least-squares line through a series of samples: how fast a figure
// rises, and by how much over the span the samples cover.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace bench {

struct trend {
    std::size_t samples = 0;
    double slope_per_min = NAN;  // units per minute
    double start = NAN;          // the line's value at the first sample
    double rise = NAN;           // the line's rise from the first sample to the last
    double mean = NAN;
};

// t in seconds; fewer than two samples, or all at one instant, give no line.
inline trend fit_trend(const std::vector<double>& t, const std::vector<double>& v) {
    trend r;
    r.samples = t.size();
    if (t.size() < 2 || t.size() != v.size())
        return r;
    double n = static_cast<double>(t.size());
    double mt = 0, mv = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        mt += t[i];
        mv += v[i];
    }
    mt /= n;
    mv /= n;
    double stt = 0, stv = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        stt += (t[i] - mt) * (t[i] - mt);
        stv += (t[i] - mt) * (v[i] - mv);
    }
    r.mean = mv;
    if (stt <= 0)
        return r;
    double slope = stv / stt;  // per second
    r.slope_per_min = slope * 60;
    r.start = mv + slope * (t.front() - mt);
    r.rise = slope * (t.back() - t.front());
    return r;
}

}  // namespace bench
