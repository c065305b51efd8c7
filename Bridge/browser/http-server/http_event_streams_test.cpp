#include <gtest/gtest.h>

#include "http_server.h"
#include "http_test_support.h"

namespace korvalis::service {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view kHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
    "keep-alive\r\nAccess-Control-Allow-Origin: *\r\nX-Accel-Buffering: no\r\n\r\n";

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
    EXPECT_EQ(c.data, std::string(kHeader) + "retry: 3000\n\n" + "data: {\"type\":\"connected\"}\n\n" +
                          "data: {\"n\":0}\n\n");
    EXPECT_EQ(kHeader.size(), 156u);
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

TEST(EventStreams, StalledReaderIsDroppedWithoutStallingOthers) {
    HttpServerOptions options;
    options.event_send_timeout = 200ms;
    ServerHarness h(options);
    ASSERT_TRUE(h.started);
    StreamClient stalled(h.port, "/api/stream");  // never reads after this
    StreamClient reader(h.port, "/api/stream");
    ASSERT_TRUE(reader.ReadUntil("connected"));
    ASSERT_TRUE(WaitUntil([&] { return h.server->StreamClientCount() == 2; }));

    std::atomic<bool> done{false};
    std::size_t frames_read = 0;
    std::thread drain([&] {
        std::string buf;
        char chunk[65536];
        while (!done.load()) {
            auto r = reader.socket.Receive(chunk, sizeof(chunk), 50ms);
            if (r.ok()) {
                buf.append(chunk, r.bytes);
                std::size_t p;
                while ((p = buf.find("\n\n")) != std::string::npos) {
                    if (buf.compare(0, 7, "data: {") == 0 && buf.find("\"frame\"") < p) ++frames_read;
                    buf.erase(0, p + 2);
                }
            } else if (r.status != platform::IoStatus::kTimeout) {
                break;
            }
        }
    });

    const std::string frame = "{\"frame\":\"" + std::string(64 * 1024, 'x') + "\"}";
    auto slowest = std::chrono::milliseconds(0);
    int pushed = 0;
    for (; pushed < 2000 && h.server->StreamClientCount() == 2; ++pushed) {
        auto t0 = std::chrono::steady_clock::now();
        h.server->BroadcastTelemetry(frame);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0));
    }
    EXPECT_EQ(h.server->StreamClientCount(), 1u)
        << "stalled client never dropped after " << pushed << " frames";
    EXPECT_LT(slowest, 2000ms);  // one push waits at most about the send time-out
    ASSERT_TRUE(WaitUntil([&] { return frames_read >= static_cast<std::size_t>(pushed); }, 10000ms));
    done = true;
    drain.join();
    EXPECT_EQ(frames_read, static_cast<std::size_t>(pushed));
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
