/*
 * Writes crash reports from inside the fault, abort and terminate handlers. Everything the crash
 * path needs is prepared beforehand. InstallCrashProtection readies the alternate stack, time zone
 * and backtrace and stores the program folder. SetCrashDumpFolder and SetCrashLogFile, or
 * RefreshCrashLogTarget, fill fixed buffers and keep an open descriptor. A handler therefore only
 * reads these globals, formats into a SafeBuffer, writes a dump and appends to the log. Only the
 * first caller of each handler reports, a 10-second alarm bounds that report, and fault signals
 * end by re-raising with their default action.
 */
#include "crash_protection.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "platform/crash_report.h"
#include "platform/paths.h"
#include "service_helpers.h"

namespace fs = std::filesystem;
namespace crash = korvalis::platform::crash;

namespace {

constexpr int kMaxFrames = 64;
constexpr unsigned kWatchdogSeconds = 10;

// Fixed arrays rather than paths, so a handler reads the folders without allocating.
char g_dump_folder[4096];
char g_program_folder[4096];
std::atomic<int> g_crash_log_fd{-1};
// There is one guard per handler kind, so an abort during a fault report can still write its own
// report.
std::atomic<bool> g_fault_guard{false};
std::atomic<bool> g_abort_guard{false};
std::atomic<bool> g_terminate_guard{false};

// Copies at most size - 1 bytes and always adds the terminator, so an overlong path is cut off
// rather than overflowing.
void CopyPath(char* dst, std::size_t size, const fs::path& p) {
    std::string s = p.string();
    std::size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// An empty dump folder means dumps go to the executable's folder.
const char* DumpFolder() { return g_dump_folder[0] != '\0' ? g_dump_folder : g_program_folder; }

// A second crashing thread waits for the first report; the watchdog ends a stuck one.
[[noreturn]] void WaitForFirstReport() {
    // This thread waits until the first report ends the process, or until the watchdog alarm kills
    // it.
    for (;;) ::pause();
}

// With the default SIGALRM action, the alarm ends the process after 10 s if a report hangs.
void StartWatchdog() {
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(kWatchdogSeconds);
}

void AppendStopNote(crash::SafeBuffer& out) {
    if (g_shutdownRequested.load() || !g_running.load())
        out.Append("Crash happened while the service was stopping.\n");
}

// Dump file plus report line 2; returns false when no dump could be written.
bool WriteDump(crash::SafeBuffer& report, const char* reason, const crash::CivilTime& t, int sig,
               siginfo_t* info, void* ucontext, void* const* frames, int count) {
    // The buffer is larger than the 4096-byte folder buffers, leaving room for the file name that
    // CreateDumpFile appends.
    char path[4352];
    int fd = crash::CreateDumpFile(DumpFolder(), reason, t, path, sizeof(path));
    if (fd < 0) return false;
    crash::WriteDumpContent(fd, sig, info, ucontext, frames, count);
    ::close(fd);
    // On success the report gains the dump's full path. On failure the report simply lacks that
    // line.
    report.Append("Crash dump created: ").Append(path).Append("\n");
    return true;
}

void WriteToCrashLog(const crash::SafeBuffer& report, void* const* frames, int count) {
    int fd = g_crash_log_fd.load();
    // With no crash log chosen, the report is dropped but the dump is still written.
    if (fd < 0) return;
    report.WriteTo(fd);
    // Symbolized frames follow the report, and a blank line separates it from the next report in
    // the appended log.
    crash::WriteSymbols(frames, count, fd);
    ::write(fd, "\n", 1);
}

const char* SignalDescription(int sig, const siginfo_t* info, bool stack_overflow) {
    switch (sig) {
        case SIGSEGV:
            return stack_overflow ? " (SIGSEGV - STACK OVERFLOW)" : " (SIGSEGV - Memory access error)";
        case SIGBUS:
            return " (SIGBUS - Bus error)";
        case SIGFPE:
            // Only integer or float divide-by-zero codes are named. A null info or another code,
            // such as a SIGFPE sent by raise, gives the generic text.
            return info != nullptr && (info->si_code == FPE_INTDIV || info->si_code == FPE_FLTDIV)
                       ? " (SIGFPE - DIVIDE BY ZERO)"
                       : " (SIGFPE - Arithmetic error)";
        case SIGILL:
            return " (SIGILL - Illegal instruction)";
    }
    return " (Unknown signal)";
}

}  // namespace

void InstallCrashProtection() {
    crash::RefreshTimeZone();
    crash::PrepareBacktrace();
    crash::EnsureAltStack();
    CopyPath(g_program_folder, sizeof(g_program_folder), korvalis::platform::ProgramDir());
}

void RegisterCrashHandlers() {
    std::set_terminate(KorvalisTerminateHandler);
    crash::InstallSignalHandlers(KorvalisFaultHandler, SigAbortHandler);
}

void SetCrashDumpFolder(const fs::path& folder) { CopyPath(g_dump_folder, sizeof(g_dump_folder), folder); }

void SetCrashLogFile(const fs::path& file) {
    int fd = -1;
    // O_APPEND keeps earlier reports. Owner-only mode 0600 is used when the file is created.
    if (!file.empty()) fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // The exchange means a handler sees either the old or the new descriptor, never a half-updated
    // one; the old one is closed only after the swap.
    int old = g_crash_log_fd.exchange(fd);
    if (old >= 0) ::close(old);
}

void RefreshCrashLogTarget() {
    fs::path target;
    try {
        auto& logger = Korvalis::Logger::GetInstance();
        if (logger.IsFileLoggingEnabled()) {
            target = logger.GetLogDirectory() / "korvalis_crash.log";
        } else if (Korvalis::ConfigManager::GetInstance().GetSettings().log_to_files) {
            target = fs::path(DumpFolder()) / "korvalis_crash.log";
        }
    } catch (...) {
        // If the logger or settings throw, the crash log falls back to the dump folder.
        target = fs::path(DumpFolder()) / "korvalis_crash.log";
    }
    SetCrashLogFile(target);
}

void RefreshCrashTimeZone() { crash::RefreshTimeZone(); }

void KorvalisFaultHandler(int sig, siginfo_t* info, void* ucontext) {
    if (g_fault_guard.exchange(true)) WaitForFirstReport();
    StartWatchdog();
    crash::CivilTime t = crash::LocalNow();
    void* frames[kMaxFrames];
    int count = crash::CaptureFrames(frames, kMaxFrames);

    // The fault address is 0 when no siginfo is given.
    std::uint64_t addr = info != nullptr ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    std::uint64_t sp = crash::StackPointer(ucontext);
    // A SIGSEGV whose fault address lies within 64 KiB of the stack pointer is called a stack
    // overflow. For example, sp 0x7ffd0000 and address 0x7ffcfff8 differ by 8, which counts as an
    // overflow. A stack pointer of 0 means it is unknown, and the case is never named.
    bool stack_overflow = sig == SIGSEGV && sp != 0 && (addr > sp ? addr - sp : sp - addr) < 65536;

    crash::SafeBuffer report;
    report.Append("[");
    crash::AppendLogTimestamp(report, t);
    report.Append("] FATAL CRASH DETECTED!\n");
    // The dump is written before the signal lines, so its path comes right after the header in the
    // report.
    WriteDump(report, "", t, sig, info, ucontext, frames, count);
    report.Append("Signal: ").Dec(sig).Append(SignalDescription(sig, info, stack_overflow));
    if (sig == SIGSEGV || sig == SIGBUS) {
        report.Append("\n  ")
            .Append(crash::FaultWasWrite(ucontext) ? "Write" : "Read")
            .Append(" at address: 0x")
            .Hex(addr);
    }
    // The instruction pointer is printed as 16 uppercase, zero-padded hex digits.
    report.Append("\nException at address: 0x").Hex(crash::InstructionPointer(ucontext), 16, true);
    report.Append("\n");
    AppendStopNote(report);
    report.Append("\n=== STACK TRACE ===\n");
    for (int i = 0; i < count; ++i) {
        // Frame numbers are printed in unpadded lowercase hex, so the eleventh frame is "Frame a".
        report.Append("Frame ").Hex(static_cast<std::uint64_t>(i)).Append(": 0x");
        report.Hex(reinterpret_cast<std::uint64_t>(frames[i]), 16, true).Append("\n");
    }
    WriteToCrashLog(report, frames, count);

    // Leave the exit to the system: the default action of the same signal.
    ::signal(sig, SIG_DFL);
    // If the signal is blocked while its handler runs, the raise below stays pending until the
    // unblock delivers it with the default action. If that action does not end the process, _exit
    // gives 128 + sig, which is 139 for SIGSEGV.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::raise(sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + sig);
}

// Unlike the fault handler, SIGABRT is not re-raised: the process exits with kAbortExitCode (3),
// and the dump comes after the stop note in the report.
void SigAbortHandler(int sig, siginfo_t* info, void* ucontext) {
    if (g_abort_guard.exchange(true)) WaitForFirstReport();
    StartWatchdog();
    crash::CivilTime t = crash::LocalNow();
    void* frames[kMaxFrames];
    int count = crash::CaptureFrames(frames, kMaxFrames);
    crash::SafeBuffer report;
    report.Append("[");
    crash::AppendLogTimestamp(report, t);
    report.Append("] [ABORT] SIGABRT intercepted; generating minidump before exit\n");
    AppendStopNote(report);
    WriteDump(report, "abort", t, sig, info, ucontext, frames, count);
    WriteToCrashLog(report, frames, count);
    ::_exit(kAbortExitCode);
}

void KorvalisTerminateHandler() {
    if (g_terminate_guard.exchange(true)) WaitForFirstReport();
    StartWatchdog();
    crash::CivilTime t = crash::LocalNow();
    void* frames[kMaxFrames];
    int count = crash::CaptureFrames(frames, kMaxFrames);
    crash::SafeBuffer report;
    report.Append("[");
    crash::AppendLogTimestamp(report, t);
    report.Append("] TERMINATE HANDLER CALLED - Unhandled C++ exception!\n");
    // The current exception is rethrown only to read what() from a std::exception. With no active
    // exception the line is left out.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            report.Append("Exception: ").Append(e.what()).Append("\n");
        } catch (...) {
            report.Append("Unknown exception type\n");
        }
    }
    AppendStopNote(report);
    // There is no signal or context, so the dump gets signal 0 and the frames captured here;
    // "terminate" goes into its name.
    WriteDump(report, "terminate", t, 0, nullptr, nullptr, frames, count);
    WriteToCrashLog(report, frames, count);
    ::_exit(kTerminateExitCode);
}
