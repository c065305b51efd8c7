#include "platform/kept_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvalis::platform {
namespace {

namespace fs = std::filesystem;

class KeptFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kept_file_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Rewrites in place, as /proc and /sys files change under a kept descriptor.
    fs::path Write(const std::string& data) {
        std::ofstream(dir_ / "file", std::ios::binary | std::ios::trunc) << data;
        return dir_ / "file";
    }
    static std::string Pattern(std::size_t n) {
        std::string s(n, ' ');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
        return s;
    }
    fs::path dir_;
};

// The whole file up to the cap, and TooLarge (never a cut text passed as whole) beyond it, with
// either end rule and across the buffer's growth steps.
TEST_F(KeptFileTest, WholeFileOrTooLarge) {
    const struct {
        std::size_t size, cap;
        KeptReadStatus status;
    } cases[] = {
        {0, 64, KeptReadStatus::Ok},
        {10, 64, KeptReadStatus::Ok},
        {64, 64, KeptReadStatus::Ok},
        {65, 64, KeptReadStatus::TooLarge},
        {10000, 16384, KeptReadStatus::Ok},
        {16384, 16384, KeptReadStatus::Ok},
        {16385, 16384, KeptReadStatus::TooLarge},
        {3 << 20, 1 << 20, KeptReadStatus::TooLarge},
        {0, 0, KeptReadStatus::Ok},
        {1, 0, KeptReadStatus::TooLarge},
    };
    for (bool short_read_is_end : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.size << " bytes, cap " << c.cap << ", short read ends " << short_read_is_end);
            const std::string data = Pattern(c.size);
            KeptFile file(Write(data), c.cap, short_read_is_end);
            std::string buffer;
            const KeptRead r = file.Read(buffer);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.text, std::string_view(data).substr(0, c.cap));
        }
    }
}

// Kept open, the file is read again from its start: each read sees the current text, longer or
// shorter than before, also through a buffer an earlier, larger read left behind.
TEST_F(KeptFileTest, EachReadSeesTheCurrentText) {
    KeptFile file(Write("first value\n"), 4096);
    std::string buffer;
    EXPECT_EQ(file.Read(buffer).text, "first value\n");
    for (const std::string& text : {Pattern(3000), std::string("7\n"), std::string(), Pattern(4096)}) {
        Write(text);
        const KeptRead r = file.Read(buffer);
        EXPECT_TRUE(r.Ok());
        EXPECT_EQ(r.text, text);
    }
    KeptFile small(dir_ / "file", 10);
    EXPECT_EQ(small.Read(buffer).status, KeptReadStatus::TooLarge);
}

TEST_F(KeptFileTest, FailuresCarryTheirErrno) {
    KeptFile missing(dir_ / "later", 64);
    std::string buffer;
    KeptRead r = missing.Read(buffer);
    EXPECT_EQ(r.status, KeptReadStatus::Failed);
    EXPECT_EQ(r.error, ENOENT);
    // Opened on the next use once it exists.
    std::ofstream(dir_ / "later") << "42";
    EXPECT_EQ(missing.Read(buffer).text, "42");

    const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    r = ReadFromStart(dir_fd, buffer, 64);
    EXPECT_EQ(r.status, KeptReadStatus::Failed);
    EXPECT_EQ(r.error, EISDIR);
    ::close(dir_fd);
}

// The kernel's own files, rendered in one go: the short read ends them.
TEST_F(KeptFileTest, ProcFilesOfThisProcess) {
    std::string buffer;
    KeptFile stat("/proc/self/stat", 4096, true);
    const KeptRead r = stat.Read(buffer);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.text.substr(0, r.text.find(' ')), std::to_string(::getpid()));
    KeptFile status("/proc/self/status", 1 << 16, true);
    const KeptRead s = status.Read(buffer);
    ASSERT_TRUE(s.Ok());
    EXPECT_NE(s.text.find("\nVmRSS:"), std::string_view::npos);
    EXPECT_EQ(s.text.back(), '\n');
}

}  // namespace
}  // namespace korvalis::platform
