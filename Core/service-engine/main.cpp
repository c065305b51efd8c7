// KorvalisService: run by the service manager (KORVALIS_SERVICE=KorvalisService) it is the
// service; run any other way it installs the service, starts it and exits.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>

#include "Core/shared-utils/logger.h"
#include "crash_protection.h"
#include "platform/files.h"
#include "platform/memory_tuning.h"
#include "platform/service_dispatcher.h"
#include "service_helpers.h"
#include "service_identity.h"
#include "service_manager.h"
#include "service_startup.h"

namespace {

// Writes at Fatal level under the ServiceMain component of the process-wide logger.
void LogFatal(const std::string& text) {
    Korvalis::Logger::GetInstance().Log(Korvalis::LogComponent::ServiceMain, Korvalis::LogLevel::Fatal, text);
}

// Why `dir` cannot be written, in the system's words.
std::string WriteProblem(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.message();
    const std::filesystem::path probe = dir / ".write-probe";
    // errno is cleared first, so a failing fopen that leaves errno unset is reported as EACCES
    // rather than as some earlier error.
    errno = 0;
    std::FILE* f = std::fopen(probe.c_str(), "a");
    if (f == nullptr) return std::strerror(errno != 0 ? errno : EACCES);
    std::fclose(f);
    // Uses the error_code overload, so a probe that cannot be removed does not throw.
    std::filesystem::remove(probe, ec);
    return "it refused the instance lock";
}

}  // namespace

int main(int, char**) {
    korvalis::platform::TuneAllocator();
    try {
        InstallCrashProtection();
        RegisterCrashHandlers();
        ::signal(SIGPIPE, SIG_IGN);

        // Failures while setting up folders and logging are swallowed, and start-up goes on with
        // whatever crash-dump and log targets were already in place.
        try {
            std::filesystem::path root = GetProgramDataPath("Korvalis");
            std::filesystem::path dumps =
                GetProgramDataPath(std::filesystem::path("Korvalis") / "crash-dumps");
            korvalis::platform::EnsureDirectory(root, 0755);
            // Crash dumps are owner-only (0700); the data root is 0755, so others can read it.
            korvalis::platform::EnsureDirectory(dumps, 0700);
            SetCrashDumpFolder(dumps);
            Korvalis::Logging::SetLogRoot(root);
            // Runs only after both the dump folder and the log root are set.
            RefreshCrashLogTarget();
        } catch (...) {
        }

        // What a service run starts; taken down before main returns, while the process-wide
        // singletons it uses still exist.
        ServiceRuntime runtime;
        // The return codes are handled below. 0 means the service ran, and its recorded exit code
        // decides between 0 and 1. 2 is reported as already running. 3 means the data folder
        // cannot be written. Any other value falls through to installing and starting the service.
        int rc = Korvalis::ServiceManager::Run("KorvalisService");
        if (rc == 0) return Korvalis::ServiceManager::LastExitCode() == 0 ? 0 : 1;
        if (rc == 2) {
            std::fprintf(stderr, "KorvalisService is already running.\n");
            return 1;
        }
        if (rc == 3) {
            const std::filesystem::path dir = korvalis::platform::ServiceRegistryDir();
            const std::string why = WriteProblem(dir);
            std::fprintf(stderr, "KorvalisService cannot start: the data folder %s cannot be written (%s).\n",
                         dir.c_str(), why.c_str());
            LogFatal("KorvalisService cannot start: the data folder " + dir.string() +
                     " cannot be written (" + why + ")");
            return 1;
        }
        std::string report;
        // Waits up to 30 seconds. The report goes to stdout on success and to stderr otherwise,
        // and the return code becomes the process exit status.
        rc = Korvalis::ServiceManager::InstallAndStart(
            Korvalis::ServiceIdentity::kName, Korvalis::ServiceIdentity::kDisplayName,
            Korvalis::ServiceIdentity::kDescription, std::chrono::seconds(30), &report);
        std::fprintf(rc == 0 ? stdout : stderr, "%s.\n", report.c_str());
        return rc;
    } catch (const std::exception& e) {
        std::ostringstream first;
        first << "\n[FATAL] Application crashed during initialization: " << e.what();
        LogFatal(first.str());
        std::ostringstream second;
        second << "[FATAL] Please report this error!";
        LogFatal(second.str());
        return -3;
    } catch (...) {
        std::ostringstream first;
        first << "\n[FATAL] Application crashed with unknown exception during initialization!";
        LogFatal(first.str());
        std::ostringstream second;
        second << "[FATAL] This should never happen - please report!";
        LogFatal(second.str());
        return -4;
    }
}
