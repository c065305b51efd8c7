// HTTP server figures: request latency on loopback, telemetry push time to 200 event-stream
// clients (every client must get every frame), and memory per open connection.
// With --serve it only runs a server (port on stdout) until stdin closes; bench/http_bench.sh
// drives that mode with wrk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "bench/bench_smoke.h"
#include "platform/files.h"
#include "platform/tcp_socket.h"

namespace {

using namespace std::chrono_literals;
using korvalis::platform::IoStatus;
using korvalis::platform::TcpSocket;
using korvalis::service::DataKind;
using korvalis::service::GrpcBridge;
using korvalis::service::HttpServer;
using korvalis::service::HttpServerOptions;
using korvalis::service::HttpServices;
using korvalis::service::Retrieved;

// A telemetry document of realistic size (about 12 KB).
std::string SampleTelemetry() {
    // The document must begin with '{', because the push benchmark splices a frame field in after
    // the first character.
    std::string s = R"({"dataSources":{"cpu":"PDH"},"cpu":{"usage":12.5,"cores":[)";
    for (int i = 0; i < 64; ++i)
        s += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"load":3.25,"mhz":3400})";
    s += R"(]},"processes":[)";
    for (int i = 0; i < 80; ++i)
        s += (i ? "," : "") + std::string(R"({"pid":)") + std::to_string(1000 + i) +
             R"(,"name":"process-name","cpu":1.5,"mem":123456789})";
    s += "]}";
    return s;
}

// Members are destroyed in reverse order, so server goes before bridge, which it was given a
// pointer to. Both retrievers return the current telemetry member on each call.
struct BenchServer {
    BenchServer() {
        HttpServerOptions options;
        options.max_active_handlers = 512;
        server = std::make_unique<HttpServer>(HttpServices{}, options);
        telemetry = SampleTelemetry();
        bridge.SetRetriever(DataKind::kTelemetry, [this] { return Retrieved::Ok(telemetry); });
        bridge.SetRetriever(DataKind::kSensors, [this] { return Retrieved::Ok(telemetry); });
        // Start(0, "") is followed by Port(), which callers use to learn the listening port.
        server->Start(0, "");
        server->SetBridge(&bridge);
    }
    std::string telemetry;
    GrpcBridge bridge;
    std::unique_ptr<HttpServer> server;
};

// Opens a fresh connection for each request, so timings include connect. It returns every byte
// received until Receive stops reporting ok, or an empty string if the connect fails.
std::string Get(int port, const std::string& target) {
    auto s = korvalis::platform::ConnectLoopback(static_cast<std::uint16_t>(port));
    if (!s) return {};
    s->SendAll("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 1000ms);
    std::string out;
    char buf[65536];
    for (;;) {
        auto r = s->Receive(buf, sizeof(buf), 2000ms);
        if (!r.ok()) break;
        out.append(buf, r.bytes);
    }
    return out;
}

long RssKb() {
    auto text = korvalis::platform::ReadFileBounded("/proc/self/status", 1 << 16);
    if (!text) return 0;
    auto p = text->find("VmRSS:");
    // stol skips leading whitespace and stops at " kB". For example, "VmRSS:\t  20480 kB" yields
    // 20480. An unreadable file or a missing key yields 0.
    return p == std::string::npos ? 0 : std::stol(text->substr(p + 6));
}

void BM_HealthRequest(benchmark::State& state) {
    BenchServer b;
    for (auto _ : state) benchmark::DoNotOptimize(Get(b.server->Port(), "/health"));
}
BENCHMARK(BM_HealthRequest)->Unit(benchmark::kMicrosecond);

void BM_TelemetryRequest(benchmark::State& state) {
    BenchServer b;
    for (auto _ : state) benchmark::DoNotOptimize(Get(b.server->Port(), "/api/telemetry"));
}
BENCHMARK(BM_TelemetryRequest)->Unit(benchmark::kMicrosecond);

// One push of a telemetry frame to 200 /api/stream clients that read concurrently.
void BM_PushTo200StreamClients(benchmark::State& state) {
    const int kClients = korvalis::bench::Size(200, 20);
    BenchServer b;
    const int port = b.server->Port();
    std::vector<TcpSocket> clients;
    korvalis::platform::SocketPoller poller;
    for (int i = 0; i < kClients; ++i) {
        auto s = korvalis::platform::ConnectLoopback(static_cast<std::uint16_t>(port));
        s->SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
                   1000ms);
        // The poller token is the client index plus 1; the reader maps it back with ev.token - 1.
        poller.Add(s->NativeHandle(), static_cast<std::uint64_t>(i) + 1);
        clients.push_back(std::move(*s));
    }
    // The first broadcast must reach every client, so this waits, without a time limit, until the
    // server has registered all of them.
    while (b.server->StreamClientCount() < static_cast<std::size_t>(kClients))
        std::this_thread::sleep_for(1ms);

    std::vector<std::size_t> frames(kClients, 0);
    std::vector<std::string> partial(kClients);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buf[1 << 16];
        while (!stop.load()) {
            for (const auto& ev : poller.Wait(50ms)) {
                std::size_t i = ev.token - 1;
                // Each ready socket is drained until ReceiveNow stops reporting ok, and the bytes
                // go into that client's buffer.
                for (;;) {
                    auto r = clients[i].ReceiveNow(buf, sizeof(buf));
                    if (!r.ok()) break;
                    partial[i].append(buf, r.bytes);
                }
                std::size_t p;
                // Event-stream messages end in a blank line. Each complete message is counted only
                // if its first 14 characters are the prefix data: {"frame"; anything else is
                // discarded.
                while ((p = partial[i].find("\n\n")) != std::string::npos) {
                    if (partial[i].compare(0, 14, "data: {\"frame\"") == 0) ++frames[i];
                    partial[i].erase(0, p + 2);
                }
            }
        }
    });

    // Builds {"frame":1, followed by the sample document after its opening brace, e.g.
    // {"frame":1,"dataSources":...}. Every push sends this same frame.
    const std::string frame = "{\"frame\":1," + b.telemetry.substr(1);
    std::size_t pushed = 0;
    for (auto _ : state) {
        b.server->BroadcastTelemetry(frame);
        ++pushed;
    }
    // After timing, readers get up to 10 s to catch up. missing sums the shortfall per client; for
    // example, 300 pushes and a client with 298 adds 2.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto all_done = [&] {
        for (auto f : frames)
            if (f < pushed) return false;
        return true;
    };
    while (!all_done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    stop = true;
    reader.join();
    std::size_t missing = 0;
    for (auto f : frames) missing += pushed - std::min(f, pushed);
    state.counters["frames_missing"] = static_cast<double>(missing);
    // Shows whether the server dropped any stream clients during the pushes.
    state.counters["clients_left"] = static_cast<double>(b.server->StreamClientCount());
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_PushTo200StreamClients)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(korvalis::bench::Iterations(300));

// Resident memory added per idle connection waiting for its request, and per stream client.
void BM_MemoryPerConnection(benchmark::State& state) {
    const int kConnections = korvalis::bench::Size(1000, 20);
    for (auto _ : state) {
        BenchServer b;
        const int port = b.server->Port();
        long before = RssKb();
        std::vector<TcpSocket> idle;
        for (int i = 0; i < kConnections; ++i) {
            auto s = korvalis::platform::ConnectLoopback(static_cast<std::uint16_t>(port));
            // The request has no line end, so the server holds the connection waiting for the
            // rest.
            s->SendAll("GET /he", 1000ms);  // a partial request keeps it waiting
            idle.push_back(std::move(*s));
        }
        // Gives the server time to accept and set up the pending connections before RSS is read.
        std::this_thread::sleep_for(200ms);
        long with_idle = RssKb();
        std::vector<TcpSocket> streams;
        for (int i = 0; i < kConnections; ++i) {
            auto s = korvalis::platform::ConnectLoopback(static_cast<std::uint16_t>(port));
            s->SendAll("GET /api/stream HTTP/1.1\r\n\r\n", 1000ms);
            streams.push_back(std::move(*s));
        }
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Unlike the push benchmark, this wait is bounded at 10 s.
        while (b.server->StreamClientCount() < static_cast<std::size_t>(kConnections) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        long with_streams = RssKb();
        // The client sockets live in this same process, so they are included. For example, 1000
        // connections adding 8000 kB gives 8000 * 1024 / 1000 = 8192 bytes each.
        state.counters["bytes_per_pending_connection"] = (with_idle - before) * 1024.0 / kConnections;
        state.counters["bytes_per_stream_client"] = (with_streams - with_idle) * 1024.0 / kConnections;
    }
}
BENCHMARK(BM_MemoryPerConnection)->Iterations(1)->Unit(benchmark::kMillisecond);

// Serves until stdin closes, pushing a telemetry frame to the stream clients every second as the
// service does.
int Serve() {
    BenchServer b;
    // std::endl flushes the line so a driving script reading stdout sees the port at once.
    std::cout << "PORT " << b.server->Port() << std::endl;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread pusher([&] {
        // wait_for releases the lock while waiting. Each 1 s timeout with done still false
        // triggers one broadcast.
        std::unique_lock lock(m);
        while (!cv.wait_for(lock, 1s, [&] { return done; })) b.server->BroadcastTelemetry(b.telemetry);
    });
    std::string line;
    // Lines are discarded; only EOF on stdin ends serving.
    while (std::getline(std::cin, line)) {
    }
    {
        std::lock_guard lock(m);
        // done is set under the mutex so the pusher's predicate sees it, and the notify wakes it
        // before its 1 s wait ends.
        done = true;
    }
    cv.notify_all();
    pusher.join();
    b.server->Stop();
    return 0;
}

// `count` event-stream clients that each open /api/stream, read until the first telemetry frame
// (or 2 s), close and open it again, for `seconds`; prints how many streams were opened.
int Streamers(int port, int count, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<long> opened{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([&] {
            char buf[65536];
            while (std::chrono::steady_clock::now() < end) {
                // A failed connect ends this client thread for good.
                auto s = korvalis::platform::ConnectLoopback(static_cast<std::uint16_t>(port));
                if (!s) return;
                s->SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
                           1000ms);
                // Counts streams requested, whether or not a frame arrives.
                ++opened;
                std::string seen;
                const auto frame_deadline = std::chrono::steady_clock::now() + 2s;
                while (std::chrono::steady_clock::now() < frame_deadline &&
                       seen.find("dataSources") == std::string::npos) {
                    auto r = s->Receive(buf, sizeof(buf), 200ms);
                    if (r.status == IoStatus::kOk) {
                        seen.append(buf, r.bytes);
                    } else if (r.status != IoStatus::kTimeout) {
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    std::cout << "  stream clients opened " << opened.load() << " streams" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    korvalis::platform::OpenFileLimit(true);
    // Mode dispatch: --serve, or --streamers <port> <count> <seconds>, which needs all three
    // values. Otherwise the benchmarks run.
    if (argc > 1 && std::string(argv[1]) == "--serve") return Serve();
    if (argc > 4 && std::string(argv[1]) == "--streamers")
        return Streamers(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
