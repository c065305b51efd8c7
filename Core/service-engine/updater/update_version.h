// Version texts of update components and their order.
#pragma once

#include <cstdint>
#include <string>

namespace Korvalis {

struct VersionParts {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    std::int32_t build = 0;
    std::string core;  // the text before the first "+"
};

// "major.minor.patch[.more][+build]"; a segment's leading (optionally negative) digits give its
// number, anything else gives 0.
VersionParts ParseVersion(const std::string& text);

// Negative when `a` is older, 0 when equal, positive when newer. Equal numbers with different
// core texts fall back to a byte-wise text order ("1.2.3-beta" after "1.2.3").
int CompareVersions(const VersionParts& a, const VersionParts& b);

}  // namespace Korvalis
