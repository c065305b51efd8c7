// The services the HTTP routes call, as small interfaces: alert and identity storage, the
// product key store, settings, the learning engine, its decision explainer and the updater.
// The start-up code wires the real components in through adapters; tests use the fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/che/decisions/proposed_event.h"

namespace korvalis::platform {
class PeerIdentity;
}

namespace korvalis::service {

// ---- storage -------------------------------------------------------------------------

// Result of a storage call: success flag, the storage layer's message and, for a write, the
// number of rows it changed.
struct StoreResult {
    bool success = false;
    std::string message;
    std::int64_t rows_affected = 0;
};

// One row of the alerts table as the alert routes read it.
struct AlertRecord {
    std::string alert_id;
    std::int64_t timestamp = 0;  // seconds since 1970
    std::string component_type;
    std::string component_id;
    int alert_type = 0;  // 0 threshold, 1 anomaly, 2 prediction, 3 degradation
    int severity = 0;    // 0 info, 1 warning, 2 critical, 3 emergency
    std::string title;
    std::string description;
    double current_value = 0;
    double baseline_value = 0;
    double threshold_value = 0;
    double deviation_sigma = 0;
    double failure_probability = 0;
    double time_to_failure_hours = 0;
    double confidence_score = 0;
    // Unit of current, baseline and threshold value ("%", "C", "MB/s"); empty when not recorded.
    std::string units;
    std::string why_important;
    std::string how_to_fix;
    std::string recommended_action;
    std::vector<std::string> system_links;
    std::vector<std::string> external_links;
    int status = 0;  // 0 active, 1 acknowledged, 2 resolved, 3 suppressed
};

// The alerts table. Every value reaches SQL as a bound parameter.
class IAlertStore {
  public:
    virtual ~IAlertStore() = default;
    // At most 100 active or acknowledged alerts, newest first.
    virtual StoreResult QueryActiveAlerts(std::vector<AlertRecord>& out) = 0;
    virtual StoreResult UpdateAlertStatus(const std::string& alert_id, const std::string& status) = 0;
    virtual StoreResult DeleteAlert(const std::string& alert_id) = 0;
    // Sets status 'suppressed' and suppressed_until (seconds since 1970).
    virtual StoreResult SuppressAlert(const std::string& alert_id, std::int64_t suppressed_until) = 0;
};

// Company and user names of the machine_identity row.
struct IdentityNames {
    std::string company_name;  // trimmed
    std::string user_full_name;
};

// The machine_identity row.
class IIdentityStore {
  public:
    virtual ~IIdentityStore() = default;
    // The trimmed names of the first row; nullopt with `result` failed on a storage error,
    // nullopt with `result` succeeded when the table has no row.
    virtual std::optional<IdentityNames> QueryIdentity(StoreResult& result) = 0;
    // Writes both names synchronously; inserts the row when the table has none. Fails unless
    // a row was changed or inserted.
    virtual StoreResult StoreIdentity(const std::string& company_name, const std::string& user_full_name) = 0;
};

// The product's own key store ("SOFTWARE\Korvalis" and its "Components" subkey).
class IProductKeyStore {
  public:
    virtual ~IProductKeyStore() = default;
    // `subkey` is "" for the product key or "Components".
    virtual std::optional<std::string> ReadString(const std::string& subkey, const std::string& name) = 0;
    virtual bool SetDword(const std::string& subkey, const std::string& name, std::uint32_t value) = 0;
};

// ---- settings --------------------------------------------------------------------------

// The raw key/value view of korvalis.conf.
class ISettingsStore {
  public:
    virtual ~ISettingsStore() = default;
    virtual std::optional<std::string> GetRaw(const std::string& key) = 0;
    // The value the service runs with: a refused file value reads as what replaced it.
    // nullopt when the store keeps no typed value for the key (the raw value then stands).
    virtual std::optional<std::string> GetEffective(const std::string& key) {
        (void)key;
        return std::nullopt;
    }
    // Merges the updates into korvalis.conf; false when the file could not be written.
    virtual bool WriteCanonicalConfig(const std::unordered_map<std::string, std::string>& updates) = 0;
    virtual bool Reload() = 0;
};

// ---- learning engine --------------------------------------------------------------------

// A model file the engine could not load: kept aside, the model started fresh.
struct CheModelReset {
    std::string model;
    std::string file;
    std::string kept_as;     // empty when it could not be kept
    std::int64_t at_ms = 0;  // Unix ms; 0 when unknown
};

struct CheEngineStatus {
    std::string phase_name;
    std::int32_t phase_number = 0;
    double learning_progress = 0;
    bool running = false;
    std::int64_t last_update_time = 0;  // monotonic seconds
    std::int32_t anomaly_count = 0;
    double confidence_score = 0;
    bool pipeline_enabled = false;
    bool v3_expansion_enabled = false;
    double growth_threshold = 0;
    double prune_threshold = 0;
    std::uint32_t growth_cooldown_ms = 0;
    std::uint32_t min_neuron_age_cycles = 0;
    std::uint32_t warmup_predictions = 0;
    bool tuning_enabled = false;
    std::int64_t samples_processed = 0;
    // Whole sample batches dropped at intake because the worker fell behind.
    std::int64_t dropped_batches = 0;
    // At the pace measured so far; absent until there is one.
    std::optional<double> samples_per_minute;
    std::optional<double> seconds_until_next_phase;
    std::vector<CheModelReset> model_resets;
    // What the engine is given: metric names by component type.
    std::vector<std::pair<std::string, std::vector<std::string>>> watching;
};

// The learning engine's early warnings and alarms, and the proposal each was made on.
using Korvalis::CHE::AlarmRecord;
using Korvalis::CHE::EarlyWarningRecord;
using Korvalis::CHE::ProposedEvent;

struct AlertTextInput {
    std::string component;
    std::string metric;
    std::string units;
    double value = 0;
    double reference_value = 0;
    std::string cause_process;
    std::string source;
};

enum class ResolveOutcome { kStored, kNotFound, kNotSupported, kFailed };
enum class FeedbackOutcome { kRecorded, kUnknownAnomaly };

// The learning engine as the CHE routes use it.
class ICheEngine {
  public:
    virtual ~ICheEngine() = default;
    virtual CheEngineStatus GetStatus() = 0;
    virtual double GetFeedbackReliability() = 0;
    virtual bool IsDecisionPipelineEnabled() = 0;
    virtual std::vector<EarlyWarningRecord> GetEarlyWarnings() = 0;
    virtual std::vector<AlarmRecord> GetActiveAlarms() = 0;
    virtual std::string GetBottleneckJson() = 0;
    virtual std::string GetDegradationJson() = 0;
    virtual std::string GetCloudStatsJson() = 0;
    virtual std::string GetHealthPredictionsJson() = 0;
    virtual std::vector<std::string> GetModelRecommendations() = 0;
    // {"potential":[...]} and {"anomalies":[...]}: the engine's current potential anomalies and
    // its recent anomaly records (empty lists when it keeps none).
    virtual std::string GetPotentialAnomaliesJson() { return R"({"potential":[]})"; }
    virtual std::string GetAnomalyHistoryJson() { return R"({"anomalies":[]})"; }
    // Records the user's verdict on an anomaly the engine raised; a repeat replaces the earlier
    // verdict. kUnknownAnomaly, with nothing recorded, for an id it never raised. Throws when
    // the feedback cannot be recorded.
    virtual FeedbackOutcome SubmitUserFeedback(const std::string& anomaly_id, bool incorrect) = 0;
    // Records that the user resolved an anomaly: kNotFound for an id it never raised,
    // kNotSupported when the engine keeps no such record.
    virtual ResolveOutcome ResolveAnomaly(const std::string& anomaly_id, const std::string& resolution) = 0;
};

// Bilingual explanation texts of a decision.
class IAlertExplainer {
  public:
    virtual ~IAlertExplainer() = default;
    virtual std::string BuildDescription(const AlertTextInput& input, const std::string& extra,
                                         const std::vector<std::string>& signals) = 0;
    virtual std::string BuildRecommendedAction(const AlertTextInput& input,
                                               const std::vector<std::string>& signals) = 0;
};

// ---- updater ----------------------------------------------------------------------------

// Update progress (stage 0 idle .. 7 completed, 8 failed).
struct UpdateEventInfo {
    int stage = 0;
    std::string message;
    std::string component_id;
    double progress = 0;
    bool terminal = false;
    std::int64_t timestamp = 0;  // 100 ns ticks since 1970
};

// Component names: 1 Desktop, 2 Service, 3 LHM, 4 UI, 5 DLLS, 6 SMARTCTL, 7 Updater.
struct UpdatePlanItemInfo {
    int component = 0;
    std::string version;  // available version
    std::string package_url;
    bool has_install_info = false;
    std::string install_type;
    bool reload_ui = false;
    std::string installed_version;
};

struct UpdatePlanInfo {
    std::string channel;
    std::int64_t timestamp_unix = 0;
    std::vector<UpdatePlanItemInfo> items;
    // The plan comes from a feed read since the service started; false for the empty plan there
    // is before any check succeeded.
    bool feed_read = false;
};

struct InstalledVersionsInfo {
    std::map<int, std::string> versions;  // by component name
};

class IUpdateService {
  public:
    virtual ~IUpdateService() = default;
    virtual std::uint64_t AddEventListener(std::function<void(const UpdateEventInfo&)> listener) = 0;
    virtual void RemoveEventListener(std::uint64_t id) = 0;
    virtual UpdatePlanInfo GetLastPlan() = 0;
    virtual std::optional<UpdatePlanInfo> CheckForUpdates() = 0;
    // The same check, saying why it found no plan ("no update feed configured", ...); the
    // default knows no reason.
    virtual std::optional<UpdatePlanInfo> CheckForUpdates(std::string& failure) {
        failure.clear();
        return CheckForUpdates();
    }
    virtual void RequestManualApply() = 0;
    // Installs the plan (manual trigger), reporting progress to the listeners; blocks.
    virtual void ApplyUpdates(const UpdatePlanInfo& plan) = 0;
    virtual InstalledVersionsInfo GetInstalledVersions() = 0;
};

// Everything the routes reach beyond the retriever table. Pointers are not owned and may be
// null: the routes then answer their "not available" forms.
struct HttpServices {
    IAlertStore* alerts = nullptr;
    IIdentityStore* identity = nullptr;
    IProductKeyStore* keys = nullptr;
    ISettingsStore* settings = nullptr;
    ICheEngine* che = nullptr;
    IAlertExplainer* explainer = nullptr;
    IUpdateService* updates = nullptr;
    // Asks the service to stop; called on a thread of its own, never on a connection thread.
    std::function<void()> request_service_stop;
    // The version stamped into the build ("1.0.0.0").
    std::string program_version;
    // Folder of the running executable (version files, UI refresh source).
    std::string program_dir;
    // Destination of the UI refresh after an update ("<ProgramData>/Korvalis/ui"); empty: none.
    std::string ui_deploy_dir;
    // Parts of the service that are not working ("database not open"), for /health. Called on
    // the accept thread, so /health answers while every handler is busy: it must not block.
    std::function<std::vector<std::string>()> health_problems;
    // Who is at the other end of a connection and whether that user administers the machine;
    // null: the live answer of the platform.
    std::shared_ptr<platform::PeerIdentity> peers;
    // The group whose members may use the control routes besides root and the service's own
    // user; unset: "sudo"; an empty name: no group.
    std::function<std::string()> admin_group;
};

}  // namespace korvalis::service
