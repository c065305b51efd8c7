#include "Core/che/memory/figure_watch.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Korvalis::CHE {

namespace {

// The normal follows quiet readings over about an hour; the new level of a long excursion over
// about half an hour.
constexpr double kNormalSeconds = 3600;
constexpr double kShadowSeconds = 1800;
// Pinned: this share of the last minute's readings saturated.
constexpr double kPinnedShare = 0.8;
// Trend: half-minute means over the last half hour; judged from 20 minutes of them on.
constexpr double kSliceSeconds = 30;
constexpr double kTrendWindow = 1800;
constexpr std::size_t kTrendSlices = 40;
constexpr double kTrendFit = 0.8;
// A figure that repeats its previous reading less often than this normally changes all the time.
constexpr double kRareRepeats = 0.05;
constexpr std::int64_t kRepeatsJudgedAfter = 100;

double Weight(double dt, double horizon, std::int64_t count) {
    // A plain mean at first, then about `horizon` seconds of memory.
    const double timed = 1 - std::exp(-std::clamp(dt, 0.0, 60.0) / horizon);
    return std::max(1.0 / static_cast<double>(count + 1), timed);
}

}  // namespace

double FigureWatch::EdgeExcess() const {
    return std::max({3 * std::sqrt(std::max(variance_, 0.0)), traits_.min_excess,
                     traits_.min_share * std::fabs(mean_), 1e-9});
}

void FigureWatch::Learn(double value, double now) {
    const double a = Weight(last_learned_ < 0 ? 0 : now - last_learned_, kNormalSeconds, quiet_);
    const double d = value - mean_;
    mean_ += a * d;
    variance_ = (1 - a) * (variance_ + a * d * d);
    ++quiet_;
    last_learned_ = now;
    if (quiet_ >= kLearnReadings) state_.learned = true;
}

int FigureWatch::CountSimilar(double peak, double duration) const {
    int n = 0;
    for (const FigureEpisode& e : episodes_)
        if (e.peak * 1.25 >= peak && e.duration * 1.5 + 30 >= duration) ++n;
    return n;
}

void FigureWatch::Close(double now) {
    FigureEpisode e;
    e.start = state_.started;
    e.duration = out_seconds_;
    e.peak = state_.peak;
    episodes_.push_back(e);
    while (!episodes_.empty() &&
           (episodes_.size() > kMaxEpisodes || now - episodes_.front().start > kEpisodeMemorySeconds))
        episodes_.pop_front();
    state_.in_excursion = false;
    state_.closed = true;
}

void FigureWatch::UpdateTrend(double value, double now) {
    if (traits_.limit <= 0) return;
    if (slice_start_ < 0) slice_start_ = now;
    slice_sum_ += value;
    ++slice_count_;
    if (now - slice_start_ >= kSliceSeconds) {
        slices_.push_back({now, slice_sum_ / slice_count_});
        slice_sum_ = 0;
        slice_count_ = 0;
        slice_start_ = now;
        while (!slices_.empty() && now - slices_.front().t > kTrendWindow) slices_.pop_front();
    }
    state_.trend.reset();
    if (slices_.size() < kTrendSlices) return;
    // Least squares over the half-hour, time in hours from the first slice.
    const double t0 = slices_.front().t;
    double st = 0, sv = 0;
    for (const Reading& r : slices_) {
        st += (r.t - t0) / 3600;
        sv += r.value;
    }
    const double n = static_cast<double>(slices_.size());
    const double mt = st / n, mv = sv / n;
    double stt = 0, stv = 0, svv = 0;
    for (const Reading& r : slices_) {
        const double dt = (r.t - t0) / 3600 - mt, dv = r.value - mv;
        stt += dt * dt;
        stv += dt * dv;
        svv += dv * dv;
    }
    if (stt <= 0 || svv <= 0) return;
    const double slope = stv / stt;
    const double fit = stv * stv / (stt * svv);
    const double rising = traits_.harmful * slope;
    const double span = (slices_.back().t - t0) / 3600;
    if (rising <= 0 || fit < kTrendFit || rising * span < EdgeExcess()) return;
    const double now_fit = mv + slope * (span - mt);
    const double left = traits_.harmful * (traits_.limit - now_fit);
    if (left <= 0) return;
    state_.trend = FigureTrend{rising, left / rising * 60};
}

void FigureWatch::UpdateFlat(double value, double now) {
    state_.flat_for = 0;
    if (!has_previous_) {
        has_previous_ = true;
        previous_ = value;
        flat_since_ = now;
        return;
    }
    const bool repeat = value == previous_;
    previous_ = value;
    if (!repeat) flat_since_ = now;
    const double run = now - flat_since_;
    // A dead reading must not teach the figure that repeating is normal.
    if (run < 60) {
        const double a = std::max(1.0 / static_cast<double>(compared_ + 1), 1.0 / 720);
        repeat_share_ += a * ((repeat ? 1.0 : 0.0) - repeat_share_);
        ++compared_;
    }
    if (compared_ >= kRepeatsJudgedAfter && repeat_share_ < kRareRepeats && state_.learned)
        state_.flat_for = run;
}

const FigureState& FigureWatch::Observe(double value, double now) {
    // The time this reading stands for: the feed interval, at most half a minute.
    const double interval = last_reading_ < 0 ? 5.0 : std::clamp(now - last_reading_, 0.0, 30.0);
    last_reading_ = now;
    state_.value = value;
    state_.closed = false;
    state_.adopted = false;
    recent_.push_back({now, value});
    while (!recent_.empty() && now - recent_.front().t > 180) recent_.pop_front();
    UpdateFlat(value, now);

    if (traits_.saturation > 0) {
        int minute = 0, saturated = 0;
        for (const Reading& r : recent_) {
            if (now - r.t >= 60) continue;
            ++minute;
            saturated += Saturated(r.value);
        }
        const bool pinned = minute >= 6 && saturated >= kPinnedShare * minute;
        if (!pinned)
            saturated_since_ = -1;
        else if (saturated_since_ < 0)
            // From the minute's first saturated reading.
            for (const Reading& r : recent_)
                if (now - r.t < 60 && Saturated(r.value)) {
                    saturated_since_ = r.t;
                    break;
                }
        state_.saturated_for = saturated_since_ >= 0 ? now - saturated_since_ : 0;
    }

    const bool dead = now - flat_since_ >= 60;
    if (!state_.learned) {
        if (!dead) Learn(value, now);
    } else {
        const double edge = EdgeExcess();
        const double excess = Excess(value);
        const bool out = excess > edge;
        state_.strong_run = excess > 1.5 * edge ? state_.strong_run + 1 : 0;
        if (!state_.in_excursion) {
            if (out) {
                state_.in_excursion = true;
                state_.started = now;
                state_.peak = excess;
                state_.first_peak = excess;
                last_out_ = now;
                out_seconds_ = 0;
                shadow_mean_ = value;
                shadow_variance_ = 0;
                shadow_count_ = 0;
                last_shadow_ = now;
            } else if (!dead && !(Saturated(value) && !Saturated(mean_))) {
                // A saturated reading within the spread is no quiet one: saturation becomes
                // normal only where the figure's normal already is at the mark.
                Learn(value, now);
            }
        }
        if (state_.in_excursion) {
            if (out) {
                last_out_ = now;
                out_seconds_ += interval;
                state_.peak = std::max(state_.peak, excess);
                if (now - state_.started <= kFirstSightSeconds)
                    state_.first_peak = std::max(state_.first_peak, excess);
            }
            // The excursion's own level, should it become the normal.
            const double a = Weight(now - last_shadow_, kShadowSeconds, shadow_count_++);
            const double d = value - shadow_mean_;
            shadow_mean_ += a * d;
            shadow_variance_ = (1 - a) * (shadow_variance_ + a * d * d);
            last_shadow_ = now;
            state_.duration = now - state_.started;
        }
    }
    UpdateTrend(value, now);

    state_.normal = mean_;
    state_.spread = std::sqrt(std::max(variance_, 0.0));
    state_.edge = mean_ + traits_.harmful * EdgeExcess();
    state_.sustained = false;
    state_.sustained_excess = 0;
    state_.material = false;
    state_.similar = 0;
    state_.furthest_before = 0;
    state_.unprecedented = false;
    if (!state_.in_excursion) {
        state_.duration = 0;
        state_.peak = 0;
        state_.first_peak = 0;
        return state_;
    }
    if (now - last_out_ >= kHoldSeconds) {
        Close(now);
        state_.duration = 0;
        state_.peak = 0;
        state_.first_peak = 0;
        return state_;
    }
    if (state_.duration >= kAdoptSeconds && state_.saturated_for == 0 && !state_.trend) {
        // Held for hours without saturating or still rising: this is how the figure is now.
        mean_ = shadow_mean_;
        variance_ = shadow_variance_;
        state_.in_excursion = false;
        state_.adopted = true;
        state_.normal = mean_;
        state_.spread = std::sqrt(std::max(variance_, 0.0));
        state_.edge = mean_ + traits_.harmful * EdgeExcess();
        state_.duration = 0;
        state_.peak = 0;
        state_.first_peak = 0;
        return state_;
    }
    // Measured in time beyond the edge, so neither the hold after a burst nor the quiet between
    // bursts close together lengthens it.
    state_.similar = CountSimilar(state_.peak, out_seconds_);
    const double edge = EdgeExcess();
    for (const FigureEpisode& e : episodes_)
        state_.furthest_before = std::max(state_.furthest_before, e.peak);
    state_.unprecedented = state_.first_peak >= kUnprecedentedEdges * edge &&
                           state_.first_peak >= kUnprecedentedPast * state_.furthest_before;
    double minute = 0;
    int minute_n = 0;
    std::vector<double> excesses;
    int out = 0;
    for (const Reading& r : recent_) {
        const double x = Excess(r.value);
        if (now - r.t < 60) {
            minute += x;
            ++minute_n;
        }
        excesses.push_back(x);
        out += x > edge;
    }
    if (minute_n > 0) state_.sustained_excess = minute / minute_n;
    state_.sustained = state_.duration >= 55 && state_.sustained_excess > edge;
    if (traits_.material_excess > 0 && state_.duration >= 175 && !excesses.empty()) {
        std::nth_element(excesses.begin(),
                         excesses.begin() + static_cast<std::ptrdiff_t>(excesses.size() / 2), excesses.end());
        const double median = excesses[excesses.size() / 2];
        state_.material =
            out * 4 >= static_cast<int>(excesses.size()) * 3 && median >= traits_.material_excess;
    }
    return state_;
}

}  // namespace Korvalis::CHE
