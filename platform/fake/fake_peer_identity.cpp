/*
 * Answers every peer lookup with one scripted uid, whatever the socket or endpoints, and decides
 * administrators by membership in a scripted uid set. CheckAdministrator also remembers the group
 * it was last asked about.
 */
#include "platform/fake/fake_peer_identity.h"

namespace korvalis::platform {

void FakePeerIdentity::SetPeerUid(std::optional<std::uint32_t> uid) {
    std::lock_guard lock(mutex_);
    uid_ = uid;
}

void FakePeerIdentity::SetAdministrators(std::set<std::uint32_t> uids) {
    std::lock_guard lock(mutex_);
    admins_ = std::move(uids);
}

std::string FakePeerIdentity::LastAdminGroup() const {
    std::lock_guard lock(mutex_);
    return last_group_;
}

std::optional<std::uint32_t> FakePeerIdentity::PeerUid(int) {
    std::lock_guard lock(mutex_);
    return uid_;
}

std::optional<std::uint32_t> FakePeerIdentity::LoopbackPeerUid(const SocketEndpoint&, const SocketEndpoint&) {
    std::lock_guard lock(mutex_);
    return uid_;
}

AdminCheck FakePeerIdentity::CheckAdministrator(std::uint32_t uid, const std::string& admin_group) {
    std::lock_guard lock(mutex_);
    last_group_ = admin_group;
    AdminCheck out;
    out.who = "uid " + std::to_string(uid);
    // Membership alone decides, and admin_group is only recorded and passed into the refusal
    // reason. For example, with admins {0}, uid 1000 gives allowed false with "uid 1000" as who.
    out.allowed = admins_.count(uid) > 0;
    out.reason =
        out.allowed ? out.who + " is an administrator" : NotAdministratorReason(out.who, admin_group, true);
    return out;
}

}  // namespace korvalis::platform
