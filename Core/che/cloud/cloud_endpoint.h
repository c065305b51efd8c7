// The cloud functions endpoint: the four JSON exchanges and the reachability probe, all through
// the platform HTTP client (and so behind the outside-traffic gate). The origin comes only from
// KORVALIS_CLOUD_ORIGIN; without it the exchange is off and nothing is ever sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace Korvalis::CHE {

inline constexpr const char* kCloudOriginEnv = "KORVALIS_CLOUD_ORIGIN";
inline constexpr std::string_view kRollupPath = "/functions/v1/ingest-rollup";
inline constexpr std::string_view kSignaturesPath = "/functions/v1/ingest-signatures";
inline constexpr std::string_view kAdvicePath = "/functions/v1/advice";
inline constexpr std::string_view kPriorsPath = "/functions/v1/priors";

// Largest answer body read; a larger one is a failed exchange.
inline constexpr std::uint64_t kCloudMaxBodyBytes = 256 * 1024;

// The four phase time-outs of an exchange. Connecting is bounded by resolve + connect, the
// whole exchange by the sum of all four.
struct CloudTimeouts {
    std::chrono::milliseconds resolve{1200};
    std::chrono::milliseconds connect{1200};
    std::chrono::milliseconds send{1200};
    std::chrono::milliseconds receive{1200};

    static CloudTimeouts Uniform(std::chrono::milliseconds each) { return {each, each, each, each}; }
    std::chrono::milliseconds ConnectBudget() const { return resolve + connect; }
    std::chrono::milliseconds Total() const { return resolve + connect + send + receive; }
};

struct CloudReply {
    // A 2xx status with a non-empty body within kCloudMaxBodyBytes; only then is `body` kept.
    bool answered = false;
    bool transport_ok = false;  // some HTTP answer arrived, whatever its status
    long status = 0;
    std::string body;
    std::string error;  // why it was not an answer
};

class CloudEndpoint {
  public:
    // An empty origin switches the exchange off. A trailing '/' is dropped.
    CloudEndpoint(std::string origin, std::shared_ptr<korvalis::platform::HttpClient> client);

    // The process-wide endpoint: origin from KORVALIS_CLOUD_ORIGIN, the libcurl client.
    static std::shared_ptr<CloudEndpoint> Default();
    // The variable's value, empty when unset or blank.
    static std::string OriginFromEnvironment();

    bool Enabled() const { return !origin_.empty(); }
    // "off" when no origin is set, "on" otherwise.
    const char* StatusText() const { return Enabled() ? "on" : "off"; }
    const std::string& Origin() const { return origin_; }
    std::string Url(std::string_view path_and_query) const { return origin_ + std::string(path_and_query); }

    // POST of a UTF-8 JSON body with "Content-Type: application/json; charset=utf-8".
    CloudReply PostJson(std::string_view path, const std::string& body, std::string_view user_agent,
                        const CloudTimeouts& timeouts);
    // GET with "Accept: application/json".
    CloudReply GetJson(std::string_view path_and_query, std::string_view user_agent,
                       const CloudTimeouts& timeouts);
    // OPTIONS with user agent "Korvalis/1.0"; true when any HTTP answer arrived within `timeout`
    // (2000 ms when below 1).
    bool Probe(std::string_view path, std::chrono::milliseconds timeout);

    // Requests handed to the HTTP client so far.
    std::uint64_t RequestsMade() const { return requests_.load(); }

    // Ends every exchange within `cap` whatever its own time-outs (tests of slow answers).
    void SetTimeoutCap(std::chrono::milliseconds cap) { cap_ = cap; }

  private:
    CloudReply Exchange(korvalis::platform::HttpRequest request);

    std::string origin_;
    std::shared_ptr<korvalis::platform::HttpClient> client_;
    std::atomic<std::uint64_t> requests_{0};
    std::chrono::milliseconds cap_{0};
};

}  // namespace Korvalis::CHE
