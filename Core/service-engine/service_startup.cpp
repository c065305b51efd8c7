#include "service_startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Bridge/browser/grpc-server/hardware_monitor_service_impl.h"
#include "Bridge/browser/http-server/http_default_services.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_components.h"
#include "Core/database/active_time_event_manager.h"
#include "Core/database/database_schema.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "Core/system-monitoring/impact_workers.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "bridge_retrievers.h"
#include "che_cloud_wiring.h"
#include "che_service_adapters.h"
#include "coupling_check.h"
#include "crash_protection.h"
#include "grpc_server_facade.h"
#include "health_predictions_retriever.h"
#include "http_port_loop.h"
#include "maintenance_workers.h"
#include "platform/file_watch.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/thread_name.h"
#include "service_helpers.h"
#include "service_log.h"
#include "service_manager.h"
#include "smart_reading_adapter.h"
#include "software_monitor_thread.h"
#include "ui_deployment.h"
#include "update_service_adapter.h"
#include "updater/update_manager.h"

namespace fs = std::filesystem;
using Korvalis::LogLevel;
using korvalis::service::GrpcBridge;
using korvalis::service::GrpcServer;
using korvalis::service::HttpServer;

// Members in the order that makes their own destruction safe, should Stop have left any: the
// threads first, then the telemetry service (it pushes into the HTTP server), the HTTP server,
// and last what the HTTP server points at.
struct ServiceRuntime::Parts {
    std::atomic<bool> start_guard{false};
    std::atomic<bool> stop_guard{false};
    std::atomic<bool> started{false};

    // The routes and the collector hold plain pointers to these; declared first, so they go
    // after every member that may use them.
    std::unique_ptr<korvalis::service::ServiceHttpAdapters> http_adapters;
    std::unique_ptr<Korvalis::Service::CheEngineHttpAdapter> che;
    std::unique_ptr<Korvalis::Service::AlertExplainerAdapter> explainer;
    std::unique_ptr<GrpcBridge> bridge;
    std::unique_ptr<GrpcBridge> fallback_bridge;
    std::atomic<bool> bridge_live{false};
    // The cloud exchange wired into the engine; released once the engine has stopped.
    std::unique_ptr<Korvalis::Service::CloudExchangeWiring> cloud;

    // Readers load a server once and keep the pointer for the rest of their work; emptied by Stop
    // (the gRPC one also by its start thread when the start fails).
    std::atomic<std::shared_ptr<HttpServer>> http;
    std::atomic<std::shared_ptr<GrpcServer>> grpc;
    // Why the HTTP server does not listen on the configured port (empty when it does); written
    // by the start thread before the announcement reads it.
    std::string http_port_note;

    // Starts the gRPC server; joined by Stop.
    std::thread grpc_thread;
    // What failed while starting and leaves the service degraded; /health names each.
    std::mutex problems_mutex;
    std::vector<std::string> start_problems;

    void AddStartProblem(std::string problem) {
        std::lock_guard lock(problems_mutex);
        start_problems.push_back(std::move(problem));
    }
    std::vector<std::string> StartProblems() {
        std::lock_guard lock(problems_mutex);
        return start_problems;
    }
    // The sidecar coupling check; joined by Stop so that it never outlives what it reads.
    std::thread coupling_check;
    // The software monitor's impact measurements; joined by Stop before the database goes.
    Korvalis::SystemMonitoring::ImpactWorkers impact_workers;
};

namespace {

std::atomic<ServiceRuntime*> g_runtime{nullptr};

using Database = Korvalis::Database::DbOperationsHandler;

// Runs one shutdown step in its own guard; later steps run whatever happens here.
void RunStopStep(const char* name, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, fmt::format("] Shutdown step '{}' failed: {}", name, e.what()));
    } catch (...) {
        LogStamped(LogLevel::Error,
                   fmt::format("] Shutdown step '{}' failed with an unknown exception", name));
    }
}

// Loads korvalis.conf (the executable's folder when the data folder fails), rewrites it in
// canonical form and configures the logger from it.
void LoadConfigurationAndLogger() {
    auto& config = Korvalis::ConfigManager::GetInstance();
    try {
        config.Initialize(GetProgramDataPath(fs::path("Korvalis") / "config"));
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Warn,
                   fmt::format("] Configuration folder unusable ({}); using the program folder", e.what()));
        config.Initialize({});
    }
    config.WriteCanonicalConfig({});
    const Korvalis::ConfigSettings s = config.GetSettings();

    Korvalis::Logging::SetFileLoggingEnabled(s.log_to_files && s.enable_logging_v2);
    if (s.enable_logging_v2) Korvalis::Logging::SetRotationLimits(s.max_log_size_bytes, s.max_archives);
    Korvalis::Logging::SetConsoleEcho(s.dev_verbose_console);
    Korvalis::Logging::SetAppName("KorvalisService");
    Korvalis::Logging::SetGlobalLevel(s.log_level);
    Korvalis::Logging::ResetComponentLevels();
    for (const auto& [component, level] : s.component_log_levels) {
        Korvalis::Logging::SetComponentLevel(component, level);
    }
    RefreshCrashLogTarget();
}

// Opens the database, creates the tables and starts the session; without a database the
// service runs in memory-only mode.
void InitializeDatabase() {
    try {
        LogStamped(LogLevel::Info, "] Initializing SQLite database...");
        Korvalis::Database::DbResult r = Database::GetInstance()->Initialize("");
        if (!r.success) {
            LogStamped(LogLevel::Error, "] WARNING: Failed to initialize database: " + r.message +
                                            ". Running in memory-only mode.");
            return;
        }
        LogStamped(LogLevel::Info, "] Database initialized successfully.");
        if (!Korvalis::Database::DatabaseSchema::CreateAllTables()) {
            LogStamped(LogLevel::Error, "] WARNING: Failed to create database tables.");
            return;
        }
        LogStamped(LogLevel::Info, "] Database tables created successfully.");
        try {
            Korvalis::Database::MachineIdentityManager::InitializeMachineIdentity();
            auto& sessions = Korvalis::Database::ActiveTimeEventManager::GetInstance();
            // The open session's last sign of life between heartbeats, for the end of a crashed run.
            const fs::path run_dir = korvalis::platform::RuntimeDir();
            if (korvalis::platform::EnsureDirectory(run_dir, 0700))
                sessions.SetStateFile(run_dir / "session.state");
            sessions.StartNewSession();
            sessions.TouchStateFile();
            LogStamped(LogLevel::Info, "] Started machine session tracking");
        } catch (const std::exception& e) {
            LogStamped(LogLevel::Error,
                       std::string("] WARNING: Could not start session tracking: ") + e.what());
        }
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, std::string("] Database initialization error: ") + e.what());
    } catch (...) {
        LogStamped(LogLevel::Error, "] Unknown database initialization error.");
    }
}

// Each retriever call loads the server once; the facade keeps it alive for that call.
korvalis::service::FacadeLoader GrpcFacadeLoader(ServiceRuntime::Parts& parts) {
    return [&parts]() -> std::shared_ptr<korvalis::service::ITelemetryFacade> {
        std::shared_ptr<GrpcServer> server = parts.grpc.load();
        if (!server) return nullptr;
        korvalis::service::IAlertStore* alerts =
            parts.http_adapters ? &parts.http_adapters->Alerts() : nullptr;
        return std::make_shared<korvalis::service::GrpcServerFacade>(std::move(server), alerts);
    };
}

// The gRPC address: the fixed one, unless KORVALIS_GRPC_ADDRESS names another loopback address
// (test runs use it so that they never need 50051 free on a shared machine).
std::string GrpcListenAddress() {
    const char* env = std::getenv("KORVALIS_GRPC_ADDRESS");
    if (env == nullptr || *env == '\0') return korvalis::service::kDefaultGrpcAddress;
    if (!korvalis::service::IsLoopbackAddress(env)) {
        LogStamped(LogLevel::Warn,
                   fmt::format("] KORVALIS_GRPC_ADDRESS '{}' is not a loopback address; using {}",
                               korvalis::util::MakeValidUtf8(env), korvalis::service::kDefaultGrpcAddress));
        return korvalis::service::kDefaultGrpcAddress;
    }
    return env;
}

// Serves the telemetry service on loopback; runs on its own thread so that start-up goes on.
void RunGrpcStart(ServiceRuntime::Parts& parts) {
    const std::string address = GrpcListenAddress();
    if (address == korvalis::service::kDefaultGrpcAddress) {
        LogStamped(LogLevel::Info, "] Starting gRPC server on localhost:50051...");
    } else {
        LogStamped(LogLevel::Info, "] Starting gRPC server on " + address + "...");
    }
    std::shared_ptr<GrpcServer> server = parts.grpc.load();
    if (!server) return;
    auto release = [&parts, &server] {
        // Only the server this thread started; StopServices may have taken it already.
        std::shared_ptr<GrpcServer> expected = server;
        parts.grpc.compare_exchange_strong(expected, nullptr);
    };
    // The failure, logged with the likely causes and kept for /health.
    auto failed = [&parts, &address](const std::string& why) {
        LogStamped(LogLevel::Error, "] [CRASH] Failed to start gRPC server on " + address);
        LogStamped(LogLevel::Error, "] Error: " + why);
        LogStamped(LogLevel::Error, "] This is likely because:");
        LogStamped(LogLevel::Error, "] 1. The port of " + address + " is already in use by another process");
        LogStamped(LogLevel::Error, "] 2. A firewall rule is blocking the port");
        LogStamped(LogLevel::Error, "] 3. Insufficient permissions (try running as root)");
        LogStamped(LogLevel::Error,
                   "] HTTP server will continue to run, but hardware monitoring will be limited.");
        parts.AddStartProblem("gRPC server not started on " + address + ": " + why);
    };
    try {
        std::string why;
        if (!server->Start(address, &why)) failed(why);
    } catch (const std::exception& e) {
        failed(e.what());
        release();
    } catch (...) {
        failed("unknown error");
        release();
    }
}

// Creates the telemetry service with its gRPC face, starts it on its own thread, then starts
// the sidecar coupling check.
void StartGrpcServerAndCouplingCheck(ServiceRuntime::Parts& parts) {
    try {
        parts.grpc.store(std::make_shared<GrpcServer>());
        parts.grpc_thread = korvalis::platform::NamedThread("kv-grpc-start", RunGrpcStart, std::ref(parts));
    } catch (...) {
        LogStamped(LogLevel::Error, "] Failed to create gRPC server");
    }
    try {
        parts.coupling_check = korvalis::platform::NamedThread("kv-coupling", [&parts] {
            Korvalis::Service::RunCouplingCheck(
                [&parts] {
                    std::shared_ptr<GrpcServer> server = parts.grpc.load();
                    return server && server->GetSystemStatus().lhmAvailable;
                },
                [] { Korvalis::ServiceManager::RequestServiceStop(); },
                Korvalis::Service::ProcessWorkerSignals(),
                Korvalis::Service::CouplingCheckTimingsFromEnvironment());
        });
    } catch (...) {
    }
}

korvalis::service::HttpServices ServiceHttpServices(ServiceRuntime::Parts& parts) {
    // Built once the storage and the settings are loaded.
    if (!parts.http_adapters)
        parts.http_adapters = std::make_unique<korvalis::service::ServiceHttpAdapters>();
    korvalis::service::HttpServices services = parts.http_adapters->Services();
    services.request_service_stop = [] { Korvalis::ServiceManager::RequestServiceStop(); };
    try {
        services.updates = &Korvalis::Service::ProcessUpdateService();
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, std::string("] Updater not available: ") + e.what());
    }
    // Adapters over the engine singleton; they outlive the HTTP server, whose routes point at them.
    if (!parts.che) {
        parts.che = std::make_unique<Korvalis::Service::CheEngineHttpAdapter>(
            Korvalis::CHE::CHEEngine::GetInstance(), Korvalis::Service::CloudExchangeStatus);
    }
    if (!parts.explainer) parts.explainer = std::make_unique<Korvalis::Service::AlertExplainerAdapter>();
    services.che = parts.che.get();
    services.explainer = parts.explainer.get();
    return services;
}

// The engine texts for the retrievers, read only while the telemetry service is there.
korvalis::service::CheTextLoader CheTextLoader(ServiceRuntime::Parts& parts) {
    return [&parts]() -> std::shared_ptr<korvalis::service::ICheTextFacade> {
        if (!parts.grpc.load()) return nullptr;
        return std::make_shared<Korvalis::Service::CheTextAdapter>(Korvalis::CHE::CHEEngine::GetInstance());
    };
}

// The engine is a process-wide singleton: shared pointers to it own nothing.
template <typename T>
std::shared_ptr<T> Unowned(T& object) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

// Initializes and starts the learning engine, then connects its inputs: the telemetry feed, the
// decision-record RPC, the SMART worker and the software monitor.
void StartCheEngine(ServiceRuntime::Parts& parts) {
    try {
        LogStamped(LogLevel::Info, "] [CHE] Initializing Computer Help Engine...");
        auto& engine = Korvalis::CHE::CHEEngine::GetInstance();
        const bool initialized = engine.Initialize(nullptr, Database::GetInstance());
        parts.cloud = Korvalis::Service::ConnectCloudExchange(engine, *Database::GetInstance());
        // Say when the engine runs without what it would normally keep or restore.
        auto* db = Database::GetInstance();
        if (db == nullptr || !db->IsInitialized()) {
            LogStamped(
                LogLevel::Warn,
                "] [CHE] Database not open: learning state is kept in memory only and will not be saved");
        }
        for (const auto& reset : engine.GetModelResets()) {
            LogStamped(
                LogLevel::Warn,
                fmt::format("] [CHE] Saved {} model could not be loaded; it starts fresh{}", reset.model,
                            reset.kept_as.empty() ? std::string(" (the file could not be kept aside)")
                                                  : " (the file is kept as " + reset.kept_as + ")"));
        }
        const bool started = engine.Start();
        if (std::shared_ptr<GrpcServer> grpc = parts.grpc.load()) {
            if (auto service = grpc->Service())
                service->SetCheIntake(Unowned<Korvalis::CHE::ITelemetryIntake>(engine));
            grpc->SetDecisionSource(Unowned<korvalis::service::IDecisionRecordSource>(engine));
        }
        Korvalis::Service::SetSmartDataAnalyzer(
            std::make_shared<Korvalis::Service::CheSmartAnalyzer>(engine));
        Korvalis::SystemMonitoring::SetSoftwareProposalSink(
            std::make_shared<Korvalis::Service::CheSoftwareProposalSink>(engine));
        if (initialized && started) {
            LogStamped(LogLevel::Info, "] [CHE] CHE Engine started successfully");
        } else if (started) {
            LogStamped(
                LogLevel::Warn,
                "] [CHE] CHE Engine started, but its initialization failed: it runs with what could be "
                "restored");
        } else {
            LogStamped(LogLevel::Warn,
                       "] [CHE] CHE Engine failed to start: it will not learn or raise alerts");
        }
        LogStamped(LogLevel::Info, "] [CHE] Learning phase: " + engine.GetStatus().phase);
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, std::string("] [CHE] ERROR: Failed to start CHE: ") + e.what());
    } catch (...) {
        LogStamped(LogLevel::Error, "] [CHE] ERROR: Unknown error starting CHE");
    }
}

// Binds the first free port from HTTP_PORT and writes it back to the settings. `note` receives
// why the configured port is not the one bound, when it is not.
std::optional<int> StartHttpOnFreePort(HttpServer& http, const std::string& ui_path, std::string* note) {
    std::vector<int> attempts;
    std::optional<int> port = RunHttpPortLoop(
        GetHttpPort(), [&](int candidate) { return http.Start(candidate, ui_path); }, &attempts);
    *note = HttpPortNote(Korvalis::ConfigManager::GetInstance().GetRaw("HTTP_PORT"), attempts, port);
    if (!note->empty()) LogStamped(LogLevel::Warn, "] " + *note);
    if (!port) {
        LogStamped(LogLevel::Error, fmt::format("] Failed to start HTTP server on any port in range {}-{}",
                                                kHttpPortFirst, kHttpPortLast));
        return std::nullopt;
    }
    LogStamped(LogLevel::Info,
               fmt::format("] HTTP server listening on port {}, UI path = {}", *port, ui_path));
    Korvalis::ConfigManager::GetInstance().WriteCanonicalConfig({{"HTTP_PORT", std::to_string(*port)}});
    return port;
}

// What /health names as not working beyond the HTTP server's own view.
std::vector<std::string> ServiceHealthProblems(ServiceRuntime::Parts& parts) {
    std::vector<std::string> problems;
    if (std::string storage = Database::GetInstance()->HealthProblem(); !storage.empty())
        problems.push_back(std::move(storage));
    if (!parts.grpc.load()) problems.emplace_back("telemetry service not running");
    if (!parts.bridge_live.load()) problems.emplace_back("live data not connected");
    for (std::string& p : parts.StartProblems()) problems.push_back(std::move(p));
    return problems;
}

// Finds the web UI, starts the HTTP server and connects it to the live data. The data routes
// and the streams never depend on the UI bundle: without one, pages answer "UI not available".
std::optional<int> StartHttpServer(ServiceRuntime::Parts& parts) {
    korvalis::service::HttpServices services = ServiceHttpServices(parts);
    services.health_problems = [&parts] { return ServiceHealthProblems(parts); };
    auto http = std::make_shared<HttpServer>(std::move(services));
    parts.http.store(http);

    UiSearchResult ui = FindUiFolder(korvalis::platform::ProgramDir().string());
    std::string ui_root = ui.ui_path;
    if (ui_root.empty()) {
        LogStamped(LogLevel::Error, "] Warning: Could not find UI dist folder. UI will not be available.");
        LogStamped(LogLevel::Error, "] Searched in:");
        for (const std::string& candidate : ui.candidates) LogStamped(LogLevel::Error, "]   " + candidate);
        try {
            NormalizeUiAssets(ui.programdata_ui);
        } catch (...) {
        }
        http->SetUiAvailable(false);
        ui_root = ui.programdata_ui.string();
    }

    std::optional<int> port = StartHttpOnFreePort(*http, ui_root, &parts.http_port_note);
    if (!port) return port;
    korvalis::service::ConnectedBridge connected = korvalis::service::ConnectBridge(
        *http, GrpcFacadeLoader(parts), CheTextLoader(parts),
        korvalis::service::HealthPredictionsRetriever(GrpcFacadeLoader(parts)));
    (connected.live ? parts.bridge : parts.fallback_bridge) = std::move(connected.bridge);
    parts.bridge_live.store(connected.live);
    return port;
}

void Announce(std::optional<int> port, const ServiceRuntime::Parts& parts) {
    std::string text =
        fmt::format("KorvalisService is running; data folder: {}\n", GetProgramDataPath("Korvalis").string());
    if (port) text += fmt::format("Dashboard: http://127.0.0.1:{}/\n", *port);
    if (port && !parts.http_port_note.empty()) text += parts.http_port_note + "\n";
    std::shared_ptr<HttpServer> http = parts.http.load();
    if (port && http && !http->UiAvailable()) {
        text +=
            "UI not available: the web UI bundle is missing or incomplete; the API and the stream still "
            "work\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A database file deleted or replaced under the running service: say so, open a fresh one and
// write back what the service still holds (identity, open session), so that what follows is kept.
void CheckDatabaseFile() {
    namespace db = Korvalis::Database;
    auto* handler = Database::GetInstance();
    if (handler == nullptr || !handler->IsInitialized()) return;
    db::SQLiteManager& manager = handler->Manager();
    if (!manager.FileHasMoved()) return;
    const std::string path = manager.GetDatabasePath();
    LogStamped(LogLevel::Error,
               "] Database file " + path +
                   " was deleted or replaced while the service ran; opening a fresh database");
    KLOG(Database, Error,
         "[DB] Database file {} was deleted or replaced while open; opening a fresh database", path);
    // The old file is still readable through the open connection.
    std::optional<db::MachineIdentity> identity = db::LoadMachineIdentity(*handler);
    if (!manager.Reopen()) {
        LogStamped(LogLevel::Error, "] Could not open a fresh database at " + path);
        return;
    }
    if (!db::DatabaseSchema::CreateAllTables()) {
        LogStamped(LogLevel::Error, "] WARNING: Failed to create database tables.");
        return;
    }
    if (identity) {
        db::MachineIdentityManager::RestoreMachineIdentity(*handler, *identity);
    } else {
        db::MachineIdentityManager::InitializeMachineIdentity();
    }
    db::ActiveTimeEventManager::GetInstance().RestoreCurrentSession();
    LogStamped(LogLevel::Info, "] Fresh database opened with the machine identity and the open session");
}

// Without a watch on the database's folder the file is looked at this often.
constexpr std::chrono::seconds kFileCheckPeriod{2};
constexpr std::chrono::seconds kStatePeriod{15};
constexpr std::chrono::seconds kHeartbeatPeriod{60};

std::string OpenDatabasePath() {
    auto* handler = Database::GetInstance();
    if (handler == nullptr || !handler->IsInitialized()) return {};
    return handler->Manager().GetDatabasePath();
}

void RunMainLoop() {
    // The database file is watched through its folder, so the loop wakes only for its duties and
    // when the file's name changes; where the folder cannot be watched it looks every 2 s. Without
    // a database file (memory-only mode) there is nothing to look at.
    std::mutex watch_mutex;
    std::unique_ptr<korvalis::platform::FileReplacementWatch> watch;
    bool has_file = false;
    SetShutdownWaker([&] {
        std::lock_guard lock(watch_mutex);
        if (watch) watch->Interrupt();
    });
    auto rearm = [&] {
        const std::string path = OpenDatabasePath();
        has_file = !path.empty();
        auto fresh =
            path.empty() ? nullptr : std::make_unique<korvalis::platform::FileReplacementWatch>(path);
        if (fresh && !fresh->Valid()) fresh.reset();
        std::lock_guard lock(watch_mutex);
        watch = std::move(fresh);
    };
    auto check = [&] {
        try {
            CheckDatabaseFile();
        } catch (const std::exception& e) {
            LogStamped(LogLevel::Error, std::string("] Database file check failed: ") + e.what());
        }
        if (!watch || !watch->Valid()) rearm();
    };
    rearm();
    // The file may have changed between opening it and the watch's start: look once now.
    if (has_file) check();

    auto last_heartbeat = std::chrono::steady_clock::now();
    auto last_file_check = last_heartbeat;
    auto last_state = last_heartbeat;
    while (!g_shutdownRequested.load()) {
        // Sleeps until the next duty is due; a stop request ends the wait at once.
        const bool poll_file = !watch && has_file;
        auto due = std::min(last_state + kStatePeriod, last_heartbeat + kHeartbeatPeriod);
        if (poll_file) due = std::min(due, last_file_check + kFileCheckPeriod);
        const auto wait =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()),
                     std::chrono::milliseconds(1));
        bool check_file = false;
        if (watch) {
            const auto woke = watch->Wait(wait);
            if (g_shutdownRequested.load()) break;
            check_file = woke == korvalis::platform::FileReplacementWatch::Wake::Changed ||
                         woke == korvalis::platform::FileReplacementWatch::Wake::Lost;
        } else if (WaitForShutdown(wait)) {
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (check_file || (poll_file && now - last_file_check >= kFileCheckPeriod)) {
            last_file_check = now;
            check();
        }
        if (now - last_state >= kStatePeriod) {
            last_state = now;
            Korvalis::Database::ActiveTimeEventManager::GetInstance().TouchStateFile();
        }
        if (now - last_heartbeat < kHeartbeatPeriod) continue;
        try {
            auto& sessions = Korvalis::Database::ActiveTimeEventManager::GetInstance();
            sessions.UpdateSessionHeartbeat();
            LogStamped(LogLevel::Info, fmt::format("] [SESSION] Heartbeat updated for session {}",
                                                   sessions.current_session_id()));
        } catch (const std::exception& e) {
            LogStamped(LogLevel::Error, std::string("] [SESSION] Failed to update heartbeat: ") + e.what());
        }
        last_heartbeat = now;
        RefreshCrashTimeZone();
    }
    SetShutdownWaker({});
}

}  // namespace

ServiceRuntime::ServiceRuntime() : parts_(std::make_unique<Parts>()) {
    ServiceRuntime* none = nullptr;
    if (!g_runtime.compare_exchange_strong(none, this)) {
        throw std::logic_error("another service runtime is alive");
    }
}

ServiceRuntime::~ServiceRuntime() {
    ServiceRuntime* self = this;
    g_runtime.compare_exchange_strong(self, nullptr);
    if (parts_->started.load() && !parts_->stop_guard.load()) {
        try {
            Stop();
        } catch (...) {
            // The servers' own stops report their failures; the members still go in a safe order.
        }
    }
    // A thread still joinable here would end the process in its destructor.
    for (std::thread* t : {&parts_->grpc_thread, &parts_->coupling_check}) {
        if (t->joinable()) t->join();
    }
}

std::shared_ptr<HttpServer> ServiceRuntime::Http() const { return parts_->http.load(); }
std::shared_ptr<GrpcServer> ServiceRuntime::Grpc() const { return parts_->grpc.load(); }
bool ServiceRuntime::StartGuardSet() const { return parts_->start_guard.load(); }
bool ServiceRuntime::StopGuardSet() const { return parts_->stop_guard.load(); }

void StartServices() {
    ServiceRuntime* runtime = g_runtime.load();
    if (runtime == nullptr) throw std::runtime_error("no service runtime");
    runtime->Start();
}

void StopServices() {
    // Nothing was started without a runtime.
    if (ServiceRuntime* runtime = g_runtime.load()) runtime->Stop();
}

void ServiceRuntime::Start() {
    Parts& parts = *parts_;
    if (parts.start_guard.exchange(true)) {
        LogStamped(LogLevel::Warn, "] StartServices already running; ignoring duplicate call");
        return;
    }
    parts.started.store(true);

    LoadConfigurationAndLogger();
    InitializeDatabase();
    Korvalis::Service::RegisterInventorySmartSource();
    StartGrpcServerAndCouplingCheck(parts);
    std::optional<int> port = StartHttpServer(parts);
    LogStamped(LogLevel::Info, "] Service is running. Press Ctrl+C to stop.");
    Announce(port, parts);

    Korvalis::Service::MaintenanceWorkers workers(Korvalis::Service::ProcessMaintenanceStorage(),
                                                  Korvalis::Service::ProcessWorkerSignals());
    try {
        workers.Start();
    } catch (...) {
        // The threads already running end with the stop; join them before leaving.
        RequestShutdown();
        workers.Join();
        throw;
    }

    // Declared before the thread that uses it, so it is destroyed only after the join.
    Korvalis::SystemMonitoring::SystemMonitorThreadSafe software_wrapper(Database::GetInstance());
    std::thread software_thread;
    try {
        software_thread = korvalis::platform::NamedThread("kv-software", [&software_wrapper, &parts] {
            Korvalis::Service::SoftwareMonitorThreadOptions options;
            options.monitor.impact_workers = &parts.impact_workers;
            Korvalis::Service::RunSoftwareMonitorThread(
                software_wrapper, Korvalis::Service::ProcessWorkerSignals(), std::move(options));
        });
    } catch (const std::exception& e) {
        LogStamped(LogLevel::Error, std::string("] [SOFTWARE_MONITOR] Could not start thread: ") + e.what());
    }

    StartCheEngine(parts);

    RunMainLoop();
    workers.Join();
    if (software_thread.joinable()) software_thread.join();
}

void ServiceRuntime::Stop() {
    Parts& parts = *parts_;
    if (parts.stop_guard.exchange(true)) {
        LogStamped(LogLevel::Debug, "] StopServices already executed; skipping duplicate call");
        return;
    }
    LogStamped(LogLevel::Info, "] StopServices requested; beginning shutdown sequence...");
    // No update event reaches the HTTP server while it is being taken down.
    try {
        Korvalis::UpdateManager::GetInstance().SetShuttingDown();
    } catch (...) {
    }
    g_running.store(false);
    RequestShutdown();
    parts.start_guard.store(false);

    // The collector pushes into the HTTP server: the gRPC side stops first.
    if (std::shared_ptr<GrpcServer> grpc = parts.grpc.exchange(nullptr)) {
        LogStamped(LogLevel::Info, "] Stopping gRPC server...");
        grpc->Stop();
        LogStamped(LogLevel::Info, "] gRPC server stopped");
        // A retriever still running holds its own reference; the server goes with the last one.
    }
    if (std::shared_ptr<HttpServer> http = parts.http.exchange(nullptr)) {
        LogStamped(LogLevel::Info, "] Stopping HTTP server...");
        http->Stop();
        LogStamped(LogLevel::Info, "] HTTP server stopped");
        // The last reference: the destructor waits for request handlers still running.
        http.reset();
    }

    RunStopStep("gRPC start thread", [&parts] {
        try {
            if (parts.grpc_thread.joinable()) parts.grpc_thread.join();
        } catch (const std::exception& e) {
            LogStamped(LogLevel::Error, std::string("] Error joining gRPC thread: ") + e.what());
        } catch (...) {
            LogStamped(LogLevel::Error, "] Unknown error joining gRPC thread");
        }
    });
    RunStopStep("coupling check", [&parts] {
        if (parts.coupling_check.joinable()) parts.coupling_check.join();
    });
    RunStopStep("CHE", [&parts] {
        // Inputs first, so nothing reaches the engine while it saves.
        Korvalis::Service::SetSmartDataAnalyzer(nullptr);
        Korvalis::SystemMonitoring::SetSoftwareProposalSink(nullptr);
        try {
            LogStamped(LogLevel::Info, "] Stopping CHE and saving neural models...");
            auto& engine = Korvalis::CHE::CHEEngine::GetInstance();
            const Korvalis::CHE::CHEEngine::EngineStatus status = engine.GetStatus();
            LogStamped(LogLevel::Info, fmt::format("] CHE processed {} anomalies, confidence: {}",
                                                   status.totalAnomaliesDetected,
                                                   fmt::format("{:g}", status.confidenceScore)));
            const bool saved = engine.Stop();
            // Its threads have ended: nothing calls into the cloud exchange any more.
            parts.cloud.reset();
            // Stop does nothing for an engine that never started, but Initialize already started
            // its save manager: stopped here, so it never outlives the logger at process exit.
            std::string why;
            if (Korvalis::CHE::EngineComponents* components = engine.Components()) {
                if (!saved) why = components->Saves().GetLastError();
                components->StopSaves();
            }
            if (saved) {
                LogStamped(LogLevel::Info, "] CHE stopped and models saved successfully.");
            } else {
                LogStamped(LogLevel::Warn,
                           "] CHE stopped, but its models and learning state were not all saved" +
                               (why.empty() ? std::string(".") : ": " + why));
            }
        } catch (const std::exception& e) {
            LogStamped(LogLevel::Error, std::string("] Failed to stop CHE: ") + e.what());
        } catch (...) {
            LogStamped(LogLevel::Error, "] Unknown error stopping CHE.");
        }
    });
    RunStopStep("software impact workers", [&parts] {
        // Their waits end on the stop; a measurement under way finishes before the database goes.
        parts.impact_workers.RequestStop();
        if (!parts.impact_workers.WaitForIdle(std::chrono::seconds(5))) {
            LogStamped(LogLevel::Warn, fmt::format("] [SOFTWARE_MONITOR] {} impact workers still running; "
                                                   "waiting for them",
                                                   parts.impact_workers.Running()));
        }
        parts.impact_workers.Join();
    });
    RunStopStep("session", [] {
        try {
            Korvalis::Database::ActiveTimeEventManager::GetInstance().EndCurrentSession();
        } catch (const std::exception& e) {
            LogStamped(LogLevel::Error, std::string("] Failed to end active session: ") + e.what());
        } catch (...) {
            LogStamped(LogLevel::Error, "] Unknown error ending active session");
        }
    });
    RunStopStep("write queue", [] {
        try {
            if (!Korvalis::Database::DbWriteQueue::GetInstance().WaitForDrain(10000)) {
                LogStamped(LogLevel::Warn,
                           "] Database write queue did not drain within timeout; continuing shutdown");
            }
        } catch (const std::exception& e) {
            LogStamped(LogLevel::Error,
                       std::string("] Failed while waiting for DB queue to drain: ") + e.what());
        } catch (...) {
            LogStamped(LogLevel::Error, "] Unknown error while waiting for DB queue to drain");
        }
    });
    RunStopStep("SMART source", [] { Korvalis::Service::UnregisterInventorySmartSource(); });
    RunStopStep("database", [] {
        try {
            Korvalis::Database::DbResult r = Database::GetInstance()->Shutdown();
            if (r.success) {
                LogStamped(LogLevel::Info, "] Database shutdown complete.");
            } else {
                LogStamped(LogLevel::Warn, "] Database shutdown returned error: " + r.message);
            }
        } catch (const std::exception& e) {
            LogStamped(LogLevel::Error, std::string("] Exception during database shutdown: ") + e.what());
        } catch (...) {
            LogStamped(LogLevel::Error, "] Unknown error during database shutdown");
        }
    });

    LogStamped(LogLevel::Info, "] StopServices completed.");
}
