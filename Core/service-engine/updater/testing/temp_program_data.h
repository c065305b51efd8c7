// Test helper: a fresh folder as PROGRAMDATA for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace Korvalis::test_support {

// Points PROGRAMDATA at a folder unique to this process and test for the object's lifetime, then
// restores the earlier value. Copying is deleted so that exactly one object restores the variable
// and removes the folder.
class TempProgramData {
  public:
    TempProgramData() {
        const char* old = std::getenv("PROGRAMDATA");
        // Records whether the variable existed, so the destructor can tell an empty value from an
        // absent one.
        if (old) old_ = old, had_old_ = true;
        root_ = std::filesystem::temp_directory_path() /
                ("kv_upd_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run with the same process id and test name before the
        // folder is recreated.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        ::setenv("PROGRAMDATA", root_.c_str(), 1);
    }
    ~TempProgramData() {
        if (had_old_) {
            ::setenv("PROGRAMDATA", old_.c_str(), 1);
        } else {
            ::unsetenv("PROGRAMDATA");
        }
        // The error_code overload keeps a cleanup failure from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempProgramData(const TempProgramData&) = delete;
    TempProgramData& operator=(const TempProgramData&) = delete;

    const std::filesystem::path& Root() const { return root_; }

  private:
    std::filesystem::path root_;
    std::string old_;
    bool had_old_ = false;
};

inline std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

}  // namespace Korvalis::test_support
