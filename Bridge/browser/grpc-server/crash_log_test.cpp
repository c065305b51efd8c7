/*
 * Tests the crash record against a per-test temporary folder: the stamped line and its echo,
 * appending with exception text, a folder path that is really a file, and where the default folder
 * lies.
 */
#include "crash_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace korvalis::service {
namespace {

namespace fs = std::filesystem;

class CrashLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and separate tests apart. The folder
        // is removed first so that a file left by an earlier run cannot add lines.
        dir_ = fs::temp_directory_path() / ("korvalis-crash-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Reads the crash log under dir_ line by line; a missing file gives no lines.
    std::vector<std::string> Lines() {
        std::ifstream in(dir_ / kCrashLogFileName);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path dir_;
};

TEST_F(CrashLogTest, WritesStampedLineAndEcho) {
    std::ostringstream err;
    EXPECT_TRUE(WriteCrashInfo(dir_ / "log", "Failed to initialize hardware monitor", nullptr, err));
    // The write went to the "log" subfolder, so dir_ is pointed there for Lines.
    dir_ /= "log";  // the folder is created when missing
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] Failed to initialize hardware monitor)")))
        << lines[0];
    EXPECT_EQ(err.str(), "[CRASH] Failed to initialize hardware monitor\n");
}

TEST_F(CrashLogTest, ExceptionTextAndAppending) {
    std::ostringstream err;
    std::runtime_error boom("boom");
    WriteCrashInfo(dir_, "first", nullptr, err);
    WriteCrashInfo(dir_, "Exception during hardware monitor initialization", &boom, err);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] first"), std::string::npos);
    EXPECT_NE(lines[1].find("] Exception during hardware monitor initialization - Exception: boom"),
              std::string::npos);
    EXPECT_NE(err.str().find("[CRASH] Exception during hardware monitor initialization - Exception: boom\n"),
              std::string::npos);
}

TEST_F(CrashLogTest, UnwritableFolderStillEchoes) {
    fs::create_directories(dir_);
    // A plain file at the folder's path makes creating the folder or appending fail. The call then
    // returns false while the echo still arrives.
    std::ofstream(dir_ / "file") << "x";  // a file where the folder should be
    std::ostringstream err;
    EXPECT_FALSE(WriteCrashInfo(dir_ / "file", "msg", nullptr, err));
    EXPECT_EQ(err.str(), "[CRASH] msg\n");
}

// Needs no fixture: it checks that the default folder is absolute and is not the working
// directory.
TEST(CrashLogFolder, IsTheProgramsLogFolderNotTheWorkingDirectory) {
    auto folder = CrashLogFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_NE(fs::weakly_canonical(folder), fs::weakly_canonical(fs::current_path()));
}

}  // namespace
}  // namespace korvalis::service
