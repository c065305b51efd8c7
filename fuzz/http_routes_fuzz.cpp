// The HTTP server end to end: a request from the input goes over loopback to a server with the
// test fakes behind it (every caller an administrator, so the control routes read their bodies),
// through the route table, the handlers and their JSON bodies, and the static files. "$PORT" in
// the input becomes the server's port, so a Host or Origin header can name it.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Bridge/browser/http-server/http_test_support.h"
#include "fuzz/fuzz_support.h"

namespace s = korvalis::service;
using namespace std::chrono_literals;

namespace {

// Accepts every alert action and keeps nothing.
class AcceptingAlertStore : public s::IAlertStore {
  public:
    s::StoreResult QueryActiveAlerts(std::vector<s::AlertRecord>& out) override {
        s::AlertRecord r;
        r.alert_id = "a1";
        r.title = "CPU high";
        out.assign(1, r);
        return {true, {}, 0};
    }
    s::StoreResult UpdateAlertStatus(const std::string&, const std::string&) override {
        return {true, {}, 1};
    }
    s::StoreResult DeleteAlert(const std::string&) override { return {true, {}, 1}; }
    s::StoreResult SuppressAlert(const std::string&, std::int64_t) override { return {true, {}, 1}; }
};

struct Server {
    Server() {
        s::HttpServices services;
        services.alerts = &alerts;
        services.identity = &identity;
        services.keys = &keys;
        services.settings = &settings;
        services.che = &che;
        services.explainer = &explainer;
        services.updates = &updates;
        services.program_version = "1.0.0.0";
        services.request_service_stop = [] {};
        services.peers = std::make_shared<korvalis::platform::FakePeerIdentity>();
        s::HttpServerOptions options;
        options.request_timeout = 2000ms;
        options.send_timeout = 2000ms;
        server = std::make_unique<s::HttpServer>(services, options);
        if (!server->Start(0, std::string(KORVALIS_FIXTURES_DIR) + "/webui")) std::abort();
        server->SetBridge(&bridge);
        port = std::to_string(server->Port());
    }
    AcceptingAlertStore alerts;
    s::testing::FakeIdentityStore identity;
    s::testing::FakeKeyStore keys;
    s::testing::FakeSettingsStore settings;
    s::testing::FakeCheEngine che;
    s::testing::FakeExplainer explainer;
    s::testing::FakeUpdateService updates;
    s::GrpcBridge bridge;
    std::unique_ptr<s::HttpServer> server;
    std::string port;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    std::string request(korvalis::fuzz::AsText(data, size));
    for (std::size_t at = request.find("$PORT"); at != std::string::npos; at = request.find("$PORT", at)) {
        request.replace(at, 5, server.port);
        at += server.port.size();
    }
    auto socket = korvalis::platform::ConnectLoopback(static_cast<std::uint16_t>(std::stoi(server.port)));
    if (!socket) std::abort();
    socket->SendAll(request, 2000ms);
    // The end of the request: the server answers what it has (an incomplete request is a 400).
    ::shutdown(socket->NativeHandle(), SHUT_WR);
    // Event streams stay open; a short wait reads their start.
    s::testing::ReadFrom(*socket, 1000ms);
    return 0;
}
