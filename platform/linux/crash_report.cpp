/*
 * Crash-dump helpers meant to run inside a fatal-signal handler. SafeBuffer formats text into its
 * fixed internal array, with no heap allocation or stdio, and flushes it with write(2). The free
 * functions supply the time, a dump file, register and frame data, and install handlers on an
 * alternate stack. Some calls must come before any crash. RefreshTimeZone caches the UTC offset
 * that LocalNow adds, because localtime_r is not on POSIX's list of functions callable in a signal
 * handler. PrepareBacktrace makes the first backtrace call early, since glibc's first call may
 * load libgcc.
 */
#include "platform/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace korvalis::platform::crash {

namespace {
// Written by RefreshTimeZone and read by LocalNow. Being atomic, the handler can read it without a
// lock.
std::atomic<long> g_utc_offset_seconds{0};
constexpr std::size_t kAltStackSize = 256 * 1024;
}  // namespace

SafeBuffer& SafeBuffer::Append(const char* text) { return Append(text, text ? std::strlen(text) : 0); }

// Copies at most the remaining room, reserving one byte for the terminator, so output past the
// capacity is silently cut off and buf_ always stays NUL-terminated.
SafeBuffer& SafeBuffer::Append(const char* text, std::size_t len) {
    std::size_t room = sizeof(buf_) - 1 - len_;
    if (len > room) len = room;
    std::memcpy(buf_ + len_, text, len);
    len_ += len;
    buf_[len_] = '\0';
    return *this;
}

// Digits are written backwards from the end of tmp. Negating through unsigned arithmetic makes
// LLONG_MIN work, and 24 bytes hold 20 digits plus a sign. For example, -42 leaves "-42" in the
// last three bytes.
SafeBuffer& SafeBuffer::Dec(long long value) {
    char tmp[24];
    int i = sizeof(tmp);
    bool neg = value < 0;
    unsigned long long v =
        neg ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        tmp[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (neg) tmp[--i] = '-';
    return Append(tmp + i, sizeof(tmp) - static_cast<std::size_t>(i));
}

// Zero-pads up to width, capped at 16 digits: Hex(0x1f, 4, false) gives "001f", and a value of 0
// with width 0 gives "0".
SafeBuffer& SafeBuffer::Hex(std::uint64_t value, int width, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[16];
    int i = sizeof(tmp);
    do {
        tmp[--i] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0 && i > 0);
    while (sizeof(tmp) - static_cast<std::size_t>(i) < static_cast<std::size_t>(width) && i > 0)
        tmp[--i] = '0';
    return Append(tmp + i, sizeof(tmp) - static_cast<std::size_t>(i));
}

SafeBuffer& SafeBuffer::Pad2(int value) {
    // Only the last two digits are kept: 7 gives "07" and 123 gives "23".
    char tmp[2] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
    return Append(tmp, 2);
}

// Retries a write interrupted by a signal (EINTR) and continues after partial writes. Returns
// false for a negative fd or any other write error.
bool SafeBuffer::WriteTo(int fd) const {
    if (fd < 0) return false;
    const char* p = buf_;
    std::size_t left = len_;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Captures the offset in effect at the time of the call. After a DST or TZ change, LocalNow keeps
// using the old offset until this runs again.
void RefreshTimeZone() {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    g_utc_offset_seconds.store(local.tm_gmtoff);
}

CivilTime LocalNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    long long secs = static_cast<long long>(ts.tv_sec) + g_utc_offset_seconds.load();
    // Floor division, so times before the epoch still get rem in 0..86399: secs = -1 gives days =
    // -1 and rem = 86399.
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long rem = secs - days * 86400;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    // Months are counted from March, so January and February belong to the next calendar year.
    if (m <= 2) ++y;
    CivilTime t{};
    t.year = static_cast<int>(y);
    t.month = static_cast<int>(m);
    t.day = static_cast<int>(d);
    t.hour = static_cast<int>(rem / 3600);
    t.minute = static_cast<int>(rem / 60 % 60);
    t.second = static_cast<int>(rem % 60);
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
}

void AppendLogTimestamp(SafeBuffer& out, const CivilTime& t) {
    // Produces "DD.MM.YYYY HH:MM:SS.mmm".
    out.Pad2(t.day).Append(".").Pad2(t.month).Append(".").Dec(t.year).Append(" ");
    out.Pad2(t.hour).Append(":").Pad2(t.minute).Append(":").Pad2(t.second).Append(".");
    char ms[3] = {static_cast<char>('0' + t.millisecond / 100),
                  static_cast<char>('0' + t.millisecond / 10 % 10),
                  static_cast<char>('0' + t.millisecond % 10)};
    out.Append(ms, 3);
}

bool EnsureAltStack() {
    stack_t current{};
    // An existing, enabled alternate stack is kept as is.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_sp != nullptr) {
        return true;
    }
    // Handlers need their own stack so a SIGSEGV caused by stack overflow can still run. On
    // success the mapping is not unmapped here.
    void* mem = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    stack_t st{};
    st.ss_sp = mem;
    st.ss_size = kAltStackSize;
    st.ss_flags = 0;
    if (::sigaltstack(&st, nullptr) != 0) {
        ::munmap(mem, kAltStackSize);
        return false;
    }
    return true;
}

bool InstallSignalHandlers(SignalHandler fault, SignalHandler abort) {
    bool ok = EnsureAltStack();
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sa.sa_sigaction = fault;
    // Each sigaction is attempted even after an earlier failure, and ok reports whether all of
    // them, and the stack setup, succeeded. SA_ONSTACK moves the handlers onto the alternate
    // stack.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ok &= ::sigaction(sig, &sa, nullptr) == 0;
    sa.sa_sigaction = abort;
    ok &= ::sigaction(SIGABRT, &sa, nullptr) == 0;
    return ok;
}

void PrepareBacktrace() {
    void* frames[4];
    ::backtrace(frames, 4);
}

int CaptureFrames(void** frames, int max) { return ::backtrace(frames, max); }

void WriteSymbols(void* const* frames, int count, int fd) {
    // backtrace_symbols_fd writes straight to fd, unlike backtrace_symbols, which returns memory
    // from malloc.
    if (fd >= 0 && count > 0) ::backtrace_symbols_fd(frames, count, fd);
}

int CreateDumpFile(const char* folder, const char* reason, const CivilTime& t, char* path_out,
                   std::size_t path_size) {
    SafeBuffer base;
    base.Append(folder).Append("/korvalis_crash_");
    // The name pattern is folder/korvalis_crash_DDMMYYYY_HHMMSS[_reason].dmp.
    base.Pad2(t.day).Pad2(t.month).Dec(t.year).Append("_").Pad2(t.hour).Pad2(t.minute).Pad2(t.second);
    if (reason != nullptr && *reason != '\0') base.Append("_").Append(reason);
    SafeBuffer path;
    path.Append(base.data(), base.size()).Append(".dmp");
    // O_EXCL refuses an existing file, for example a second crash within the same second.
    int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        path.Clear();
        // On any failure of the first open, the pid is added to the name. O_TRUNC then allows
        // reuse of that name, and O_NOFOLLOW refuses a symlink at it.
        path.Append(base.data(), base.size()).Append("_").Dec(::getpid()).Append(".dmp");
        fd = ::open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (path_out != nullptr && path_size > 0) {
        // path_out receives the last path tried even when fd < 0, truncated to path_size-1 bytes.
        std::size_t n = path.size() < path_size - 1 ? path.size() : path_size - 1;
        std::memcpy(path_out, path.data(), n);
        path_out[n] = '\0';
    }
    return fd;
}

// Returns 0 for a null context or an architecture other than x86-64 or AArch64.
std::uint64_t InstructionPointer(const void* ucontext) {
    if (ucontext == nullptr) return 0;
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
    return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uc->uc_mcontext.pc;
#else
    (void)uc;
    return 0;
#endif
}

std::uint64_t StackPointer(const void* ucontext) {
    if (ucontext == nullptr) return 0;
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
    return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return uc->uc_mcontext.sp;
#else
    (void)uc;
    return 0;
#endif
}

bool FaultWasWrite(const void* ucontext) {
#if defined(__x86_64__)
    if (ucontext == nullptr) return false;
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
    // Bit 1 of the x86 page-fault error code is set when the faulting access was a write.
    return (uc->uc_mcontext.gregs[REG_ERR] & 0x2) != 0;
#else
    (void)ucontext;
    return false;
#endif
}

void WriteDumpContent(int fd, int sig, const siginfo_t* info, const void* ucontext, void* const* frames,
                      int count) {
    SafeBuffer out;
    // Everything is collected in one buffer and written once at the end, so output beyond
    // SafeBuffer's capacity is lost.
    out.Append("KORVALIS CRASH DUMP\nsignal: ").Dec(sig);
    if (info != nullptr) {
        out.Append("\ncode: ").Dec(info->si_code);
        out.Append("\nfault_address: 0x").Hex(reinterpret_cast<std::uint64_t>(info->si_addr));
    }
    out.Append("\npid: ").Dec(::getpid()).Append("\n");
    // The faulting thread by id and name: threads are named for their role.
    char name[16] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    out.Append("thread: ")
        .Dec(static_cast<long long>(::syscall(SYS_gettid)))
        .Append(" ")
        .Append(name)
        .Append("\n");
    if (ucontext != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(ucontext);
        out.Append("registers:\n");
#if defined(__x86_64__)
        // Names follow the glibc x86-64 gregs index order, REG_R8 = 0 through REG_CR2 = 22, and
        // the loop is bounded by both NGREG and this table.
        static const char* const kNames[] = {"r8",  "r9",  "r10",    "r11", "r12",    "r13",     "r14", "r15",
                                             "rdi", "rsi", "rbp",    "rbx", "rdx",    "rax",     "rcx", "rsp",
                                             "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
        for (int i = 0; i < NGREG && i < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])); ++i) {
            out.Append("  ")
                .Append(kNames[i])
                .Append(" = 0x")
                .Hex(static_cast<std::uint64_t>(uc->uc_mcontext.gregs[i]), 16, true)
                .Append("\n");
        }
#elif defined(__aarch64__)
        // x0 through x30 are the general registers.
        for (int i = 0; i < 31; ++i) {
            out.Append("  x").Dec(i).Append(" = 0x").Hex(uc->uc_mcontext.regs[i], 16, true).Append("\n");
        }
        out.Append("  sp = 0x").Hex(uc->uc_mcontext.sp, 16, true).Append("\n");
        out.Append("  pc = 0x").Hex(uc->uc_mcontext.pc, 16, true).Append("\n");
#else
        (void)uc;
#endif
    }
    out.Append("frames:\n");
    // Only raw addresses are written here. Symbol names come from WriteSymbols.
    for (int i = 0; i < count; ++i) {
        out.Append("  ")
            .Dec(i)
            .Append(": 0x")
            .Hex(reinterpret_cast<std::uint64_t>(frames[i]), 16, true)
            .Append("\n");
    }
    out.WriteTo(fd);
}

}  // namespace korvalis::platform::crash
