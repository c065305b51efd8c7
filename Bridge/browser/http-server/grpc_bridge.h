// The retriever table: the seam through which the HTTP routes obtain JSON text from the
// telemetry service and the learning engine. Filled once at start-up, read-only afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvalis::service {

// What a retriever answers. A new data source is one enumerator here plus its name in
// RetrieverName; the start-up code installs it with SetRetriever and a route reads it with
// GetJson.
enum class DataKind : std::size_t {
    kSensors,
    kProcesses,
    kCpuProcesses,
    kMemoryProcesses,
    kGpuProcesses,
    kDiskProcesses,
    kNetworkProcesses,
    kTelemetry,
    kNetworkTelemetry,
    kInventory,
    kDiskRefresh,
    kProcessVerify,
    kSystemStatus,
    kActiveView,
    kHealthPredictions,
    kCheStatistics,
    kCheLearningProgress,
    kCheEnsemble,
    kChePipeline,
    kCheThresholds,
    kCheFeedback,
    kTelemetryHistory,
    kCount,
};

// A short readable name of the kind, for log lines.
std::string_view RetrieverName(DataKind kind);

// Inputs a retriever may use; each kind reads only its own fields.
struct RetrieverArgs {
    std::uint32_t limit = 0;    // process lists
    std::string view;           // kActiveView
    std::string process_name;   // kProcessVerify
    std::string file_path;      // kProcessVerify
    std::uint32_t seconds = 0;  // kTelemetryHistory: how far back

    static RetrieverArgs WithLimit(std::uint32_t limit) {
        RetrieverArgs a;
        a.limit = limit;
        return a;
    }
    static RetrieverArgs WithView(std::string view) {
        RetrieverArgs a;
        a.view = std::move(view);
        return a;
    }
};

// A retriever's answer: the JSON text, or why there is none. Unavailable means the source is
// not there (not started, gone, not ready yet); failed means it was there and could not answer.
struct Retrieved {
    enum class Outcome { kOk, kUnavailable, kFailed };
    Outcome outcome = Outcome::kOk;
    std::string json;    // kOk only
    std::string reason;  // the others only

    static Retrieved Ok(std::string json) { return {Outcome::kOk, std::move(json), {}}; }
    static Retrieved Unavailable(std::string reason) {
        return {Outcome::kUnavailable, {}, std::move(reason)};
    }
    static Retrieved Failed(std::string reason) { return {Outcome::kFailed, {}, std::move(reason)}; }
    bool ok() const { return outcome == Outcome::kOk; }
};

using Retriever = std::function<Retrieved(const RetrieverArgs& args)>;
using JsonRetriever = std::function<Retrieved()>;
using ProcessListRetriever = std::function<Retrieved(std::uint32_t limit)>;

class GrpcBridge {
  public:
    // Installs (or replaces) the retriever of `kind`; an empty function clears the slot.
    void SetRetriever(DataKind kind, Retriever retriever);
    // The same for retrievers that take no input, or only the process-list limit.
    void SetRetriever(DataKind kind, JsonRetriever retriever);
    void SetRetriever(DataKind kind, ProcessListRetriever retriever);

    bool Has(DataKind kind) const;
    // The retriever's answer; nullopt when none is installed for `kind`. Exceptions of the
    // retriever pass through.
    std::optional<Retrieved> GetJson(DataKind kind, const RetrieverArgs& args = {}) const;

  private:
    std::array<Retriever, static_cast<std::size_t>(DataKind::kCount)> retrievers_;
};

}  // namespace korvalis::service
