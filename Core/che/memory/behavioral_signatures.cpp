/*
 * Keeps one behaviour profile per process name, built from samples handed to
 * RecordProcessBehavior. Each sample is clamped and appended to a bounded window for its name.
 * Once a window holds ten samples, the profile's four averages are recomputed from it. A sample
 * that opens a new window, or that follows a silence of at least 31 seconds, counts as a new
 * execution. The windows and profiles share one mutex, and each map has a cap: ended windows and
 * least recently seen profiles make room for new names. The constructor loads stored profiles,
 * converting stored seconds to clock ticks. SaveToDatabase converts back to seconds, cuts names
 * and paths to their stored sizes and writes outside the lock.
 */
#include "Core/che/memory/behavioral_signatures.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// Compared with >=, so a silence of exactly this length already starts a new execution: a
// 30-second gap does not, a 31-second gap does.
constexpr std::int64_t kNewExecutionGapTicks = 310000000;  // 31 s without a sample

// The upper limit when the value is not below it (NaN included), then 0 when below 0.
double Limit(double v, double hi) {
    // NaN fails v < hi and so becomes hi. Examples: Limit(150, 100) = 100, Limit(-3, 100) = 0, and
    // minus infinity gives 0.
    double r = v < hi ? v : hi;
    return r < 0 ? 0 : r;
}

// Callers pass only windows holding at least ten samples, so the size is never zero here.
double Mean(const std::deque<double>& q) {
    double sum = 0;
    for (double v : q) sum += v;
    return sum / static_cast<double>(q.size());
}

}  // namespace

// A null clock is replaced by SystemClock(). Loading runs at once, so the first recorded sample
// already finds the stored profiles.
BehavioralSignatureCollector::BehavioralSignatureCollector(std::shared_ptr<SignatureStore> store,
                                                           std::shared_ptr<const Clock> clock)
    : store_(std::move(store)), clock_(clock ? std::move(clock) : SystemClock()) {
    LoadFromDatabase();
}

// When the text is longer, end starts at max_bytes, which is below size(), so text[end] is
// readable. Example: "ab\xC3\xA9z" cut at 3 finds continuation byte 0xA9 at index 3 and steps back
// to the lead byte at index 2, so the result is "ab".
std::string BehavioralSignatureCollector::CutUtf8(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes so the cut lands on a character boundary.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// When there is no store or the read fails, nothing changes and loaded_ stays false, which makes a
// later save skip trimming the table.
void BehavioralSignatureCollector::LoadFromDatabase() {
    if (!store_) return;
    auto rows = store_->LoadSignatures();
    if (!rows) return;
    // The first row of a name wins; of the names, the ones seen last are kept.
    std::vector<const StoredSignatureRow*> kept;
    {
        // The views point into rows, which outlives the set. Insertion fails on a repeated name,
        // so only its first row in read order is kept.
        std::unordered_set<std::string_view> names;
        for (const auto& r : *rows)
            if (names.insert(r.process_name).second) kept.push_back(&r);
    }
    // The stable sort by descending last_seen keeps the most recent rows and leaves ties in read
    // order. Example: 1100 stored names are cut to the 1024 seen last.
    if (kept.size() > kMaxSignatures) {
        std::stable_sort(kept.begin(), kept.end(),
                         [](const StoredSignatureRow* a, const StoredSignatureRow* b) {
                             return a->last_seen > b->last_seen;
                         });
        kept.resize(kMaxSignatures);
    }
    // Read once, so every undated row of this load gets the same time.
    const std::int64_t now = clock_->NowTicks();
    std::size_t loaded = 0;
    {
        std::lock_guard lock(mutex_);
        // Everything is replaced, including profiles recorded before this call. The sample windows
        // are left as they are.
        signatures_.clear();
        // Set even when the table held no rows: a successful empty read still allows trimming.
        loaded_ = true;
        for (const StoredSignatureRow* row : kept) {
            const StoredSignatureRow& r = *row;
            BehavioralSignature s;
            s.process_name = r.process_name;
            s.process_path = r.process_path;
            s.avg_cpu_usage = r.avg_cpu_usage;
            s.avg_memory_mb = r.avg_memory_mb;
            s.avg_io_mbps = r.avg_io_mbps;
            s.avg_network_mbps = r.avg_network_mbps;
            s.trust_score = r.trust_score;
            s.anomaly_count = r.anomaly_count;
            s.execution_count = r.execution_count;
            // Seconds beyond the tick range would overflow; treat them as missing.
            constexpr std::int64_t kMaxSeconds = INT64_MAX / kTicksPerSecond;
            // Stored values are seconds, and zero or negative counts as missing. Example: 1000
            // becomes 1000 * kTicksPerSecond, and a row with 0 and 0 gets now for both times.
            s.first_seen =
                (r.first_seen < 1 || r.first_seen > kMaxSeconds) ? now : r.first_seen * kTicksPerSecond;
            s.last_seen =
                (r.last_seen < 1 || r.last_seen > kMaxSeconds) ? s.first_seen : r.last_seen * kTicksPerSecond;
            // Names were deduplicated above, so every emplace inserts.
            signatures_.emplace(s.process_name, s);
        }
        // Taken under the lock and logged after it is released.
        loaded = signatures_.size();
    }
    KLOG(CheEngine, Info, "[CHE] Loaded {} behavioral signatures from database.", loaded);
}

void BehavioralSignatureCollector::RecordProcessBehavior(const std::string& name, const std::string& path,
                                                         double cpu, double memory, double io,
                                                         double network) {
    // A 256-byte name is accepted and a 257-byte one is rejected. Rejected samples change nothing.
    if (name.empty() || name.size() > kMaxNameBytes) {
        KLOG(CheEngine, Error, "[CHE] WARNING: Invalid process name in RecordProcessBehavior");
        return;
    }
    // The ranges are 0..100 for CPU, 0..1000000 for memory and 0..10000 for I/O and network. NaN
    // maps to the upper bound.
    cpu = Limit(cpu, 100);
    memory = Limit(memory, 1000000);
    io = Limit(io, 10000);
    network = Limit(network, 10000);

    std::lock_guard lock(mutex_);
    // Read under the lock so that sample times follow the order in which samples are recorded.
    const std::int64_t now = clock_->NowTicks();
    // Room is made only for a new name when the map is full. If no window has ended, nothing is
    // dropped and the map grows past kMaxWindows.
    if (windows_.size() >= kMaxWindows && !windows_.contains(name)) DropEndedWindow(now);
    ProcessSampleWindow& w = windows_[name];
    bool new_execution = false;
    // A freshly created window has execution_active false, so the first sample after a restart, or
    // after the window was dropped, also counts as a new execution.
    if (!w.execution_active ||
        (w.last_sample_time != 0 && now - w.last_sample_time >= kNewExecutionGapTicks)) {
        w.execution_active = true;
        w.execution_start = now;
        new_execution = true;
    }
    w.last_sample_time = now;
    // The four queues are always pushed and popped together, so the length of cpu stands for all
    // of them.
    w.cpu.push_back(cpu);
    w.memory.push_back(memory);
    w.io.push_back(io);
    w.network.push_back(network);
    // Only the latest kWindowSize samples remain; with 1001 samples, the first one is dropped.
    while (w.cpu.size() > kWindowSize) {
        w.cpu.pop_front();
        w.memory.pop_front();
        w.io.pop_front();
        w.network.pop_front();
    }

    // The eviction runs before the insert, so the map never exceeds kMaxSignatures.
    if (signatures_.size() >= kMaxSignatures && !signatures_.contains(name)) DropLeastRecentlySeen();
    // operator[] default-constructs a missing entry, and an empty process_name marks it as new.
    // The path is set only here, so later samples with another path leave it unchanged.
    BehavioralSignature& s = signatures_[name];
    if (s.process_name.empty()) {
        s.process_name = name;
        s.process_path = path;
        s.first_seen = now;
        s.execution_count = 1;
    } else if (new_execution) {
        if (s.execution_count < INT32_MAX) s.execution_count += 1;
    }
    s.last_seen = now;
    // Before the tenth sample, the averages keep their previous values: zero for a new profile, or
    // the stored values after a load. Example: CPU samples 1..10 give 5.5.
    if (w.cpu.size() >= 10) {
        s.avg_cpu_usage = Mean(w.cpu);
        s.avg_memory_mb = Mean(w.memory);
        s.avg_io_mbps = Mean(w.io);
        s.avg_network_mbps = Mean(w.network);
    }
}

// This is a linear scan for the earliest last_sample_time. That window is erased only if it has
// been silent for the execution gap; otherwise nothing is removed.
void BehavioralSignatureCollector::DropEndedWindow(std::int64_t now) {
    auto oldest = windows_.end();
    for (auto it = windows_.begin(); it != windows_.end(); ++it)
        if (oldest == windows_.end() || it->second.last_sample_time < oldest->second.last_sample_time)
            oldest = it;
    // The profile keeps its averages; a process that comes back starts a new execution anyway.
    if (oldest != windows_.end() && now - oldest->second.last_sample_time >= kNewExecutionGapTicks)
        windows_.erase(oldest);
}

// This is a linear scan. On a tie, the entry found first in map iteration order goes. The end
// check guards an empty map.
void BehavioralSignatureCollector::DropLeastRecentlySeen() {
    auto oldest = signatures_.begin();
    for (auto it = signatures_.begin(); it != signatures_.end(); ++it)
        if (it->second.last_seen < oldest->second.last_seen) oldest = it;
    if (oldest != signatures_.end()) signatures_.erase(oldest);
}

std::size_t BehavioralSignatureCollector::SampleWindowCount() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

// Copies are made under the lock. The order follows unordered_map iteration and is unspecified.
std::vector<BehavioralSignature> BehavioralSignatureCollector::GetAllSignatures() const {
    std::lock_guard lock(mutex_);
    std::vector<BehavioralSignature> out;
    out.reserve(signatures_.size());
    for (const auto& [name, s] : signatures_) out.push_back(s);
    return out;
}

// A converted snapshot is taken under the lock. The store call runs after the lock is released, so
// samples can be recorded while the write waits.
bool BehavioralSignatureCollector::SaveToDatabase() {
    std::vector<BehavioralSignature> writes;
    bool loaded = false;
    {
        std::lock_guard lock(mutex_);
        loaded = loaded_;
        writes.reserve(signatures_.size());
        for (const auto& [name, s] : signatures_) {
            BehavioralSignature w = s;
            // The store matches rows by name and path, so these cut values are what identify a
            // row. Example: a 150-byte name is stored as its first 100 bytes.
            w.process_name = CutUtf8(s.process_name, kStoredNameBytes);
            w.process_path = CutUtf8(s.process_path, kStoredPathBytes);
            // Integer division drops the part of a second; the loader multiplies back by
            // kTicksPerSecond.
            w.first_seen = s.first_seen / kTicksPerSecond;
            w.last_seen = s.last_seen / kTicksPerSecond;
            writes.push_back(std::move(w));
        }
    }
    // With no store, the result is false even when profiles exist. With no profiles, the result is
    // true and nothing is written.
    if (!store_) return false;
    if (writes.empty()) return true;
    // Without a successful load the table may hold profiles this collector never saw: keep them.
    return store_->SaveSignatures(writes, loaded ? kMaxSignatures : 0);
}

}  // namespace Korvalis::CHE
