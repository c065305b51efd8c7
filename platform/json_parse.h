// Reading JSON that comes from outside the code at hand (stored files, tool output, requests,
// replies of other programs): one parser whose nesting is bounded and which never throws.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalis::platform {

// The deepest nesting a document may have: no value stands inside more arrays and objects.
inline constexpr int kMaxJsonDepth = 64;
// The largest text read by default: above every document the system reads, and a bound on what
// one parse may allocate.
inline constexpr std::size_t kMaxJsonBytes = 16u << 20;

struct JsonParseOptions {
    // Anything but white space after the document makes it unreadable (by default it is ignored).
    bool refuse_trailing_text = false;
    // A longer text is refused unread.
    std::size_t max_bytes = kMaxJsonBytes;
};

// Parses `text` as one JSON document into `out`. False, with the reason in `error` and `out` left
// as it was, when the text is not JSON, is longer than `options.max_bytes` or nests deeper than
// kMaxJsonDepth. Never throws.
bool ParseJson(std::string_view text, Json::Value& out, std::string* error = nullptr,
               const JsonParseOptions& options = {});

}  // namespace korvalis::platform
