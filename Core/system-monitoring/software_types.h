// The records of the installed-software monitor and the port through which it proposes
// findings to the learning engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/che/decisions/proposed_event.h"

namespace Korvalis::SystemMonitoring {

// One installed program.
struct SoftwareInfo {
    std::string name;
    std::string version;
    std::string publisher;
    std::string install_date;  // "YYYYMMDD" (UTC), empty when unknown
    std::string install_location;
    std::string uninstall_string;
    std::int64_t size_bytes = 0;
    std::string registry_key;  // where the record came from: the package and its architecture
};

// One detected install, update or uninstall.
struct SoftwareChange {
    std::string change_id;       // 32 lowercase hex digits
    std::int64_t timestamp = 0;  // seconds since 1970, shared by one detection
    std::string change_type;     // "install", "update" or "uninstall"
    std::string software_name;
    std::string version_before;
    std::string version_after;
    std::string publisher;
    std::int64_t size_bytes = 0;
    std::string registry_key;
    std::string install_location;
    std::string uninstall_string;
};

// Receives the monitor's proposals; called from impact worker threads.
class ISoftwareProposalSink {
  public:
    virtual ~ISoftwareProposalSink() = default;
    virtual void SubmitProposal(const CHE::ProposedEvent& proposal) = 0;
};

// The process-wide sink; empty until the learning engine registers one (proposals are then
// dropped).
void SetSoftwareProposalSink(std::shared_ptr<ISoftwareProposalSink> sink);
std::shared_ptr<ISoftwareProposalSink> GetSoftwareProposalSink();

}  // namespace Korvalis::SystemMonitoring
