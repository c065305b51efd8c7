/*
 * Provides ASCII-only case conversion, case-insensitive comparison, trimming and splitting on
 * string views; bytes outside ASCII pass through the per-character helpers.
 */
#include "platform/text_parse.h"

namespace korvalis::platform {

void AsciiLowerInPlace(std::string& s) {
    for (char& c : s) c = AsciiLower(c);
}

// Works on a copy, so the input view is left unchanged.
std::string AsciiLower(std::string_view s) {
    std::string out(s);
    AsciiLowerInPlace(out);
    return out;
}

std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

// Strings of different length never match; otherwise bytes are compared pairwise after lowering.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// For "  ab \n", b is 2 and e is 3, giving "ab"; input made only of whitespace gives an empty
// view.
std::string_view TrimWhitespace(std::string_view s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Only spaces and tabs separate fields, and runs of them produce no empty fields: "a \t b" gives
// "a" and "b". The views point into line.
std::vector<std::string_view> SplitWhitespace(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        auto b = line.find_first_not_of(" \t", pos);
        if (b == std::string_view::npos) break;
        auto e = line.find_first_of(" \t", b);
        out.push_back(line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
        if (e == std::string_view::npos) break;
        pos = e;
    }
    return out;
}

}  // namespace korvalis::platform
