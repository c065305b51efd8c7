/*
 * Answers A queries from a name table, falls back to one scripted result for any other name, and
 * logs every name asked in order.
 */
#include "platform/fake/fake_resolver.h"

namespace korvalis::platform {

void FakeResolver::SetAnswer(const std::string& name, DnsResult result) {
    std::lock_guard lock(mutex_);
    answers_[name] = std::move(result);
}

void FakeResolver::SetFallback(DnsResult result) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(result);
}

std::vector<std::string> FakeResolver::Queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

DnsResult FakeResolver::QueryA(std::string_view name) {
    std::lock_guard lock(mutex_);
    // The name is logged before the lookup, so names that hit the fallback appear too, repeats
    // included.
    queries_.emplace_back(name);
    auto it = answers_.find(std::string(name));
    return it != answers_.end() ? it->second : fallback_;
}

}  // namespace korvalis::platform
