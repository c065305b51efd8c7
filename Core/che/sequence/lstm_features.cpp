/*
 * Scales one sample's raw fields into [-1, 1] according to their position. ExtractTrainingFeatures
 * lists 14 metrics in a fixed order and pads with zeros when more than 14 features are asked for.
 * It then runs the result through NormalizeTrainingFeatures.
 */
#include "Core/che/sequence/lstm_features.h"

#include <cmath>

namespace Korvalis::CHE {

namespace {

// Limits that let NaN through (a NaN fails both comparisons).
double LimitKeepNaN(double v, double lo, double hi) {
    if (v > hi) v = hi;
    if (v < lo) v = lo;
    return v;
}

// min(v, hi) then max(that, 0): a NaN takes the upper limit.
double UpperThenZero(double v, double hi) {
    double r = v < hi ? v : hi;
    return r > 0 ? r : 0;
}

}  // namespace

Vector NormalizeTrainingFeatures(const Vector& raw) {
    Vector out(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Caps values at plus or minus 1e9 first, so infinities become finite; NaN passes on to
        // the per-position rules.
        double v = LimitKeepNaN(raw[i], -1e9, 1e9);
        double s;
        if (i <= 4) {
            // Positions 0 to 4: 250 becomes 1, -5 becomes 0, and NaN becomes 1.
            s = UpperThenZero(v, 100) / 100;
        } else if (i <= 6) {
            s = UpperThenZero(v, 120) / 120;
        } else if (i <= 8) {
            s = UpperThenZero(v, 5000) / 5000;
        } else if (i <= 10) {
            s = UpperThenZero(v, 1000) / 1000;
        } else {
            // Positions 11 and up use a log scale: 999 gives log10(1000) / 10 = 0.3. NaN and
            // values of zero or below give 0.
            s = v > 0 ? std::log10(v + 1) / 10 : 0;
        }
        out[i] = s < -1 ? -1 : (s > 1 ? 1 : s);
    }
    return out;
}

Vector ExtractTrainingFeatures(const StateMetrics& m, int feature_count) {
    Vector raw = {m.cpu_usage,
                  m.gpu_usage,
                  m.memory_usage,
                  m.disk_io_rate,
                  m.network_rate,
                  m.cpu_temperature,
                  m.gpu_temperature,
                  m.fan_speed,
                  m.power_watts,
                  static_cast<double>(m.process_count),
                  static_cast<double>(m.aux_count_1),
                  static_cast<double>(m.aux_count_2),
                  m.aux_rate_1,
                  m.aux_rate_2};
    // A count of 14 or fewer never truncates, so the result always has at least 14 entries.
    if (feature_count > 14) raw.resize(static_cast<std::size_t>(feature_count), 0.0);
    return NormalizeTrainingFeatures(raw);
}

}  // namespace Korvalis::CHE
