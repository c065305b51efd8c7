/*
 * Wraps one HTTP client behind a fixed origin and turns each JSON POST, JSON GET or OPTIONS probe
 * into a CloudReply. The three request builders fill in the method, URL, headers and time-outs,
 * and all of them go through Exchange. Exchange refuses when there is no origin or no client,
 * limits the body size, applies the optional time-out cap, counts the request and sorts the
 * response into an answer or an error. Default builds one endpoint for the whole process from the
 * environment variable, the first time it is called.
 */
#include "Core/che/cloud/cloud_endpoint.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace Korvalis::CHE {

namespace {

// Strips spaces, tabs, CR and LF from both ends; text that is empty or only whitespace gives an
// empty string.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

CloudEndpoint::CloudEndpoint(std::string origin, std::shared_ptr<korvalis::platform::HttpClient> client)
    : origin_(Trim(origin)), client_(std::move(client)) {
    while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
}

std::string CloudEndpoint::OriginFromEnvironment() {
    const char* value = std::getenv(kCloudOriginEnv);
    return value == nullptr ? std::string() : Trim(value);
}

std::shared_ptr<CloudEndpoint> CloudEndpoint::Default() {
    // A function-local static: it is built once, on the first call, so changes to the variable
    // after that are never seen.
    static const std::shared_ptr<CloudEndpoint> endpoint = [] {
        std::string origin = OriginFromEnvironment();
        // No client at all while the exchange is off: nothing can be sent by mistake.
        std::shared_ptr<korvalis::platform::HttpClient> client;
        if (!origin.empty()) client = korvalis::platform::CreateHttpClient();
        return std::make_shared<CloudEndpoint>(std::move(origin), std::move(client));
    }();
    return endpoint;
}

CloudReply CloudEndpoint::Exchange(korvalis::platform::HttpRequest request) {
    CloudReply reply;
    // This check comes before the counter, so RequestsMade stays 0 while the exchange is off.
    if (!Enabled() || client_ == nullptr) {
        reply.error = "cloud exchange off";
        return reply;
    }
    request.max_body_bytes = kCloudMaxBodyBytes;
    // A cap of 0 means no cap, and a cap only ever lowers the request's own time-outs.
    if (cap_.count() > 0) {
        request.connect_timeout = std::min(request.connect_timeout, cap_);
        request.total_timeout = std::min(request.total_timeout, cap_);
    }
    // Counted before sending, so requests that fail in transport are counted too.
    requests_.fetch_add(1);
    korvalis::platform::HttpResponse response = client_->Send(request);
    reply.transport_ok = response.transport_ok;
    reply.status = response.status;
    // Checked in order: no HTTP answer at all, then a status that is not OK, then an empty body.
    // Only the last case marks the reply answered and moves the body in.
    if (!response.transport_ok) {
        reply.error = response.error.empty() ? "no answer" : response.error;
    } else if (!response.Ok()) {
        reply.error = "HTTP status " + std::to_string(response.status);
    } else if (response.body.empty()) {
        reply.error = "empty answer";
    } else {
        reply.answered = true;
        reply.body = std::move(response.body);
    }
    return reply;
}

CloudReply CloudEndpoint::PostJson(std::string_view path, const std::string& body,
                                   std::string_view user_agent, const CloudTimeouts& timeouts) {
    korvalis::platform::HttpRequest request;
    request.method = "POST";
    request.url = Url(path);
    request.body = body;
    request.user_agent = std::string(user_agent);
    request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    request.connect_timeout = timeouts.ConnectBudget();
    request.total_timeout = timeouts.Total();
    return Exchange(std::move(request));
}

CloudReply CloudEndpoint::GetJson(std::string_view path_and_query, std::string_view user_agent,
                                  const CloudTimeouts& timeouts) {
    korvalis::platform::HttpRequest request;
    request.method = "GET";
    request.url = Url(path_and_query);
    request.user_agent = std::string(user_agent);
    request.headers = {{"Accept", "application/json"}};
    request.connect_timeout = timeouts.ConnectBudget();
    request.total_timeout = timeouts.Total();
    return Exchange(std::move(request));
}

bool CloudEndpoint::Probe(std::string_view path, std::chrono::milliseconds timeout) {
    // A time-out of 0 or less is replaced by 2000 ms.
    if (timeout.count() < 1) timeout = std::chrono::milliseconds(2000);
    korvalis::platform::HttpRequest request;
    request.method = "OPTIONS";
    request.url = Url(path);
    request.user_agent = "Korvalis/1.0";
    request.connect_timeout = timeout;
    request.total_timeout = timeout;
    // Reachability only: any status counts.
    return Exchange(std::move(request)).transport_ok;
}

}  // namespace Korvalis::CHE
