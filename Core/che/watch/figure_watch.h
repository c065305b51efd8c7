// What one figure (a machine-wide reading such as the CPU load or the memory in use) normally
// does, and what it is doing now: its quiet level and spread, the excursion it is on (how long,
// how far, whether it has made the same excursion before), how long it has been saturated,
// whether it is rising steadily towards its limit, and whether it has stopped changing at all.
// Fed one reading per sample; pure computation on the times it is given.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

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
    double per_hour = 0;      // rise per hour, in the figure's unit (towards the limit)
    double minutes_left = 0;  // until the limit at that pace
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
    std::optional<FigureTrend> trend;
    // Seconds the reading has not changed at all, counted only for a figure that normally
    // changes from one reading to the next (0 otherwise).
    double flat_for = 0;
    // This reading ended the excursion: back within normal for the hold time.
    bool closed = false;
    // This reading made the excursion the figure's new normal.
    bool adopted = false;

    bool Familiar() const { return in_excursion && similar >= watch_limits::kFamiliarAfter; }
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

    // The whole learned state, its times moved by `shift` seconds on restore (the steady clock
    // of another run). Restore returns false, leaving the watch as it was, on damaged input.
    void Save(ByteWriter& out) const;
    bool Restore(ByteReader& in, double shift);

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
    // How often a reading repeats the one before exactly (a running share), and the current run.
    double repeat_share_ = 1;
    std::int64_t compared_ = 0;
    double previous_ = 0;
    bool has_previous_ = false;
    double flat_since_ = -1;
};

}  // namespace Korvalis::CHE
