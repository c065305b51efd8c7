/*
 * Turns the raw bytes of one connection into an HttpRequest, and supplies the text helpers that
 * route handlers share. RequestAssembler::Feed buffers bytes until the blank line that ends the
 * head and hands the head to ParseRequestHead. It then checks the framing headers and waits for
 * exactly Content-Length body bytes, settling once on kComplete or kFailed. ParseRequestHead
 * splits the request line, checks tokens, lower-cases header names and derives route_path through
 * DecodePath. JsonBody wraps ParseJsonObject and keeps the first failing member in message_, which
 * stops every later read. The remaining functions decode URLs and queries, format 100 ns ticks,
 * and match loopback Host and Origin values against the port.
 */
#include "http_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "Core/shared-utils/log_timestamp.h"
#include "platform/json_parse.h"
#include "platform/text_parse.h"

namespace korvalis::service {

namespace {

// Value of one hex digit in either case, or -1, which lets DecodePath and UrlDecode copy a '%'
// that lacks two hex digits unchanged.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// HTTP token characters: letters, digits and the listed symbols; method and header names may hold
// only these.
bool IsTokenChar(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Strips spaces and tabs from both ends of a header value; white space inside the value stays.
std::string_view TrimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Linear scan that returns the first match; the name must be lower-case because ParseRequestHead
// stores names that way.
std::optional<std::string> HttpRequest::Header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return value;
    }
    return std::nullopt;
}

std::optional<HttpRequest> ParseRequestHead(std::string_view head) {
    // A NUL byte anywhere in the head refuses the whole request.
    if (head.find('\0') != std::string_view::npos) return std::nullopt;
    HttpRequest req;
    // line_end is npos for a head of one line, and substr then takes all of it; dropping a
    // trailing CR lets both CRLF and bare LF lines parse.
    std::size_t line_end = head.find('\n');
    std::string_view line = head.substr(0, line_end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Request line: method SP target SP version.
    std::size_t sp1 = line.find(' ');
    // Only the first two spaces are used, so "GET  HTTP/1.1" yields an empty target, which is
    // refused below.
    if (sp1 == std::string_view::npos) return std::nullopt;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(line.substr(sp2 + 1));
    if (req.method.empty() ||
        !std::all_of(req.method.begin(), req.method.end(), [](unsigned char c) { return IsTokenChar(c); })) {
        return std::nullopt;
    }
    if (req.target.empty() || (req.target[0] != '/' && req.target != "*")) return std::nullopt;
    if (req.target.find_first_of(" \t") != std::string::npos) return std::nullopt;
    // Only the "HTTP/" prefix is checked; the rest of the version is kept as sent.
    if (!req.version.starts_with("HTTP/")) return std::nullopt;

    // Headers.
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 1;
    // pos moves past each line before the line is checked, and a last line without LF ends the
    // loop.
    while (pos < head.size()) {
        std::size_t end = head.find('\n', pos);
        std::string_view h =
            head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? head.size() : end + 1;
        if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
        // Empty lines are skipped, not treated as the end, because the caller has already cut the
        // head before the blank line.
        if (h.empty()) continue;
        if (h.front() == ' ' || h.front() == '\t') return std::nullopt;  // folded lines are obsolete
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        std::string_view name = h.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); })) {
            return std::nullopt;
        }
        // Names are lower-cased for Header(); values keep their case, and duplicates are all kept
        // so the assembler can count them.
        req.headers.emplace_back(platform::AsciiLower(name), std::string(TrimOws(h.substr(colon + 1))));
    }

    // The split uses the raw target before decoding, so "cpu%3Flimit=25" gives route_path
    // "cpu?limit=25" and an empty query.
    std::size_t q = req.target.find('?');
    req.route_path = DecodePath(std::string_view(req.target).substr(0, q));
    if (q != std::string::npos) {
        req.query = req.target.substr(q + 1);
        req.path_with_query = req.route_path + "?" + req.query;
    } else {
        req.path_with_query = req.route_path;
    }
    return req;
}

// Records the answer to send and freezes the assembler, because Feed returns kFailed at once on
// every later call.
RequestAssembler::State RequestAssembler::Fail(int status, std::string text) {
    state_ = State::kFailed;
    error_status_ = status;
    error_text_ = std::move(text);
    return state_;
}

RequestAssembler::State RequestAssembler::Feed(std::string_view bytes) {
    // After kComplete or kFailed, further bytes are ignored, so one assembler serves exactly one
    // request.
    if (state_ != State::kNeedMore) return state_;
    const std::size_t old_size = buffer_.size();
    buffer_.append(bytes);

    if (head_end_ == std::string::npos) {
        // The search restarts three bytes before the new data, so a terminator split across reads
        // ("\r\n\r", then "\n") is still found without rescanning the buffer.
        std::size_t from = old_size >= 3 ? old_size - 3 : 0;
        std::size_t crlf = buffer_.find("\r\n\r\n", from);
        std::size_t lflf = buffer_.find("\n\n", from);
        std::size_t head_len = std::string::npos;
        // Whichever terminator comes first ends the head, and head_end_ points just past it.
        if (crlf != std::string::npos && (lflf == std::string::npos || crlf < lflf)) {
            head_len = crlf;
            head_end_ = crlf + 4;
        } else if (lflf != std::string::npos) {
            head_len = lflf;
            head_end_ = lflf + 2;
        }
        if (head_end_ == std::string::npos) {
            // With no terminator yet, the buffer itself is capped, so a head that never ends
            // cannot grow past max_header_bytes.
            if (buffer_.size() > limits_.max_header_bytes) return Fail(413, "Request header too large");
            return state_;
        }
        // Checked again here because one read can bring an oversized head, its terminator and body
        // bytes all at once.
        if (head_len > limits_.max_header_bytes) return Fail(413, "Request header too large");

        auto parsed = ParseRequestHead(std::string_view(buffer_).substr(0, head_len));
        if (!parsed) return Fail(400, "Bad request");
        request_ = std::move(*parsed);
        // Only Content-Length framing is supported; any Transfer-Encoding, whatever its value,
        // fails with 400.
        if (request_.Header("transfer-encoding")) return Fail(400, "Transfer-Encoding is not supported");
        // The checks that read these headers look at one value; a second one could say otherwise.
        for (const auto& [name, label] : {std::pair{"host", "Host"}, std::pair{"origin", "Origin"}}) {
            const auto count = std::count_if(request_.headers.begin(), request_.headers.end(),
                                             [&](const auto& h) { return h.first == name; });
            if (count > 1) return Fail(400, std::string("Duplicate ") + label + " header");
        }
        // Every Content-Length must be plain digits. An unsigned from_chars refuses '-', so "-1"
        // gives 400, and a value beyond 64 bits gives 413. Any repeat must equal the first.
        bool seen_length = false;
        for (const auto& [name, value] : request_.headers) {
            if (name != "content-length") continue;
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || ec != std::errc() || p != value.data() + value.size()) {
                return Fail(ec == std::errc::result_out_of_range ? 413 : 400, "Invalid Content-Length");
            }
            if (seen_length && n != body_length_) return Fail(400, "Invalid Content-Length");
            // A length above max_body_bytes fails before any body bytes are awaited, which also
            // keeps the cast within size_t.
            if (n > limits_.max_body_bytes) return Fail(413, "Request body too large");
            body_length_ = static_cast<std::size_t>(n);
            seen_length = true;
        }
    }

    // Without Content-Length, body_length_ stays 0 and the request completes with its head. Bytes
    // past the body are dropped with the buffer: with length 10 and "56789EXTRA" arriving last,
    // the body is "0123456789".
    if (buffer_.size() - head_end_ >= body_length_) {
        request_.body = buffer_.substr(head_end_, body_length_);
        buffer_.clear();
        buffer_.shrink_to_fit();
        state_ = State::kComplete;
    }
    return state_;
}

std::string DecodePath(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // The i + 2 < in.size() bound keeps both hex digits inside the input, so a trailing "%4"
        // is copied. A decoded byte may be anything, so "%2e%2e" becomes ".." and "%00" a NUL.
        if (c == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Like DecodePath, except that '+' becomes a space, so a literal plus must arrive as "%2B".
std::string UrlDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Tries CRLF CRLF first and LF LF only when that is absent, unlike Feed, which takes whichever
// comes first.
std::string ExtractBody(std::string_view raw) {
    std::size_t p = raw.find("\r\n\r\n");
    if (p != std::string_view::npos) return std::string(raw.substr(p + 4));
    p = raw.find("\n\n");
    if (p != std::string_view::npos) return std::string(raw.substr(p + 2));
    return {};
}

// refuse_trailing_text makes text after the object fail the parse; arrays, strings and other
// non-objects are refused too.
std::optional<Json::Value> ParseJsonObject(std::string_view body) {
    Json::Value value;
    if (!platform::ParseJson(body, value, nullptr, {.refuse_trailing_text = true}) || !value.isObject())
        return std::nullopt;
    return value;
}

// An allowed empty body becomes an empty object, so every read returns nullopt while Ok() stays
// true. A parse failure sets message_ instead.
JsonBody::JsonBody(std::string_view body, bool empty_allowed) {
    if (empty_allowed && body.empty()) {
        object_ = Json::Value(Json::objectValue);
        return;
    }
    object_ = ParseJsonObject(body);
    if (!object_) message_ = "body is not JSON";
}

std::string JsonBody::Error() const { return ErrorJson("Invalid request body", message_); }

const Json::Value* JsonBody::Member(std::string_view key) const {
    // Once message_ is set, every read returns nullptr, so the first failure stays the one
    // reported.
    if (!Ok() || !object_) return nullptr;
    return object_->find(key.data(), key.data() + key.size());
}

std::optional<std::string> JsonBody::Text(std::string_view key) {
    const Json::Value* v = Member(key);
    if (v == nullptr) return std::nullopt;
    // A member that is present with another type, null included, fails the body instead of reading
    // as absent.
    if (!v->isString()) {
        message_ = std::string(key) + " must be a string";
        return std::nullopt;
    }
    return v->asString();
}

std::optional<std::int64_t> JsonBody::Integer(std::string_view key, std::int64_t min, std::int64_t max,
                                              bool from_text) {
    const Json::Value* v = Member(key);
    if (v == nullptr) return std::nullopt;
    std::optional<std::int64_t> n;
    // isInt64 holds for any whole value that fits int64, so 3.0 is accepted and 3.5 is not.
    if (v->isInt64()) {  // also 3.0, the whole number 3
        n = v->asInt64();
    } else if (from_text && v->isString()) {
        const std::string text = v->asString();
        std::int64_t parsed = 0;
        // from_chars takes an optional '-' and digits only, so "7" gives 7, while "+7", " 7" and
        // "7x" fail.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) n = parsed;
    }
    // A wrong type and an out-of-range value share one message. For key n with min 1 and max 100,
    // it reads "n must be a whole number from 1 to 100".
    if (!n || *n < min || *n > max) {
        message_ = std::string(key) + " must be a whole number from " + std::to_string(min) + " to " +
                   std::to_string(max);
        return std::nullopt;
    }
    return n;
}

// The value runs from the first "name=" in the raw query to the next '&' or the end. An absent
// parameter gives "", the same as an empty value.
std::string GetQueryParam(std::string_view query, std::string_view name) {
    if (query.empty()) return {};
    std::string needle = std::string(name) + "=";
    std::size_t p = query.find(needle);
    if (p == std::string_view::npos) return {};
    std::size_t start = p + needle.size();
    std::size_t end = query.find('&', start);
    return UrlDecode(
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Wall-clock time as nanoseconds since 1970 divided by 100.
std::int64_t NowTicks() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

std::string FormatIsoUtc(std::int64_t ticks) {
    // Past year 2262 a tick count overflows the clock's nanoseconds.
    constexpr std::int64_t kMaxTicks = std::numeric_limits<std::int64_t>::max() / 100;
    // kMaxTicks keeps ticks * 100 within int64; an out-of-range count is formatted as 0, the
    // epoch, instead.
    if (ticks > kMaxTicks || ticks < -kMaxTicks) ticks = 0;
    const std::chrono::system_clock::time_point tp(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ticks * 100)));
    return Korvalis::FormatUtcTime(tp, Korvalis::UtcTimeFormat::kIsoMillis);
}

bool IsAllowedHost(std::string_view host, int port) {
    const std::string h = platform::AsciiLower(host);
    const std::string p = ":" + std::to_string(port);
    return h == "127.0.0.1" + p || h == "localhost" + p || h == "[::1]" + p;
}

bool IsOwnOrigin(std::string_view origin, int port) {
    const std::string o = platform::AsciiLower(origin);
    if (!o.starts_with("http://")) return false;
    return IsAllowedHost(std::string_view(o).substr(7), port);
}

}  // namespace korvalis::service
