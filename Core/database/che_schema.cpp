/*
 * Creates the SQLite tables, indexes and seed rows of the che_ schema. Every statement is a fixed
 * SQL text run one at a time through SQLiteManager::ExecuteSQL. Because of IF NOT EXISTS and
 * INSERT OR IGNORE, a rerun on an existing database keeps existing tables and rows, even where a
 * table's definition here differs. CreateAllCHETables runs the grouped core tables, the
 * cloud-stats and decision-history tables, the single cloud-stats row, the v2 tables with their
 * indexes and default thresholds, and finally the core indexes. The overloads without a manager
 * argument run on the SQLiteManager singleton.
 */
#include "che_schema.h"

#include <vector>

#include "Core/shared-utils/logger.h"
#include "sqlite_manager.h"

namespace Korvalis::Database::CHE {

namespace {

// Pasted into the literals as a column default giving the current Unix time in seconds. strftime
// returns text, which INTEGER columns store as an integer through type affinity.
// che_learning_progress uses datetime('now') instead, so its times are text.
#define NOW_DEFAULT "(strftime('%s', 'now'))"
// Pasted into the literals as a default of 16 random bytes written as 32 lower-case hex digits; it
// fills a text primary key only when an insert leaves that column out.
#define RANDOM_ID "(lower(hex(randomblob(16))))"

// Composite keys give one row per machine, context hash and component in che_learned_baselines,
// per component, hour and load band in che_seasonal_temp_baselines, per state pair in
// che_state_transitions, per state and metric in che_baselines, and per component type and id in
// che_component_learning. UNIQUE clauses allow one row per parent and child process, pattern
// signature, and activity name. CHECK clauses limit signature categories, state names, temporal
// pattern types and stage numbers (1 to 5), so inserts outside those fail. Grouping changes
// nothing: every statement runs in listed order.
const std::vector<std::vector<const char*>> kTableGroups = {
    {
        "CREATE TABLE IF NOT EXISTS che_learned_baselines (\n"
        "    machine_id TEXT NOT NULL,\n"
        "    context_hash TEXT NOT NULL,\n"
        "    component_type TEXT NOT NULL,\n"
        "    cpu_range_json TEXT, -- learned normal ranges (JSON format for flexibility)\n"
        "    gpu_range_json TEXT,\n"
        "    memory_range_json TEXT,\n"
        "    disk_io_range_json TEXT,\n"
        "    temp_range_json TEXT,\n"
        "    network_range_json TEXT,\n"
        "    samples_collected INTEGER DEFAULT 0, -- learning metadata\n"
        "    confidence_score REAL DEFAULT 0.0,\n"
        "    last_updated INTEGER DEFAULT " NOW_DEFAULT ",\n"
        "    learning_phase INTEGER DEFAULT 1,\n"
        "    state_type TEXT, -- context details\n"
        "    time_of_day INTEGER,\n"
        "    day_type TEXT,\n"
        "    PRIMARY KEY (machine_id, context_hash, component_type)\n"
        ") WITHOUT ROWID;",
        "CREATE TABLE IF NOT EXISTS che_context_mapping (\n"
        "    context_hash TEXT PRIMARY KEY,\n"
        "    state_type TEXT NOT NULL,\n"
        "    time_range TEXT,\n"
        "    day_type TEXT,\n"
        "    process_context TEXT,\n"
        "    description TEXT,\n"
        "    created_at INTEGER DEFAULT " NOW_DEFAULT "\n"
        ");",
    },
    {
        "CREATE TABLE IF NOT EXISTS che_seasonal_temp_baselines (\n"
        "    component_type TEXT NOT NULL,\n"
        "    hour_of_day INTEGER NOT NULL,\n"
        "    load_band INTEGER NOT NULL,\n"
        "    mean_temp REAL NOT NULL,\n"
        "    sample_count INTEGER NOT NULL,\n"
        "    last_updated INTEGER NOT NULL DEFAULT " NOW_DEFAULT ",\n"
        "    PRIMARY KEY (component_type, hour_of_day, load_band)\n"
        ");",
    },
    {
        "CREATE TABLE IF NOT EXISTS che_behavioral_signatures (\n"
        "    signature_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID ",\n"
        "    machine_id TEXT NOT NULL,\n"
        "    process_name TEXT NOT NULL,\n"
        "    process_path TEXT,\n"
        "    cpu_signature TEXT, -- behavioral fingerprint (JSON time-series patterns)\n"
        "    memory_signature TEXT,\n"
        "    io_signature TEXT,\n"
        "    network_signature TEXT,\n"
        "    gpu_signature TEXT,\n"
        "    avg_cpu_usage REAL, -- statistical characteristics\n"
        "    avg_memory_mb REAL,\n"
        "    avg_io_mbps REAL,\n"
        "    avg_network_mbps REAL,\n"
        "    typical_duration_seconds INTEGER,\n"
        "    category TEXT DEFAULT 'unknown', -- classification\n"
        "    trust_score REAL DEFAULT 0.5,\n"
        "    anomaly_count INTEGER DEFAULT 0,\n"
        "    first_seen INTEGER DEFAULT " NOW_DEFAULT ", -- learning metadata\n"
        "    last_seen INTEGER DEFAULT " NOW_DEFAULT ",\n"
        "    execution_count INTEGER DEFAULT 1,\n"
        "    CHECK (category IN ('trusted', 'suspicious', 'malware', 'unknown', 'system', 'normal'))\n"
        ");",
        "CREATE TABLE IF NOT EXISTS che_process_relationships (\n"
        "    relationship_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID ",\n"
        "    parent_process TEXT NOT NULL,\n"
        "    child_process TEXT NOT NULL,\n"
        "    relationship_type TEXT,\n"
        "    correlation_strength REAL,\n"
        "    occurrence_count INTEGER DEFAULT 1,\n"
        "    last_seen INTEGER DEFAULT " NOW_DEFAULT ",\n"
        "    UNIQUE (parent_process, child_process)\n"
        ");",
    },
    {
        "CREATE TABLE IF NOT EXISTS che_anomaly_memory (\n"
        "    anomaly_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID ",\n"
        "    machine_id TEXT NOT NULL,\n"
        "    timestamp INTEGER NOT NULL DEFAULT " NOW_DEFAULT ",\n"
        "    anomaly_vector TEXT NOT NULL, -- what happened\n"
        "    context_state TEXT NOT NULL,\n"
        "    confidence_score REAL NOT NULL,\n"
        "    anomaly_type TEXT,\n"
        "    primary_component TEXT, -- affected components\n"
        "    secondary_components TEXT,\n"
        "    suspected_cause TEXT, -- root cause analysis\n"
        "    contributing_factors TEXT,\n"
        "    correlation_ids TEXT,\n"
        "    alert_generated INTEGER DEFAULT 0, -- decision made\n"
        "    suppression_reason TEXT,\n"
        "    user_feedback TEXT, -- outcome\n"
        "    actual_issue INTEGER,\n"
        "    false_positive INTEGER DEFAULT 0,\n"
        "    pattern_updated INTEGER DEFAULT 0, -- learning\n"
        "    similar_anomalies TEXT,\n"
        "    learning_applied INTEGER DEFAULT 0,\n"
        "    CHECK (user_feedback IN (NULL, 'confirmed', 'false_positive', 'ignored'))\n"
        ");",
        "CREATE TABLE IF NOT EXISTS che_anomaly_patterns (\n"
        "    pattern_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID ",\n"
        "    pattern_signature TEXT NOT NULL UNIQUE,\n"
        "    pattern_type TEXT NOT NULL,\n"
        "    component_involvement TEXT, -- pattern characteristics\n"
        "    typical_duration_seconds INTEGER,\n"
        "    severity_score REAL,\n"
        "    occurrence_count INTEGER DEFAULT 1, -- recognition metadata\n"
        "    false_positive_count INTEGER DEFAULT 0,\n"
        "    true_positive_count INTEGER DEFAULT 0,\n"
        "    accuracy_rate REAL DEFAULT 0.0,\n"
        "    recommended_action TEXT, -- response\n"
        "    auto_resolve INTEGER DEFAULT 0,\n"
        "    last_seen INTEGER DEFAULT " NOW_DEFAULT ",\n"
        "    created_at INTEGER DEFAULT " NOW_DEFAULT "\n"
        ");",
    },
    {
        "CREATE TABLE IF NOT EXISTS che_state_definitions (\n"
        "    state_name TEXT PRIMARY KEY,\n"
        "    cpu_min REAL, -- CPU patterns (percentage ranges)\n"
        "    cpu_max REAL,\n"
        "    cpu_variance_max REAL,\n"
        "    gpu_min REAL, -- GPU patterns\n"
        "    gpu_max REAL,\n"
        "    memory_change_rate REAL, -- memory patterns\n"
        "    memory_stable INTEGER DEFAULT 0,\n"
        "    disk_io_min REAL, -- disk patterns\n"
        "    disk_io_max REAL,\n"
        "    key_processes TEXT, -- key indicators\n"
        "    exclude_processes TEXT,\n"
        "    priority INTEGER DEFAULT 5, -- metadata\n"
        "    enabled INTEGER DEFAULT 1,\n"
        "    custom_defined INTEGER DEFAULT 0,\n"
        "    CHECK (state_name IN ('IDLE', 'WORKING', 'GAMING', 'STREAMING', 'COMPILING', 'MAINTENANCE', "
        "'CRYPTO_MINING', 'INFECTED', 'CUSTOM'))\n"
        ");",
        "CREATE TABLE IF NOT EXISTS che_state_history (\n"
        "    history_id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "    timestamp INTEGER NOT NULL DEFAULT " NOW_DEFAULT ",\n"
        "    detected_state TEXT NOT NULL,\n"
        "    confidence REAL NOT NULL,\n"
        "    cpu_usage REAL, -- context at detection\n"
        "    gpu_usage REAL,\n"
        "    memory_usage REAL,\n"
        "    disk_io_rate REAL,\n"
        "    active_processes TEXT,\n"
        "    previous_state TEXT, -- transition info\n"
        "    state_duration_seconds INTEGER,\n"
        "    transition_smooth INTEGER DEFAULT 1\n"
        ");",
        "CREATE TABLE IF NOT EXISTS che_state_transitions (\n"
        "    from_state TEXT NOT NULL,\n"
        "    to_state TEXT NOT NULL,\n"
        "    transition_count INTEGER DEFAULT 1, -- transition statistics\n"
        "    avg_duration_seconds INTEGER,\n"
        "    min_duration_seconds INTEGER,\n"
        "    max_duration_seconds INTEGER,\n"
        "    typical_time_of_day INTEGER, -- transition patterns\n"
        "    typical_day_of_week INTEGER,\n"
        "    trigger_processes TEXT,\n"
        "    last_occurred INTEGER DEFAULT " NOW_DEFAULT ",\n"
        "    PRIMARY KEY (from_state, to_state)\n"
        ") WITHOUT ROWID;",
        "CREATE TABLE IF NOT EXISTS che_baselines (\n"
        "    state_name TEXT NOT NULL,\n"
        "    metric_name TEXT NOT NULL,\n"
        "    baseline_value REAL NOT NULL,\n"
        "    std_deviation REAL DEFAULT 0,\n"
        "    samples_count INTEGER DEFAULT 0,\n"
        "    confidence_score REAL DEFAULT 0,\n"
        "    last_updated INTEGER DEFAULT " NOW_DEFAULT ",\n"
        "    PRIMARY KEY (state_name, metric_name)\n"
        ") WITHOUT ROWID;",
    },
    {
        "CREATE TABLE IF NOT EXISTS che_temporal_patterns (\n"
        "    pattern_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID ",\n"
        "    pattern_type TEXT NOT NULL,\n"
        "    hour_of_day INTEGER, -- time-based patterns\n"
        "    day_of_week INTEGER,\n"
        "    day_of_month INTEGER,\n"
        "    month_of_year INTEGER,\n"
        "    resource_patterns TEXT, -- resource patterns (combined JSON for compatibility)\n"
        "    typical_cpu_range TEXT,\n"
        "    typical_memory_range TEXT,\n"
        "    typical_disk_range TEXT,\n"
        "    typical_network_range TEXT,\n"
        "    occurrence_count INTEGER DEFAULT 1, -- pattern strength\n"
        "    confidence_score REAL DEFAULT 0.5,\n"
        "    last_matched INTEGER DEFAULT " NOW_DEFAULT ",\n"
        "    created_at INTEGER DEFAULT " NOW_DEFAULT ",\n"
        "    description TEXT, -- pattern metadata\n"
        "    auto_detected INTEGER DEFAULT 1,\n"
        "    CHECK (pattern_type IN ('daily', 'weekly', 'monthly', 'seasonal', 'custom'))\n"
        ");",
        "CREATE TABLE IF NOT EXISTS che_activity_patterns (\n"
        "    pattern_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID ",\n"
        "    activity_name TEXT NOT NULL,\n"
        "    process_sequence TEXT, -- activity signature\n"
        "    resource_sequence TEXT,\n"
        "    typical_duration_seconds INTEGER,\n"
        "    peak_cpu REAL, -- resource profile\n"
        "    peak_memory REAL,\n"
        "    peak_disk_io REAL,\n"
        "    total_network_mb REAL,\n"
        "    sample_count INTEGER DEFAULT 1, -- learning\n"
        "    confidence_score REAL DEFAULT 0.5,\n"
        "    variation_tolerance REAL DEFAULT 0.2,\n"
        "    first_seen INTEGER DEFAULT " NOW_DEFAULT ", -- metadata\n"
        "    last_seen INTEGER DEFAULT " NOW_DEFAULT ",\n"
        "    user_labeled INTEGER DEFAULT 0,\n"
        "    UNIQUE (activity_name)\n"
        ");",
        "CREATE TABLE IF NOT EXISTS che_environmental_patterns (\n"
        "    pattern_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID ",\n"
        "    ambient_temp_range TEXT, -- environmental factors\n"
        "    power_state TEXT,\n"
        "    network_state TEXT,\n"
        "    external_devices TEXT,\n"
        "    cpu_temp_correlation REAL, -- impact on system\n"
        "    performance_impact REAL,\n"
        "    throttling_likelihood REAL,\n"
        "    occurrence_count INTEGER DEFAULT 1, -- statistics\n"
        "    last_seen INTEGER DEFAULT " NOW_DEFAULT ",\n"
        "    season TEXT, -- metadata\n"
        "    location_hint TEXT\n"
        ");",
    },
    {
        "CREATE TABLE IF NOT EXISTS che_learning_stages (\n"
        "    stage_number INTEGER PRIMARY KEY,\n"
        "    stage_name TEXT NOT NULL UNIQUE,\n"
        "    min_hours_required REAL NOT NULL, -- stage requirements\n"
        "    min_samples_required INTEGER NOT NULL,\n"
        "    min_patterns_required INTEGER,\n"
        "    hours_collected REAL DEFAULT 0, -- current progress\n"
        "    samples_collected INTEGER DEFAULT 0,\n"
        "    patterns_identified INTEGER DEFAULT 0,\n"
        "    started_at INTEGER, -- stage status\n"
        "    completed_at INTEGER,\n"
        "    is_active INTEGER DEFAULT 0,\n"
        "    is_complete INTEGER DEFAULT 0,\n"
        "    current_accuracy REAL DEFAULT 0.0, -- accuracy metrics\n"
        "    target_accuracy REAL NOT NULL,\n"
        "    false_positive_rate REAL,\n"
        "    false_negative_rate REAL,\n"
        "    CHECK (stage_number BETWEEN 1 AND 5)\n"
        ");",
        "CREATE TABLE IF NOT EXISTS che_learning_progress (\n"
        "    phase_number INTEGER PRIMARY KEY,\n"
        "    phase_name TEXT NOT NULL,\n"
        "    samples_collected INTEGER DEFAULT 0,\n"
        "    samples_required INTEGER NOT NULL,\n"
        "    progress_percentage REAL DEFAULT 0.0,\n"
        "    patterns_learned INTEGER DEFAULT 0,\n"
        "    confidence_score REAL DEFAULT 0.0,\n"
        "    started_at TEXT,\n"
        "    updated_at TEXT DEFAULT (datetime('now')),\n"
        "    completed_at TEXT,\n"
        "    is_active INTEGER DEFAULT 0,\n"
        "    is_complete INTEGER DEFAULT 0,\n"
        "    last_lstm_training_sample INTEGER DEFAULT 0\n"
        ");",
        "CREATE TABLE IF NOT EXISTS che_learning_metrics (\n"
        "    metric_id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "    timestamp INTEGER NOT NULL DEFAULT " NOW_DEFAULT ",\n"
        "    total_learning_hours REAL DEFAULT 0, -- overall metrics\n"
        "    total_samples_processed INTEGER DEFAULT 0,\n"
        "    total_patterns_learned INTEGER DEFAULT 0,\n"
        "    total_anomalies_detected INTEGER DEFAULT 0,\n"
        "    overall_accuracy REAL DEFAULT 0.0, -- accuracy tracking\n"
        "    cpu_prediction_accuracy REAL DEFAULT 0.0,\n"
        "    memory_prediction_accuracy REAL DEFAULT 0.0,\n"
        "    disk_prediction_accuracy REAL DEFAULT 0.0,\n"
        "    network_prediction_accuracy REAL DEFAULT 0.0,\n"
        "    lstm_loss REAL, -- model performance\n"
        "    state_detection_accuracy REAL,\n"
        "    pattern_recognition_rate REAL,\n"
        "    user_confirmations INTEGER DEFAULT 0, -- feedback metrics\n"
        "    user_corrections INTEGER DEFAULT 0,\n"
        "    auto_corrections INTEGER DEFAULT 0\n"
        ");",
        "CREATE TABLE IF NOT EXISTS che_component_learning (\n"
        "    component_type TEXT NOT NULL,\n"
        "    component_id TEXT NOT NULL,\n"
        "    samples_collected INTEGER DEFAULT 0, -- learning progress\n"
        "    patterns_identified INTEGER DEFAULT 0,\n"
        "    baselines_established INTEGER DEFAULT 0,\n"
        "    prediction_accuracy REAL DEFAULT 0.0, -- accuracy\n"
        "    anomaly_detection_rate REAL DEFAULT 0.0,\n"
        "    false_positive_rate REAL DEFAULT 0.0,\n"
        "    learning_phase INTEGER DEFAULT 1, -- status\n"
        "    is_calibrated INTEGER DEFAULT 0,\n"
        "    last_calibration INTEGER,\n"
        "    next_calibration INTEGER,\n"
        "    PRIMARY KEY (component_type, component_id)\n"
        ") WITHOUT ROWID;",
    },
};

// A single-row counter table: the CHECK on id allows only id 1. CreateAllCHETables seeds that row
// with INSERT OR IGNORE, so the counters start at their zero defaults once and are not reset on
// later runs.
const char* const kCloudStats =
    "CREATE TABLE IF NOT EXISTS che_cloud_stats (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    advice_success INTEGER DEFAULT 0,\n"
    "    advice_failure INTEGER DEFAULT 0,\n"
    "    advice_cache_hits INTEGER DEFAULT 0,\n"
    "    advice_total_ms INTEGER DEFAULT 0,\n"
    "    rollup_flushes INTEGER DEFAULT 0,\n"
    "    rollup_states INTEGER DEFAULT 0,\n"
    "    rollup_samples INTEGER DEFAULT 0,\n"
    "    updated_at INTEGER DEFAULT " NOW_DEFAULT
    "\n"
    ");";

// Ended early warnings and alarms, kept as the engine's history across restarts (times in 100-ns
// ticks); the engine keeps it bounded by count and age.
const char* const kDecisionHistory =
    "CREATE TABLE IF NOT EXISTS che_decision_history (\n"
    "    record_id TEXT PRIMARY KEY,\n"
    "    proposal_key TEXT NOT NULL,\n"
    "    level INTEGER NOT NULL,\n"
    "    resolution TEXT NOT NULL,\n"
    "    confidence REAL,\n"
    "    first_detected INTEGER,\n"
    "    last_updated INTEGER,\n"
    "    resolved_at INTEGER NOT NULL,\n"
    "    first_value REAL,\n"
    "    last_reading_at INTEGER,\n"
    "    cause_process TEXT,\n"
    "    reason_codes TEXT,\n"
    "    category TEXT, -- the newest proposal of the episode\n"
    "    component_type TEXT,\n"
    "    component_id TEXT,\n"
    "    metric_name TEXT,\n"
    "    units TEXT,\n"
    "    value REAL,\n"
    "    reference REAL,\n"
    "    event_confidence REAL,\n"
    "    severity INTEGER,\n"
    "    summary TEXT,\n"
    "    evidence TEXT,\n"
    "    event_reason_codes TEXT,\n"
    "    source TEXT,\n"
    "    event_timestamp INTEGER,\n"
    "    ttl_seconds INTEGER,\n"
    "    process_pid INTEGER,\n"
    "    process_user TEXT,\n"
    "    process_path TEXT\n"
    ");";

// Core indexes, including one on che_decision_history. Each names a table that must already exist,
// which is why CreateCHEIndexes runs after every table is made. The user_feedback index is partial
// and covers only rows where feedback is set; several others are ordered descending on a time or
// score column.
const char* const kCheIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_machine ON che_learned_baselines(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_context ON che_learned_baselines(context_hash);",
    "CREATE INDEX IF NOT EXISTS idx_che_baselines_confidence ON che_learned_baselines(confidence_score "
    "DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_process ON che_behavioral_signatures(process_name);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_category ON che_behavioral_signatures(category, "
    "trust_score DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_signatures_machine ON che_behavioral_signatures(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_time ON che_anomaly_memory(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_machine ON che_anomaly_memory(machine_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_anomalies_feedback ON che_anomaly_memory(user_feedback) WHERE "
    "user_feedback "
    "IS NOT NULL;",
    "CREATE INDEX IF NOT EXISTS idx_che_state_history_time ON che_state_history(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_state_history_state ON che_state_history(detected_state);",
    "CREATE INDEX IF NOT EXISTS idx_che_temporal_confidence ON che_temporal_patterns(confidence_score DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_activity_name ON che_activity_patterns(activity_name);",
    "CREATE INDEX IF NOT EXISTS idx_che_learning_metrics_time ON che_learning_metrics(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_component_learning_accuracy ON "
    "che_component_learning(prediction_accuracy "
    "DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_decision_history_resolved ON che_decision_history(resolved_at DESC);",
};

// The five v2 tables, each keyed by a random hex id or an autoincrement integer.
// che_adaptive_thresholds also allows one row per component, metric and state through its UNIQUE
// clause, which the default thresholds rely on. CHECKs limit feedback responses and ensemble
// decisions to their listed texts, and votes default to -1.
const char* const kV2Tables[] = {
    "CREATE TABLE IF NOT EXISTS che_confidence_scores (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    component_type TEXT NOT NULL,\n"
    "    component_id TEXT NOT NULL,\n"
    "    metric_name TEXT NOT NULL,\n"
    "    lstm_confidence REAL DEFAULT 0, -- individual model confidences (0-100)\n"
    "    neural_confidence REAL DEFAULT 0,\n"
    "    pattern_confidence REAL DEFAULT 0,\n"
    "    statistical_confidence REAL DEFAULT 0,\n"
    "    context_confidence REAL DEFAULT 0,\n"
    "    ensemble_votes INTEGER DEFAULT 0, -- ensemble results\n"
    "    final_confidence REAL DEFAULT 0,\n"
    "    alert_generated INTEGER DEFAULT 0, -- decision\n"
    "    suppression_reason TEXT\n"
    ");",
    "CREATE TABLE IF NOT EXISTS che_alert_pipeline (\n"
    "    pipeline_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ",\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    anomaly_id TEXT NOT NULL,\n"
    "    stage1_deviation INTEGER DEFAULT 0, -- pipeline stages (1=passed, 0=failed)\n"
    "    stage2_correlation INTEGER DEFAULT 0,\n"
    "    stage3_context INTEGER DEFAULT 0,\n"
    "    stage4_temporal INTEGER DEFAULT 0,\n"
    "    stage5_ensemble INTEGER DEFAULT 0,\n"
    "    stage6_confidence INTEGER DEFAULT 0,\n"
    "    stage7_generated INTEGER DEFAULT 0,\n"
    "    total_stages_passed INTEGER DEFAULT 0, -- metadata\n"
    "    rejection_stage INTEGER,\n"
    "    rejection_reason TEXT,\n"
    "    final_confidence REAL,\n"
    "    processing_time_ms INTEGER\n"
    ");",
    "CREATE TABLE IF NOT EXISTS che_adaptive_thresholds (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    component_type TEXT NOT NULL,\n"
    "    metric_name TEXT NOT NULL,\n"
    "    system_state TEXT NOT NULL,\n"
    "    warning_threshold REAL, -- threshold values\n"
    "    critical_threshold REAL,\n"
    "    samples_collected INTEGER DEFAULT 0, -- learning metadata\n"
    "    mean_value REAL,\n"
    "    std_deviation REAL,\n"
    "    percentile_95 REAL,\n"
    "    percentile_99 REAL,\n"
    "    last_adjusted INTEGER DEFAULT " NOW_DEFAULT
    ", -- adjustment history\n"
    "    adjustment_count INTEGER DEFAULT 0,\n"
    "    false_positive_count INTEGER DEFAULT 0,\n"
    "    true_positive_count INTEGER DEFAULT 0,\n"
    "    UNIQUE (component_type, metric_name, system_state)\n"
    ");",
    "CREATE TABLE IF NOT EXISTS che_feedback_learning (\n"
    "    feedback_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ",\n"
    "    alert_id TEXT NOT NULL,\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    user_response TEXT CHECK (user_response IN ('correct', 'false_positive', 'missed')), -- user "
    "feedback\n"
    "    component_type TEXT, -- context at time of alert\n"
    "    metric_name TEXT,\n"
    "    system_state TEXT,\n"
    "    confidence_at_alert REAL,\n"
    "    threshold_adjusted INTEGER DEFAULT 0, -- learning applied\n"
    "    adjustment_magnitude REAL,\n"
    "    model_retrained INTEGER DEFAULT 0\n"
    ");",
    "CREATE TABLE IF NOT EXISTS che_ensemble_votes (\n"
    "    vote_id TEXT PRIMARY KEY DEFAULT " RANDOM_ID
    ",\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    anomaly_id TEXT NOT NULL,\n"
    "    lstm_vote INTEGER DEFAULT -1, -- individual votes (1=anomaly, 0=normal, -1=abstain)\n"
    "    neural_vote INTEGER DEFAULT -1,\n"
    "    pattern_vote INTEGER DEFAULT -1,\n"
    "    statistical_vote INTEGER DEFAULT -1,\n"
    "    context_vote INTEGER DEFAULT -1,\n"
    "    total_votes INTEGER, -- results\n"
    "    positive_votes INTEGER,\n"
    "    decision TEXT CHECK (decision IN ('alert', 'monitor', 'ignore')),\n"
    "    consensus_strength REAL\n"
    ");",
};

// Indexes on the v2 tables; CreateCHEv2EnhancementTables only logs a failure here and goes on, so
// an index that cannot be made never fails setup.
const char* const kV2Indexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_che_confidence_time ON che_confidence_scores(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_confidence_component ON che_confidence_scores(component_type, "
    "component_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_pipeline_time ON che_alert_pipeline(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_adaptive_component ON che_adaptive_thresholds(component_type, "
    "metric_name, "
    "system_state);",
    "CREATE INDEX IF NOT EXISTS idx_che_feedback_alert ON che_feedback_learning(alert_id);",
    "CREATE INDEX IF NOT EXISTS idx_che_feedback_time ON che_feedback_learning(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_votes_time ON che_ensemble_votes(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_che_votes_anomaly ON che_ensemble_votes(anomaly_id);",
};

// Fourteen starting pairs of warning and critical values for CPU and GPU temperature, CPU
// utilization and memory percent across several states, each warning below its critical. Through
// the table's UNIQUE clause, INSERT OR IGNORE skips any component, metric and state row that
// already exists, so a rerun keeps thresholds that were changed since.
const char* const kDefaultThresholds =
    "INSERT OR IGNORE INTO che_adaptive_thresholds (component_type, metric_name, system_state, "
    "warning_threshold, "
    "critical_threshold) VALUES "
    "('CPU', 'temperature', 'IDLE', 65.0, 75.0), "
    "('CPU', 'temperature', 'WORKING', 75.0, 85.0), "
    "('CPU', 'temperature', 'GAMING', 85.0, 95.0), "
    "('CPU', 'temperature', 'COMPILING', 85.0, 95.0), "
    "('GPU', 'temperature', 'IDLE', 60.0, 70.0), "
    "('GPU', 'temperature', 'WORKING', 70.0, 80.0), "
    "('GPU', 'temperature', 'GAMING', 85.0, 95.0), "
    "('CPU', 'utilization', 'IDLE', 20.0, 40.0), "
    "('CPU', 'utilization', 'WORKING', 60.0, 80.0), "
    "('CPU', 'utilization', 'GAMING', 90.0, 100.0), "
    "('CPU', 'utilization', 'COMPILING', 95.0, 100.0), "
    "('Memory', 'usage_percent', 'IDLE', 50.0, 70.0), "
    "('Memory', 'usage_percent', 'WORKING', 70.0, 85.0), "
    "('Memory', 'usage_percent', 'GAMING', 80.0, 95.0);";

#undef NOW_DEFAULT
#undef RANDOM_ID

}  // namespace

// These three forward to the overloads taking a manager, passing the SQLiteManager singleton.
bool CHESchema::CreateAllCHETables() { return CreateAllCHETables(SQLiteManager::GetInstance()); }
bool CHESchema::CreateCHEIndexes() { return CreateCHEIndexes(SQLiteManager::GetInstance()); }
bool CHESchema::CreateCHEv2EnhancementTables() {
    return CreateCHEv2EnhancementTables(SQLiteManager::GetInstance());
}

// Requires an initialized manager with an open connection; otherwise it logs an error and returns
// false before running anything.
bool CHESchema::CreateAllCHETables(SQLiteManager& m) {
    if (!m.IsInitialized() || !m.HasConnection()) {
        KLOG(Database, Error, "[CHE] Database not initialized");
        return false;
    }
    KLOG(Database, Info, "[CHE] Creating CHE learning tables...");
    // No transaction is opened here, so a failure returns false with the tables made before it
    // left in place. A later run carries on from there, because each CREATE uses IF NOT EXISTS.
    for (const auto& group : kTableGroups) {
        for (const char* sql : group) {
            if (!m.ExecuteSQL(sql)) return false;
        }
    }
    // These two come after the grouped tables and before the seed, which needs che_cloud_stats to
    // exist.
    if (!m.ExecuteSQL(kCloudStats)) return false;
    if (!m.ExecuteSQL(kDecisionHistory)) return false;
    // Creates the single cloud-stats row, or leaves an existing one untouched; a failed prepare or
    // step fails the whole setup.
    auto seed = m.Prepare("INSERT OR IGNORE INTO che_cloud_stats (id) VALUES (1)");
    if (!seed || !seed->Step()) return false;
    // Releases the prepared seed statement now, rather than when the function returns, so it is
    // not held open while the remaining statements run.
    seed.reset();
    // The v2 step can fail here only on a table statement; its index and threshold problems are
    // logged and do not stop the core indexes from being created next.
    if (!CreateCHEv2EnhancementTables(m)) return false;
    return CreateCHEIndexes(m);
}

// Runs every core index statement in order, stopping at the first failure and logging its SQL.
// Called on its own, it fails unless all indexed tables, che_decision_history included, already
// exist.
bool CHESchema::CreateCHEIndexes(SQLiteManager& m) {
    for (const char* sql : kCheIndexes) {
        if (!m.ExecuteSQL(sql)) {
            KLOG(Database, Error, "[CHE] Failed to create index: {}", sql);
            return false;
        }
    }
    // std::size gives the element count of kCheIndexes, the number of index statements that
    // succeeded, whether each index was created or already present.
    KLOG(Database, Info, "[CHE] Created {} indexes for CHE tables", std::size(kCheIndexes));
    return true;
}

// Unlike CreateAllCHETables, it does not check the manager's state first. Only a failed table
// statement returns false; index and default-threshold failures are logged as warnings, and the
// result stays true.
bool CHESchema::CreateCHEv2EnhancementTables(SQLiteManager& m) {
    KLOG(Database, Info, "[CHE v2] Creating enhancement tables for improved false positive reduction...");
    for (const char* sql : kV2Tables) {
        if (!m.ExecuteSQL(sql)) {
            KLOG(Database, Error, "[CHE v2] Failed to create enhancement tables");
            return false;
        }
    }
    // The count in this message is fixed text; it agrees with the five entries of kV2Tables.
    KLOG(Database, Info, "[CHE v2] Successfully created 5 enhancement tables");
    // Every index is attempted, even after an earlier one fails.
    for (const char* sql : kV2Indexes) {
        if (!m.ExecuteSQL(sql)) KLOG(Database, Error, "[CHE v2] Warning: Failed to create index");
    }
    // Runs on every setup; threshold rows that already exist are kept by INSERT OR IGNORE rather
    // than reset to these values.
    if (!m.ExecuteSQL(kDefaultThresholds)) {
        KLOG(Database, Error, "[CHE v2] Warning: Failed to initialize default thresholds");
    }
    return true;
}

}  // namespace Korvalis::Database::CHE
