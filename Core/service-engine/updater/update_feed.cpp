/*
 * Holds the rules and transfer steps for reading files from an update feed. BuildFeedRoots filters
 * the candidate roots through FeedUrlAcceptable, which judges the host that UrlHost extracts.
 * JoinFeedUrl and AppendCacheBuster build request URLs from a root. CacheFileName reduces a URL to
 * a single local name, and FetchToFolder joins it with DownloadFile, which wraps
 * HttpClient::Download with a size cap, timeouts, throttled progress and cancellation.
 */
#include "update_feed.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>

#include "platform/outside_traffic.h"
#include "platform/text_parse.h"

namespace Korvalis {

namespace {

constexpr const char* kUserAgent = "KorvalisService/1.0";

// Host part of "scheme://host[:port]/...", brackets of an IPv6 literal removed.
std::string UrlHost(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    std::string rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Using rfind means only the text after the last '@' counts as the host.
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        // A bracket that is never closed yields an empty host, which FeedUrlAcceptable rejects.
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

}  // namespace

bool FeedUrlAcceptable(const std::string& url) {
    if (korvalis::platform::StartsWithNoCase(url, "https://")) return !UrlHost(url).empty();
    if (korvalis::platform::StartsWithNoCase(url, "http://"))
        return korvalis::platform::IsLoopbackHost(UrlHost(url));
    return false;
}

std::vector<std::string> BuildFeedRoots(const std::string& env_root, const std::string& configured_root) {
    std::vector<std::string> roots;
    // The environment root comes first. Equal roots are both kept.
    if (FeedUrlAcceptable(env_root)) roots.push_back(env_root);
    if (FeedUrlAcceptable(configured_root)) roots.push_back(configured_root);
    return roots;
}

std::string JoinFeedUrl(const std::string& root, const std::string& relative) {
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    const bool root_sep = !root.empty() && is_sep(root.back());
    const bool rel_sep = !relative.empty() && is_sep(relative.front());
    if (root_sep && rel_sep) return root + relative.substr(1);
    if (!root_sep && !rel_sep) return root + "/" + relative;
    return root + relative;
}

std::string AppendCacheBuster(const std::string& url) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Milliseconds since the epoch make each request URL differ from the last.
    return url + (url.find('?') != std::string::npos ? "&t=" : "?t=") + std::to_string(ms);
}

std::string CacheFileName(const std::string& url) {
    std::string name = url;
    if (auto sep = name.find_last_of("/\\"); sep != std::string::npos) name = name.substr(sep + 1);
    name = name.substr(0, name.find('?'));
    name = name.substr(0, name.find('#'));
    for (char& c : name) {
        // The cast keeps isalnum defined for high bytes. Each byte of a multibyte character
        // becomes its own '_', so "café" ends in "__".
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
        if (!keep) c = '_';
    }
    // "." and ".." would name the folder itself or its parent.
    if (name.empty() || name == "." || name == "..") return "package.bin";
    return name;
}

std::string ToHexLower(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first, so the byte 0x10 becomes "10".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

bool DownloadFile(korvalis::platform::HttpClient& client, const std::string& url,
                  const std::filesystem::path& destination, std::uint64_t max_bytes,
                  std::chrono::milliseconds timeout, const DownloadProgress& progress, std::string* error,
                  const std::function<bool()>& cancelled) {
    std::error_code ec;
    // A failure here is not reported. The download that follows then fails and reports its own
    // error.
    std::filesystem::create_directories(destination.parent_path(), ec);
    korvalis::platform::HttpRequest request;
    request.url = url;
    request.user_agent = kUserAgent;
    request.max_body_bytes = max_bytes;
    request.total_timeout = timeout;
    // The connect timeout is never allowed to exceed the total timeout.
    request.connect_timeout = std::min(request.connect_timeout, timeout);
    double last_fraction = -1.0;
    std::uint64_t last_reported = 0;
    bool any = false;
    bool stopped = false;
    korvalis::platform::HttpProgress hook = [&](std::uint64_t received, std::uint64_t total) {
        // Cancellation is checked on every callback, even without a progress sink, and returning
        // false aborts the transfer.
        if (cancelled && cancelled()) {
            stopped = true;
            return false;
        }
        // Zero counts and repeats of the last reported count are never passed on.
        if (!progress || received == 0 || (any && received == last_reported)) return true;
        if (total > 0) {
            const double fraction = static_cast<double>(received) / static_cast<double>(total);
            // With a total of 1,000,000, a report needs 10,000 more bytes than the previous one,
            // except the final byte. last_fraction starts at -1, so the first call always reports.
            // With an unknown total (0), every new count is reported.
            if (fraction - last_fraction < 0.01 && received != total) return true;
            last_fraction = fraction;
        }
        any = true;
        last_reported = received;
        progress(received, total);
        return true;
    };
    auto response = client.Download(request, destination.string(), hook);
    // Checked before the response so the caller gets "cancelled" rather than whatever the aborted
    // response holds.
    if (stopped) {
        if (error) *error = "cancelled";
        return false;
    }
    if (!response.Ok()) {
        if (error)
            *error =
                response.error.empty() ? "HTTP status " + std::to_string(response.status) : response.error;
        return false;
    }
    return true;
}

bool FetchToFolder(korvalis::platform::HttpClient& client, const std::string& url,
                   const std::filesystem::path& folder, std::filesystem::path& localPath,
                   std::uint64_t max_bytes, std::chrono::milliseconds timeout,
                   const DownloadProgress& progress, std::string* error,
                   const std::function<bool()>& cancelled) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The name comes from CacheFileName, so it stays a single entry directly inside folder.
    const auto path = folder / CacheFileName(url);
    if (!DownloadFile(client, url, path, max_bytes, timeout, progress, error, cancelled)) return false;
    // localPath is left unchanged on failure.
    localPath = path;
    return true;
}

}  // namespace Korvalis
