// Tests of what an ordinary user meets (a folder it may not write or search) that must run as
// root too, whom file permissions do not bind: as root, the check runs in a child that has
// dropped to "nobody" (RunAsUser); as any other user it runs in place.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/fake/unprivileged_child.h"

namespace korvalis::platform::fake {

// Gives `tree` and everything under it to "nobody", so the dropped child owns it as the test's
// own user would. An error text, empty on success.
inline std::string GiveToUnprivilegedUser(const std::filesystem::path& tree) {
    auto give = [](const std::filesystem::path& p) -> std::string {
        if (::lchown(p.c_str(), NobodyUid(), NobodyGid()) != 0)
            return "chown " + p.string() + ": " + std::strerror(errno);
        return {};
    };
    if (std::string e = give(tree); !e.empty()) return e;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (std::string e = give(it->path()); !e.empty()) return e;
    }
    return ec ? "walking " + tree.string() + ": " + ec.message() : std::string();
}

// Drops this process to "nobody", groups first; for a forked child that goes on to exec. An
// error text, empty on success.
inline std::string DropToUnprivilegedUser() {
    if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
    if (::setresgid(NobodyGid(), NobodyGid(), NobodyGid()) != 0)
        return std::string("setresgid: ") + std::strerror(errno);
    if (::setresuid(NobodyUid(), NobodyUid(), NobodyUid()) != 0)
        return std::string("setresuid: ") + std::strerror(errno);
    return {};
}

// Runs `check` where file permissions bind it: here when this process is not root; as root,
// after giving `tree` to "nobody", in a forked child running as that user, whose verdict and
// message come back through RunAsUser's output. `check` must not use EXPECT/ASSERT.
inline ::testing::AssertionResult AsUnprivilegedUser(
    const std::filesystem::path& tree, const std::function<::testing::AssertionResult()>& check) {
    if (::geteuid() != 0) return check();
    if (std::string e = GiveToUnprivilegedUser(tree); !e.empty()) return ::testing::AssertionFailure() << e;
    const ChildRun run = RunAsUser(NobodyUid(), NobodyGid(), [&check](int out) {
        const ::testing::AssertionResult r = check();
        const std::string text = (r ? "1" : "0") + std::string(r.message());
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out, text.data() + done, text.size() - done);
            if (n <= 0) return 1;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    });
    if (!run.started || !run.finished || run.exit_code != 0 || run.output.empty()) {
        return ::testing::AssertionFailure()
               << "the check as uid " << NobodyUid() << " did not report (started " << run.started
               << ", finished " << run.finished << ", exit " << run.exit_code << ")";
    }
    if (run.output[0] == '1') return ::testing::AssertionSuccess() << run.output.substr(1);
    return ::testing::AssertionFailure() << run.output.substr(1);
}

// AsUnprivilegedUser for work that must not run in a forked copy of a process with threads
// (SQLite, the logger): the program `argv` (argv[0] a path) runs in a process of its own, as
// "nobody" after giving it `tree` when this process is root, else as this user. Its exit code, or
// -1 when it did not run to its end.
inline int ExitCodeAsUnprivilegedUser(const std::filesystem::path& tree,
                                      const std::vector<std::string>& argv) {
    if (::geteuid() != 0) {
        const RunResult r = RunAndCapture(argv, std::chrono::seconds(20), 1 << 16);
        return r.exited ? r.exit_status : -1;
    }
    if (!GiveToUnprivilegedUser(tree).empty()) return -1;
    const ChildRun run = RunProgramAsUser(NobodyUid(), NobodyGid(), argv);
    return run.finished ? run.exit_code : -1;
}

}  // namespace korvalis::platform::fake
