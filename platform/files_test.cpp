/*
 * Tests the file primitives, each in a fresh scratch folder that the fixture makes before every
 * test and removes after it. Its Write helper plants inputs, and FileCount checks that no
 * temporary file was left beside a target. The cases cover refusing oversized files, prefix block
 * reads, whole-line appends from four threads, and an atomic replace that fails inside a forked
 * child held to a file-size limit.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace korvalis::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and the test name keep parallel runs and separate tests from sharing or deleting
        // each other's folder.
        dir_ = fs::temp_directory_path() / ("files_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever a crashed earlier run left, so FileCount starts at zero.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path Write(const std::string& name, const std::string& data) {
        std::ofstream(dir_ / name, std::ios::binary) << data;
        return dir_ / name;
    }
    std::size_t FileCount() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
        return n;
    }
    fs::path dir_;
};

TEST_F(FilesTest, BoundedReadNeverPassesACutFileAsWhole) {
    // Sizes sit at the cap and one past it: 16 bytes under a cap of 16 pass whole, 17 are refused
    // with EFBIG, and an empty file still yields a value.
    struct Case {
        std::size_t size;
        std::size_t cap;
        bool whole;
    } cases[] = {
        {0, 16, true}, {16, 16, true}, {17, 16, false}, {100000, 16384, false}, {16384, 16384, true}};
    for (const auto& c : cases) {
        auto path = Write("f", std::string(c.size, 'x'));
        FileError error;
        auto text = ReadFileBounded(path, c.cap, &error);
        EXPECT_EQ(text.has_value(), c.whole) << c.size << "/" << c.cap;
        if (c.whole) {
            EXPECT_EQ(text->size(), c.size);
        } else {
            EXPECT_EQ(error.code, EFBIG);
            auto prefix = ReadFilePrefix(path, c.cap);
            ASSERT_TRUE(prefix.has_value());
            EXPECT_EQ(prefix->size(), c.cap);
        }
    }
    FileError missing;
    EXPECT_FALSE(ReadFileBounded(dir_ / "none", 16, &missing));
    EXPECT_EQ(missing.code, ENOENT);
    // procfs files report size 0 and are read to their end.
    auto stat = ReadFileBounded("/proc/self/stat", 4096);
    ASSERT_TRUE(stat.has_value());
    EXPECT_FALSE(stat->empty());
}

TEST_F(FilesTest, BlockReadsHandOverThePrefixInOrderAndStopOnRequest) {
    std::string data(200000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 65536-byte first block, so a
    // block handed over shifted or out of order changes the string.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    const auto path = Write("blocks", data);
    // Stopping after one block yields 65536 bytes here. With a cap of 70000 and a stop after two
    // blocks, the second block is cut to 4464 bytes. A cap of 0 passes nothing but still returns
    // true.
    struct Case {
        std::uint64_t cap;
        std::size_t stop_after_blocks;  // 0: never stop
        std::size_t expect_bytes;
    } cases[] = {
        {1u << 30, 0, data.size()}, {1000, 0, 1000}, {0, 0, 0}, {1u << 30, 1, 65536}, {70000, 2, 70000},
    };
    for (const auto& c : cases) {
        std::string got;
        std::size_t blocks = 0;
        EXPECT_TRUE(ReadFileBlocks(path, c.cap, [&](const unsigned char* p, std::size_t n) {
            got.append(reinterpret_cast<const char*>(p), n);
            return c.stop_after_blocks == 0 || ++blocks < c.stop_after_blocks;
        })) << c.cap;
        EXPECT_EQ(got, data.substr(0, c.expect_bytes)) << c.cap << "/" << c.stop_after_blocks;
    }
    FileError missing;
    int calls = 0;
    EXPECT_FALSE(ReadFileBlocks(
        dir_ / "none", 16, [&](const unsigned char*, std::size_t) { return ++calls > 0; }, &missing));
    EXPECT_EQ(missing.code, ENOENT);
    EXPECT_EQ(calls, 0);
}

TEST_F(FilesTest, ConcurrentAppendsKeepEveryLineWhole) {
    const auto path = dir_ / "log";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string line = std::string(200, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(AppendToFile(path, line));
        });
    }
    for (auto& th : threads) th.join();
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        ASSERT_EQ(line.size(), 200u);
        // A line shorter than 200 bytes, or one that mixes letters, would show one append split by
        // another; 4 × 200 appends give 800 lines.
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    }
    EXPECT_EQ(lines, 800);
    FileError error;
    EXPECT_FALSE(AppendToFile(dir_ / "no" / "such" / "folder", "x", &error));
    EXPECT_EQ(error.code, ENOENT);
}

// A write that fails half way (the file-size limit stands in for a full disk) reports failure,
// keeps the old file and leaves no temporary behind.
TEST_F(FilesTest, AtomicWriteFailureKeepsTheOldFile) {
    const auto path = Write("settings", "old contents\n");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        FileError error;
        bool ok = WriteFileAtomic(path, std::string(100000, 'n'), &error);
        ::_exit(!ok && error.code == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFileBounded(path).value_or(""), "old contents\n");
    EXPECT_EQ(FileCount(), 1u);

    FileError error;
    EXPECT_FALSE(WriteFileAtomic(dir_ / "missing" / "file", "x", &error));
    EXPECT_NE(error.code, 0);
    ASSERT_TRUE(WriteFileAtomic(path, "new\n"));
    EXPECT_EQ(ReadFileBounded(path).value_or(""), "new\n");
    EXPECT_EQ(FileCount(), 1u);
}

}  // namespace
}  // namespace korvalis::platform
