// Every threshold of the condition watch in one place, each with why it has its value. Times in
// seconds of the steady clock, distances in the figure's own unit unless said otherwise.
#pragma once

#include <cstddef>

namespace Korvalis::CHE::watch_limits {

// --- time ---
// The feed's interval: what a first reading, whose interval is not known yet, stands for.
inline constexpr double kFeedSeconds = 5;
// A reading stands for at most half a minute: after a gap in the feed the time nobody saw is
// neither time out of normal nor time in it.
inline constexpr double kMaxReadingSeconds = 30;
// The minute that the pinned share, the sustained mean and each floor are taken over.
inline constexpr double kMinuteSeconds = 60;

// --- learning a figure's normal ---
// Quiet readings before the normal counts as known: 5 minutes at the 5 s feed.
inline constexpr int kLearnReadings = 60;
// The normal follows about an hour of quiet readings, so a day's slow drift is followed.
inline constexpr double kNormalSeconds = 3600;
// A long excursion's own level is learned over half an hour: the normal it becomes if adopted.
inline constexpr double kShadowSeconds = 1800;
// The edge of normal lies this many standard deviations from it.
inline constexpr double kEdgeDeviations = 3;
// A temperature's normal follows about six hours of quiet readings: its long-run normal, which the
// first hour of a slow climb (before the climb can be told from noise) does not carry along.
inline constexpr double kCreepNormalSeconds = 6 * 3600;
// Unchanged this long, a reading teaches nothing: a stopped sensor must not become the normal.
inline constexpr double kDeadSeconds = 60;
// A gap counts as at most a minute when a reading is learned: the first reading after a stalled
// feed must not become the whole normal at once.
inline constexpr double kMaxLearnGapSeconds = 60;

// --- opening and ending an excursion ---
// An excursion opens once this many of the last kOpenWindow readings lie beyond the edge: one
// noisy reading of a quiet figure is no excursion and no episode to remember.
inline constexpr int kOpenReadings = 2;
inline constexpr int kOpenWindow = 3;
// Back within normal this long ends an excursion, and a raised record with it.
inline constexpr double kHoldSeconds = 120;
// An excursion that holds this long (neither saturated nor still rising) is the new normal.
inline constexpr double kAdoptSeconds = 4 * 3600;
// Readings kept for the minute and three-minute judgements.
inline constexpr double kRecentSeconds = 180;
// Out for a whole minute (its mean beyond the edge) is a sustained excursion.
inline constexpr double kSustainedSeconds = 55;
// Out for three minutes, most readings beyond the edge by a harmful distance, is material: this
// share of them beyond the edge, and half of them by the figure's harmful distance.
inline constexpr double kMaterialSeconds = 175;
inline constexpr double kMaterialOutShare = 0.75;
// Back within normal means within the edge, or within this share of the excursion's height when
// that is further: memory back from 38 % to 6 % is back, whatever its quiet spread was.
inline constexpr double kBackWithinPeakShare = 0.25;

// --- remembering excursions ---
// Ended excursions kept, and for how long: a week of a job that runs every ten minutes fits.
inline constexpr std::size_t kMaxEpisodes = 1024;
inline constexpr double kEpisodeMemorySeconds = 7 * 24 * 3600;
// An excursion is familiar (part of this machine's normal) once this many earlier ones reached
// about as far (kSimilarPeak) and lasted about as long (kSimilarDuration, plus kSimilarSlack).
inline constexpr int kFamiliarAfter = 3;
inline constexpr double kSimilarPeak = 1.25;
inline constexpr double kSimilarDuration = 1.5;
inline constexpr double kSimilarSlack = 30;
// Unprecedented: within this long of its start, this many times the edge's distance from normal
// and this many times as far as the furthest excursion remembered.
inline constexpr double kFirstSightSeconds = 30;
inline constexpr double kUnprecedentedEdges = 1.5;
inline constexpr double kUnprecedentedPast = 2;
// Readings in a row half as far again as the edge (kStrongEdges): as long as the statistical
// path takes to call a change sustained, a quarter of a minute.
inline constexpr int kStrongReadings = 3;
inline constexpr double kStrongEdges = 1.5;

// --- saturation ---
// Pinned: this share of the last minute's readings at the mark (at least kPinnedReadings).
inline constexpr double kPinnedShare = 0.8;
inline constexpr int kPinnedReadings = 6;
// Released only when the minute's share falls below this: a figure hovering at the mark does
// not flap between pinned and free.
inline constexpr double kReleasedShare = 0.5;
// A share or temperature pinned this long is an alarm, this long an early warning.
inline constexpr double kSaturatedAlarmSeconds = 15 * 60;
inline constexpr double kSaturatedWarningSeconds = 60;

// --- trends and headroom of bounded figures (disk space, memory, commit charge) ---
// Half-minute means over the last half hour; judged from 20 minutes of them on, when they fit a
// straight line this well.
inline constexpr double kSliceSeconds = 30;
inline constexpr double kTrendWindow = 1800;
inline constexpr std::size_t kTrendSlices = 40;
inline constexpr double kTrendFit = 0.8;
// Full at the present pace within a day: an early warning; within a few hours: an alarm.
inline constexpr double kFullWarningHours = 24;
inline constexpr double kFullAlarmHours = 3;
// A trend once raised holds until its time left is this much longer than the mark it passed.
inline constexpr double kTrendRelease = 1.5;
// The pace over hours beside the half hour's: five-minute means over the last six hours (the span
// the usual static disk rules take), judged from an hour of them on. A rise that fits a line over
// hours while the last half hour still climbs at least kLongTrendRecent of its pace; a fill that
// has stopped no longer does within about twenty minutes.
inline constexpr double kLongSliceSeconds = 300;
inline constexpr double kLongTrendWindow = 6 * 3600;
inline constexpr std::size_t kLongTrendSlices = 12;
inline constexpr double kLongTrendRecent = 0.5;
// The floor of caution by room left (points of a percent): the pace raises an early warning only
// with less than kWarningRoom left and an alarm only with less than kAlarmRoom, so a build's
// temporary files on a volume three quarters empty raise nothing; a jump with kWarningRoom or more
// left is no early warning either, and one with kAlarmRoom or more left no alarm.
inline constexpr double kWarningRoom = 40;
inline constexpr double kAlarmRoom = 20;
// A bounded figure is nearly exhausted with this share of its limit left (points of a percent);
// it is free again only with kHeadroomRelease points more.
inline constexpr double kDiskHeadroomAlarm = 5;
inline constexpr double kMemoryHeadroomAlarm = 3;
// Commit charge (Committed_AS as a share of CommitLimit) is judged only where the kernel enforces
// the limit (vm.overcommit_memory = 2, allocations past it fail): under the heuristic and
// always-overcommit policies the charge routinely passes the limit without harm, and the feed
// sends no such figure. Under the enforced limit one large allocation takes several points at
// once, so its room is gone earlier than memory's.
inline constexpr double kCommitHeadroomAlarm = 5;
inline constexpr double kHeadroomRelease = 2;
// A program holds a resource (the disks' writes, memory, the processor) when it holds this share
// of what all listed processes hold: then a finding and its cause line name it; below it the
// resource is spread over several programs and none is named.
inline constexpr double kWriterShare = 0.6;

// --- rises that fall back on their own (bounded figures: a log rotated, a cache cleaned) ---
// A rise is one once it has climbed the edge's distance from its low (in half-minute means); it
// has fallen back once it gave back half its climb, and at least the edge's distance (noise on a
// slow climb is no fall).
inline constexpr double kFallBackShare = 0.5;
// A rise stays within reach of an earlier one that fell back up to this share of that one's
// climb above its top (at least the edge's distance); past that it is clearly past it. With
// kFamiliarAfter earlier rises within reach, remembered for kEpisodeMemorySeconds, a rise is part
// of the figure's normal.
inline constexpr double kPastTopShare = 0.25;
// Rises remembered: a week of a log rotated every hour fits.
inline constexpr std::size_t kMaxFalls = 256;

// --- temperatures ---
// The configured threshold (a drive's critical temperature) is an alarm once the temperature is
// pinned at it as a share is pinned at its mark (kPinnedShare of a minute); a drive's warning
// temperature an early warning. A steady climb over an hour or more (the pace over hours) that
// has taken it beyond the edge of its normal is an early warning with its pace and the time left
// to the threshold.
// A temperature at its threshold stays there until most of a minute's readings are this many
// degrees below it: a temperature hovering at its threshold is one alarm, not one per dip.
inline constexpr double kTemperatureRelease = 3;

// --- the floor of a bursty figure (processor and GPU load) ---
// The floor of a minute is its readings' low quantile: a gap of two readings between bursts
// shows it. The normal floor is learned from the floors of about an hour of minutes (as the
// normal), frozen while the floor is up.
inline constexpr double kFloorQuantile = 0.1;
// Up this many points (a runaway holding a core of a four-core machine holds 25) for this long
// is a finding: longer than the longest run of bursts a desktop makes without a gap.
inline constexpr double kFloorRise = 15;
inline constexpr double kFloorSeconds = 10 * 60;
// Minutes of floors before the normal floor is known: as long as the normal takes.
inline constexpr int kFloorLearnMinutes = 5;
// Readings kept for one minute's floor, whatever the feed's interval.
inline constexpr std::size_t kFloorMinuteReadings = 240;

// --- stopped readings ---
// A reading unchanged this long, where it normally changes every time, is a stopped reading.
inline constexpr double kFlatSeconds = 5 * 60;
// A figure that repeats its previous reading less often than this normally changes all the
// time; judged after this many readings.
inline constexpr double kRareRepeats = 0.05;
inline constexpr long kRepeatsJudgedAfter = 100;
// The share of repeats follows about this many readings: an hour of the feed.
inline constexpr double kRepeatMemoryReadings = 720;

// --- the figures watched ---
// A share's hard limit: all of it.
inline constexpr double kShareLimit = 100;
// The processor and a GPU are saturated from 97 %: a few points short of full, as a busy reading
// rarely shows exactly 100.
inline constexpr double kLoadSaturation = 97;
// Memory in use is saturated from 90 %: with a tenth left, the next large allocation waits on
// reclaim or swap.
inline constexpr double kMemorySaturation = 90;
// A share moved less than 3 points from its normal is no change, however quiet its spread; one
// 20 points out for minutes is harmful in itself.
inline constexpr double kShareMinExcess = 3;
inline constexpr double kShareMaterialExcess = 20;
// Disk space moves slowly and steadily: 2 points from its normal are already a change.
inline constexpr double kDiskMinExcess = 2;
// A temperature 3 °C from its normal is a change; 15 °C out for minutes is harmful in itself.
inline constexpr double kTemperatureMinExcess = 3;
inline constexpr double kTemperatureMaterialExcess = 15;
// Any other figure, of any scale, is out of normal only 5 % of its level away from it.
inline constexpr double kOtherMinShare = 0.05;

// --- processes ---
// A process's share moved less than 5 points is no change: its readings jitter more than a
// machine-wide figure's.
inline constexpr double kProcessMinExcess = 5;
// The share of the machine's processor a process must hold, beyond its own normal, for minutes
// before its excursion is harmful: a core of a four-core machine. The process intake raises its
// alerts from the same share.
inline constexpr double kProcessMaterialShare = 25.0;
// A process report is confirmed by its watch for this long after it was judged.
inline constexpr double kReportConfirmSeconds = 300;

// --- the watch's proposals ---
inline constexpr double kWarningConfidence = 0.65;
inline constexpr double kAlarmConfidence = 0.85;
// A finding that has not shown it persists or saturates is raised as an early warning at most.
inline constexpr double kCappedConfidence = 0.7;
// A record of the watch lives this long unless held again.
inline constexpr int kProposalTtlSeconds = 600;
// Figures and processes watched at most, each. A full table makes room for a new one, which is
// always watched: first every figure unseen for kGoneSeconds goes (its adapter, volume, GPU or
// process is gone), else the least recently seen.
inline constexpr std::size_t kMaxWatched = 512;
// Unseen this long (120 feeds), a figure's device or process is gone; longer than a record's hold
// time, so a record it raised has ended first. Counted only once the watch itself has run this
// long, so the figures of a restored table are not taken for gone before one round of readings.
inline constexpr double kGoneSeconds = 600;

}  // namespace Korvalis::CHE::watch_limits
