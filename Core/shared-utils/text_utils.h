// Text helpers shared by every producer of JSON and of messages built from OS text.
#pragma once

#include <string>
#include <string_view>

namespace korvalis::util {

// Returns `in` as valid UTF-8: every invalid or overlong sequence becomes U+FFFD.
std::string MakeValidUtf8(std::string_view in);

// Appends code point `cp` (at most U+10FFFF, not a surrogate) to `out` as UTF-8.
void AppendUtf8(char32_t cp, std::string& out);

// True when `in` is valid UTF-8.
bool IsValidUtf8(std::string_view in);

// Escapes a string for a JSON string literal (without the surrounding quotes): quotes,
// backslashes and every byte below 0x20; invalid UTF-8 becomes U+FFFD, valid UTF-8 is kept.
std::string EscapeJsonString(std::string_view in);

// EscapeJsonString wrapped in double quotes.
std::string QuoteJson(std::string_view in);

// A JSON number for `v` in the shortest form with `significant_digits` digits (all a double
// holds by default); NaN and infinities become null.
std::string JsonNumber(double v, int significant_digits = 17);

}  // namespace korvalis::util
