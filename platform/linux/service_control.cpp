/*
 * Installs, starts, stops, queries and removes a background service through one of two
 * ServiceControl backends; CreateServiceControl picks between them by whether systemd is the
 * running init. The supervisor backend keeps three files per service in its directory. <name>.json
 * is the registration written by Install. <name>.process holds the pid and start ticks that Start
 * records when it spawns the program. <name>.status holds the state the service reports about
 * itself, believed only while its pid still has the recorded start time. The systemd backend
 * writes a sandboxed unit from SystemdUnitText and does everything else through systemctl, run by
 * RunCommand. Failures return false or nullopt and put a code through the optional error pointer.
 */
#include "platform/service_control.h"

#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/json_parse.h"
#include "platform/paths.h"
#include "platform/piped_launch.h"
#include "platform/process_table.h"

// The process environment, copied into each spawned service's environment by SpawnDetached.
extern char** environ;

namespace korvalis::platform {

namespace fs = std::filesystem;

namespace {

// Returned when a service has no live process to act on.
constexpr int kErrorServiceNotActive = 1062;

// Splits each line at its first '=', so values may themselves contain '='. Lines without one are
// skipped, and a repeated key keeps its last value. Example: "pid=42\nstate=RUNNING" gives {pid:
// "42", state: "RUNNING"}.
std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Any unknown or empty name, including a missing state line, reads as Stopped.
ServiceState StateFromName(const std::string& s) {
    if (s == "RUNNING") return ServiceState::Running;
    if (s == "START_PENDING") return ServiceState::StartPending;
    if (s == "STOP_PENDING") return ServiceState::StopPending;
    return ServiceState::Stopped;
}

// /proc/<pid>/stat's start time, or nothing when the process is gone (a zombie has ended).
std::optional<std::uint64_t> LiveStartTime(int pid) {
    auto text = ReadFileBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
    PidStat stat;
    if (!text || !ParsePidStat(*text, stat) || stat.IsZombie()) return std::nullopt;
    return stat.startTime;
}

// Only plain decimal digits are accepted, at most 20 of them. Signs, spaces and empty text give
// nothing.
std::optional<std::uint64_t> ParseCount(const std::string& text) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

void SetError(int* error, int code) {
    if (error) *error = code;
}

// Service manager for systems without systemd, working only through files under dir_ and processes
// it starts itself.
class SupervisorServiceControl : public ServiceControl {
  public:
    explicit SupervisorServiceControl(fs::path dir) : dir_(std::move(dir)) {}

    bool Install(const ServiceConfig& config, int* error) override {
        FileError ferr;
        // The directory is created on first install so that later registrations and records have
        // somewhere to go.
        if (!EnsureDirectory(dir_, 0755, &ferr)) return SetError(error, ferr.code), false;
        fs::path reg = Registration(config.name);
        std::error_code ec;
        if (fs::exists(reg, ec)) return SetError(error, kErrorServiceExists), false;
        Json::Value v;
        v["name"] = config.name;
        v["display_name"] = config.display_name;
        v["description"] = config.description;
        v["executable"] = config.executable.string();
        // The service is registered as automatic, with the program path stored for Start to read
        // back.
        v["start_type"] = "auto";
        Json::StreamWriterBuilder wb;
        if (!WriteFileAtomic(reg, Json::writeString(wb, v) + "\n", &ferr))
            return SetError(error, ferr.code), false;
        return true;
    }

    std::optional<ServiceQuery> Query(const std::string& name, int* error) override {
        if (!ReadRegistration(name)) return SetError(error, kErrorServiceDoesNotExist), std::nullopt;
        ServiceQuery q;
        // A registered service with no believable live status is reported with a
        // default-constructed ServiceQuery.
        if (auto status = LiveStatus(name)) q = status->query;
        return q;
    }

    bool Start(const std::string& name, int* error) override {
        auto reg = ReadRegistration(name);
        if (!reg) return SetError(error, kErrorServiceDoesNotExist), false;
        auto q = Query(name, error);
        // A service already running or in transition is left alone and counts as started.
        if (q && q->state != ServiceState::Stopped) return true;
        std::string exe = (*reg)["executable"].asString();
        ServiceProcess child;
        if (!SpawnDetached(exe, name, &child, error)) return false;
        // The supervisor's own record of what it started: a service that never reports, or
        // reports wrongly, can still be told apart from whatever later holds its pid.
        std::string record = "pid=" + std::to_string(child.pid) + "\n";
        if (child.start.bootTicks) record += "start_time=" + std::to_string(*child.start.bootTicks) + "\n";
        // The record is what MainProcess reads back later; it is written after the spawn succeeds.
        WriteFileAtomic(ProcessRecord(name), record);
        return true;
    }

    bool Stop(const std::string& name, int* error) override {
        if (!ReadRegistration(name)) return SetError(error, kErrorServiceDoesNotExist), false;
        auto status = LiveStatus(name);
        // Only a process that reported itself and still has its reported start time can be
        // stopped. Stale status files end here.
        if (!status || status->query.pid <= 0) return SetError(error, kErrorServiceNotActive), false;
        // Signalled through a pidfd whose process is checked again: the pid may have been reused
        // since the status was read.
        bool gone = false;
        auto process = ProcessHandle::Open(status->query.pid, nullptr, &gone);
        if (!process) return SetError(error, gone ? kErrorServiceNotActive : EPERM), false;
        // A different start time means the pid now belongs to another process, so nothing is
        // signalled.
        if (process->StartTicks(nullptr) != status->startTicks)
            return SetError(error, kErrorServiceNotActive), false;
        if (!process->Signal(SIGTERM, nullptr))
            return SetError(error, process->Exited() ? kErrorServiceNotActive : EPERM), false;
        return true;
    }

    std::optional<ServiceProcess> MainProcess(const std::string& name, std::string* why) override {
        auto text = ReadFileBounded(ProcessRecord(name), 4096);
        if (!text) {
            if (why) *why = "the built-in supervisor has no record of a process it started for " + name;
            return std::nullopt;
        }
        auto kv = ParseKeyValues(*text);
        ServiceProcess process;
        auto pid = ParseCount(kv["pid"]);
        // The pid must fit a positive int. Zero, or anything above 0x7fffffff, is refused rather
        // than truncated.
        if (!pid || *pid == 0 || *pid > 0x7fffffff) {
            if (why) *why = "the built-in supervisor's record of " + name + " holds no process id";
            return std::nullopt;
        }
        process.pid = static_cast<int>(*pid);
        // The start time is optional in the record and stays empty when Start could not read it.
        process.start.bootTicks = ParseCount(kv["start_time"]);
        return process;
    }

    bool Uninstall(const std::string& name, int* error) override {
        std::error_code ec;
        if (!fs::remove(Registration(name), ec))
            return SetError(error, ec ? ec.value() : kErrorServiceDoesNotExist), false;
        // The process record is removed on a best-effort basis. A missing one does not make
        // Uninstall fail.
        fs::remove(ProcessRecord(name), ec);
        return true;
    }

    std::string BackendName() const override { return "supervisor"; }

  private:
    // A reported status together with the start ticks that proved its process still runs. Stop
    // compares those ticks again before signalling.
    struct Status {
        ServiceQuery query;
        std::uint64_t startTicks = 0;
    };

    fs::path Registration(const std::string& name) const { return dir_ / (name + ".json"); }
    fs::path ProcessRecord(const std::string& name) const { return dir_ / (name + ".process"); }

    // What the service last reported, while the process that reported it still runs.
    std::optional<Status> LiveStatus(const std::string& name) const {
        auto text = ReadFileBounded(dir_ / (name + ".status"), 4096);
        if (!text) return std::nullopt;
        auto kv = ParseKeyValues(*text);
        auto pid = ParseCount(kv["pid"]);
        auto recorded = ParseCount(kv["start_time"]);
        if (!pid || *pid == 0 || *pid > 0x7fffffff || !recorded) return std::nullopt;
        auto started = LiveStartTime(static_cast<int>(*pid));
        // The status file may outlive its process, or its pid may be reused. Matching /proc start
        // ticks are what tie the report to a live process.
        if (!started || *started != *recorded) return std::nullopt;  // the process is gone
        Status status;
        status.startTicks = *started;
        status.query.state = StateFromName(kv["state"]);
        // A Stopped report keeps its pid out of the query, so Stop sees no process to signal.
        if (status.query.state != ServiceState::Stopped) status.query.pid = static_cast<int>(*pid);
        return status;
    }

    std::optional<Json::Value> ReadRegistration(const std::string& name) const {
        auto text = ReadFileBounded(Registration(name), 1 << 16);
        if (!text) return std::nullopt;
        Json::Value v;
        // A file that is unreadable, not valid JSON, or not a JSON object counts as no
        // registration.
        if (!ParseJson(*text, v) || !v.isObject()) return std::nullopt;
        return v;
    }

    // Detached, with KORVALIS_SERVICE naming the service; `child` names the started process.
    static bool SpawnDetached(const std::string& exe, const std::string& name, ServiceProcess* child_out,
                              int* error) {
        // Checking that the program is executable first gives a plain errno instead of a failure
        // from inside the spawn.
        if (::access(exe.c_str(), X_OK) != 0) return SetError(error, errno), false;
        DetachedProgram program;
        program.argv = {exe};
        program.env.emplace();
        for (char** e = environ; *e != nullptr; ++e) {
            // Any inherited KORVALIS_SERVICE is dropped so the child sees exactly one, naming this
            // service. 17 is the length of the prefix compared.
            if (std::strncmp(*e, "KORVALIS_SERVICE=", 17) != 0) program.env->emplace_back(*e);
        }
        program.env->push_back("KORVALIS_SERVICE=" + name);
        DetachedStart started;
        const int err = platform::SpawnDetached(program, &started);
        // The child's pid is reported whenever a process was created, even if the spawn then
        // returns an error.
        if (started.pid > 0) {
            child_out->pid = started.pid;
            child_out->start.bootTicks = started.start_ticks;
        }
        if (err != 0) return SetError(error, err), false;
        return true;
    }

    fs::path dir_;
};

// Runs a command without a shell and collects its standard output, within 15 s. False when it
// could not be started; `exit_code` is 128 + the signal for one that was killed (at the deadline
// too).
bool RunCommand(const std::vector<std::string>& args, std::string* output, int* exit_code) {
    RunResult r = RunAndCapture(args, std::chrono::seconds(15), 1 << 20);
    if (!r.started) return false;
    if (output != nullptr) *output = std::move(r.output);
    // A process killed by signal 9 gives 137.
    if (exit_code != nullptr) *exit_code = r.exited ? r.exit_status : 128 + r.term_signal;
    return true;
}

// Service manager that writes a unit file into unit_dir_ and lets systemd run the service.
class SystemdServiceControl : public ServiceControl {
  public:
    explicit SystemdServiceControl(fs::path unit_dir) : unit_dir_(std::move(unit_dir)) {}

    bool Install(const ServiceConfig& config, int* error) override {
        fs::path unit = unit_dir_ / (config.name + ".service");
        std::error_code ec;
        // An existing unit file is never overwritten.
        if (fs::exists(unit, ec)) return SetError(error, kErrorServiceExists), false;
        std::string text;
        const fs::path data_root = ProgramDataDir();
        if (!SystemdUnitText(config, &text, data_root)) return SetError(error, EINVAL), false;
        FileError ferr;
        // The unit names the data folders writable; outside /var/lib systemd does not make them.
        if (data_root.lexically_normal() != "/var/lib") {
            for (const char* folder : {"Korvalis", "services"}) {
                if (!EnsureDirectory(data_root / folder, 0755, &ferr))
                    return SetError(error, ferr.code), false;
            }
        }
        if (!WriteFileAtomic(unit, text, &ferr)) return SetError(error, ferr.code), false;
        int code = 0;
        if (!RunCommand({"systemctl", "daemon-reload"}, nullptr, &code) || code != 0 ||
            !RunCommand({"systemctl", "enable", config.name}, nullptr, &code) || code != 0) {
            // The exit code from the failing systemctl is passed on. When systemctl could not be
            // started, code is still 0 and ENOENT is reported instead.
            return SetError(error, code == 0 ? ENOENT : code), false;
        }
        return true;
    }

    std::optional<ServiceQuery> Query(const std::string& name, int* error) override {
        std::string out;
        int code = 0;
        if (!RunCommand({"systemctl", "show", "-p", "LoadState", "-p", "ActiveState", "-p", "MainPID", name},
                        &out, &code) ||
            code != 0) {
            return SetError(error, code == 0 ? ENOENT : code), std::nullopt;
        }
        auto kv = ParseKeyValues(out);
        // systemctl show exits 0 even for an unknown unit, so absence is read from LoadState.
        if (kv["LoadState"] == "not-found") return SetError(error, kErrorServiceDoesNotExist), std::nullopt;
        ServiceQuery q;
        const std::string& a = kv["ActiveState"];
        // Any other ActiveState, such as inactive or failed, leaves q.state as constructed.
        if (a == "active" || a == "reloading") {
            q.state = ServiceState::Running;
        } else if (a == "activating") {
            q.state = ServiceState::StartPending;
        } else if (a == "deactivating") {
            q.state = ServiceState::StopPending;
        }
        // atoi yields 0 for an empty or non-numeric value.
        q.pid = std::atoi(kv["MainPID"].c_str());
        return q;
    }

    std::optional<ServiceProcess> MainProcess(const std::string& name, std::string* why) override {
        std::string out;
        int code = 0;
        if (!RunCommand({"systemctl", "show", "-p", "LoadState", "-p", "MainPID", "-p",
                         "ExecMainStartTimestampMonotonic", name},
                        &out, &code) ||
            code != 0) {
            if (why) *why = "systemctl show " + name + " failed";
            return std::nullopt;
        }
        auto kv = ParseKeyValues(out);
        auto pid = ParseCount(kv["MainPID"]);
        if (kv["LoadState"] == "not-found" || !pid || *pid == 0 || *pid > 0x7fffffff) {
            if (why) *why = "systemd reports no main process for " + name;
            return std::nullopt;
        }
        ServiceProcess process;
        process.pid = static_cast<int>(*pid);
        // A start time of zero is treated as unknown and left unset.
        if (auto started = ParseCount(kv["ExecMainStartTimestampMonotonic"]); started && *started > 0)
            process.start.monotonicUs = started;
        return process;
    }

    bool Start(const std::string& name, int* error) override { return Systemctl("start", name, error); }
    bool Stop(const std::string& name, int* error) override { return Systemctl("stop", name, error); }

    bool Uninstall(const std::string& name, int* error) override {
        int code = 0;
        // Disabling is best effort: its result is ignored, and removing the unit file decides
        // success.
        RunCommand({"systemctl", "disable", name}, nullptr, &code);
        std::error_code ec;
        if (!fs::remove(unit_dir_ / (name + ".service"), ec))
            return SetError(error, kErrorServiceDoesNotExist), false;
        // The reload makes systemd forget the removed unit. Its result does not change the
        // outcome.
        RunCommand({"systemctl", "daemon-reload"}, nullptr, &code);
        return true;
    }

    std::string BackendName() const override { return "systemd"; }

  private:
    static bool Systemctl(const char* verb, const std::string& name, int* error) {
        int code = 0;
        // --no-block returns once the job is queued, so Start and Stop do not wait for the service
        // to finish starting or stopping.
        if (!RunCommand({"systemctl", verb, "--no-block", name}, nullptr, &code) || code != 0) {
            return SetError(error, code == 0 ? ENOENT : code), false;
        }
        return true;
    }

    fs::path unit_dir_;
};

// systemd expands "%" specifiers in every value: a literal one is doubled.
std::string UnitValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += c;
        out += c;
    }
    return out;
}

// Control characters end or continue a line (a backslash at the end continues it) and would let
// the rest be read as settings of its own; systemd runs no program whose path holds a quote or a
// backslash.
bool FitsUnitLine(const std::string& text, bool program) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        if (program && (c == '"' || c == '\'' || c == '\\')) return false;
    }
    // A trailing backslash is refused even outside program paths, since it would join the next
    // line to this one.
    return text.empty() || text.back() != '\\';
}

// Letters, digits and - _ . @ only, up to 200 characters. Because '%' and whitespace are excluded,
// the name is written into the unit without UnitValue.
bool IsUnitName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '@')
            return false;
    }
    return true;
}

}  // namespace

// Fails, leaving text untouched, on any value that could not be written safely into the unit. The
// checks cover: the unit name; an absolute program path usable in ExecStart; a single-line
// description; an absolute data root that can be quoted; and an install root other than the
// filesystem root.
bool SystemdUnitText(const ServiceConfig& config, std::string* text, const fs::path& data_folder) {
    const std::string exe = config.executable.string();
    const std::string description = config.display_name + " - " + config.description;
    const fs::path data_root = data_folder.lexically_normal();
    // The updater replaces files anywhere under the install root: the folder above the program's.
    const fs::path install_root = config.executable.parent_path().parent_path();
    if (!IsUnitName(config.name) || !config.executable.is_absolute() || !FitsUnitLine(exe, true) ||
        !FitsUnitLine(description, false) || !data_root.is_absolute() ||
        !FitsUnitLine(data_root.string(), true) || install_root.empty() ||
        install_root == install_root.root_path())
        return false;
    // Under /var/lib systemd makes the data folders itself, writable in a read-only system;
    // elsewhere they are named writable, and the installer makes them first.
    std::string data_lines;
    if (data_root == "/var/lib") {
        data_lines = "StateDirectory=Korvalis services\n";
    } else {
        // The leading "-" tells systemd to ignore a listed path that does not exist, instead of
        // failing to start the service.
        data_lines = "ReadWritePaths=\"-" + UnitValue((data_root / "Korvalis").string()) + "\" \"-" +
                     UnitValue((data_root / "services").string()) + "\"\n";
    }
    *text =
        "[Unit]\nDescription=" + UnitValue(description) +
        "\n"
        // Restarted after a failure, but no more than five times in ten minutes: a service that
        // cannot start stays failed instead of looping.
        "StartLimitIntervalSec=600\nStartLimitBurst=5\n"
        "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=\"" +
        UnitValue(exe) + "\"\nEnvironment=KORVALIS_SERVICE=" + config.name +
        "\n"
        "# The data folder is looked for under /var/lib only while /var/lib is writable, which it is\n"
        "# not below: it is named.\n"
        "Environment=\"PROGRAMDATA=" +
        UnitValue(data_root.string()) +
        "\"\n"
        "Restart=on-failure\nRestartSec=5\nKillMode=mixed\nTimeoutStopSec=90\n"
        "\n"
        "# Sandbox. The service runs as root to read every process's /proc entries, the disks' SMART\n"
        "# data and the firmware tables; what follows takes away what it never uses.\n"
        "# It starts smartctl and its sensor sidecar, neither of which gains privileges.\n"
        "NoNewPrivileges=yes\n"
        "# Its own /tmp and /var/tmp (SQLite's temporary files); its update files are staged in its data\n"
        "# folder, not there.\n"
        "PrivateTmp=yes\n"
        "# Everything read-only but its data folders (database, logs, settings, the sidecar's socket,\n"
        "# the status file) and its install folder, whose files the updater replaces.\n"
        "ProtectSystem=strict\n" +
        data_lines + "ReadWritePaths=\"" + UnitValue(install_root.string()) +
        "\"\n"
        "# It reads nothing of the users' homes but may look at programs started from them.\n"
        "ProtectHome=read-only\n"
        "# It reads /proc/sys and /sys and never writes them, loads no kernel module, reads no kernel\n"
        "# log and changes no control group or host name.\n"
        "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"
        "ProtectControlGroups=yes\nProtectHostname=yes\n"
        "# Unix sockets (sidecar, NOTIFY_SOCKET), IPv4 and IPv6 (HTTP and gRPC servers, latency probe)\n"
        "# and netlink (socket owners through sock_diag, adapters through getifaddrs).\n"
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
        "RestrictSUIDSGID=yes\nRestrictRealtime=yes\nLockPersonality=yes\n"
        "# CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH: other users' /proc/PID/fd, io and exe; CAP_SYS_RAWIO\n"
        "# and CAP_SYS_ADMIN: smartctl's disk commands (CAP_SYS_ADMIN for NVMe); CAP_NET_RAW: the raw\n"
        "# ICMP socket when datagram ICMP is not allowed; CAP_NET_ADMIN: the kernel's notices of closed\n"
        "# sockets, which keep the bytes of connections that ended between two polls.\n"
        "CapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_SYS_RAWIO CAP_SYS_ADMIN "
        "CAP_NET_RAW CAP_NET_ADMIN\n"
        "\n[Install]\nWantedBy=multi-user.target\n";
    return true;
}

// The supervisor keeps all of its files in registry_dir.
std::unique_ptr<ServiceControl> CreateSupervisorServiceControl(fs::path registry_dir) {
    return std::make_unique<SupervisorServiceControl>(std::move(registry_dir));
}

std::unique_ptr<ServiceControl> CreateSystemdServiceControl(fs::path unit_dir) {
    return std::make_unique<SystemdServiceControl>(std::move(unit_dir));
}

std::unique_ptr<ServiceControl> CreateServiceControl() {
    std::error_code ec;
    // /run/systemd/system exists only when systemd is the running init; elsewhere the built-in
    // supervisor is used.
    if (fs::is_directory("/run/systemd/system", ec)) return CreateSystemdServiceControl();
    return CreateSupervisorServiceControl();
}

}  // namespace korvalis::platform
