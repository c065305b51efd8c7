/*
 * Serves scripted adapter records and per-interface stats, and provides a pinger that answers from
 * a host table. Each object guards its state with its own mutex, so tests can rescript between
 * monitor passes. List counts its calls and the pinger keeps every host it was asked about, for
 * tests to check afterwards.
 */
#include "platform/fake/fake_net_adapters.h"

namespace korvalis::platform {

std::vector<NetAdapterRecord> FakeNetAdapters::List() {
    std::lock_guard lock(mutex_);
    // The call is counted before returning, so list_calls shows every pass, including passes that
    // found no adapters.
    ++list_calls_;
    return records_;
}

std::optional<NetInterfaceStats> FakeNetAdapters::Stats(std::uint32_t if_index) {
    std::lock_guard lock(mutex_);
    auto it = stats_.find(if_index);
    // An index with no stats entry reads as nullopt. RemoveStats produces this after stats were
    // set.
    if (it == stats_.end()) return std::nullopt;
    return it->second;
}

void FakeNetAdapters::SetRecords(std::vector<NetAdapterRecord> records) {
    std::lock_guard lock(mutex_);
    records_ = std::move(records);
}

void FakeNetAdapters::SetStats(std::uint32_t if_index, NetInterfaceStats stats) {
    std::lock_guard lock(mutex_);
    stats_[if_index] = stats;
}

void FakeNetAdapters::RemoveStats(std::uint32_t if_index) {
    std::lock_guard lock(mutex_);
    stats_.erase(if_index);
}

int FakeNetAdapters::list_calls() const {
    std::lock_guard lock(mutex_);
    return list_calls_;
}

double FakePinger::PingMs(const std::string& host, std::chrono::milliseconds, std::string* error) {
    std::lock_guard lock(mutex_);
    // The host is recorded even when no reply is scripted, so asked() also lists probes that
    // failed.
    asked_.push_back(host);
    auto it = replies_.find(host);
    if (it == replies_.end()) {
        if (error) *error = "no reply from " + host;
        // A return of -1 marks no reply, and the error text is filled only when the caller passes
        // a pointer.
        return -1;
    }
    return it->second;
}

void FakePinger::SetReply(const std::string& host, double ms) {
    std::lock_guard lock(mutex_);
    replies_[host] = ms;
}

void FakePinger::ClearReplies() {
    std::lock_guard lock(mutex_);
    replies_.clear();
}

std::vector<std::string> FakePinger::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

}  // namespace korvalis::platform
