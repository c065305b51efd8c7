// Scripted Resolver for tests: answers from a table and records every name asked.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/resolver.h"

namespace korvalis::platform {

class FakeResolver final : public Resolver {
  public:
    // Names without an entry answer `fallback`.
    void SetAnswer(const std::string& name, DnsResult result);
    void SetFallback(DnsResult result);
    std::vector<std::string> Queries() const;

    DnsResult QueryA(std::string_view name) override;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, DnsResult> answers_;
    DnsResult fallback_{DnsStatus::Failed, {}, "no answer scripted"};
    std::vector<std::string> queries_;
};

}  // namespace korvalis::platform
