// Server-sent event channels /api/stream and /api/update/events, their pushes and heartbeat.
#include <algorithm>

#include "Core/shared-utils/logger.h"
#include "http_server.h"
#include "http_server_internal.h"
#include "platform/memory_tuning.h"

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
    // Counted per local user: one user opening streams by the thousand leaves the others theirs.
    const std::optional<std::uint32_t> uid = PeerUid(c);
    const std::string owner = uid ? "uid " + std::to_string(*uid) : std::string("unknown");
    const EventSlots::Limits limits{options_.max_event_clients, options_.max_event_clients_per_user,
                                    options_.event_clients_reserved_for_administrators};
    // Who administers the machine is asked only once the places open to everyone are taken.
    const bool administrator =
        event_slots_->Total() + limits.reserved >= limits.total && CheckControl(c).allowed;
    std::string refusal;
    auto slot = event_slots_->Take(owner, limits, administrator, &refusal);
    if (!slot) {
        SendJson(c, 503, ErrorJson(refusal));
        return nullptr;
    }
    c.responded = true;
    auto client = std::make_shared<EventClient>(std::move(c.socket), options_.event_queue_messages,
                                                options_.event_queue_bytes, options_.event_stall_timeout);
    client->slot = std::move(slot);
    client->socket.SetNoDelay(true);
    client->socket.SetKeepAlive(30, 10);
    // The kernel ends a stream whose reader keeps its window shut for the stall time, however
    // much its buffers took first; the queue's own stall check covers what they did not.
    client->socket.SetUserTimeout(options_.event_stall_timeout);
    if (options_.event_send_buffer_bytes > 0)
        client->socket.SetSendBufferSize(options_.event_send_buffer_bytes);
    return client;
}

void HttpServer::AddClient(std::vector<EventClientPtr>& list, const EventClientPtr& client) {
    if (std::find(list.begin(), list.end(), client) == list.end()) list.push_back(client);
}

void HttpServer::HandleSseStream(Connection& c) {
    EventClientPtr client = OpenEventClient(c);
    if (!client) return;
    std::string hello;
    hello += EventStreamHeader(own_origin_);
    hello += kRetryHint;
    hello += kConnected;
    if (!client->SendDirect(hello, options_.send_timeout)) return;
    // Registered and replayed under the list lock, so every later push queues behind the replay.
    std::lock_guard lock(client_mutex_);
    if (!running_.load()) return;
    AddClient(stream_clients_, client);
    if (!last_telemetry_.empty()) client->Enqueue(UnnamedMessage(last_telemetry_));
    if (client->HasBacklog()) WakeEventWriter();
}

void HttpServer::SendToList(bool update_list, const std::string& message, const std::string* telemetry) {
    std::vector<EventClientPtr> copy;
    {
        std::lock_guard lock(client_mutex_);
        if (telemetry != nullptr) last_telemetry_ = *telemetry;
        copy = update_list ? update_clients_ : stream_clients_;
    }
    bool any_dead = false;
    bool any_backlog = false;
    for (const auto& client : copy) {
        if (!client->Enqueue(message)) any_dead = true;
        any_backlog = any_backlog || client->HasBacklog();
    }
    if (any_dead) {
        bool none_left = false;
        {
            std::lock_guard lock(client_mutex_);
            RemoveDead(update_list ? update_clients_ : stream_clients_);
            none_left = stream_clients_.empty() && update_clients_.empty();
        }
        // The last stream client has gone: its queues and the bursts of its peers are free heap.
        if (none_left) platform::ReleaseFreeMemory();
    }
    if (any_backlog) WakeEventWriter();
}

void HttpServer::RemoveDead(std::vector<EventClientPtr>& list) {
    for (auto& client : list) {
        if (!client->dead.load()) continue;
        if (client->stalled.exchange(false)) {
            KLOG(HttpServer, Warn, "[HTTP] Event-stream client {} dropped: it took no data for {} ms",
                 client->socket.PeerAddress(), options_.event_stall_timeout.count());
        }
        client->socket.Shutdown();
    }
    list.erase(
        std::remove_if(list.begin(), list.end(), [](const EventClientPtr& c) { return c->dead.load(); }),
        list.end());
    // Frames are built only while someone listens: the next client must not be shown the
    // figures of when the last one left.
    if (&list == &stream_clients_ && list.empty()) last_telemetry_.clear();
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
    SendToList(false, std::string(kHeartbeat), nullptr);
    SendToList(true, std::string(kHeartbeat), nullptr);
}

void HttpServer::FlushEventClients() {
    // Cleared first: a push that falls behind while this runs sets it again.
    event_backlog_.store(false);
    std::vector<EventClientPtr> behind;
    {
        std::lock_guard lock(client_mutex_);
        for (const auto* list : {&stream_clients_, &update_clients_}) {
            for (const auto& client : *list) {
                if (client->HasBacklog()) behind.push_back(client);
            }
        }
    }
    bool any_dead = false;
    bool still_behind = false;
    for (const auto& client : behind) {
        if (!client->Flush()) any_dead = true;
        still_behind = still_behind || client->HasBacklog();
    }
    if (any_dead) {
        bool none_left = false;
        {
            std::lock_guard lock(client_mutex_);
            RemoveDead(stream_clients_);
            RemoveDead(update_clients_);
            none_left = stream_clients_.empty() && update_clients_.empty();
        }
        if (none_left) platform::ReleaseFreeMemory();
    }
    if (still_behind) event_backlog_.store(true);
}

void HttpServer::WakeEventWriter() {
    std::lock_guard lock(heartbeat_mutex_);
    event_backlog_.store(true);
    heartbeat_cv_.notify_all();
}

// Sends the heartbeat and, while some client is behind, retries its waiting bytes.
void HttpServer::HeartbeatLoop() {
    using Clock = std::chrono::steady_clock;
    auto next_heartbeat = Clock::now() + options_.heartbeat_interval;
    std::unique_lock lock(heartbeat_mutex_);
    while (running_.load()) {
        const bool behind = event_backlog_.load();
        auto wake = next_heartbeat;
        if (behind) wake = std::min(wake, Clock::now() + options_.event_flush_interval);
        heartbeat_cv_.wait_until(lock, wake, [&] {
            return !running_.load() || (!behind && event_backlog_.load()) || Clock::now() >= wake;
        });
        if (!running_.load()) break;
        lock.unlock();
        if (Clock::now() >= next_heartbeat) {
            next_heartbeat = Clock::now() + options_.heartbeat_interval;
            SendHeartbeat();
        }
        if (event_backlog_.load()) FlushEventClients();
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
