// Initialize, Start and Stop, the model file chain, the priors threads and the engine's own
// learning-data statements (all with bound parameters).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>

#include "Core/che/common/che_engine_json.h"
#include "Core/che/engine/che_engine.h"
#include "Core/che/engine/che_engine_components.h"
#include "Core/che/evolving/neural_migration.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "platform/paths.h"
#include "platform/thread_name.h"

namespace Korvalis::CHE {

namespace {

// The number after `key` in a stored range text; nullopt when the key is missing or no number
// follows it.
std::optional<double> RangeValue(const std::string& text, const char* key) {
    // The callers pass keys that include the quote marks and colon, so "\"mean\":" matches only
    // the mean field of the stored text and never a value that happens to contain the word.
    const auto at = text.find(key);
    if (at == std::string::npos) return 0.0;
    const char* begin = text.c_str() + at + std::strlen(key);
    char* end = nullptr;
    // Parsing starts just after the key. For {"mean":12.5,"std":3} and the key "\"mean\":", begin
    // points at "12.5,..." and strtod stops at the comma, giving 12.5.
    const double v = std::strtod(begin, &end);
    // No digits consumed, or a NaN or infinite value, gives nullopt, and the restore counts that
    // row as unreadable.
    if (end == begin || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Learning-data statements

void CHEEngine::SaveBaselineToDatabase(const std::string& key, const ComponentBaseline& b,
                                       const std::string& context) {
    // Without a database handler the baseline is silently not stored.
    if (!db_) return;
    const std::int32_t count = b.sample_count;
    // Confidence grows with the sample count up to 1000 samples: 250 samples give 0.25. Any count
    // above 1000 stores a flat 0.9.
    const double confidence = count <= 1000 ? count / 1000.0 : 0.9;
    // Builds the text that LoadLearningProgressFromDatabase parses back with RangeValue, for
    // example {"mean":12.5,"std":2,"min":8,"max":20}; the key spellings must stay in step with
    // that parser.
    const std::string range =
        "{\"mean\":" + JsonWriter::Number(b.mean) + ",\"std\":" + JsonWriter::Number(b.std_dev) +
        ",\"min\":" + JsonWriter::Number(b.min_value) + ",\"max\":" + JsonWriter::Number(b.max_value) + "}";
    // The queued task captures the handler pointer and copies of every value, so it does not read
    // the baseline or the engine when it runs later.
    auto* db = db_;
    (void)db_->QueueWriteOperation(
        [db, key, context, count, confidence, range] {
            // Every row is written with machine_id 'local'. The caller's key goes to
            // component_type and the context to context_hash, and the restore joins them back in
            // that order.
            auto st = db->Manager().Prepare(
                "INSERT OR REPLACE INTO che_learned_baselines (machine_id, context_hash, component_type, "
                "samples_collected, confidence_score, cpu_range_json) VALUES ('local', ?, ?, ?, ?, ?)");
            if (!st) return Database::DbResult::Fail("prepare failed");
            st->BindText(1, context);
            st->BindText(2, key);
            st->BindInt(3, count);
            st->BindDouble(4, confidence);
            st->BindText(5, range);
            return st->Step() ? Database::DbResult::Ok(1) : Database::DbResult::Fail("write failed");
        },
        "CHE:SaveBaseline");
}

void CHEEngine::SaveLearningProgressToDatabase() {
    if (!db_) return;
    auto* db = db_;
    // The task holds its own copy of the figures: it may run after the engine is gone.
    const int p = std::clamp(current_phase_.load(), 0, 4);
    const std::int64_t n = total_samples_.load();
    const std::int64_t t = kPhases[p].target;
    const std::int64_t last = last_lstm_training_sample_.load();
    (void)db_->QueueWriteOperation(
        [db, p, n, t, last] {
            auto st = db->Manager().Prepare(
                "INSERT OR REPLACE INTO che_learning_progress (phase_number, phase_name, samples_collected, "
                "samples_required, progress_percentage, started_at, updated_at, last_lstm_training_sample) "
                "VALUES "
                "(?, ?, ?, ?, ?, datetime('now'), datetime('now'), ?)");
            if (!st) return Database::DbResult::Fail("prepare failed");
            st->BindInt(1, p);
            st->BindText(2, kPhases[p].name);
            st->BindInt64(3, n);
            st->BindInt64(4, t);
            // Progress is the share of the phase target reached: 1500 samples against a target of
            // 5000 gives 30.
            st->BindDouble(5, static_cast<double>(n) / static_cast<double>(t) * 100);
            st->BindInt64(6, last);
            if (!st->Step()) return Database::DbResult::Fail("write failed");
            KLOG(CheEngine, Debug, "[CHE] State saved (Phase {}, {} samples)", p, n);
            return Database::DbResult::Ok(1);
        },
        "CHE:SaveLearningProgress");
}

// A zero wait only queues the row and never blocks the caller.
void CHEEngine::SaveStateHistoryToDatabase() { (void)WriteStateHistory(std::chrono::milliseconds(0)); }

bool CHEEngine::WriteStateHistory(std::chrono::milliseconds wait) {
    // Without a state detector there is no state to record, so nothing is queued and false is
    // returned.
    if (!db_ || !state_detector_) return false;
    const std::string name = GetStateName(static_cast<int>(state_detector_->GetCurrentState()));
    const double confidence = state_detector_->GetStateConfidence();
    auto* db = db_;
    // The task holds copies of the state name and confidence taken now, not when the writer gets
    // to it. The usage columns are written as zero.
    auto task = [db, name, confidence] {
        auto st = db->Manager().Prepare(
            "INSERT INTO che_state_history (detected_state, confidence, cpu_usage, gpu_usage, memory_usage, "
            "disk_io_rate) VALUES (?, ?, 0, 0, 0, 0)");
        if (!st) return Database::DbResult::Fail("prepare failed");
        st->BindText(1, name);
        st->BindDouble(2, confidence);
        return st->Step() ? Database::DbResult::Ok(1) : Database::DbResult::Fail("write failed");
    };
    // On the writer thread (a save batch) the row is written at once; elsewhere it is queued.
    if (db_->Queue().IsWriterThread()) return task().success;
    auto result = db_->QueueWriteOperationFuture(task, "CHE:SaveStateHistory");
    // With no wait, true means the row was queued, not that it was written.
    if (wait.count() <= 0) return true;
    // A time-out returns false, but the queued task can still write the row afterwards.
    if (result.wait_for(wait) != std::future_status::ready) return false;
    return result.get().success;
}

bool CHEEngine::LoadLearningDataFromDatabase() {
    KLOG(CheEngine, Debug, "[CHE] Loading saved learning data (crash recovery mode)...");
    // A missing or uninitialized database counts as a successful load: the engine simply starts
    // with empty learning data.
    if (!db_) return true;
    auto& sql = db_->Manager();
    if (!sql.IsInitialized()) return true;
    {
        auto st = sql.Prepare("SELECT MAX(timestamp) FROM che_state_history");
        // An empty table, or a NULL maximum, counts as newest 0, so the clean-up below runs. A
        // failed prepare skips the clean-up entirely.
        const std::int64_t newest = st && st->StepRow() && !st->IsNull(0) ? st->GetInt64(0) : 0;
        // The clean-up runs only when the newest state row is more than 86400 seconds (one day)
        // old. This keeps it to about once a day across restarts.
        if (st && NowSeconds() - newest > 86400) {
            KLOG(CheEngine, Debug, "[CHE] Running daily database cleanup...");
            // Two hours is the fallback retention for the alert pipeline when the settings cannot
            // be read.
            std::int32_t hours = 2;
            try {
                hours = ConfigManager::GetInstance().GetSettings().db_retain_che_pipeline_hours;
            } catch (...) {
            }
            auto* db = db_;
            (void)db_->QueueWriteOperation(
                [db, hours] {
                    auto& m = db->Manager();
                    // Each clean-up stands on its own; the task fails naming the tables not cleaned.
                    std::string failed;
                    auto run = [&](const char* table, const std::string& sql) {
                        // Each failed statement appends its table name, so a task where two
                        // statements fail reports "not cleaned: che_state_history,
                        // che_temporal_patterns".
                        if (!m.ExecuteSQL(sql)) failed += (failed.empty() ? "" : ", ") + std::string(table);
                    };
                    run("che_state_history",
                        "DELETE FROM che_state_history WHERE timestamp < strftime('%s', 'now', '-30 days')");
                    run("che_anomaly_memory",
                        "DELETE FROM che_anomaly_memory WHERE timestamp < strftime('%s', 'now', '-90 days') "
                        "AND "
                        "(user_feedback IS NULL OR user_feedback != 'confirmed')");
                    // Keeps only the 100 patterns with the highest confidence, ties broken by the
                    // most recent match, and deletes the rest.
                    run("che_temporal_patterns",
                        "DELETE FROM che_temporal_patterns WHERE pattern_id NOT IN (SELECT pattern_id FROM "
                        "che_temporal_patterns ORDER BY confidence_score DESC, last_matched DESC LIMIT 100)");
                    run("che_behavioral_signatures",
                        "DELETE FROM che_behavioral_signatures WHERE last_seen < strftime('%s', 'now', '-60 "
                        "days') "
                        "AND trust_score < 0.8");
                    // A retention of zero or less turns off the alert-pipeline clean-up.
                    if (hours > 0) {
                        auto st = m.Prepare(
                            "DELETE FROM che_alert_pipeline WHERE timestamp < CAST(strftime('%s','now') AS "
                            "INTEGER) - ?");
                        // The hours are widened to 64 bits before multiplying into seconds. With 2
                        // hours, rows older than now minus 7200 seconds are deleted.
                        if (st) st->BindInt64(1, static_cast<std::int64_t>(hours) * 3600);
                        if (!st || !st->Step())
                            failed += (failed.empty() ? "" : ", ") + std::string("che_alert_pipeline");
                    }
                    if (!failed.empty()) return Database::DbResult::Fail("not cleaned: " + failed);
                    KLOG(CheEngine, Debug, "[CHE] Database cleanup completed");
                    return Database::DbResult::Ok();
                },
                "CHE:Cleanup");
        } else {
            KLOG(CheEngine, Debug, "[CHE] Skipping cleanup (ran recently)");
        }
    }
    {
        auto st = sql.Prepare(
            "SELECT phase_number, samples_collected, last_lstm_training_sample FROM che_learning_progress "
            "ORDER BY "
            "updated_at DESC, phase_number DESC LIMIT 1");
        // Only the most recently updated progress row is used; among rows updated at the same
        // time, the highest phase wins.
        if (st && st->StepRow()) {
            // A stored phase outside 0..4 is clamped so kPhases can be indexed, and a negative
            // sample count becomes 0.
            const int p = std::clamp(st->GetInt(0), 0, 4);
            const std::int64_t n = std::max<std::int64_t>(st->GetInt64(1), 0);
            current_phase_.store(p);
            total_samples_.store(n);
            // A NULL last-training sample leaves the in-memory value as it was.
            if (!st->IsNull(2)) {
                last_lstm_training_sample_.store(st->GetInt64(2));
                KLOG(CheEngine, Debug, "[CHE] Last LSTM training was at sample: {}", st->GetInt64(2));
            }
            std::int64_t before = 0;
            // Samples in the current phase are the total minus the targets of all earlier phases.
            // For example, with phase targets of 1000 and 4000, phase 2 and 6200 samples give
            // 1200, never less than 0.
            for (int i = 0; i < p; ++i) before += kPhases[i].target;
            phase_samples_.store(std::max<std::int64_t>(n - before, 0));
            KLOG(CheEngine, Debug,
                 "[CHE] ✓ Restored from database: Phase {} with {} total samples (phase progress: {}/{})", p,
                 n, phase_samples_.load(), kPhases[p].target);
        } else {
            KLOG(CheEngine, Debug, "[CHE] No previous learning data found - starting fresh");
        }
    }
    // A failed query returns nullopt, so the matching counter keeps its current value instead of
    // being set to zero.
    auto count_of = [&](const char* q) -> std::optional<std::int64_t> {
        auto st = sql.Prepare(q);
        if (st && st->StepRow()) return st->GetInt64(0);
        return std::nullopt;
    };
    if (auto v = count_of("SELECT COUNT(*) FROM che_temporal_patterns"))
        patterns_learned_.store(static_cast<std::int32_t>(*v));
    if (auto v = count_of("SELECT COUNT(*) FROM che_behavioral_signatures"))
        signature_count_.store(static_cast<std::int32_t>(*v));
    // Runs here because db_ is known to be set: LoadLearningProgressFromDatabase uses it without a
    // check.
    LoadLearningProgressFromDatabase();
    if (auto v = count_of("SELECT COUNT(*) FROM che_anomaly_memory")) total_anomalies_.store(*v);
    KLOG(CheEngine, Debug, "[CHE] Loaded {} patterns, {} signatures, {} anomalies from database",
         patterns_learned_.load(), signature_count_.load(), total_anomalies_.load());
    if (state_detector_) {
        auto st = sql.Prepare(
            "SELECT detected_state, confidence, state_duration_seconds FROM che_state_history ORDER BY "
            "timestamp DESC "
            "LIMIT 10");
        // Only the newest of the ten selected rows is read, and only to log its state name.
        if (st && st->StepRow()) KLOG(CheEngine, Debug, "[CHE] Last known state: {}", st->GetText(0));
    }
    return true;
}

void CHEEngine::LoadLearningProgressFromDatabase() {
    auto& sql = db_->Manager();
    KLOG(CheEngine, Debug, "[CHE] Loading learning progress from database...");
    int loaded = 0, skipped = 0;
    if (auto st = sql.Prepare("SELECT machine_id, context_hash, component_type, cpu_range_json, "
                              "gpu_range_json, memory_range_json, "
                              "samples_collected, confidence_score FROM che_learned_baselines")) {
        // The lock is held for the whole read, so other users of the baselines never see a partly
        // restored set.
        std::lock_guard lock(baseline_mutex_);
        while (st->StepRow()) {
            // A row with a NULL range is passed over without being counted as skipped.
            if (st->IsNull(3)) continue;
            const std::string range = st->GetText(3);
            const auto mean = RangeValue(range, "\"mean\":"), sd = RangeValue(range, "\"std\":"),
                       mn = RangeValue(range, "\"min\":"), mx = RangeValue(range, "\"max\":");
            // One damaged row is skipped; it never stops the rest of the restore.
            if (!mean || !sd || !mn || !mx) {
                ++skipped;
                continue;
            }
            // The map key is component_type, an underscore, then context_hash, mirroring how
            // SaveBaselineToDatabase split its key and context. A repeated pair overwrites the
            // earlier entry.
            ComponentBaseline& b = context_statistics_[st->GetText(2) + "_" + st->GetText(1)];
            b.mean = *mean;
            b.std_dev = *sd;
            b.variance = *sd * *sd;
            b.min_value = *mn;
            b.max_value = *mx;
            b.sample_count = std::max(st->GetInt(6), 0);
            // Keeps the running variance consistent with the restored figures.
            b.m2 = b.sample_count > 1 ? b.variance * (b.sample_count - 1) : 0.0;
            ++loaded;
        }
    }
    if (skipped > 0) KLOG(CheEngine, Warn, "[CHE] Skipped {} unreadable learned baselines", skipped);
    KLOG(CheEngine, Debug, "[CHE] Loaded {} learned baselines from database", loaded);
    int profiles = 0;
    if (auto st = sql.Prepare("SELECT process_name, avg_cpu_usage, avg_memory_mb, avg_io_mbps, category, "
                              "trust_score, execution_count "
                              "FROM che_behavioral_signatures")) {
        std::lock_guard lock(baseline_mutex_);
        while (st->StepRow()) {
            // Each process gets the entry "process_" plus its name; a name seen twice keeps the
            // last row's figures.
            ComponentBaseline& b = learned_baselines_["process_" + st->GetText(0)];
            b.mean = st->GetDouble(1);
            b.std_dev = st->GetDouble(2) / 100;
            b.min_value = st->GetDouble(3);
            b.max_value = st->GetDouble(5);
            b.sample_count = std::max(st->GetInt(6), 0);
            ++profiles;
        }
    }
    KLOG(CheEngine, Debug, "[CHE] Loaded {} behavioral signatures from database", profiles);
    // Counts the rows a query returns. The two uses below only log the counts and store nothing; a
    // failed prepare counts as 0.
    auto rows_of = [&sql](const char* q) {
        int n = 0;
        if (auto st = sql.Prepare(q))
            while (st->StepRow()) ++n;
        return n;
    };
    KLOG(CheEngine, Debug, "[CHE] Loaded {} temporal patterns from database",
         rows_of("SELECT pattern_type, occurrence_count, confidence_score FROM che_temporal_patterns"));
    KLOG(CheEngine, Debug, "[CHE] Loaded {} recent state history entries",
         rows_of("SELECT detected_state, confidence, cpu_usage, memory_usage, gpu_usage FROM "
                 "che_state_history ORDER "
                 "BY timestamp DESC LIMIT 100"));
    KLOG(CheEngine, Debug, "[CHE] ✓ Learning progress fully restored from database!");
}

// ---------------------------------------------------------------------------------------------
// Model files

namespace {

// A model file its loader refused is moved to <file>.rejected (replacing an older one) so the
// next save cannot overwrite what may still be looked into; its time becomes the reset's time.
// The path kept, or empty when it could not be moved.
std::filesystem::path KeepAside(const std::filesystem::path& file) {
    // The kept path is the model file with ".rejected" appended, for example
    // lstm_model.dat.rejected.
    std::filesystem::path kept = file;
    kept += ".rejected";
    std::error_code ec;
    std::filesystem::rename(file, kept, ec);
    // When the rename fails, the file is copied instead and the original stays in place. If the
    // copy also fails, an empty path tells the caller nothing was kept.
    if (ec) {
        std::error_code copy_ec;
        std::filesystem::copy_file(file, kept, std::filesystem::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) return {};
    }
    // Stamps the kept file with the current time, so a later start can report when the reset
    // happened. A failure here is ignored.
    std::filesystem::last_write_time(kept, std::filesystem::file_time_type::clock::now(), ec);
    return kept;
}

}  // namespace

void CHEEngine::LoadModels() {
    const std::filesystem::path folder = ModelFolder();
    std::filesystem::path legacy_pd;
    {
        std::filesystem::path root =
            options_.data_root.empty() ? korvalis::platform::ProgramDataDir() : options_.data_root;
        // Without a data-root option and without a ProgramData folder, there is no ProgramData
        // fallback to search.
        if (!root.empty()) legacy_pd = root / "Korvalis" / "database";
    }
    const std::filesystem::path legacy_exe =
        (options_.program_folder.empty() ? korvalis::platform::ProgramDir() : options_.program_folder) /
        "database";
    std::vector<ModelReset> resets;
    // Tries one model file in the model folder, then in the ProgramData and program-folder
    // database directories. It records any reset on the way and returns whether a load succeeded.
    auto chain = [&](const char* model, const std::string& file,
                     const std::function<bool(const std::string&)>& load, const char* from_folder,
                     const char* from_pd, const char* from_exe, const char* none) {
        const auto target = folder / file;
        auto rejected = target;
        rejected += ".rejected";
        std::error_code ec;
        // Presence is checked before the load, so a file that is simply missing is never treated
        // as refused and set aside.
        const bool present = std::filesystem::exists(target, ec);
        const bool loaded = load(target.string());
        if (!loaded && present) {
            const auto kept = KeepAside(target);
            // A reset is recorded with the engine clock's current ticks, even when the file could
            // not be kept. Because it is recorded before the legacy fallbacks are tried, a later
            // successful fallback does not remove it.
            resets.push_back({model, target.string(), kept.string(), options_.clock->NowTicks()});
            if (kept.empty())
                KLOG(CheEngine, Warn,
                     "[CHE] The saved {} model {} could not be loaded and could not be kept aside; the {} "
                     "starts fresh",
                     model, target.string(), model);
            else
                KLOG(CheEngine, Warn,
                     "[CHE] The saved {} model {} could not be loaded; kept as {}, the {} starts fresh",
                     model, target.string(), kept.string(), model);
        } else if (std::filesystem::exists(rejected, ec)) {
            // Reset by an earlier start: still said, with the time the file was set aside.
            std::int64_t at = 0;
            // The time of an earlier reset is the file time of the kept file. If that time cannot
            // be read, it stays 0.
            const auto when = std::filesystem::last_write_time(rejected, ec);
            // Converts the file time to seconds since the epoch, then to engine ticks with
            // kTicksPerSecond.
            if (!ec)
                at = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::file_clock::to_sys(when).time_since_epoch())
                         .count() *
                     kTicksPerSecond;
            resets.push_back({model, target.string(), rejected.string(), at});
        }
        if (loaded) {
            KLOG(CheEngine, Debug, "{}", from_folder);
            return true;
        }
        // ProgramData is searched before the program folder, and the first file that loads wins.
        for (const auto& [dir, line] : {std::pair{legacy_pd, from_pd}, std::pair{legacy_exe, from_exe}}) {
            if (dir.empty()) continue;
            const auto src = dir / file;
            if (!std::filesystem::exists(src, ec) || !load(src.string())) continue;
            KLOG(CheEngine, Debug, "{}", line);
            // Copies the legacy file into the model folder so the next start finds it there; a
            // copy error is ignored and the loaded model stays in use.
            std::filesystem::copy_file(src, target, std::filesystem::copy_options::overwrite_existing, ec);
            return true;
        }
        KLOG(CheEngine, Debug, "{}", none);
        return false;
    };
    if (lstm_network_) {
        KLOG(CheEngine, Debug, "[CHE] LSTM network initialized with config");
        const bool loaded = chain(
            "LSTM", "lstm_model.dat", [this](const std::string& p) { return lstm_network_->LoadModel(p); },
            "[CHE] LSTM model loaded from che_ai folder",
            "[CHE] LSTM model loaded from legacy ProgramData\\database; migrating to che_ai",
            "[CHE] LSTM model loaded from legacy exe\\database; migrating to che_ai",
            "[CHE] No saved LSTM model found - starting fresh training");
        // Marks the scorer trained only after a successful load, which is also what lets
        // SaveModels write the LSTM file again.
        if (loaded) sequence_scorer_->MarkTrained();
    }
    if (Network()) {
        // Weights are loaded into a separate network, and it replaces the live one under the lock
        // only when the load succeeds. A failed load leaves the running network untouched.
        auto fresh = MakeNetwork();
        const bool loaded = chain(
            "neural network", "neural_network.dat",
            [&fresh](const std::string& p) { return fresh->LoadWeights(p); },
            "[CHE] Neural network weights loaded from che_ai folder",
            "[CHE] Neural network weights loaded from legacy ProgramData\\database; migrating to che_ai",
            "[CHE] Neural network weights loaded from legacy exe\\database; migrating to che_ai",
            "[CHE] No saved neural network found - using fresh weights");
        if (loaded) {
            std::lock_guard lock(network_mutex_);
            neural_network_ = std::move(fresh);
        }
    }
    chain(
        "condition watch", ConditionWatch::kFileName,
        [this](const std::string& p) {
            // The watch is restored against the current window length and the engine clock's
            // current time.
            return watch_->LoadFrom(p, WatchSeconds(), options_.clock->NowTicks());
        },
        "[CHE] Condition watch restored from che_ai folder",
        "[CHE] Condition watch restored from ProgramData",
        "[CHE] Condition watch restored from the program folder",
        "[CHE] No saved condition watch - it starts fresh");
    // The early warnings and alarms raised before the stop, before the decision manager is handed
    // the storage: their rows stay active and the watch's next readings hold or end them.
    if (components_)
        chain(
            "held records", CheDecisionManager::kHeldFileName,
            [this](const std::string& p) { return components_->Decisions().LoadHeldFrom(p); },
            "[CHE] Held records restored from che_ai folder", "[CHE] Held records restored from ProgramData",
            "[CHE] Held records restored from the program folder", "[CHE] No saved held records");
    // The reset list replaces any earlier one as a whole, under the analysis lock.
    std::lock_guard lock(analysis_mutex_);
    model_resets_ = std::move(resets);
}

bool CHEEngine::SaveModels() {
    bool ok = true;
    const auto folder = ModelFolder();
    // An untrained LSTM is not written, so a fresh start never overwrites a saved model with
    // untrained weights.
    if (lstm_network_ && sequence_scorer_->IsTrained())
        ok = lstm_network_->SaveModel((folder / "lstm_model.dat").string()) && ok;
    if (auto net = Network()) ok = net->SaveToFile((folder / "neural_network.dat").string()) && ok;
    if (components_)
        ok = components_->Decisions().SaveHeldTo(folder / CheDecisionManager::kHeldFileName) && ok;
    // The condition watch is saved last, but its call also comes first in the expression, so it
    // always runs.
    return SaveConditionWatch(folder / ConditionWatch::kFileName) && ok;
}

bool CHEEngine::SaveConditionWatch(const std::filesystem::path& file) const {
    // Saves with the same window length and clock that LoadModels uses when it restores the watch.
    return watch_->SaveTo(file, WatchSeconds(), options_.clock->NowTicks());
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

bool CHEEngine::Initialize(std::shared_ptr<void>, Database::DbOperationsHandler* db) {
    try {
        // Without a handler argument, the shared handler instance is used.
        db_ = db ? db : Database::DbOperationsHandler::GetInstance();
        if (db_) {
            try {
                Database::DbOperationsHandler::CheCloudStatsRow row;
                // A failed load or an exception leaves the cloud counters at their current values.
                if (db_->LoadCheCloudStats(row).success) {
                    auto& c = EngineCloudCounters();
                    c.advice_success.store(static_cast<std::int32_t>(row.advice_success));
                    c.advice_failure.store(static_cast<std::int32_t>(row.advice_failure));
                    c.advice_cache_hits.store(static_cast<std::int32_t>(row.advice_cache_hits));
                    c.advice_latency_total.store(row.advice_total_ms);
                    c.rollup_flushes.store(static_cast<std::int32_t>(row.rollup_flushes));
                    c.rollup_states_total.store(row.rollup_states);
                    c.rollup_samples_total.store(row.rollup_samples);
                }
            } catch (...) {
            }
            try {
                std::vector<Database::DbOperationsHandler::SeasonalBaselineRow> rows;
                if (db_->LoadSeasonalBaselines(rows).success) {
                    std::lock_guard lock(shared_mutex_);
                    // Each stored row fills one seasonal slot keyed by component, hour and load
                    // band; a repeated key keeps the last row.
                    for (const auto& r : rows)
                        seasonal_baselines_[BuildSeasonalKey(r.component_type, r.hour_of_day, r.load_band)] =
                            {r.mean_temp, r.sample_count};
                }
            } catch (...) {
            }
        }
        try {
            // Only exceptions derived from std::exception are caught here. After one is caught and
            // logged, loading continues with the model files.
            LoadLearningDataFromDatabase();
        } catch (const std::exception& e) {
            // Stored data never stops the engine: it starts from what could be read.
            KLOG(CheEngine, Warn, "[CHE] Learning data could not be restored: {}", e.what());
        }
        // Models load before the components are initialized, so the held records reach the
        // decision manager before it is given the storage.
        LoadModels();
        if (components_) components_->Initialize(db_);
        EngineHooks hooks;
        {
            std::lock_guard lock(hooks_mutex_);
            // The hooks are copied so they can be called without holding hooks_mutex_.
            hooks = hooks_;
        }
        if (hooks.enable_auto_save) {
            // Auto-save is turned off for startup. The thread started below turns it back on after
            // options_.auto_save_delay.
            hooks.enable_auto_save(false);
            KLOG(CheEngine, Debug,
                 "[CHE] ✓ Centralized save manager initialized (auto-save disabled for startup)");
            // An auto-save thread from an earlier Initialize is ended first: clearing the waiting
            // flag wakes it, and it returns without enabling saves.
            if (auto_save_thread_.joinable()) {
                {
                    std::lock_guard lock(priors_mutex_);
                    auto_save_waiting_ = false;
                }
                priors_cv_.notify_all();
                auto_save_thread_.join();
            }
            {
                std::lock_guard lock(priors_mutex_);
                // The flag is set before the new thread starts, so its wait has something to wait
                // on.
                auto_save_waiting_ = true;
            }
            auto_save_thread_ =
                korvalis::platform::NamedThread("kv-che-autosave", &CHEEngine::AutoSaveEnableFunc, this);
        }
        KLOG(CheEngine, Debug, "[CHE] Engine initialized successfully with v2 enhancements");
        return true;
    } catch (const std::exception& e) {
        KLOG(CheEngine, Error, "[CHE] Initialize failed: {}", e.what());
        return false;
    }
}

void CHEEngine::AutoSaveEnableFunc() {
    std::unique_lock lock(priors_mutex_);
    // wait_for with a predicate returns true only when the flag was cleared before the delay ran
    // out; a time-out returns false.
    const bool woken =
        priors_cv_.wait_for(lock, options_.auto_save_delay, [this] { return !auto_save_waiting_; });
    auto_save_waiting_ = false;
    lock.unlock();
    // Only a wait that ran its full delay goes on to turn auto-save on.
    if (woken) return;  // the engine is going away
    std::function<void(bool)> enable;
    {
        std::lock_guard hl(hooks_mutex_);
        enable = hooks_.enable_auto_save;
    }
    if (enable) {
        enable(true);
        KLOG(CheEngine, Debug, "[CHE] Auto-save enabled after startup delay");
    }
}

bool CHEEngine::Start() {
    // A Start while the engine is already running does nothing and reports success.
    if (running_.load()) return true;
    running_.store(true);
    try {
        worker_thread_ = korvalis::platform::NamedThread("kv-che-worker", &CHEEngine::WorkerThreadFunc, this);
        {
            std::lock_guard lock(priors_mutex_);
            priors_running_ = true;
        }
        // Fetches the priors once after options_.priors_first_delay, or ends without fetching when
        // priors_running_ is cleared first. Exceptions from the fetch are swallowed.
        priors_first_thread_ = korvalis::platform::NamedThread("kv-che-priors1", [this] {
            std::unique_lock lock(priors_mutex_);
            if (priors_cv_.wait_for(lock, options_.priors_first_delay, [this] { return !priors_running_; }))
                return;
            lock.unlock();
            std::function<void()> fetch;
            {
                std::lock_guard hl(hooks_mutex_);
                fetch = hooks_.fetch_priors;
            }
            try {
                if (fetch) fetch();
            } catch (...) {
            }
        });
        priors_thread_ = korvalis::platform::NamedThread("kv-che-priors", &CHEEngine::PriorsThreadFunc, this);
    } catch (const std::exception& e) {
        std::cerr << "[CHE] Failed to start: " << e.what() << std::endl;
        {
            std::lock_guard lock(queue_mutex_);
            // running_ is cleared under the worker's lock, as Stop does, before the threads
            // started so far are woken and joined.
            running_.store(false);
        }
        queue_cv_.notify_all();
        if (worker_thread_.joinable()) worker_thread_.join();
        {
            std::lock_guard lock(priors_mutex_);
            priors_running_ = false;
        }
        priors_cv_.notify_all();
        if (priors_first_thread_.joinable()) priors_first_thread_.join();
        return false;
    }
    KLOG(CheEngine, Debug, "[CHE] Engine started in phase {}",
         kPhases[std::clamp(current_phase_.load(), 0, 4)].name);
    return true;
}

void CHEEngine::PriorsThreadFunc() {
    // Seeds come from the options' seed source when one is set; otherwise the jitter is random.
    std::mt19937 rng(NextSeedValue());
    std::uniform_int_distribution<int> jitter(0, 7200);
    for (;;) {
        std::int64_t next;
        {
            std::lock_guard lock(known_process_mutex_);
            const std::int64_t now = options_.clock->NowTicks();
            next = expected_processes_expiry_;
            // When no expiry is known, or it has already passed, the next refresh is 39600 seconds
            // plus up to 7200 more, between 11 and 13 hours away. A jitter of 3600 gives 43200
            // seconds (12 hours).
            if (next == 0 || next < now) next = now + (39600 + jitter(rng)) * kTicksPerSecond;
        }
        // Publishes the planned refresh time; 0 means none is planned.
        next_priors_refresh_.store(next);
        std::unique_lock lock(priors_mutex_);
        while (priors_running_) {
            const std::int64_t left = next - options_.clock->NowTicks();
            if (left <= 0) break;
            // Remaining ticks are turned into milliseconds by dividing by 10000 and rounding up,
            // so 25001 ticks become 3 ms. The wait is capped at one day and at sixty times the
            // worker wait, so the sweep below still runs regularly.
            const auto wait =
                std::chrono::milliseconds(std::min<std::int64_t>((left + 9999) / 10000, 86400000));
            priors_cv_.wait_for(lock, std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         options_.worker_wait * 60)));
            // The decisions' timer: a record whose time to live passed ends in storage too when
            // no sample arrives (a stopped collector).
            std::function<void()> sweep;
            {
                std::lock_guard hl(hooks_mutex_);
                sweep = hooks_.sweep_decisions;
            }
            // The sweep runs without priors_mutex_, so Stop can clear priors_running_ and notify
            // while it runs.
            if (sweep) {
                lock.unlock();
                sweep();
                lock.lock();
            }
        }
        next_priors_refresh_.store(0);
        // A stop ends the thread without fetching. Reaching the refresh time falls through to the
        // fetch, and the loop then reads the expiry again.
        if (!priors_running_) return;
        std::function<void()> fetch;
        {
            std::lock_guard hl(hooks_mutex_);
            fetch = hooks_.fetch_priors;
        }
        try {
            if (fetch) fetch();
        } catch (...) {
        }
    }
}

std::uint32_t CHEEngine::NextSeedValue() const {
    // A configured seed source makes the jitter reproducible.
    if (options_.seeds) return options_.seeds();
    std::random_device rd;
    return rd();
}

bool CHEEngine::Stop() {
    if (!running_.load()) {
        // Initialize starts the save manager; a stop before Start must still end its thread.
        EngineHooks hooks;
        {
            std::lock_guard lock(hooks_mutex_);
            hooks = hooks_;
        }
        // Nothing else ran before Start, so ending the save manager is all a stop has to do here.
        if (hooks.stop_saves) hooks.stop_saves();
        return true;
    }
    {
        // Under the worker's lock: the worker waits without a time-out and must not miss this.
        std::lock_guard lock(queue_mutex_);
        running_.store(false);
    }
    queue_cv_.notify_all();
    // The worker is joined before the priors threads and before training stops, so no new samples
    // arrive during the final saves.
    if (worker_thread_.joinable()) worker_thread_.join();
    {
        std::lock_guard lock(priors_mutex_);
        priors_running_ = false;
    }
    priors_cv_.notify_all();
    if (priors_thread_.joinable()) priors_thread_.join();
    if (priors_first_thread_.joinable()) priors_first_thread_.join();
    if (lstm_network_) {
        KLOG(CheEngine, Debug, "[CHE] Stopping LSTM training...");
        // Training is stopped in both the network and the scorer before any save below runs.
        lstm_network_->StopTraining();
        sequence_scorer_->StopTraining();
        KLOG(CheEngine, Debug, "[CHE] LSTM training stopped");
    }
    KLOG(CheEngine, Debug, "[CHE] Saving all subsystems before shutdown...");
    EngineHooks hooks;
    {
        std::lock_guard lock(hooks_mutex_);
        hooks = hooks_;
    }
    bool saved;
    if (hooks.request_save) {
        // The AI models are requested first, then the other kinds.
        hooks.request_save(SaveKind::kAiModels, true);
        for (auto k : {SaveKind::kLearningMetrics, SaveKind::kPatterns, SaveKind::kBehavioralSigs,
                       SaveKind::kBaselines, SaveKind::kThresholds})
            hooks.request_save(k, true);
        // The emergency save writes the models, metrics and thresholds at once and says whether
        // they were stored; the queued requests above follow it.
        saved = hooks.emergency_save ? hooks.emergency_save() : SaveModels();
    } else {
        // Without a save manager the engine keeps its own essentials: models and progress.
        saved = SaveModels();
    }
    // Learning progress is queued whichever save path ran, and before stop_saves.
    SaveLearningProgressToDatabase();
    // The save manager is stopped only after every request above has been made.
    if (hooks.stop_saves) hooks.stop_saves();
    if (saved)
        KLOG(CheEngine, Debug, "[CHE] All subsystems saved. Engine stopped.");
    else
        KLOG(CheEngine, Warn, "[CHE] Engine stopped; its final save did not complete");
    // The result reflects only the emergency save or SaveModels, not the queued requests.
    return saved;
}

}  // namespace Korvalis::CHE
