// What an operator sees of the running service: every thread named for its role (top -H, perf
// and the crash log show these names), and the sensor sidecar started as its child and gone
// once the service stops.
#include <set>
#include <string>
#include <vector>

#include "startup_test_support.h"

namespace startup_test {
namespace {

using ServiceThreads = ServiceRun;

// Thread id and name of every thread of `pid`.
std::vector<std::pair<std::string, std::string>> Threads(pid_t pid) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = ReadAll(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out.emplace_back(task.path().filename().string(), name);
    }
    return out;
}

// Children of `pid` whose name starts with `prefix`.
std::vector<pid_t> Children(pid_t pid, const std::string& prefix) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string stat = ReadAll(entry.path() / "stat");
        const auto close = stat.rfind(')');
        const auto open = stat.find('(');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && stat.compare(open + 1, prefix.size(), prefix) == 0) {
            out.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return out;
}

TEST_F(ServiceThreads, EveryThreadIsNamedForItsRole) {
    WriteConfig("LOG_LEVEL=INFO\n");
    ASSERT_GT(StartAndWaitForEngine(), 0);
    const std::string main_tid = std::to_string(pid_);
    // The long-lived threads of each part, once all parts run.
    const std::set<std::string> expected = {
        "kv-service",    "kv-svc-worker",  "kv-collector",   "kv-sidecar",   "kv-db-queue",
        "kv-che-worker", "kv-http-accept", "kv-http-worker", "kv-http-beat", "kv-smart",
        "kv-cleanup",    "kv-aggregate",   "kv-alert-loop",  "kv-software"};
    std::set<std::string> seen;
    std::vector<std::string> unnamed;
    const bool settled = PollUntil(
        [&] {
            seen.clear();
            unnamed.clear();
            for (const auto& [tid, name] : Threads(pid_)) {
                seen.insert(name);
                // A thread of ours that was started without a name carries the program's name.
                if (tid != main_tid && name == "KorvalisService") unnamed.push_back(tid);
            }
            for (const auto& name : expected) {
                if (seen.count(name) == 0) return false;
            }
            return unnamed.empty();
        },
        30s);
    std::string all;
    for (const auto& name : seen) all += name + " ";
    EXPECT_TRUE(settled) << "names: " << all << "; unnamed threads: " << unnamed.size();
    for (const auto& name : seen) EXPECT_LE(name.size(), 15u) << name;

    // The sidecar is the service's own child, and is reaped when the service stops.
    std::vector<pid_t> sidecars;
    EXPECT_TRUE(PollUntil([&] { return !(sidecars = Children(pid_, "KorvalisLHMServ")).empty(); }, 30s));
    const pid_t service = pid_;
    EXPECT_EQ(Stop(), 0);
    for (pid_t child : sidecars) {
        EXPECT_TRUE(PollUntil([&] { return !fs::exists("/proc/" + std::to_string(child)); }, 10s))
            << "sidecar " << child << " of service " << service << " outlived it";
    }
}

}  // namespace
}  // namespace startup_test
