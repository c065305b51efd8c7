// Small text helpers shared by the parsers of /proc, /sys and tool output.
#pragma once

#include <string_view>
#include <vector>

namespace korvalis::platform {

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
