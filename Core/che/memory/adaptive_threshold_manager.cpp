/*
 * Keeps warning and critical threshold sets per component, metric and system state in a
 * mutex-guarded map, with SQLite rows as the lasting copy. Metric aliases are folded into one name
 * before any lookup, a missing set is filled from state-dependent defaults, and priors laid over a
 * set are checked for plausibility and order before being stored. Initialize sets the database
 * handler and loads stored rows, skipping unreadable ones. Single changes are queued as batchable
 * writes, while SaveAllThresholds and the destructor write a snapshot of the whole map.
 */
#include "Core/che/memory/adaptive_threshold_manager.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE {

namespace {

// The 64-bit FNV-1a offset basis and prime; each byte is folded in by xor then multiply.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t Fnv1a(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t h = kFnvOffset;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= kFnvPrime;
    }
    return h;
}

bool ContainsText(const std::string& text, const char* piece) {
    return text.find(piece) != std::string::npos;
}

// A stored column as a finite number; nullopt when it holds text that is not a number, a
// blob, or a value that is not finite. NULL reads as 0.
std::optional<double> ColumnNumber(sqlite3_stmt* stmt, int column) {
    // Text must parse in full: "12.5" gives 12.5, while "12abc" and "" give nullopt; text out of
    // range or reading as infinity or NaN is refused.
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_NULL:
            return 0.0;
        case SQLITE_INTEGER:
            return static_cast<double>(sqlite3_column_int64(stmt, column));
        case SQLITE_FLOAT: {
            double v = sqlite3_column_double(stmt, column);
            if (!std::isfinite(v)) return std::nullopt;
            return v;
        }
        case SQLITE_TEXT: {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            if (text == nullptr || *text == '\0') return std::nullopt;
            char* end = nullptr;
            errno = 0;
            double v = std::strtod(text, &end);
            if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
            return v;
        }
        default:
            return std::nullopt;
    }
}

// Binds the 14 values in placeholder order, widening counts to int64; last_adjusted is the given
// time in seconds, not the set's steady-clock stamp.
BoundStatement ThresholdRow(const ThresholdKey& key, const ThresholdSet& set, std::int64_t now_seconds) {
    return {
        "INSERT OR REPLACE INTO che_adaptive_thresholds (component_type, metric_name, system_state, "
        "warning_threshold, critical_threshold, samples_collected, mean_value, std_deviation, "
        "percentile_95, percentile_99, last_adjusted, adjustment_count, false_positive_count, "
        "true_positive_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {key.component, key.metric, ThresholdStateText(key.state), set.warning, set.critical,
         std::int64_t{set.samples_collected}, set.mean, set.std_deviation, set.percentile_95,
         set.percentile_99, now_seconds, std::int64_t{set.adjustments}, std::int64_t{set.false_positives},
         std::int64_t{set.true_positives}}};
}

// A count must lie in 0 to INT32_MAX; NULL gives 0 and 3.7 is cut to 3.
std::optional<std::int32_t> ColumnCount(sqlite3_stmt* stmt, int column) {
    auto v = ColumnNumber(stmt, column);
    if (!v || *v < 0 || *v > 2147483647.0) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

}  // namespace

std::size_t ThresholdKeyHash::operator()(const ThresholdKey& key) const {
    const std::uint64_t hc = Fnv1a(key.component.data(), key.component.size());
    const std::uint64_t hm = Fnv1a(key.metric.data(), key.metric.size());
    // The state goes in as four bytes built by shifts, low byte first, so the hash does not depend
    // on host byte order.
    const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(key.state));
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>((v >> 8) & 0xFF),
        static_cast<unsigned char>((v >> 16) & 0xFF), static_cast<unsigned char>((v >> 24) & 0xFF)};
    const std::uint64_t hs = Fnv1a(bytes, 4);
    return static_cast<std::size_t>(hc ^ ((hm ^ (hs << 1)) << 1));
}

std::string ThresholdStateText(SystemState state) { return SystemStateToString(state); }

// Matches the text of states 0 to 7; any other text gives nullopt, so such a row is skipped on
// load.
std::optional<SystemState> ThresholdStateFromText(const std::string& text) {
    for (std::int32_t i = 0; i <= 7; ++i) {
        if (text == SystemStateToString(static_cast<SystemState>(i))) return static_cast<SystemState>(i);
    }
    // Saved for state 8; reading it back as IDLE would overwrite the IDLE set.
    if (text == "UNKNOWN") return SystemState::UNKNOWN;
    return std::nullopt;
}

// ("GPU", "usage") becomes "load_percent" and ("Memory", "memory_usage") becomes
// "utilization_percent"; the same names under other components, and all other metrics, pass
// through.
std::string ThresholdMetricName(const std::string& component, const std::string& metric) {
    if (component == "CPU" && (metric == "utilization" || metric == "usage" || metric == "cpu_usage"))
        return "utilization_percent";
    if (component == "Memory" && (metric == "usage_percent" || metric == "usage" ||
                                  metric == "memory_usage" || metric == "utilization"))
        return "utilization_percent";
    if (component == "GPU" && (metric == "utilization" || metric == "utilization_percent" ||
                               metric == "usage" || metric == "gpu_usage"))
        return "load_percent";
    return metric;
}

// Checked by substring, temperature first: "gpu_temp" allows up to 150, names with percent,
// utilization or usage up to 100, others up to 1e12; zero, negative and non-finite values fail.
bool IsPlausibleThreshold(const std::string& metric, double value) {
    if (!std::isfinite(value) || value <= 0) return false;
    if (ContainsText(metric, "temperature") || ContainsText(metric, "temp")) return value <= 150.0;
    if (ContainsText(metric, "percent") || ContainsText(metric, "utilization") ||
        ContainsText(metric, "usage"))
        return value <= 100.0;
    return value <= 1e12;
}

// A null clock falls back to SystemClock, so clock_ is set after construction.
AdaptiveThresholdManager::AdaptiveThresholdManager(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()) {}

ThresholdSet AdaptiveThresholdManager::DefaultNow(const std::string& component, const std::string& metric,
                                                  SystemState state) const {
    ThresholdSet set = GetDefaultThresholds(component, metric, state);
    set.last_adjusted =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock_->SteadyNanos()));
    return set;
}

// Writes only with a handler and a non-empty map; the rows are a snapshot taken under the mutex,
// and exceptions are swallowed so destruction does not throw.
AdaptiveThresholdManager::~AdaptiveThresholdManager() {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (db_handler_ == nullptr || thresholds_.empty()) return;
        Database::SQLiteManager* m = &db_handler_->Manager();
        // Queued, not waited for: a writer busy at shutdown must not hold the destruction up.
        db_handler_->QueueWriteOperation(
            [m, rows = AllRowsLocked()]() { return RunBoundStatements(*m, rows); }, "CHE:SaveThreshold");
    } catch (...) {
    }
}

// The handler is stored under the mutex, then loading runs without it and locks per row itself.
void AdaptiveThresholdManager::Initialize(Database::DbOperationsHandler* handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        db_handler_ = handler;
    }
    LoadThresholdsFromDatabase();
}

// Components other than CPU, GPU and Memory get 75/90; a known component with a metric it has no
// rule for gets 0/0. CPU temperature while COMPILING gives 85/95, but GPU temperature while
// COMPILING gives 75/85, since only GAMING raises it. Memory utilization is 80/95 in every state.
ThresholdSet AdaptiveThresholdManager::GetDefaultThresholds(const std::string& component,
                                                            const std::string& given, SystemState state) {
    const std::string metric = ThresholdMetricName(component, given);
    double warning = 75;
    double critical = 90;
    if (component == "CPU") {
        if (metric == "temperature") {
            switch (state) {
                case SystemState::IDLE:
                    warning = 65, critical = 75;
                    break;
                case SystemState::GAMING:
                case SystemState::COMPILING:
                    warning = 85, critical = 95;
                    break;
                default:
                    warning = 75, critical = 85;
                    break;
            }
        } else if (metric == "utilization_percent") {
            switch (state) {
                case SystemState::IDLE:
                    warning = 30, critical = 50;
                    break;
                case SystemState::GAMING:
                case SystemState::COMPILING:
                    warning = 90, critical = 100;
                    break;
                default:
                    warning = 70, critical = 90;
                    break;
            }
        } else {
            warning = 0, critical = 0;
        }
    } else if (component == "GPU") {
        if (metric == "temperature") {
            switch (state) {
                case SystemState::IDLE:
                    warning = 60, critical = 70;
                    break;
                case SystemState::GAMING:
                    warning = 85, critical = 95;
                    break;
                default:
                    warning = 75, critical = 85;
                    break;
            }
        } else {
            warning = 0, critical = 0;
        }
    } else if (component == "Memory") {
        if (metric == "utilization_percent") {
            warning = 80, critical = 95;
        } else {
            warning = 0, critical = 0;
        }
    }
    ThresholdSet set;
    set.warning = warning;
    set.critical = critical;
    set.multiplier = 1.0;
    set.learning = true;
    return set;
}

// Returns a copy. A missing set is cached unless the map holds kMaxSets or a name exceeds
// kMaxNameBytes; then the default is returned uncached and rebuilt each call.
ThresholdSet AdaptiveThresholdManager::GetThresholds(const std::string& component, const std::string& given,
                                                     SystemState state) {
    const std::string metric = ThresholdMetricName(component, given);
    std::lock_guard<std::mutex> lock(mutex_);
    ThresholdKey key{component, metric, state};
    auto it = thresholds_.find(key);
    if (it != thresholds_.end()) return it->second;
    ThresholdSet set = DefaultNow(component, metric, state);
    if (thresholds_.size() < kMaxSets && component.size() <= kMaxNameBytes && metric.size() <= kMaxNameBytes)
        thresholds_.emplace(std::move(key), set);
    return set;
}

bool AdaptiveThresholdManager::SetPriorThresholds(const std::string& component, const std::string& given,
                                                  SystemState state, double warning, double critical,
                                                  int samples) {
    const std::string metric = ThresholdMetricName(component, given);
    // NaN counts as given (and is then refused), so it never slips through as "leave as it was".
    const bool has_warning = !(warning <= 0);
    const bool has_critical = !(critical <= 0);
    // A value of 0 or below leaves that threshold as it was; both names must be non-empty and
    // within kMaxNameBytes.
    if ((has_warning && !IsPlausibleThreshold(metric, warning)) ||
        (has_critical && !IsPlausibleThreshold(metric, critical)) || component.empty() || metric.empty() ||
        component.size() > kMaxNameBytes || metric.size() > kMaxNameBytes) {
        KLOG(CheEngine, Debug, "[CHE THRESHOLDS] Prior refused for {}/{}: warning={} critical={}",
             component.substr(0, kMaxNameBytes), metric.substr(0, kMaxNameBytes), warning, critical);
        return false;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    ThresholdKey key{component, metric, state};
    auto it = thresholds_.find(key);
    // A new key starts from the defaults and is refused when the map is full, before anything
    // changes.
    ThresholdSet set = it != thresholds_.end() ? it->second : DefaultNow(component, metric, state);
    if (it == thresholds_.end() && thresholds_.size() >= kMaxSets) return false;
    if (has_warning) set.warning = warning;
    if (has_critical) set.critical = critical;
    // A pair that ends up inverted would raise critical before warning; keep the old pair.
    if (set.warning > 0 && set.critical > 0 && !(set.warning < set.critical)) {
        KLOG(CheEngine, Debug, "[CHE THRESHOLDS] Prior refused for {}/{}: warning {} not below critical {}",
             component, metric, set.warning, set.critical);
        return false;
    }
    // Learning stays on until samples_collected reaches kMinSamples.
    if (samples > 0) set.samples_collected = samples;
    set.learning = set.samples_collected < kMinSamples;
    thresholds_[key] = set;
    // Queued with the mutex held, so saves are queued in the order their priors were applied.
    SaveThresholdToDatabase(key, set);
    return true;
}

void AdaptiveThresholdManager::LoadThresholdsFromDatabase() {
    Database::DbOperationsHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = db_handler_;
    }
    if (handler == nullptr) return;
    // Queried without the mutex; a missing handler or failed statement leaves the map as it is.
    auto stmt = handler->Manager().Prepare(
        "SELECT component_type, metric_name, system_state, warning_threshold, critical_threshold, "
        "samples_collected, mean_value, std_deviation, percentile_95, percentile_99, false_positive_count, "
        "true_positive_count, adjustment_count FROM che_adaptive_thresholds");
    if (!stmt || !stmt->IsValid()) return;
    std::int32_t skipped = 0;
    std::string first_skipped;
    // Rows under an older name are taken first, so a row stored under the current name of the
    // same figure wins whatever order the table returns them in.
    std::vector<std::pair<ThresholdKey, ThresholdSet>> renamed, current;
    while (stmt->StepRow()) {
        sqlite3_stmt* raw = stmt->Raw();
        const std::string component = stmt->GetText(0);
        const std::string metric = stmt->GetText(1);
        const std::string state_text = stmt->GetText(2);
        auto state = ThresholdStateFromText(state_text);
        static constexpr int kNumberColumns[6] = {3, 4, 6, 7, 8, 9};
        std::optional<double> numbers[6];
        for (int i = 0; i < 6; ++i) numbers[i] = ColumnNumber(raw, kNumberColumns[i]);
        auto samples = ColumnCount(raw, 5);
        auto fps = ColumnCount(raw, 10);
        auto tps = ColumnCount(raw, 11);
        auto adjustments = ColumnCount(raw, 12);
        // A skipped row is counted, and only the first one is named in the log.
        bool ok = state && samples && fps && tps && adjustments && component.size() <= kMaxNameBytes &&
                  metric.size() <= kMaxNameBytes;
        for (const auto& n : numbers) ok = ok && n.has_value();
        if (!ok) {
            if (skipped++ == 0) first_skipped = component + "/" + metric + "/" + state_text;
            continue;
        }
        ThresholdSet set;
        set.warning = *numbers[0];
        set.critical = *numbers[1];
        set.mean = *numbers[2];
        set.std_deviation = *numbers[3];
        set.percentile_95 = *numbers[4];
        set.percentile_99 = *numbers[5];
        set.samples_collected = *samples;
        set.false_positives = *fps;
        set.true_positives = *tps;
        set.adjustments = *adjustments;
        set.last_adjusted = {};
        set.multiplier = 1.0;
        set.learning = set.samples_collected < kMinSamples;
        // A row under an alias, such as Memory/usage, is filed under utilization_percent in the
        // renamed list.
        const std::string name = ThresholdMetricName(component, metric);
        (name == metric ? current : renamed).push_back({ThresholdKey{component, name, *state}, set});
    }
    // A later row for the same key overwrites an earlier one; when the map is full, new keys are
    // dropped but existing keys still update.
    for (auto* rows : {&renamed, &current}) {
        for (auto& [key, set] : *rows) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (thresholds_.size() >= kMaxSets && thresholds_.find(key) == thresholds_.end()) continue;
            thresholds_[std::move(key)] = set;
        }
    }
    if (skipped > 0) {
        KLOG(CheEngine, Warn, "[CHE THRESHOLDS] Skipped {} unreadable threshold row(s), first: {}", skipped,
             first_skipped.substr(0, 256));
    }
}

// Reads db_handler_ unlocked; its caller SetPriorThresholds holds mutex_ here.
void AdaptiveThresholdManager::SaveThresholdToDatabase(const ThresholdKey& key, const ThresholdSet& set) {
    Database::DbOperationsHandler* handler = db_handler_;
    if (handler == nullptr) return;
    Database::SQLiteManager* m = &handler->Manager();
    // The task holds its own copy of the row, so later changes do not alter a queued write.
    BoundStatement row = ThresholdRow(key, set, clock_->NowTicks() / kTicksPerSecond);
    handler->QueueWriteOperation([m, row = std::move(row)]() { return RunBoundStatements(*m, {row}, false); },
                                 "CHE:SaveThreshold", Database::DbOperationsHandler::WriteMode::Batchable);
}

// Run with mutex_ held by both callers; all rows share one timestamp.
std::vector<BoundStatement> AdaptiveThresholdManager::AllRowsLocked() const {
    const std::int64_t now = clock_->NowTicks() / kTicksPerSecond;
    std::vector<BoundStatement> rows;
    rows.reserve(thresholds_.size());
    for (const auto& [key, set] : thresholds_) rows.push_back(ThresholdRow(key, set, now));
    return rows;
}

// False without a handler and true with nothing to save; otherwise the outcome of writing every
// set, with failure logged.
bool AdaptiveThresholdManager::SaveAllThresholds(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    Database::DbOperationsHandler* handler = db_handler_;
    if (handler == nullptr) return false;
    if (thresholds_.empty()) return true;
    std::vector<BoundStatement> rows = AllRowsLocked();
    const std::size_t n = rows.size();
    Database::DbResult r;
    // On the writer thread a queued write would wait for the thread meant to run it, so the rows
    // run directly.
    if (handler->Queue().IsWriterThread()) {
        // Written at once, without the mutex: lookups never wait for the disk, and a prior
        // taken meanwhile queues its own, later write.
        lock.unlock();
        r = RunBoundStatements(handler->Manager(), rows);
    } else {
        // Queued under the mutex, so a prior taken after this copy is written after it.
        auto outcome = QueueBoundStatements(*handler, std::move(rows), "CHE:SaveThreshold");
        lock.unlock();
        r = AwaitWrite(outcome, wait);
    }
    if (!r.success)
        KLOG(CheEngine, Error, "[CHE THRESHOLDS] Saving {} threshold set(s) failed: {}", n, r.message);
    return r.success;
}

ThresholdStatistics AdaptiveThresholdManager::GetStatistics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ThresholdStatistics stats;
    stats.total = static_cast<std::int32_t>(thresholds_.size());
    for (const auto& [key, set] : thresholds_) {
        if (set.learning) {
            ++stats.learning;
        } else {
            ++stats.stable;
        }
        stats.total_adjustments += set.adjustments;
        stats.total_false_positives += set.false_positives;
        stats.total_true_positives += set.true_positives;
        stats.adjustments_by_component[key.component] += set.adjustments;
    }
    // Defaults and loaded sets both carry multiplier 1.0, so the average is that constant.
    stats.average_multiplier = 1.0;
    return stats;
}

}  // namespace Korvalis::CHE
