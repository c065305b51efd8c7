/*
 * Produces locale-fixed number texts and byte-bounded UTF-8 copies. Each helper stands alone.
 */
#include "Core/che/common/decision_text.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

#include "Core/shared-utils/text_utils.h"

namespace Korvalis::CHE {

std::string StreamNumberText(double value) {
    std::ostringstream out;
    // The classic locale keeps the decimal point as '.' with no digit grouping, whatever the
    // global locale is.
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

std::string FixedTwoText(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(2) << value;
    return out.str();
}

std::string BoundedUtf8(std::string_view in, std::size_t max_bytes) {
    std::string valid = korvalis::util::MakeValidUtf8(in);
    if (valid.size() <= max_bytes) return valid;
    // Validation comes first, so the limit also counts replacement characters. Example: two-byte
    // "é" with max_bytes 1 backs up to 0 and leaves an empty string.
    std::size_t cut = max_bytes;
    // Step back over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
    valid.resize(cut);
    return valid;
}

long long TruncateToInteger(double value) {
    if (std::isnan(value)) return 0;
    constexpr double kMax = static_cast<double>(std::numeric_limits<int>::max());
    constexpr double kMin = static_cast<double>(std::numeric_limits<int>::min());
    // The bounds are the int range even though the result is long long. 3e9 gives 2147483647,
    // infinities saturate, and -2.7 truncates to -2.
    if (value >= kMax) return std::numeric_limits<int>::max();
    if (value <= kMin) return std::numeric_limits<int>::min();
    return static_cast<long long>(value);
}

}  // namespace Korvalis::CHE
