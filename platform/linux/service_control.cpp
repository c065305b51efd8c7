#include "platform/service_control.h"

#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "platform/files.h"

extern char** environ;

namespace korvalis::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kErrorServiceNotActive = 1062;

std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

ServiceState StateFromName(const std::string& s) {
    if (s == "RUNNING") return ServiceState::Running;
    if (s == "START_PENDING") return ServiceState::StartPending;
    if (s == "STOP_PENDING") return ServiceState::StopPending;
    return ServiceState::Stopped;
}

// Field 22 of /proc/<pid>/stat, or empty when the process is gone.
std::string ProcessStartTime(int pid) {
    auto stat = ReadFileBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return {};
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return {};
    if ((*stat)[close + 2] == 'Z') return {};  // a zombie has ended
    std::size_t pos = close + 2;
    for (int field = 3; field < 22; ++field) {
        pos = stat->find(' ', pos);
        if (pos == std::string::npos) return {};
        ++pos;
    }
    return stat->substr(pos, stat->find(' ', pos) - pos);
}

void SetError(int* error, int code) {
    if (error) *error = code;
}

class SupervisorServiceControl : public ServiceControl {
  public:
    explicit SupervisorServiceControl(fs::path dir) : dir_(std::move(dir)) {}

    bool Install(const ServiceConfig& config, int* error) override {
        FileError ferr;
        if (!EnsureDirectory(dir_, 0755, &ferr)) return SetError(error, ferr.code), false;
        fs::path reg = Registration(config.name);
        std::error_code ec;
        if (fs::exists(reg, ec)) return SetError(error, kErrorServiceExists), false;
        Json::Value v;
        v["name"] = config.name;
        v["display_name"] = config.display_name;
        v["description"] = config.description;
        v["executable"] = config.executable.string();
        v["start_type"] = "auto";
        Json::StreamWriterBuilder wb;
        if (!WriteFileAtomic(reg, Json::writeString(wb, v) + "\n", &ferr))
            return SetError(error, ferr.code), false;
        return true;
    }

    std::optional<ServiceQuery> Query(const std::string& name, int* error) override {
        if (!ReadRegistration(name)) return SetError(error, kErrorServiceDoesNotExist), std::nullopt;
        ServiceQuery q;
        auto status = ReadFileBounded(dir_ / (name + ".status"), 4096);
        if (!status) return q;
        auto kv = ParseKeyValues(*status);
        int pid = std::atoi(kv["pid"].c_str());
        if (pid <= 0) return q;
        std::string started = ProcessStartTime(pid);
        if (started.empty() || started != kv["start_time"]) return q;  // the process is gone
        q.state = StateFromName(kv["state"]);
        if (q.state != ServiceState::Stopped) q.pid = pid;
        return q;
    }

    bool Start(const std::string& name, int* error) override {
        auto reg = ReadRegistration(name);
        if (!reg) return SetError(error, kErrorServiceDoesNotExist), false;
        auto q = Query(name, error);
        if (q && q->state != ServiceState::Stopped) return true;
        std::string exe = (*reg)["executable"].asString();
        return SpawnDetached(exe, name, error);
    }

    bool Stop(const std::string& name, int* error) override {
        auto q = Query(name, error);
        if (!q) return false;
        if (q->pid <= 0) return SetError(error, kErrorServiceNotActive), false;
        if (::kill(q->pid, SIGTERM) != 0) return SetError(error, errno), false;
        return true;
    }

    bool Uninstall(const std::string& name, int* error) override {
        std::error_code ec;
        if (!fs::remove(Registration(name), ec))
            return SetError(error, ec ? ec.value() : kErrorServiceDoesNotExist), false;
        return true;
    }

    std::string BackendName() const override { return "supervisor"; }

  private:
    fs::path Registration(const std::string& name) const { return dir_ / (name + ".json"); }

    std::optional<Json::Value> ReadRegistration(const std::string& name) const {
        auto text = ReadFileBounded(Registration(name), 1 << 16);
        if (!text) return std::nullopt;
        Json::CharReaderBuilder rb;
        std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
        Json::Value v;
        std::string errs;
        if (!reader->parse(text->data(), text->data() + text->size(), &v, &errs) || !v.isObject())
            return std::nullopt;
        return v;
    }

    // setsid and a double fork: the service belongs to no terminal and is no child of ours.
    static bool SpawnDetached(const std::string& exe, const std::string& name, int* error) {
        if (::access(exe.c_str(), X_OK) != 0) return SetError(error, errno), false;
        // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
        std::vector<std::string> env_store;
        std::string marker = "KORVALIS_SERVICE=" + name;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "KORVALIS_SERVICE=", 17) != 0) env_store.emplace_back(*e);
        }
        env_store.push_back(marker);
        std::vector<char*> envp;
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe_copy = exe;
        char* argv[] = {exe_copy.data(), nullptr};
        int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return SetError(error, errno), false;
        pid_t child = ::fork();
        if (child < 0) {
            int err = errno;
            ::close(report[0]);
            ::close(report[1]);
            if (devnull >= 0) ::close(devnull);
            return SetError(error, err), false;
        }
        if (child == 0) {
            ::setsid();
            pid_t grandchild = ::fork();
            if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
            if (devnull >= 0) {
                ::dup2(devnull, STDIN_FILENO);
                ::dup2(devnull, STDOUT_FILENO);
                ::dup2(devnull, STDERR_FILENO);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::chdir("/") != 0) {
            }
            ::execve(argv[0], argv, envp.data());
            int err = errno;
            ssize_t ignored = ::write(report[1], &err, sizeof(err));
            (void)ignored;
            ::_exit(127);
        }
        ::close(report[1]);
        if (devnull >= 0) ::close(devnull);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // The exec failure, if any, arrives before the pipe closes (it is close-on-exec).
        int exec_err = 0;
        pollfd p{report[0], POLLIN, 0};
        bool failed = false;
        if (::poll(&p, 1, 5000) > 0)
            failed = ::read(report[0], &exec_err, sizeof(exec_err)) == sizeof(exec_err);
        ::close(report[0]);
        if (failed) return SetError(error, exec_err), false;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return SetError(error, ECHILD), false;
        return true;
    }

    fs::path dir_;
};

// Runs a command without a shell and collects its standard output, within 15 s.
bool RunCommand(const std::vector<std::string>& args, std::string* output, int* exit_code) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t r = ::read(out[0], buf, sizeof(buf));
        if (r <= 0) break;
        if (output && output->size() < (1 << 20)) output->append(buf, static_cast<std::size_t>(r));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

class SystemdServiceControl : public ServiceControl {
  public:
    explicit SystemdServiceControl(fs::path unit_dir) : unit_dir_(std::move(unit_dir)) {}

    bool Install(const ServiceConfig& config, int* error) override {
        fs::path unit = unit_dir_ / (config.name + ".service");
        std::error_code ec;
        if (fs::exists(unit, ec)) return SetError(error, kErrorServiceExists), false;
        std::string text = "[Unit]\nDescription=" + config.display_name + " - " + config.description +
                           "\n\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=\"" +
                           config.executable.string() + "\"\nEnvironment=KORVALIS_SERVICE=" + config.name +
                           "\nKillMode=mixed\nTimeoutStopSec=90\n\n[Install]\nWantedBy=multi-user.target\n";
        FileError ferr;
        if (!WriteFileAtomic(unit, text, &ferr)) return SetError(error, ferr.code), false;
        int code = 0;
        if (!RunCommand({"systemctl", "daemon-reload"}, nullptr, &code) || code != 0 ||
            !RunCommand({"systemctl", "enable", config.name}, nullptr, &code) || code != 0) {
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
        if (kv["LoadState"] == "not-found") return SetError(error, kErrorServiceDoesNotExist), std::nullopt;
        ServiceQuery q;
        const std::string& a = kv["ActiveState"];
        if (a == "active" || a == "reloading") {
            q.state = ServiceState::Running;
        } else if (a == "activating") {
            q.state = ServiceState::StartPending;
        } else if (a == "deactivating") {
            q.state = ServiceState::StopPending;
        }
        q.pid = std::atoi(kv["MainPID"].c_str());
        return q;
    }

    bool Start(const std::string& name, int* error) override { return Systemctl("start", name, error); }
    bool Stop(const std::string& name, int* error) override { return Systemctl("stop", name, error); }

    bool Uninstall(const std::string& name, int* error) override {
        int code = 0;
        RunCommand({"systemctl", "disable", name}, nullptr, &code);
        std::error_code ec;
        if (!fs::remove(unit_dir_ / (name + ".service"), ec))
            return SetError(error, kErrorServiceDoesNotExist), false;
        RunCommand({"systemctl", "daemon-reload"}, nullptr, &code);
        return true;
    }

    std::string BackendName() const override { return "systemd"; }

  private:
    static bool Systemctl(const char* verb, const std::string& name, int* error) {
        int code = 0;
        if (!RunCommand({"systemctl", verb, "--no-block", name}, nullptr, &code) || code != 0) {
            return SetError(error, code == 0 ? ENOENT : code), false;
        }
        return true;
    }

    fs::path unit_dir_;
};

}  // namespace

std::unique_ptr<ServiceControl> CreateSupervisorServiceControl(fs::path registry_dir) {
    return std::make_unique<SupervisorServiceControl>(std::move(registry_dir));
}

std::unique_ptr<ServiceControl> CreateSystemdServiceControl(fs::path unit_dir) {
    return std::make_unique<SystemdServiceControl>(std::move(unit_dir));
}

std::unique_ptr<ServiceControl> CreateServiceControl() {
    std::error_code ec;
    if (fs::is_directory("/run/systemd/system", ec)) return CreateSystemdServiceControl();
    return CreateSupervisorServiceControl();
}

}  // namespace korvalis::platform
