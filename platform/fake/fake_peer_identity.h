// Scripted PeerIdentity for tests: every connection belongs to the uid the test set, and the
// test names the administrators.
#pragma once

#include <mutex>
#include <set>

#include "platform/peer_identity.h"

namespace korvalis::platform {

class FakePeerIdentity final : public PeerIdentity {
  public:
    // nullopt: the peer of every connection is unknown. Default uid 0.
    void SetPeerUid(std::optional<std::uint32_t> uid);
    // Default {0}.
    void SetAdministrators(std::set<std::uint32_t> uids);
    // The group names the last administrator checks were asked about.
    std::string LastAdminGroup() const;

    std::optional<std::uint32_t> PeerUid(int fd) override;
    std::optional<std::uint32_t> LoopbackPeerUid(const SocketEndpoint& local,
                                                 const SocketEndpoint& peer) override;
    AdminCheck CheckAdministrator(std::uint32_t uid, const std::string& admin_group) override;

  private:
    mutable std::mutex mutex_;
    std::optional<std::uint32_t> uid_ = 0;
    std::set<std::uint32_t> admins_ = {0};
    std::string last_group_;
};

}  // namespace korvalis::platform
