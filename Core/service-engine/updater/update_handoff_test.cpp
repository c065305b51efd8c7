/*
 * Tests how the update manager hands an apply to a separate updater program, and the service stop
 * and start steps around that hand-off. The Bytes builder writes the expected plan encoding one
 * field at a time, so EncodeHelperPlan is compared against that layout and not against itself.
 * Tests that run the updater copy a program into exeDir and let ApplyUpdates spawn it. They then
 * poll with WaitForFile for the .plan and .args files it writes beside the updater log. Service
 * tests call RegisterStandinSidecar before their first Manager() call. StartStubbornSidecar then
 * starts the sidecar with an environment flag that makes it ignore its stop request.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "helper_plan.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process_handle.h"
#include "platform/service_control.h"
#include "testing/update_test_fixture.h"
#include "update_manager.h"

namespace Korvalis {
namespace {

namespace fs = std::filesystem;
using namespace korvalis::update;
using test_support::ReadAll;
using test_support::WriteAll;

// An independent writer of the expected bytes, so the encoder is checked against the layout.
struct Bytes {
    // Bytes written so far. Tests also push single bytes onto it directly for one-byte fields such
    // as the unzip flag.
    std::string s;
    // Appends v little-endian: byte i holds bits 8i to 8i+7, so U32(3) adds 03 00 00 00.
    Bytes& U32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
        return *this;
    }
    // A 4-byte size followed by the raw characters, with no terminator, so Str("/u") adds 6 bytes.
    Bytes& Str(const std::string& v) {
        U32(static_cast<std::uint32_t>(v.size()));
        s += v;
        return *this;
    }
    // A 4-byte count, then each element as a Str. An empty list is just four zero bytes.
    Bytes& List(const std::vector<std::string>& v) {
        U32(static_cast<std::uint32_t>(v.size()));
        for (const auto& x : v) Str(x);
        return *this;
    }
};

// Polls for a file the detached updater writes; the deadline only bounds a broken run.
std::optional<std::string> WaitForFile(const fs::path& p) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(p)) return ReadAll(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // nullopt marks the timeout. Callers assert on it, so a file that never appears ends the test
    // instead of comparing garbage.
    return std::nullopt;
}

// Adds helpers that install programs into exeDir and drive the sensor sidecar service through the
// built-in supervisor.
class UpdateHandOffTest : public test_support::UpdateManagerFixture {
  protected:
    // Overwrites exeDir/KorvalisUpdater with program and marks it 0755, so the manager can run it
    // as the updater.
    void InstallUpdater(const fs::path& program) {
        fs::copy_file(program, exeDir / "KorvalisUpdater", fs::copy_options::overwrite_existing);
        fs::permissions(exeDir / "KorvalisUpdater", fs::perms(0755));
    }
    fs::path Standin() const { return fs::path(KORVALIS_BIN_DIR) / "korvalis_updater_standin"; }
    // Passed to the updater as --log. The files it writes are found by appending .plan and .args
    // to this path.
    fs::path UpdaterLog() const { return data.Root() / "Korvalis" / "log" / "updater.log"; }

    // The stand-in installed as the sensor sidecar's program and registered with the built-in
    // supervisor, which the manager then uses.
    std::unique_ptr<korvalis::platform::ServiceControl> RegisterStandinSidecar() {
        fs::copy_file(Standin(), exeDir / "KorvalisLHMService", fs::copy_options::overwrite_existing);
        fs::permissions(exeDir / "KorvalisLHMService", fs::perms(0755));
        auto control = korvalis::platform::CreateSupervisorServiceControl();
        int err = 0;
        EXPECT_TRUE(
            control->Install({"KorvalisLHMService", "Sensors", "test", exeDir / "KorvalisLHMService"}, &err))
            << err;
        // Managers built after this create their own supervisor controls, poll status every 20 ms
        // and allow 200 ms after SIGTERM. The stop test's "outlived SIGTERM by 200 ms" log line
        // checks that grace value.
        options.serviceControlFactory = [] { return korvalis::platform::CreateSupervisorServiceControl(); };
        options.statusPoll = std::chrono::milliseconds(20);
        options.terminateGrace = std::chrono::milliseconds(200);
        return control;
    }

    // Starts it as a service that ignores its stop request; its pid.
    int StartStubbornSidecar(korvalis::platform::ServiceControl& control) {
        ::setenv("KORVALIS_STANDIN_IGNORE_STOP", "1", 1);
        // The flag is set only around this start, so only the service started here sees it.
        const bool started =
            Manager().StartServicesWithHeartbeat({"KorvalisLHMService"}, std::chrono::seconds(20), "LHM");
        ::unsetenv("KORVALIS_STANDIN_IGNORE_STOP");
        EXPECT_TRUE(started);
        int err = 0;
        auto q = control.Query("KorvalisLHMService", &err);
        // Returns 0 when the query fails. Callers reject that with ASSERT_GT(pid, 0).
        return q ? q->pid : 0;
    }

    // The supervisor's record of the service's pid and start time, in the pid=/start_time= form
    // written below. Tests rewrite or delete it so the record points somewhere other than the
    // service.
    fs::path ProcessRecord() const {
        return korvalis::platform::ServiceRegistryDir() / "KorvalisLHMService.process";
    }
};

// Kernel start ticks of pid, used to match or deliberately mismatch the supervisor's record.
// Returns 0 after a failed expectation.
std::uint64_t StartTicksOf(int pid) {
    std::string error;
    auto process = korvalis::platform::ProcessHandle::Open(pid, &error);
    EXPECT_TRUE(process) << error;
    auto ticks = process ? process->StartTicks(&error) : std::nullopt;
    EXPECT_TRUE(ticks) << error;
    return ticks.value_or(0);
}

// Ends a leftover process with SIGKILL and waits up to 10 s, so the next loop iteration does not
// meet the previous service. A pid that is already gone is ignored.
void KillAndWait(int pid) {
    auto process = korvalis::platform::ProcessHandle::Open(pid, nullptr);
    if (!process) return;
    process->Signal(SIGKILL, nullptr);
    EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(10)));
}

// The expected literal contains NUL bytes, so its length is passed explicitly. The constructor
// taking only a char pointer would stop at the first NUL. The three "/u" fields take 6 bytes each,
// and the total is 8+18+4+5+16+12 = 63.
TEST_F(UpdateHandOffTest, EncodesTheHeaderByteForByte) {
    const std::string plan = EncodeHelperPlan("/u", {HelperPlanItem{}});
    const std::string expected(
        "KVUP\x01\x00\x00\x00"
        "\x02\x00\x00\x00/u\x02\x00\x00\x00/u\x02\x00\x00\x00/u"
        "\x01\x00\x00\x00"
        "\x00\x00\x00\x00\x00"                                              // component 0, unzip 0
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"  // 4 empty strings
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",                 // 3 empty lists
        8 + 18 + 4 + 5 + 16 + 12);
    EXPECT_EQ(plan, expected);
}

// The updater installed here writes the plan it read from the descriptor and its argument list
// next to the log. The test compares both with what the manager should have sent.
TEST_F(UpdateHandOffTest, TheUpdaterReadsTheWholePlanFromItsInheritedDescriptor) {
    InstallUpdater(Standin());
    auto desktop = Component(DESKTOP, "5.0.0", "desk.bin", "desktop", "app/Korvalis");
    auto service = Component(SERVICE, "2.0.0", "svc.zip", "service", "bin/svc", "unzip-replace");
    auto lhm = Component(LHM, "1.5.0", "lhm.bin", "lhm", "bin/KorvalisLHMService");
    // Only lhm names a stop service. The expected plan below shows the manager adding
    // KorvalisService to it.
    lhm.mutable_install()->add_stop_services("KorvalisLHMService");
    // The id replaces the component's name in its progress message, giving "Package ready
    // (sensors)".
    lhm.set_id("sensors");

    auto result = Manager().ApplyUpdates(PlanOf({desktop, service, lhm}), UpdateTrigger::Manual);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Update delegated to helper");
    EXPECT_EQ(result.components.size(), 3u);

    const auto plan = WaitForFile(fs::path(UpdaterLog().string() + ".plan"));
    ASSERT_TRUE(plan);
    const std::string updates = (data.Root() / "Korvalis" / "updates").string();
    const std::string cache = updates + "/cache/";
    // Targets are expected as absolute paths under the canonical install root, as
    // ResolveTargetUnderRoot produces them.
    const std::string root = fs::weakly_canonical(installRoot).string();
    auto digest = [](const std::string& content) { return korvalis::platform::Sha256Hex(content); };
    Bytes want;
    want.s = "KVUP";
    // The word after the magic, then the updates folder three times, then the item count 3.
    want.U32(1).Str(updates).Str(updates).Str(updates).U32(3);
    // Each item opens with its component number as a U32 and a one-byte unzip flag. Desktop is
    // written as 1 with flag 0.
    want.U32(1).s.push_back('\0');
    // Cached package path, absolute target, SHA-256 hex of the package content, then the version.
    want.Str(cache + "desk.bin").Str(root + "/app/Korvalis").Str(digest("desktop")).Str("5.0.0");
    // Of the three items, only desktop has a non-empty third list, holding "Korvalis".
    want.List({}).List({}).List({"Korvalis"});
    // The flag is 1 here because this component's install mode is unzip-replace.
    want.U32(2).s.push_back('\1');
    want.Str(cache + "svc.zip").Str(root + "/bin/svc").Str(digest("service")).Str("2.0.0");
    want.List({}).List({}).List({});
    want.U32(3).s.push_back('\0');
    want.Str(cache + "lhm.bin").Str(root + "/bin/KorvalisLHMService").Str(digest("lhm")).Str("1.5.0");
    // The stop list gains KorvalisService after the sidecar. The start list carries the same two
    // names in reverse order.
    want.List({"KorvalisLHMService", "KorvalisService"})
        .List({"KorvalisService", "KorvalisLHMService"})
        .List({});
    EXPECT_EQ(*plan, want.s);

    const auto args = WaitForFile(fs::path(UpdaterLog().string() + ".args"));
    ASSERT_TRUE(args);
    // The descriptor number varies, so it is cut out of the text. "--plan-handle\n" is 14
    // characters, and the number runs from there to the next newline.
    const std::string fdText = args->substr(14, args->find('\n', 14) - 14);
    EXPECT_EQ(*args, "--plan-handle\n" + fdText + "\n--log\n" + UpdaterLog().string() +
                         "\n--service\nKorvalisService\n");
    // The log line quotes the paths, while the argument file holds them bare, one per line.
    EXPECT_TRUE(log.Contains("Spawning updater: \"" + (exeDir / "KorvalisUpdater").string() +
                             "\" --plan-handle " + fdText + " --log \"" + UpdaterLog().string() +
                             "\" --service KorvalisService"));

    std::vector<std::string> seen;
    for (const auto& e : Events()) {
        // Download progress is skipped. The remaining messages must be exactly the five below, in
        // order, and no event may be terminal.
        if (e.stage != UpdateStage::downloading) seen.push_back(e.message);
        EXPECT_FALSE(e.terminal);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Package ready (Desktop)", "Package ready (Service)",
                                              "Package ready (sensors)", "Ready to stop services",
                                              "Delegated update to helper"}));
    // Progress stops at 0.9 on hand-off, and the manager reports no apply in progress once
    // ApplyUpdates has returned.
    EXPECT_EQ(Events().back().progress, 0.9);
    EXPECT_FALSE(Manager().IsApplyInProgress());
}

// Each case spoils only the middle component. The failure must name all three components, carry
// the expected message, and produce no event in the failed stage.
TEST_F(UpdateHandOffTest, FailuresBeforeTheUpdaterRuns) {
    struct Case {
        const char* what;
        std::function<void(korvalis::update::Component&)> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"package missing", [](auto& c) { c.set_package_url("gone.bin"); }, "Package fetch failed"},
        {"digest wrong", [](auto& c) { c.set_sha256(std::string(32, '\0')); }, "SHA256 mismatch"},
        {"digest missing", [](auto& c) { c.clear_sha256(); }, "SHA256 mismatch"},
        {"target outside", [](auto& c) { c.mutable_install()->set_target("/usr/sbin/evil"); },
         "Install target refused"},
        {"foreign service", [](auto& c) { c.mutable_install()->add_start_services("cron"); },
         "Service not allowed"},
        {"updater missing", [](auto&) {}, "Failed to start updater"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the manager, so each case runs against a newly built one.
        manager.reset();
        auto first = Component(DLLS, "2.0.0", "a.bin", "a", "bin/a");
        auto second = Component(SERVICE, "2.0.0", "svc.bin", "svc", "bin/KorvalisService");
        auto third = Component(UI, "2.0.0", "c.bin", "c", "bin/c");
        c.spoil(second);
        auto result = Manager().ApplyUpdates(PlanOf({first, second, third}), UpdateTrigger::Manual);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.components.size(), 3u);
        for (const auto& e : Events()) EXPECT_NE(e.stage, UpdateStage::failed);
        EXPECT_FALSE(fs::exists(exeDir / "a"));
    }
    // The missing updater is reported after the spawn line.
    const std::string text = log.Text();
    // The search for the spawn failure starts at the spawn line, so the failure must be logged
    // after that line.
    const auto spawn = text.find("Spawning updater: ");
    ASSERT_NE(spawn, std::string::npos);
    EXPECT_NE(text.find("Failed to spawn KorvalisUpdater", spawn), std::string::npos);
}

TEST_F(UpdateHandOffTest, AnUpdaterThatDoesNotReadFailsTheHandOffPromptly) {
    // Larger than a pipe's buffer, so the write cannot finish without a reader.
    auto service = Component(SERVICE, std::string(300000, '9'), "svc.bin", "svc", "bin/KorvalisService");
    // Bounds the blocked plan write. Each case must then fail well within the 2 s checked below.
    options.handoffWriteTimeout = std::chrono::milliseconds(200);
    struct Case {
        const char* what;
        fs::path program;
        const char* hold;
    };
    // /bin/false exits at once, leaving the plan without a reader. The other program holds for
    // 3000 ms without reading, far longer than the 200 ms write timeout.
    const Case cases[] = {
        {"exits at once", "/bin/false", nullptr},
        {"never reads", Standin(), "3000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // GTEST_SKIP ends the whole test, not just this case.
        if (!fs::exists(c.program)) GTEST_SKIP() << c.program << " not available";
        InstallUpdater(c.program);
        // The hold time reaches the spawned updater through the environment. It is cleared right
        // after the apply, so later cases and tests do not see it.
        if (c.hold) ::setenv("KORVALIS_STANDIN_HOLD_MS", c.hold, 1);
        manager.reset();
        const auto started = std::chrono::steady_clock::now();
        auto result = Manager().ApplyUpdates(PlanOf({service}), UpdateTrigger::Manual);
        ::unsetenv("KORVALIS_STANDIN_HOLD_MS");
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, "Updater delegation failed");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        for (const auto& e : Events()) EXPECT_NE(e.message, "Delegated update to helper");
        EXPECT_FALSE(Manager().IsApplyInProgress());
    }
}

// An UPDATER component is installed by the manager in-process, with no hand-off. The file must
// hold the new content and the version must be recorded.
TEST_F(UpdateHandOffTest, UpdaterSelfUpdateThenInstallsTheItemAgain) {
    WriteAll(exeDir / "KorvalisUpdater", "old updater");
    auto updater = Component(UPDATER, "7.0.0", "upd.bin", "new updater", "bin/KorvalisUpdater");
    auto result = Manager().ApplyUpdates(PlanOf({updater}), UpdateTrigger::Automatic);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(ReadAll(exeDir / "KorvalisUpdater"), "new updater");
    // The second install backed up the first one's result.
    EXPECT_EQ(ReadAll(exeDir / "KorvalisUpdater.bak"), "new updater");
    EXPECT_TRUE(log.Contains("Updated KorvalisUpdater in-process."));
    InstalledVersions v;
    ASSERT_TRUE(ReadInstalledVersions(v));
    EXPECT_EQ(v.versions[UPDATER], "7.0.0");
    auto ev = Events();
    EXPECT_TRUE(std::any_of(ev.begin(), ev.end(),
                            [](const auto& e) { return e.message == "Preparing automatic update"; }));
}

// Starts from a 0600 updater and checks that the install restores 0755 and that the new updater
// really runs a handed-off plan. It then checks that a corrupted later copy is undone.
TEST_F(UpdateHandOffTest, ASelfUpdatedUpdaterCanBeStartedAndABadOneIsRolledBack) {
    // What an earlier self-update left: an updater readable and writable by its owner only.
    WriteAll(exeDir / "KorvalisUpdater", "old updater");
    fs::permissions(exeDir / "KorvalisUpdater", fs::perms(0600));
    const std::string program = ReadAll(Standin());
    auto updater = Component(UPDATER, "7.0.0", "KorvalisUpdater", program, "bin/KorvalisUpdater");
    auto result = Manager().ApplyUpdates(PlanOf({updater}), UpdateTrigger::Manual);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(ReadAll(exeDir / "KorvalisUpdater"), program);
    // 0600 lacks owner exec, so InstalledFileMode falls back to 0755 for a program.
    EXPECT_EQ(static_cast<unsigned>(fs::status(exeDir / "KorvalisUpdater").permissions() & fs::perms::all),
              0755u);
    InstalledVersions v;
    ASSERT_TRUE(ReadInstalledVersions(v));
    EXPECT_EQ(v.versions[UPDATER], "7.0.0");

    // The next service update is handed to it and it reads its plan.
    auto service = Component(SERVICE, "2.0.0", "svc.bin", "service", "bin/KorvalisService");
    result = Manager().ApplyUpdates(PlanOf({service}), UpdateTrigger::Manual);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_TRUE(WaitForFile(fs::path(UpdaterLog().string() + ".plan")));

    // A newer updater that does not arrive intact is rolled back and not recorded.
    options.fileCopier = [](const fs::path& from, korvalis::platform::ReplacementFile& to,
                            std::string* error) {
        // Copies normally, then overwrites every result except the .bak backup. The new updater
        // therefore fails its SHA-256 check while the backup of the working one stays intact.
        if (!CopyFileContent(from, to, error)) return false;
        if (to.Path().extension() != ".bak") to.Write("truncated");
        return true;
    };
    manager.reset();
    auto newer = Component(UPDATER, "8.0.0", "KorvalisUpdater8", program + "v8", "bin/KorvalisUpdater");
    result = Manager().ApplyUpdates(PlanOf({newer}), UpdateTrigger::Manual);
    EXPECT_FALSE(result.success);
    // The rollback renames the backup over the target, so the running updater's content is back
    // and passes the program check.
    EXPECT_EQ(ReadAll(exeDir / "KorvalisUpdater"), program);
    EXPECT_EQ(korvalis::platform::ProgramFileProblem(exeDir / "KorvalisUpdater"), "");
    // No temporary file from the replacement survives the failure.
    for (const auto& e : fs::directory_iterator(exeDir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    EXPECT_TRUE(
        log.Contains("Failed to update KorvalisUpdater in-process; continuing with existing helper."));
    EXPECT_TRUE(log.Contains("holds SHA-256"));
    ASSERT_TRUE(ReadInstalledVersions(v));
    // The version stays at 7.0.0 because the failed install is not recorded.
    EXPECT_EQ(v.versions[UPDATER], "7.0.0");
}

TEST_F(UpdateHandOffTest, AServiceThatIgnoresItsStopIsEndedAtItsTimeOut) {
    auto control = RegisterStandinSidecar();
    const int pid = StartStubbornSidecar(*control);
    ASSERT_GT(pid, 0);
    // The supervisor's own record names the process the service reports from.
    std::string error;
    // The record must match the live service by pid and by kernel start ticks. The next test shows
    // that a mismatch blocks any signal.
    auto main = control->MainProcess("KorvalisLHMService", &error);
    ASSERT_TRUE(main) << error;
    EXPECT_EQ(main->pid, pid);
    EXPECT_EQ(main->start.bootTicks, StartTicksOf(pid));
    auto process = korvalis::platform::ProcessHandle::Open(pid, &error);
    ASSERT_TRUE(process) << error;

    // The 300 ms stop timeout runs out because the service ignores its stop. The manager then
    // sends SIGTERM and, after the 200 ms grace, SIGKILL, and logs both steps.
    EXPECT_TRUE(
        Manager().StopServicesWithHeartbeat({"KorvalisLHMService"}, std::chrono::milliseconds(300), "LHM"));
    EXPECT_TRUE(process->Exited());
    int err = 0;
    auto q = control->Query("KorvalisLHMService", &err);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->state, korvalis::platform::ServiceState::Stopped);
    EXPECT_TRUE(log.Contains("Service KorvalisLHMService did not stop within 300 ms; terminating PID " +
                             std::to_string(pid)));
    EXPECT_TRUE(log.Contains("PID " + std::to_string(pid) +
                             " of service KorvalisLHMService outlived SIGTERM by 200 ms; sent SIGKILL"));
}

// In each case the supervisor's record points at something other than the running service. The
// manager must refuse to stop it, fail the apply with a reason, and signal nothing.
TEST_F(UpdateHandOffTest, AProcessThatIsNotTheServicesIsNeverSignalled) {
    auto control = RegisterStandinSidecar();
    options.serviceTimeout = std::chrono::milliseconds(300);
    WriteAll(exeDir / "lib.bin", "old library");
    auto lib = Component(DLLS, "2.0.0", "lib.bin", "new library", "bin/lib.bin");
    lib.mutable_install()->add_stop_services("KorvalisLHMService");

    // What now holds the pid the supervisor recorded.
    struct Case {
        const char* what;
        std::vector<std::string> argv;  // empty: the record is gone
        std::uint64_t startOffset;      // added to the holder's real start time
        std::string reason;
    };
    // Canonical, because the reason text names the resolved program path.
    const std::string sleep = fs::canonical("/bin/sleep").string();
    const std::vector<Case> cases = {
        {"another program, with a start time that fits",
         {"/bin/sleep", "30"},
         0,
         " runs " + sleep + ", not "},
        {"the service's program, started at another time",
         {(exeDir / "KorvalisLHMService").string(), "--plan-handle", "0", "--log",
          (data.Root() / "decoy").string()},
         1,
         " is not the one the service manager started: "},
        {"no record at all", {}, 0, "the built-in supervisor has no record of a process it started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new stubborn service for each case, killed at the end of the loop body.
        const int service = StartStubbornSidecar(*control);
        ASSERT_GT(service, 0);
        std::unique_ptr<korvalis::platform::ChildProcess> holder;
        if (c.argv.empty()) {
            fs::remove(ProcessRecord());
        } else {
            korvalis::platform::ChildProcess::Options spawn;
            spawn.argv = c.argv;
            // The hold keeps the copied sidecar program alive, and "sleep 30" lives long enough on
            // its own. Either way the holder is still running when the manager checks the record.
            spawn.env = {{"KORVALIS_STANDIN_HOLD_MS", "30000"}};
            std::string error;
            holder = korvalis::platform::ChildProcess::Spawn(spawn, &error);
            ASSERT_TRUE(holder) << error;
            // With startOffset 1 the recorded start time is one tick off, so only the start time
            // disagrees while the program is the service's own.
            ASSERT_TRUE(korvalis::platform::WriteFileAtomic(
                ProcessRecord(), "pid=" + std::to_string(holder->Pid()) + "\nstart_time=" +
                                     std::to_string(StartTicksOf(holder->Pid()) + c.startOffset) + "\n"));
        }

        auto result = Manager().ApplyUpdates(PlanOf({lib}), UpdateTrigger::Manual);
        EXPECT_FALSE(result.success);
        // rfind at position 0 checks that the message begins with this prefix. The next line
        // checks that it contains the case's reason.
        EXPECT_EQ(result.message.rfind("Failed to stop services for DLLS: ", 0), 0u) << result.message;
        EXPECT_NE(result.message.find(c.reason), std::string::npos) << result.message;
        ASSERT_FALSE(Events().empty());
        EXPECT_EQ(Events().back().message, result.message);
        // Nothing was signalled: the holder runs on, and so does the service that ignored its stop.
        if (holder) {
            EXPECT_TRUE(holder->IsRunning());
        }
        auto still = korvalis::platform::ProcessHandle::Open(service, nullptr);
        ASSERT_TRUE(still);
        EXPECT_FALSE(still->Exited());
        EXPECT_EQ(ReadAll(exeDir / "lib.bin"), "old library");
        InstalledVersions v;
        ASSERT_TRUE(ReadInstalledVersions(v));
        // DLLS stays unrecorded because its file was never replaced.
        EXPECT_EQ(v.versions.count(DLLS), 0u);
        KillAndWait(service);
    }
    // No case may reach the terminate path.
    EXPECT_FALSE(log.Contains("terminating PID"));
}

// Runs the program copied as KorvalisUpdater as the service. Start, start again, stop and stop
// again must all succeed.
TEST_F(UpdateHandOffTest, StopsAndStartsARealServiceThroughTheSupervisor) {
    auto control = korvalis::platform::CreateSupervisorServiceControl();
    InstallUpdater(Standin());
    int err = 0;
    ASSERT_TRUE(control->Install({"KorvalisLHMService", "Sensors", "test", exeDir / "KorvalisUpdater"}, &err))
        << err;
    options.serviceControlFactory = [] { return korvalis::platform::CreateSupervisorServiceControl(); };
    options.statusPoll = std::chrono::milliseconds(20);
    UpdateManager& m = Manager();
    ASSERT_TRUE(m.StartServicesWithHeartbeat({"KorvalisLHMService"}, std::chrono::seconds(20), "LHM"));
    auto q = control->Query("KorvalisLHMService", &err);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->state, korvalis::platform::ServiceState::Running);
    EXPECT_GT(q->pid, 0);
    // Starting a running service is a success without a second process.
    ASSERT_TRUE(m.StartServicesWithHeartbeat({"KorvalisLHMService"}, std::chrono::seconds(20), "LHM"));
    EXPECT_EQ(control->Query("KorvalisLHMService", &err)->pid, q->pid);
    ASSERT_TRUE(m.StopServicesWithHeartbeat({"KorvalisLHMService"}, std::chrono::seconds(20), "LHM"));
    q = control->Query("KorvalisLHMService", &err);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->state, korvalis::platform::ServiceState::Stopped);
    // Stopping a service that is already stopped also counts as success.
    EXPECT_TRUE(m.StopServicesWithHeartbeat({"KorvalisLHMService"}, std::chrono::seconds(20), "LHM"));
}

}  // namespace
}  // namespace Korvalis
