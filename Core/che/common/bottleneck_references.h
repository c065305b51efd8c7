// The reading (percent) at which each resource counts as the machine's bottleneck: the bottleneck
// analysis proposes against it, and the watch holds the analysis's record while the figure stays
// at or above it.
#pragma once

namespace Korvalis::CHE::bottleneck_references {

// A processor or memory this busy leaves too little room for the next burst of work.
inline constexpr double kCpu = 85;
inline constexpr double kMemory = 85;
// A GPU runs near full under any game by design; only the last tenth is a bottleneck.
inline constexpr double kGpu = 90;
// The disk and network impacts are coarse levels (50 at most), not measured shares: kept above
// them, so a busy disk or network is reported by the analysis but never held as saturated.
inline constexpr double kDisk = 80;
inline constexpr double kNetwork = 80;

}  // namespace Korvalis::CHE::bottleneck_references
