// Scripted network adapters and echo probes, for tests of the adapter monitor.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net_adapters.h"
#include "platform/pinger.h"

namespace korvalis::platform {

class FakeNetAdapters final : public NetAdapters {
  public:
    std::vector<NetAdapterRecord> List() override;
    std::optional<NetInterfaceStats> Stats(std::uint32_t if_index) override;

    void SetRecords(std::vector<NetAdapterRecord> records);
    void SetStats(std::uint32_t if_index, NetInterfaceStats stats);
    void RemoveStats(std::uint32_t if_index);
    int list_calls() const;

  private:
    mutable std::mutex mutex_;
    std::vector<NetAdapterRecord> records_;
    std::map<std::uint32_t, NetInterfaceStats> stats_;
    int list_calls_ = 0;
};

// Answers from a table of host -> milliseconds; anything else fails like a refused or
// unanswered probe. Records every host asked.
class FakePinger final : public Pinger {
  public:
    double PingMs(const std::string& host, std::chrono::milliseconds timeout, std::string* error) override;
    void SetReply(const std::string& host, double ms);
    void ClearReplies();
    std::vector<std::string> asked() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, double> replies_;
    std::vector<std::string> asked_;
};

}  // namespace korvalis::platform
