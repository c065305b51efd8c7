/*
 * Performs HTTP requests through libcurl and stores each body either in a string or in a file,
 * loading libcurl at run time on the first request that passes the URL gate. Send and Download
 * both go through Perform, which checks the URL with HttpUrlAllowed, sets up one easy handle per
 * request with a Sink receiving the body and progress callbacks, and maps the curl result onto
 * HttpResponse. Download writes into a uniquely named sibling file, syncs it, and renames it over
 * the target only when the response is OK; otherwise it removes the file. HttpUrlAllowed accepts
 * https to any host that OutboundAllowed passes, and plain http only to loopback hosts.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/files.h"
#include "platform/linux/shared_library.h"
#include "platform/outside_traffic.h"
#include "platform/text_parse.h"

namespace korvalis::platform {

namespace {

std::string_view UrlHost(std::string_view url) {
    std::string_view rest = url;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        // An unclosed bracket returns the rest unchanged, including any port.
        return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    }
    // Without brackets, the text after the last colon is taken as the port and dropped.
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) return rest.substr(0, colon);
    return rest;
}

// libcurl and the TLS, name and protocol libraries it pulls in (~5 MiB resident) are loaded on
// the first request that passes the gate: most machines never download anything.
struct CurlApi {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    // ok is true only when every symbol was bound and curl_global_init succeeded; otherwise error
    // holds the reason.
    bool ok = false;
    std::string error;
};

// Binds the symbols once, inside a function-local static whose initialisation C++ makes
// thread-safe. A failed load or init is cached as well, so later calls return the same error
// without retrying.
const CurlApi& Curl() {
    static const CurlApi api = [] {
        // The library object is static so that the bound function pointers stay valid for the life
        // of the process.
        static SharedLibrary library("libcurl.so.4");
        CurlApi a;
        // The && chain stops at the first symbol that fails to bind, and that symbol's message is
        // left in error.
        a.ok = library.Bind("curl_global_init", a.global_init, &a.error) &&
               library.Bind("curl_easy_init", a.easy_init, &a.error) &&
               library.Bind("curl_easy_setopt", a.easy_setopt, &a.error) &&
               library.Bind("curl_easy_perform", a.easy_perform, &a.error) &&
               library.Bind("curl_easy_getinfo", a.easy_getinfo, &a.error) &&
               library.Bind("curl_easy_strerror", a.easy_strerror, &a.error) &&
               library.Bind("curl_easy_cleanup", a.easy_cleanup, &a.error) &&
               library.Bind("curl_slist_append", a.slist_append, &a.error) &&
               library.Bind("curl_slist_free_all", a.slist_free_all, &a.error);
        // curl_global_init runs once here, before any easy handle is created.
        if (a.ok && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            a.ok = false;
            a.error = "curl_global_init failed";
        }
        return a;
    }();
    return api;
}

// Where the body goes: a string (bounded) or a file descriptor; the cap holds for both.
struct Sink {
    // OnBody writes to text when it is set and to fd otherwise.
    std::string* text = nullptr;
    int fd = -1;
    std::uint64_t received = 0;
    // Perform sets cap from max_body_bytes; with a cap of zero, every non-empty chunk is refused.
    std::uint64_t cap = 0;
    // These flags let Perform tell why a transfer stopped, since curl itself reports only a write
    // or callback error.
    bool too_large = false;
    bool write_failed = false;
    // Only Download sets progress; Send leaves it null, so OnProgress does nothing for Send.
    const HttpProgress* progress = nullptr;
    bool aborted = false;
};

// Acts as curl's write callback and checks the cap before storing anything, so a chunk that would
// cross the cap is dropped whole. For example, with a cap of 1000 and 900 bytes received, a
// 200-byte chunk sets too_large and appends nothing.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->received + n > sink->cap) {
        sink->too_large = true;
        return 0;  // makes curl fail with CURLE_WRITE_ERROR
    }
    if (sink->text != nullptr) {
        sink->text->append(data, n);
    } else {
        // Loops because write may store fewer bytes than asked. EINTR is retried, and any other
        // error or a zero-byte write marks write_failed and aborts the transfer.
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(sink->fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                sink->write_failed = true;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
    }
    // received counts only bytes actually stored, so the cap check above compares against the true
    // running total.
    sink->received += n;
    return n;
}

// Acts as curl's transfer-info callback, clamping negative counts to zero before calling the
// caller's progress function. A false return records aborted and returns nonzero, which makes curl
// stop the transfer with an error.
int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->progress != nullptr && *sink->progress) {
        if (!(*sink->progress)(static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0)),
                               static_cast<std::uint64_t>(std::max<curl_off_t>(dltotal, 0)))) {
            sink->aborted = true;
            return 1;
        }
    }
    return 0;
}

class CurlHttpClient final : public HttpClient {
  public:
    // On a transport failure any partial body is cleared, so callers never receive a fragment.
    HttpResponse Send(const HttpRequest& request) override {
        HttpResponse response;
        Sink sink;
        sink.text = &response.body;
        Perform(request, sink, response);
        if (!response.transport_ok) response.body.clear();
        return response;
    }

    HttpResponse Download(const HttpRequest& request, const std::string& path,
                          const HttpProgress& progress) override {
        HttpResponse response;
        namespace fs = std::filesystem;
        // The process id plus a process-wide counter give each temporary file its own name, for
        // example "pkg.deb.part.4242.0". O_EXCL refuses to open a file that already exists, and
        // mode 0600 keeps the file private while it is incomplete.
        static std::atomic<unsigned> counter{0};
        const fs::path target(path);
        const fs::path temp =
            target.parent_path() / (target.filename().string() + ".part." + std::to_string(::getpid()) + "." +
                                    std::to_string(counter.fetch_add(1)));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            response.error = "cannot create " + temp.string() + ": " + ErrnoText(errno);
            return response;
        }
        Sink sink;
        sink.fd = fd;
        sink.progress = &progress;
        Perform(request, sink, response);
        // When Ok() is false although the transfer itself succeeded, the block below fills error
        // with the HTTP status.
        bool ok = response.Ok();
        // fsync comes before the rename so the content is on disk by the time the target name
        // points at it.
        if (ok && ::fsync(fd) != 0) {
            ok = false;
            response.error = "fsync failed: " + ErrnoText(errno);
        }
        ::close(fd);
        std::error_code ec;
        if (ok) {
            // rename replaces the target in one step within the same directory, so readers see
            // either the old file or the complete new one.
            fs::rename(temp, target, ec);
            if (ec) {
                ok = false;
                response.error = "rename failed: " + ec.message();
            }
        }
        if (!ok) {
            // Any failure removes the partial file; a failure to remove it is ignored.
            fs::remove(temp, ec);
            if (response.transport_ok && response.error.empty()) {
                response.error = "HTTP status " + std::to_string(response.status);
            }
        }
        return response;
    }

  private:
    // Runs one transfer on a fresh easy handle and reports every failure through response.error;
    // transport_ok is set only when curl returns CURLE_OK. The URL gate runs before Curl(), so
    // rejected URLs never cause libcurl to load.
    static void Perform(const HttpRequest& request, Sink& sink, HttpResponse& response) {
        std::string why;
        if (!HttpUrlAllowed(request.url, &why)) {
            response.error = why;
            return;
        }
        const CurlApi& api = Curl();
        if (!api.ok) {
            response.error = api.error;
            return;
        }
        CURL* curl = api.easy_init();
        if (curl == nullptr) {
            response.error = "curl_easy_init failed";
            return;
        }
        sink.cap = request.max_body_bytes;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers) {
            // Each header becomes one "Name: value" line; curl_slist_append copies the string, so
            // the temporary may be destroyed afterwards.
            headers = api.slist_append(headers, (name + ": " + value).c_str());
        }
        api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        // Allowing only http and https and not following redirects keeps curl from reaching any
        // URL other than the one HttpUrlAllowed checked.
        api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // NOSIGNAL stops curl from using signals for its timeouts, which would interfere with
        // other threads of the process.
        api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // errbuf must stay alive until easy_perform returns, because curl writes its message
        // there.
        api.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
        api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
        // An answer announcing more than the cap is refused from its Content-Length, before any
        // of its body is read; OnBody still holds the cap for answers that announce nothing.
        api.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
        api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
        api.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        // curl does not call the transfer-info callback unless NOPROGRESS is cleared, so without
        // this line Download could not be aborted.
        api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
        api.easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
        if (!request.user_agent.empty()) api.easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
        if (headers != nullptr) api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // POSTFIELDS does not copy the body, so request.body must stay alive until easy_perform
        // returns, which holds within this call.
        if (request.method == "POST") {
            api.easy_setopt(curl, CURLOPT_POST, 1L);
            api.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        } else if (request.method != "GET") {
            api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        const CURLcode rc = api.easy_perform(curl);
        // status stays 0 if no response arrived.
        long status = 0;
        api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
        response.too_large = sink.too_large || rc == CURLE_FILESIZE_EXCEEDED;
        if (rc == CURLE_OK) {
            response.transport_ok = true;
        } else if (rc == CURLE_FILESIZE_EXCEEDED) {
            response.error =
                "response announced a body larger than " + std::to_string(request.max_body_bytes) + " bytes";
        } else if (sink.too_large) {
            response.error = "response body larger than " + std::to_string(request.max_body_bytes) + " bytes";
        } else if (sink.aborted) {
            response.error = "transfer aborted";
        } else if (sink.write_failed) {
            response.error = "writing the body failed";
        } else {
            // The error buffer is preferred because it usually names the cause more precisely than
            // the generic text for rc.
            response.error = errbuf[0] != 0 ? std::string(errbuf) : std::string(api.easy_strerror(rc));
        }
        api.slist_free_all(headers);
        api.easy_cleanup(curl);
    }
};

}  // namespace

bool HttpUrlAllowed(std::string_view url, std::string* error) {
    const bool https = StartsWithNoCase(url, "https://");
    const bool http = StartsWithNoCase(url, "http://");
    if (!https && !http) {
        if (error != nullptr) *error = "unsupported URL scheme: only https is allowed";
        return false;
    }
    const std::string_view host = UrlHost(url);
    if (host.empty()) {
        if (error != nullptr) *error = "URL has no host";
        return false;
    }
    if (http && !IsLoopbackHost(host)) {
        if (error != nullptr) *error = "plain http is allowed only to loopback: " + std::string(host);
        return false;
    }
    return OutboundAllowed(host, error);
}

std::unique_ptr<HttpClient> CreateHttpClient() { return std::make_unique<CurlHttpClient>(); }

}  // namespace korvalis::platform
