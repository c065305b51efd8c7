#include "database_schema.h"

#include "Core/shared-utils/logger.h"
#include "che_schema.h"
#include "sqlite_manager.h"

namespace Korvalis::Database {

namespace {

// Keyed by version number; applied_at defaults to the insert time in Unix seconds, because
// strftime('%s', 'now') is evaluated per row.
const char* const kSchemaVersion = R"SQL(CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    description TEXT
);)SQL";

// An insert that omits machine_id gets 32 lowercase hex characters made from 16 random bytes;
// snapshots reference this column.
const char* const kMachineIdentity = R"SQL(CREATE TABLE IF NOT EXISTS machine_identity (
    machine_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    company_name TEXT,
    user_name TEXT,
    user_full_name TEXT,
    computer_name TEXT NOT NULL,
    hostname TEXT,
    installation_date INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    installation_date_str TEXT, -- human-readable date and time
    windows_product_id TEXT,
    motherboard_serial TEXT,
    cpu_id TEXT,
    primary_mac_address TEXT,
    windows_version TEXT,
    last_seen INTEGER DEFAULT (strftime('%s', 'now')),
    last_seen_str TEXT, -- human-readable date and time
    total_runtime_hours REAL DEFAULT 0,
    installer_version TEXT,
    installation_type TEXT DEFAULT 'new'
);)SQL";

// Each snapshot points at a machine_identity row; SQLite enforces the reference only on
// connections with foreign_keys turned on.
const char* const kSnapshots = R"SQL(CREATE TABLE IF NOT EXISTS hardware_inventory_snapshots (
    snapshot_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    machine_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    snapshot_hash TEXT NOT NULL,
    change_detected BOOLEAN DEFAULT FALSE,
    change_description TEXT, -- brief description of what changed
    FOREIGN KEY (machine_id) REFERENCES machine_identity(machine_id)
);)SQL";

// One row per component per snapshot; type-specific columns such as core_count or vram_gb stay
// NULL for other component types, and properties holds anything else as JSON.
const char* const kComponents = R"SQL(CREATE TABLE IF NOT EXISTS hardware_components (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    snapshot_id TEXT NOT NULL,
    component_type TEXT NOT NULL, -- CPU, Memory, GPU, Disk, Network, OS
    component_id TEXT, -- CPU0, MEMORY, GPU0, /, and so on
    component_index INTEGER DEFAULT 0,
    manufacturer TEXT,
    model TEXT,
    serial_number TEXT,
    core_count INTEGER,
    thread_count INTEGER,
    base_clock_mhz INTEGER,
    max_clock_mhz INTEGER,
    memory_capacity_gb REAL,
    speed_mhz INTEGER,
    memory_type TEXT,
    vram_gb REAL,
    driver_version TEXT,
    disk_capacity_gb REAL,
    disk_type TEXT,
    interface TEXT,
    mac_address TEXT,
    speed_mbps INTEGER,
    adapter_type TEXT,
    os_version TEXT,
    os_build TEXT,
    os_architecture TEXT,
    properties TEXT, -- further properties as JSON
    FOREIGN KEY (snapshot_id) REFERENCES hardware_inventory_snapshots(snapshot_id)
);)SQL";

// CREATE TABLE IF NOT EXISTS leaves an existing alerts table unchanged, so the columns tier
// through source are also listed in CreateAlerts, and any new column here needs an entry there
// too. The table-level CHECKs exist only when the table is created from this text; the ALTER that
// adds tier carries no CHECK.
const char* const kAlerts = R"SQL(CREATE TABLE IF NOT EXISTS alerts (
    alert_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    component_type TEXT NOT NULL,
    component_id TEXT NOT NULL,
    alert_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    title TEXT NOT NULL, -- alert details
    description TEXT,
    technical_details TEXT,
    current_value REAL,
    baseline_value REAL,
    threshold_value REAL,
    deviation_sigma REAL,
    tier TEXT NOT NULL DEFAULT 'alarm', -- decision metadata
    proposal_key TEXT,
    decision_confidence REAL DEFAULT 0,
    cooling_until INTEGER,
    reason_codes TEXT,
    source TEXT,
    failure_probability REAL, -- predictions
    time_to_failure_hours REAL,
    confidence_score REAL,
    failure_mode TEXT,
    ml_model_version TEXT,
    recommended_action TEXT, -- recommendations
    kb_article_url TEXT,
    status TEXT DEFAULT 'active', -- status
    acknowledged_at INTEGER,
    acknowledged_by TEXT,
    resolved_at INTEGER,
    resolution_notes TEXT,
    suppressed_until INTEGER,
    parent_alert_id TEXT, -- correlation
    related_alerts TEXT,
    CHECK (severity IN ('info', 'warning', 'critical', 'emergency')),
    CHECK (status IN ('active', 'acknowledged', 'resolved', 'suppressed')),
    CHECK (tier IN ('proposal', 'early_warning', 'alarm'))
);)SQL";

// The CHECK rejects any change_type outside the five listed values; impact and score columns may
// be NULL.
const char* const kSoftwareChanges = R"SQL(CREATE TABLE IF NOT EXISTS software_changes (
    change_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    change_type TEXT NOT NULL,
    software_name TEXT, -- change details
    version_before TEXT,
    version_after TEXT,
    publisher TEXT,
    install_location TEXT,
    size_mb REAL,
    cpu_impact_percent REAL, -- performance impact
    memory_impact_mb REAL,
    disk_impact_gb REAL,
    startup_impact_seconds REAL,
    performance_score_before REAL, -- system state
    performance_score_after REAL,
    CHECK (change_type IN ('install', 'uninstall', 'update', 'driver', 'config'))
);)SQL";

// measurement_date alone is the key, so each date value holds one row, and a plain INSERT of a
// date already present fails.
const char* const kPerformanceDegradation = R"SQL(CREATE TABLE IF NOT EXISTS performance_degradation (
    measurement_date INTEGER PRIMARY KEY,
    system_health_score REAL, -- overall health
    cpu_degradation_pct REAL, -- degradation against the baseline, in %
    memory_degradation_pct REAL,
    disk_degradation_pct REAL,
    gpu_degradation_pct REAL,
    network_degradation_pct REAL,
    boot_time_seconds REAL, -- specific metrics
    shutdown_time_seconds REAL,
    avg_app_launch_time_ms REAL,
    avg_file_copy_mbps REAL,
    total_installed_apps INTEGER, -- system state
    total_running_services INTEGER,
    total_startup_items INTEGER,
    total_disk_usage_gb REAL,
    fragmentation_percent REAL
);)SQL";

// change_id is required but has no FOREIGN KEY clause, so the database does not check it against
// software_changes; resolved is a 0/1 flag.
const char* const kDegradationEvents = R"SQL(CREATE TABLE IF NOT EXISTS performance_degradation_events (
    degradation_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    change_id TEXT NOT NULL,
    detection_timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    cpu_impact REAL,
    memory_impact REAL,
    disk_impact REAL,
    network_impact REAL DEFAULT 0.0,
    overall_score REAL,
    confidence_level REAL,
    resolved INTEGER DEFAULT 0
);)SQL";

// This severity set uses 'error' where alerts uses 'emergency', so the two tables accept different
// values.
const char* const kSystemEvents = R"SQL(CREATE TABLE IF NOT EXISTS system_events (
    event_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    event_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    source TEXT NOT NULL,
    description TEXT,
    details TEXT,
    CHECK (severity IN ('info', 'warning', 'error', 'critical'))
);)SQL";

// UNIQUE (timestamp, drive_letter) allows one reading per drive per timestamp value, and the
// timestamp is in whole seconds, so a second reading for the same drive in the same second
// conflicts.
const char* const kSmartData = R"SQL(CREATE TABLE IF NOT EXISTS smart_data (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    drive_letter TEXT NOT NULL,
    device_model TEXT,
    serial_number TEXT,
    health_status TEXT, -- health metrics
    health_percentage INTEGER,
    temperature_celsius INTEGER,
    power_on_hours INTEGER, -- SMART attributes
    power_cycles INTEGER,
    reallocated_sectors INTEGER,
    pending_sectors INTEGER,
    uncorrectable_errors INTEGER,
    crc_errors INTEGER,
    wear_leveling_count INTEGER,
    ssd_life_left INTEGER,
    media_wearout INTEGER,
    avg_response_time_ms REAL, -- performance metrics
    peak_response_time_ms REAL,
    total_writes_gb REAL,
    total_reads_gb REAL,
    UNIQUE (timestamp, drive_letter)
);)SQL";

// CreateMonitoringTables also adds last_heartbeat and termination_type when an existing table
// lacks them.
const char* const kMachineSessions = R"SQL(CREATE TABLE IF NOT EXISTS machine_sessions (
    session_id INTEGER PRIMARY KEY AUTOINCREMENT,
    start_time INTEGER NOT NULL, -- Unix time when the session started
    end_time INTEGER, -- Unix time when it stopped; NULL while it runs
    duration_seconds INTEGER, -- computed when the session ends
    is_active INTEGER DEFAULT 1, -- 1 while active, 0 once ended
    last_heartbeat INTEGER, -- last heartbeat time (every 60 seconds)
    termination_type TEXT -- 'NORMAL', 'CRASH', or NULL while running
);)SQL";

// Tables that other components read or write and that the core layout lacks.
const char* const kTelemetryRealtime = R"SQL(CREATE TABLE IF NOT EXISTS telemetry_realtime (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    component_type TEXT NOT NULL,
    component_id TEXT NOT NULL,
    metric_name TEXT NOT NULL,
    value REAL
);)SQL";

// The composite key gives one aggregate row per hour, component and metric; writing the same hour
// again needs REPLACE or an upsert.
const char* const kTelemetryHourly = R"SQL(CREATE TABLE IF NOT EXISTS telemetry_hourly (
    hour_timestamp INTEGER NOT NULL,
    component_type TEXT NOT NULL,
    component_id TEXT NOT NULL,
    metric_name TEXT NOT NULL,
    min_value REAL,
    max_value REAL,
    avg_value REAL,
    p50_value REAL,
    p95_value REAL,
    std_dev REAL,
    sample_count INTEGER DEFAULT 0,
    PRIMARY KEY (hour_timestamp, component_type, component_id, metric_name)
);)SQL";

// Same shape as telemetry_hourly, keyed by date_timestamp instead of the hour.
const char* const kTelemetryDaily = R"SQL(CREATE TABLE IF NOT EXISTS telemetry_daily (
    date_timestamp INTEGER NOT NULL,
    component_type TEXT NOT NULL,
    component_id TEXT NOT NULL,
    metric_name TEXT NOT NULL,
    min_value REAL,
    max_value REAL,
    avg_value REAL,
    p50_value REAL,
    p95_value REAL,
    std_dev REAL,
    sample_count INTEGER DEFAULT 0,
    PRIMARY KEY (date_timestamp, component_type, component_id, metric_name)
);)SQL";

// UNIQUE (alert_id, process_name) allows one row per process name per alert, so two PIDs with the
// same name under one alert conflict.
const char* const kAlertProcesses = R"SQL(CREATE TABLE IF NOT EXISTS alert_processes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    alert_id TEXT NOT NULL,
    process_name TEXT NOT NULL,
    process_pid INTEGER,
    cpu_percent REAL,
    memory_mb REAL,
    gpu_percent REAL,
    network_mbps REAL,
    disk_mbps REAL,
    rank_cpu INTEGER,
    rank_memory INTEGER,
    rank_disk INTEGER,
    user_name TEXT,
    command_line TEXT,
    UNIQUE (alert_id, process_name)
);)SQL";

// Feedback rows and learning-outcome rows share the table; each leaves the other's columns NULL.
const char* const kFeedbackLearning = R"SQL(CREATE TABLE IF NOT EXISTS feedback_learning (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    feedback_id TEXT,
    alert_id TEXT,
    feedback_type INTEGER,
    component_type TEXT,
    metric_name TEXT,
    confidence_score REAL,
    user_comment TEXT,
    severity_rating INTEGER,
    was_helpful INTEGER,
    learning_impact REAL,
    outcome_id TEXT,
    adjustment_count INTEGER,
    expected_fp_reduction REAL,
    expected_fn_reduction REAL,
    confidence_improvement REAL,
    validated INTEGER,
    actual_improvement REAL,
    timestamp INTEGER
);)SQL";

// CreateIndexes runs these in order; adjacent literals join into one statement. idx_alerts_active
// is a partial index over active rows only, so SQLite uses it only for queries that also restrict
// status to 'active'.
const char* const kCoreIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_machine_last_seen ON machine_identity(last_seen);",
    "CREATE INDEX IF NOT EXISTS idx_snapshots_machine_time ON hardware_inventory_snapshots(machine_id, "
    "timestamp "
    "DESC);",
    "CREATE INDEX IF NOT EXISTS idx_components_snapshot ON hardware_components(snapshot_id, component_type);",
    "CREATE INDEX IF NOT EXISTS idx_alerts_active ON alerts(status, severity, timestamp DESC) WHERE status = "
    "'active';",
    "CREATE INDEX IF NOT EXISTS idx_alerts_component ON alerts(component_type, component_id, timestamp "
    "DESC);",
    "CREATE INDEX IF NOT EXISTS idx_smart_data_time ON smart_data(timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_smart_data_drive_time ON smart_data(drive_letter, timestamp DESC);",
    "CREATE INDEX IF NOT EXISTS idx_software_changes_time ON software_changes(timestamp DESC);",
};

bool HasColumn(SQLiteManager& m, const std::string& table, const std::string& column) {
    auto stmt = m.Prepare("PRAGMA table_info(" + table + ")");
    if (!stmt) return false;
    while (stmt->StepRow()) {
        if (stmt->GetText(1) == column) return true;
    }
    return false;
}

}  // namespace

// Both forward to the singleton manager.
bool DatabaseSchema::CreateAllTables() { return CreateAllTables(SQLiteManager::GetInstance()); }
bool DatabaseSchema::CreateIndexes() { return CreateIndexes(SQLiteManager::GetInstance()); }

// Without a live connection it logs and returns false before any statement runs.
bool DatabaseSchema::CreateAllTables(SQLiteManager& m) {
    if (!m.IsInitialized() || !m.HasConnection()) {
        KLOG(Database, Error, "Database not initialized");
        return false;
    }
    // These run outside the transaction and their results are ignored. In SQLite, auto_vacuum and
    // page_size take effect only on a database that has no tables yet, or after a VACUUM, so on an
    // existing file the log line below does not mean either changed.
    m.ExecuteSQL("PRAGMA auto_vacuum = FULL;");
    m.ExecuteSQL("PRAGMA page_size = 8192;");
    KLOG(Database, Info, "[DB] Auto-vacuum enabled and page size optimized");
    // Steps run in reference order, with machine_identity before snapshots and components. Indexes
    // come last, after every table they cover exists. The first false from any step becomes the
    // lambda's result, and ExecuteTransaction's result is returned.
    return m.ExecuteTransaction([&m]() {
        if (!CreateSchemaVersion(m)) return false;
        if (!m.ExecuteSQL(kMachineIdentity)) return false;
        if (!m.ExecuteSQL(kSnapshots) || !m.ExecuteSQL(kComponents)) return false;
        if (!CreateAlerts(m)) return false;
        if (!CreateMonitoringTables(m)) return false;
        if (!CreateAuxiliaryTables(m)) return false;
        if (!CHE::CHESchema::CreateAllCHETables(m)) return false;
        return CreateIndexes(m);
    });
}

// Seeds version 1 only when the count query finds no row for it, so reruns add nothing. Only a
// failed CREATE returns false; a failing count query or insert is ignored and still returns true.
bool DatabaseSchema::CreateSchemaVersion(SQLiteManager& m) {
    if (!m.ExecuteSQL(kSchemaVersion)) return false;
    auto count = m.Prepare("SELECT COUNT(*) FROM schema_version WHERE version = ?");
    if (count && count->BindInt(1, 1) && count->StepRow() && count->GetInt(0) == 0) {
        auto insert = m.Prepare("INSERT INTO schema_version (version, description) VALUES (?, ?)");
        if (insert) {
            insert->BindInt(1, 1);
            insert->BindText(2, "Initial schema version");
            insert->Step();
        }
    }
    return true;
}

// For each upgrade pair, the ALTER runs only when HasColumn reports the column missing, because
// adding an existing column is an error. A failed ALTER returns false and ends the whole
// transaction step. On a fresh table every probe finds the column, so nothing runs.
bool DatabaseSchema::CreateAlerts(SQLiteManager& m) {
    if (!m.ExecuteSQL(kAlerts)) return false;
    static const std::pair<const char*, const char*> kUpgrades[] = {
        {"tier", "ALTER TABLE alerts ADD COLUMN tier TEXT NOT NULL DEFAULT 'alarm'"},
        {"proposal_key", "ALTER TABLE alerts ADD COLUMN proposal_key TEXT"},
        {"decision_confidence", "ALTER TABLE alerts ADD COLUMN decision_confidence REAL DEFAULT 0"},
        {"cooling_until", "ALTER TABLE alerts ADD COLUMN cooling_until INTEGER"},
        {"reason_codes", "ALTER TABLE alerts ADD COLUMN reason_codes TEXT"},
        {"source", "ALTER TABLE alerts ADD COLUMN source TEXT"},
    };
    for (const auto& [column, alter] : kUpgrades) {
        if (!HasColumn(m, "alerts", column) && !m.ExecuteSQL(alter)) return false;
    }
    return true;
}

bool DatabaseSchema::CreateMonitoringTables(SQLiteManager& m) {
    for (const char* sql : {kSoftwareChanges, kPerformanceDegradation, kDegradationEvents, kSystemEvents,
                            kSmartData, kMachineSessions}) {
        if (!m.ExecuteSQL(sql)) return false;
    }
    bool has_heartbeat = false;
    bool has_termination = false;
    if (auto stmt = m.Prepare("PRAGMA table_info(machine_sessions)")) {
        while (stmt->StepRow()) {
            std::string name = stmt->GetText(1);
            if (name == "last_heartbeat") has_heartbeat = true;
            if (name == "termination_type") has_termination = true;
        }
    }
    if (!has_heartbeat) m.ExecuteSQL("ALTER TABLE machine_sessions ADD COLUMN last_heartbeat INTEGER");
    if (!has_termination) m.ExecuteSQL("ALTER TABLE machine_sessions ADD COLUMN termination_type TEXT");
    return true;
}

// Creates the five auxiliary tables in order and stops at the first failure.
bool DatabaseSchema::CreateAuxiliaryTables(SQLiteManager& m) {
    for (const char* sql :
         {kTelemetryRealtime, kTelemetryHourly, kTelemetryDaily, kAlertProcesses, kFeedbackLearning}) {
        if (!m.ExecuteSQL(sql)) return false;
    }
    return true;
}

// Logs the text of the statement that failed and returns false without trying the remaining
// indexes.
bool DatabaseSchema::CreateIndexes(SQLiteManager& m) {
    for (const char* sql : kCoreIndexes) {
        if (!m.ExecuteSQL(sql)) {
            KLOG(Database, Error, "Failed to create index: {}", sql);
            return false;
        }
    }
    return true;
}

}  // namespace Korvalis::Database
