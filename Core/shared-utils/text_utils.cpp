/*
 * Checks and repairs UTF-8 and formats text and numbers for JSON. ValidSequenceLength is the one
 * decoder behind IsValidUtf8, MakeValidUtf8 and the non-ASCII branch of EscapeJsonString. It
 * accepts a sequence only when the lead byte fixes a length of 1 to 4, each later byte is a
 * continuation, no shorter form could hold the value, and the value is at most 0x10FFFF outside
 * the surrogate range. Repair replaces a single byte and restarts at the next one. AppendUtf8
 * encodes without checks; JsonNumber uses printf's %g.
 */
#include "text_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace korvalis::util {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t ValidSequenceLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead patterns 110xxxxx, 1110xxxx and 11110xxx give lengths 2, 3 and 4 and keep 5, 4 and 3
    // payload bits; a continuation byte or 0xF8 and above as lead returns 0.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms: each length must carry a value too large for the next shorter one.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The UTF-8 bytes of U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool IsValidUtf8(std::string_view in) {
    for (std::size_t i = 0; i < in.size();) {
        std::size_t n = ValidSequenceLength(in, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void AppendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Example: 0xE9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Everything from 0x10000 up lands here; keeping to the header's range is left to the
        // caller.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string MakeValidUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        std::size_t n = ValidSequenceLength(in, i);
        if (n == 0) {
            out.append(kReplacement);
            // Only one byte is skipped and the rest are tried as new starts, so a four-byte
            // sequence missing its last byte yields three replacements.
            ++i;
        } else {
            out.append(in.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string EscapeJsonString(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 8);
    for (std::size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) {
            std::size_t n = ValidSequenceLength(in, i);
            if (n == 0) {
                out.append(kReplacement);
                ++i;
            } else {
                out.append(in.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // DEL is escaped too, though JSON does not require it; the six characters of the
                // escape plus the terminator fit in buf.
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out;
}

std::string QuoteJson(std::string_view in) { return "\"" + EscapeJsonString(in) + "\""; }

std::string JsonNumber(double v, int significant_digits) {
    if (!std::isfinite(v)) return "null";
    char buf[40];
    // Digits are clamped to 1..17. %g drops trailing zeros, so 1.5 at 17 digits prints 1.5, and -2
    // prints -2 with no decimal point.
    std::snprintf(buf, sizeof(buf), "%.*g", std::clamp(significant_digits, 1, 17), v);
    return buf;
}

}  // namespace korvalis::util
