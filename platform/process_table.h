// Per-process facts from /proc/[pid]: the list of processes, CPU times and start time, memory,
// storage bytes, image path, command line, systemd service unit and open descriptors. Parsers are pure
// functions over the file texts; the procfs backend only reads the files and calls them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cpu_times.h"

namespace korvalis::platform {

// Outcome of reading one file of /proc/[pid].
enum class ProcReadStatus {
    Ok,
    Gone,       // the process no longer exists (ENOENT, ESRCH)
    Denied,     // the file belongs to another user (EACCES, EPERM)
    Malformed,  // read, but the text could not be parsed
    Error,      // any other failure
};

// The fields of /proc/[pid]/stat the monitors use.
struct PidStat {
    std::uint32_t pid = 0;
    std::string comm;              // raw bytes between the parentheses (at most 15 + NUL in the kernel)
    char state = '?';              // field 3: R, S, D, Z, T, I, ...
    std::uint32_t ppid = 0;        // field 4
    std::uint32_t flags = 0;       // field 9
    std::uint64_t utime = 0;       // field 14, clock ticks
    std::uint64_t stime = 0;       // field 15, clock ticks
    std::uint32_t numThreads = 0;  // field 20
    std::uint64_t startTime = 0;   // field 22: clock ticks after boot; with the pid it names one process
    // Field 28, the start of the stack: laid out anew by every exec (randomised), so a change means
    // the process now runs another program. 0 where the kernel hides the memory layout from this
    // reader (another user's process, which hides its exe link too) and for kernel threads.
    std::uint64_t startStack = 0;

    // PF_KTHREAD: a kernel thread (no image, no user memory).
    bool IsKernelThread() const { return (flags & 0x00200000u) != 0; }
    bool IsZombie() const { return state == 'Z'; }
};

// Parses /proc/[pid]/stat. The command name may hold blanks and parentheses; the last ')'
// closes it. Reuses `out.comm`'s storage. False when a field the monitors need is missing (up to
// the start time; the stack start is 0 when the line ends before it).
bool ParsePidStat(std::string_view text, PidStat& out);

// Memory lines of /proc/[pid]/status, in kB as the kernel prints them. Kernel threads and
// zombies have none of them.
struct PidStatus {
    std::optional<std::uint64_t> vmRssKb;
    std::optional<std::uint64_t> rssAnonKb;
    std::optional<std::uint64_t> rssFileKb;
    std::optional<std::uint64_t> rssShmemKb;
    std::optional<std::uint64_t> vmSwapKb;
    std::optional<std::uint32_t> realUid;  // first number of "Uid:"
};

// Parses /proc/[pid]/status; unknown lines are skipped. False when the text has no "Name:"
// or "Pid:" line (not a status file).
bool ParsePidStatus(std::string_view text, PidStatus& out);

// Parses /proc/[pid]/statm ("size resident shared text lib data dt", in pages of `pageKb`
// kB) into the figures status gives from the same counters: VmRSS is `resident`, RssAnon is
// `resident - shared` (shared counts file and shmem pages). A process without user memory
// (kernel thread, zombie) reads all zeros and gets neither figure, as in status. Swap is not
// in statm. False when the text is not a statm line.
bool ParsePidStatm(std::string_view text, std::uint64_t pageKb, PidStatus& out);

// The storage counters of /proc/[pid]/io, summed by the kernel over all the process's threads,
// live and ended: bytes it had fetched from storage and bytes it sent towards it. Reads served from
// the page cache are not in them (rchar and wchar, which count every read and write call, are).
struct PidIo {
    std::uint64_t readBytes = 0;   // read_bytes
    std::uint64_t writeBytes = 0;  // write_bytes
};

// Parses /proc/[pid]/io; unknown lines are skipped. False when read_bytes or write_bytes is missing
// or not a whole number that fits 64 bits.
bool ParsePidIo(std::string_view text, PidIo& out);

// /proc/[pid]/cmdline: NUL-separated arguments. Joined with single blanks, trailing NULs
// dropped; the bytes are kept as they are (callers make them valid UTF-8).
std::string JoinCmdline(std::string_view raw);

// The first argument of a raw cmdline (up to the first NUL).
std::string_view FirstCmdlineArgument(std::string_view raw);

// The systemd service unit of the system manager that holds a process, from the text of
// /proc/[pid]/cgroup: "cron.service" for "0::/system.slice/cron.service" (nested slices and
// sub-cgroups allowed). Empty for user sessions, scopes, the root cgroup and anything else.
std::string ParseSystemServiceUnit(std::string_view cgroupText);

// Reader of /proc for one thread: the backend keeps a read buffer it reuses, so one instance
// must not be used by two threads at once.
class ProcessTable {
  public:
    virtual ~ProcessTable() = default;

    // The numeric entries of /proc (thread-group leaders), in directory order. False (with
    // `error`) when /proc cannot be listed; `pids` is cleared first either way.
    virtual bool ListPids(std::vector<std::uint32_t>& pids, std::string* error = nullptr) = 0;

    // True when no task has been created or reaped on the machine since this reader's last
    // successful ListPids (the kernel's fork count and task count are both as they were then),
    // so listing /proc again would give the same pids. False whenever that cannot be shown.
    virtual bool PidsUnchanged() { return false; }

    virtual ProcReadStatus ReadStat(std::uint32_t pid, PidStat& out) = 0;
    virtual ProcReadStatus ReadStatus(std::uint32_t pid, PidStatus& out) = 0;
    // The memory figures ParsePidStatm gives, from the much cheaper statm file. Error where
    // the backend has none (the caller reads status instead).
    virtual ProcReadStatus ReadStatm(std::uint32_t /*pid*/, PidStatus& /*out*/) {
        return ProcReadStatus::Error;
    }

    // ParsePidIo over /proc/[pid]/io. Denied for another user's process (unless the reader may
    // trace it); Error where the kernel keeps no task I/O accounting or the backend has none.
    // `keepOpen`: the file will be read again at the next sample, so its descriptor is worth keeping;
    // otherwise a file not already kept open is closed after the read.
    virtual ProcReadStatus ReadIo(std::uint32_t /*pid*/, PidIo& /*out*/, bool /*keepOpen*/ = true) {
        return ProcReadStatus::Error;
    }

    // The run time of the process's first thread in nanoseconds (the first figure of
    // /proc/[pid]/schedstat), `sameProcess` set when it was read through a descriptor opened at an
    // earlier call, so of the same process as that read. For a process of one thread that is not a
    // zombie, an unchanged figure means it has not run since: every field of its stat other than the
    // state, the parent and the memory ones is as it was, as new threads, an exec or a rename
    // all need it to run. Error where the backend keeps no descriptors (the caller reads stat).
    virtual ProcReadStatus ReadMainThreadRunTime(std::uint32_t /*pid*/, std::uint64_t& /*ns*/,
                                                 bool& sameProcess) {
        sameProcess = false;
        return ProcReadStatus::Error;
    }

    // Target of /proc/[pid]/exe as raw bytes; " (deleted)" stays when the file was removed.
    // Kernel threads have none (Gone or Denied, depending on the kernel).
    virtual ProcReadStatus ReadExePath(std::uint32_t pid, std::string& out) = 0;

    // Raw /proc/[pid]/cmdline, at most `maxBytes` bytes.
    virtual ProcReadStatus ReadCmdline(std::uint32_t pid, std::string& out, std::size_t maxBytes = 4096) = 0;

    // ParseSystemServiceUnit over /proc/[pid]/cgroup; Ok with an empty `unit` when the process
    // is in no service unit.
    virtual ProcReadStatus ReadServiceUnit(std::uint32_t pid, std::string& unit) = 0;

    // Entries of /proc/[pid]/fd; nullopt when the folder cannot be read.
    virtual std::optional<std::uint32_t> CountOpenFds(std::uint32_t pid) = 0;

    // Logical processors online (at least 1) and the clock-tick rate of the time fields.
    virtual std::uint32_t ProcessorCount() = 0;
    virtual std::uint64_t TicksPerSecond() = 0;
    // Seconds since boot (/proc/uptime), the clock PidStat::startTime counts from; nullopt
    // when it cannot be read.
    virtual std::optional<double> UptimeSeconds() = 0;
    // The whole machine's time counters (the "cpu" line of /proc/stat), in the ticks of the
    // process times; nullopt when they cannot be read.
    virtual std::optional<CpuJiffies> SystemCpuTimes() { return std::nullopt; }
};

// The first figure of /proc/uptime; nullopt for anything else.
std::optional<double> ParseUptimeSeconds(std::string_view text);

// The live backend over <root>/proc.
std::unique_ptr<ProcessTable> CreateProcfsProcessTable(const std::filesystem::path& root = "/");

}  // namespace korvalis::platform
