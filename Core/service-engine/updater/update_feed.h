// The update feed's URL rules, the HTTP download of feed files into the package cache and the
// SHA-256 check of a package.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace Korvalis {

using DownloadProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// "https://..." anywhere, "http://..." to a loopback host only.
bool FeedUrlAcceptable(const std::string& url);
// KORVALIS_FEED_ROOT, then the configured root, each only when acceptable. No built-in root.
std::vector<std::string> BuildFeedRoots(const std::string& env_root, const std::string& configured_root);

std::string JoinFeedUrl(const std::string& root, const std::string& relative);
// Adds "?t=<ms>" (or "&t=<ms>" when the URL has a query) so caches return a fresh copy.
std::string AppendCacheBuster(const std::string& url);
// The URL's last segment without query or fragment, reduced to [A-Za-z0-9._-]; "package.bin"
// when that leaves "", "." or "..".
std::string CacheFileName(const std::string& url);

std::string ToHexLower(const std::string& bytes);

// Fetches `url` into `destination` (unique temporary name, renamed into place on success). Only
// a 2xx answer counts; a body larger than `max_bytes` is cut off and fails. `progress` is called
// when the fraction has grown by at least 0.01, and on the last byte (after every chunk when the
// size is unknown). `error` says why it failed. A `cancelled` that turns true ends the transfer
// within about a second, also while the server sends nothing.
bool DownloadFile(korvalis::platform::HttpClient& client, const std::string& url,
                  const std::filesystem::path& destination, std::uint64_t max_bytes,
                  std::chrono::milliseconds timeout, const DownloadProgress& progress,
                  std::string* error = nullptr, const std::function<bool()>& cancelled = {});

// DownloadFile into folder/CacheFileName(url); sets `localPath` on success.
bool FetchToFolder(korvalis::platform::HttpClient& client, const std::string& url,
                   const std::filesystem::path& folder, std::filesystem::path& localPath,
                   std::uint64_t max_bytes, std::chrono::milliseconds timeout,
                   const DownloadProgress& progress, std::string* error = nullptr,
                   const std::function<bool()>& cancelled = {});

}  // namespace Korvalis
