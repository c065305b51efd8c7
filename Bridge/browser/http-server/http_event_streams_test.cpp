#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "http_server.h"
#include "http_test_support.h"

namespace korvalis::service {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string Header(int port) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
           "keep-alive\r\nAccess-Control-Allow-Origin: http://127.0.0.1:" +
           std::to_string(port) + "\r\nX-Accel-Buffering: no\r\n\r\n";
}

struct StreamClient {
    StreamClient(int port, const std::string& target) {
        auto s = platform::ConnectLoopback(static_cast<std::uint16_t>(port));
        if (!s) return;
        socket = std::move(*s);
        socket.SendAll(BuildRequest(port, "GET", target), 1000ms);
    }
    // Reads until `needle` has been seen (in total), or the deadline.
    bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = 5000ms) {
        data += ReadFrom(socket, timeout,
                         [&](const std::string& d) { return (data + d).find(needle) != std::string::npos; });
        return data.find(needle) != std::string::npos;
    }
    platform::TcpSocket socket;
    std::string data;
};

TEST(EventStreams, StreamHandshakeReplayAndOrdering) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    h.server->BroadcastTelemetry(R"({"n":0})");  // no clients yet: stored only
    StreamClient c(h.port, "/api/stream");
    ASSERT_TRUE(c.ReadUntil("data: {\"n\":0}\n\n"));
    EXPECT_EQ(c.data, Header(h.port) + "retry: 3000\n\n" + "data: {\"type\":\"connected\"}\n\n" +
                          "data: {\"n\":0}\n\n");
    ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 1; }));

    c.data.clear();
    std::string expected;
    for (int i = 1; i <= 200; ++i) {
        std::string json = "{\"n\":" + std::to_string(i) + "}";
        h.server->BroadcastTelemetry(json);
        expected += "data: " + json + "\n\n";
    }
    h.server->BroadcastData(R"({"type":"uiReload"})");
    expected += "data: {\"type\":\"uiReload\"}\n\n";
    ASSERT_TRUE(c.ReadUntil("uiReload"));
    EXPECT_EQ(c.data, expected);
}

TEST(EventStreams, UpdateEventsSendNamedThenUnnamedAndHeartbeat) {
    HttpServerOptions options;
    options.heartbeat_interval = 50ms;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    StreamClient c(h.port, "/api/update/events");
    ASSERT_TRUE(c.ReadUntil("event: snapshot\n"));
    ASSERT_TRUE(WaitUntil([&] { return h.server->UpdateEventClientCount() == 1; }));
    h.server->BroadcastUpdateEvent("alerts", R"({"alerts":[]})");
    ASSERT_TRUE(c.ReadUntil("event: alerts\ndata: {\"alerts\":[]}\n\ndata: {\"alerts\":[]}\n\n"));
    ASSERT_TRUE(c.ReadUntil(": heartbeat\n\n"));
}

TEST(EventStreams, DeadClientsAreRemovedAndClosed) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    {
        StreamClient gone(h.port, "/api/stream");
        ASSERT_TRUE(gone.ReadUntil("connected"));
        ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 1; }));
    }  // closed by the browser
    StreamClient stays(h.port, "/api/stream");
    ASSERT_TRUE(stays.ReadUntil("connected"));
    ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 2; }));
    // The first push after the close may still be buffered by the kernel; the next ones fail.
    ASSERT_TRUE(WaitUntil([&] {
        h.server->BroadcastTelemetry(R"({"x":1})");
        return h.server->StreamClientCount() == 1;
    }));
    EXPECT_TRUE(stays.ReadUntil("{\"x\":1}"));
}

// Once the last stream client has gone, the next one is not shown the frame of back then.
TEST(EventStreams, LastClientLeavingDropsTheStoredFrame) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    {
        StreamClient gone(h.port, "/api/stream");
        ASSERT_TRUE(gone.ReadUntil("connected"));
        ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 1; }));
    }
    ASSERT_TRUE(WaitUntil([&] {
        h.server->BroadcastTelemetry(R"({"old":1})");
        return h.server->StreamClientCount() == 0;
    }));
    StreamClient next(h.port, "/api/stream");
    ASSERT_TRUE(next.ReadUntil("connected"));
    ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 1; }));
    h.server->BroadcastTelemetry(R"({"new":1})");
    ASSERT_TRUE(next.ReadUntil("{\"new\":1}"));
    EXPECT_EQ(next.data.find("old"), std::string::npos) << next.data;
}

// Counts complete "data:" frames carrying "frame" and remembers the last frame number.
struct FrameReader {
    explicit FrameReader(platform::TcpSocket& s) : socket(s) {}
    // Reads until frame `n` has arrived or the deadline passes.
    bool WaitFor(int n, std::chrono::milliseconds timeout) {
        char chunk[65536];
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (last < n && std::chrono::steady_clock::now() < deadline) {
            auto r = socket.Receive(chunk, sizeof(chunk), 50ms);
            if (r.ok()) {
                buffer.append(chunk, r.bytes);
                std::size_t p;
                while ((p = buffer.find("\n\n")) != std::string::npos) {
                    std::size_t key = buffer.find("{\"frame\":");
                    if (buffer.compare(0, 6, "data: ") == 0 && key < p) {
                        int number = std::atoi(buffer.c_str() + key + 9);
                        if (number != last + 1) out_of_order = true;
                        last = number;
                        ++frames;
                    }
                    buffer.erase(0, p + 2);
                }
            } else if (r.status != platform::IoStatus::kTimeout) {
                return false;
            }
        }
        return last >= n;
    }
    platform::TcpSocket& socket;
    std::string buffer;
    int last = 0;
    int frames = 0;
    bool out_of_order = false;
};

TEST(EventStreams, StalledReadersNeverHoldUpAFollowingClient) {
    HttpServerOptions options;
    options.event_send_buffer_bytes = 8 * 1024;
    options.event_queue_messages = 8;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    constexpr int kStalled = 50;
    std::vector<std::unique_ptr<StreamClient>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<StreamClient>(h.port, "/api/stream"));
        ASSERT_TRUE(stalled.back()->ReadUntil("connected"));  // and never reads again
    }
    StreamClient reader(h.port, "/api/stream");
    ASSERT_TRUE(reader.ReadUntil("connected"));
    ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == kStalled + 1; }));

    // Frames as the collector sends them: one at a time, each read by the following client.
    FrameReader frames(reader.socket);
    const std::string padding(64 * 1024, 'x');
    constexpr int kFrames = 45;
    const auto start = std::chrono::steady_clock::now();
    auto slowest_push = 0ms;
    for (int n = 1; n <= kFrames; ++n) {
        auto t0 = std::chrono::steady_clock::now();
        h.server->BroadcastTelemetry("{\"frame\":" + std::to_string(n) + ",\"pad\":\"" + padding + "\"}");
        slowest_push = std::max(slowest_push, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - t0));
        ASSERT_TRUE(frames.WaitFor(n, 5000ms)) << "frame " << n << " never reached the reading client";
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(frames.frames, kFrames);
    EXPECT_FALSE(frames.out_of_order);
    EXPECT_LT(slowest_push, 1000ms);  // pushes never wait on a client
    EXPECT_LT(took, 10s);
    // Every stalled client overflowed its queue and was dropped; the reader stays.
    EXPECT_EQ(h.server->StreamClientCount(), 1u);
}

// A client that stops reading is dropped once it has taken no data for the stall time, long
// before its queue would overflow, and its place goes to the next client; one that reads stays.
// With a small send buffer its bytes stand still in its queue; with the system's buffers the
// kernel holds them all and sees the window stay shut.
TEST(EventStreams, AClientThatStopsReadingLosesItsPlace) {
    for (int send_buffer : {8 * 1024, 0}) {
        SCOPED_TRACE(send_buffer);
        HttpServerOptions options;
        options.max_event_clients = 2;
        options.event_clients_reserved_for_administrators = 0;
        options.event_send_buffer_bytes = send_buffer;
        options.event_flush_interval = 5ms;
        options.event_stall_timeout = 300ms;
        ServerHarness h(options);
        ASSERT_TRUE(h.started);
        StreamClient stalled(h.port, "/api/stream");
        ASSERT_TRUE(stalled.ReadUntil("connected"));  // and never reads again
        StreamClient reader(h.port, "/api/stream");
        ASSERT_TRUE(reader.ReadUntil("connected"));
        ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 2; }));
        // More than the stalled client's receive buffer holds, far less than its queue takes
        // (20 of 64 messages, 1.3 of 2 MiB).
        FrameReader frames(reader.socket);
        const std::string padding(64 * 1024, 'z');
        int n = 0;
        for (; n < 20; ++n) {
            h.server->BroadcastTelemetry("{\"frame\":" + std::to_string(n + 1) + ",\"pad\":\"" + padding +
                                         "\"}");
            ASSERT_TRUE(frames.WaitFor(n + 1, 5000ms)) << "frame " << n + 1;
        }
        // Frames go on as the collector sends them, small ones, each read by the reader.
        EXPECT_TRUE(WaitUntil(
            [&] {
                h.server->BroadcastTelemetry("{\"frame\":" + std::to_string(++n) + "}");
                return frames.WaitFor(n, 5000ms) && h.server->StreamClientCount() == 1;
            },
            10000ms));
        StreamClient next(h.port, "/api/stream");
        EXPECT_TRUE(next.ReadUntil("connected"));
        // The status line, not the whole head: the port in the origin header may hold "503".
        EXPECT_EQ(next.data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next.data;
        EXPECT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 2; }));
    }
}

TEST(EventStreams, ClientBehindCatchesUpFromItsQueue) {
    HttpServerOptions options;
    options.event_send_buffer_bytes = 8 * 1024;
    options.event_flush_interval = 5ms;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    StreamClient slow(h.port, "/api/stream");
    ASSERT_TRUE(slow.ReadUntil("connected"));
    ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 1; }));
    // More than the socket holds, less than the queue: it waits in the queue, then drains
    // without further pushes once the client reads again.
    const std::string padding(32 * 1024, 'y');
    for (int n = 1; n <= 20; ++n) {
        h.server->BroadcastTelemetry("{\"frame\":" + std::to_string(n) + ",\"pad\":\"" + padding + "\"}");
    }
    FrameReader frames(slow.socket);
    ASSERT_TRUE(frames.WaitFor(20, 5000ms));
    EXPECT_EQ(frames.frames, 20);
    EXPECT_FALSE(frames.out_of_order);
    EXPECT_EQ(h.server->StreamClientCount(), 1u);
}

TEST(EventStreams, StopClosesClientsAndLaterPushesDoNothing) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    StreamClient c(h.port, "/api/stream");
    ASSERT_TRUE(c.ReadUntil("connected"));
    ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 1; }));
    h.server->Stop();
    EXPECT_EQ(h.server->StreamClientCount(), 0u);
    h.server->BroadcastTelemetry(R"({"late":1})");
    std::string rest = ReadFrom(c.socket, 2000ms);
    EXPECT_EQ(rest.find("late"), std::string::npos);
}

TEST(EventStreams, UpdateEventCacheReplaysToLateSubscribers) {
    ServerHarness h;
    ASSERT_TRUE(h.started);
    h.updates.installed.versions = {{1, "3.1.0+12"}, {4, "2.0.0"}};
    UpdateEventInfo general{1, "Checking \"feed\"\n", "", 0.5, false, 0};
    UpdateEventInfo ui{5, "Applying", "ui", 1.7, false, 0};
    h.updates.Emit(general);
    h.updates.Emit(ui);
    StreamClient c(h.port, "/api/update/events");
    const std::string ui_json =
        R"({"stage":"applying","message":"Applying","progress":1,"terminal":false,"timestamp":"1970-01-01T00:00:00.000Z","componentId":"ui"})";
    // The last event (ui) comes twice: once from its component slot, once as the latest event.
    ASSERT_TRUE(c.ReadUntil("event: update\ndata: " + ui_json + "\n\ndata: " + ui_json +
                            "\n\nevent: update\ndata: " + ui_json));
    EXPECT_NE(c.data.find(R"("Desktop":"3.1.0")"), std::string::npos);
    EXPECT_NE(c.data.find(R"(Checking \"feed\"\n)"), std::string::npos);
    std::size_t snapshot = c.data.find("event: snapshot");
    std::size_t first_update = c.data.find("event: update");
    EXPECT_LT(snapshot, first_update);

    // A completed update with a UI item reloads both streams.
    StreamClient stream(h.port, "/api/stream");
    ASSERT_TRUE(stream.ReadUntil("connected"));
    ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 1; }));
    {
        std::lock_guard lock(h.updates.mutex);
        h.updates.plan.items.push_back(
            UpdatePlanItemInfo{4, "2.1.0", "u", true, "unzip-replace", true, "2.0.0"});
    }
    h.updates.Emit(UpdateEventInfo{7, "Update completed successfully", "", 1, true, 0});
    EXPECT_TRUE(stream.ReadUntil("\"type\":\"uiReload\""));
    EXPECT_TRUE(c.ReadUntil("event: control\ndata: {\"type\":\"uiReload\""));
}

}  // namespace
}  // namespace korvalis::service
