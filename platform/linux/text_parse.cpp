#include "platform/text_parse.h"

namespace korvalis::platform {

std::string_view TrimWhitespace(std::string_view s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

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
