/*
 * Death tests that arm crash protection in a child process and crash it with a null read, an
 * escaping exception, an abort or a raised SIGFPE. The parent then reads the crash log and dump
 * files left in a shared temporary folder. Each test checks the exit code or killing signal, the
 * report lines and the dump name, and the first one also checks the dump's contents and owner-only
 * mode. A last test checks the formatting helpers, dump naming when two dumps share a second, and
 * the lock-free local time.
 */
#include "crash_protection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/crash_report.h"
#include "platform/thread_name.h"
#include "service_helpers.h"

namespace {
namespace fs = std::filesystem;

// Death tests re-run the test in a child process; the folder is shared through the environment.
fs::path CrashDir() {
    // The parent creates the folder and sets the variable, and the re-run child inherits the
    // environment. Both therefore use the same folder.
    if (const char* d = std::getenv("KORVALIS_CRASH_TEST_DIR")) return d;
    char tmpl[] = "/tmp/crash_test_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return {};
    ::setenv("KORVALIS_CRASH_TEST_DIR", tmpl, 1);
    return tmpl;
}

void Arm(const fs::path& dir) {
    // The dump folder is made owner-only before arming, the way the header asks of callers.
    fs::create_directories(dir / "crash-dumps");
    ::chmod((dir / "crash-dumps").c_str(), 0700);
    // Preparation runs before the handlers are installed, so the alternate stack exists when one
    // runs. The folder and log are set last but still before any crash.
    InstallCrashProtection();
    RegisterCrashHandlers();
    SetCrashDumpFolder(dir / "crash-dumps");
    SetCrashLogFile(dir / "korvalis_crash.log");
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Dumps(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "crash-dumps", ec))
        out.push_back(e.path().filename().string());
    return out;
}

class CrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The threadsafe style re-runs the test in the child, which is why CrashDir shares the
        // folder through the environment.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dir_ = CrashDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        fs::remove_all(dir_);
        ::unsetenv("KORVALIS_CRASH_TEST_DIR");
    }
    fs::path dir_;
};

// Volatile keeps the compiler from treating the read as a known null dereference. Noinline keeps
// ReadNull as its own frame.
volatile std::uintptr_t g_null_address = 0;

[[gnu::noinline]] void ReadNull() {
    volatile int* p = reinterpret_cast<volatile int*>(g_null_address);
    int v = *p;
    (void)v;
}

TEST_F(CrashTest, SegmentationFaultLeavesReportAndDump) {
    EXPECT_EXIT(
        {
            Arm(dir_);
            ReadNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    auto dumps = Dumps(dir_);
    ASSERT_EQ(dumps.size(), 1u);
    // A fault dump's name has no reason suffix: only the day-first date and the time to the
    // second.
    EXPECT_TRUE(std::regex_match(dumps[0], std::regex(R"(korvalis_crash_\d{8}_\d{6}\.dmp)"))) << dumps[0];
    std::string log = ReadAll(dir_ / "korvalis_crash.log");
    EXPECT_NE(log.find("] FATAL CRASH DETECTED!\n"), std::string::npos);
    // The SIGSEGV line is followed by the read-or-write access and the unpadded fault address,
    // here 0x0.
    EXPECT_NE(log.find("Signal: 11 (SIGSEGV - Memory access error)\n  Read at address: 0x0\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("=== STACK TRACE ===\nFrame 0: 0x"), std::string::npos);
    EXPECT_NE(log.find("Crash dump created: " + (dir_ / "crash-dumps" / dumps[0]).string()),
              std::string::npos);
    std::string dump = ReadAll(dir_ / "crash-dumps" / dumps[0]);
    EXPECT_NE(dump.find("signal: 11\n"), std::string::npos);
    EXPECT_NE(dump.find("fault_address: 0x0\n"), std::string::npos);
    EXPECT_NE(dump.find("frames:\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "crash-dumps" / dumps[0]).c_str(), &st), 0);
    // No group or other permission bits may be set on the dump.
    EXPECT_EQ(st.st_mode & 0077, 0u);  // owner-only
}

TEST_F(CrashTest, DumpNamesTheThreadThatCrashed) {
    EXPECT_EXIT(
        {
            Arm(dir_);
            korvalis::platform::NamedThread("kv-crash-test", ReadNull).join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    auto dumps = Dumps(dir_);
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dump = ReadAll(dir_ / "crash-dumps" / dumps[0]);
    // The dump names the crashing thread by its numeric id and the name it was given.
    EXPECT_TRUE(std::regex_search(dump, std::regex(R"(\nthread: \d+ kv-crash-test\n)"))) << dump;
}

TEST_F(CrashTest, TerminateWithExceptionExitsFour) {
    EXPECT_EXIT(
        {
            Arm(dir_);
            std::thread([] { throw std::runtime_error("boom in a thread"); }).join();
        },
        ::testing::ExitedWithCode(kTerminateExitCode), "");
    std::string log = ReadAll(dir_ / "korvalis_crash.log");
    EXPECT_NE(
        log.find("] TERMINATE HANDLER CALLED - Unhandled C++ exception!\nException: boom in a thread\n"),
        std::string::npos)
        << log;
    auto dumps = Dumps(dir_);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_NE(dumps[0].find("_terminate.dmp"), std::string::npos);
}

TEST_F(CrashTest, AbortExitsThree) {
    EXPECT_EXIT(
        {
            Arm(dir_);
            std::abort();
        },
        ::testing::ExitedWithCode(kAbortExitCode), "");
    EXPECT_NE(ReadAll(dir_ / "korvalis_crash.log")
                  .find("] [ABORT] SIGABRT intercepted; generating minidump before exit\n"),
              std::string::npos);
    auto dumps = Dumps(dir_);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_NE(dumps[0].find("_abort.dmp"), std::string::npos);
}

TEST_F(CrashTest, CrashWhileStoppingStillLeavesATraceAndFails) {
    EXPECT_EXIT(
        {
            Arm(dir_);
            g_shutdownRequested = true;
            std::raise(SIGFPE);
        },
        ::testing::KilledBySignal(SIGFPE), "");
    std::string log = ReadAll(dir_ / "korvalis_crash.log");
    EXPECT_NE(log.find("Signal: 8 (SIGFPE"), std::string::npos);
    EXPECT_NE(log.find("while the service was stopping"), std::string::npos);
    EXPECT_EQ(Dumps(dir_).size(), 1u);
}

TEST_F(CrashTest, NoCrashLogWhenNoneIsChosen) {
    EXPECT_EXIT(
        {
            Arm(dir_);
            SetCrashLogFile({});
            std::abort();
        },
        ::testing::ExitedWithCode(kAbortExitCode), "");
    EXPECT_FALSE(fs::exists(dir_ / "korvalis_crash.log") && fs::file_size(dir_ / "korvalis_crash.log") > 0);
    EXPECT_EQ(Dumps(dir_).size(), 1u);
}

TEST(CrashReport, SafeFormattingAndDumpNames) {
    namespace crash = korvalis::platform::crash;
    crash::SafeBuffer b;
    // Dec keeps the sign. Plain Hex is lowercase without padding. Hex with 16 and true is 16
    // uppercase, zero-padded digits, and Pad2 pads to two digits.
    b.Dec(-42).Append(" ").Hex(0xC0FFEE).Append(" ").Hex(0xAB, 16, true).Append(" ").Pad2(7);
    EXPECT_EQ(std::string(b.data(), b.size()), "-42 c0ffee 00000000000000AB 07");
    crash::CivilTime t{2025, 10, 17, 14, 3, 48, 51};
    crash::SafeBuffer ts;
    crash::AppendLogTimestamp(ts, t);
    // The log timestamp is day-first, with milliseconds after a dot.
    EXPECT_EQ(std::string(ts.data()), "17.10.2025 14:03:48.051");

    char tmpl[] = "/tmp/dump_names_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    char path[512];
    int a = crash::CreateDumpFile(tmpl, "abort", t, path, sizeof(path));
    ASSERT_GE(a, 0);
    EXPECT_EQ(fs::path(path).filename(), "korvalis_crash_17102025_140348_abort.dmp");
    // A second dump in the same second for the same reason gets the process id added, so the first
    // file is not overwritten.
    int c = crash::CreateDumpFile(tmpl, "abort", t, path, sizeof(path));  // same second: pid name
    ASSERT_GE(c, 0);
    EXPECT_EQ(fs::path(path).filename(),
              "korvalis_crash_17102025_140348_abort_" + std::to_string(::getpid()) + ".dmp");
    ::close(a);
    ::close(c);
    fs::remove_all(tmpl);

    // Lock-free local time agrees with the C library.
    crash::RefreshTimeZone();
    auto now = crash::LocalNow();
    std::time_t tt = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    // Only year through hour are compared, which leaves the test some room against the clock
    // moving between the two reads.
    EXPECT_EQ(now.year, tm.tm_year + 1900);
    EXPECT_EQ(now.month, tm.tm_mon + 1);
    EXPECT_EQ(now.day, tm.tm_mday);
    EXPECT_EQ(now.hour, tm.tm_hour);
}

}  // namespace
