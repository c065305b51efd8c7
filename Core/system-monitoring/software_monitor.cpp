/*
 * Finds installed-software changes by comparing periodic package scans with a reference scan,
 * records them, and measures their memory impact on background workers. Initialize, or the first
 * non-empty scan, sets the reference; on an empty software_changes table it also queues every
 * program as a baseline install. CheckForChanges rescans at most once per interval and diffs the
 * scan against the reference. A scan with many removals is held back until a second scan confirms
 * it; otherwise the scan becomes the new reference, its changes are queued, and a copy goes to an
 * impact worker. That worker waits, compares memory load with the stored baseline, saves a
 * degradation row per change and may submit a proposal.
 */
#include "software_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/log_timestamp.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/memory_status.h"

using korvalis::util::MakeValidUtf8;

namespace Korvalis::SystemMonitoring {

using Clock = std::chrono::system_clock;

namespace {

// Sink used when the options give none. The atomic shared_ptr lets Set and Get run on different
// threads without another lock.
std::atomic<std::shared_ptr<ISoftwareProposalSink>> g_proposalSink;

void LogInfo(const std::string& text) {
    Logger::GetInstance().Log(LogComponent::Sensors, LogLevel::Info, text);
}
void LogWarn(const std::string& text) {
    Logger::GetInstance().Log(LogComponent::Sensors, LogLevel::Warn, text);
}
void LogError(const std::string& text) {
    Logger::GetInstance().Log(LogComponent::Sensors, LogLevel::Error, text);
}

// Says, once the queued write ran, whether `what` was stored; `unit` follows the row count.
SystemMonitorThreadSafe::Stored ReportStored(std::string what, std::string unit) {
    // The lambda owns copies of `what` and `unit` because it runs after the queued write, when the
    // caller's strings may be gone.
    return [what = std::move(what), unit = std::move(unit)](const Database::DbResult& r) {
        if (r.success) {
            LogInfo(fmt::format("[SOFTWARE_MONITOR] {} stored: {}{}", what, r.rows_affected, unit));
        } else {
            LogWarn(fmt::format("[SOFTWARE_MONITOR] {} not stored: {}", what, r.message));
        }
    };
}

bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::int64_t ToTicks(Clock::time_point t) {
    // Counts 100 ns ticks: one second is 10,000,000 ticks. CheckForChanges divides a tick
    // difference by 10000 to get milliseconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
}
std::int64_t ToSeconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Returns an empty string when the package has no install time; otherwise the seconds become a UTC
// date.
std::string InstallDate(std::optional<std::int64_t> seconds) {
    if (!seconds) return {};
    return Korvalis::FormatUtcTime(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(*seconds)),
                                   Korvalis::UtcTimeFormat::kDate);
}

SoftwareChange MakeChange(const std::string& type, const SoftwareInfo& info, std::int64_t timestamp) {
    SoftwareChange c;
    c.change_id = SoftwareMonitor::GenerateChangeId();
    c.timestamp = timestamp;
    c.change_type = type;
    c.software_name = info.name;
    c.publisher = info.publisher;
    c.size_bytes = info.size_bytes;
    c.registry_key = info.registry_key;
    // Uninstall changes leave install_location and uninstall_string empty; installs and updates
    // copy them from the scan.
    if (type != "uninstall") {
        c.install_location = info.install_location;
        c.uninstall_string = info.uninstall_string;
    }
    return c;
}

// The order ScanRegistry lists programs in: by name, then version, so that in a scan the last
// entry of a name carries its greatest version.
void SortScan(std::vector<SoftwareInfo>& list) {
    std::sort(list.begin(), list.end(), [](const SoftwareInfo& a, const SoftwareInfo& b) {
        // Versions compare as plain strings, so "1.10" sorts before "1.9". The "greatest" version
        // is the lexicographically last one.
        return a.name != b.name ? a.name < b.name : a.version < b.version;
    });
}

std::size_t CountRemovals(const std::vector<SoftwareChange>& changes) {
    return static_cast<std::size_t>(
        std::count_if(changes.begin(), changes.end(),
                      [](const SoftwareChange& c) { return c.change_type == "uninstall"; }));
}

// Removals that make a scan wait for a second reading: 20 programs, or a tenth of the list when
// that is fewer, but never a single one. Real removals that large are rare (an autoremove after
// a kernel update takes a handful) and only wait one scan; a damaged status file loses hundreds.
constexpr std::size_t kHeldRemovals = 20;
std::size_t HeldRemovalThreshold(std::size_t programs) {
    // (programs + 9) / 10 is a tenth rounded up. For 50 programs it gives 5; for 300 it gives 30,
    // capped at 20; for 5 it gives 1, raised to 2; an empty reference also gives 2.
    return std::max<std::size_t>(2, std::min(kHeldRemovals, (programs + 9) / 10));
}

// Keeps the names in change order. CheckForChanges compares two such lists with ==, which works
// because DetectChanges always emits uninstalls in name order.
std::vector<std::string> RemovalsOf(const std::vector<SoftwareChange>& changes) {
    std::vector<std::string> names;
    for (const SoftwareChange& c : changes) {
        if (c.change_type == "uninstall") names.push_back(c.software_name);
    }
    return names;
}

// One change as both readings of a held scan must show it.
std::string ChangeKey(const SoftwareChange& c) {
    // Newline separators keep fields from running together, so ("ab","c") and ("a","bc") give
    // different keys.
    return c.change_type + '\n' + c.software_name + '\n' + c.version_before + '\n' + c.version_after;
}

// "a, b, c and 7 more": the names of the removals in `changes`, at most `shown` of them.
std::string RemovedNames(const std::vector<SoftwareChange>& changes, std::size_t shown = 10) {
    std::string out;
    std::size_t listed = 0, more = 0;
    for (const SoftwareChange& c : changes) {
        if (c.change_type != "uninstall") continue;
        // Once `shown` names are listed, further removals are only counted. For example, 13
        // removals with shown = 10 give ten names and " and 3 more".
        if (listed == shown) {
            ++more;
            continue;
        }
        out += (listed++ == 0 ? "" : ", ") + c.software_name;
    }
    if (more > 0) out += fmt::format(" and {} more", more);
    return out;
}

// Everything an impact worker needs, copied when it starts: it never looks at the monitor.
struct ImpactInputs {
    // Empty when the monitor had no database wrapper; the worker then saves no degradation rows
    // but can still submit proposals.
    std::optional<SystemMonitorThreadSafe> writer;
    double baseline_load = 0;
    std::vector<SoftwareChange> changes;
    // Copied from the options. A null function makes the worker log and return after its wait.
    std::function<std::optional<double>()> memory_load;
    std::function<Clock::time_point()> now;
    std::chrono::steady_clock::duration wait{};
    std::shared_ptr<ISoftwareProposalSink> sink;
};

// Builds the proposal from constant fields plus the impact. The value is proposed_value in
// percent; the reference of 15 equals the severity-1 threshold in ComputeSoftwareImpact. The
// timestamp is in 100 ns ticks, and the TTL of 86400 seconds is one day.
CHE::ProposedEvent BuildProposal(const SoftwareChange& change, const SoftwareImpact& impact,
                                 Clock::time_point now) {
    CHE::ProposedEvent p;
    p.category = "degradation";
    p.component_type = "System";
    p.component_id = change.software_name;
    p.metric_name = "perf_index_drop";
    p.units = "%";
    p.value = impact.proposed_value;
    p.reference = 15.0;
    p.confidence = 0.7;
    p.severity = impact.severity;
    p.summary = "Performance drop after installing " + change.software_name;
    // The impact is truncated toward zero, so 12.9 prints as "+12%".
    p.evidence = "Memory impact: +" + std::to_string(static_cast<std::int64_t>(impact.memory_impact)) + "%.";
    if (!change.install_location.empty()) p.evidence += " Install path: " + change.install_location;
    p.reason_codes = {"software_install", change.change_id};
    p.source = "SoftwareMonitor";
    p.timestamp = ToTicks(now);
    p.ttl_seconds = 86400;
    return p;
}

void RunImpactWorker(const ImpactInputs& in, const ImpactWorkers::StopWaiter& waiter) {
    try {
        // A stop ends the wait: the service is going down and a shorter wait measures nothing.
        if (!waiter.WaitFor(in.wait)) return;
        // The load is read once per batch, so every change in the batch gets the same impact.
        std::optional<double> load = in.memory_load ? in.memory_load() : std::nullopt;
        if (!load) {
            LogError(
                fmt::format("[SOFTWARE_MONITOR] Memory load not available; impact of {} changes not measured",
                            in.changes.size()));
            return;
        }
        const SoftwareImpact impact = ComputeSoftwareImpact(in.baseline_load, *load);
        for (const SoftwareChange& change : in.changes) {
            // Stop is checked between changes, so a stop during a long batch skips the changes not
            // yet handled.
            if (waiter.StopRequested()) return;
            if (in.writer) {
                in.writer->SavePerformanceDegradationAsync(change.change_id, 0.0, impact.memory_impact, 0.0,
                                                           impact.performance_index);
            }
            // This inner try keeps a failed proposal for one change from skipping the remaining
            // changes.
            try {
                CHE::ProposedEvent proposal = BuildProposal(change, impact, in.now());
                // Severity 0 (proposed value under 15) still saves the row but submits no
                // proposal.
                if (proposal.severity > 0 && in.sink) in.sink->SubmitProposal(proposal);
            } catch (const std::exception& e) {
                LogError(std::string("[SOFTWARE_MONITOR] Failed to submit CHE proposal: ") + e.what());
            } catch (...) {
                LogError("[SOFTWARE_MONITOR] Unknown error submitting CHE proposal");
            }
        }
    } catch (const std::exception& e) {
        LogError(std::string("[SOFTWARE_MONITOR] Impact worker error: ") + e.what());
    } catch (...) {
        LogError("[SOFTWARE_MONITOR] Impact worker unknown error");
    }
}

}  // namespace

// Only workers started afterwards see the new sink, because StartImpactWorker reads it at launch
// time.
void SetSoftwareProposalSink(std::shared_ptr<ISoftwareProposalSink> sink) {
    g_proposalSink.store(std::move(sink));
}
std::shared_ptr<ISoftwareProposalSink> GetSoftwareProposalSink() { return g_proposalSink.load(); }

// Worked example: baseline 40 and load 58 give a rise of 18, index 82, value 18 and severity 1.
// Baseline 40 and load 95 give a rise of 55, capped at 50, so index 50, value 50 and severity 2. A
// falling load, or a baseline of 0, gives impact 0 and severity 0.
SoftwareImpact ComputeSoftwareImpact(double baseline_load, double load_now) {
    SoftwareImpact r;
    const double rise = load_now - baseline_load;
    r.memory_impact = (baseline_load > 0 && rise > 0) ? rise : 0.0;
    r.performance_index = std::max(0.0, 100.0 - std::min(r.memory_impact, 50.0));
    r.proposed_value = 100.0 - r.performance_index;
    r.severity = r.proposed_value >= 30 ? 2 : (r.proposed_value >= 15 ? 1 : 0);
    return r;
}

std::optional<double> ReadSystemMemoryLoad() {
    std::optional<korvalis::platform::MemoryStatus> m = korvalis::platform::ReadMemoryStatus("/");
    // A missing reading or a zero total returns nullopt, so the division below never divides by
    // zero.
    if (!m || m->total_phys == 0) return std::nullopt;
    // Available memory at or above the total clamps used to 0 instead of wrapping the unsigned
    // subtraction.
    const std::uint64_t used = m->avail_phys >= m->total_phys ? 0 : m->total_phys - m->avail_phys;
    // Whole percent, as the load figure the measurement was built around.
    return static_cast<double>(used * 100 / m->total_phys);
}

SoftwareMonitor::SoftwareMonitor(SystemMonitorThreadSafe* db_wrapper)
    : SoftwareMonitor(db_wrapper, SoftwareMonitorOptions{}) {}

SoftwareMonitor::SoftwareMonitor(SystemMonitorThreadSafe* db_wrapper, SoftwareMonitorOptions options)
    : check_interval_ms_(options.check_interval_ms), db_wrapper_(db_wrapper), options_(std::move(options)) {
    // Fills in only these defaults: the dpkg list under "/", the system clock, and an owned worker
    // set. memory_load and proposal_sink get no default, so with no memory_load every impact
    // measurement is skipped.
    if (!options_.source) options_.source = korvalis::platform::CreateDpkgInstalledSoftware("/");
    if (!options_.now) options_.now = [] { return Clock::now(); };
    if (!options_.impact_workers) {
        // After construction options_.impact_workers always points to a usable set, which Stop and
        // StartImpactWorker rely on. own_impact_workers_ holds it only when none was passed in.
        own_impact_workers_ = std::make_unique<ImpactWorkers>();
        options_.impact_workers = own_impact_workers_.get();
    }
    LogInfo(std::string("[SOFTWARE_MONITOR] Constructor called, db_wrapper=") +
            (db_wrapper ? "valid" : "NULL"));
}

// Only clears enabled_. An owned worker set is stopped and joined by its own destructor when
// own_impact_workers_ goes.
SoftwareMonitor::~SoftwareMonitor() { enabled_ = false; }

std::int64_t SoftwareMonitor::NowTicks() const { return ToTicks(options_.now()); }

// Builds 32 hex digits from one generator per process, seeded once. The distribution is per call;
// the mutex serialises use of the shared generator across threads.
std::string SoftwareMonitor::GenerateChangeId() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 15);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(32, '0');
    std::lock_guard lock(mutex);
    for (char& c : id) c = kHex[digit(generator)];
    return id;
}

SoftwareInfo SoftwareMonitor::ReadSoftwareInfo(const korvalis::platform::InstalledPackage& package) {
    SoftwareInfo info;
    info.name = MakeValidUtf8(package.name);
    // These names come back with an empty name, which makes ScanRegistry drop the package;
    // IsRelevantSoftware repeats the same test.
    if (info.name.starts_with("KB") || info.name.starts_with("Update for")) {
        info.name.clear();
        return info;
    }
    info.version = MakeValidUtf8(package.version);
    info.publisher = MakeValidUtf8(package.maintainer);
    info.install_date = InstallDate(package.install_time);
    // kMaxKib is the largest KiB count whose byte size fits in int64. Larger sizes saturate at the
    // int64 maximum instead of overflowing.
    constexpr std::uint64_t kMaxKib =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1024;
    info.size_bytes = package.installed_size_kib > kMaxKib
                          ? std::numeric_limits<std::int64_t>::max()
                          : static_cast<std::int64_t>(package.installed_size_kib * 1024);
    // The key is "name:architecture", or just the name when the package has no architecture.
    info.registry_key =
        package.architecture.empty() ? info.name : info.name + ":" + MakeValidUtf8(package.architecture);
    return info;
}

// The order of tests decides the result. Security updates and hotfixes are out for any publisher.
// Non-Microsoft software is in. A Microsoft "Visual Studio" is in, while a Microsoft "Windows
// Terminal" is out.
bool SoftwareMonitor::IsRelevantSoftware(const SoftwareInfo& info) {
    const std::string& n = info.name;
    if (n.starts_with("KB") || n.starts_with("Update for")) return false;
    if (Contains(n, "Security Update") || Contains(n, "Hotfix")) return false;
    if (info.publisher != "Microsoft Corporation") return true;
    if (Contains(n, "Visual") || Contains(n, "Office") || Contains(n, ".NET") || Contains(n, "SQL"))
        return true;
    if (n.starts_with("Windows")) return false;
    return true;
}

// Returns nullopt and fills `why` on any failure; otherwise returns a list, possibly empty, that
// is sorted, free of exact duplicates and filtered for relevance.
std::optional<std::vector<SoftwareInfo>> SoftwareMonitor::ScanRegistry(std::string* why) {
    const auto failed = [why](std::string text) -> std::optional<std::vector<SoftwareInfo>> {
        if (why != nullptr) *why = MakeValidUtf8(text);
        return std::nullopt;
    };
    try {
        std::string error;
        std::optional<std::vector<korvalis::platform::InstalledPackage>> packages =
            options_.source->List(&error);
        if (!packages)
            return failed(error.empty() ? std::string("the package database could not be read") : error);
        std::vector<SoftwareInfo> list;
        list.reserve(packages->size());
        for (const auto& p : *packages) {
            SoftwareInfo info = ReadSoftwareInfo(p);
            if (!info.name.empty()) list.push_back(std::move(info));
        }
        SortScan(list);
        // std::unique removes only adjacent equal entries, so it depends on the sort above. The
        // same name at two versions keeps both. The same name and version under two architectures
        // keeps one of them, and since std::sort is not stable, which one is unspecified.
        list.erase(std::unique(list.begin(), list.end(),
                               [](const SoftwareInfo& a, const SoftwareInfo& b) {
                                   return a.name == b.name && a.version == b.version;
                               }),
                   list.end());
        // Relevance is filtered last, so dropped entries never affect deduplication.
        std::erase_if(list, [](const SoftwareInfo& i) { return !IsRelevantSoftware(i); });
        return list;
    } catch (const std::exception& e) {
        // A partial list would read as uninstalls: the whole scan counts as failed.
        return failed(e.what());
    } catch (...) {
        return failed("unknown error while listing the packages");
    }
}

// Stores the scan as the reference. Only when the software_changes table is empty does it also
// queue every program as a baseline install.
void SoftwareMonitor::SetReference(std::vector<SoftwareInfo> scan) {
    {
        std::lock_guard lock(mutex_);
        last_scan_ = std::move(scan);
    }
    have_reference_ = true;
    const std::size_t count = last_scan_.size();
    if (db_wrapper_ == nullptr) {
        LogInfo(fmt::format(
            "[SOFTWARE_MONITOR] Initial scan complete: {} programs found. No database wrapper available.",
            count));
        return;
    }
    bool first_run = false;
    try {
        Database::DbOperationsHandler* handler = db_wrapper_->Handler();
        if (handler == nullptr) {
            LogError("[SOFTWARE_MONITOR] Failed to query database: no database handler");
        } else {
            int existing = 0;
            // A failed query or a throw leaves first_run false, so any doubt about the table skips
            // the baseline.
            Database::DbResult r = handler->QuerySingleInt("SELECT COUNT(*) FROM software_changes", existing);
            if (r.success) {
                first_run = existing == 0;
                LogInfo(fmt::format("[SOFTWARE_MONITOR] Database check: {} existing records. First run: {}",
                                    existing, first_run ? "YES" : "NO"));
            } else {
                LogError("[SOFTWARE_MONITOR] Failed to query database: " + r.message);
            }
        }
    } catch (const std::exception& e) {
        LogError(std::string("[SOFTWARE_MONITOR] Error checking database: ") + e.what());
        first_run = false;
    }
    if (!first_run) {
        LogInfo(
            fmt::format("[SOFTWARE_MONITOR] Not first run - skipping baseline save. Found {} programs. "
                        "Monitoring for changes...",
                        count));
        return;
    }
    try {
        LogInfo("[SOFTWARE_MONITOR] First run detected - saving initial baseline");
        const std::int64_t timestamp = ToSeconds(options_.now());
        std::vector<SoftwareChange> baseline;
        baseline.reserve(count);
        for (const SoftwareInfo& info : last_scan_) {
            // Baseline rows are install changes with version_after set, all sharing one timestamp
            // in seconds.
            SoftwareChange c = MakeChange("install", info, timestamp);
            c.version_after = info.version;
            baseline.push_back(std::move(c));
        }
        // This only queues the write; ReportStored logs the outcome later, and false means it was
        // never queued.
        if (db_wrapper_->SaveSoftwareChangesAsync(baseline, ReportStored("Baseline", " programs"))) {
            LogInfo(fmt::format("[SOFTWARE_MONITOR] Baseline queued: {} programs", baseline.size()));
        } else {
            LogError("[SOFTWARE_MONITOR] ERROR saving baseline: the write could not be queued");
        }
    } catch (const std::exception& e) {
        LogError(std::string("[SOFTWARE_MONITOR] ERROR saving baseline: ") + e.what());
    } catch (...) {
        LogError("[SOFTWARE_MONITOR] UNKNOWN ERROR saving baseline");
    }
}

void SoftwareMonitor::Initialize() {
    // Once initialization has succeeded, further calls do nothing. A failure caught below leaves
    // initialized_ false, so Start tries again.
    if (initialized_) {
        LogInfo("[SOFTWARE_MONITOR] Already initialized, skipping");
        return;
    }
    try {
        LogInfo("[SOFTWARE_MONITOR] Initialize() starting...");
        std::string why;
        std::optional<std::vector<SoftwareInfo>> scan = ScanRegistry(&why);
        if (scan) {
            LogInfo(fmt::format("[SOFTWARE_MONITOR] Initial scan found {} programs", scan->size()));
        } else {
            LogError(
                "[SOFTWARE_MONITOR] Initial scan failed - the next readable scan becomes the reference: " +
                why);
        }
        // An empty scan is not taken as the reference. have_reference_ stays false, and
        // CheckForChanges adopts the next non-empty scan.
        if (scan && !scan->empty()) SetReference(std::move(*scan));
        try {
            CaptureBaselineMetrics();
        } catch (const std::exception& e) {
            LogError(std::string("[SOFTWARE_MONITOR] ERROR capturing baseline: ") + e.what());
        } catch (...) {
            LogError("[SOFTWARE_MONITOR] UNKNOWN ERROR capturing baseline");
        }
        // Setting last_check_ here makes the first rescan wait one full interval after Initialize.
        last_check_ = NowTicks();
        initialized_ = true;
        LogInfo("[SOFTWARE_MONITOR] Initialization complete!");
    } catch (const std::exception& e) {
        LogError(std::string("[SOFTWARE_MONITOR] FATAL ERROR in Initialize(): ") + e.what());
        initialized_ = false;
    } catch (...) {
        LogError("[SOFTWARE_MONITOR] FATAL UNKNOWN ERROR in Initialize()");
        initialized_ = false;
    }
}

void SoftwareMonitor::Start() {
    // enabled_ is set even when Initialize failed; CheckForChanges then scans without a reference
    // until a scan supplies one.
    if (!initialized_) Initialize();
    enabled_ = true;
}

void SoftwareMonitor::Stop() {
    enabled_ = false;
    // The stop on the worker set is permanent: waiting workers end now, and workers launched after
    // a later Start return at once. A set passed in through the options is stopped for all its
    // users.
    options_.impact_workers->RequestStop();
}

void SoftwareMonitor::CaptureBaselineMetrics() {
    // Without a memory_load option the load is always nullopt, so the baseline is never updated
    // here.
    std::optional<double> load = options_.memory_load ? options_.memory_load() : std::nullopt;
    if (!load) {
        // An unreadable figure would pass for an idle machine; the last good baseline stays.
        LogError(fmt::format("[SOFTWARE_MONITOR] Memory load not available; baseline kept at {}",
                             baseline_memory_load_));
        return;
    }
    baseline_memory_load_ = *load;
}

// Lists installs and updates in name order first, then uninstalls in name order. Example: previous
// {a 1, b 1} and current {a 2, c 1} give update a 1→2, install c, then uninstall b. The map
// pointers are valid only while both vectors live.
std::vector<SoftwareChange> SoftwareMonitor::DetectChanges(const std::vector<SoftwareInfo>& current,
                                                           const std::vector<SoftwareInfo>& previous) {
    const std::int64_t timestamp = ToSeconds(options_.now());
    // Later entries replace earlier ones: in scan order the greatest version represents a name.
    std::map<std::string, const SoftwareInfo*> now_map, before_map;
    for (const SoftwareInfo& i : current) now_map[i.name] = &i;
    for (const SoftwareInfo& i : previous) before_map[i.name] = &i;

    std::vector<SoftwareChange> changes, uninstalls;
    for (const auto& [name, info] : now_map) {
        auto it = before_map.find(name);
        if (it == before_map.end()) {
            SoftwareChange c = MakeChange("install", *info, timestamp);
            c.version_after = info->version;
            changes.push_back(std::move(c));
        } else if (it->second->version != info->version) {
            SoftwareChange c = MakeChange("update", *info, timestamp);
            c.version_before = it->second->version;
            c.version_after = info->version;
            changes.push_back(std::move(c));
        }
    }
    // Uninstalls are collected separately so they all follow the installs and updates.
    for (const auto& [name, info] : before_map) {
        if (now_map.count(name)) continue;
        SoftwareChange c = MakeChange("uninstall", *info, timestamp);
        c.version_before = info->version;
        uninstalls.push_back(std::move(c));
    }
    changes.insert(changes.end(), std::make_move_iterator(uninstalls.begin()),
                   std::make_move_iterator(uninstalls.end()));
    return changes;
}

// Copies everything the worker needs, so after launch the worker never touches the monitor. Launch
// may throw std::system_error, which CheckForChanges catches.
void SoftwareMonitor::StartImpactWorker(const std::vector<SoftwareChange>& changes) {
    ImpactInputs in;
    if (db_wrapper_) in.writer = *db_wrapper_;  // a copy: it holds only the facade's address
    in.baseline_load = baseline_memory_load_;
    in.changes = changes;
    in.memory_load = options_.memory_load;
    in.now = options_.now;
    in.wait = options_.impact_wait;
    in.sink = options_.proposal_sink ? options_.proposal_sink : GetSoftwareProposalSink();
    options_.impact_workers->Launch(
        [in = std::move(in)](const ImpactWorkers::StopWaiter& waiter) { RunImpactWorker(in, waiter); });
}

std::vector<SoftwareChange> SoftwareMonitor::CheckForChanges() {
    if (!enabled_) {
        LogInfo("[SOFTWARE_MONITOR] CheckForChanges called but monitoring is disabled");
        return {};
    }
    try {
        const std::int64_t now = NowTicks();
        // Example: with a 60000 ms interval, a call 59.9 s after the last check gives 59900 and
        // returns without scanning.
        if ((now - last_check_) / 10000 < check_interval_ms_) return {};

        LogInfo("[SOFTWARE_MONITOR] Scanning registry for changes...");
        std::string why;
        std::optional<std::vector<SoftwareInfo>> current = ScanRegistry(&why);
        // A failed scan is retried one interval later, not at every poll.
        last_check_ = now;
        if (!current) {
            LogError("[SOFTWARE_MONITOR] Scan failed - no change detection this cycle: " + why);
            return {};
        }
        LogInfo(fmt::format("[SOFTWARE_MONITOR] Current scan found {} programs", current->size()));
        if (!have_reference_) {
            // Nothing to compare with yet: the first readable scan becomes the reference.
            if (!current->empty()) {
                SetReference(std::move(*current));
                CaptureBaselineMetrics();
            }
            return {};
        }
        if (current->empty()) {
            // Every program gone at once means the database was unreadable, not emptied.
            LogError(fmt::format(
                "[SOFTWARE_MONITOR] Scan found no programs after {} before - treated as a failed scan, "
                "no change detection this cycle",
                last_scan_.size()));
            return {};
        }

        LogInfo("[SOFTWARE_MONITOR] Detecting changes...");
        // Changes are computed against last_scan_. `reference` is the raw current scan and becomes
        // the new last_scan_ unless the scan is held or adjusted below.
        std::vector<SoftwareChange> changes = DetectChanges(*current, last_scan_);
        LogInfo(fmt::format("[SOFTWARE_MONITOR] Detected {} changes", changes.size()));
        std::vector<SoftwareInfo> reference = std::move(*current);
        const std::size_t removed = CountRemovals(changes);
        // Example: a reference of 300 programs gives a threshold of 20, so 25 removals count as
        // many.
        const bool many = removed >= HeldRemovalThreshold(last_scan_.size());
        std::optional<std::vector<SoftwareChange>> held;
        // The held reading is diffed again against last_scan_, which has not changed since the
        // reading was held.
        if (held_scan_) held = DetectChanges(*held_scan_, last_scan_);
        // The scan is held when it has many removals and either nothing is held or the held
        // reading removes a different set of names. Many removals that match the held reading
        // count as confirmed and fall through to the branch below. So does a scan with few
        // removals that follows a held reading.
        if (many && (!held || RemovalsOf(*held) != RemovalsOf(changes))) {
            // Many programs gone at once is likelier a damaged reading (a status file cut or being
            // rewritten in place) than a real removal: nothing is recorded until the next scan
            // shows the same. A held reading followed by other mass removals is held in its place.
            LogWarn(fmt::format(
                "[SOFTWARE_MONITOR] Scan lists {} of {} programs as removed ({}) - held back, with its {} "
                "other changes, until the next scan shows the same",
                removed, last_scan_.size(), RemovedNames(changes), changes.size() - removed));
            // last_scan_ stays as it was; only this reading is kept for the next comparison.
            held_scan_ = std::move(reference);
            return {};
        }
        if (held) {
            // The reading after a held one: only what both show is recorded. The rest keeps the
            // reference's state, so the next scan sees it again if it is real.
            held_scan_.reset();
            // `first` holds the keys of the held changes. A current change whose key is also in
            // `first` is confirmed; otherwise its name is deferred.
            std::set<std::string> first;
            for (const SoftwareChange& c : *held) first.insert(ChangeKey(c));
            std::set<std::string> deferred;
            std::vector<SoftwareChange> confirmed;
            for (SoftwareChange& c : changes) {
                if (first.count(ChangeKey(c))) {
                    confirmed.push_back(std::move(c));
                } else {
                    deferred.insert(c.software_name);
                }
            }
            // Held changes that were not shown again are dropped. Example: 25 held changes and 26
            // current ones, 24 of them matching, give 24 confirmed, 1 dropped and 2 waiting.
            const std::size_t dropped = first.size() - confirmed.size();
            const std::string outcome = fmt::format(
                "[SOFTWARE_MONITOR] Second reading: {} of the {} changes held back confirmed and recorded{}; "
                "{} not shown again dropped; {} new ones wait for the next scan",
                confirmed.size(), first.size(),
                CountRemovals(confirmed) > 0 ? " (removed: " + RemovedNames(confirmed) + ")" : std::string(),
                dropped, changes.size() - confirmed.size());
            if (dropped > 0) {
                LogWarn(outcome);
            } else {
                LogInfo(outcome);
            }
            changes = std::move(confirmed);
            if (!deferred.empty()) {
                // For deferred names the reference keeps the entries from last_scan_, or none for
                // a new install, so the next scan reports them again. Re-sorting restores the
                // order DetectChanges relies on to pick the last entry per name.
                std::erase_if(reference, [&](const SoftwareInfo& i) { return deferred.count(i.name) > 0; });
                for (const SoftwareInfo& i : last_scan_) {
                    if (deferred.count(i.name)) reference.push_back(i);
                }
                SortScan(reference);
            }
        }
        {
            // mutex_ guards the writes to last_scan_.
            std::lock_guard lock(mutex_);
            last_scan_ = std::move(reference);
        }
        // With no changes the baseline load is refreshed. With changes it stays, so the worker
        // measures against the reading taken before them.
        if (changes.empty()) {
            CaptureBaselineMetrics();
            return changes;
        }
        try {
            if (db_wrapper_) {
                LogInfo("[SOFTWARE_MONITOR] Saving changes to database...");
                if (db_wrapper_->SaveSoftwareChangesAsync(changes, ReportStored("Changes", ""))) {
                    LogInfo(fmt::format("[SOFTWARE_MONITOR] Changes queued: {}", changes.size()));
                } else {
                    LogError("[SOFTWARE_MONITOR] ERROR saving changes: the write could not be queued");
                }
            } else {
                LogError("[SOFTWARE_MONITOR] WARNING: db_wrapper_ is NULL, cannot save changes");
            }
            // The worker is started even without a database wrapper, since it can still submit
            // proposals. The changes are returned even if queuing or launching threw.
            StartImpactWorker(changes);
        } catch (const std::exception& e) {
            LogError(std::string("[SOFTWARE_MONITOR] ERROR saving changes: ") + e.what());
        } catch (...) {
            LogError("[SOFTWARE_MONITOR] UNKNOWN ERROR saving changes");
        }
        return changes;
    } catch (const std::exception& e) {
        LogError(std::string("[SOFTWARE_MONITOR] ERROR in CheckForChanges(): ") + e.what());
    } catch (...) {
        LogError("[SOFTWARE_MONITOR] UNKNOWN ERROR in CheckForChanges()");
    }
    // Any other throw returns an empty list. last_check_ may already have moved, so the next scan
    // waits a full interval.
    return {};
}

}  // namespace Korvalis::SystemMonitoring
