// Static web UI files: index fallbacks for client-side routes, legacy bundle names and
// replacements for content-hashed assets, confined to the UI root.
#include "http_static_files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "http_server.h"
#include "http_server_internal.h"
#include "platform/files.h"
#include "platform/text_parse.h"

namespace korvalis::service {

namespace fs = std::filesystem;

namespace {

// Upper limit passed to ReadFileBounded for any single static file: 64 × 1024 × 1024 bytes, that
// is 64 MiB.
constexpr std::size_t kMaxStaticFileBytes = 64u * 1024u * 1024u;

// Compares whole path components, not characters, so a path under root /srv/ui such as
// /srv/ui/a.js passes, while /srv/ui2/a.js fails at the third component.
bool IsUnder(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty()) continue;  // trailing separator of the root
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

}  // namespace

// Only a dot after the last slash starts an extension, so dir.d/file has none, and the empty
// extension of trailing. falls through to the default.
std::string GetMimeType(std::string_view file_path) {
    std::size_t slash = file_path.find_last_of('/');
    std::size_t dot = file_path.find_last_of('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    const std::string ext = platform::AsciiLower(file_path.substr(dot + 1));
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "css") return "text/css";
    if (ext == "js") return "application/javascript";
    if (ext == "json") return "application/json";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff") return "font/woff";
    if (ext == "woff2") return "font/woff2";
    if (ext == "ttf") return "font/ttf";
    return "application/octet-stream";
}

// Splits on '/' and refuses only a segment that is exactly '..', so /assets/a..b.js passes while
// /.. (segments '' and '..') is refused; empty and single '.' segments are allowed.
bool IsSafeRoutePath(std::string_view route_path) {
    if (route_path.find('\0') != std::string_view::npos) return false;
    if (route_path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= route_path.size()) {
        std::size_t end = route_path.find('/', start);
        std::string_view seg =
            route_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (seg == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> ResolveUnderRoot(const std::string& ui_root, std::string_view relative) {
    if (ui_root.empty() || !IsSafeRoutePath(relative)) return std::nullopt;
    std::error_code ec;
    fs::path root = fs::canonical(ui_root, ec);
    if (ec) return std::nullopt;
    std::string rel(relative);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    fs::path candidate = root / rel;
    if (!fs::exists(candidate, ec) || ec) return std::nullopt;
    // canonical follows symbolic links, so a link inside the UI tree that points outside resolves
    // to its target and IsUnder then refuses it.
    fs::path real = fs::canonical(candidate, ec);
    if (ec || !IsUnder(root, real)) return std::nullopt;
    // Directories are refused here, which is why /folder.d and /assets do not resolve.
    if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
    return real.string();
}

// When ReadFileBounded yields no content, the answer is 500; the content type comes from the
// resolved file name, not the requested one.
void HttpServer::ServeFile(Connection& c, const std::string& file_path) {
    platform::FileError error;
    auto content = platform::ReadFileBounded(file_path, kMaxStaticFileBytes, &error);
    if (!content) {
        SendResponse(c, 500, "text/plain", "Internal Server Error");
        return;
    }
    SendResponse(c, 200, GetMimeType(file_path), *content);
}

// Tries the exact file first, then a legacy alias, then the index page for extensionless routes
// outside /assets/, and last a same-prefix replacement for a hashed asset; anything else gets 404.
void HttpServer::HandleStatic(Connection& c) {
    if (!ui_available_.load()) {
        SendResponse(c, 503, "text/plain", "UI not available");
        return;
    }
    std::string path = c.request.route_path;
    if (path.empty() || path == "/") path = "/index.html";
    if (!IsSafeRoutePath(path)) {
        SendResponse(c, 400, "text/plain", "Bad Request");
        return;
    }
    // Each attempt goes through ResolveUnderRoot again, so aliases and replacements get the same
    // traversal, link and regular-file checks as the requested path.
    auto serve = [&](std::string_view rel) {
        if (auto file = ResolveUnderRoot(ui_root_, rel)) {
            ServeFile(c, *file);
            return true;
        }
        return false;
    };
    if (serve(path)) return;
    // An alias that misses does not end the request; it falls through to the index and asset rules
    // below.
    if (path == "/index.js" || path == "/index.css" || path == "/react-vendor.js") {
        if (serve("/assets" + path)) return;
    } else if (path == "/korvalis-icon.png") {
        if (serve("/favicon.ico")) return;
    } else if (path == "/korvalis-logo.png") {
        if (serve("/Korvalis.png")) return;
    }

    // The dot test looks at the whole path, so /v1.2/page counts as a file request and gets 404
    // rather than the index page.
    const bool has_dot = path.find('.') != std::string::npos;
    const bool in_assets = path.find("/assets/") != std::string::npos;
    if (!has_dot && !in_assets) {
        if (!serve("/index.html")) SendResponse(c, 404, "text/plain", "Not Found");
        return;
    }
    if (!in_assets) {
        SendResponse(c, 404, "text/plain", "Not Found");
        return;
    }

    // A content-hashed asset from an older build: serve the current one of the same base name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::size_t dot = name.find_last_of('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    std::size_t dash = stem.find_last_of('-');
    if (dash == std::string::npos) {
        SendResponse(c, 404, "text/plain", "Not Found");
        return;
    }
    // The prefix keeps the dash: index-4f2a9c.js gives stem index-4f2a9c, ext .js and prefix
    // index-, which matches index-9b1e.js but not indexer.js or index-a.css.
    std::string prefix = stem.substr(0, dash + 1);
    std::error_code ec;
    fs::path assets = fs::path(ui_root_) / "assets";
    if (!ui_root_.empty() && fs::is_directory(assets, ec)) {
        // An iterator error ends the scan and leads to 404; because directory order is
        // unspecified, when several files match, which one is served is not fixed.
        for (fs::directory_iterator it(assets, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (!it->is_regular_file(fec) || fec) continue;
            std::string file = it->path().filename().string();
            std::size_t fdot = file.find_last_of('.');
            std::string fext = fdot == std::string::npos ? std::string() : file.substr(fdot);
            if (file.starts_with(prefix) && fext == ext) {
                if (serve("/assets/" + file)) return;
            }
        }
    }
    SendResponse(c, 404, "text/plain", "Not Found");
}

}  // namespace korvalis::service
