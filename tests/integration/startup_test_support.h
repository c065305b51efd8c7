// Runs the real KorvalisService in the foreground with PROGRAMDATA in a fresh folder and reads
// what it leaves: stdout, the service_main log, the settings file and the database.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/service-engine/test_http_client.h"
#include "platform/fake/as_unprivileged_user.h"
#include "platform/fake/test_ports.h"

namespace startup_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One end of a pipe each for a test and its forked child, closed with the holder: the child is
// told to stop and reports a count back.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds[0] >= 0; }
    // Something (a value, or the writer's end closed) waits to be read.
    bool Readable() const {
        pollfd p{fds[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // Waits until a value arrives, the writer closes its end or `limit` (a safety net) passes.
    bool Read(std::uint64_t& value, std::chrono::steady_clock::duration limit) const {
        pollfd p{fds[0], POLLIN, 0};
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
        return ::poll(&p, 1, ms) == 1 && ::read(fds[0], &value, sizeof(value)) == sizeof(value);
    }
    bool Write(std::uint64_t value) const { return ::write(fds[1], &value, sizeof(value)) == sizeof(value); }
};

inline const fs::path kService = fs::path(KORVALIS_BIN_DIR) / "KorvalisService";
// The first-run identity the engine tests store.
inline constexpr const char* kIdentityForm = R"({"company_name":"Acme Works","user_full_name":"Ann Lee"})";

inline std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Polls `ready` every 20 ms until it holds or `timeout` passes.
template <typename F>
bool PollUntil(F ready, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

// True when every text occurs in `log`, in the given order.
inline ::testing::AssertionResult InOrder(const std::string& log, const std::vector<std::string>& texts) {
    std::size_t pos = 0;
    for (const std::string& t : texts) {
        std::size_t hit = log.find(t, pos);
        if (hit == std::string::npos) {
            return ::testing::AssertionFailure() << "missing or out of order: \"" << t << "\"\n" << log;
        }
        pos = hit + t.size();
    }
    return ::testing::AssertionSuccess();
}

class ServiceRun : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/startup_it_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        pd_ = tmpl;
        http_port_ = korvalis::testing::FreeHttpStartPort();
        ASSERT_GT(http_port_, 0);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(pd_);
    }

    fs::path Root() const { return pd_ / "Korvalis"; }
    // The settings file; a start port of this run's own is added unless the text names one.
    void WriteConfig(const std::string& text) {
        std::string full = text;
        if (full.find("HTTP_PORT=") == std::string::npos)
            full += "HTTP_PORT=" + std::to_string(http_port_) + "\n";
        Write(Root() / "config" / "korvalis.conf", full);
    }
    // A complete bundle in the program's own UI folder.
    void WriteUiBundle() {
        Write(Root() / "ui" / "index.html",
              "<!doctype html><script src=\"/assets/index-1a.js\"></script><link "
              "href=\"/assets/index-2b.css\">");
        Write(Root() / "ui" / "assets" / "index-1a.js", "console.log('ui');");
        Write(Root() / "ui" / "assets" / "index-2b.css", "body{}");
    }

    // Starts `binary` (the built service by default) with `env` added to its environment. Without
    // a settings file, one with this run's HTTP start port is written first.
    void Start(const fs::path& binary = kService,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
        if (!fs::exists(Root() / "config" / "korvalis.conf")) WriteConfig("");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("KORVALIS_GRPC_ADDRESS", korvalis::testing::kTestGrpcAddress, 1);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::setenv("PROGRAMDATA", pd_.c_str(), 1);
            ::setenv("KORVALIS_SERVICE", "KorvalisService", 1);
            ::unsetenv("NOTIFY_SOCKET");
            ::unsetenv("DEV_VERBOSE_CONSOLE");
            FILE* out = std::fopen((pd_ / "stdout.txt").c_str(), "w");
            if (out) ::dup2(fileno(out), STDOUT_FILENO);
            FILE* err = std::fopen((pd_ / "stderr.txt").c_str(), "w");
            if (err) ::dup2(fileno(err), STDERR_FILENO);
            if (unprivileged_ && ::geteuid() == 0) {
                const std::string why = korvalis::platform::fake::DropToUnprivilegedUser();
                if (!why.empty()) {
                    std::fprintf(stderr, "cannot drop to the unprivileged user: %s\n", why.c_str());
                    ::_exit(126);
                }
            }
            ::execl(binary.c_str(), binary.c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_GT(pid_, 0);
    }

    // Sends SIGTERM and waits for the exit code; -1 when the process outlives `timeout`.
    int Stop(std::chrono::milliseconds timeout = 60s) {
        ::kill(pid_, SIGTERM);
        return WaitExit(timeout);
    }
    int WaitExit(std::chrono::milliseconds timeout) {
        int status = 0;
        bool done = PollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!done) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string Stdout() const { return ReadAll(pd_ / "stdout.txt"); }
    std::string Stderr() const { return ReadAll(pd_ / "stderr.txt"); }
    std::string MainLog() const { return ReadAll(Root() / "log" / "service_main.log"); }
    std::string EngineLog() const { return ReadAll(Root() / "log" / "service_engine.log"); }
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
        return PollUntil([&] { return MainLog().find(text) != std::string::npos; }, timeout);
    }
    // How often `text` occurs in the service_main log, which keeps the lines of earlier runs.
    std::size_t MainLogCount(const std::string& text) const {
        const std::string log = MainLog();
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++n;
        return n;
    }

    // The port of the "Dashboard: http://127.0.0.1:<port>/" line.
    std::optional<int> WaitForDashboard(std::chrono::milliseconds timeout = 30s) const {
        static const std::string kPrefix = "Dashboard: http://127.0.0.1:";
        std::optional<int> port;
        PollUntil(
            [&] {
                std::string out = Stdout();
                std::size_t at = out.find(kPrefix);
                if (at == std::string::npos || out.find("/\n", at) == std::string::npos) return false;
                port = std::atoi(out.c_str() + at + kPrefix.size());
                return true;
            },
            timeout);
        return port;
    }

    // Starts the service and waits until this run's engine reported its learning phase (a later
    // run must find neither the earlier run's dashboard line nor its engine's); with
    // `with_identity` the first-run identity is stored. The HTTP port, or 0.
    int StartAndWaitForEngine(bool with_identity = true) {
        const std::size_t before = MainLogCount("[CHE] Learning phase: ");
        fs::remove(pd_ / "stdout.txt");
        Start();
        std::optional<int> port = WaitForDashboard();
        EXPECT_TRUE(port.has_value()) << Stdout() << MainLog();
        if (!port) return 0;
        EXPECT_TRUE(PollUntil([&] { return MainLogCount("[CHE] Learning phase: ") > before; }, 60s))
            << MainLog();
        if (with_identity) {
            EXPECT_EQ(korvalis::testing::HttpRequest(*port, "POST", "/first-run", kIdentityForm).status, 200);
        }
        return *port;
    }

    // First column of every row of `sql` on the service's database (read after it exited).
    std::vector<std::string> Query(const std::string& sql) const {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        fs::path file = Root() / "database" / "korvalis.db";
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return rows;
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(stmt, 0);
                rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return rows;
    }

    fs::path pd_;
    pid_t pid_ = -1;
    int http_port_ = 0;
    // As root, Start runs the program as "nobody" (korvalis::platform::NobodyUid()).
    bool unprivileged_ = false;
};

}  // namespace startup_test
