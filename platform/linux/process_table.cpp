/*
 * Reads process and machine figures from a proc tree, either the live /proc or a fixture tree
 * under another root, and parses the text of its files. The free functions parse stat, status,
 * statm, io, cmdline, cgroup, uptime, fork-count and task-count text. ProcfsProcessTable opens
 * files relative to a /proc descriptor, reads them into one reused buffer and hands the text to
 * those parsers. Over the live /proc it keeps the descriptors of files read every cycle open
 * between calls, within a budget, and lets go of those whose pid is missing from the latest
 * ListPids. ListPids also records fork and task counts, so PidsUnchanged can tell cheaply whether
 * the listed pid set still holds.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "platform/files.h"
#include "platform/kept_file.h"

namespace korvalis::platform {

namespace {

// Accepts only a whole, non-empty run of digits that fits T; a sign, trailing text or overflow
// fails. Example: "42" parses, while "42 " and "-1" do not.
template <typename T>
bool ParseUnsigned(std::string_view text, T& out) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

// Splits off the next blank-separated field of `rest`.
std::string_view NextField(std::string_view& rest) {
    // Leading spaces are skipped, and the space after the field stays in rest: "  R 1" yields "R"
    // and leaves " 1". When only spaces remain, the field and rest are both empty.
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    std::size_t end = rest.find(' ', start);
    std::string_view field =
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    return field;
}

// Spaces and tabs are removed from both ends; newlines and carriage returns only from the end.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// "   1234 kB" -> 1234
std::optional<std::uint64_t> ParseKb(std::string_view value) {
    // Only the number before the first space counts; the unit is not checked.
    value = Trim(value);
    std::size_t sp = value.find(' ');
    std::uint64_t n = 0;
    if (!ParseUnsigned(value.substr(0, sp), n)) return std::nullopt;
    return n;
}

// The "processes" line of /proc/stat: tasks created since boot.
std::optional<std::uint64_t> ParseForkCount(std::string_view procStat) {
    // The leading newline makes the key match only at the start of a line. In "...\nprocesses
    // 11206\n" the value is 11206.
    constexpr std::string_view kKey = "\nprocesses ";
    const std::size_t at = procStat.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = procStat.substr(at + kKey.size());
    rest = rest.substr(0, rest.find('\n'));
    std::uint64_t n = 0;
    if (!ParseUnsigned(Trim(rest), n)) return std::nullopt;
    return n;
}

// The task count of /proc/loadavg ("0.20 0.18 0.12 1/80 11206": the figure after '/').
std::optional<std::uint64_t> ParseTaskCount(std::string_view loadavg) {
    // In "1/80" the figure taken is 80. A missing slash or a non-number gives nullopt.
    const std::size_t slash = loadavg.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view rest = loadavg.substr(slash + 1);
    rest = rest.substr(0, rest.find(' '));
    std::uint64_t n = 0;
    if (!ParseUnsigned(rest, n)) return std::nullopt;
    return n;
}

// A vanished process maps to Gone, lack of permission to Denied, and anything else to Error.
ProcReadStatus StatusFromErrno(int err) {
    switch (err) {
        case ENOENT:
        case ESRCH:
            return ProcReadStatus::Gone;
        case EACCES:
        case EPERM:
            return ProcReadStatus::Denied;
        default:
            return ProcReadStatus::Error;
    }
}

}  // namespace

// The name is taken between the first '(' and the last ')', so a name holding spaces or ')' cannot
// shift the fields after it. Only fields 4, 9, 14, 15, 20, 22 and 28 are stored. Text that ends
// after field 22 still succeeds, with startStack left 0, while text that ends at or before field
// 22 fails.
bool ParsePidStat(std::string_view text, PidStat& out) {
    std::size_t open = text.find('(');
    std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    if (!ParseUnsigned(Trim(text.substr(0, open)), out.pid)) return false;
    out.comm.assign(text.data() + open + 1, close - open - 1);
    std::string_view rest = text.substr(close + 1);
    // Fields from 3 on; index = field number.
    std::string_view state = NextField(rest);
    // The state must be a single character, such as 'R' or 'S'.
    if (state.size() != 1) return false;
    out.state = state[0];
    bool ok = true;
    out.startStack = 0;
    for (int field = 4; field <= 28; ++field) {
        std::string_view f = NextField(rest);
        if (f.empty()) return field > 22;
        switch (field) {
            case 4:
                ok = ParseUnsigned(f, out.ppid);
                break;
            case 9:
                ok = ParseUnsigned(f, out.flags);
                break;
            case 14:
                ok = ParseUnsigned(f, out.utime);
                break;
            case 15:
                ok = ParseUnsigned(f, out.stime);
                break;
            case 20:
                ok = ParseUnsigned(f, out.numThreads);
                break;
            case 22:
                // Trim strips a trailing newline when this is the last field of the text.
                ok = ParseUnsigned(Trim(f), out.startTime);
                break;
            case 28:
                ok = ParseUnsigned(Trim(f), out.startStack);
                break;
            default:
                break;
        }
        if (!ok) return false;
    }
    return true;
}

// out is reset first, so memory figures absent from the text stay unset. The Uid line lists
// several ids, and only the first, the real uid, is stored. Success needs both a Name and a Pid
// line, whatever else fails to parse.
bool ParsePidStatus(std::string_view text, PidStatus& out) {
    out = PidStatus{};
    bool sawName = false;
    bool sawPid = false;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        if (key == "Name") {
            sawName = true;
        } else if (key == "Pid") {
            sawPid = true;
        } else if (key == "VmRSS") {
            out.vmRssKb = ParseKb(value);
        } else if (key == "RssAnon") {
            out.rssAnonKb = ParseKb(value);
        } else if (key == "RssFile") {
            out.rssFileKb = ParseKb(value);
        } else if (key == "RssShmem") {
            out.rssShmemKb = ParseKb(value);
        } else if (key == "VmSwap") {
            out.vmSwapKb = ParseKb(value);
        } else if (key == "Uid") {
            std::string_view first = Trim(value);
            std::size_t end = first.find_first_of(" \t");
            std::uint32_t uid = 0;
            if (ParseUnsigned(first.substr(0, end), uid)) out.realUid = uid;
        }
    }
    return sawName && sawPid;
}

// The second and third numbers are taken as resident and shared pages. With 4 kB pages, resident
// 1000 and shared 300 give vmRssKb 4000 and rssAnonKb 2800. Shared above resident clamps the
// anonymous figure to 0. Resident 0 leaves both unset but still succeeds. out is reset, so fields
// this format lacks stay empty.
bool ParsePidStatm(std::string_view text, std::uint64_t pageKb, PidStatus& out) {
    out = PidStatus{};
    std::uint64_t fields[3] = {};
    for (std::uint64_t& field : fields) {
        const std::size_t start = text.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) return false;
        text.remove_prefix(start);
        // min turns npos into the remaining length when the last number has no separator after it.
        const std::size_t end = std::min(text.find_first_of(" \t\n"), text.size());
        if (!ParseUnsigned(text.substr(0, end), field)) return false;
        text.remove_prefix(end);
    }
    const std::uint64_t resident = fields[1];
    const std::uint64_t shared = fields[2];
    if (resident == 0) return true;
    out.vmRssKb = resident * pageKb;
    out.rssAnonKb = (resident >= shared ? resident - shared : 0) * pageKb;
    return true;
}

// Both read_bytes and write_bytes must appear. Other keys are skipped, and keys are compared
// whole, so a longer key ending in write_bytes does not match. A bad number in either fails the
// parse, and out changes only on success.
bool ParsePidIo(std::string_view text, PidIo& out) {
    std::optional<std::uint64_t> readBytes;
    std::optional<std::uint64_t> writeBytes;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::optional<std::uint64_t>* field = nullptr;
        if (key == "read_bytes") {
            field = &readBytes;
        } else if (key == "write_bytes") {
            field = &writeBytes;
        } else {
            continue;
        }
        std::uint64_t n = 0;
        if (!ParseUnsigned(Trim(line.substr(colon + 1)), n)) return false;
        *field = n;
    }
    if (!readBytes || !writeBytes) return false;
    out.readBytes = *readBytes;
    out.writeBytes = *writeBytes;
    return true;
}

// Trailing NULs are dropped and the other NULs become spaces: "ls\0-l\0" gives "ls -l". An empty
// argument leaves two spaces in a row.
std::string JoinCmdline(std::string_view raw) {
    while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    std::string out(raw);
    for (char& c : out) {
        if (c == '\0') c = ' ';
    }
    return out;
}

std::string_view FirstCmdlineArgument(std::string_view raw) {
    std::size_t nul = raw.find('\0');
    // With no NUL, the whole text is the first argument.
    return nul == std::string_view::npos ? raw : raw.substr(0, nul);
}

// Each line has the form "id:controllers:path". Under /system.slice/ the path components are
// walked, passing over .slice ones, and the first component ending in .service is returned. A
// scope or other component, or a path elsewhere, gives an empty string. Example:
// "0::/system.slice/a.slice/b.service" gives "b.service".
std::string ParseSystemServiceUnit(std::string_view cgroupText) {
    // Prefer the unified hierarchy ("0::"), else the named systemd hierarchy of cgroup v1.
    std::string_view unified;
    std::string_view named;
    while (!cgroupText.empty()) {
        std::size_t nl = cgroupText.find('\n');
        std::string_view line = cgroupText.substr(0, nl);
        cgroupText = nl == std::string_view::npos ? std::string_view{} : cgroupText.substr(nl + 1);
        std::size_t c1 = line.find(':');
        if (c1 == std::string_view::npos) continue;
        std::size_t c2 = line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        std::string_view id = line.substr(0, c1);
        std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
        std::string_view path = Trim(line.substr(c2 + 1));
        // A later matching line replaces an earlier one.
        if (id == "0" && controllers.empty()) unified = path;
        if (controllers == "name=systemd") named = path;
    }
    std::string_view path = !unified.empty() ? unified : named;
    constexpr std::string_view kSystemSlice = "/system.slice/";
    if (path.substr(0, kSystemSlice.size()) != kSystemSlice) return {};
    std::string_view rest = path.substr(kSystemSlice.size());
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        constexpr std::string_view kSlice = ".slice";
        constexpr std::string_view kService = ".service";
        // The name must be longer than the suffix, so a bare ".service" is not taken as a unit.
        if (part.size() > kService.size() && part.substr(part.size() - kService.size()) == kService) {
            return std::string(part);
        }
        if (part.size() > kSlice.size() && part.substr(part.size() - kSlice.size()) == kSlice) continue;
        return {};  // a scope or anything else
    }
    return {};
}

// Takes the first number of text such as "350735.47 234388.90". The check !(v >= 0.0) also rejects
// NaN.
std::optional<double> ParseUptimeSeconds(std::string_view text) {
    const auto end = text.find_first_of(" \n");
    text = text.substr(0, end);
    double v = 0.0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty() || !(v >= 0.0))
        return std::nullopt;
    return v;
}

namespace {

class ProcfsProcessTable final : public ProcessTable {
  public:
    // keepDescriptors_ is set only for the root "/". A soft open-file limit of 1024 gives a budget
    // of 256, and kMaxKept caps it. The budget stays 0 when descriptors are not kept or getrlimit
    // fails, and then nothing is kept. Failed sysconf calls leave 1 processor, 100 ticks per
    // second and 4 kB pages.
    explicit ProcfsProcessTable(std::filesystem::path root)
        : procPath_(root / "proc"), keepDescriptors_(root == "/") {
        // If this open fails, procFd_ stays -1 and most per-process reads return Error.
        procFd_ = ::open(procPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Kept descriptors take at most a quarter of the open-file limit, so sockets and files
        // of the rest of the service never run short because of them.
        rlimit lim{};
        if (keepDescriptors_ && ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
            keptBudget_ = static_cast<std::size_t>(std::min<rlim_t>(lim.rlim_cur / 4, kMaxKept));
        }
        buffer_.resize(4096);
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        processors_ = n > 0 ? static_cast<std::uint32_t>(n) : 1u;
        long tps = ::sysconf(_SC_CLK_TCK);
        ticks_ = tps > 0 ? static_cast<std::uint64_t>(tps) : 100u;
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page >= 1024) pageKb_ = static_cast<std::uint64_t>(page) / 1024;
    }
    ~ProcfsProcessTable() override {
        for (auto& [pid, kept] : kept_) CloseKept(kept);
        if (procFd_ >= 0) ::close(procFd_);
    }

    bool ListPids(std::vector<std::uint32_t>& pids, std::string* error) override {
        // listedMark_ is cleared, so a listing that fails leaves PidsUnchanged false.
        pids.clear();
        // Taken before the listing, forks first: see PidsUnchanged.
        std::optional<std::uint64_t> forks = ReadForkCount();
        std::optional<std::uint64_t> tasks = forks ? ReadTaskCount() : std::nullopt;
        listedMark_.reset();
        DIR* dir = ::opendir(procPath_.c_str());
        if (dir == nullptr) {
            if (error != nullptr) *error = ErrnoText(errno);
            return false;
        }
        while (dirent* ent = ::readdir(dir)) {
            const char* name = ent->d_name;
            // Only names starting with 1 to 9 can be pids, which skips entries such as "self".
            // ParseUnsigned then rejects any name with other characters.
            if (name[0] < '1' || name[0] > '9') continue;
            std::uint32_t pid = 0;
            if (ParseUnsigned(std::string_view(name), pid)) pids.push_back(pid);
        }
        ::closedir(dir);
        // listedMark_ is set only when both counts were read and the listing finished.
        if (forks && tasks) listedMark_ = TaskMark{*forks, *tasks};
        // Descriptors of processes no longer listed are let go.
        if (!kept_.empty()) {
            // Each listing gets a new generation. Kept entries whose pid is absent keep an older
            // generation and are closed and erased.
            ++listGeneration_;
            for (std::uint32_t pid : pids) {
                auto it = kept_.find(pid);
                if (it != kept_.end()) it->second.listed = listGeneration_;
            }
            for (auto it = kept_.begin(); it != kept_.end();) {
                if (it->second.listed == listGeneration_) {
                    ++it;
                } else {
                    CloseKept(it->second);
                    it = kept_.erase(it);
                }
            }
        }
        return true;
    }

    // The task count is read before the fork count, the reverse of ListPids: with no fork from the
    // fork count's read there to here, tasks could only have been reaped in that span, and an
    // unchanged task count says none was. The set listed in between is then the set now.
    bool PidsUnchanged() override {
        // No successful listing yet, or any failed read, counts as changed.
        if (!listedMark_) return false;
        const std::optional<std::uint64_t> tasks = ReadTaskCount();
        if (!tasks || *tasks != listedMark_->tasks) return false;
        const std::optional<std::uint64_t> forks = ReadForkCount();
        return forks && *forks == listedMark_->forks;
    }

    ProcReadStatus ReadStat(std::uint32_t pid, PidStat& out) override {
        std::string_view text;
        ProcReadStatus st = ReadHotFile(pid, HotFile::Stat, text);
        if (st != ProcReadStatus::Ok) return st;
        // A reaped process's file can open and then read empty, which counts as Gone.
        if (text.empty()) return ProcReadStatus::Gone;
        return ParsePidStat(text, out) ? ProcReadStatus::Ok : ProcReadStatus::Malformed;
    }

    ProcReadStatus ReadStatus(std::uint32_t pid, PidStatus& out) override {
        std::string_view text;
        ProcReadStatus st = ReadHotFile(pid, HotFile::Status, text);
        if (st != ProcReadStatus::Ok) return st;
        if (text.empty()) return ProcReadStatus::Gone;
        return ParsePidStatus(text, out) ? ProcReadStatus::Ok : ProcReadStatus::Malformed;
    }

    ProcReadStatus ReadStatm(std::uint32_t pid, PidStatus& out) override {
        std::string_view text;
        ProcReadStatus st = ReadHotFile(pid, HotFile::Statm, text);
        if (st != ProcReadStatus::Ok) return st;
        if (text.empty()) return ProcReadStatus::Gone;
        return ParsePidStatm(text, pageKb_, out) ? ProcReadStatus::Ok : ProcReadStatus::Malformed;
    }

    // With keepOpen false, an existing kept descriptor is still used, but a newly opened one is
    // never kept.
    ProcReadStatus ReadIo(std::uint32_t pid, PidIo& out, bool keepOpen) override {
        std::string_view text;
        ProcReadStatus st = ReadHotFile(pid, HotFile::Io, text, nullptr, keepOpen);
        // Without task I/O accounting the kernel has no io file beside the others: that process is
        // not gone, its figure is not available.
        if (st == ProcReadStatus::Gone && procFd_ >= 0 && PidEntryExists(pid)) return ProcReadStatus::Error;
        if (st != ProcReadStatus::Ok) return st;
        if (text.empty()) return ProcReadStatus::Gone;
        return ParsePidIo(text, out) ? ProcReadStatus::Ok : ProcReadStatus::Malformed;
    }

    // Reads the first number of schedstat into ns. sameProcess is true only when a kept descriptor
    // answered, so the value comes from the process that descriptor was opened for. Without kept
    // descriptors, or with the budget full and none open for this pid, it returns Error.
    ProcReadStatus ReadMainThreadRunTime(std::uint32_t pid, std::uint64_t& ns, bool& sameProcess) override {
        sameProcess = false;
        if (!keepDescriptors_) return ProcReadStatus::Error;
        // Worth it only through a kept descriptor: opened anew it says nothing about an earlier read.
        auto kept = kept_.find(pid);
        const bool open = kept != kept_.end() && kept->second.fd[static_cast<int>(HotFile::Schedstat)] >= 0;
        if (!open && keptCount_ >= keptBudget_) return ProcReadStatus::Error;
        std::string_view text;
        ProcReadStatus st = ReadHotFile(pid, HotFile::Schedstat, text, &sameProcess);
        if (st != ProcReadStatus::Ok) return st;
        if (text.empty()) return ProcReadStatus::Gone;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ns);
        // The number must be followed by the end of the text or a space: "123456 789 10" gives
        // 123456.
        if (ec != std::errc() || p == text.data() || (p != text.data() + text.size() && *p != ' ')) {
            sameProcess = false;
            return ProcReadStatus::Malformed;
        }
        return ProcReadStatus::Ok;
    }

    // The link target is copied exactly as read; readlinkat adds no terminator.
    ProcReadStatus ReadExePath(std::uint32_t pid, std::string& out) override {
        char rel[48];
        FormatRel(rel, sizeof(rel), pid, "exe");
        char target[4096];
        ssize_t n = ::readlinkat(procFd_, rel, target, sizeof(target));
        if (n < 0) return StatusFromErrno(errno);
        out.assign(target, static_cast<std::size_t>(n));
        return ProcReadStatus::Ok;
    }

    // Read by path each time, never through a kept descriptor; the NULs between arguments stay in
    // out.
    ProcReadStatus ReadCmdline(std::uint32_t pid, std::string& out, std::size_t maxBytes) override {
        std::string_view text;
        ProcReadStatus st = ReadPidFile(pid, "cmdline", text, maxBytes);
        if (st == ProcReadStatus::Ok) out.assign(text);
        return st;
    }

    ProcReadStatus ReadServiceUnit(std::uint32_t pid, std::string& unit) override {
        std::string_view text;
        ProcReadStatus st = ReadPidFile(pid, "cgroup", text, 1 << 16);
        if (st != ProcReadStatus::Ok) return st;
        // A process outside a system service gives Ok with an empty unit.
        unit = ParseSystemServiceUnit(text);
        return ProcReadStatus::Ok;
    }

    // Counts the entries of the fd directory other than "." and "..". Once fdopendir succeeds,
    // closedir also closes fd.
    std::optional<std::uint32_t> CountOpenFds(std::uint32_t pid) override {
        char rel[48];
        FormatRel(rel, sizeof(rel), pid, "fd");
        int fd = ::openat(procFd_, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return std::nullopt;
        }
        std::uint32_t count = 0;
        while (dirent* ent = ::readdir(dir)) {
            if (ent->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
        return count;
    }

    std::uint32_t ProcessorCount() override { return processors_; }
    std::uint64_t TicksPerSecond() override { return ticks_; }
    // Read every cycle: kept open over the live /proc, read from offset 0 into the reused buffer.
    std::optional<double> UptimeSeconds() override {
        std::string_view text;
        if (!ReadMachineFile(uptime_, text)) return std::nullopt;
        return ParseUptimeSeconds(text);
    }
    std::optional<CpuJiffies> SystemCpuTimes() override {
        std::string_view text;
        if (!ReadMachineFile(stat_, text)) return std::nullopt;
        auto sample = ParseProcStat(text);
        if (!sample) return std::nullopt;
        return sample->total;
    }

  private:
    // The order matches the slots of Kept::fd and the names in ReadHotFile.
    enum class HotFile { Stat, Status, Statm, Schedstat, Io };
    struct TaskMark {
        std::uint64_t forks = 0;
        std::uint64_t tasks = 0;
    };

    std::optional<std::uint64_t> ReadForkCount() {
        std::string_view text;
        if (!ReadMachineFile(stat_, text)) return std::nullopt;
        return ParseForkCount(text);
    }
    std::optional<std::uint64_t> ReadTaskCount() {
        std::string_view text;
        if (!ReadMachineFile(loadavg_, text)) return std::nullopt;
        return ParseTaskCount(text);
    }

    // listed holds the generation in which the pid was last listed or had a file opened for it.
    struct Kept {
        int fd[5] = {-1, -1, -1, -1, -1};  // stat, status, statm, schedstat, io
        std::uint64_t listed = 0;
    };
    // kMaxKept caps the budget whatever the limit. A hot file over kHotMax bytes reads as Error.
    static constexpr rlim_t kMaxKept = 16384;
    static constexpr std::size_t kHotMax = 1 << 16;
    static constexpr std::size_t kMachineFileMax = 1 << 20;  // /proc/stat of a machine with many CPUs

    // Each open slot lowers keptCount_ by one, keeping it equal to the number of descriptors open
    // across kept_.
    void CloseKept(Kept& kept) {
        for (int& fd : kept.fd) {
            if (fd < 0) continue;
            ::close(fd);
            fd = -1;
            --keptCount_;
        }
    }

    // Reads from offset 0 into the reused buffer; the kernel renders stat, status and statm in one
    // go, so a short read is the end. A file past the cap would be parsed without its tail.
    ProcReadStatus ReadAll(int fd, std::string_view& text) {
        const KeptRead r = ReadFromStart(fd, buffer_, kHotMax, /*short_read_is_end=*/true);
        if (r.status == KeptReadStatus::Failed) return StatusFromErrno(r.error);
        if (r.status == KeptReadStatus::TooLarge) return ProcReadStatus::Error;
        text = r.text;
        return ProcReadStatus::Ok;
    }

    // stat, status, statm, schedstat and io are read every cycle: their descriptors are kept open and read
    // again from offset 0. A kept descriptor belongs to the process it was opened for; once that
    // process is reaped it reads nothing or fails, and the file is opened again by its path (a new
    // process under a reused pid, or Gone). `reused` tells whether a kept descriptor answered.
    ProcReadStatus ReadHotFile(std::uint32_t pid, HotFile file, std::string_view& text,
                               bool* reused = nullptr, bool keep = true) {
        const int slot = static_cast<int>(file);
        static constexpr const char* kNames[] = {"stat", "status", "statm", "schedstat", "io"};
        const char* name = kNames[slot];
        if (reused != nullptr) *reused = false;
        auto it = kept_.find(pid);
        if (it != kept_.end() && it->second.fd[slot] >= 0) {
            int& fd = it->second.fd[slot];
            if (ReadAll(fd, text) == ProcReadStatus::Ok && !text.empty()) {
                if (reused != nullptr) *reused = true;
                return ProcReadStatus::Ok;
            }
            ::close(fd);
            fd = -1;
            --keptCount_;
        }
        if (procFd_ < 0) return ProcReadStatus::Error;
        char rel[48];
        FormatRel(rel, sizeof(rel), pid, name);
        int fd = ::openat(procFd_, rel, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return StatusFromErrno(errno);
        ProcReadStatus st = ReadAll(fd, text);
        if (st != ProcReadStatus::Ok || text.empty() || !keep || !keepDescriptors_ ||
            keptCount_ >= keptBudget_) {
            ::close(fd);
            return st;
        }
        if (it == kept_.end()) it = kept_.try_emplace(pid).first;
        it->second.fd[slot] = fd;
        it->second.listed = listGeneration_;
        ++keptCount_;
        return ProcReadStatus::Ok;
    }

    // Checks only that /proc/<pid> exists, relative to procFd_.
    bool PidEntryExists(std::uint32_t pid) {
        char rel[16];
        auto [p, ec] = std::to_chars(rel, rel + sizeof(rel) - 1, pid);
        if (ec != std::errc()) return false;
        *p = '\0';
        struct stat st {};
        return ::fstatat(procFd_, rel, &st, 0) == 0;
    }

    // Over the live /proc, the KeptFile reads its descriptor again. In a fixture tree the file is
    // read again by path, up to kMachineFileMax, into buffer_.
    bool ReadMachineFile(KeptFile& file, std::string_view& text) {
        if (keepDescriptors_) {
            const KeptRead r = file.Read(buffer_);
            text = r.text;
            return r.Ok();
        }
        // Fixture trees: their files may be replaced between reads.
        auto read = ReadFileBounded(file.Path(), kMachineFileMax);
        if (!read) return false;
        buffer_ = std::move(*read);
        text = buffer_;
        return true;
    }

    static void FormatRel(char* buf, std::size_t size, std::uint32_t pid, const char* file) {
        auto [p, ec] = std::to_chars(buf, buf + size - 1, pid);
        std::size_t len = std::strlen(file);
        if (ec != std::errc() || static_cast<std::size_t>(buf + size - p) < len + 2) {
            buf[0] = '\0';
            return;
        }
        *p++ = '/';
        std::memcpy(p, file, len);
        p[len] = '\0';
    }

    // The first `maxBytes` of a /proc/[pid] file, read once into the reused buffer.
    ProcReadStatus ReadPidFile(std::uint32_t pid, const char* file, std::string_view& text,
                               std::size_t maxBytes) {
        if (procFd_ < 0) return ProcReadStatus::Error;
        char rel[48];
        FormatRel(rel, sizeof(rel), pid, file);
        int fd = ::openat(procFd_, rel, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return StatusFromErrno(errno);
        std::size_t used = 0;
        for (;;) {
            if (used == buffer_.size()) {
                if (buffer_.size() >= maxBytes) break;
                buffer_.resize(std::min(buffer_.size() * 2, maxBytes));
            }
            std::size_t want = std::min(buffer_.size(), maxBytes) - used;
            if (want == 0) break;
            ssize_t n = ::read(fd, buffer_.data() + used, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                int err = errno;
                ::close(fd);
                return StatusFromErrno(err);
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
        }
        ::close(fd);
        text = std::string_view(buffer_.data(), used);
        return ProcReadStatus::Ok;
    }

    // procPath_ is declared before the KeptFile members, which are built from it in declaration
    // order.
    std::filesystem::path procPath_;
    bool keepDescriptors_ = false;  // only over the live /proc: fixture files may be replaced
    KeptFile uptime_{procPath_ / "uptime", 256, /*short_read_is_end=*/true};
    KeptFile stat_{procPath_ / "stat", kMachineFileMax};
    KeptFile loadavg_{procPath_ / "loadavg", 256, /*short_read_is_end=*/true};
    // The fork and task counts just before the last successful listing.
    std::optional<TaskMark> listedMark_;
    std::unordered_map<std::uint32_t, Kept> kept_;
    // keptCount_ counts kept descriptors across every entry, and no descriptor is added once it
    // reaches keptBudget_.
    std::size_t keptCount_ = 0;
    std::size_t keptBudget_ = 0;
    std::uint64_t listGeneration_ = 0;
    int procFd_ = -1;
    // Shared by every read, so text taken from it is parsed before the next read.
    std::string buffer_;
    std::uint32_t processors_ = 1;
    std::uint64_t ticks_ = 100;
    std::uint64_t pageKb_ = 4;
};

}  // namespace

// The root "/" gives the live /proc with kept descriptors; any other root has its proc directory
// read by path.
std::unique_ptr<ProcessTable> CreateProcfsProcessTable(const std::filesystem::path& root) {
    return std::make_unique<ProcfsProcessTable>(root);
}

}  // namespace korvalis::platform
