#include "platform/service_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace korvalis::platform {
namespace {

namespace fs = std::filesystem;

// A "systemctl" first on PATH that prints what the test gives it, as `systemctl show` would.
class FakeSystemctl : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv_systemctl_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        {
            std::ofstream script(dir_ / "systemctl");
            // Prints the answer, then ends as `ending` says: an exit code, or "killed".
            script << "#!/bin/sh\ncat \"" << (dir_ / "answer").string() << "\"\n"
                   << "ending=$(cat \"" << (dir_ / "ending").string() << "\" 2>/dev/null)\n"
                   << "[ \"$ending\" = killed ] && kill -9 $$\n"
                   << "exit ${ending:-0}\n";
        }
        fs::permissions(dir_ / "systemctl", fs::perms(0755));
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
        // The data folders an install makes outside /var/lib land in the test's own folder.
        const char* data = std::getenv("PROGRAMDATA");
        old_data_ = data ? std::optional<std::string>(data) : std::nullopt;
        ::setenv("PROGRAMDATA", (dir_ / "programdata").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        if (old_data_) {
            ::setenv("PROGRAMDATA", old_data_->c_str(), 1);
        } else {
            ::unsetenv("PROGRAMDATA");
        }
        fs::remove_all(dir_);
    }
    void Answer(const std::string& text, const std::string& ending = "0") {
        std::ofstream(dir_ / "answer") << text;
        std::ofstream(dir_ / "ending") << ending;
    }

    fs::path dir_;
    std::string old_path_;
    std::optional<std::string> old_data_;
};

TEST_F(FakeSystemctl, MainProcessIsSystemdsMainPidWithItsStartTimestamp) {
    auto control = CreateSystemdServiceControl(dir_);
    struct Case {
        const char* answer;
        int pid;                // 0: no main process
        std::uint64_t started;  // 0: no start time
    } cases[] = {
        {"LoadState=loaded\nMainPID=4242\nExecMainStartTimestampMonotonic=123456789\n", 4242, 123456789},
        {"ExecMainStartTimestampMonotonic=0\nMainPID=4242\nLoadState=loaded\n", 4242, 0},
        {"LoadState=loaded\nMainPID=0\nExecMainStartTimestampMonotonic=0\n", 0, 0},
        {"LoadState=not-found\nMainPID=0\n", 0, 0},
        {"LoadState=loaded\nMainPID=-1\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Answer(c.answer);
        std::string why;
        auto process = control->MainProcess("KorvalisService", &why);
        ASSERT_EQ(process.has_value(), c.pid != 0) << why;
        if (!process) {
            EXPECT_EQ(why, "systemd reports no main process for KorvalisService");
            continue;
        }
        EXPECT_EQ(process->pid, c.pid);
        EXPECT_FALSE(process->start.bootTicks);
        EXPECT_EQ(process->start.monotonicUs.value_or(0), c.started);
    }
}

// What systemctl answers, and how it ends, decides the query: its exit code (128 + the signal
// when it was killed) is the error of a failed call.
TEST_F(FakeSystemctl, QueryFollowsSystemctlsAnswerAndExit) {
    auto control = CreateSystemdServiceControl(dir_);
    struct Case {
        const char* answer;
        const char* ending;
        bool found;
        int error;  // when not found
    } cases[] = {
        {"LoadState=loaded\nActiveState=active\nMainPID=4242\n", "0", true, 0},
        {"LoadState=not-found\nActiveState=inactive\nMainPID=0\n", "0", false, kErrorServiceDoesNotExist},
        {"", "5", false, 5},
        {"LoadState=loaded\nActiveState=active\nMainPID=4242\n", "killed", false, 128 + 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " / " + c.ending);
        Answer(c.answer, c.ending);
        int error = 0;
        auto q = control->Query("KorvalisService", &error);
        ASSERT_EQ(q.has_value(), c.found);
        if (q) {
            EXPECT_EQ(q->state, ServiceState::Running);
            EXPECT_EQ(q->pid, 4242);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// The unit's settings by section, as "Key=value" lines.
std::map<std::string, std::vector<std::string>> UnitSections(const std::string& text) {
    std::map<std::string, std::vector<std::string>> sections;
    std::string section;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.front() == '[') {
            section = line;
        } else {
            sections[section].push_back(line);
        }
    }
    return sections;
}

ServiceConfig KorvalisConfig(fs::path exe = "/opt/korvalis/bin/KorvalisService") {
    return {"KorvalisService", "Korvalis Service", "Korvalis background monitoring service", std::move(exe)};
}

// Each setting in the section systemd reads it from: a start limit under [Service] is ignored, and
// a unit without Type=notify is "started" before the service is ready.
TEST(SystemdUnitText, RunsTheServiceRestartsItAndWaitsForItsReadiness) {
    std::string text;
    ASSERT_TRUE(SystemdUnitText(KorvalisConfig(), &text));
    auto sections = UnitSections(text);
    using ::testing::Contains;
    EXPECT_THAT(sections["[Unit]"],
                Contains("Description=Korvalis Service - Korvalis background monitoring service"));
    EXPECT_THAT(sections["[Unit]"], Contains(::testing::StartsWith("StartLimitIntervalSec=")));
    EXPECT_THAT(sections["[Unit]"], Contains(::testing::StartsWith("StartLimitBurst=")));
    for (const char* line :
         {"Type=notify", "NotifyAccess=main", "ExecStart=\"/opt/korvalis/bin/KorvalisService\"",
          "Environment=KORVALIS_SERVICE=KorvalisService", "Restart=on-failure"}) {
        EXPECT_THAT(sections["[Service]"], Contains(line));
    }
    EXPECT_THAT(sections["[Install]"], Contains("WantedBy=multi-user.target"));
    EXPECT_EQ(sections.size(), 3u) << text;
}

// The sandbox: writable only where the service writes (its data folders, its install folder for
// the updater), the capabilities it uses and no other, and the address families it opens.
TEST(SystemdUnitText, SandboxLeavesTheServiceWhatItUsesAndNothingElse) {
    struct Case {
        const char* what;
        fs::path exe;
        fs::path data_root;
        std::vector<std::string> lines;
    } cases[] = {
        {"installed under /opt with its data under /var/lib",
         "/opt/korvalis/bin/KorvalisService",
         "/var/lib",
         {"Environment=\"PROGRAMDATA=/var/lib\"", "StateDirectory=Korvalis services",
          "ReadWritePaths=\"/opt/korvalis\""}},
        {"data elsewhere, paths with spaces and a percent sign",
         "/srv/my korvalis/bin/KorvalisService",
         "/srv/data 100%",
         {"Environment=\"PROGRAMDATA=/srv/data 100%%\"",
          "ReadWritePaths=\"-/srv/data 100%%/Korvalis\" \"-/srv/data 100%%/services\"",
          "ReadWritePaths=\"/srv/my korvalis\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        ASSERT_TRUE(SystemdUnitText(KorvalisConfig(c.exe), &text, c.data_root));
        const auto service = UnitSections(text)["[Service]"];
        std::vector<std::string> expected = c.lines;
        for (const char* line :
             {"NoNewPrivileges=yes", "PrivateTmp=yes", "ProtectSystem=strict", "ProtectHome=read-only",
              "ProtectKernelTunables=yes", "ProtectKernelModules=yes", "ProtectControlGroups=yes",
              "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
              "CapabilityBoundingSet=CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_SYS_RAWIO CAP_SYS_ADMIN "
              "CAP_NET_RAW "
              "CAP_NET_ADMIN"}) {
            expected.push_back(line);
        }
        for (const auto& line : expected) EXPECT_THAT(service, ::testing::Contains(line)) << text;
        // No device filter: smartctl opens the disks; no clock protection, which would bring one.
        for (const auto& line : service) {
            EXPECT_FALSE(line.starts_with("PrivateDevices=") || line.starts_with("DeviceAllow=") ||
                         line.starts_with("DevicePolicy=") || line.starts_with("ProtectClock="))
                << line;
        }
    }
    // A data folder or program that cannot stand in the unit gives none.
    for (const auto& [exe, data] : std::vector<std::pair<fs::path, fs::path>>{
             {"/opt/korvalis/bin/KorvalisService", "var/lib"},
             {"/opt/korvalis/bin/KorvalisService", "/srv/k\"x"},
             {"/opt/korvalis/bin/KorvalisService", "/srv/k\nReadWritePaths=/"},
             {"/KorvalisService", "/var/lib"},
         }) {
        SCOPED_TRACE(exe.string() + " " + data.string());
        std::string text;
        EXPECT_FALSE(SystemdUnitText(KorvalisConfig(exe), &text, data));
    }
}

// systemd's own reading of the unit, where its analyzer is installed: every setting known and
// well-formed (it reports a value it ignores, yet exits 0, so its words are what counts).
TEST(SystemdUnitText, SystemdReadsEveryLine) {
    const auto analyze = FindExecutable("systemd-analyze");
    if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    const fs::path dir = fs::temp_directory_path() / ("kv_unit_" + std::to_string(::getpid()));
    fs::create_directories(dir / "opt" / "korvalis" / "bin");
    const fs::path exe = dir / "opt" / "korvalis" / "bin" / "KorvalisService";
    fs::copy_file("/bin/true", exe);
    std::string text;
    ASSERT_TRUE(SystemdUnitText(KorvalisConfig(exe), &text));
    const fs::path unit = dir / "KorvalisService.service";
    std::ofstream(unit) << text;
    RunOptions options;
    options.merge_stderr = true;
    const RunResult r = RunAndCapture({analyze->string(), "verify", unit.string()}, std::chrono::seconds(60),
                                      1 << 20, options);
    fs::remove_all(dir);
    ASSERT_TRUE(r.exited) << r.error;
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(r.output, "") << text;
}

// systemd expands "%" in every value, and splits an unquoted ExecStart at spaces: the program path
// reaches ExecStart as it is. ("$" is not expanded in the program's own path.)
TEST(SystemdUnitText, ProgramPathIsWrittenSoSystemdReadsItBack) {
    struct Case {
        const char* exe;
        const char* exec_start;
    } cases[] = {
        {"/opt/korvalis/bin/KorvalisService", "ExecStart=\"/opt/korvalis/bin/KorvalisService\""},
        {"/opt/my korvalis/bin/KorvalisService", "ExecStart=\"/opt/my korvalis/bin/KorvalisService\""},
        {"/opt/100%/KorvalisService", "ExecStart=\"/opt/100%%/KorvalisService\""},
        {"/opt/%h/KorvalisService", "ExecStart=\"/opt/%%h/KorvalisService\""},
        {"/opt/$HOME/KorvalisService", "ExecStart=\"/opt/$HOME/KorvalisService\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        std::string text;
        ASSERT_TRUE(SystemdUnitText(KorvalisConfig(c.exe), &text));
        EXPECT_THAT(UnitSections(text)["[Service]"], ::testing::Contains(c.exec_start));
    }
    ServiceConfig percent = KorvalisConfig();
    percent.description = "100% local";
    std::string text;
    ASSERT_TRUE(SystemdUnitText(percent, &text));
    EXPECT_THAT(UnitSections(text)["[Unit]"],
                ::testing::Contains("Description=Korvalis Service - 100%% local"));
}

// A field that would break out of its line, or name no program or unit, gives no unit: the
// systemd backend refuses the install and writes nothing.
TEST_F(FakeSystemctl, UnitThatCannotBeWrittenIsRefused) {
    struct Case {
        const char* what;
        ServiceConfig config;
    } cases[] = {
        {"line break in the path", KorvalisConfig("/opt/k\nExecStartPre=/bin/rm -rf /")},
        {"tab in the path", KorvalisConfig("/opt/k\tx/KorvalisService")},
        {"quote in the path", KorvalisConfig("/opt/k\"x/KorvalisService")},
        {"apostrophe in the path", KorvalisConfig("/opt/k'x/KorvalisService")},
        {"backslash in the path", KorvalisConfig("/opt/k\\x/KorvalisService")},
        {"relative path", KorvalisConfig("bin/KorvalisService")},
        {"empty path", KorvalisConfig("")},
        {"line break in the description",
         {"KorvalisService", "Korvalis", "x\n[Service]\nExecStartPre=/bin/true", "/opt/k/KorvalisService"}},
        {"backslash ending the description",
         {"KorvalisService", "Korvalis", "x\\", "/opt/k/KorvalisService"}},
        {"name with a slash", {"../KorvalisService", "Korvalis", "x", "/opt/k/KorvalisService"}},
        {"name with a space", {"Korvalis Service", "Korvalis", "x", "/opt/k/KorvalisService"}},
        {"empty name", {"", "Korvalis", "x", "/opt/k/KorvalisService"}},
    };
    auto control = CreateSystemdServiceControl(dir_);
    Answer("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        EXPECT_FALSE(SystemdUnitText(c.config, &text));
        int error = 0;
        EXPECT_FALSE(control->Install(c.config, &error));
        EXPECT_EQ(error, EINVAL);
        EXPECT_FALSE(fs::exists(dir_ / (c.config.name + ".service")));
    }
}

// The installed unit is the generated text for the service's own data folder, which it makes
// (systemd makes only those under /var/lib); a second install leaves the first unit as it is.
TEST_F(FakeSystemctl, InstallWritesTheUnitOnce) {
    auto control = CreateSystemdServiceControl(dir_);
    Answer("");
    int error = 0;
    ASSERT_TRUE(control->Install(KorvalisConfig(), &error)) << error;
    std::string expected;
    ASSERT_TRUE(SystemdUnitText(KorvalisConfig(), &expected, dir_ / "programdata"));
    EXPECT_TRUE(fs::is_directory(dir_ / "programdata" / "Korvalis"));
    EXPECT_TRUE(fs::is_directory(dir_ / "programdata" / "services"));
    auto read = [&] {
        std::ifstream in(dir_ / "KorvalisService.service");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(), expected);
    EXPECT_FALSE(control->Install(KorvalisConfig("/elsewhere/KorvalisService"), &error));
    EXPECT_EQ(error, kErrorServiceExists);
    EXPECT_EQ(read(), expected);
}

// A registration the supervisor cannot read, nested past what the parser takes included, is no
// registration: refused as unknown, not a crash.
TEST(SupervisorServiceControl, UnreadableRegistrationIsNoService) {
    const fs::path dir = fs::temp_directory_path() / ("kv_supervisor_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto control = CreateSupervisorServiceControl(dir);
    for (const std::string& text :
         {std::string("{\"name\":"), std::string("[1]"),
          "{\"executable\":" + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
        SCOPED_TRACE(text.substr(0, 20));
        std::ofstream(dir / "KorvalisService.json", std::ios::trunc) << text;
        int error = 0;
        EXPECT_FALSE(control->Query("KorvalisService", &error));
        EXPECT_EQ(error, kErrorServiceDoesNotExist);
        error = 0;
        EXPECT_FALSE(control->Start("KorvalisService", &error));
        EXPECT_EQ(error, kErrorServiceDoesNotExist);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvalis::platform
