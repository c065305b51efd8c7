/*
 * Parses version texts into numbers, a build number and the core text, and orders two parsed
 * versions. The numbers decide first, then the build when the cores match, and otherwise the core
 * text.
 */
#include "update_version.h"

#include <charconv>
#include <string_view>

namespace Korvalis {

namespace {

// Only the leading run of digits after an optional '-' is converted. "3-rc1" gives 3, while "-"
// and "v1" give 0. A run that overflows 32 bits also gives 0, because from_chars reports an error.
std::int32_t ParseNumber(std::string_view segment) {
    std::size_t digits_start = (!segment.empty() && segment.front() == '-') ? 1 : 0;
    std::size_t end = digits_start;
    while (end < segment.size() && segment[end] >= '0' && segment[end] <= '9') ++end;
    if (end == digits_start) return 0;
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(segment.data(), segment.data() + end, value);
    if (ec != std::errc() || ptr != segment.data() + end) return 0;
    return value;
}

}  // namespace

VersionParts ParseVersion(const std::string& text) {
    VersionParts parts;
    std::string_view view(text);
    auto plus = view.find('+');
    if (plus != std::string_view::npos) {
        std::string_view build = view.substr(plus + 1);
        if (!build.empty()) parts.build = ParseNumber(build);
        view = view.substr(0, plus);
    }
    parts.core = std::string(view);
    std::int32_t* fields[] = {&parts.major, &parts.minor, &parts.patch};
    std::size_t start = 0;
    // The start <= size test ends the loop after the last segment. So "1.2" sets major 1 and minor
    // 2 and leaves patch 0, and empty segments, as in "1..3", give 0.
    for (int i = 0; i < 3 && start <= view.size(); ++i) {
        std::size_t dot = view.find('.', start);
        if (dot == std::string_view::npos) dot = view.size();
        *fields[i] = ParseNumber(view.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

int CompareVersions(const VersionParts& a, const VersionParts& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // Builds count only when the cores match; when the cores differ, the text order decides even
    // if the builds differ too.
    if (a.core == b.core) {
        if (a.build == b.build) return 0;
        return a.build < b.build ? -1 : 1;
    }
    // std::string compares chars as unsigned through char_traits; a proper prefix sorts first.
    return a.core.compare(b.core) < 0 ? -1 : 1;
}

}  // namespace Korvalis
