// Crash protection: on SIGSEGV/SIGBUS/SIGFPE/SIGILL, std::terminate and SIGABRT the process
// appends a report to korvalis_crash.log, writes a dump into crash-dumps and exits with its code.
// The crash path takes no lock and allocates nothing.
#pragma once

#include <signal.h>

#include <filesystem>

// Exit codes of the handlers (the fault signals re-raise their own signal).
inline constexpr int kTerminateExitCode = 4;
inline constexpr int kAbortExitCode = 3;

// Prepares the crash path (alternate stack, time zone, backtrace) without installing handlers.
void InstallCrashProtection();
// Installs the fault and SIGABRT signal handlers and the terminate handler.
void RegisterCrashHandlers();

// The crash-dump folder (created by the caller, owner-only); empty: the executable's folder.
void SetCrashDumpFolder(const std::filesystem::path& folder);
// Opens the crash log now (empty path: none), so the crash path only writes.
void SetCrashLogFile(const std::filesystem::path& file);
// Chooses the crash log from the logger and the settings: the log folder when file logging is
// on; the crash-dump folder when LOG_TO_FILES is true; else none.
void RefreshCrashLogTarget();
// Captures the local time offset again (call now and then; the crash path cannot).
void RefreshCrashTimeZone();

// The handlers themselves.
[[noreturn]] void KorvalisTerminateHandler();
void KorvalisFaultHandler(int sig, siginfo_t* info, void* ucontext);
void SigAbortHandler(int sig, siginfo_t* info, void* ucontext);
