/*
 * Tests the file replacement watch against a real folder under the system temp directory, named by
 * process id so parallel runs do not collide. A table of file operations checks which of them end
 * a zero-length wait and which make the watch invalid; other tests cover Interrupt across threads
 * and a folder that does not exist.
 */
#include "platform/file_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace korvalis::platform {
namespace {

namespace fs = std::filesystem;
using Wake = FileReplacementWatch::Wake;
using namespace std::chrono_literals;

class FileWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Any leftovers from an earlier run with the same process id are removed first.
        dir_ = fs::temp_directory_path() / ("file_watch_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const fs::path& p, const char* text, std::ios::openmode mode = std::ios::trunc) {
        std::ofstream(p, std::ios::binary | std::ios::out | mode) << text;
    }
    fs::path dir_;
};

// The events reach the watch's queue before the file operation returns, so a zero wait sees them.
TEST_F(FileWatchTest, OnlyTheNameItselfEndsTheWait) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& file, const fs::path& dir)> act;
        Wake expected;
    };
    const Case cases[] = {
        {"nothing", [](auto&, auto&) {}, Wake::Timeout},
        {"written to", [this](auto& f, auto&) { Write(f, "more", std::ios::app); }, Wake::Timeout},
        {"another name created and deleted",
         [this](auto&, auto& d) {
             Write(d / "db-wal", "x");
             fs::remove(d / "db-wal");
         },
         Wake::Timeout},
        {"deleted", [](auto& f, auto&) { fs::remove(f); }, Wake::Changed},
        {"renamed away", [](auto& f, auto& d) { fs::rename(f, d / "old"); }, Wake::Changed},
        {"replaced by a rename",
         [this](auto& f, auto& d) {
             Write(d / "new", "other");
             fs::rename(d / "new", f);
         },
         Wake::Changed},
        {"folder renamed", [](auto&, auto& d) { fs::rename(d, d.string() + "-moved"); }, Wake::Lost},
        {"folder deleted", [](auto&, auto& d) { fs::remove_all(d); }, Wake::Lost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh folder and file, because the folder cases rename or delete
        // dir_; the "-moved" copy is removed here and again after the loop, since TearDown only
        // removes dir_.
        fs::remove_all(dir_.string() + "-moved");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path file = dir_ / "db";
        Write(file, "data");
        // The watch is created after the file is written, so writing the file does not count as an
        // event.
        FileReplacementWatch watch(file);
        ASSERT_TRUE(watch.Valid());
        c.act(file, dir_);
        EXPECT_EQ(watch.Wait(0ms), c.expected);
        // Only a Lost wake leaves the watch invalid.
        EXPECT_EQ(watch.Valid(), c.expected != Wake::Lost);
    }
    fs::remove_all(dir_.string() + "-moved");
}

TEST_F(FileWatchTest, InterruptEndsAWaitFromAnotherThread) {
    // The folder exists but the file does not; watching a name that is not there yet is still
    // valid.
    FileReplacementWatch watch(dir_ / "db");
    ASSERT_TRUE(watch.Valid());
    // An interrupt stays pending until a later Wait, which returns at once despite the 60 s limit.
    watch.Interrupt();  // before the wait: not lost
    EXPECT_EQ(watch.Wait(60s), Wake::Interrupted);
    // The thread may call Interrupt before or during the Wait; either way the Wait ends as
    // Interrupted.
    std::thread other([&] { watch.Interrupt(); });
    EXPECT_EQ(watch.Wait(60s), Wake::Interrupted);
    other.join();
    // A file created under the name while nobody waits is seen by the next wait.
    Write(dir_ / "db", "data");
    // The creation event is already queued, so this wait returns at once.
    EXPECT_EQ(watch.Wait(60s), Wake::Changed);
}

TEST_F(FileWatchTest, MissingFolderCannotBeWatched) {
    FileReplacementWatch watch(dir_ / "absent" / "db");
    EXPECT_FALSE(watch.Valid());
    // An invalid watch reports Lost at once instead of waiting.
    EXPECT_EQ(watch.Wait(0ms), Wake::Lost);
}

}  // namespace
}  // namespace korvalis::platform
