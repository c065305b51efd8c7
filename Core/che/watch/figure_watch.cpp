#include "Core/che/watch/figure_watch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace Korvalis::CHE {

namespace {

using namespace watch_limits;

double Weight(double dt, double horizon, std::int64_t count) {
    // A plain mean at first, then about `horizon` seconds of memory.
    const double timed = 1 - std::exp(-std::clamp(dt, 0.0, kMaxLearnGapSeconds) / horizon);
    return std::max(1.0 / static_cast<double>(count + 1), timed);
}

}  // namespace

double FigureWatch::EdgeExcess() const {
    return std::max({kEdgeDeviations * std::sqrt(std::max(variance_, 0.0)), traits_.min_excess,
                     traits_.min_share * std::fabs(mean_), 1e-9});
}

void FigureWatch::Learn(double value, double now) {
    const double a = Weight(last_learned_ < 0 ? 0 : now - last_learned_,
                            traits_.creeps ? kCreepNormalSeconds : kNormalSeconds, quiet_);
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
        if (e.peak * kSimilarPeak >= peak && e.duration * kSimilarDuration + kSimilarSlack >= duration) ++n;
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

namespace {

// A least-squares line through slices: its slope per hour, how well it fits (the share of the
// variance it explains), its value at the newest slice and the hours it spans.
struct Line {
    double slope = 0, fit = 0, now = 0, span = 0;
    double residual = 0;  // the standard deviation of the slices around the line
};

std::optional<Line> FitLine(const std::deque<FigureWatch::Reading>& slices) {
    if (slices.size() < 2) return std::nullopt;
    const double t0 = slices.front().t;
    double st = 0, sv = 0;
    for (const auto& r : slices) {
        st += (r.t - t0) / 3600;
        sv += r.value;
    }
    const double n = static_cast<double>(slices.size());
    const double mt = st / n, mv = sv / n;
    double stt = 0, stv = 0, svv = 0;
    for (const auto& r : slices) {
        const double dt = (r.t - t0) / 3600 - mt, dv = r.value - mv;
        stt += dt * dt;
        stv += dt * dv;
        svv += dv * dv;
    }
    if (stt <= 0 || svv <= 0) return std::nullopt;
    Line l;
    l.slope = stv / stt;
    l.fit = stv * stv / (stt * svv);
    l.span = (slices.back().t - t0) / 3600;
    l.now = mv + l.slope * (l.span - mt);
    l.residual = std::sqrt(std::max(svv * (1 - l.fit) / n, 0.0));
    return l;
}

// Appends `value` to the running mean of a slice of `seconds`; a full slice joins `slices`, which
// keep `window` seconds. True when a slice was completed.
bool AddToSlice(std::deque<FigureWatch::Reading>& slices, double& sum, int& count, double& start,
                double value, double now, double seconds, double window) {
    if (start < 0) start = now;
    sum += value;
    ++count;
    if (now - start < seconds) return false;
    slices.push_back({now, sum / count});
    sum = 0;
    count = 0;
    start = now;
    while (!slices.empty() && now - slices.front().t > window) slices.pop_front();
    return true;
}

}  // namespace

std::optional<FigureTrend> FigureWatch::Fit(const std::deque<Reading>& slices, std::size_t min_slices,
                                            bool over_hours) const {
    if (slices.size() < min_slices) return std::nullopt;
    const auto line = FitLine(slices);
    if (!line) return std::nullopt;
    const double rising = traits_.harmful * line->slope;
    // A rise beyond the noise that fits a line; a slow one counts too, its pace decides. Over
    // hours the noise is the scatter around the line (the spread learned meanwhile may have taken
    // in the first hour of a creep), and the rise must be one out of normal.
    const double noise = over_hours ? std::max(traits_.min_excess, kEdgeDeviations * line->residual)
                                    : kEdgeDeviations * std::sqrt(std::max(variance_, 0.0));
    if (rising <= 0 || line->fit < kTrendFit || rising * line->span <= noise) return std::nullopt;
    // The last half minute far below the line has fallen back: the rise is over, whatever the
    // older slices say.
    if (traits_.harmful * (latest_ - line->now) < -EdgeExcess()) return std::nullopt;
    FigureTrend trend{rising, -1, line->span * 3600};
    if (traits_.limit > 0) {
        const double left = traits_.harmful * (traits_.limit - line->now);
        if (left <= 0) return std::nullopt;
        trend.minutes_left = left / rising * 60;
    }
    return trend;
}

void FigureWatch::UpdateFalls(double mean, double now) {
    const double h = traits_.harmful;
    if (!rising_) {
        rising_ = true;
        rise_low_ = rise_high_ = mean;
        return;
    }
    if (h * (mean - rise_high_) > 0) rise_high_ = mean;
    const double climb = h * (rise_high_ - rise_low_);
    // A fall back may take the figure below where the rise began: it is a fall all the same.
    const double back = h * (rise_high_ - mean);
    if (climb >= EdgeExcess() && back >= kFallBackShare * climb && back >= EdgeExcess()) {
        falls_.push_back({now, rise_low_, rise_high_});
        if (falls_.size() > kMaxFalls) falls_.pop_front();
        rise_low_ = rise_high_ = mean;
        // The pace starts afresh from where it fell back to.
        slices_.clear();
        slices_.push_back({now, mean});
        long_slices_.clear();
        long_sum_ = 0;
        long_count_ = 0;
        long_start_ = -1;
    } else if (h * (mean - rise_low_) < 0) {
        rise_low_ = rise_high_ = mean;
    }
}

void FigureWatch::UpdateTrend(double value, double now) {
    state_.trend.reset();
    state_.long_trend.reset();
    if (traits_.limit <= 0 && !traits_.creeps) return;
    if (AddToSlice(slices_, slice_sum_, slice_count_, slice_start_, value, now, kSliceSeconds,
                   kTrendWindow) &&
        traits_.limit > 0 && !traits_.creeps)
        UpdateFalls(slices_.back().value, now);
    AddToSlice(long_slices_, long_sum_, long_count_, long_start_, value, now, kLongSliceSeconds,
               kLongTrendWindow);
    double sum = 0;
    int n = 0;
    for (const Reading& r : recent_)
        if (now - r.t < kSliceSeconds) {
            sum += r.value;
            ++n;
        }
    latest_ = n > 0 ? sum / n : value;
    const auto recent = FitLine(slices_);
    recent_pace_ = recent ? traits_.harmful * recent->slope : 0;
    const auto short_trend = Fit(slices_, kTrendSlices, false);
    auto long_trend = Fit(long_slices_, kLongTrendSlices, true);
    // Hours of rise count while the last half hour still climbs: a fill that stopped is over.
    if (long_trend && recent_pace_ < kLongTrendRecent * long_trend->per_hour) long_trend.reset();
    state_.long_trend = long_trend;
    if (short_trend && long_trend) {
        const FigureTrend& a = *short_trend;
        const FigureTrend& b = *long_trend;
        const bool first = a.minutes_left >= 0 && b.minutes_left >= 0 ? a.minutes_left <= b.minutes_left
                                                                      : a.per_hour >= b.per_hour;
        state_.trend = first ? a : b;
    } else {
        state_.trend = short_trend ? short_trend : long_trend;
    }
}

void FigureWatch::UpdateFloor(double value, double now) {
    if (traits_.floor_rise <= 0) return;
    if (minute_start_ < 0) minute_start_ = now;
    if (minute_.size() < kFloorMinuteReadings) minute_.push_back(traits_.harmful * value);
    if (now - minute_start_ >= kMinuteSeconds) {
        const auto at = minute_.begin() + static_cast<std::ptrdiff_t>(kFloorQuantile * minute_.size());
        std::nth_element(minute_.begin(), at, minute_.end());
        const double floor = *at;
        const double since = minute_start_;
        minute_.clear();
        minute_start_ = -1;
        state_.floor_now = traits_.harmful * floor;
        if (floor_minutes_ >= kFloorLearnMinutes && floor - floor_mean_ >= traits_.floor_rise) {
            if (floor_up_since_ < 0) {
                floor_up_since_ = since;
                floor_shadow_ = floor;
                floor_shadow_count_ = 0;
            }
            floor_shadow_ +=
                Weight(kMinuteSeconds, kShadowSeconds, floor_shadow_count_++) * (floor - floor_shadow_);
            if (now - floor_up_since_ >= kAdoptSeconds) {
                // Held for hours: this is the figure's floor now.
                floor_mean_ = floor_shadow_;
                floor_up_since_ = -1;
                state_.adopted = true;
            }
        } else {
            floor_up_since_ = -1;
            // Learned from quiet minutes only: a floor that dipped during an excursion (an
            // oscillation's troughs) must not make the return to normal look like a rise.
            if (!state_.in_excursion) {
                floor_mean_ += Weight(kMinuteSeconds, kNormalSeconds, floor_minutes_) * (floor - floor_mean_);
                ++floor_minutes_;
            }
        }
    }
    state_.floor_known = floor_minutes_ >= kFloorLearnMinutes;
    state_.floor = traits_.harmful * floor_mean_;
    state_.floor_up_for = floor_up_since_ >= 0 ? now - floor_up_since_ : 0;
}

void FigureWatch::SetMarks(double saturation, double limit) {
    if (traits_.saturation == saturation && traits_.limit == limit) return;
    traits_.saturation = saturation;
    traits_.limit = limit;
    // Pinned is judged afresh against the new mark.
    saturated_since_ = -1;
}

std::optional<double> FigureWatch::RecentSlope(double seconds) const {
    const Reading* first = nullptr;
    int n = 0;
    for (const Reading& r : recent_)
        if (last_reading_ - r.t < seconds) {
            if (first == nullptr) first = &r;
            ++n;
        }
    if (n < kPinnedReadings || recent_.back().t <= first->t) return std::nullopt;
    return (recent_.back().value - first->value) / (recent_.back().t - first->t) * 60;
}

std::optional<double> FigureWatch::LowQuantile(double seconds, double q) const {
    std::vector<double> values;
    const double now = last_reading_;
    for (const Reading& r : recent_)
        if (now - r.t < seconds) values.push_back(traits_.harmful * r.value);
    if (values.size() < static_cast<std::size_t>(kPinnedReadings)) return std::nullopt;
    const auto at =
        values.begin() + static_cast<std::ptrdiff_t>(std::clamp(q, 0.0, 1.0) * (values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return traits_.harmful * *at;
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
    if (run < kDeadSeconds) {
        const double a = std::max(1.0 / static_cast<double>(compared_ + 1), 1.0 / kRepeatMemoryReadings);
        repeat_share_ += a * ((repeat ? 1.0 : 0.0) - repeat_share_);
        ++compared_;
    }
    if (compared_ >= kRepeatsJudgedAfter && repeat_share_ < kRareRepeats && state_.learned)
        state_.flat_for = run;
}

const FigureState& FigureWatch::Observe(double value, double now) {
    // The time this reading stands for: the feed interval, at most half a minute.
    const double interval =
        last_reading_ < 0 ? kFeedSeconds : std::clamp(now - last_reading_, 0.0, kMaxReadingSeconds);
    last_reading_ = now;
    state_.value = value;
    state_.closed = false;
    recent_.push_back({now, value});
    while (!recent_.empty() && now - recent_.front().t > kRecentSeconds) recent_.pop_front();
    UpdateFlat(value, now);

    if (traits_.saturation > 0) {
        int minute = 0, saturated = 0;
        for (const Reading& r : recent_) {
            if (now - r.t >= kMinuteSeconds) continue;
            ++minute;
            saturated += Saturated(r.value);
        }
        // Pinned from kPinnedShare of the minute on, free again below kReleasedShare.
        const double share = minute > 0 ? static_cast<double>(saturated) / minute : 0;
        const bool pinned =
            minute >= kPinnedReadings && share >= (saturated_since_ >= 0 ? kReleasedShare : kPinnedShare);
        if (!pinned)
            saturated_since_ = -1;
        else if (saturated_since_ < 0)
            // From the minute's first saturated reading.
            for (const Reading& r : recent_)
                if (now - r.t < kMinuteSeconds && Saturated(r.value)) {
                    saturated_since_ = r.t;
                    break;
                }
        state_.saturated_for = saturated_since_ >= 0 ? now - saturated_since_ : 0;
    }

    const bool dead = now - flat_since_ >= kDeadSeconds;
    state_.adopted = false;
    UpdateFloor(value, now);
    // Neither a saturated reading nor one of a floor that is up is a quiet one, even before the
    // normal is known: a figure pinned from its first reading must not learn the mark as normal.
    const bool floor_up = floor_up_since_ >= 0;
    if (!state_.learned) {
        if (!dead && !Saturated(value) && !floor_up) Learn(value, now);
    } else {
        const double edge = EdgeExcess();
        const double excess = Excess(value);
        const bool out = excess > edge;
        state_.strong_run = excess > kStrongEdges * edge ? state_.strong_run + 1 : 0;
        out_bits_ = ((out_bits_ << 1) | (out ? 1u : 0u)) & ((1u << kOpenWindow) - 1);
        if (!state_.in_excursion && out) {
            if (pending_since_ < 0) {
                pending_since_ = now;
                pending_peak_ = 0;
                pending_seconds_ = 0;
            }
            pending_peak_ = std::max(pending_peak_, excess);
            pending_seconds_ += interval;
            if (std::popcount(out_bits_) >= kOpenReadings) {
                state_.in_excursion = true;
                state_.started = pending_since_;
                state_.peak = pending_peak_;
                state_.first_peak = pending_peak_;
                last_out_ = now;
                out_seconds_ = pending_seconds_ - interval;
                shadow_mean_ = value;
                shadow_variance_ = 0;
                shadow_count_ = 0;
                last_shadow_ = now;
                pending_since_ = -1;
            }
        } else if (!state_.in_excursion && out_bits_ == 0) {
            pending_since_ = -1;
        }
        if (!state_.in_excursion) {
            if (out) {
                // Not yet an excursion, and no quiet reading either.
            } else if (!dead && !(Saturated(value) && !Saturated(mean_)) && !state_.trend && !floor_up) {
                // A saturated reading within the spread is no quiet one: saturation becomes
                // normal only where the figure's normal already is at the mark. Nor is a reading
                // of a steady rise: learned, it would widen the spread until the rise hid in it.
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
    while (!falls_.empty() && now - falls_.front().t > kEpisodeMemorySeconds) falls_.pop_front();
    state_.falls = static_cast<int>(falls_.size());
    state_.falls_top = 0;
    state_.falls_within_reach = 0;
    for (const FigureFall& f : falls_) {
        const double h = traits_.harmful;
        if (state_.falls_top == 0 || h * (f.high - state_.falls_top) > 0) state_.falls_top = f.high;
        // Clearly past an earlier rise: beyond its top by a quarter of its climb, at least the edge.
        const double reach = std::max(EdgeExcess(), kPastTopShare * h * (f.high - f.low));
        if (h * (value - f.high) <= reach) ++state_.falls_within_reach;
    }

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
        if (now - r.t < kMinuteSeconds) {
            minute += x;
            ++minute_n;
        }
        excesses.push_back(x);
        out += x > edge;
    }
    if (minute_n > 0) state_.sustained_excess = minute / minute_n;
    state_.sustained = state_.duration >= kSustainedSeconds && state_.sustained_excess > edge;
    if (traits_.material_excess > 0 && state_.duration >= kMaterialSeconds && !excesses.empty()) {
        std::nth_element(excesses.begin(),
                         excesses.begin() + static_cast<std::ptrdiff_t>(excesses.size() / 2), excesses.end());
        const double median = excesses[excesses.size() / 2];
        state_.material = out >= kMaterialOutShare * static_cast<double>(excesses.size()) &&
                          median >= traits_.material_excess;
    }
    return state_;
}

namespace {

// A time, or the -1 that stands for none, moved to another run's clock.
double Moved(double t, double shift) { return t < 0 ? t : t + shift; }

void PutReadings(ByteWriter& out, const std::deque<FigureWatch::Reading>& readings) {
    out.Put<std::uint64_t>(readings.size());
    for (const auto& r : readings) {
        out.Put(r.t);
        out.Put(r.value);
    }
}

bool GetReadings(ByteReader& in, std::deque<FigureWatch::Reading>& readings, std::size_t max, double shift) {
    std::uint64_t n = 0;
    if (!in.Get(n) || n > max || !in.CanHold(n, 16)) return in.Fail();
    readings.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
        FigureWatch::Reading r;
        if (!in.Get(r.t) || !in.Get(r.value)) return false;
        r.t += shift;
        readings.push_back(r);
    }
    return true;
}

}  // namespace

void FigureWatch::Save(ByteWriter& out) const {
    const FigureState& s = state_;
    for (double v : {s.value, s.normal, s.spread, s.edge, s.started, s.duration, s.peak, s.first_peak,
                     s.sustained_excess, s.saturated_for, s.flat_for})
        out.Put(v);
    for (bool b : {s.learned, s.in_excursion, s.sustained, s.material}) out.Put(b);
    out.Put<std::int32_t>(s.strong_run);
    for (double v : {mean_, variance_, last_learned_, shadow_mean_, shadow_variance_, last_shadow_, last_out_,
                     out_seconds_, last_reading_, saturated_since_, pending_since_, pending_peak_,
                     pending_seconds_, slice_sum_, slice_start_, repeat_share_, previous_, flat_since_})
        out.Put(v);
    out.Put<std::int64_t>(quiet_);
    out.Put<std::int64_t>(shadow_count_);
    out.Put<std::int64_t>(compared_);
    out.Put<std::int32_t>(slice_count_);
    out.Put<std::uint32_t>(out_bits_);
    out.Put(has_previous_);
    PutReadings(out, recent_);
    PutReadings(out, slices_);
    out.Put<std::uint64_t>(episodes_.size());
    for (const FigureEpisode& e : episodes_) {
        out.Put(e.start);
        out.Put(e.duration);
        out.Put(e.peak);
    }
    PutReadings(out, long_slices_);
    for (double v : {long_sum_, long_start_, rise_low_, rise_high_, minute_start_, floor_mean_, floor_shadow_,
                     floor_up_since_, s.floor_now})
        out.Put(v);
    out.Put<std::int32_t>(long_count_);
    out.Put(rising_);
    out.Put<std::int64_t>(floor_minutes_);
    out.Put<std::int64_t>(floor_shadow_count_);
    out.Put<std::uint64_t>(falls_.size());
    for (const FigureFall& f : falls_) {
        out.Put(f.t);
        out.Put(f.low);
        out.Put(f.high);
    }
    out.Put<std::uint64_t>(minute_.size());
    for (double v : minute_) out.Put(v);
}

bool FigureWatch::Restore(ByteReader& in, double shift, std::uint32_t version) {
    FigureWatch w(traits_);
    FigureState& s = w.state_;
    for (double* v : {&s.value, &s.normal, &s.spread, &s.edge, &s.started, &s.duration, &s.peak,
                      &s.first_peak, &s.sustained_excess, &s.saturated_for, &s.flat_for})
        in.Get(*v);
    for (bool* b : {&s.learned, &s.in_excursion, &s.sustained, &s.material}) in.Get(*b);
    in.Get(s.strong_run);
    for (double* v : {&w.mean_, &w.variance_, &w.last_learned_, &w.shadow_mean_, &w.shadow_variance_,
                      &w.last_shadow_, &w.last_out_, &w.out_seconds_, &w.last_reading_, &w.saturated_since_,
                      &w.pending_since_, &w.pending_peak_, &w.pending_seconds_, &w.slice_sum_,
                      &w.slice_start_, &w.repeat_share_, &w.previous_, &w.flat_since_})
        in.Get(*v);
    in.Get(w.quiet_);
    in.Get(w.shadow_count_);
    in.Get(w.compared_);
    in.Get(w.slice_count_);
    in.Get(w.out_bits_);
    in.Get(w.has_previous_);
    // Bounded by what Observe keeps: three minutes and half an hour of readings at most once a
    // second, and the episodes remembered.
    if (!GetReadings(in, w.recent_, 4 * static_cast<std::size_t>(kRecentSeconds), shift) ||
        !GetReadings(in, w.slices_, 4 * kTrendSlices, shift))
        return false;
    std::uint64_t n = 0;
    if (!in.Get(n) || n > kMaxEpisodes || !in.CanHold(n, 24)) return in.Fail();
    for (std::uint64_t i = 0; i < n; ++i) {
        FigureEpisode e;
        if (!in.Get(e.start) || !in.Get(e.duration) || !in.Get(e.peak)) return false;
        e.start += shift;
        w.episodes_.push_back(e);
    }
    if (version >= 2) {
        if (!GetReadings(in, w.long_slices_,
                         4 * static_cast<std::size_t>(kLongTrendWindow / kLongSliceSeconds), shift))
            return false;
        for (double* v : {&w.long_sum_, &w.long_start_, &w.rise_low_, &w.rise_high_, &w.minute_start_,
                          &w.floor_mean_, &w.floor_shadow_, &w.floor_up_since_, &s.floor_now})
            in.Get(*v);
        in.Get(w.long_count_);
        in.Get(w.rising_);
        in.Get(w.floor_minutes_);
        in.Get(w.floor_shadow_count_);
        if (!in.Get(n) || n > kMaxFalls || !in.CanHold(n, 24)) return in.Fail();
        for (std::uint64_t i = 0; i < n; ++i) {
            FigureFall f;
            if (!in.Get(f.t) || !in.Get(f.low) || !in.Get(f.high)) return false;
            f.t += shift;
            w.falls_.push_back(f);
        }
        if (!in.Get(n) || n > kFloorMinuteReadings || !in.CanHold(n, 8)) return in.Fail();
        for (std::uint64_t i = 0; i < n; ++i) {
            double v = 0;
            if (!in.Get(v)) return false;
            w.minute_.push_back(v);
        }
        if (!in.Ok() || !std::isfinite(w.floor_mean_) || w.floor_minutes_ < 0 || w.long_count_ < 0)
            return in.Fail();
        for (double* t : {&w.long_start_, &w.minute_start_, &w.floor_up_since_}) *t = Moved(*t, shift);
    }
    if (!in.Ok() || !std::isfinite(w.mean_) || !std::isfinite(w.variance_) || w.quiet_ < 0) return in.Fail();
    if (s.in_excursion) s.started += shift;
    for (double* t : {&w.last_learned_, &w.last_shadow_, &w.last_out_, &w.last_reading_, &w.saturated_since_,
                      &w.pending_since_, &w.slice_start_, &w.flat_since_})
        *t = Moved(*t, shift);
    // The state after the last reading of the other run: nothing of it is new now.
    s.closed = false;
    s.adopted = false;
    *this = std::move(w);
    return true;
}

}  // namespace Korvalis::CHE
