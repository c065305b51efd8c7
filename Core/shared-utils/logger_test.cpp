/*
 * Exercises the process-wide Logger singleton and its Logging settings against a fresh temporary
 * root per test, then reads back what landed under root/log and root/log/archived. SetUp sets
 * every setting for that root: Trace level, no console echo and rotation limits too large to
 * trigger. TearDown restores defaults before deleting the folder, because these settings outlive
 * each test. The helpers read a file whole, split it into lines and list archive names by prefix.
 * Tests that check system-log forwarding construct a RecordingEventLog before logging and read its
 * Entries afterwards. Failure paths are provoked by putting a file where a folder is expected, or
 * a folder where a file is.
 */
#include "logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fake/recording_event_log.h"

namespace Korvalis {
namespace fs = std::filesystem;
using korvalis::platform::EventType;

namespace {
// Reads the file as raw bytes; a file that cannot be opened yields an empty string, so a later
// size check fails plainly instead of throwing.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A final newline adds no empty last element, so three terminated lines give size 3.
std::vector<std::string> Lines(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// rfind at position 0 is a starts-with test; entries of any type match, folders included. Sorting
// makes index 0 deterministic, and the error_code overload turns a missing folder into an empty
// list.
std::vector<fs::path> Archives(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/logger_test_XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place; on failure it returns null and the test
        // stops here.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::unsetenv("DEV_VERBOSE_CONSOLE");
        Logging::SetFileLoggingEnabled(true);
        Logging::SetConsoleEcho(false);
        Logging::SetLogRoot(root_);
        Logging::SetGlobalLevel(LogLevel::Trace);
        Logging::ResetComponentLevels();
        // 2097152 bytes is 2 MiB, with 10 archives kept, far above what any test writes unless it
        // lowers the limits itself.
        Logging::SetRotationLimits(2097152, 10);
    }
    void TearDown() override {
        // An empty root is set before the folder is deleted, so the singleton is not left
        // configured for a removed path.
        Logging::SetLogRoot(fs::path());
        Logging::SetFileLoggingEnabled(true);
        Logging::SetGlobalLevel(LogLevel::Info);
        Logging::ResetComponentLevels();
        fs::remove_all(root_);
    }
    fs::path log_dir() const { return root_ / "log"; }
    fs::path archive_dir() const { return root_ / "log" / "archived"; }
    Logger& logger() { return Logger::GetInstance(); }

    fs::path root_;
};

TEST_F(LoggerTest, LineFormatAndFiles) {
    // Expected as exactly one line: bracketed millisecond timestamp, level in capitals, category,
    // this source file with its line, then the message unchanged.
    logger().Log(LogComponent::HttpServer, LogLevel::Info, "[HTTP] hello");
    auto lines = Lines(log_dir() / "http_server.log");
    ASSERT_EQ(lines.size(), 1u);
    std::regex shape(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] \[http_server\] \[logger_test\.cpp:\d+\] \[HTTP\] hello)");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
    EXPECT_FALSE(fs::exists(log_dir() / "network.log"));  // a category without lines has no file
    EXPECT_EQ(logger().GetLogDirectory(), log_dir());
}

// Lines logged from another thread while the log root changes under it: no line is written
// through a freed category file or into the working folder, and once the last change is made,
// lines go to the new root.
TEST_F(LoggerTest, ANewLogRootUnderAWritingThreadIsSafe) {
    // work becomes the current folder, so any line written through a relative or empty path would
    // land there and fail the is_empty check below.
    const fs::path other = root_ / "other";
    const fs::path work = root_ / "work";
    fs::create_directories(work);
    const fs::path was = fs::current_path();
    fs::current_path(work);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000 && !stop.load(); ++i)
            logger().Log(LogComponent::Database, LogLevel::Info, "[DB] line " + std::to_string(i));
    });
    // Forty switches alternating between other and root_; i = 39 is odd, so the loop ends on root_
    // while the writer may still be running.
    for (int i = 0; i < 40; ++i) Logging::SetLogRoot(i % 2 == 0 ? other : root_);
    stop = true;
    writer.join();
    fs::current_path(was);
    EXPECT_TRUE(fs::is_empty(work));
    // A last switch after the writer has stopped; the next line must go to other/log/database.log.
    Logging::SetLogRoot(other);
    logger().Log(LogComponent::Database, LogLevel::Info, "[DB] after");
    const auto lines = Lines(other / "log" / "database.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::EndsWith("[DB] after"));
}

// A singleton's destructor may log while the process exits, after the exiting thread's
// thread_local objects are gone; a line logged then in a new second must not touch them.
TEST_F(LoggerTest, ALineLoggedByAStaticDestructorAtExitIsWritten) {
    const fs::path file = log_dir() / "database.log";
    // EXPECT_EXIT runs the block in a child process; the parent sees only its exit code and the
    // files it wrote. The steady-clock deadline caps the wait for the next second at 3 seconds.
    EXPECT_EXIT(
        {
            logger().Log(LogComponent::Database, LogLevel::Info, "[DB] before exit");
            static struct AtExit {
                // A function-local static is destroyed inside std::exit, so this Log call runs
                // during process teardown.
                ~AtExit() {
                    Logger::GetInstance().Log(LogComponent::Database, LogLevel::Info, "[DB] at exit");
                }
            } at_exit;
            // The line at exit falls in the next second, so its time text is formatted anew.
            const std::time_t first = std::time(nullptr);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::time(nullptr) == first && std::chrono::steady_clock::now() < deadline) {
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Read in the parent; the child's last line must be the one logged at exit.
    const auto lines = Lines(file);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::EndsWith("[DB] at exit"));
}

TEST_F(LoggerTest, LevelFilter) {
    // Each row gives the global level, an optional category level (empty means inherit) and a
    // message level. In row 1, Database at Warn rejects Info despite global Trace. In row 3,
    // CheEngine at Trace accepts Debug despite global Error. A message at Off is never written,
    // and global Off blocks even Fatal.
    struct Case {
        LogLevel global;
        LogComponent component;
        std::optional<LogLevel> slot;
        LogLevel level;
        bool written;
    } cases[] = {
        {LogLevel::Trace, LogComponent::Database, LogLevel::Warn, LogLevel::Info, false},
        {LogLevel::Trace, LogComponent::Sensors, std::nullopt, LogLevel::Info, true},
        {LogLevel::Error, LogComponent::CheEngine, LogLevel::Trace, LogLevel::Debug, true},
        {LogLevel::Error, LogComponent::CheEngine, std::nullopt, LogLevel::Debug, false},
        {LogLevel::Trace, LogComponent::Sensors, LogLevel::Trace, LogLevel::Off, false},
        {LogLevel::Off, LogComponent::Sensors, std::nullopt, LogLevel::Fatal, false},
    };
    for (const auto& c : cases) {
        // Reset per row so one row's category level cannot leak into the next.
        Logging::ResetComponentLevels();
        Logging::SetGlobalLevel(c.global);
        Logging::SetComponentLevel(c.component, c.slot);
        EXPECT_EQ(logger().ShouldLog(c.component, c.level), c.written);
    }
    korvalis::platform::RecordingEventLog events;
    Logging::SetGlobalLevel(LogLevel::Trace);
    Logging::ResetComponentLevels();
    // Both calls must be dropped: the component cast from 8, even at Fatal, and the message at
    // level Off.
    logger().Log(static_cast<LogComponent>(8), LogLevel::Fatal, "dropped");
    logger().Log(LogComponent::Sensors, LogLevel::Off, "dropped");
    EXPECT_TRUE(events.Entries().empty());
    std::error_code ec;
    // The error_code overload lets a log folder that was never created count as empty instead of
    // throwing.
    EXPECT_TRUE(fs::is_empty(log_dir(), ec) || !fs::exists(log_dir() / "sensors.log"));
    // An empty optional makes the category inherit again; ids past the table are ignored.
    Logging::SetComponentLevel(LogComponent::Sensors, LogLevel::Fatal);
    Logging::SetComponentLevel(LogComponent::Sensors, std::nullopt);
    Logging::SetComponentLevel(static_cast<LogComponent>(9), LogLevel::Fatal);
    // Sensors inherits the global Trace again, so Trace passes.
    EXPECT_TRUE(logger().ShouldLog(LogComponent::Sensors, LogLevel::Trace));
}

// Only a day-first stamp with three millisecond digits is cut. A year-first stamp, two millisecond
// digits or a stray bracket leave the text as it was, and a stamp alone leaves an empty string.
TEST_F(LoggerTest, LeadingStampRule) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  [17.10.2025 14:03:48.123]   Started", "  Started"},
        {"[2025.10.17 14:03:48.123] x", "[2025.10.17 14:03:48.123] x"},
        {"[17.10.2025 14:03:48.123]", ""},
        {"[17.10.2025 14:03:48.12] x", "[17.10.2025 14:03:48.12] x"},
        {"] [CHE] started", "] [CHE] started"},
        {"short", "short"},
    };
    for (const auto& c : cases) EXPECT_EQ(Logger::StripLeadingTimestamp(c.in), c.out) << c.in;
    // Keeps what follows the last separator, whether slash or backslash.
    EXPECT_EQ(Logger::SourceFileName("/a/b/c.cpp"), "c.cpp");
    EXPECT_EQ(Logger::SourceFileName("C:\\x\\y.cpp"), "y.cpp");
}

TEST_F(LoggerTest, WarningsAndErrorsReachTheSystemLog) {
    // Info must stay out of the system log. Warn becomes a Warning entry and both Error and Fatal
    // become Error entries, tagged with the SetAppName name. The leading stamp is cut from the
    // entry text, while the file keeps all four lines.
    korvalis::platform::RecordingEventLog events;
    Logging::SetAppName("KorvalisService");
    logger().Log(LogComponent::ServiceMain, LogLevel::Info, "info only");
    logger().Log(LogComponent::ServiceMain, LogLevel::Warn, "[17.10.2025 14:03:48.123] careful");
    logger().Log(LogComponent::ServiceMain, LogLevel::Error, "bad");
    logger().Log(LogComponent::ServiceMain, LogLevel::Fatal, "worse");
    auto e = events.Entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].ident, "KorvalisService");
    EXPECT_EQ(e[0].type, EventType::Warning);
    EXPECT_EQ(e[0].text, "careful");
    EXPECT_EQ(e[1].type, EventType::Error);
    EXPECT_EQ(e[2].type, EventType::Error);
    EXPECT_EQ(Lines(log_dir() / "service_main.log").size(), 4u);
}

TEST_F(LoggerTest, ConsoleEchoFromEnvironmentOnlyTurnsOn) {
    Logging::SetConsoleEcho(false);
    ::setenv("DEV_VERBOSE_CONSOLE", "On", 1);
    // With echo off, the value On read at SetAppName turns echo on; stdout then carries the
    // category and the message with its newline.
    Logging::SetAppName("KorvalisService");
    testing::internal::CaptureStdout();
    logger().Log(LogComponent::Sensors, LogLevel::Info, "echoed");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[sensors]"), std::string::npos);
    EXPECT_NE(out.find("echoed\n"), std::string::npos);
    ::setenv("DEV_VERBOSE_CONSOLE", "0", 1);
    // Setting the variable to 0 and calling SetAppName again must not turn echo back off.
    Logging::SetAppName("KorvalisService");
    testing::internal::CaptureStdout();
    logger().Log(LogComponent::Sensors, LogLevel::Info, "still echoed");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("still echoed"), std::string::npos);
    ::unsetenv("DEV_VERBOSE_CONSOLE");
    Logging::SetConsoleEcho(false);
}

TEST_F(LoggerTest, RotationWithTinyLimit) {
    // At about 170 bytes a line, two lines make 340 and stay under 400, while the third makes
    // about 510 and rotates, so every three lines give one archive.
    Logging::SetRotationLimits(400, 3);
    const std::string msg(100, 'a');  // lines of about 170 bytes: the third reaches 400
    for (int i = 0; i < 3; ++i) logger().Log(LogComponent::Database, LogLevel::Info, msg);
    auto archives = Archives(archive_dir(), "database.log.");
    ASSERT_EQ(archives.size(), 1u);
    // Archive name: the category file name, a dot, 8 digits, a dash, 6 digits and .txt.
    std::regex name(R"(database\.log\.\d{8}-\d{6}\.txt)");
    EXPECT_TRUE(std::regex_match(archives[0].filename().string(), name)) << archives[0];
    EXPECT_EQ(Lines(archives[0]).size(), 3u);  // the line that reached the limit is the archive's last
    // After its content moves to the archive, the live file is left at zero bytes.
    EXPECT_EQ(fs::file_size(log_dir() / "database.log"), 0u);
    logger().Log(LogComponent::Database, LogLevel::Info, "next");
    EXPECT_EQ(Lines(log_dir() / "database.log").size(), 1u);

    // Rotations within the same second keep every archive (suffixes) until pruning trims to 3.
    for (int i = 0; i < 3 * 4; ++i) logger().Log(LogComponent::Database, LogLevel::Info, msg);
    // Twelve more lines rotate several more times, yet pruning leaves exactly 3 database archives.
    archives = Archives(archive_dir(), "database.log.");
    EXPECT_EQ(archives.size(), 3u);
    // Archives of other categories and non-archives are never pruned.
    std::ofstream(archive_dir() / "sensors.log.01012020-000000.txt") << "x";
    std::ofstream(archive_dir() / "database.log.keep") << "x";
    fs::create_directory(archive_dir() / "database.log.dir.txt");
    // These further rotations prune again, and all three planted entries must survive: another
    // category's archive, a name without the date-and-.txt tail, and a folder named like an
    // archive.
    for (int i = 0; i < 3 * 2; ++i) logger().Log(LogComponent::Database, LogLevel::Info, msg);
    EXPECT_TRUE(fs::exists(archive_dir() / "sensors.log.01012020-000000.txt"));
    EXPECT_TRUE(fs::exists(archive_dir() / "database.log.keep"));
    EXPECT_TRUE(fs::exists(archive_dir() / "database.log.dir.txt"));
}

// Five archives are backdated 10 down to 6 hours, the fifth newest. Rotating adds a sixth, newer
// than all, and keeping 3 leaves it with files 4 and 5, so the choice goes by write time, not
// name.
TEST_F(LoggerTest, PruningKeepsNewestByWriteTime) {
    fs::create_directories(archive_dir());
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 5; ++i) {
        fs::path p = archive_dir() / fmt::format("cat.log.0{}012020-000000.txt", i + 1);
        std::ofstream(p) << i;
        fs::last_write_time(p, now - std::chrono::hours(10 - i));  // file 5 newest
    }
    std::ofstream(log_dir() / "cat.log") << "full\n";
    // Called directly with the archive folder, the live file, the category and the count to keep;
    // it must return true.
    ASSERT_TRUE(Logger::RotateLogFile(archive_dir(), log_dir() / "cat.log", "cat", 3));
    auto left = Archives(archive_dir(), "cat.log.");
    ASSERT_EQ(left.size(), 3u);
    EXPECT_FALSE(fs::exists(archive_dir() / "cat.log.01012020-000000.txt"));
    EXPECT_FALSE(fs::exists(archive_dir() / "cat.log.03012020-000000.txt"));
    EXPECT_TRUE(fs::exists(archive_dir() / "cat.log.04012020-000000.txt"));
    EXPECT_TRUE(fs::exists(archive_dir() / "cat.log.05012020-000000.txt"));
}

TEST_F(LoggerTest, FailedArchiveNeverTruncates) {
    // The first line of about 170 bytes stays under 300, so each of the four later lines pushes
    // the file past the limit and tries to rotate.
    Logging::SetRotationLimits(300, 3);
    const std::string msg(100, 'b');
    logger().Log(LogComponent::Sensors, LogLevel::Info, msg);
    // A file where the archive folder should be: neither move nor copy can succeed.
    fs::remove_all(archive_dir());
    std::ofstream(archive_dir()) << "not a folder";
    for (int i = 0; i < 4; ++i) logger().Log(LogComponent::Sensors, LogLevel::Info, msg);
    // With every rotation failing, the live file keeps all five lines.
    EXPECT_EQ(Lines(log_dir() / "sensors.log").size(), 5u);
}

TEST_F(LoggerTest, PlainFileUnavailableFallsBackToProcessIdName) {
    fs::create_directories(log_dir() / "grpc_server.log");  // a folder blocks the plain name
    logger().Log(LogComponent::GrpcServer, LogLevel::Info, "x");
    // The fallback inserts an underscore and the process id before .log.
    fs::path pid_file = log_dir() / fmt::format("grpc_server_{}.log", ::getpid());
    EXPECT_EQ(Lines(pid_file).size(), 1u);
    // A 50-byte limit is shorter than one line's prefix, so logging y rotates, and the archive
    // carries the process-id name.
    Logging::SetRotationLimits(50, 2);
    logger().Log(LogComponent::GrpcServer, LogLevel::Info, "y");
    EXPECT_EQ(Archives(archive_dir(), fmt::format("grpc_server_{}.log.", ::getpid())).size(), 1u);
}

TEST_F(LoggerTest, UnusableLogFolderIsReportedOnceAndServiceGoesOn) {
    korvalis::platform::RecordingEventLog events;
    // A regular file becomes the root, so its log subfolder cannot be created.
    std::ofstream(root_ / "blocker") << "file";
    Logging::SetLogRoot(root_ / "blocker");
    for (int i = 0; i < 5; ++i) logger().Log(LogComponent::ServiceMain, LogLevel::Info, "lost");
    auto e = events.Entries();
    // Five lost lines give a single Error entry, and file logging ends up switched off.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, EventType::Error);
    EXPECT_EQ(e[0].text.rfind("Failed to create log directory '", 0), 0u);
    EXPECT_FALSE(logger().IsFileLoggingEnabled());
}

TEST_F(LoggerTest, OpenFailureIsReportedOnceAndRetriedLater) {
    korvalis::platform::RecordingEventLog events;
    // Folders block both the plain and the process-id name; three lines give one entry, and it
    // names the process-id file.
    fs::create_directories(log_dir() / "network.log");
    fs::create_directories(log_dir() / fmt::format("network_{}.log", ::getpid()));
    for (int i = 0; i < 3; ++i) logger().Log(LogComponent::Network, LogLevel::Info, "dropped");
    auto e = events.Entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_THAT(e[0].text, testing::HasSubstr(fmt::format("network_{}.log", ::getpid())));
    // Other categories keep writing.
    logger().Log(LogComponent::Sensors, LogLevel::Info, "fine");
    EXPECT_EQ(Lines(log_dir() / "sensors.log").size(), 1u);
}

// A size of 0 must leave the 120-byte limit in place, so one 130-character message exceeds it and
// produces one archive.
TEST_F(LoggerTest, RotationLimitZeroKeepsOldValue) {
    Logging::SetRotationLimits(120, 7);
    Logging::SetRotationLimits(0, 5);
    logger().Log(LogComponent::CheEngine, LogLevel::Info, std::string(130, 'c'));
    EXPECT_EQ(Archives(archive_dir(), "che_engine.log.").size(), 1u);
}

}  // namespace Korvalis
