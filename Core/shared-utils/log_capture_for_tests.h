// Test helper: points the category logger at a fresh folder so a test can read one log's text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "Core/shared-utils/logger.h"

namespace Korvalis::test_support {

class LogCapture {
  public:
    // prefix names the temporary folder; log_name selects the files Text() reads ("sensors" -> sensors*.log).
    explicit LogCapture(const std::string& prefix, std::string log_name = "sensors")
        : log_name_(std::move(log_name)) {
        root_ = std::filesystem::temp_directory_path() /
                (prefix + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        Korvalis::Logging::SetLogRoot(root_);
        Korvalis::Logging::SetGlobalLevel(Korvalis::LogLevel::Debug);
        // An earlier test in the same program may have turned file logging off or set
        // per-component levels.
        Korvalis::Logging::SetFileLoggingEnabled(true);
        Korvalis::Logging::ResetComponentLevels();
    }
    ~LogCapture() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_, ec)) {
            if (e.path().filename().string().find(log_name_) == std::string::npos) continue;
            std::ifstream in(e.path());
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }
    bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
    std::size_t Count(const std::string& s) const {
        std::string t = Text();
        std::size_t n = 0;
        for (std::size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }

  private:
    std::string log_name_;
    std::filesystem::path root_;
};

}  // namespace Korvalis::test_support
