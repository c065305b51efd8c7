/*
 * Keeps a pid-keyed map of scripted processes and answers each ProcessTable read from it. Unknown
 * pids give Gone, and absent fields give the per-process scripted error. A change counter rises on
 * every Set, on every Remove, and on each Update that changes the start time; ListPids records the
 * counter so PidsUnchanged can tell whether anything moved since. Counters of list, stat and io
 * reads let tests check how much the code under test read. All state sits behind one mutex.
 */
#include "platform/fake/fake_process_table.h"

namespace korvalis::platform {

void FakeProcessTable::Set(const Process& process) {
    std::lock_guard lock(mutex_);
    processes_[process.stat.pid] = process;
    // Every Set bumps the counter, even one that only changes CPU ticks of an existing pid, so
    // PidsUnchanged turns false after any Set.
    ++taskChanges_;
}

void FakeProcessTable::Remove(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
    // Removing an unknown pid still bumps the counter.
    ++taskChanges_;
}

void FakeProcessTable::SetTracksTaskChanges(bool tracks) {
    std::lock_guard lock(mutex_);
    tracksTaskChanges_ = tracks;
}

std::size_t FakeProcessTable::ListCalls() const {
    std::lock_guard lock(mutex_);
    return listCalls_;
}

bool FakeProcessTable::PidsUnchanged() {
    std::lock_guard lock(mutex_);
    // This is true only when tracking is on and a successful listing happened with no change
    // since. For example, Set, then ListPids, then PidsUnchanged gives true, but one more Set
    // makes it false.
    return tracksTaskChanges_ && listedAt_ == taskChanges_;
}

void FakeProcessTable::SetListFails(bool fails) {
    std::lock_guard lock(mutex_);
    listFails_ = fails;
}

void FakeProcessTable::SetProcessorCount(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    processors_ = n;
}

void FakeProcessTable::SetTicksPerSecond(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    ticks_ = n;
}

std::size_t FakeProcessTable::StatReads() const {
    std::lock_guard lock(mutex_);
    return statReads_;
}

std::size_t FakeProcessTable::IoReads() const {
    std::lock_guard lock(mutex_);
    return ioReads_;
}

std::size_t FakeProcessTable::IoReadsKeptOpen() const {
    std::lock_guard lock(mutex_);
    return ioReadsKeptOpen_;
}

bool FakeProcessTable::ListPids(std::vector<std::uint32_t>& pids, std::string* error) {
    std::lock_guard lock(mutex_);
    pids.clear();
    ++listCalls_;
    // The mark is reset first, so a failed listing keeps PidsUnchanged false until the next
    // successful listing.
    listedAt_.reset();
    if (listFails_) {
        if (error != nullptr) *error = "No such file or directory";
        return false;
    }
    // Iterating the std::map yields the pids in ascending order.
    for (const auto& [pid, p] : processes_) pids.push_back(pid);
    listedAt_ = taskChanges_;
    return true;
}

ProcReadStatus FakeProcessTable::ReadStat(std::uint32_t pid, PidStat& out) {
    std::lock_guard lock(mutex_);
    // The read is counted before the lookup, so reads of unknown pids count too.
    ++statReads_;
    auto it = processes_.find(pid);
    if (it == processes_.end()) return ProcReadStatus::Gone;
    if (it->second.statError != ProcReadStatus::Ok) return it->second.statError;
    out = it->second.stat;
    return ProcReadStatus::Ok;
}

ProcReadStatus FakeProcessTable::ReadMainThreadRunTime(std::uint32_t pid, std::uint64_t& ns,
                                                       bool& sameProcess) {
    std::lock_guard lock(mutex_);
    // The flag is cleared up front, so every early return reports a different process.
    sameProcess = false;
    auto it = processes_.find(pid);
    if (it == processes_.end()) return ProcReadStatus::Gone;
    // A process with no scripted run time reads as Error and leaves ns untouched.
    if (!it->second.runTimeNs) return ProcReadStatus::Error;
    ns = *it->second.runTimeNs;
    // try_emplace stores the current start time only on the first read of this pid, and first says
    // which case applied. Example: two reads at start time 1000 give sameProcess false, then true.
    // If the pid is Set again with start time 2000, the next read gives false and stores 2000.
    auto [read, first] = runTimeReadFor_.try_emplace(pid, it->second.stat.startTime);
    sameProcess = !first && read->second == it->second.stat.startTime;
    read->second = it->second.stat.startTime;
    return ProcReadStatus::Ok;
}

ProcReadStatus FakeProcessTable::ReadStatus(std::uint32_t pid, PidStatus& out) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return ProcReadStatus::Gone;
    if (!it->second.status) return it->second.statusError;
    out = *it->second.status;
    return ProcReadStatus::Ok;
}

ProcReadStatus FakeProcessTable::ReadIo(std::uint32_t pid, PidIo& out, bool keepOpen) {
    std::lock_guard lock(mutex_);
    ++ioReads_;
    if (keepOpen) ++ioReadsKeptOpen_;
    auto it = processes_.find(pid);
    if (it == processes_.end()) return ProcReadStatus::Gone;
    if (!it->second.io) return it->second.ioError;
    out = *it->second.io;
    return ProcReadStatus::Ok;
}

ProcReadStatus FakeProcessTable::ReadExePath(std::uint32_t pid, std::string& out) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return ProcReadStatus::Gone;
    // A process with no scripted exe reads as Denied.
    if (!it->second.exe) return ProcReadStatus::Denied;
    out = *it->second.exe;
    return ProcReadStatus::Ok;
}

ProcReadStatus FakeProcessTable::ReadCmdline(std::uint32_t pid, std::string& out, std::size_t maxBytes) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return ProcReadStatus::Gone;
    // The text is cut at maxBytes, which can drop the trailing NUL or split an argument.
    out = it->second.cmdline.substr(0, maxBytes);
    return ProcReadStatus::Ok;
}

ProcReadStatus FakeProcessTable::ReadServiceUnit(std::uint32_t pid, std::string& unit) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return ProcReadStatus::Gone;
    unit = it->second.serviceUnit;
    return ProcReadStatus::Ok;
}

std::optional<std::uint32_t> FakeProcessTable::CountOpenFds(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.fdCount;
}

std::uint32_t FakeProcessTable::ProcessorCount() {
    std::lock_guard lock(mutex_);
    return processors_;
}

std::uint64_t FakeProcessTable::TicksPerSecond() {
    std::lock_guard lock(mutex_);
    return ticks_;
}

void FakeProcessTable::SetUptimeSeconds(std::optional<double> seconds) {
    std::lock_guard lock(mutex_);
    uptime_ = seconds;
}

std::optional<double> FakeProcessTable::UptimeSeconds() {
    std::lock_guard lock(mutex_);
    return uptime_;
}

void FakeProcessTable::SetSystemCpuTimes(std::optional<CpuJiffies> times) {
    std::lock_guard lock(mutex_);
    cpuTimes_ = times;
}

std::optional<CpuJiffies> FakeProcessTable::SystemCpuTimes() {
    std::lock_guard lock(mutex_);
    return cpuTimes_;
}

FakeProcessTable::Process MakeFakeProcess(std::uint32_t pid, std::uint32_t ppid, const std::string& comm,
                                          std::uint64_t startTime, std::uint64_t utime, std::uint64_t stime) {
    FakeProcessTable::Process p;
    p.stat.pid = pid;
    p.stat.ppid = ppid;
    p.stat.comm = comm;
    p.stat.state = 'S';
    p.stat.startTime = startTime;
    p.stat.utime = utime;
    p.stat.stime = stime;
    p.stat.numThreads = 1;
    // Status, exe and cmdline are filled so those reads succeed; io, fd count and run time stay
    // nullopt.
    p.status = PidStatus{};
    p.exe = "/usr/bin/" + comm;
    // The command line ends in one NUL, the form a single-argument command line takes.
    p.cmdline = "/usr/bin/" + comm + std::string(1, '\0');
    return p;
}

}  // namespace korvalis::platform
