// What the cloud exchange needs of the CHE engine: the state label, the busiest process, the
// signature export, the cloud counters and the expected-process sets. The engine implements it;
// tests use a recording fake.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace Korvalis::CHE {

class ICloudEngineServices {
  public:
    virtual ~ICloudEngineServices() = default;

    // "Idle", "Gaming", "Conferencing" or "Working"; never throws.
    virtual std::string GetCurrentStateLabel() = 0;
    // Display name of the busiest recent process, empty when none; never throws.
    virtual std::string GetMostActiveProcess() = 0;
    // A JSON array of at most `max_count` behavioural signatures, empty when there are none.
    virtual std::string ExportSignaturesJson(std::size_t max_count) = 0;

    virtual void RecordAdviceResult(bool success, int latency_ms, bool cache_hit) = 0;
    virtual void RecordExportResult(bool ok) = 0;
    virtual void RecordConnectivityResult(bool ok) = 0;
    virtual void RecordRollupFlush(int states, int samples) = 0;

    // Replaces every expected-process set (state id -> process names) and sets their expiry
    // `ttl_s` seconds ahead (3600 when not above 0).
    virtual void SetKnownProcesses(int ttl_s, const std::map<int, std::set<std::string>>& processes) = 0;
};

}  // namespace Korvalis::CHE
