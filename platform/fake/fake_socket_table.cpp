/*
 * Test double for the socket table: the test scripts the next dump, the owner of each inode and
 * the sockets reported closed, and the code under test reads them back through the SocketTable
 * calls. One mutex guards every field, so a test can script from its own thread while the code
 * under test dumps from another. OwnerOf only answers for inodes passed to the latest FindOwners,
 * so that call has to come first.
 */
#include "platform/fake/fake_socket_table.h"

#include <algorithm>

namespace korvalis::platform {

void FakeSocketTable::SetSockets(std::vector<InetSocket> sockets, bool fromNetlink) {
    std::lock_guard lock(mutex_);
    sockets_ = std::move(sockets);
    fromNetlink_ = fromNetlink;
}

void FakeSocketTable::SetDumpFails(bool fails) {
    std::lock_guard lock(mutex_);
    fails_ = fails;
}

void FakeSocketTable::SetOwner(std::uint64_t inode, SocketOwner owner) {
    std::lock_guard lock(mutex_);
    owners_[inode] = std::move(owner);
}

void FakeSocketTable::ClearOwners() {
    std::lock_guard lock(mutex_);
    owners_.clear();
}

void FakeSocketTable::AddClosed(InetSocket socket) {
    std::lock_guard lock(mutex_);
    // Closed sockets are always reported with inode 0, whatever inode the test gave.
    socket.inode = 0;
    closed_.push_back(socket);
    // Stays true after the first AddClosed, so later TakeClosed calls still say notices work even
    // when they return no sockets.
    closedNotices_ = true;
}

bool FakeSocketTable::TakeClosed(std::vector<InetSocket>& out) {
    std::lock_guard lock(mutex_);
    // Clearing and then swapping leaves closed_ empty, so each closed socket is reported only
    // once.
    out.clear();
    out.swap(closed_);
    return closedNotices_;
}

std::optional<std::uint64_t> FakeSocketTable::TcpInUse() {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint64_t>(
        std::count_if(sockets_.begin(), sockets_.end(),
                      [](const InetSocket& s) { return s.protocol == SocketProtocol::Tcp; }));
}

int FakeSocketTable::Dumps() const {
    std::lock_guard lock(mutex_);
    return dumps_;
}

bool FakeSocketTable::Dump(SocketDump& out) {
    std::lock_guard lock(mutex_);
    // Failed dumps are counted too.
    ++dumps_;
    out.sockets.clear();
    out.error.clear();
    if (fails_) {
        out.fromNetlink = false;
        out.error = "no socket source could be read";
        return false;
    }
    out.sockets = sockets_;
    out.fromNetlink = fromNetlink_;
    return true;
}

void FakeSocketTable::FindOwners(const std::vector<std::uint64_t>& sortedInodes) {
    std::lock_guard lock(mutex_);
    lookedUp_ = sortedInodes;
}

const SocketOwner* FakeSocketTable::OwnerOf(std::uint64_t inode) const {
    std::lock_guard lock(mutex_);
    // The binary search relies on FindOwners having been given its inodes in ascending order.
    if (!std::binary_search(lookedUp_.begin(), lookedUp_.end(), inode)) return nullptr;
    auto it = owners_.find(inode);
    // The pointer refers into owners_ and stops being valid after ClearOwners.
    return it == owners_.end() ? nullptr : &it->second;
}

InetSocket MakeTcpSocket(std::uint64_t inode, std::uint64_t sent, std::uint64_t received, bool ipv6,
                         std::uint8_t state) {
    InetSocket s;
    s.protocol = SocketProtocol::Tcp;
    s.ipv6 = ipv6;
    s.state = state;
    s.inode = static_cast<std::uint32_t>(inode);
    // Derived from the inode; for example, inode 3 gives cookie 23757.
    s.cookie = inode * 7919;
    s.hasBytes = true;
    s.bytesSent = sent;
    s.bytesReceived = received;
    return s;
}

}  // namespace korvalis::platform
