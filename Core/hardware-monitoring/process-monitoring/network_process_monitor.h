// Per-process network figures: bytes sent and received (TCP byte counters of each socket,
// diffed per poll and credited to the process that owns the socket, up to the final counters
// the kernel reports when the socket is destroyed), rates over the poll interval, and the
// number of IPv4 TCP and UDP endpoints each process owns. Per-process UDP byte counts do not
// exist on this platform; UDP sockets only count as endpoints.
//
// A full poll dumps the machine's socket table, whose cost grows with every connection on the
// machine (the kernel walks its whole TCP hash, shared by all network namespaces, and every socket
// of this namespace is filled in and looked up). It runs at the poll period while someone looks at
// the figures (Watch) and at the idle period otherwise, but is spaced by its own CPU time so that
// it takes at most a small share of one CPU: 1/kCostShare while someone looks, 1/kIdleCostShare
// while nobody does, up to kMaxWatchedGap and kMaxIdleGap apart (rates then cover the longer
// interval). On a desktop's few hundred sockets a poll costs a millisecond or two and the periods
// hold; a server's 100,000 sockets are polled about a minute apart while someone looks and
// minutes apart while nobody does. The destroyed-socket notices are read at every poll period
// either way, so the bytes of sockets a poll has seen stay exact whatever the pace. A socket
// opened and destroyed between two full polls has no known owner and is counted by nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/socket_table.h"

namespace korvalis::hardware {

struct ProcessNetworkInfo {
    std::uint32_t pid = 0;
    std::string name;
    double receiveRate = 0.0;  // bytes per second over the last rate interval
    double sendRate = 0.0;
    std::uint64_t bytesReceived = 0;  // since the entry was created, as of the last rate computation
    std::uint64_t bytesSent = 0;
    std::uint32_t connections = 0;  // IPv4 TCP connections and listeners plus IPv4 UDP endpoints
    std::int64_t lastUpdate = 0;    // steady-clock nanoseconds of the last rate computation
};

class NetworkProcessMonitor {
  public:
    using Clock = std::function<std::int64_t()>;  // steady-clock nanoseconds

    struct Options {
        std::unique_ptr<platform::SocketTable> sockets;  // null: the live socket table
        Clock clock;                                     // null: the steady clock
        // Period of the poll thread; unset: PROCESS_POLL_MS within 1 to 60 s.
        std::optional<std::chrono::milliseconds> pollPeriod;
        // Period of the full polls while nobody looks at the figures; unset: kIdlePollPeriod. Never
        // shorter than the poll period.
        std::optional<std::chrono::milliseconds> idlePollPeriod;
        bool runPollThread = true;  // false: the owner calls PollOnce or Tick itself
        Clock cpuClock;             // CPU nanoseconds of the calling thread; null: the thread's own
    };

    static constexpr std::chrono::milliseconds kIdlePollPeriod{30000};
    // How long one look keeps the full polls at the poll period.
    static constexpr std::chrono::milliseconds kWatchHold{10000};
    // A full poll is spaced at least this many times its CPU time from the next one while someone
    // looks, and kIdleCostShare times while nobody does; never further apart than the gaps below
    // (nor than the poll and idle periods, where those are longer).
    static constexpr int kCostShare = 300;
    static constexpr int kIdleCostShare = 1000;
    static constexpr std::chrono::milliseconds kMaxWatchedGap{120000};
    static constexpr std::chrono::milliseconds kMaxIdleGap{300000};

    NetworkProcessMonitor();
    explicit NetworkProcessMonitor(Options options);
    ~NetworkProcessMonitor();
    NetworkProcessMonitor(const NetworkProcessMonitor&) = delete;
    NetworkProcessMonitor& operator=(const NetworkProcessMonitor&) = delete;

    // Starts the poll thread; true (also when already running).
    bool Start();
    // Stops and joins the poll thread; it wakes at once. Safe to call more than once.
    void Stop();

    // The pid's figures, or the empty record (pid 0) when it has none.
    ProcessNetworkInfo GetProcessStats(std::uint32_t pid) const;
    // The same, but the empty record when the entry belongs to an earlier process that had this
    // pid (`startTime` is field 22 of /proc/[pid]/stat).
    ProcessNetworkInfo GetProcessStats(std::uint32_t pid, std::uint64_t startTime) const;

    // One poll: socket dump, owners, byte deltas, endpoint counts and rates.
    void PollOnce();
    // One wake of the poll thread: the full poll when it is due at the current pace, or sooner
    // once most of a large table's sockets were destroyed; otherwise only the destroyed-socket
    // notices (their bytes reach the totals with the next full poll).
    void Tick();
    // Someone looks at the per-process network figures: full polls run at the poll period for the
    // next kWatchHold. The first look after a quiet spell wakes the poll thread at once. Any thread.
    void Watch();

    // False while the socket source gives no byte counters (netlink unavailable).
    bool TcpBytesAvailable() const { return tcpBytesAvailable_.load(); }
    static constexpr bool UdpBytesAvailable() { return false; }

    static std::chrono::milliseconds PollPeriodFor(std::int64_t processPollMs);

  private:
    struct Credit {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        std::uint32_t endpoints = 0;
        platform::SocketOwner owner;
    };
    using Credits = std::unordered_map<std::uint32_t, Credit>;
    struct Entry {
        ProcessNetworkInfo info;
        std::uint64_t sentCounter = 0;
        std::uint64_t receivedCounter = 0;
        std::int64_t lastRateTime = 0;
        std::uint64_t startTime = 0;
        std::int64_t lastActivity = 0;  // last poll that credited bytes or found an endpoint
    };
    // One per counted socket (a busy server has 100,000 of them), in a vector sorted by key:
    // 32 bytes.
    struct SocketCounters {
        std::uint64_t key = 0;  // the socket's cookie (its inode where it has none)
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        // The process the socket was last found with, as a place in owners_ plus one (0: none
        // yet): bytes it moves after that process closed it (the rest of its send queue, the
        // counters the kernel reports when it goes) are that process's too. Its name is the one
        // its entry already shows.
        std::uint32_t owner = 0;
        std::uint32_t lastSeenPoll = 0;  // low bits of the number of the poll that saw it; 0: destroyed
    };
    static_assert(sizeof(SocketCounters) == 32);
    // A process sockets were found with; many sockets share one.
    struct OwnerId {
        std::uint32_t pid = 0;
        std::uint64_t startTime = 0;
    };

    void PollThread();
    void PollLocked();
    // Takes the destroyed-socket notices and credits what each socket moved since its last reading
    // to the process that had it; caller holds pollMutex_.
    void CreditClosedLocked(Credits& credits);
    static Credit& CreditTo(Credits& credits, const platform::SocketOwner& owner);
    Credit& CreditTo(Credits& credits, const SocketCounters& counters) const;
    // The owners_ place (plus one) of the process; caller holds pollMutex_.
    std::uint32_t OwnerRef(const platform::SocketOwner& owner);
    // Drops the owners no counters refer to any more once they are many; caller holds pollMutex_.
    void CompactOwnersLocked();
    // Gives back the memory of a large dump when the next full poll is `nextPollIn` nanoseconds
    // or more away; caller holds pollMutex_.
    void ReleaseMemoryLocked(std::int64_t nextPollIn);
    Entry& EntryFor(const platform::SocketOwner& owner, std::int64_t baselineTime);
    bool Watched(std::int64_t now) const;
    // Nanoseconds from one full poll to the next at the current pace, after the last poll's cost.
    std::int64_t FullPollGap(bool watched) const;

    std::unique_ptr<platform::SocketTable> sockets_;
    Clock clock_;
    Clock cpuClock_;
    std::chrono::milliseconds pollPeriod_;
    std::chrono::milliseconds idlePollPeriod_;
    bool runPollThread_;

    std::thread pollThread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
    bool wakeRequested_ = false;  // under stopMutex_
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> lastWatch_{kNever};

    // Poll state, touched only by PollOnce (serialised by pollMutex_).
    std::mutex pollMutex_;
    std::vector<SocketCounters> socketCounters_;                   // sorted by key
    std::vector<OwnerId> owners_;                                  // the processes counters refer to
    std::unordered_map<std::uint32_t, std::uint32_t> ownerByPid_;  // newest owners_ place + 1 per pid
    std::size_t ownersAtCompaction_ = 0;
    SocketCounters* FindCounters(std::uint64_t key);
    std::uint64_t pollNumber_ = 0;
    std::int64_t lastPollTime_ = 0;
    platform::SocketDump dump_;
    std::vector<std::uint64_t> inodes_;               // the dump's socket inodes, sorted
    std::unordered_set<std::uint64_t> seenThisDump_;  // sockets without counters, this dump
    std::vector<platform::InetSocket> closed_;
    Credits closedCredits_;             // from notices read between full polls
    std::size_t largestDump_ = 0;       // sockets in the largest dump since memory was last given back
    std::uint64_t tcpInUseAtPoll_ = 0;  // the kernel's TCP count at the last poll of a large table
    std::int64_t lastPollCpu_ = 0;      // CPU nanoseconds of the last full poll
    std::atomic<bool> tcpBytesAvailable_{false};

    mutable std::mutex statsMutex_;
    std::map<std::uint32_t, Entry> processStats_;
};

}  // namespace korvalis::hardware
