// Scripted smartctl runs keyed by their argument list, for tests of the SMART monitor.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/smartctl_runner.h"

namespace korvalis::platform {

class FakeSmartctlRunner final : public SmartctlRunner {
  public:
    std::vector<std::filesystem::path> Candidates() const override { return candidates; }
    bool Exists(const std::filesystem::path& path) const override {
        return existing.count(path.string()) != 0;
    }
    bool IsTrusted(const std::filesystem::path& path, std::string* why) const override;
    SmartctlRun Run(const std::filesystem::path& exe, const std::vector<std::string>& args) override;

    // Reply for one argument list (joined with blanks); unknown lists fail like a device
    // that cannot be opened (exit status 2, no output).
    void Reply(const std::string& joined_args, int exit_status, std::string output);

    std::vector<std::filesystem::path> candidates = {"/opt/korvalis/external/smartctl", "/usr/sbin/smartctl"};
    std::set<std::string> existing;
    std::set<std::string> trusted;
    std::vector<std::string> calls;  // "<exe> <args>" of every run
    std::map<std::string, SmartctlRun> replies;
};

}  // namespace korvalis::platform
