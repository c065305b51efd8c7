// Small text helpers shared by the parsers of /proc, /sys and tool output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvalis::platform {

// ASCII case: only A-Z and a-z change; every other byte (UTF-8 sequences included) is kept,
// whatever the process's locale.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// In place, for a caller that keeps its buffer between calls.
void AsciiLowerInPlace(std::string& s);

// Comparisons that ignore ASCII case.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

// `s` without leading and trailing blanks, tabs, carriage returns and newlines.
std::string_view TrimWhitespace(std::string_view s);

// The blank- or tab-separated fields of one line; runs of separators count as one.
std::vector<std::string_view> SplitWhitespace(std::string_view line);

// Calls `f` with each '\n'-separated line of `text` (without the newline); a final
// newline does not yield an empty last line.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        f(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
}

}  // namespace korvalis::platform
