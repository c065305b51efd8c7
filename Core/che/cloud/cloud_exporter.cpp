/*
 * Collects per-state resource samples in memory and turns them into rollup posts to the cloud
 * endpoint. AddSample appends to the state's Series, then MaybeFlush checks four cases in order: a
 * requested early flush, an advanced local hour, a start-up flush still owed, and a changed
 * machine description. Each state to flush goes through FlushOneState, which builds the rollup
 * JSON, attaches the pending machine description, posts it through PostJson and then calls
 * SendSignatures. PostJson, CheckConnectivity and RecordFlush report outcomes to the optional
 * engine and swallow its exceptions. The counters read from other threads are atomics.
 */
#include "Core/che/cloud/cloud_exporter.h"

#include <json/json.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

#include "Core/database/db_operations_handler.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "platform/json_parse.h"

namespace Korvalis::CHE {

namespace {

// Every exporter post, rollup or signatures, uses 1200 ms for each of its time-outs.
const CloudTimeouts kExporterTimeouts = CloudTimeouts::Uniform(std::chrono::milliseconds(1200));
constexpr std::int64_t kNanosPerSecond = 1000000000LL;
// Six hours in steady-clock nanoseconds. An unchanged signatures body that was posted and accepted
// more recently than this is not sent again.
constexpr std::int64_t kSignatureResendNanos = 6LL * 3600 * kNanosPerSecond;
// Upper bound both on what the engine is asked to export and on the entries kept after filtering.
constexpr std::size_t kMaxSignatures = 20;

using korvalis::platform::ParseJson;

// Reads a numeric member and maps a missing, non-numeric (such as the string "high"), infinite or
// NaN value to 0, so a bad signature field yields 0 rather than a non-finite number.
double NumberOr0(const Json::Value& object, const char* name) {
    const Json::Value& v = object[name];
    if (!v.isNumeric()) return 0;
    const double d = v.asDouble();
    return std::isfinite(d) ? d : 0;
}

// Clamps before the cast because converting a double outside int's range is undefined; an
// execution_count of 1e12 becomes INT_MAX (2147483647). Fractions are truncated toward zero.
int IntOr0(const Json::Value& object, const char* name) {
    const double d = NumberOr0(object, name);
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
}

// Answer text for a log line: at most 1 KB, valid UTF-8.
std::string LogHead(const std::string& text) { return EnsureUtf8(text.substr(0, 1024)); }

}  // namespace

CloudExporter::CloudExporter(std::shared_ptr<CloudEndpoint> endpoint, ICloudEngineServices* engine,
                             Database::DbOperationsHandler& db, std::shared_ptr<const Clock> clock,
                             SettingsSource settings, ComponentVersionSources versions)
    : endpoint_(std::move(endpoint)),
      engine_(engine),
      db_(db),
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      summary_(db, std::move(versions)) {
    // Without a supplied source, each call reads the current settings from the ConfigManager
    // singleton, so MaybeFlush sees a setting change on the next sample.
    if (!settings_) settings_ = [] { return Korvalis::ConfigManager::GetInstance().GetSettings(); };
    // Seeding with the construction hour means the first sample in that hour takes the start-up
    // flush path rather than the hour roll-over path.
    hour_start_ = LocalHourStart(clock_->NowTicks() / kTicksPerSecond);
}

// A function-local static, so it is built once on first use; it has no engine until AttachEngine
// is called.
CloudExporter& CloudExporter::Instance() {
    static CloudExporter exporter(CloudEndpoint::Default(), nullptr,
                                  *Database::DbOperationsHandler::GetInstance());
    return exporter;
}

double CloudExporter::Percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    // values is a copy, so nth_element's partial reordering leaves the caller's series alone; the
    // empty check above keeps size() - 1 from wrapping. There is no interpolation: for 4 values
    // and q = 0.95 the index is floor(3 * 0.95) = 2, the third smallest value.
    const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(values.size() - 1) * q));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

std::int64_t CloudExporter::LocalHourStart(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    // If local time cannot be computed, this falls back to truncating to the UTC hour, so 10:20:00
    // becomes 10:00:00.
    if (::localtime_r(&t, &local) == nullptr) return unix_seconds - (unix_seconds % 3600);
    local.tm_min = 0;
    local.tm_sec = 0;
    // tm_isdst stays as localtime_r set it, so the repeated hour at the end of summer time
    // maps to its own start rather than to the earlier one.
    const std::time_t start = std::mktime(&local);
    // mktime returns -1 on failure, and the same UTC truncation is used then.
    return start == static_cast<std::time_t>(-1) ? unix_seconds - (unix_seconds % 3600) : start;
}

std::string CloudExporter::Digest(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Each byte is XORed into the hash, which is then multiplied by the FNV-1a prime, starting
    // from the FNV-1a offset basis.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    // Sixteen zero-padded lowercase hex digits plus the terminator.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, hash);
    return buf;
}

// Anything that is not a parseable JSON object, or whose ok member is not the boolean true (so
// "yes" or 1 fail), counts as rejected. Because the answer is parsed, an "ok":true inside a string
// value does not count.
bool CloudExporter::Accepted(const std::string& answer) {
    Json::Value v;
    if (!ParseJson(answer, v) || !v.isObject()) return false;
    const Json::Value& ok = v["ok"];
    return ok.isBool() && ok.asBool();
}

void CloudExporter::AddSample(double cpu, double gpu, double ram, double disk, double net, double cpu_temp,
                              double gpu_temp, const std::string& state) {
    // operator[] creates an empty Series the first time a state appears. Every vector gets one
    // value per call, so Count(), which reads cpu, is the sample count of every metric. The sample
    // is appended before MaybeFlush, so a sample arriving after the hour boundary is counted in
    // the closing hour.
    Series& s = series_[state];
    s.cpu.push_back(cpu);
    s.gpu.push_back(gpu);
    s.ram.push_back(ram);
    s.disk.push_back(disk);
    s.net.push_back(net);
    s.cpu_temp.push_back(cpu_temp);
    s.gpu_temp.push_back(gpu_temp);
    MaybeFlush();
}

void CloudExporter::RecordFlush(int states, int samples) {
    // Engine reporting is optional, and a throwing counter must not abort the flush in progress.
    if (engine_ == nullptr) return;
    try {
        engine_->RecordRollupFlush(states, samples);
    } catch (...) {
    }
}

void CloudExporter::CheckConnectivity(const Korvalis::ConfigSettings& settings) {
    if (endpoint_ == nullptr || !endpoint_->Enabled()) return;
    // The steady clock is used so that wall-clock jumps do not shorten or stretch the interval.
    // The first call always probes because last_probe_steady_ starts empty.
    const std::int64_t now = clock_->SteadyNanos();
    const std::int64_t interval =
        settings.cloud_connectivity_check_interval_s == 0 ? 60 : settings.cloud_connectivity_check_interval_s;
    if (last_probe_steady_ && (now - *last_probe_steady_) / kNanosPerSecond < interval) return;
    // This is stored before probing, so a probe that throws still waits a full interval before the
    // next attempt.
    last_probe_steady_ = now;
    const int timeout_ms = settings.cloud_connectivity_timeout_ms == 0
                               ? 2000
                               : static_cast<int>(settings.cloud_connectivity_timeout_ms);
    const bool ok = endpoint_->Probe(kRollupPath, std::chrono::milliseconds(timeout_ms));
    if (engine_ != nullptr) {
        try {
            engine_->RecordConnectivityResult(ok);
        } catch (...) {
        }
    }
}

void CloudExporter::MaybeFlush() {
    // One settings snapshot serves the whole decision, so the early-flush limits cannot change
    // midway.
    const Korvalis::ConfigSettings settings = settings_();
    try {
        // A failing probe must not keep samples from being flushed.
        CheckConnectivity(settings);
    } catch (...) {
    }
    // Wall time decides hour and day boundaries, while steady time measures the early-flush
    // interval.
    const std::int64_t wall_s = clock_->NowTicks() / kTicksPerSecond;
    const std::int64_t hour = LocalHourStart(wall_s);
    const std::int64_t steady = clock_->SteadyNanos();

    // exchange clears the request before the enable flag is checked, so a request made while early
    // export is off is consumed and never replayed.
    if (opportunisticRequested.exchange(false) && settings.opportunistic_export_enable) {
        try {
            // The day is the UTC day, not the local one. The double modulo keeps the remainder
            // non-negative, so wall_s = -10 gives midnight = -86400 rather than 0.
            const std::int64_t midnight = wall_s - (((wall_s % 86400) + 86400) % 86400);
            // Entering a new UTC day resets the daily count before it is compared.
            if (opp_day_ == 0 || opp_day_ != midnight) {
                opp_day_ = midnight;
                opp_today_ = 0;
            }
            // Both limits must hold: fewer early flushes today than the configured maximum, and at
            // least the minimum interval, in whole steady seconds, since the last successful one.
            // The first early flush is limited only by the cap.
            const bool allowed =
                static_cast<std::uint32_t>(opp_today_.load()) < settings.opportunistic_export_max_per_day &&
                (!last_opp_steady_ ||
                 (steady - *last_opp_steady_) / kNanosPerSecond >=
                     static_cast<std::int64_t>(settings.opportunistic_export_min_interval_s));
            if (allowed && !series_.empty()) {
                bool any = false;
                int samples = 0;
                for (const auto& [state, s] : series_) {
                    if (s.Count() == 0) continue;
                    // Early flushes pass hour_start_, the hour still open, so the rollup is
                    // stamped with the current hour.
                    if (FlushOneState(state, s, hour_start_)) {
                        any = true;
                        samples += static_cast<int>(s.Count());
                    }
                }
                // Only a flush that got at least one answer clears the series and uses up part of
                // the daily allowance; if every post fails, the samples stay for the next attempt.
                // The reported state count includes every series, while samples counts only
                // answered states.
                if (any) {
                    RecordFlush(static_cast<int>(series_.size()), samples);
                    series_.clear();
                    last_opp_steady_ = steady;
                    opp_today_.fetch_add(1);
                    opp_last_ms_ = clock_->NowTicks() / 10000;
                }
            }
        } catch (...) {
        }
    }

    // Sets states to the number of series present and samples to the total across all of them,
    // including states whose post failed. Returns whether any state got an answer.
    const auto flush_all = [&](bool only_non_empty, int& states, int& samples) {
        bool any = false;
        states = static_cast<int>(series_.size());
        samples = 0;
        for (const auto& [state, s] : series_) {
            samples += static_cast<int>(s.Count());
            if (only_non_empty && s.Count() == 0) continue;
            if (FlushOneState(state, s, hour_start_)) any = true;
        }
        return any;
    };

    // Only a strictly later hour closes the current one; if the clock moves back, samples keep
    // accumulating under hour_start_ until wall time passes it again. The closing hour's series
    // are dropped even when every post failed, so one hour's data never merges into the next.
    if (hour > hour_start_) {
        int states = 0, samples = 0;
        if (flush_all(false, states, samples)) {
            KLOG(CheEngine, Debug, "[CHE Exporter] Flushed hourly rollups for {} state(s)", states);
            RecordFlush(states, samples);
        }
        series_.clear();
        hour_start_ = hour;
        return;
    }
    // The first sample after construction, unless an hour change came first, sends what is
    // buffered at once. This happens once per exporter, whatever the outcome.
    if (!startup_flush_done_ && !series_.empty()) {
        int states = 0, samples = 0;
        if (flush_all(false, states, samples)) {
            KLOG(CheEngine, Debug, "[CHE Exporter] Performed startup flush for {} state(s)", states);
            RecordFlush(states, samples);
        }
        series_.clear();
        startup_flush_done_ = true;
        return;
    }
    // The description is only worth rebuilding when it can be sent.
    if (endpoint_ == nullptr || !endpoint_->Enabled()) return;
    // When Refresh reports true, for example after a new hardware snapshot, the non-empty states
    // are sent within the hour to carry the new description. The series are cleared only if some
    // state was answered.
    if (summary_.Refresh()) {
        int states = 0, samples = 0;
        if (flush_all(true, states, samples)) {
            KLOG(CheEngine, Debug, "[CHE Exporter] Sent metadata refresh flush within hour for {} state(s)",
                 states);
            RecordFlush(states, samples);
            series_.clear();
        }
    }
}

CloudReply CloudExporter::PostJson(std::string_view path, const std::string& body) {
    // Every post, rollup or signatures, is counted in the engine as answered or not.
    CloudReply reply = endpoint_->PostJson(path, body, "Korvalis/CHE-Exporter", kExporterTimeouts);
    if (engine_ != nullptr) {
        try {
            engine_->RecordExportResult(reply.answered);
        } catch (...) {
        }
    }
    return reply;
}

bool CloudExporter::FlushOneState(const std::string& state, const Series& series, std::int64_t hour_start) {
    // Returns false when nothing reached the endpoint, and true once it answered, accepted or not;
    // callers use true to clear the series.
    if (endpoint_ == nullptr || !endpoint_->Enabled()) return false;
    if (series.Count() == 0) return false;

    // This fixed hash is used when no identity is stored, its id is empty or loading it throws.
    std::string machine_hash = "m_unknown";
    try {
        if (auto id = Database::LoadMachineIdentity(db_); id && !id->machine_id.empty())
            machine_hash = id->machine_id;
    } catch (const std::exception&) {
    }
    const std::string bucket_key = LoadRollupBucketKey(db_);

    Json::Value root(Json::objectValue);
    root["machine_hash"] = machine_hash;
    root["bucket_key"] = bucket_key;
    // Converts seconds to milliseconds: an hour starting at 10:00 UTC on 2026-06-01 (1780308000 s)
    // is sent as 1780308000000.
    root["ts_hour"] = Json::Int64(hour_start * 1000);
    root["state"] = state;
    root["cpu_p50"] = Percentile(series.cpu, 0.5);
    root["cpu_p95"] = Percentile(series.cpu, 0.95);
    root["gpu_p50"] = Percentile(series.gpu, 0.5);
    root["gpu_p95"] = Percentile(series.gpu, 0.95);
    root["ram_p50"] = Percentile(series.ram, 0.5);
    root["ram_p95"] = Percentile(series.ram, 0.95);
    // Each sample carries one disk value and one network value, so the read and write fields, like
    // the up and down fields, receive the same percentile.
    const double disk95 = Percentile(series.disk, 0.95);
    root["disk_r_mb_p95"] = disk95;
    root["disk_w_mb_p95"] = disk95;
    const double net95 = Percentile(series.net, 0.95);
    root["net_up_mb_p95"] = net95;
    root["net_dn_mb_p95"] = net95;
    root["cpu_temp_c_p50"] = Percentile(series.cpu_temp, 0.5);
    root["cpu_temp_c_p95"] = Percentile(series.cpu_temp, 0.95);
    root["sample_count"] = Json::UInt64(series.Count());

    bool attached = false;
    try {
        // Refreshing here lets hourly, start-up and early flushes pick up a description change
        // too. The description is attached only while Pending reports it unsent and its text
        // parses as JSON.
        summary_.Refresh();
        if (summary_.Pending() && !summary_.Text().empty()) {
            Json::Value machine;
            if (ParseJson(summary_.Text(), machine)) {
                root["machine"] = std::move(machine);
                attached = true;
                KLOG(CheEngine, Info, "[CHE Exporter] Attaching machine summary to rollup payload");
            }
        }
    } catch (...) {
    }

    const std::string payload = korvalis::util::CompactJson(root);
    const CloudReply reply = PostJson(kRollupPath, payload);
    // An unanswered post leaves the description pending and skips the signatures.
    if (!reply.answered) {
        KLOG(CheEngine, Warn, "[CHE Exporter] Failed to POST rollup for state={}", state);
        return false;
    }
    if (Accepted(reply.body)) {
        KLOG(CheEngine, Info, "[CHE Exporter] Ingest ok for state={}", state);
        // Only an accepted rollup delivered the description; otherwise it rides on the next one.
        if (attached) summary_.MarkSent();
    } else {
        KLOG(CheEngine, Warn, "[CHE Exporter] Ingest responded without ok=true for state={}: {}", state,
             LogHead(reply.body));
        KLOG(CheEngine, Warn, "[CHE Exporter] Payload head (1KB): {}", LogHead(payload));
    }

    // Signatures follow every answered rollup, so a flush of several states may try once per
    // state; the digest check in SendSignatures keeps identical repeats from going out. Errors
    // here are logged and do not change the result.
    try {
        SendSignatures(state, bucket_key);
    } catch (const std::exception& e) {
        KLOG(CheEngine, Warn, "[CHE Exporter] Signatures export error: {}", e.what());
    } catch (...) {
        KLOG(CheEngine, Warn, "[CHE Exporter] Signatures export error: unknown");
    }
    return true;
}

void CloudExporter::SendSignatures(const std::string& state, const std::string& bucket_key) {
    // Without an engine there is nothing to send.
    const std::string text =
        engine_ != nullptr ? engine_->ExportSignaturesJson(kMaxSignatures) : std::string();
    if (text.empty()) return;
    Json::Value parsed;
    std::string errors;
    // Text that fails to parse or is not a JSON array is logged and dropped without a request.
    if (!ParseJson(text, parsed, &errors) || !parsed.isArray()) {
        KLOG(CheEngine, Warn, "[CHE Exporter] Failed to parse signatures JSON: {}",
             parsed.isArray() ? "" : errors);
        return;
    }
    Json::Value entries(Json::arrayValue);
    // Entries that are not objects or lack a non-empty string process_name are skipped. At most
    // kMaxSignatures are kept even if the engine returns more.
    for (const Json::Value& sig : parsed) {
        if (entries.size() >= kMaxSignatures) break;
        if (!sig.isObject()) continue;
        const Json::Value& name = sig["process_name"];
        if (!name.isString() || name.asString().empty()) continue;
        Json::Value e(Json::objectValue);
        e["executable"] = EnsureUtf8(name.asString());
        e["bucket_key"] = bucket_key;
        e["state"] = state;
        // The engine supplies one average per metric, which fills both the p50 and p95 fields
        // where both exist. No duration is available, so it is sent as 0.
        const double cpu = NumberOr0(sig, "avg_cpu_usage");
        e["cpu_p50"] = cpu;
        e["cpu_p95"] = cpu;
        e["gpu_p50"] = NumberOr0(sig, "avg_gpu_usage");
        e["mem_mb_p50"] = NumberOr0(sig, "avg_memory_mb");
        e["disk_mb_p95"] = NumberOr0(sig, "avg_io_mbps");
        e["net_mb_p95"] = NumberOr0(sig, "avg_network_mbps");
        e["median_duration_s"] = 0.0;
        e["support_count"] = IntOr0(sig, "execution_count");
        entries.append(std::move(e));
    }
    // If every entry was filtered out, no request is made.
    if (entries.empty()) return;
    const std::string body = korvalis::util::CompactJson(entries);
    // The digest of the compact body identifies an unchanged export. An identical body within six
    // steady-clock hours of the last accepted one is skipped.
    const std::string digest = Digest(body);
    const std::int64_t now = clock_->SteadyNanos();
    if (digest == last_signatures_digest_ && last_signatures_steady_ &&
        now - *last_signatures_steady_ < kSignatureResendNanos) {
        KLOG(CheEngine, Debug, "[CHE Exporter] Skipping signatures (unchanged and recent)");
        return;
    }
    const CloudReply reply = PostJson(kSignaturesPath, body);
    if (!reply.answered) {
        KLOG(CheEngine, Warn, "[CHE Exporter] Failed to POST signatures ({})", entries.size());
    } else if (Accepted(reply.body)) {
        last_signatures_digest_ = digest;
        last_signatures_steady_ = now;
        KLOG(CheEngine, Info, "[CHE Exporter] Signatures ingest ok: count={}", entries.size());
    } else {
        KLOG(CheEngine, Warn, "[CHE Exporter] Signatures ingest responded without ok=true: {}",
             LogHead(reply.body));
    }
}

}  // namespace Korvalis::CHE
