/*
 * Asks a cloud endpoint for advice on a raised event and caches the answers in memory. Fetch
 * builds a key from the component, metric, engine state, the values cut down to one decimal and
 * the busiest process, then hashes it with FNV-1a. A live cache entry answers at once; otherwise
 * the machine identity and inventory bucket are read from the database, a JSON request is posted,
 * and the answer's texts, time-to-live and tuned thresholds are read. Only answers that carry text
 * are cached; Insert keeps the cache within its limit. The counters are atomics, the cache is
 * guarded by a mutex, and CloudAdviceSource adapts decision-manager proposals to the client.
 */
#include "Core/che/cloud/cloud_advice.h"

#include <json/json.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include "Core/che/cloud/machine_summary.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/json_parse.h"

namespace Korvalis::CHE {

namespace {

// Every timeout of an advice request is 800 milliseconds.
const CloudTimeouts kAdviceTimeouts = CloudTimeouts::Uniform(std::chrono::milliseconds(800));

// The default stream format: up to six significant digits.
std::string StreamNumber(double v) {
    // Non-finite numbers become "null" so the request body stays valid JSON; otherwise the
    // stream's default six significant digits are used, e.g. 1234567 gives "1.23457e+06".
    if (!std::isfinite(v)) return "null";
    std::ostringstream out;
    out << v;
    return out.str();
}

// Rounds down to one decimal, e.g. 57.89 becomes 57.8 and -0.05 becomes -0.1, so nearby values
// share one cache key.
double OneDecimalDown(double v) { return std::floor(v * 10.0) / 10.0; }

// A tuned threshold: a finite number in (0, kMaxThreshold], else 0.
double Threshold(const Json::Value& tuned, const char* name) {
    const Json::Value& v = tuned[name];
    if (!v.isNumeric()) return 0;
    const double d = v.asDouble();
    return std::isfinite(d) && d > 0 && d <= CloudAdviceClient::kMaxThreshold ? d : 0;
}

// Only a string member counts; `out` is left untouched when the member is missing or of another
// type.
bool TextMember(const Json::Value& answer, const char* name, std::string& out) {
    const Json::Value& v = answer[name];
    if (!v.isString()) return false;
    out = EnsureUtf8(v.asString());
    return true;
}

}  // namespace

// A limit of 0 is raised to 1, since with 0 the eviction loop in Insert would keep running on an
// empty cache.
CloudAdviceClient::CloudAdviceClient(std::shared_ptr<CloudEndpoint> endpoint, ICloudEngineServices* engine,
                                     Database::DbOperationsHandler* db, std::shared_ptr<const Clock> clock,
                                     std::size_t max_cache_entries)
    : endpoint_(std::move(endpoint)),
      engine_(engine),
      db_(db),
      clock_(std::move(clock)),
      max_cache_entries_(max_cache_entries == 0 ? 1 : max_cache_entries) {}

// e.g. a CPU "usage" query for 57.89 against 40 in state Working with process "build" gives
// "CPU|usage|Working|57.8|40|build"; the metric name goes in unnormalized.
std::string CloudAdviceClient::BuildAdviceKey(const AdviceQuery& query, const std::string& state,
                                              const std::string& top_process) {
    std::string key = query.component_type + "|" + query.metric_name + "|" + state + "|" +
                      StreamNumber(OneDecimalDown(query.value)) + "|" +
                      StreamNumber(OneDecimalDown(query.reference));
    if (!top_process.empty()) key += "|" + top_process;
    return key;
}

std::string CloudAdviceClient::HashAdviceKey(std::string_view key) {
    // FNV-1a: each byte is XORed in and the hash multiplied by the FNV prime, with 64-bit
    // wraparound.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char buf[17];
    // Zero-padded to exactly 16 hex digits; the 17th byte holds the terminator.
    std::snprintf(buf, sizeof buf, "%016" PRIx64, hash);
    return buf;
}

// Usage names are mapped only for CPU, GPU and Memory; any other component keeps the name it came
// with.
std::string CloudAdviceClient::NormalizeMetricName(const std::string& component, const std::string& metric) {
    if (metric == "utilization" || metric == "utilization_percent" || metric == "usage") {
        if (component == "CPU") return "cpu_usage";
        if (component == "GPU") return "gpu_usage";
        if (component == "Memory") return "memory_usage";
        return metric;
    }
    if (metric == "download_mbps" || metric == "network_mbps") return "nic_throughput";
    if (metric == "read_speed" || metric == "write_speed" || metric == "disk_io_rate") return "disk_io";
    return metric;
}

std::string CloudAdviceClient::BuildAdviceRequest(const AdviceQuery& query, const std::string& machine_hash,
                                                  const std::string& bucket_key, std::int64_t timestamp_ms,
                                                  const std::string& state, const std::string& top_process) {
    using korvalis::util::QuoteJson;
    // Texts go through QuoteJson and numbers through StreamNumber; persistence_s is always 60, and
    // top_processes is present only when a process is named.
    std::string body = "{\"version\":\"1.0\"";
    body += ",\"machine_hash\":" + QuoteJson(machine_hash);
    body += ",\"bucket_key\":" + QuoteJson(bucket_key);
    body += ",\"timestamp_ms\":" + std::to_string(timestamp_ms);
    body += ",\"state\":" + QuoteJson(state);
    body += ",\"component\":" + QuoteJson(query.component_type);
    body += ",\"metric\":" + QuoteJson(NormalizeMetricName(query.component_type, query.metric_name));
    body += ",\"value\":" + StreamNumber(query.value);
    body += ",\"baseline\":" + StreamNumber(query.reference);
    body += ",\"persistence_s\":60";
    if (!top_process.empty()) body += ",\"top_processes\":[{\"name\":" + QuoteJson(top_process) + "}]";
    body += "}";
    return body;
}

// The count includes expired entries not yet removed, since they are removed only inside Insert.
std::size_t CloudAdviceClient::CacheSize() const {
    std::lock_guard lock(cache_mutex_);
    return cache_.size();
}

void CloudAdviceClient::Insert(const std::string& key, AdviceCacheEntry entry, std::int64_t now) {
    std::lock_guard lock(cache_mutex_);
    // Expired entries go first, except the one being written.
    std::erase_if(cache_,
                  [&](const auto& item) { return item.first != key && item.second.expires_at <= now; });
    // Only a new key evicts: while the cache is full, the entry expiring soonest is removed, e.g.
    // with a limit of 2 holding A (expires 5) and B (expires 9), inserting C removes A.
    while (cache_.size() >= max_cache_entries_ && cache_.find(key) == cache_.end()) {
        auto soonest = cache_.begin();
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->second.expires_at < soonest->second.expires_at) soonest = it;
        }
        cache_.erase(soonest);
    }
    cache_[key] = std::move(entry);
}

// With the endpoint missing or off, false comes back without a request or a counted call; an
// exception from Fetch is logged and also gives false.
bool CloudAdviceClient::TryFetchCloudAdvice(const AdviceQuery& query, AdviceAnswer& out) {
    if (endpoint_ == nullptr || !endpoint_->Enabled()) return false;
    try {
        return Fetch(query, nullptr, out);
    } catch (const std::exception& e) {
        KLOG(CheEngine, Warn, "CHE cloud advice error: {}", e.what());
    } catch (...) {
    }
    return false;
}

bool CloudAdviceClient::TryFetchCloudAdvice(const AdviceQuery& query, const std::string& top_process,
                                            AdviceAnswer& out) {
    if (endpoint_ == nullptr || !endpoint_->Enabled()) return false;
    try {
        return Fetch(query, &top_process, out);
    } catch (const std::exception& e) {
        KLOG(CheEngine, Warn, "CHE cloud advice error: {}", e.what());
    } catch (...) {
    }
    return false;
}

bool CloudAdviceClient::Fetch(const AdviceQuery& query, const std::string* top_process, AdviceAnswer& out) {
    // Without an engine the state is "Working"; the state is part of the key, so the same metric
    // in another state has its own cache entry.
    const std::string state = engine_ != nullptr ? engine_->GetCurrentStateLabel() : std::string("Working");
    std::string top;
    // A process named by the caller is used as given, even when empty; otherwise the engine is
    // asked, and a failure there leaves no process.
    if (top_process != nullptr) {
        top = *top_process;
    } else {
        try {
            if (engine_ != nullptr) top = engine_->GetMostActiveProcess();
        } catch (...) {
            top.clear();
        }
    }
    const std::string key = HashAdviceKey(BuildAdviceKey(query, state, top));
    const std::int64_t now = clock_->SteadyNanos();

    {
        std::lock_guard lock(cache_mutex_);
        auto it = cache_.find(key);
        // An entry is live only while now is before its expiry, so one written with a time-to-live
        // of 0 never answers.
        if (it != cache_.end() && now < it->second.expires_at) {
            out.recommended_action_en = it->second.recommended_action_en;
            out.recommended_action_el = it->second.recommended_action_el;
            out.warn = it->second.warn;
            out.crit = it->second.crit;
            cache_hits_.fetch_add(1);
            // A hit is reported to the engine with latency 0 and the cached flag, and is not
            // counted in calls_.
            if (engine_ != nullptr) engine_->RecordAdviceResult(true, 0, true);
            return true;
        }
    }

    // Defaults used without a database or a non-empty machine id; a throw from
    // LoadInventoryBucketKey is not caught here and reaches TryFetchCloudAdvice's handler.
    std::string machine_hash = "m_unknown";
    std::string bucket_key = "cpu_unk_gpu_unk_unk";
    if (db_ != nullptr) {
        try {
            if (auto id = Database::LoadMachineIdentity(*db_); id && !id->machine_id.empty())
                machine_hash = id->machine_id;
        } catch (const std::exception&) {
        }
        bucket_key = LoadInventoryBucketKey(*db_);
    }
    const std::string body =
        BuildAdviceRequest(query, machine_hash, bucket_key, clock_->NowTicks() / 10000, state, top);
    // calls_ counts only requests sent, numbered from 1, which drives the summary log every 50th
    // call.
    const std::int64_t calls = calls_.fetch_add(1) + 1;
    const std::int64_t start = clock_->SteadyNanos();
    const CloudReply reply = endpoint_->PostJson(kAdvicePath, body, "Korvalis/CHE-Client", kAdviceTimeouts);

    Json::Value answer;
    bool usable = reply.answered;
    if (usable) {
        usable = korvalis::platform::ParseJson(reply.body, answer) && answer.isObject();
    }
    // A reply that is not a JSON object counts as a timeout, the same as no reply.
    if (!usable) {
        timeouts_.fetch_add(1);
        if (engine_ != nullptr) engine_->RecordAdviceResult(false, 0, false);
        KLOG(CheEngine, Debug, "[CHE Advice] no usable answer: {}",
             reply.answered ? std::string("not a JSON object") : reply.error);
        return false;
    }

    AdviceAnswer got;
    const bool has_en = TextMember(answer, "recommended_action_en", got.recommended_action_en);
    const bool has_el = TextMember(answer, "recommended_action_el", got.recommended_action_el);
    // Without a numeric cache_ttl_s the entry lives 900 s; zero, negative or NaN gives 0, values
    // from kMaxTtlSeconds up are cut to it, others are truncated, e.g. 2.9 becomes 2.
    std::int64_t ttl = 900;
    if (const Json::Value& t = answer["cache_ttl_s"]; t.isNumeric()) {
        const double d = t.asDouble();
        ttl = !(d > 0)                                   ? 0
              : d >= static_cast<double>(kMaxTtlSeconds) ? kMaxTtlSeconds
                                                         : static_cast<std::int64_t>(d);
    }
    if (const Json::Value& tuned = answer["tuned_thresholds"]; tuned.isObject()) {
        got.warn = Threshold(tuned, "warn");
        got.crit = Threshold(tuned, "crit");
    }
    // The thresholds are written to `out` even when no text came, so a false result can still
    // carry them, and missing ones reset them to 0.
    out.warn = got.warn;
    out.crit = got.crit;

    // Only an answer with text in at least one language is cached, counted as a success and
    // reported with its latency; a missing language is left empty.
    const bool found = has_en || has_el;
    if (found) {
        success_.fetch_add(1);
        Insert(key,
               AdviceCacheEntry{got.recommended_action_en, got.recommended_action_el,
                                now + ttl * 1000000000LL, got.warn, got.crit},
               now);
        // Latency in milliseconds, measured on the steady clock from just before the request.
        const int latency = static_cast<int>((clock_->SteadyNanos() - start) / 1000000);
        if (engine_ != nullptr) engine_->RecordAdviceResult(true, latency, false);
        out.recommended_action_en = std::move(got.recommended_action_en);
        out.recommended_action_el = std::move(got.recommended_action_el);
    }
    if (calls % 50 == 0) {
        KLOG(CheEngine, Debug, "[CHE Advice] calls={}, success={}, timeouts={}, cache_hits={}", calls,
             success_.load(), timeouts_.load(), cache_hits_.load());
    }
    return found;
}

bool CloudAdviceSource::TryFetchAdvice(const ProposedEvent& proposal, const std::string& top_process,
                                       CloudAdvice& advice) {
    // The thresholds are copied whatever the result, but the texts only on success, so `advice`
    // keeps its own texts otherwise.
    AdviceAnswer answer;
    const bool ok = client_.TryFetchCloudAdvice(
        {proposal.component_type, proposal.metric_name, proposal.value, proposal.reference}, top_process,
        answer);
    advice.warn = answer.warn;
    advice.crit = answer.crit;
    if (ok) {
        advice.recommended_action_en = std::move(answer.recommended_action_en);
        advice.recommended_action_el = std::move(answer.recommended_action_el);
    }
    return ok;
}

}  // namespace Korvalis::CHE
