// Tests of what an ordinary user meets (a folder it may not write or read) that must run as root
// too, whom file permissions do not bind: as root, the body runs in a forked child that has
// dropped to an unprivileged user; otherwise it runs here.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace korvalis::platform::fake {

// The user and group a root run drops to ("nobody" on Debian; no passwd entry is needed).
inline constexpr uid_t kUnprivilegedId = 65534;

// Gives `tree` (and everything under it) to kUnprivilegedId, so the dropped child owns it as the
// test's user would. Returns an error text, empty on success.
inline std::string GiveToUnprivilegedUser(const std::filesystem::path& tree) {
    auto give = [](const std::filesystem::path& p) -> std::string {
        if (::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId) != 0)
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

// Drops this process to kUnprivilegedId (groups first, then group, then user). An error text,
// empty on success. For a forked child only.
inline std::string DropToUnprivilegedUser() {
    if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
    if (::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)
        return std::string("setresgid: ") + std::strerror(errno);
    if (::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)
        return std::string("setresuid: ") + std::strerror(errno);
    return {};
}

// Runs `body` where file permissions bind it: here when this process is not root; as root, after
// giving `tree` to kUnprivilegedId, in a forked child running as that user, whose result (and
// message) comes back through a pipe. `body` must not use EXPECT/ASSERT: it returns its verdict.
inline ::testing::AssertionResult AsUnprivilegedUser(
    const std::filesystem::path& tree, const std::function<::testing::AssertionResult()>& body) {
    if (::geteuid() != 0) return body();
    if (std::string e = GiveToUnprivilegedUser(tree); !e.empty()) return ::testing::AssertionFailure() << e;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    }
    if (pid == 0) {
        ::close(report[0]);
        std::string text;
        if (std::string e = DropToUnprivilegedUser(); !e.empty()) {
            text = "0cannot drop to uid " + std::to_string(kUnprivilegedId) + ": " + e;
        } else {
            const ::testing::AssertionResult r = body();
            text = (r ? "1" : "0") + std::string(r.message());
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{report[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(report[0], buf, sizeof(buf));
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (text.empty())
        return ::testing::AssertionFailure()
               << "the unprivileged child reported nothing (status " << status << ")";
    if (text[0] == '1') return ::testing::AssertionSuccess() << text.substr(1);
    return ::testing::AssertionFailure() << text.substr(1);
}

}  // namespace korvalis::platform::fake
