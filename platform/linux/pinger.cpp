/*
 * Measures the round trip to a numeric IPv4 host with one ICMP echo request, returning
 * milliseconds, or -1 with a reason in error. PingMs checks OutboundAllowed, opens an ICMP
 * datagram socket or else a raw one, builds and checksums the request, sends it, and polls for a
 * matching echo reply until the timeout. Fd closes the opened sockets on every return. The atomic
 * sequence counter is the only state kept between calls, so concurrent calls on one pinger draw
 * separate sequence numbers.
 */
#include "platform/pinger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/outside_traffic.h"

namespace korvalis::platform {
namespace {

// Internet checksum. The data is added as big-endian 16-bit words, with an odd last byte taken as
// the high half of a word. Carries are folded back in, so 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, and
// the sum is complemented. htons puts the result in network order, so copying its two bytes
// straight into the packet stores the high byte first.
std::uint16_t Checksum(const unsigned char* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1) sum += static_cast<std::uint32_t>(data[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
}

// Owns one descriptor and closes it when the scope ends. A negative value means there is nothing
// to close, and copying is deleted so no number is closed twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

class IcmpPinger final : public Pinger {
  public:
    double PingMs(const std::string& host, std::chrono::milliseconds timeout, std::string* error) override {
        if (!OutboundAllowed(host, error)) return -1;
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        if (inet_pton(AF_INET, host.c_str(), &dest.sin_addr) != 1) {
            if (error) *error = "not a numeric IPv4 address: " + host;
            return -1;
        }
        bool raw = false;
        // An ICMP datagram socket needs no raw-socket privilege. The raw socket is tried only when
        // the datagram one fails; otherwise raw_sock holds -1.
        Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
        Fd raw_sock(sock.get() < 0 ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP) : -1);
        const int fd = sock.get() >= 0 ? sock.get() : raw_sock.get();
        raw = sock.get() < 0;
        if (fd < 0) {
            if (error) *error = "ICMP socket: " + ErrnoText(errno);
            return -1;
        }
        const std::uint16_t id = static_cast<std::uint16_t>(::getpid() & 0xFFFF);
        const std::uint16_t seq = static_cast<std::uint16_t>(next_seq_.fetch_add(1) & 0xFFFF);
        // An 8-byte ICMP header and a 32-byte payload. The array is zeroed so the checksum field
        // is zero while Checksum runs, and the payload bytes after the copied text stay zero.
        unsigned char packet[8 + 32] = {};
        packet[0] = 8;  // echo request
        packet[4] = static_cast<unsigned char>(id >> 8);
        packet[5] = static_cast<unsigned char>(id & 0xFF);
        packet[6] = static_cast<unsigned char>(seq >> 8);
        packet[7] = static_cast<unsigned char>(seq & 0xFF);
        std::memcpy(packet + 8, "Data Buffer", 11);
        const std::uint16_t sum = Checksum(packet, sizeof(packet));
        std::memcpy(packet + 2, &sum, 2);

        const auto start = std::chrono::steady_clock::now();
        if (::sendto(fd, packet, sizeof(packet), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dest),
                     sizeof(dest)) < 0) {
            if (error) *error = "send: " + ErrnoText(errno);
            return -1;
        }
        const auto deadline = start + timeout;
        unsigned char reply[1500];
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            pollfd p{fd, POLLIN, 0};
            const int wait = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
            // The remaining time is rounded down to whole milliseconds. At least 1 ms is waited,
            // so a remainder under 1 ms does not become an immediate poll; the check at the top of
            // the loop then ends the wait.
            const int rc = ::poll(&p, 1, std::max(wait, 1));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) break;
            sockaddr_in from{};
            socklen_t from_len = sizeof(from);
            const ssize_t n =
                ::recvfrom(fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            std::size_t off = 0;
            // Raw sockets deliver the IP header first. Its low nibble counts 32-bit words, so 0x45
            // gives an offset of 20 bytes. Replies on datagram sockets start directly with the
            // ICMP header.
            if (raw) {
                if (n < 20) continue;
                off = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
            }
            if (static_cast<std::size_t>(n) < off + 8) continue;
            const unsigned char* icmp = reply + off;
            // Echo replies from other hosts are skipped, and so are other ICMP types the socket
            // receives.
            if (from.sin_addr.s_addr != dest.sin_addr.s_addr || icmp[0] != 0) continue;  // not an echo reply
            const std::uint16_t rseq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
            const std::uint16_t rid = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
            // Datagram sockets rewrite the identifier; only raw replies carry ours.
            if (rseq != seq || (raw && rid != id)) continue;
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        }
        if (error) *error = "no reply from " + host;
        return -1;
    }

  private:
    std::atomic<std::uint32_t> next_seq_{1};
};

}  // namespace

std::unique_ptr<Pinger> MakePinger() { return std::make_unique<IcmpPinger>(); }

}  // namespace korvalis::platform
