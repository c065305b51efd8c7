/*
 * Scripts smartctl runs by their space-joined argument string and logs each call as the executable
 * path followed by those arguments. A path is trusted only when it is listed in trusted.
 */
#include "platform/fake/fake_smartctl_runner.h"

namespace korvalis::platform {

bool FakeSmartctlRunner::IsTrusted(const std::filesystem::path& path, std::string* why) const {
    if (trusted.count(path.string())) return true;
    if (why) *why = path.string() + " is writable by group or others";
    return false;
}

SmartctlRun FakeSmartctlRunner::Run(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    std::string joined;
    // Arguments are joined with single spaces and no leading space, so a reply key must be written
    // the same way, for example "-a /dev/sda".
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    calls.push_back(exe.string() + " " + joined);
    auto it = replies.find(joined);
    if (it != replies.end()) return it->second;
    SmartctlRun r;
    r.started = true;
    // Arguments with no scripted reply give a started run with exit status 2 and no output.
    r.exit_status = 2;
    return r;
}

void FakeSmartctlRunner::Reply(const std::string& joined_args, int exit_status, std::string output) {
    SmartctlRun r;
    r.started = true;
    r.exit_status = exit_status;
    r.output = std::move(output);
    replies[joined_args] = std::move(r);
}

}  // namespace korvalis::platform
