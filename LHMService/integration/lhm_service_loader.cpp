/*
 * Starts, watches and queries the sensor sidecar process. Launch finds the program, prepares the
 * runtime folder, asks a sidecar left from an earlier run to stop, spawns the child with an
 * explicit socket path, and records it in a process-wide registry for the kill at exit. Initialize
 * then connects only to a socket whose peer pid matches, and Reconnect chooses between
 * reconnecting and restarting a frozen or ended child. GetAllSensors sends one batch request under
 * one deadline, reads up to the terminator, and splits the reply into six sections with
 * ParseBatchReply. Each section is tried first with a strict direct reader and then with the
 * general JSON parser.
 */
#include "LHMService/integration/lhm_service_loader.h"

#include <json/json.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/json_parse.h"
#include "platform/local_pipe.h"
#include "platform/paths.h"

namespace korvalis::hardware {

namespace fs = std::filesystem;
namespace proto = lhm_protocol;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Sidecars this process launched, for the kill at exit. Leaked on purpose so that it outlives
// every exit-time function.
struct LaunchRegistry {
    std::mutex mutex;
    // Weak pointers let the registry name children without keeping them alive; ownership stays
    // with each wrapper's child_.
    std::map<pid_t, std::weak_ptr<platform::ChildProcess>> children;
};

LaunchRegistry& Registry() {
    // The function-local static is initialised once, even with several threads, and the object is
    // never deleted.
    static LaunchRegistry* registry = new LaunchRegistry;
    return *registry;
}

void RegisterChild(const std::shared_ptr<platform::ChildProcess>& child) {
    static std::once_flag once;
    // The exit handler is registered on the first launch only, so a process that never starts a
    // sidecar installs none.
    std::call_once(once, [] { std::atexit(KillLaunchedLHMProcesses); });
    std::lock_guard lock(Registry().mutex);
    // Keyed by pid; a later child that reuses a pid replaces the earlier entry.
    Registry().children[child->Pid()] = child;
}

void UnregisterChild(pid_t pid) {
    std::lock_guard lock(Registry().mutex);
    Registry().children.erase(pid);
}

std::string ProgramName() { return std::string(proto::kServiceName); }

}  // namespace

LHMServiceConfig LHMServiceConfig::Defaults() {
    LHMServiceConfig c;
    fs::path program_dir = platform::ProgramDir();
    // The LHM subfolder is searched before the program folder; Launch's error report marks the
    // first entry as recommended.
    c.socket_path = platform::RuntimeDir() / ProgramName();
    c.search_dirs = {program_dir / "LHM", program_dir};
    c.working_dir = program_dir;
    return c;
}

std::unique_ptr<ILHMWrapper> CreateLHMServiceWrapper() { return std::make_unique<LHMServiceWrapper>(); }

std::unique_ptr<ILHMWrapper> CreateLHMWrapper() { return nullptr; }

void ShowLHMServiceError(const std::string& message) {
    KLOG(Sensors, Error, "[LHM Service Error] {}", message);
}

void KillLaunchedLHMProcesses() {
    std::lock_guard lock(Registry().mutex);
    // Each live child may take up to 500 ms to terminate, so the time spent at exit grows with the
    // number of children still running.
    for (auto& [pid, weak] : Registry().children) {
        // Only through the owning handle: a pid whose child was already reaped is never signalled.
        if (auto child = weak.lock()) child->Terminate(std::chrono::milliseconds(500));
    }
    Registry().children.clear();
}

std::set<std::uint32_t> LaunchedLHMPids() {
    std::lock_guard lock(Registry().mutex);
    std::set<std::uint32_t> pids;
    // Every registered pid is listed, including entries whose child handle has already expired.
    for (const auto& [pid, weak] : Registry().children) pids.insert(static_cast<std::uint32_t>(pid));
    return pids;
}

// ---------------------------------------------------------------------------------------------
// Reply parsing

void ParseSensorDataJsonGeneric(const std::string& json, std::vector<LHMSensorData>& out) {
    // Empty or whitespace-only text adds nothing and logs nothing.
    if (json.find_first_not_of(" \t\n\r") == std::string::npos) return;
    Json::Value root;
    std::string errors;
    if (!korvalis::platform::ParseJson(json, root, &errors)) {
        // Texts of 10 bytes or fewer fail without a log line.
        if (json.size() > 10) KLOG(Sensors, Error, "Failed to parse sensor JSON: {}", errors);
        return;
    }
    try {
        // A root without a "Sensors" array adds nothing. If an entry throws during conversion, the
        // sensors appended before it stay in `out`.
        if (!root.isMember("Sensors") || !root["Sensors"].isArray()) return;
        const Json::Value& sensors = root["Sensors"];
        for (Json::ArrayIndex i = 0; i < sensors.size(); ++i) {
            const Json::Value& s = sensors[i];
            LHMSensorData d;
            // Missing fields fall back to empty text and 0 for Value.
            d.Type = s.get("Type", "").asString();
            d.Name = s.get("Name", "").asString();
            d.Value = s.get("Value", 0).asDouble();
            d.Hardware = s.get("Hardware", "").asString();
            d.Identifier = s.get("Identifier", "").asString();
            out.push_back(std::move(d));
        }
    } catch (const std::exception& e) {
        KLOG(Sensors, Error, "Error parsing sensor JSON: {}", e.what());
    }
}

namespace {

// A reader for the sidecar's own layout only: {"Sensors":[{...},...]} whose objects hold strings
// and one number, without comments, trailing commas or text after the end. Anything else (and
// any string or number it is not sure of) is left to the general reader, which gives the same
// result for everything this one accepts.
class SensorListReader {
  public:
    // The reader keeps only pointers into `text`, so that text must stay alive and unchanged while
    // Read runs.
    explicit SensorListReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool Read(std::vector<LHMSensorData>& out) {
        const std::size_t first = out.size();
        // On failure, `out` is cut back to its size on entry. The general reader then appends to
        // the same starting point, and anything `out` held before is kept.
        if (ReadList(out)) return true;
        out.resize(first);
        return false;
    }

  private:
    bool ReadList(std::vector<LHMSensorData>& out) {
        std::string key;
        // "Sensors" must be the root's only key and must come first; any other layout fails here
        // and goes to the general reader.
        if (!Take('{') || !ReadString(key) || key != "Sensors" || !Take(':') || !Take('[')) return false;
        if (!Take(']')) {
            do {
                LHMSensorData d;
                if (!ReadSensor(d)) return false;
                out.push_back(std::move(d));
            } while (Take(','));
            if (!Take(']')) return false;
        }
        if (!Take('}')) return false;
        SkipSpace();
        // After the closing brace, only whitespace may remain; any other byte fails.
        return p_ == end_;
    }

    bool ReadSensor(LHMSensorData& d) {
        if (!Take('{')) return false;
        // An empty object adds a sensor whose members are left as default-constructed.
        if (Take('}')) return true;
        std::string key;
        do {
            if (!ReadString(key) || !Take(':')) return false;
            SkipSpace();
            if (p_ == end_) return false;
            if (*p_ == '"') {
                // A string under any other key is read into `ignored`, which checks its syntax and
                // drops its text. A repeated key is overwritten by its later value, because
                // ReadString clears the target first.
                std::string* field = key == "Type"         ? &d.Type
                                     : key == "Name"       ? &d.Name
                                     : key == "Hardware"   ? &d.Hardware
                                     : key == "Identifier" ? &d.Identifier
                                                           : nullptr;
                // A quoted Value is refused here, so the general reader decides how to convert it.
                if (key == "Value") return false;  // a text value: the general reader's rules
                std::string ignored;
                if (!ReadString(field != nullptr ? *field : ignored)) return false;
            } else {
                // A string field written as a non-string fails here. true, null, arrays and
                // objects under any key fail in ReadNumber, because they do not start with '-' or
                // a digit.
                if (key == "Type" || key == "Name" || key == "Hardware" || key == "Identifier") return false;
                double v = 0.0;
                if (!ReadNumber(v)) return false;
                // Numbers under unknown keys are checked and discarded.
                if (key == "Value") d.Value = v;
            }
        } while (Take(','));
        return Take('}');
    }

    // Strict JSON number; an integer is read as the general reader does (no negative zero).
    bool ReadNumber(double& v) {
        const char* start = p_;
        const char* q = p_;
        if (q < end_ && *q == '-') ++q;
        if (q == end_ || !IsDigit(*q)) return false;
        // A leading zero stops the integer part, so in "012" only "0" is consumed and the caller
        // then fails on '1'.
        if (*q == '0') {
            ++q;
        } else {
            while (q < end_ && IsDigit(*q)) ++q;
        }
        bool integer = true;
        if (q < end_ && *q == '.') {
            integer = false;
            ++q;
            if (q == end_ || !IsDigit(*q)) return false;
            while (q < end_ && IsDigit(*q)) ++q;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            integer = false;
            ++q;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q == end_ || !IsDigit(*q)) return false;
            while (q < end_ && IsDigit(*q)) ++q;
        }
        // from_chars converts exactly the span checked above; ptr != q would mean it stopped
        // early.
        auto [ptr, ec] = std::from_chars(start, q, v);
        // Out of range, or so small that stream extraction may call it a failure: general reader.
        if (ec != std::errc() || ptr != q || !std::isfinite(v) ||
            (v != 0.0 && std::fabs(v) < std::numeric_limits<double>::min())) {
            return false;
        }
        // "-0" becomes +0.0, while "-0.0" and "-0e0" keep their sign.
        if (integer && v == 0.0) v = 0.0;
        p_ = q;
        return true;
    }

    // Strict JSON string, escapes decoded to UTF-8 and other bytes kept as they are (as the general
    // reader does); raw control characters, "\u0000" and surrogates are left to the general reader.
    bool ReadString(std::string& out) {
        if (!Take('"')) return false;
        out.clear();
        while (p_ < end_) {
            const char c = *p_++;
            if (c == '"') return true;
            // A raw byte below 0x20 inside a string fails, and so does any escape other than those
            // listed below.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (p_ == end_) return false;
            // The two tables are aligned by index, so the escape 'n' at index 5 maps to the
            // newline at index 5.
            static constexpr std::string_view kEscaped = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
            const char e = *p_++;
            if (const auto k = kEscaped.find(e); k != std::string_view::npos) {
                out.push_back(kMeant[k]);
            } else if (e == 'u') {
                unsigned cp = 0;
                // A zero code point or a lone surrogate half fails, so surrogate pairs always go
                // to the general reader.
                if (!ReadHex4(cp) || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) return false;
                util::AppendUtf8(cp, out);
            } else {
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool ReadHex4(unsigned& cp) {
        // Fewer than four bytes left fails. The caller starts `cp` at 0, so "00e9" builds 0xE9 one
        // digit at a time.
        if (end_ - p_ < 4) return false;
        for (int i = 0; i < 4; ++i) {
            const char h = *p_++;
            cp <<= 4;
            if (h >= '0' && h <= '9') {
                cp |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                cp |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                cp |= static_cast<unsigned>(h - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    void SkipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool Take(char c) {
        // Whitespace is skipped before every expected character, so each token may be preceded by
        // spaces, tabs or line breaks.
        SkipSpace();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    const char* p_;
    const char* end_;
};

}  // namespace

bool ReadSensorListDirect(std::string_view json, std::vector<LHMSensorData>& out) {
    return SensorListReader(json).Read(out);
}

void ParseSensorDataJson(const std::string& json, std::vector<LHMSensorData>& out) {
    // Every reply every cycle: the sidecar's own layout is read directly, without building a
    // document of maps and strings first.
    if (ReadSensorListDirect(json, out)) return;
    // Reached only when the direct reader refused; by then `out` is back at its size on entry.
    ParseSensorDataJsonGeneric(json, out);
}

AllSensorData ParseBatchReply(std::string_view reply) {
    AllSensorData result;
    // Everything from the first NUL byte on is ignored.
    reply = reply.substr(0, reply.find('\0'));
    std::array<std::size_t, 6> pos{};
    for (std::size_t i = 0; i < proto::kSectionTags.size(); ++i) {
        // Each tag is searched from the start of the reply, so its first occurrence anywhere is
        // taken, even inside an earlier payload.
        pos[i] = reply.size() >= proto::kSectionTags[i].size() ? reply.find(proto::kSectionTags[i])
                                                               : std::string_view::npos;
    }
    auto payload_start = [&](std::size_t i) { return pos[i] + proto::kSectionTags[i].size(); };
    // A payload ended by the next tag loses the one separating character before that tag.
    auto between = [&](std::size_t i, std::size_t next) -> std::optional<std::string> {
        // A section needs both its own tag and the next one; without them it stays empty, except
        // for motherboard, which is handled below.
        if (pos[i] == std::string_view::npos || pos[next] == std::string_view::npos) return std::nullopt;
        std::size_t start = payload_start(i);
        // Tags out of order or touching give an empty payload. For example, in "CPU:{..}\nGPU:"
        // the CPU payload is "{..}" without the '\n'.
        if (pos[next] < start + 1) return std::string();
        return std::string(reply.substr(start, pos[next] - 1 - start));
    };
    // A payload running to the end loses its trailing line breaks (unless it is nothing else).
    auto to_end = [&](std::size_t i) -> std::optional<std::string> {
        if (pos[i] == std::string_view::npos) return std::nullopt;
        std::string p(reply.substr(payload_start(i)));
        // For example, "{..}\r\n" becomes "{..}". A payload made only of line breaks is kept and
        // then parsed to nothing.
        std::size_t last = p.find_last_not_of("\r\n");
        if (last != std::string::npos) p.erase(last + 1);
        return p;
    };
    std::array<std::optional<std::string>, 6> payloads = {
        between(0, 1),
        between(1, 2),
        between(2, 3),
        between(3, 4),
        pos[5] != std::string_view::npos ? between(4, 5) : to_end(4),
        to_end(5)};
    std::array<std::vector<LHMSensorData>*, 6> lists = {
        &result.cpu, &result.gpu, &result.memory, &result.storage, &result.motherboard, &result.battery};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // Missing, empty or INITIALIZING sections leave their list empty, without a parse attempt.
        if (!payloads[i] || payloads[i]->empty() || *payloads[i] == proto::kInitializingMarker) continue;
        ParseSensorDataJson(*payloads[i], *lists[i]);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The wrapper

LHMServiceWrapper::LHMServiceWrapper(LHMServiceConfig config) : config_(std::move(config)) {}

// Destruction runs the full Shutdown, including the graceful stop of a launched child.
LHMServiceWrapper::~LHMServiceWrapper() { Shutdown(); }

void LHMServiceWrapper::ParseSensorDataJson(const std::string& json, std::vector<LHMSensorData>& out) const {
    ::korvalis::hardware::ParseSensorDataJson(json, out);
}

void LHMServiceWrapper::Cancel() {
    {
        std::lock_guard lock(cancel_mutex_);
        // Setting the flag under the mutex prevents a Pause that has just checked it from missing
        // the notify.
        cancelled_.store(true);
    }
    cancel_cv_.notify_all();
}

bool LHMServiceWrapper::Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(cancel_mutex_);
    // True when the whole duration passed without a cancel, false as soon as one happens. While
    // cancelled_ stays set, each Pause returns false at once.
    return !cancel_cv_.wait_for(lock, d, [this] { return cancelled_.load(); });
}

std::optional<pid_t> LHMServiceWrapper::SidecarPid() const {
    if (child_) return child_->Pid();
    return std::nullopt;
}

void LHMServiceWrapper::CloseConnection() const {
    pipe_.reset();
    // Dropping the pipe and clearing the flag together makes GetAllSensors return early until a
    // reconnect succeeds.
    connected_.store(false);
}

bool LHMServiceWrapper::ConnectPipe() const {
    std::string error;
    auto conn = platform::ConnectLocalPipe(config_.socket_path, &error);
    if (!conn) return false;
    // The socket must be served by the sidecar we launched (or, without one, the expected peer).
    std::optional<pid_t> expected = child_ ? std::optional<pid_t>(child_->Pid()) : config_.expected_peer_pid;
    auto peer = conn->PeerPid();
    // For example, with child pid 4242 and peer 4300, the connection is dropped and false is
    // returned.
    if (!expected || !peer || *peer != *expected) {
        KLOG(Sensors, Warn, "[LHM] Refusing {}: served by pid {} instead of the launched sidecar ({})",
             config_.socket_path.string(), peer ? std::to_string(*peer) : "unknown",
             expected ? std::to_string(*expected) : "none");
        return false;
    }
    pipe_ = std::move(conn);
    connected_.store(true);
    return true;
}

std::optional<fs::path> LHMServiceWrapper::FindSidecar() const {
    for (const auto& dir : config_.search_dirs) {
        fs::path candidate = dir / ProgramName();
        std::error_code ec;
        // A missing file moves on to the next folder silently; an existing file with a problem is
        // logged, and the search continues.
        if (!fs::exists(candidate, ec)) continue;
        std::string reason = platform::ProgramFileProblem(candidate);
        if (reason.empty()) return candidate;
        KLOG(Sensors, Warn, "[LHM] Not starting {}: {}", candidate.string(), reason);
    }
    return std::nullopt;
}

void LHMServiceWrapper::RetireLeftover() {
    // Only our own user can have bound a socket in the 0700 runtime folder.
    auto leftover = platform::ConnectLocalPipe(config_.socket_path);
    if (!leftover) return;
    KLOG(Sensors, Info, "[LHM] A sensor sidecar of an earlier run still serves {}; asking it to stop",
         config_.socket_path.string());
    // The stop request gets a 500 ms send deadline, then the old sidecar is given leftover_wait.
    // After that, the socket is probed up to leftover_probes times, ending at the first refused
    // connection or on Cancel.
    leftover->Send(proto::kShutdownRequest, SteadyClock::now() + std::chrono::milliseconds(500));
    Pause(config_.leftover_wait);
    leftover.reset();
    for (int i = 0; i < config_.leftover_probes; ++i) {
        auto probe = platform::ConnectLocalPipe(config_.socket_path);
        if (!probe) break;
        probe.reset();
        if (!Pause(config_.leftover_probe_interval)) break;
    }
}

void LHMServiceWrapper::StopChild(bool graceful) {
    if (!child_) return;
    pid_t pid = child_->Pid();
    if (graceful) {
        // A child that outlives terminate_wait is only logged; the handle is dropped either way.
        if (!child_->Terminate(config_.terminate_wait)) {
            KLOG(Sensors, Info, "WARNING: LHM service did not terminate within timeout!");
        }
    } else {
        child_->Kill();
    }
    child_.reset();
    // Unregistering after the reset keeps the exit-time kill from reaching a child this wrapper
    // already stopped.
    UnregisterChild(pid);
}

bool LHMServiceWrapper::Launch() {
    auto path = FindSidecar();
    if (!path) {
        KLOG(Sensors, Info, "LHM service executable not found");
        KLOG(Sensors, Info, "Searched in:");
        for (const auto& dir : config_.search_dirs)
            KLOG(Sensors, Info, "  - {}", (dir / ProgramName()).string());
        std::string report = "LibreHardwareMonitor service not found!\n\n";
        report += "Please ensure " + ProgramName() + " is located in one of these locations:\n";
        for (std::size_t i = 0; i < config_.search_dirs.size(); ++i) {
            report += std::to_string(i + 1) + ". " + config_.search_dirs[i].string() + "/" +
                      (i == 0 ? " (recommended)\n" : "\n");
        }
        report += "\nWithout this service, temperature and advanced sensor data will not be available.";
        ShowLHMServiceError(report);
        return false;
    }

    platform::FileError dir_error;
    // The folder is created with mode 0700; RetireLeftover relies on this when it treats any
    // listener as our own.
    if (!platform::EnsureDirectory(config_.socket_path.parent_path(), 0700, &dir_error)) {
        ShowLHMServiceError("Cannot prepare the runtime folder " +
                            config_.socket_path.parent_path().string() + ": " + dir_error.message);
        return false;
    }
    // The old sidecar has to release the socket before the new child can serve it.
    RetireLeftover();

    // The child's own scratch folders; failures to create them are not fatal.
    fs::path data = platform::ProgramDataDir() / "Korvalis";
    std::error_code ec;
    fs::create_directories(data / "lhm-cache", ec);
    fs::create_directories(data / "temp", ec);
    platform::ChildProcess::Options options;
    // The socket is named explicitly so that both ends agree whatever the child's environment.
    options.argv = {path->string(), std::to_string(::getpid()), "--socket", config_.socket_path.string()};
    options.argv.insert(options.argv.end(), config_.extra_args.begin(), config_.extra_args.end());
    options.working_dir = config_.working_dir;
    // Set for the child only: changing the service's own environment races with other threads.
    options.env = {{"DOTNET_BUNDLE_EXTRACT_BASE_DIR", (data / "lhm-cache").string()},
                   {"TMP", (data / "temp").string()},
                   {"TEMP", (data / "temp").string()}};
    std::string error;
    auto child = platform::ChildProcess::Spawn(options, &error);
    if (!child) {
        KLOG(Sensors, Info, "Failed to start LHM service: {}", error);
        std::string report = "Failed to start LibreHardwareMonitor service!\n\n";
        // The report's wording is chosen by a substring of the spawn error.
        if (error.find("Permission denied") != std::string::npos) {
            report += "Access denied - the service user may not run " + path->string() + ".\n\n";
            report += "Without it, temperature and voltage sensors will not be available.";
        } else {
            report += "Error: " + error + "\nPath: " + path->string() +
                      "\n\nPlease check that the file is not corrupted and has proper permissions.";
        }
        ShowLHMServiceError(report);
        return false;
    }
    // Shared ownership is needed so that the registry can hold a weak pointer to the same child.
    child_ = std::shared_ptr<platform::ChildProcess>(std::move(child));
    RegisterChild(child_);
    KLOG(Sensors, Info, "[LHM] Started {} (pid {})", path->string(), child_->Pid());
    return true;
}

bool LHMServiceWrapper::Initialize() {
    // An existing connection is reused without launching anything.
    if (connected_.load()) return true;
    if (!Launch()) return false;
    // If Cancel arrives during the first delay, the child is killed and nothing is connected.
    if (!Pause(config_.first_connect_delay)) {
        StopChild(false);
        return false;
    }
    for (int attempt = 0; attempt < config_.connect_attempts; ++attempt) {
        if (ConnectPipe()) return true;
        // Exit checks run on attempts 0, k, 2k and so on; with exit_check_every 3, that is
        // attempts 0, 3 and 6. A value of 0 disables them.
        if (config_.exit_check_every > 0 && attempt % config_.exit_check_every == 0 && !child_->IsRunning()) {
            KLOG(Sensors, Info, "LHM service exited unexpectedly with code: {}",
                 child_->ExitCode().value_or(-1));
            break;
        }
        if (!Pause(config_.connect_interval)) break;
    }
    KLOG(Sensors, Warn,
         "[LHM] Failed to establish pipe connection to KorvalisLHMService after fast retries; continuing "
         "without "
         "LHM (PDH-only mode).");
    // Reached when attempts run out, the child has exited, or a pause was cancelled; the child is
    // killed in every case.
    StopChild(false);
    return false;
}

bool LHMServiceWrapper::Reconnect() {
    CloseConnection();
    // For example, with frozen_after_timeouts 3, a third timeout in a row makes the next Reconnect
    // kill the child and launch a new one; the counter is reset first.
    if (child_ && child_->IsRunning() && config_.frozen_after_timeouts > 0 &&
        consecutive_timeouts_.load() >= config_.frozen_after_timeouts) {
        // Alive but not answering (stopped or hung): a new connection would time out again.
        KLOG(
            Sensors, Warn,
            "[LHM] Sensor sidecar (pid {}) gave no reply {} times in a row; killing it and starting it again",
            child_->Pid(), consecutive_timeouts_.load());
        consecutive_timeouts_ = 0;
        StopChild(false);
        return Initialize();
    }
    if (child_ && child_->IsRunning()) {
        // The sidecar still runs: the connection alone was lost.
        for (int i = 0; i < 5; ++i) {
            if (ConnectPipe()) return true;
            if (!Pause(config_.connect_interval)) return false;
        }
        KLOG(Sensors, Warn,
             "[LHM] Sensor sidecar (pid {}) runs but does not accept connections; restarting it",
             child_->Pid());
    } else if (child_) {
        KLOG(Sensors, Warn, "[LHM] Sensor sidecar (pid {}) has ended with code {}; starting it again",
             child_->Pid(), child_->ExitCode().value_or(-1));
    } else if (config_.expected_peer_pid) {
        // With no child but an expected external peer, only a reconnect is tried and nothing is
        // launched.
        return ConnectPipe();  // nothing of ours to start: only the connection can come back
    }
    // Reached when the child has ended, will not accept connections, or was never started.
    // StopChild does nothing without a child, and Initialize launches a new one.
    StopChild(false);
    return Initialize();
}

void LHMServiceWrapper::Shutdown() {
    // The shutdown request is sent only over a live connection; the child then gets shutdown_grace
    // to exit before StopChild terminates it.
    if (connected_.load() && pipe_) {
        pipe_->Send(proto::kShutdownRequest, SteadyClock::now() + std::chrono::milliseconds(500));
        if (child_) child_->WaitForExit(config_.shutdown_grace);
    }
    CloseConnection();
    StopChild(true);
}

AllSensorData LHMServiceWrapper::GetAllSensors() const {
    AllSensorData result;
    if (!connected_.load() || !pipe_) return result;
    KLOG(Sensors, Debug, "[LHM] Getting fresh sensor data with BATCH:ALL");
    // One deadline covers the send, the single resend and the read, so a reconnect shortens the
    // time left for the reply.
    const auto deadline = SteadyClock::now() + config_.exchange_timeout;
    std::string error;
    auto status = pipe_->Send(proto::kBatchRequest, deadline, &error);
    if (status == platform::PipeStatus::Closed) {
        // The sidecar dropped the connection; a sidecar that still serves gets one more try.
        CloseConnection();
        if (!ConnectPipe()) {
            KLOG(Sensors, Warn, "[LHM] Sensor sidecar connection lost ({})", error);
            return result;
        }
        // The resend uses the same deadline; any failure then falls through to the status check
        // below.
        status = pipe_->Send(proto::kBatchRequest, deadline, &error);
    }
    if (status != platform::PipeStatus::Ok) {
        KLOG(Sensors, Warn, "[LHM] Cannot send the sensor request ({}: {}); closing the connection",
             platform::PipeStatusText(status), error);
        CloseConnection();
        return result;
    }
    std::string reply, trailing;
    // Reading stops at the terminator, at max_reply_bytes, or at the deadline; bytes after the
    // terminator land in `trailing`.
    status = pipe_->ReadUntil(proto::kReplyTerminator, config_.max_reply_bytes, deadline, reply, &trailing,
                              &error);
    if (status == platform::PipeStatus::Timeout) {
        // Said once per episode: a frozen sidecar would otherwise repeat it every cycle.
        const int count = ++consecutive_timeouts_;
        if (count == 1) {
            KLOG(Sensors, Warn, "[LHM] Sensor request timed out after {} ms; closing the connection",
                 config_.exchange_timeout.count());
        } else {
            KLOG(Sensors, Debug, "[LHM] Sensor request timed out after {} ms ({} in a row)",
                 config_.exchange_timeout.count(), count);
        }
        CloseConnection();
        return result;
    }
    if (status != platform::PipeStatus::Ok) {
        KLOG(Sensors, Warn, "[LHM] No usable sensor reply ({}: {}); closing the connection",
             platform::PipeStatusText(status), error);
        CloseConnection();
        return result;
    }
    // Extra bytes mean that request and reply are out of step, so the connection is dropped and no
    // data is returned.
    if (!trailing.empty()) {
        KLOG(Sensors, Warn, "[LHM] {} unexpected bytes after the sensor reply; closing the connection",
             trailing.size());
        CloseConnection();
        return result;
    }
    // A complete reply resets the timeout count, and a recovery is logged once.
    if (const int missed = consecutive_timeouts_.exchange(0); missed > 0) {
        KLOG(Sensors, Info, "[LHM] Sensor sidecar answers again after {} time-outs", missed);
    }
    result = ParseBatchReply(reply);
    // The cache is updated only on a complete reply; every failure returns an empty result and
    // leaves the cache as it was.
    cache_ = result;
    return result;
}

}  // namespace korvalis::hardware
