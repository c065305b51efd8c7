// What one figure (a machine-wide reading such as the CPU load or the memory in use) normally
// does, and what it is doing now: its quiet level and spread, the excursion it is on (how long,
// how far, whether it has made the same excursion before), how long it has been saturated,
// whether it is rising steadily towards its limit, and whether it has stopped changing at all.
// Fed one reading per sample; pure computation on the times it is given.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "Core/che/common/binary_io.h"
#include "Core/che/watch/watch_limits.h"

namespace Korvalis::CHE {

// How a figure behaves when something is wrong. Values in the figure's own unit.
struct FigureTraits {
    // +1: a rise is harmful (load, heat, memory in use); -1: a fall is (memory available).
    int harmful = 1;
    // A reading at or beyond this (on the harmful side) is saturated; 0: the figure has no such
    // mark.
    double saturation = 0;
    // The figure's hard limit (100 for a share): a steady rise towards it is a trend to
    // exhaustion; 0: the figure is never exhausted.
    double limit = 0;
    // The smallest distance from normal that counts as out of normal, whatever the spread: in
    // the figure's unit, and as a share of the normal level (for figures of any scale).
    double min_excess = 0;
    double min_share = 0;
    // A distance from normal that is harmful in itself once it persists; 0: no distance is.
    double material_excess = 0;
    // A steady rise is judged by its pace even where the figure has no limit (a temperature).
    bool creeps = false;
    // A bursty figure: its floor (the low readings under its bursts) is followed, and a floor
    // this far above its normal floor is a finding; 0: not followed.
    double floor_rise = 0;
};

// A rise of a bounded figure that fell back on its own (a log rotated, a cache cleaned).
struct FigureFall {
    double t = 0;     // seconds, when it had fallen back
    double low = 0;   // where it rose from
    double high = 0;  // the highest it reached
};

// One excursion out of normal that has ended.
struct FigureEpisode {
    double start = 0;  // seconds
    // Seconds spent beyond the edge (bursts close together are one excursion; the quiet between
    // them does not count).
    double duration = 0;
    double peak = 0;  // the furthest reading's distance from normal
};

struct FigureTrend {
    double per_hour = 0;       // rise per hour, in the figure's unit (towards the limit)
    double minutes_left = -1;  // until the limit at that pace; -1: the figure has no limit
    double over_seconds = 0;   // the span of readings the pace was taken over
};

// The figure after its newest reading.
struct FigureState {
    double value = 0;
    // The normal is known once enough quiet readings were seen.
    bool learned = false;
    double normal = 0;
    double spread = 0;
    // The edge of normal on the harmful side: a reading beyond it is out.
    double edge = 0;

    bool in_excursion = false;
    double started = 0;   // seconds
    double duration = 0;  // seconds since the excursion began
    double peak = 0;      // the furthest reading so far, as a distance from normal
    // Past excursions at least about as far and as long (in time beyond the edge) as this one:
    // 3 or more is a familiar excursion, one this machine makes as part of its normal.
    int similar = 0;
    // The furthest reading of the excursion's first half minute, as a distance from normal: how
    // far it went at first sight.
    double first_peak = 0;
    // The furthest excursion remembered before this one (0: none), as a distance from normal.
    double furthest_before = 0;
    // This excursion is one the figure has never made: at first sight half as far again from
    // normal as the edge, and twice as far as any excursion remembered (a figure with none has
    // never made one). A rise that creeps out of normal is not, however far it goes later.
    bool unprecedented = false;
    // Readings in a row at one and a half times the edge's distance from normal or further.
    int strong_run = 0;
    // The last minute lies out of normal as a whole (its mean beyond the edge).
    bool sustained = false;
    double sustained_excess = 0;  // mean distance from normal over the last minute
    // Out for three minutes and more, most readings beyond the edge, by a harmful distance.
    bool material = false;
    // Seconds the figure has been pinned at its mark (0: not pinned): saturated in most readings
    // of every minute, counted from the first minute that was.
    double saturated_for = 0;
    // The pace used: of the last half hour's and the one over hours, the one that reaches the
    // limit sooner (the faster one where there is no limit).
    std::optional<FigureTrend> trend;
    // The pace over hours on its own: five-minute means over up to six hours.
    std::optional<FigureTrend> long_trend;
    // Rises that fell back on their own in the last week: how many are remembered, the highest
    // any reached, and how many are within reach of this reading (it is not clearly past their
    // top). With kFamiliarAfter within reach, the rise is part of the figure's normal.
    int falls = 0;
    double falls_top = 0;
    int falls_within_reach = 0;
    // The floor of a bursty figure: its normal (known after a few minutes), the last minute's
    // floor, and how long the floor has stayed kFloorRise or more above its normal (0: not).
    bool floor_known = false;
    double floor = 0;
    double floor_now = 0;
    double floor_up_for = 0;
    // Seconds the reading has not changed at all, counted only for a figure that normally
    // changes from one reading to the next (0 otherwise).
    double flat_for = 0;
    // This reading ended the excursion: back within normal for the hold time.
    bool closed = false;
    // This reading made the excursion the figure's new normal.
    bool adopted = false;

    bool Familiar() const { return in_excursion && similar >= watch_limits::kFamiliarAfter; }
    // A rise like those the figure made and fell back from on its own, again and again.
    bool FamiliarRise() const { return falls_within_reach >= watch_limits::kFamiliarAfter; }
};

class FigureWatch {
  public:
    static constexpr int kLearnReadings = watch_limits::kLearnReadings;
    static constexpr double kHoldSeconds = watch_limits::kHoldSeconds;
    static constexpr double kAdoptSeconds = watch_limits::kAdoptSeconds;

    explicit FigureWatch(FigureTraits traits = {}) : traits_(traits) {}

    // Takes the reading at `now` (seconds, not decreasing) and returns the figure's state.
    const FigureState& Observe(double value, double now);
    const FigureState& State() const { return state_; }
    const FigureTraits& Traits() const { return traits_; }
    const std::deque<FigureEpisode>& Episodes() const { return episodes_; }
    const std::deque<FigureFall>& Falls() const { return falls_; }
    // The marks of a figure whose marks are set from outside (a temperature's thresholds); they
    // apply from the next reading.
    void SetMarks(double saturation, double limit);
    // The low quantile `q` of the readings of the last `seconds` (at most three minutes); nullopt
    // with fewer than kPinnedReadings of them.
    std::optional<double> LowQuantile(double seconds, double q) const;
    // The change per minute over the readings of the last `seconds` (at most three minutes), from
    // the first of them to the newest; nullopt with fewer than kPinnedReadings of them.
    std::optional<double> RecentSlope(double seconds) const;

    // The whole learned state, its times moved by `shift` seconds on restore (the steady clock
    // of another run). Restore returns false, leaving the watch as it was, on damaged input;
    // `version` 1 is the state before the pace over hours, the falls and the floor were kept.
    void Save(ByteWriter& out) const;
    bool Restore(ByteReader& in, double shift, std::uint32_t version = kStateVersion);
    static constexpr std::uint32_t kStateVersion = 2;

    struct Reading {
        double t = 0;
        double value = 0;
    };

  private:
    double Excess(double value) const { return traits_.harmful * (value - mean_); }
    bool Saturated(double value) const {
        return traits_.saturation > 0 && traits_.harmful * (value - traits_.saturation) >= 0;
    }
    double EdgeExcess() const;
    void Learn(double value, double now);
    void Close(double now);
    int CountSimilar(double peak, double duration) const;
    void UpdateTrend(double value, double now);
    std::optional<FigureTrend> Fit(const std::deque<Reading>& slices, std::size_t min_slices,
                                   bool over_hours) const;
    void NoteSlice(double mean, double now);
    void UpdateFalls(double mean, double now);
    void UpdateFloor(double value, double now);
    void UpdateFlat(double value, double now);

    FigureTraits traits_;
    FigureState state_;
    // The quiet normal: an exponentially weighted mean and variance over about an hour of quiet
    // readings; frozen during an excursion.
    double mean_ = 0;
    double variance_ = 0;
    std::int64_t quiet_ = 0;
    double last_learned_ = -1;
    // The level of the current excursion, learned over about half an hour: the normal it
    // becomes when it is adopted.
    double shadow_mean_ = 0;
    double shadow_variance_ = 0;
    std::int64_t shadow_count_ = 0;
    double last_shadow_ = 0;
    // Readings of the last three minutes.
    std::deque<Reading> recent_;
    double last_out_ = 0;     // the newest reading beyond the edge (seconds)
    double out_seconds_ = 0;  // time beyond the edge in the current excursion
    double last_reading_ = -1;
    double saturated_since_ = -1;
    // Readings beyond the edge before an excursion opens: a bit per reading of the last few
    // (newest lowest), and the first such reading's time, its furthest distance and duration.
    unsigned out_bits_ = 0;
    double pending_since_ = -1;
    double pending_peak_ = 0;
    double pending_seconds_ = 0;
    std::deque<FigureEpisode> episodes_;
    // Half-minute means over the last half hour, for the trend.
    std::deque<Reading> slices_;
    double slice_sum_ = 0;
    int slice_count_ = 0;
    double slice_start_ = -1;
    // Five-minute means over the last six hours, for the pace over hours; the pace of the last
    // half hour on its own (fitted or not), which the pace over hours must still show.
    std::deque<Reading> long_slices_;
    double long_sum_ = 0;
    int long_count_ = 0;
    double long_start_ = -1;
    double recent_pace_ = 0;
    double latest_ = 0;  // the mean of the last half minute's readings
    // The current rise, in half-minute means: its low since the last fall and its highest since.
    bool rising_ = false;
    double rise_low_ = 0;
    double rise_high_ = 0;
    std::deque<FigureFall> falls_;
    // The floor: this minute's readings, the normal floor (and how many minutes taught it), the
    // floor's level while it is up (the normal it becomes if adopted) and since when it is up.
    std::vector<double> minute_;
    double minute_start_ = -1;
    double floor_mean_ = 0;
    std::int64_t floor_minutes_ = 0;
    double floor_shadow_ = 0;
    std::int64_t floor_shadow_count_ = 0;
    double floor_up_since_ = -1;
    // How often a reading repeats the one before exactly (a running share), and the current run.
    double repeat_share_ = 1;
    std::int64_t compared_ = 0;
    double previous_ = 0;
    bool has_previous_ = false;
    double flat_since_ = -1;
};

}  // namespace Korvalis::CHE
