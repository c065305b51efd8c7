// Server-sent event channels /api/stream and /api/update/events, their pushes and heartbeat.
#include <algorithm>

#include "http_server.h"
#include "http_server_internal.h"

namespace korvalis::service {

namespace {

constexpr std::string_view kRetryHint = "retry: 3000\n\n";
constexpr std::string_view kConnected = "data: {\"type\":\"connected\"}\n\n";
constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

std::string UnnamedMessage(std::string_view json) {
    std::string m;
    m.reserve(json.size() + 8);
    m += "data: ";
    m += json;
    m += "\n\n";
    return m;
}

}  // namespace

std::string NamedEventMessage(std::string_view name, std::string_view json) {
    std::string m;
    m.reserve(2 * json.size() + name.size() + 24);
    m += "event: ";
    m += name;
    m += "\ndata: ";
    m += json;
    m += "\n\n";
    m += UnnamedMessage(json);
    return m;
}

HttpServer::EventClientPtr HttpServer::OpenEventClient(Connection& c) {
    {
        std::lock_guard lock(client_mutex_);
        if (stream_clients_.size() + update_clients_.size() >= options_.max_event_clients) {
            SendJson(c, 503, R"({"error":"Too many event stream clients"})");
            return nullptr;
        }
    }
    c.responded = true;
    auto client = std::make_shared<EventClient>(std::move(c.socket));
    client->socket.SetNoDelay(true);
    client->socket.SetKeepAlive(30, 10);
    return client;
}

void HttpServer::AddClient(std::vector<EventClientPtr>& list, const EventClientPtr& client) {
    if (std::find(list.begin(), list.end(), client) == list.end()) list.push_back(client);
}

void HttpServer::HandleSseStream(Connection& c) {
    EventClientPtr client = OpenEventClient(c);
    if (!client) return;
    // Hold the client's write lock through the handshake and replay so that pushes reach it
    // only afterwards, in order.
    std::lock_guard write(client->write_mutex);
    std::string hello;
    hello += kEventStreamHeader;
    hello += kRetryHint;
    hello += kConnected;
    if (!client->SendLocked(hello, options_.send_timeout)) return;
    std::string last;
    {
        std::lock_guard lock(client_mutex_);
        if (!running_.load()) return;
        AddClient(stream_clients_, client);
        last = last_telemetry_;
    }
    if (!last.empty()) client->SendLocked(UnnamedMessage(last), options_.event_send_timeout);
}

void HttpServer::SendToList(bool update_list, const std::string& message, const std::string* telemetry) {
    std::vector<EventClientPtr> copy;
    {
        std::lock_guard lock(client_mutex_);
        if (telemetry != nullptr) last_telemetry_ = *telemetry;
        copy = update_list ? update_clients_ : stream_clients_;
    }
    bool any_dead = false;
    for (const auto& client : copy) {
        if (!client->Send(message, options_.event_send_timeout)) any_dead = true;
    }
    if (any_dead) {
        std::lock_guard lock(client_mutex_);
        RemoveDead(update_list ? update_clients_ : stream_clients_);
    }
}

void HttpServer::RemoveDead(std::vector<EventClientPtr>& list) {
    for (auto& client : list) {
        if (client->dead.load()) client->socket.Shutdown();
    }
    list.erase(
        std::remove_if(list.begin(), list.end(), [](const EventClientPtr& c) { return c->dead.load(); }),
        list.end());
}

void HttpServer::BroadcastTelemetry(const std::string& json) {
    if (!running_.load()) return;
    SendToList(false, UnnamedMessage(json), &json);
}

void HttpServer::BroadcastData(const std::string& json) {
    if (!running_.load()) return;
    SendToList(false, UnnamedMessage(json), nullptr);
}

void HttpServer::BroadcastUpdateEvent(const std::string& event_name, const std::string& json) {
    if (!running_.load()) return;
    SendToList(true, NamedEventMessage(event_name, json), nullptr);
}

void HttpServer::SendHeartbeat() {
    std::vector<EventClientPtr> streams, updates;
    {
        std::lock_guard lock(client_mutex_);
        streams = stream_clients_;
        updates = update_clients_;
    }
    bool any_dead = false;
    for (const auto* list : {&streams, &updates}) {
        for (const auto& client : *list) {
            if (!client->Send(kHeartbeat, options_.event_send_timeout)) any_dead = true;
        }
    }
    if (any_dead) {
        std::lock_guard lock(client_mutex_);
        RemoveDead(stream_clients_);
        RemoveDead(update_clients_);
    }
}

void HttpServer::HeartbeatLoop() {
    std::unique_lock lock(heartbeat_mutex_);
    while (running_.load()) {
        heartbeat_cv_.wait_for(lock, options_.heartbeat_interval, [this] { return !running_.load(); });
        if (!running_.load()) break;
        lock.unlock();
        SendHeartbeat();
        lock.lock();
    }
}

void HttpServer::CloseAllEventClients() {
    std::lock_guard lock(client_mutex_);
    for (auto* list : {&stream_clients_, &update_clients_}) {
        for (auto& client : *list) {
            client->dead.store(true);
            client->socket.Shutdown();
        }
        list->clear();
    }
    last_telemetry_.clear();
    last_update_event_.clear();
}

std::size_t HttpServer::StreamClientCount() const {
    std::lock_guard lock(client_mutex_);
    return stream_clients_.size();
}

std::size_t HttpServer::UpdateEventClientCount() const {
    std::lock_guard lock(client_mutex_);
    return update_clients_.size();
}

}  // namespace korvalis::service
