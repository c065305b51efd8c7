/*
 * Finds the folders the program keeps state and runtime files in, and its own executable.
 * ProgramDataDir tries, in order: $PROGRAMDATA, a writable /var/lib, $XDG_STATE_HOME, then
 * $HOME/.local/state, or /tmp/.local/state without HOME. RuntimeDir is "Korvalis/run" below that.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace korvalis::platform {

namespace fs = std::filesystem;

fs::path ProgramDataDir() {
    if (const char* env = std::getenv("PROGRAMDATA"); env != nullptr && *env != '\0') {
        return fs::path(env);
    }
    if (::access("/var/lib", W_OK) == 0) {
        return fs::path("/var/lib");
    }
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        return fs::path(xdg);
    }
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".local" / "state";
}

fs::path ProgramDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        // Falls back to the working directory; if that also fails, ec is set and an empty path
        // comes back.
        return fs::current_path(ec);
    }
    return exe.parent_path();
}

fs::path ProgramPath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // An empty path means /proc/self/exe could not be read.
    return ec ? fs::path() : exe;
}

// The effective uid is checked, so a setuid-root program counts as administrator.
bool IsAdministrator() { return ::geteuid() == 0; }

fs::path RuntimeDir() { return ProgramDataDir() / "Korvalis" / "run"; }

}  // namespace korvalis::platform
