// Async-signal-safe building blocks for crash reports: fixed-buffer formatting, lock-free local
// time, handlers on an alternate stack, raw backtraces and the dump file (signal, fault address,
// registers, frames).
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace korvalis::platform::crash {

// A fixed buffer that formats without allocating; text past the end is dropped.
class SafeBuffer {
  public:
    SafeBuffer& Append(const char* text);
    SafeBuffer& Append(const char* text, std::size_t len);
    SafeBuffer& Dec(long long value);
    // Lower-case hexadecimal; `width` > 0 pads with zeros (upper-case digits when `upper`).
    SafeBuffer& Hex(std::uint64_t value, int width = 0, bool upper = false);
    SafeBuffer& Pad2(int value);  // two digits, zero-filled
    const char* data() const { return buf_; }
    std::size_t size() const { return len_; }
    void Clear() {
        len_ = 0;
        buf_[0] = '\0';
    }
    // write(2) of the whole text; false on error.
    bool WriteTo(int fd) const;

  private:
    char buf_[8192] = {};
    std::size_t len_ = 0;
};

struct CivilTime {
    int year, month, day, hour, minute, second, millisecond;
};

// Captures the local UTC offset (not signal-safe; call at start-up and now and then).
void RefreshTimeZone();
// Local time from the realtime clock and the captured offset (signal-safe).
CivilTime LocalNow();
// "dd.mm.yyyy HH:MM:SS.mmm".
void AppendLogTimestamp(SafeBuffer& out, const CivilTime& t);

using SignalHandler = void (*)(int, siginfo_t*, void*);

// Gives the calling thread an alternate signal stack (kept for the thread's life).
bool EnsureAltStack();
// Installs `fault` for SIGSEGV, SIGBUS, SIGFPE and SIGILL and `abort` for SIGABRT, on the
// alternate stack.
bool InstallSignalHandlers(SignalHandler fault, SignalHandler abort);
// Loads what backtrace() needs outside a signal context.
void PrepareBacktrace();
int CaptureFrames(void** frames, int max);
// One line per frame with its symbol (backtrace_symbols_fd).
void WriteSymbols(void* const* frames, int count, int fd);

// Creates "<folder>/korvalis_crash_DDMMYYYY_HHMMSS[_reason].dmp" (0600, never replacing a file);
// when taken, the same name with "_<pid>" before ".dmp". Returns the descriptor or -1; the path
// is copied to `path_out`.
int CreateDumpFile(const char* folder, const char* reason, const CivilTime& t, char* path_out,
                   std::size_t path_size);
// Writes the signal, its code, the fault address, the registers of `ucontext` (may be null) and
// the raw frame addresses.
void WriteDumpContent(int fd, int sig, const siginfo_t* info, const void* ucontext, void* const* frames,
                      int count);

// Instruction and stack pointers of a signal context (0 when unknown).
std::uint64_t InstructionPointer(const void* ucontext);
std::uint64_t StackPointer(const void* ucontext);
// True when a SIGSEGV context says the faulting access was a write (x86-64); false otherwise.
bool FaultWasWrite(const void* ucontext);

}  // namespace korvalis::platform::crash
