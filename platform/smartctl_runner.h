// Finding and running smartctl: absolute, root-owned, not group/world-writable candidates only,
// argv without a shell, a deadline, an output cap and SIGKILL plus reap on time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvalis::platform {

inline constexpr std::chrono::milliseconds kSmartctlTimeout{10000};
inline constexpr std::size_t kSmartctlMaxOutput = 4 * 1024 * 1024;

struct SmartctlRun {
    bool started = false;
    int exit_status = -1;  // valid when the program ended by itself
    bool timed_out = false;
    bool truncated = false;
    std::string output;  // standard output and standard error
    std::string error;   // why it could not be started
};

class SmartctlRunner {
  public:
    virtual ~SmartctlRunner() = default;
    // Absolute candidates, in search order: <ProgramDir>/external/smartctl, /usr/sbin/smartctl.
    virtual std::vector<std::filesystem::path> Candidates() const = 0;
    virtual bool Exists(const std::filesystem::path& path) const = 0;
    // True for an absolute regular executable owned by root and not writable by group or
    // others, in a folder with the same properties; otherwise false with the reason.
    virtual bool IsTrusted(const std::filesystem::path& path, std::string* why) const = 0;
    virtual SmartctlRun Run(const std::filesystem::path& exe, const std::vector<std::string>& args) = 0;
};

// Ownership and mode test behind IsTrusted, for any path.
bool IsTrustedExecutable(const std::filesystem::path& path, std::string* why = nullptr);

// The live runner (RunAndCapture with kSmartctlTimeout and kSmartctlMaxOutput). `timeout` and
// `max_output` are parameters for tests of the bounds.
std::unique_ptr<SmartctlRunner> MakeSmartctlRunner(std::chrono::milliseconds timeout = kSmartctlTimeout,
                                                   std::size_t max_output = kSmartctlMaxOutput);

}  // namespace korvalis::platform
