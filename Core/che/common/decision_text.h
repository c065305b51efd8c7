// Text helpers of the CHE's decisions and memories: locale-independent number texts and bounded,
// valid UTF-8 copies of texts that come from proposers, users or the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Korvalis::CHE {

// As a default-formatted standard stream writes a double (six significant digits), in the
// classic locale whatever the global one is: 85.37 -> "85.37", 1.0 -> "1", 1e12 -> "1e+12".
std::string StreamNumberText(double value);
// Fixed notation with exactly two decimals, classic locale: 85 -> "85.00".
std::string FixedTwoText(double value);
// `in` as valid UTF-8 (invalid bytes become U+FFFD), cut at a character boundary so that it
// holds at most `max_bytes` bytes.
std::string BoundedUtf8(std::string_view in, std::size_t max_bytes);
// Integer part of `value` toward zero, 0 for NaN, saturated at the int range.
long long TruncateToInteger(double value);

}  // namespace Korvalis::CHE
