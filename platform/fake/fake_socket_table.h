// Scripted SocketTable for tests: the next dump and the owner of each inode are set by the test.
#pragma once

#include <mutex>
#include <unordered_map>

#include "platform/socket_table.h"

namespace korvalis::platform {

class FakeSocketTable final : public SocketTable {
  public:
    void SetSockets(std::vector<InetSocket> sockets, bool fromNetlink = true);
    void SetDumpFails(bool fails);
    void SetOwner(std::uint64_t inode, SocketOwner owner);
    void ClearOwners();
    // Sockets the next TakeClosed reports as destroyed (once); without a call it reports none
    // and says notices are not available.
    void AddClosed(InetSocket socket);
    int Dumps() const;

    bool Dump(SocketDump& out) override;
    // Owners are the ones set for the inodes of the last call.
    void FindOwners(const std::vector<std::uint64_t>& sortedInodes) override;
    const SocketOwner* OwnerOf(std::uint64_t inode) const override;
    bool TakeClosed(std::vector<InetSocket>& out) override;
    // The TCP sockets of the scripted table.
    std::optional<std::uint64_t> TcpInUse() override;

  private:
    mutable std::mutex mutex_;
    std::vector<InetSocket> sockets_;
    bool fromNetlink_ = true;
    bool fails_ = false;
    std::unordered_map<std::uint64_t, SocketOwner> owners_;
    std::vector<std::uint64_t> lookedUp_;  // inodes of the last FindOwners
    std::vector<InetSocket> closed_;
    bool closedNotices_ = false;
    int dumps_ = 0;
};

// A TCP socket with byte counters.
InetSocket MakeTcpSocket(std::uint64_t inode, std::uint64_t sent, std::uint64_t received, bool ipv6 = false,
                         std::uint8_t state = 1);

}  // namespace korvalis::platform
