/*
 * Turns telemetry snapshots into rows of component type, component id, metric name and value for
 * the `telemetry_realtime` table, and rebuilds snapshots from averaged rows to answer history
 * requests and render them as JSON. One `Field` table per snapshot section drives all three
 * directions: `BuildHistoryRows` reads each figure through `get`, `ApplyHistoryRow` writes it back
 * through `set` by matching `metric`, and `HistoryJson` prints it under `json` and `alias`
 * following `print` and `integer`. `DatabaseTelemetryHistory` queues each snapshot as one write
 * task on the database handler's writer and queues the creation of a time index on the first write
 * of each instance. It reads through `SafeExecute`, grouping rows into time buckets that each
 * become one snapshot. A snapshot loaded this way then goes through `HistoryJson`, whose `kept`
 * object lists every member the tables define.
 */
#include "telemetry_history.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/log_timestamp.h"
#include "Core/shared-utils/logger.h"
#include "platform/text_parse.h"

namespace korvalis::service {

namespace {

using korvalis::TelemetrySnapshot;
using Korvalis::Database::DbOperationsHandler;
using Korvalis::Database::DbResult;

// How a kept figure is printed, as the live frame prints it: always, or only when it holds a
// measurement (a temperature of 0 or a total of 0 is "not measured").
enum class Print { kAlways, kPositive, kNonZero };

// One stored metric: how it is read from its section and written back, and its member in the
// history's JSON (the live frame's name; `alias` a second name the live frame also gives it).
template <typename Section>
struct Field {
    // The `metric_name` written into each row, and the only key `SetField` matches on a read, so
    // renaming it leaves rows already stored unmatched.
    const char* metric;
    // Reads the figure as a double, so integer members are widened when rows are built.
    double (*get)(const Section&);
    // Stores a value that may be an average of several rows, so integer members must convert it
    // back.
    void (*set)(Section&, double);
    const char* json;
    // Decides whether `WriteFields` prints the figure at all.
    Print print = Print::kAlways;
    // When set, the figure is printed as a rounded integer, because a bucket average such as
    // 1023.5 is not whole.
    bool integer = false;
    // A second JSON key that `WriteFields` writes with the same value, and that `WriteKept` also
    // lists.
    const char* alias = nullptr;
};

// Rounds to the nearest integer, so 1023.6 becomes 1024; zero, negatives and NaN all give 0,
// because none of them compares greater than 0.
std::uint64_t ToUnsigned(double v) { return v > 0 ? static_cast<std::uint64_t>(v + 0.5) : 0; }

// Per-core usages are not in this table; `BuildHistoryRows` stores them as separate rows under ids
// such as `Core0`.
const Field<korvalis::CpuTelemetry> kCpuFields[] = {
    {"utilization_percent", [](const auto& c) { return c.utilization_percent(); },
     [](auto& c, double v) { c.set_utilization_percent(v); }, "utilizationPercent"},
    {"temperature", [](const auto& c) { return c.temperature_celsius(); },
     [](auto& c, double v) { c.set_temperature_celsius(v); }, "temperatureCelsius", Print::kPositive},
    {"frequency", [](const auto& c) { return c.frequency_ghz(); },
     [](auto& c, double v) { c.set_frequency_ghz(v); }, "frequencyGhz", Print::kPositive},
    {"power", [](const auto& c) { return c.power_watts(); }, [](auto& c, double v) { c.set_power_watts(v); },
     "powerWatts", Print::kPositive},
};

// The stored metric `load_percent` reads and writes `utilization_percent`, so a stored name need
// not match the member it maps to.
const Field<korvalis::GpuTelemetry> kGpuFields[] = {
    {"load_percent", [](const auto& g) { return g.utilization_percent(); },
     [](auto& g, double v) { g.set_utilization_percent(v); }, "utilizationPercent"},
    {"temperature", [](const auto& g) { return g.temperature_celsius(); },
     [](auto& g, double v) { g.set_temperature_celsius(v); }, "temperatureCelsius", Print::kPositive},
    {"memory_used", [](const auto& g) { return static_cast<double>(g.vram_usage_mb()); },
     [](auto& g, double v) { g.set_vram_usage_mb(ToUnsigned(v)); }, "vramUsageMb", Print::kNonZero},
    {"clock_speed", [](const auto& g) { return g.core_clock_mhz(); },
     [](auto& g, double v) { g.set_core_clock_mhz(v); }, "coreClockMhz", Print::kPositive},
    {"power", [](const auto& g) { return g.power_watts(); }, [](auto& g, double v) { g.set_power_watts(v); },
     "powerWatts", Print::kPositive},
};

// Swap is not kept: its total of 0 means "no swap", which a snapshot stored before the history
// kept it could not tell from "not kept".
const Field<korvalis::RamTelemetry> kRamFields[] = {
    {"utilization_percent", [](const auto& r) { return r.utilization_percent(); },
     [](auto& r, double v) { r.set_utilization_percent(v); }, "utilizationPercent"},
    {"available_mb", [](const auto& r) { return static_cast<double>(r.available_mb()); },
     [](auto& r, double v) { r.set_available_mb(ToUnsigned(v)); }, "availableMb", Print::kNonZero, true},
    {"committed_mb", [](const auto& r) { return static_cast<double>(r.committed_mb()); },
     [](auto& r, double v) { r.set_committed_mb(static_cast<std::int64_t>(v)); }, "committedMb",
     Print::kNonZero, true},
    {"cached_mb", [](const auto& r) { return static_cast<double>(r.cached_mb()); },
     [](auto& r, double v) { r.set_cached_mb(static_cast<std::int64_t>(v)); }, "cachedMb", Print::kNonZero,
     true},
    {"total_mb", [](const auto& r) { return static_cast<double>(r.total_mb()); },
     [](auto& r, double v) { r.set_total_mb(ToUnsigned(v)); }, "totalMb", Print::kNonZero, true},
    {"used_mb", [](const auto& r) { return static_cast<double>(r.used_mb()); },
     [](auto& r, double v) { r.set_used_mb(ToUnsigned(v)); }, "usedMb", Print::kNonZero, true},
    {"page_file_usage_mb", [](const auto& r) { return static_cast<double>(r.page_file_usage_mb()); },
     [](auto& r, double v) { r.set_page_file_usage_mb(ToUnsigned(v)); }, "pageFileUsageMb", Print::kNonZero,
     true},
    // The kernel's CommitLimit.
    {"commit_limit_mb", [](const auto& r) { return static_cast<double>(r.page_file_total_mb()); },
     [](auto& r, double v) { r.set_page_file_total_mb(ToUnsigned(v)); }, "pageFileTotalMb", Print::kNonZero,
     true, "commitLimitMb"},
};

// Disk throughput figures are printed even when 0, since an idle disk really reads 0.
const Field<korvalis::StorageTelemetry> kDiskFields[] = {
    {"usage_percent", [](const auto& d) { return d.usage_percent(); },
     [](auto& d, double v) { d.set_usage_percent(v); }, "usagePercent"},
    {"read_speed", [](const auto& d) { return d.read_speed_mbps(); },
     [](auto& d, double v) { d.set_read_speed_mbps(v); }, "readSpeedMbps"},
    {"write_speed", [](const auto& d) { return d.write_speed_mbps(); },
     [](auto& d, double v) { d.set_write_speed_mbps(v); }, "writeSpeedMbps"},
    {"io_throughput", [](const auto& d) { return d.io_throughput_mbps(); },
     [](auto& d, double v) { d.set_io_throughput_mbps(v); }, "ioThroughputMbps"},
    {"temperature", [](const auto& d) { return d.temperature_celsius(); },
     [](auto& d, double v) { d.set_temperature_celsius(v); }, "temperatureCelsius", Print::kPositive},
};

// Only latency treats 0 as not measured; traffic figures of 0 are printed.
const Field<korvalis::NetworkTelemetry> kNetFields[] = {
    {"throughput_mbps", [](const auto& n) { return n.throughput_mbps(); },
     [](auto& n, double v) { n.set_throughput_mbps(v); }, "throughputMbps"},
    {"upload_mbps", [](const auto& n) { return n.upload_mbps(); },
     [](auto& n, double v) { n.set_upload_mbps(v); }, "uploadMbps"},
    {"download_mbps", [](const auto& n) { return n.download_mbps(); },
     [](auto& n, double v) { n.set_download_mbps(v); }, "downloadMbps"},
    {"latency_ms", [](const auto& n) { return n.latency_ms(); },
     [](auto& n, double v) { n.set_latency_ms(v); }, "latencyMs", Print::kPositive},
};

// `BuildHistoryRows` keeps these only when at least one of them is above 0.
const Field<korvalis::MotherboardTelemetry> kBoardFields[] = {
    {"chipset_temperature", [](const auto& m) { return m.chipset_temperature_celsius(); },
     [](auto& m, double v) { m.set_chipset_temperature_celsius(v); }, "chipsetTemperatureCelsius",
     Print::kPositive},
    {"pch_temperature", [](const auto& m) { return m.pch_temperature_celsius(); },
     [](auto& m, double v) { m.set_pch_temperature_celsius(v); }, "pchTemperatureCelsius", Print::kPositive},
    {"system_temperature", [](const auto& m) { return m.system_temperature_celsius(); },
     [](auto& m, double v) { m.set_system_temperature_celsius(v); }, "systemTemperatureCelsius",
     Print::kPositive},
};

// A core row has component id `Core<n>` and this metric name.
constexpr const char kCoreUsage[] = "usage";
constexpr const char kCorePrefix[] = "Core";
// Caps the core index parsed from a stored id, so an id such as `Core999999999` cannot make
// `ApplyHistoryRow` grow the core list without bound.
constexpr std::size_t kMaxCores = 4096;

// Appends one row per table entry in table order, zeros included; deciding which figures count as
// unmeasured is left to printing.
template <typename Section, std::size_t N>
void AddRows(std::vector<TelemetryHistoryRow>& rows, const char* type, const std::string& id,
             const Section& section, const Field<Section> (&fields)[N]) {
    for (const auto& f : fields) rows.push_back({type, id, f.metric, f.get(section)});
}

// Linear match on the stored metric name; returns false and leaves the section unchanged for an
// unknown metric.
template <typename Section, std::size_t N>
bool SetField(Section& section, const std::string& metric, double value, const Field<Section> (&fields)[N]) {
    for (const auto& f : fields) {
        if (metric == f.metric) {
            f.set(section, value);
            return true;
        }
    }
    return false;
}

// The element of `list` whose key is `id`, added when missing.
template <typename List, typename Key, typename SetKey>
auto* Element(List* list, const std::string& id, Key key, SetKey set_key) {
    // Linear search, so the rows of one bucket that share a device id fill a single list element.
    for (auto& e : *list) {
        if (key(e) == id) return &e;
    }
    // The first row seen for a device creates its element and sets only its key; other members
    // keep their defaults until rows set them.
    auto* e = list->Add();
    set_key(*e, id);
    return e;
}

// The component type a filter names (the row types and the snapshot's section names), or empty.
std::string FilterType(const std::string& filter) {
    // Several spellings map to one row type, for example "gpu", "gpus" and "GPU" all select "GPU".
    static const std::pair<const char*, const char*> kNames[] = {
        {"cpu", "CPU"},
        {"gpu", "GPU"},
        {"gpus", "GPU"},
        {"memory", "Memory"},
        {"ram", "Memory"},
        {"disk", "Disk"},
        {"storage", "Disk"},
        {"storage_devices", "Disk"},
        {"network", "Network"},
        {"net", "Network"},
        {"network_adapters", "Network"},
        {"motherboard", "Motherboard"},
        {"board", "Motherboard"},
    };
    // Lowercasing makes the match case-insensitive.
    const std::string key = platform::AsciiLower(filter);
    for (const auto& [name, type] : kNames) {
        if (key == name) return type;
    }
    return {};
}

// Stores through a given handler, or the handler's global instance when none is given.
class DatabaseTelemetryHistory : public ITelemetryHistory {
  public:
    explicit DatabaseTelemetryHistory(DbOperationsHandler* handler) : handler_(handler) {}

    // Returns false when no initialized handler exists, and true for a snapshot that yields no
    // rows, since there is nothing to store; otherwise returns whether the write was queued.
    bool Record(const TelemetrySnapshot& snapshot, std::chrono::system_clock::time_point now) override {
        DbOperationsHandler* handler = Handler();
        if (handler == nullptr || !handler->IsInitialized()) return false;
        // Held by a shared pointer so the queued task keeps the rows alive after this call
        // returns.
        auto rows = std::make_shared<std::vector<TelemetryHistoryRow>>(BuildHistoryRows(snapshot));
        if (rows->empty()) return true;
        // `exchange` lets only the first caller queue the index, even when two threads record at
        // once.
        if (!index_requested_.exchange(true)) {
            // Retention, the hourly roll-up and the history reads all select by time.
            auto r = handler->QueueWriteOperation(
                [manager = &handler->Manager()] {
                    if (!manager->ExecuteSQL("CREATE INDEX IF NOT EXISTS idx_telemetry_realtime_time ON "
                                             "telemetry_realtime(timestamp)")) {
                        return DbResult::Fail("telemetry history index not created: " +
                                              manager->GetLastError());
                    }
                    return DbResult::Ok();
                },
                "TelemetryHistoryIndex");
            // Clearing the flag makes the next `Record` queue the index again.
            if (!r.success) index_requested_ = false;
        }
        // Every row of one snapshot gets the same whole-second stamp, which is what `Load` buckets
        // by.
        const std::int64_t stamp =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // One task per snapshot, its rows in one transaction (a savepoint inside the writer's batch
        // transaction): one commit instead of one per row, and a failed row leaves none of its
        // snapshot behind.
        DbResult r = handler->QueueWriteOperation(
            [manager = &handler->Manager(), rows, stamp] {
                std::string error;
                const bool written = manager->ExecuteTransaction([&] {
                    auto st = manager->Prepare(
                        "INSERT INTO telemetry_realtime (timestamp, component_type, component_id, "
                        "metric_name, value) VALUES (?, ?, ?, ?, ?)");
                    // A null statement means no open database; an invalid one carries the prepare
                    // error. Either one fails the whole transaction.
                    if (!st || !st->IsValid()) {
                        error = st ? st->ErrorMessage() : std::string("no open database");
                        return false;
                    }
                    for (const auto& row : *rows) {
                        // All five parameters are bound again for every row, so no value carries
                        // over from the previous row.
                        st->BindInt64(1, stamp);
                        st->BindText(2, row.component_type);
                        st->BindText(3, row.component_id);
                        st->BindText(4, row.metric_name);
                        st->BindDouble(5, row.value);
                        if (!st->Step()) {
                            error = manager->GetLastError();
                            return false;
                        }
                        // Resets the statement so the same prepared insert can be stepped again
                        // for the next row.
                        sqlite3_reset(st->Raw());
                    }
                    return true;
                });
                if (!written) {
                    // Falls back to the manager's last error when the failure came from the
                    // transaction itself rather than from a row.
                    if (error.empty()) error = manager->GetLastError();
                    return DbResult::Fail("telemetry history not written: " + error);
                }
                // On success, the result carries the number of rows written.
                return DbResult::Ok(static_cast<std::int32_t>(rows->size()));
            },
            "TelemetryHistory", DbOperationsHandler::WriteMode::Batchable);
        return r.success;
    }

    // An empty filter loads every component type; an unknown filter returns true with no
    // snapshots, which is not an error.
    bool Load(std::uint32_t duration_seconds, const std::string& component_filter,
              std::chrono::system_clock::time_point now,
              korvalis::GetHistoricalTelemetryResponse* response) override {
        DbOperationsHandler* handler = Handler();
        if (handler == nullptr || !handler->IsInitialized()) return false;
        std::string type;
        if (!component_filter.empty()) {
            type = FilterType(component_filter);
            if (type.empty()) return true;  // no section of that name: no history
        }
        const std::int64_t until =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // A duration of 0 asks for everything kept, and a duration beyond retention is clamped to
        // it.
        std::int64_t duration = duration_seconds;
        if (duration == 0 || duration > DbOperationsHandler::kRealtimeRetentionSeconds)
            duration = DbOperationsHandler::kRealtimeRetentionSeconds;
        const std::int64_t since = until - duration;
        // The bucket width is the duration divided by `kMaxHistorySnapshots`, rounded up, and at
        // least 1 second. For example, 3600 seconds with a cap of 300 gives (3600 + 299) / 300 =
        // 12-second buckets, so about 300 snapshots come back.
        const std::int64_t bucket =
            std::max<std::int64_t>(1, (duration + kMaxHistorySnapshots - 1) / kMaxHistorySnapshots);

        DbResult r = handler->SafeExecute(
            [&]() {
                // `?1` is used both as the bucket origin and as the lower bound. The integer
                // division gives the bucket index, and each metric of each device is averaged
                // within its bucket. `ORDER BY bucket` keeps the rows of a bucket together, which
                // the loop below relies on.
                std::string sql =
                    "SELECT (timestamp - ?1) / ?2 AS bucket, MAX(timestamp), component_type, component_id, "
                    "metric_name, AVG(value) FROM telemetry_realtime WHERE timestamp >= ?1 AND timestamp <= "
                    "?3 "
                    "AND value IS NOT NULL";
                if (!type.empty()) sql += " AND component_type = ?4";
                sql += " GROUP BY bucket, component_type, component_id, metric_name ORDER BY bucket";
                auto st = handler->Manager().Prepare(sql);
                if (!st) return DbResult::Fail("Failed to create query");
                if (!st->IsValid()) return DbResult::Fail(st->ErrorMessage());
                st->BindInt64(1, since);
                st->BindInt64(2, bucket);
                st->BindInt64(3, until);
                if (!type.empty()) st->BindText(4, type);
                // -1 can never be a bucket index, because every timestamp is at least `since`, so
                // the first row always opens a snapshot.
                std::int64_t current = -1;
                TelemetrySnapshot* snap = nullptr;
                std::int64_t newest = 0;
                // Stamps the open snapshot with its newest raw timestamp rather than the bucket
                // start.
                auto close = [&] {
                    if (snap != nullptr) snap->mutable_timestamp()->set_seconds(newest);
                };
                while (st->StepRow()) {
                    const std::int64_t b = st->GetInt64(0);
                    // A new bucket index closes the previous snapshot and starts the next.
                    if (b != current) {
                        close();
                        current = b;
                        snap = response->add_snapshots();
                        newest = 0;
                    }
                    newest = std::max(newest, st->GetInt64(1));
                    // The result is ignored, so rows with an unknown type or metric are dropped
                    // silently.
                    ApplyHistoryRow({st->GetText(2), st->GetText(3), st->GetText(4), st->GetDouble(5)}, snap);
                }
                close();
                // Running out of rows ends the loop the same way a failed step does; only
                // `SQLITE_DONE` means every row was read.
                if (st->LastResult() != SQLITE_DONE) return DbResult::Fail(handler->Manager().GetLastError());
                return DbResult::Ok(response->snapshots_size());
            },
            "GetHistoricalTelemetry");
        // Snapshots already added are removed, so a failed read returns an empty response rather
        // than a partial one.
        if (!r.success) {
            response->clear_snapshots();
            KLOG(GrpcServer, Warn, "[HISTORY] Telemetry history not read: {}", r.message);
        }
        return r.success;
    }

  private:
    // Resolved on every call, so a null handler follows whatever the global instance currently is.
    DbOperationsHandler* Handler() const {
        return handler_ != nullptr ? handler_ : DbOperationsHandler::GetInstance();
    }

    DbOperationsHandler* handler_;
    // Set once index creation has been queued, and cleared again when queuing fails.
    std::atomic<bool> index_requested_{false};
};

}  // namespace

// Rows come out in the order CPU, GPUs, RAM, disks, network adapters, then motherboard, each
// section in its table's order.
std::vector<TelemetryHistoryRow> BuildHistoryRows(const TelemetrySnapshot& s) {
    std::vector<TelemetryHistoryRow> rows;
    if (s.has_cpu()) {
        AddRows(rows, "CPU", "Overall", s.cpu(), kCpuFields);
        // Core `i` is stored under id `Core<i>`, so the second core becomes `Core1` with metric
        // `usage`.
        for (int i = 0; i < s.cpu().core_usages_size(); ++i) {
            rows.push_back({"CPU", kCorePrefix + std::to_string(i), kCoreUsage, s.cpu().core_usages(i)});
        }
    }
    for (int i = 0; i < s.gpus_size(); ++i) {
        const auto& gpu = s.gpus(i);
        // The placeholder of a machine without a GPU carries nothing worth keeping.
        if (gpu.device_id() == "GPU Not Detected") continue;
        // A GPU with an empty id is named by its position, so the third one becomes `GPU2`. A disk
        // with an empty id gets `DISK0`, and an adapter's name is used as it is.
        AddRows(rows, "GPU", gpu.device_id().empty() ? "GPU" + std::to_string(i) : gpu.device_id(), gpu,
                kGpuFields);
    }
    if (s.has_ram()) AddRows(rows, "Memory", "RAM", s.ram(), kRamFields);
    for (const auto& disk : s.storage_devices()) {
        AddRows(rows, "Disk", disk.device_id().empty() ? std::string("DISK0") : disk.device_id(), disk,
                kDiskFields);
    }
    for (const auto& net : s.network_adapters())
        AddRows(rows, "Network", net.adapter_name(), net, kNetFields);
    // Only a board that reports a temperature: most machines have no such sensor.
    if (s.has_motherboard() && std::any_of(std::begin(kBoardFields), std::end(kBoardFields),
                                           [&](const auto& f) { return f.get(s.motherboard()) > 0; })) {
        AddRows(rows, "Motherboard", "Board", s.motherboard(), kBoardFields);
    }
    return rows;
}

// Returns false for an unknown type or metric and for a malformed core id. Because the `mutable_`
// accessors create their section before the check, even a rejected CPU, RAM or board row leaves
// that section present.
bool ApplyHistoryRow(const TelemetryHistoryRow& row, TelemetrySnapshot* s) {
    const std::string& type = row.component_type;
    if (type == "CPU") {
        auto* cpu = s->mutable_cpu();
        if (row.component_id == "Overall") return SetField(*cpu, row.metric_name, row.value, kCpuFields);
        if (row.metric_name != kCoreUsage || !row.component_id.starts_with(kCorePrefix)) return false;
        // `sizeof` counts the terminator, hence the `- 1`; `first` points just past `Core`.
        const char* first = row.component_id.data() + sizeof(kCorePrefix) - 1;
        const char* last = row.component_id.data() + row.component_id.size();
        std::size_t core = 0;
        auto [end, ec] = std::from_chars(first, last, core);
        // `Core12` parses to 12. `Core` alone, `Core1x`, `Core-1` and `Core4096` are all rejected,
        // by an empty number, trailing text, a sign `from_chars` does not accept for an unsigned
        // type, and the cap respectively.
        if (ec != std::errc() || end != last || first == last || core >= kMaxCores) return false;
        while (static_cast<std::size_t>(cpu->core_usages_size()) <= core) cpu->add_core_usages(0);
        cpu->set_core_usages(static_cast<int>(core), row.value);
        return true;
    }
    if (type == "GPU") {
        // GPUs, disks and adapters are matched by their own key, so one device's rows land in one
        // element.
        auto* gpu = Element(
            s->mutable_gpus(), row.component_id,
            [](const auto& g) -> const std::string& { return g.device_id(); },
            [](auto& g, const std::string& id) { g.set_device_id(id); });
        return SetField(*gpu, row.metric_name, row.value, kGpuFields);
    }
    // RAM has a single section, so its component id is not checked.
    if (type == "Memory") return SetField(*s->mutable_ram(), row.metric_name, row.value, kRamFields);
    if (type == "Disk") {
        auto* disk = Element(
            s->mutable_storage_devices(), row.component_id,
            [](const auto& d) -> const std::string& { return d.device_id(); },
            [](auto& d, const std::string& id) { d.set_device_id(id); });
        return SetField(*disk, row.metric_name, row.value, kDiskFields);
    }
    if (type == "Network") {
        auto* net = Element(
            s->mutable_network_adapters(), row.component_id,
            [](const auto& n) -> const std::string& { return n.adapter_name(); },
            [](auto& n, const std::string& id) { n.set_adapter_name(id); });
        return SetField(*net, row.metric_name, row.value, kNetFields);
    }
    if (type == "Motherboard")
        return SetField(*s->mutable_motherboard(), row.metric_name, row.value, kBoardFields);
    return false;
}

namespace {

using korvalis::util::JsonWriter;

// A `kPositive` figure is skipped unless it is above 0, which also drops negatives and NaN, while
// a `kNonZero` figure is skipped only when it is exactly 0. A figure with an alias is written
// under both keys.
template <typename Section, std::size_t N>
void WriteFields(JsonWriter& w, const Section& section, const Field<Section> (&fields)[N]) {
    for (const auto& f : fields) {
        const double v = f.get(section);
        if ((f.print == Print::kPositive && !(v > 0)) || (f.print == Print::kNonZero && v == 0)) continue;
        for (const char* name : {f.json, f.alias}) {
            if (name == nullptr) continue;
            w.Key(name);
            if (f.integer) {
                // Rounds rather than truncates, so an average of 1023.5 is printed as 1024.
                w.Value(static_cast<std::int64_t>(std::llround(v)));
            } else {
                w.Value(v);
            }
        }
    }
}

// Lists the extra names first, then each table entry's key followed by its alias.
template <typename Section, std::size_t N>
void WriteKept(JsonWriter& w, const char* section, const Field<Section> (&fields)[N],
               std::initializer_list<const char*> more = {}) {
    w.Key(section).BeginArray();
    for (const char* name : more) w.Value(name);
    for (const auto& f : fields) {
        w.Value(f.json);
        if (f.alias != nullptr) w.Value(f.alias);
    }
    w.EndArray();
}

}  // namespace

// Each snapshot's seconds are printed as an ISO UTC time. The `cpu`, `ram` and `motherboard`
// objects appear only when the snapshot has that section, whereas the three device arrays are
// always written, even when empty.
std::string HistoryJson(const korvalis::GetHistoricalTelemetryResponse& response) {
    JsonWriter w;
    w.BeginObject().Key("snapshots").BeginArray();
    for (const auto& s : response.snapshots()) {
        w.BeginObject();
        w.Field("timestamp", Korvalis::FormatUtcTime(std::chrono::system_clock::time_point(
                                                         std::chrono::seconds(s.timestamp().seconds())),
                                                     Korvalis::UtcTimeFormat::kIso));
        if (s.has_cpu()) {
            w.Key("cpu").BeginObject();
            WriteFields(w, s.cpu(), kCpuFields);
            // `coreUsages` is left out rather than printed empty when no core rows were stored.
            if (s.cpu().core_usages_size() > 0) {
                w.Key("coreUsages").BeginArray();
                for (double v : s.cpu().core_usages()) w.Value(v);
                w.EndArray();
            }
            w.EndObject();
        }
        if (s.has_ram()) {
            w.Key("ram").BeginObject();
            WriteFields(w, s.ram(), kRamFields);
            w.EndObject();
        }
        // A list of devices, each named by its id and carrying the figures kept of it.
        const auto devices = [&w](const char* key, const auto& list, const char* id_key, auto id,
                                  const auto& fields) {
            w.Key(key).BeginArray();
            for (const auto& d : list) {
                w.BeginObject().Field(id_key, id(d));
                WriteFields(w, d, fields);
                w.EndObject();
            }
            w.EndArray();
        };
        devices(
            "gpus", s.gpus(), "deviceId", [](const auto& g) { return g.device_id(); }, kGpuFields);
        devices(
            "storageDevices", s.storage_devices(), "deviceId", [](const auto& d) { return d.device_id(); },
            kDiskFields);
        devices(
            "networkAdapters", s.network_adapters(), "adapterName",
            [](const auto& n) { return n.adapter_name(); }, kNetFields);
        if (s.has_motherboard()) {
            w.Key("motherboard").BeginObject();
            WriteFields(w, s.motherboard(), kBoardFields);
            w.EndObject();
        }
        w.EndObject();
    }
    w.EndArray();
    // What a snapshot can hold: a member listed here and missing from a snapshot was not measured
    // then; one not listed is not kept at all.
    w.Key("kept").BeginObject();
    WriteKept(w, "cpu", kCpuFields, {"coreUsages"});
    WriteKept(w, "ram", kRamFields);
    WriteKept(w, "gpus", kGpuFields, {"deviceId"});
    WriteKept(w, "storageDevices", kDiskFields, {"deviceId"});
    WriteKept(w, "networkAdapters", kNetFields, {"adapterName"});
    WriteKept(w, "motherboard", kBoardFields);
    w.EndObject().EndObject();
    return w.Text();
}

// A null handler is allowed and makes the history use the handler's global instance.
std::shared_ptr<ITelemetryHistory> CreateDatabaseTelemetryHistory(DbOperationsHandler* handler) {
    return std::make_shared<DatabaseTelemetryHistory>(handler);
}

}  // namespace korvalis::service
