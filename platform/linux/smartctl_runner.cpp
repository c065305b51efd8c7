/*
 * Finds and runs the smartctl program. Candidates lists a bundled copy under the program's folder,
 * then the system path; IsTrustedExecutable accepts a path only if its resolved file is a
 * root-owned executable regular file in a root-owned folder, neither writable by group or others.
 * Run executes it with stderr merged and a fixed C locale, under the timeout and output cap given
 * at construction, and maps the child's result into a SmartctlRun.
 */
#include "platform/smartctl_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace korvalis::platform {
namespace {

// Uses stat, which follows links, so callers pass an already resolved path; for example mode 0755
// owned by root passes, 0775 fails for group write.
bool CheckNode(const std::filesystem::path& path, bool want_dir, std::string* why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (why) *why = path.string() + ": " + ErrnoText(errno);
        return false;
    }
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        if (why) *why = path.string() + (want_dir ? " is not a folder" : " is not a regular file");
        return false;
    }
    if (st.st_uid != 0) {
        if (why) *why = path.string() + " is not owned by root";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        if (why) *why = path.string() + " is writable by group or others";
        return false;
    }
    if (!want_dir && !(st.st_mode & S_IXUSR)) {
        if (why) *why = path.string() + " is not executable";
        return false;
    }
    return true;
}

class LiveSmartctlRunner final : public SmartctlRunner {
  public:
    LiveSmartctlRunner(std::chrono::milliseconds timeout, std::size_t max_output)
        : timeout_(timeout), max_output_(max_output) {}

    std::vector<std::filesystem::path> Candidates() const override {
        return {ProgramDir() / "external" / "smartctl", "/usr/sbin/smartctl"};
    }

    bool Exists(const std::filesystem::path& path) const override {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    }

    bool IsTrusted(const std::filesystem::path& path, std::string* why) const override {
        return IsTrustedExecutable(path, why);
    }

    SmartctlRun Run(const std::filesystem::path& exe, const std::vector<std::string>& args) override {
        std::vector<std::string> argv;
        argv.reserve(args.size() + 1);
        argv.push_back(exe.string());
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.merge_stderr = true;
        // Fixed, untranslated output regardless of the service's locale.
        options.env = {{"LC_ALL", "C"}};
        const RunResult r = RunAndCapture(argv, timeout_, max_output_, options);
        SmartctlRun out;
        out.started = r.started;
        // -1 whenever the child did not exit normally.
        out.exit_status = r.exited ? r.exit_status : -1;
        out.timed_out = r.timed_out;
        out.truncated = r.truncated;
        out.output = r.output;
        out.error = r.error;
        // A child ended by a signal otherwise carries no error text, so the signal number is
        // reported.
        if (r.started && !r.exited && !r.timed_out && out.error.empty()) {
            out.error = "ended by signal " + std::to_string(r.term_signal);
        }
        return out;
    }

  private:
    std::chrono::milliseconds timeout_;
    std::size_t max_output_;
};

}  // namespace

// The path is resolved with canonical first, so the checks apply to the real file and the folder
// that really holds it, not to a link or its folder; a relative path is refused before any lookup.
bool IsTrustedExecutable(const std::filesystem::path& path, std::string* why) {
    if (!path.is_absolute()) {
        if (why) *why = path.string() + " is not an absolute path";
        return false;
    }
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (ec) {
        if (why) *why = path.string() + ": " + ec.message();
        return false;
    }
    return CheckNode(real, false, why) && CheckNode(real.parent_path(), true, why);
}

std::unique_ptr<SmartctlRunner> MakeSmartctlRunner(std::chrono::milliseconds timeout,
                                                   std::size_t max_output) {
    return std::make_unique<LiveSmartctlRunner>(timeout, max_output);
}

}  // namespace korvalis::platform
