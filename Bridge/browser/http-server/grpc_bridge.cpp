/*
 * Keeps a table of retrievers, one slot per DataKind, and answers route lookups from it. The two
 * narrower SetRetriever overloads wrap their callable in the general Retriever, reading no
 * arguments or only args.limit, so all three install into the same array. Has and GetJson check
 * the index against the array size, so kCount or any larger value is ignored rather than read past
 * the end.
 */
#include "grpc_bridge.h"

#include <utility>

namespace korvalis::service {

namespace {

constexpr std::string_view kNames[] = {
    "sensors",           "processes",         "CPU processes", "memory processes",  "GPU processes",
    "disk processes",    "network processes", "telemetry",     "network telemetry", "inventory",
    "disk refresh",      "process verifier",  "system status", "active view",       "health predictions",
    "engine statistics", "learning progress", "ensemble",      "pipeline",          "thresholds",
    "feedback",          "telemetry history",
};
// Adding an enumerator without adding its name here makes this assertion fail at compile time.
static_assert(std::size(kNames) == static_cast<std::size_t>(DataKind::kCount));

std::size_t Index(DataKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

std::string_view RetrieverName(DataKind kind) {
    // Out-of-range kinds such as kCount give "unknown" instead of indexing past the table.
    return Index(kind) < std::size(kNames) ? kNames[Index(kind)] : std::string_view("unknown");
}

void GrpcBridge::SetRetriever(DataKind kind, Retriever retriever) {
    if (Index(kind) >= retrievers_.size()) return;
    retrievers_[Index(kind)] = std::move(retriever);
}

void GrpcBridge::SetRetriever(DataKind kind, JsonRetriever retriever) {
    // An empty function must clear the slot directly: wrapping it in a lambda would make a
    // non-empty Retriever that Has reports as installed and that throws std::bad_function_call
    // when called.
    if (!retriever) return SetRetriever(kind, Retriever());
    SetRetriever(kind, Retriever([fn = std::move(retriever)](const RetrieverArgs&) { return fn(); }));
}

void GrpcBridge::SetRetriever(DataKind kind, ProcessListRetriever retriever) {
    if (!retriever) return SetRetriever(kind, Retriever());
    SetRetriever(kind,
                 Retriever([fn = std::move(retriever)](const RetrieverArgs& a) { return fn(a.limit); }));
}

bool GrpcBridge::Has(DataKind kind) const {
    return Index(kind) < retrievers_.size() && static_cast<bool>(retrievers_[Index(kind)]);
}

std::optional<Retrieved> GrpcBridge::GetJson(DataKind kind, const RetrieverArgs& args) const {
    if (!Has(kind)) return std::nullopt;
    return retrievers_[Index(kind)](args);
}

}  // namespace korvalis::service
