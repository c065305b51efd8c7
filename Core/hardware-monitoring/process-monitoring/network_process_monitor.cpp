#include "network_process_monitor.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/text_utils.h"
#include "platform/thread_name.h"

namespace korvalis::hardware {

namespace {

// Sockets in a dump from which the poll's buffers are given back between polls.
constexpr std::size_t kLargeTable = 4096;
constexpr std::int64_t kRateStaleNs = 6'000'000'000;
constexpr std::int64_t kNsPerMinute = 60'000'000'000;

std::int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t ThreadCpuNow() {
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The key a socket's counters are kept under.
std::uint64_t SocketKey(const platform::InetSocket& s) { return s.cookie != 0 ? s.cookie : s.inode; }

std::string DisplayName(const std::string& raw) { return raw.empty() ? "Unknown" : util::MakeValidUtf8(raw); }

}  // namespace

NetworkProcessMonitor::NetworkProcessMonitor() : NetworkProcessMonitor(Options{}) {}

NetworkProcessMonitor::NetworkProcessMonitor(Options options)
    : sockets_(options.sockets ? std::move(options.sockets) : platform::CreateSocketTable()),
      clock_(options.clock ? std::move(options.clock) : Clock(SteadyNow)),
      cpuClock_(options.cpuClock ? std::move(options.cpuClock) : Clock(ThreadCpuNow)),
      pollPeriod_(options.pollPeriod
                      ? *options.pollPeriod
                      : PollPeriodFor(Korvalis::ConfigManager::GetInstance().GetSettings().process_poll_ms)),
      idlePollPeriod_(std::max(pollPeriod_, options.idlePollPeriod.value_or(kIdlePollPeriod))),
      runPollThread_(options.runPollThread) {
    lastPollTime_ = clock_();
}

NetworkProcessMonitor::~NetworkProcessMonitor() { Stop(); }

std::chrono::milliseconds NetworkProcessMonitor::PollPeriodFor(std::int64_t processPollMs) {
    return std::chrono::milliseconds(std::clamp<std::int64_t>(processPollMs, 1000, 60000));
}

bool NetworkProcessMonitor::Start() {
    if (running_.exchange(true)) return true;
    stopRequested_.store(false);
    KLOG(Sensors, Info,
         "[NetworkProcessMonitor] Per-process UDP bytes are not available; UDP sockets count as endpoints "
         "only");
    if (runPollThread_) pollThread_ = platform::NamedThread("kv-net-procs", [this] { PollThread(); });
    return true;
}

void NetworkProcessMonitor::Stop() {
    {
        std::lock_guard lock(stopMutex_);
        stopRequested_.store(true);
    }
    stopCondition_.notify_all();
    if (pollThread_.joinable()) pollThread_.join();
    running_.store(false);
}

void NetworkProcessMonitor::PollThread() {
    while (!stopRequested_.load()) {
        try {
            Tick();
        } catch (const std::exception& e) {
            KLOG(Sensors, Error, "[NetworkProcessMonitor] Poll failed: {}", e.what());
        } catch (...) {
            KLOG(Sensors, Error, "[NetworkProcessMonitor] Poll failed with an unknown exception");
        }
        std::unique_lock lock(stopMutex_);
        stopCondition_.wait_for(lock, pollPeriod_,
                                [this] { return stopRequested_.load() || wakeRequested_; });
        wakeRequested_ = false;
    }
}

bool NetworkProcessMonitor::Watched(std::int64_t now) const {
    const std::int64_t last = lastWatch_.load();
    return last != kNever && now - last < std::chrono::nanoseconds(kWatchHold).count();
}

void NetworkProcessMonitor::Watch() {
    const std::int64_t now = clock_();
    const bool quiet = !Watched(now);
    lastWatch_.store(now);
    if (!quiet) return;
    {
        std::lock_guard lock(stopMutex_);
        wakeRequested_ = true;
    }
    stopCondition_.notify_all();
}

std::int64_t NetworkProcessMonitor::FullPollGap(bool watched) const {
    using std::chrono::nanoseconds;
    auto gap = [this](std::chrono::milliseconds period, int share, std::chrono::milliseconds most) {
        const std::int64_t base = nanoseconds(period).count();
        // A table so large that polling it takes a noticeable share of a CPU is polled less often.
        return std::min(std::max(base, lastPollCpu_ * share), std::max(base, nanoseconds(most).count()));
    };
    const std::int64_t idle = gap(idlePollPeriod_, kIdleCostShare, kMaxIdleGap);
    return watched ? std::min(idle, gap(pollPeriod_, kCostShare, kMaxWatchedGap)) : idle;
}

void NetworkProcessMonitor::Tick() {
    std::lock_guard pollLock(pollMutex_);
    const std::int64_t now = clock_();
    const std::int64_t period = FullPollGap(Watched(now));
    // Half a poll period early still counts as due: the thread's waits end a little after the
    // period, and a full poll must not slip to the tick after.
    const std::int64_t early = std::chrono::nanoseconds(pollPeriod_ / 2).count();
    if (pollNumber_ == 0 || now - lastPollTime_ >= period - early) {
        PollLocked();
        return;
    }
    CreditClosedLocked(closedCredits_);
    // Most of a large table's sockets are gone (a burst of notices overflows their queue, so the
    // kernel's count tells): the last poll's cost no longer foretells the next one's, and what is
    // kept for them (counters, the owners' descriptor tables) is given back with the next poll. It
    // comes at the pace a poll of the old size would have while someone looks.
    if (tcpInUseAtPoll_ >= kLargeTable && now - lastPollTime_ >= FullPollGap(true) - early) {
        const std::optional<std::uint64_t> inUse = sockets_->TcpInUse();
        if (inUse && 2 * *inUse <= tcpInUseAtPoll_) {
            PollLocked();
            return;
        }
    }
    ReleaseMemoryLocked(period);
}

ProcessNetworkInfo NetworkProcessMonitor::GetProcessStats(std::uint32_t pid) const {
    std::lock_guard lock(statsMutex_);
    auto it = processStats_.find(pid);
    return it == processStats_.end() ? ProcessNetworkInfo{} : it->second.info;
}

ProcessNetworkInfo NetworkProcessMonitor::GetProcessStats(std::uint32_t pid, std::uint64_t startTime) const {
    std::lock_guard lock(statsMutex_);
    auto it = processStats_.find(pid);
    if (it == processStats_.end()) return {};
    if (it->second.startTime != 0 && startTime != 0 && it->second.startTime != startTime) return {};
    return it->second.info;
}

NetworkProcessMonitor::Entry& NetworkProcessMonitor::EntryFor(const platform::SocketOwner& owner,
                                                              std::int64_t baselineTime) {
    auto [it, inserted] = processStats_.try_emplace(owner.pid);
    Entry& e = it->second;
    const bool reused =
        !inserted && owner.startTime != 0 && e.startTime != 0 && owner.startTime != e.startTime;
    if (inserted || reused) {
        e = Entry{};
        e.info.pid = owner.pid;
        e.info.name = DisplayName(owner.name);
        e.startTime = owner.startTime;
        // The bytes first credited to a new entry were sent since the previous poll.
        e.lastRateTime = baselineTime;
        e.info.lastUpdate = baselineTime;
        e.lastActivity = baselineTime;
    }
    if (e.startTime == 0) e.startTime = owner.startTime;
    // A process that runs another program since (exec) or renamed itself goes by its name now.
    if (e.info.name.empty() || (!owner.name.empty() && e.info.name != owner.name)) {
        e.info.name = DisplayName(owner.name);
    }
    return e;
}

NetworkProcessMonitor::Credit& NetworkProcessMonitor::CreditTo(Credits& credits,
                                                               const platform::SocketOwner& owner) {
    Credit& credit = credits[owner.pid];
    // A socket's remembered owner carries no name; the name comes with the process's own sockets.
    if (credit.owner.pid == 0 || (credit.owner.name.empty() && credit.owner.startTime == owner.startTime))
        credit.owner = owner;
    return credit;
}

NetworkProcessMonitor::Credit& NetworkProcessMonitor::CreditTo(Credits& credits,
                                                               const SocketCounters& counters) const {
    const OwnerId& id = owners_[counters.owner - 1];
    return CreditTo(credits, platform::SocketOwner{id.pid, id.startTime, {}});
}

std::uint32_t NetworkProcessMonitor::OwnerRef(const platform::SocketOwner& owner) {
    auto [it, fresh] = ownerByPid_.try_emplace(owner.pid, 0);
    if (!fresh && owners_[it->second - 1].startTime == owner.startTime) return it->second;
    owners_.push_back(OwnerId{owner.pid, owner.startTime});
    it->second = static_cast<std::uint32_t>(owners_.size());
    return it->second;
}

void NetworkProcessMonitor::CompactOwnersLocked() {
    if (owners_.size() <= 2 * ownersAtCompaction_ + 64) return;
    std::vector<std::uint32_t> moved(owners_.size() + 1, 0);
    std::vector<OwnerId> kept;
    for (SocketCounters& c : socketCounters_) {
        if (c.owner == 0) continue;
        std::uint32_t& to = moved[c.owner];
        if (to == 0) {
            kept.push_back(owners_[c.owner - 1]);
            to = static_cast<std::uint32_t>(kept.size());
        }
        c.owner = to;
    }
    owners_.swap(kept);
    ownerByPid_.clear();
    // Where a pid has two (an earlier process's socket still draining), the newer start wins.
    for (std::uint32_t i = 0; i < owners_.size(); ++i) {
        auto [it, fresh] = ownerByPid_.try_emplace(owners_[i].pid, i + 1);
        if (!fresh && owners_[it->second - 1].startTime < owners_[i].startTime) it->second = i + 1;
    }
    ownersAtCompaction_ = owners_.size();
}

void NetworkProcessMonitor::CreditClosedLocked(Credits& credits) {
    sockets_->TakeClosed(closed_);
    largestDump_ = std::max(largestDump_, closed_.size());
    // What destroyed sockets moved since their last reading, to the process that had them.
    for (const auto& s : closed_) {
        SocketCounters* c = FindCounters(s.cookie);
        if (c == nullptr || c->lastSeenPoll == 0) continue;
        if (c->owner != 0 && s.hasBytes) {
            Credit& credit = CreditTo(credits, *c);
            credit.sent += s.bytesSent >= c->sent ? s.bytesSent - c->sent : 0;
            credit.received += s.bytesReceived >= c->received ? s.bytesReceived - c->received : 0;
        }
        // Removed with the next full poll's sweep.
        c->lastSeenPoll = 0;
    }
}

NetworkProcessMonitor::SocketCounters* NetworkProcessMonitor::FindCounters(std::uint64_t key) {
    auto at = std::lower_bound(socketCounters_.begin(), socketCounters_.end(), key,
                               [](const SocketCounters& c, std::uint64_t k) { return c.key < k; });
    return at != socketCounters_.end() && at->key == key ? &*at : nullptr;
}

void NetworkProcessMonitor::PollOnce() {
    std::lock_guard pollLock(pollMutex_);
    PollLocked();
}

void NetworkProcessMonitor::PollLocked() {
    const std::int64_t cpuBefore = cpuClock_();
    const bool firstPoll = pollNumber_ == 0;
    ++pollNumber_;
    const std::int64_t previousPoll = lastPollTime_;

    const bool dumped = sockets_->Dump(dump_);
    tcpBytesAvailable_.store(dumped && dump_.fromNetlink);

    inodes_.clear();
    if (dumped) {
        inodes_.reserve(dump_.sockets.size());
        for (const auto& s : dump_.sockets) {
            if (s.inode != 0) inodes_.push_back(s.inode);
        }
        std::sort(inodes_.begin(), inodes_.end());
        inodes_.erase(std::unique(inodes_.begin(), inodes_.end()), inodes_.end());
    }
    sockets_->FindOwners(inodes_);
    // Only the lookup needs them: a large table's are not held through the rest of the poll.
    if (inodes_.size() >= kLargeTable) std::vector<std::uint64_t>().swap(inodes_);

    // Byte deltas per socket since the previous poll, and endpoints per owner; the bytes of
    // sockets destroyed between polls come first.
    Credits credits;
    credits.swap(closedCredits_);
    // Sockets without counters seen in this dump; counted ones carry the poll that saw them.
    seenThisDump_.clear();
    // The poll's tag in the counters it sees; 0 is never one (it marks destroyed sockets).
    const std::uint32_t tag =
        static_cast<std::uint32_t>(pollNumber_) == 0 ? 1 : static_cast<std::uint32_t>(pollNumber_);
    if (dumped) {
        // By key: the dump meets the kept counters (sorted the same way) in one pass, a socket a
        // dump lists twice comes twice in a row, and the new ones come in order.
        std::sort(dump_.sockets.begin(), dump_.sockets.end(),
                  [](const platform::InetSocket& a, const platform::InetSocket& b) {
                      return SocketKey(a) < SocketKey(b);
                  });
        const std::size_t kept = socketCounters_.size();
        // Room for exactly the new ones, so a large first sight does not grow the vector twofold.
        std::size_t fresh = 0;
        std::uint64_t lastFresh = 0;
        for (std::size_t at = 0; const auto& s : dump_.sockets) {
            const std::uint64_t key = SocketKey(s);
            if (!s.hasBytes || key == 0) continue;
            while (at < kept && socketCounters_[at].key < key) ++at;
            if ((at < kept && socketCounters_[at].key == key) || (fresh > 0 && lastFresh == key)) continue;
            ++fresh;
            lastFresh = key;
        }
        if (kept + fresh > socketCounters_.capacity()) socketCounters_.reserve(kept + fresh);
        std::size_t at = 0;
        const platform::SocketOwner* lastOwner = nullptr;
        std::uint32_t lastOwnerRef = 0;
        for (const auto& s : dump_.sockets) {
            const std::uint64_t key = SocketKey(s);
            const bool counted = s.hasBytes && key != 0;
            // A dump of a changing table may list a socket twice; count it once.
            if (key != 0 && !counted && !seenThisDump_.insert(key).second) continue;
            const platform::SocketOwner* owner = s.inode != 0 ? sockets_->OwnerOf(s.inode) : nullptr;
            std::uint64_t dSent = 0;
            std::uint64_t dReceived = 0;
            SocketCounters* counters = nullptr;
            if (counted) {
                while (at < kept && socketCounters_[at].key < key) ++at;
                SocketCounters* c = nullptr;
                bool isNew = false;
                if (at < kept && socketCounters_[at].key == key) {
                    c = &socketCounters_[at];
                } else if (socketCounters_.size() > kept && socketCounters_.back().key == key) {
                    c = &socketCounters_.back();
                } else {
                    socketCounters_.push_back(SocketCounters{key});
                    c = &socketCounters_.back();
                    isNew = true;
                }
                if (!isNew && c->lastSeenPoll == tag) continue;
                if (c->lastSeenPoll != 0 || isNew) {
                    if (!isNew) {
                        dSent = s.bytesSent >= c->sent ? s.bytesSent - c->sent : 0;
                        dReceived = s.bytesReceived >= c->received ? s.bytesReceived - c->received : 0;
                    } else if (!firstPoll) {
                        // Opened since the previous poll: all of its traffic happened in this interval.
                        dSent = s.bytesSent;
                        dReceived = s.bytesReceived;
                    }
                    c->sent = s.bytesSent;
                    c->received = s.bytesReceived;
                    c->lastSeenPoll = tag;
                    if (owner != nullptr) {
                        // A table answers with one record per process: its sockets share it.
                        if (owner != lastOwner) lastOwnerRef = OwnerRef(*owner);
                        lastOwner = owner;
                        c->owner = lastOwnerRef;
                    }
                    counters = c;
                }
            }
            if (owner != nullptr) {
                Credit& credit = CreditTo(credits, *owner);
                credit.sent += dSent;
                credit.received += dReceived;
                if (!s.ipv6) ++credit.endpoints;
            } else if (counters != nullptr && counters->owner != 0 && (dSent > 0 || dReceived > 0)) {
                // Closed by its process, still draining: no endpoint of anyone's any more.
                Credit& credit = CreditTo(credits, *counters);
                credit.sent += dSent;
                credit.received += dReceived;
            }
        }
        std::inplace_merge(socketCounters_.begin(),
                           socketCounters_.begin() + static_cast<std::ptrdiff_t>(kept), socketCounters_.end(),
                           [](const SocketCounters& a, const SocketCounters& b) { return a.key < b.key; });
    }
    // Read after the dump: a socket destroyed before it is in this list only, one destroyed
    // since in both (its final counters then follow the dump's).
    CreditClosedLocked(credits);
    // A socket missing from one dump may be a dump race; forget it only after two polls.
    socketCounters_.erase(std::remove_if(socketCounters_.begin(), socketCounters_.end(),
                                         [tag](const SocketCounters& c) {
                                             return c.lastSeenPoll == 0 ||
                                                    static_cast<std::uint32_t>(tag - c.lastSeenPoll) >= 2;
                                         }),
                          socketCounters_.end());
    if (socketCounters_.capacity() > 2 * socketCounters_.size() + 1024) socketCounters_.shrink_to_fit();
    CompactOwnersLocked();
    // Only a large table is watched for shrinking between polls.
    tcpInUseAtPoll_ = 0;
    if (socketCounters_.size() >= kLargeTable) tcpInUseAtPoll_ = sockets_->TcpInUse().value_or(0);

    largestDump_ = std::max(largestDump_, dump_.sockets.size());
    if (seenThisDump_.bucket_count() > 4096) std::unordered_set<std::uint64_t>().swap(seenThisDump_);
    lastPollCpu_ = std::max<std::int64_t>(0, cpuClock_() - cpuBefore);
    ReleaseMemoryLocked(FullPollGap(Watched(clock_())));

    const std::int64_t now = clock_();
    lastPollTime_ = now;
    std::lock_guard lock(statsMutex_);
    for (auto& [pid, credit] : credits) {
        Entry& e = EntryFor(credit.owner, previousPoll);
        e.sentCounter += credit.sent;
        e.receivedCounter += credit.received;
        e.info.connections = credit.endpoints;
        if (credit.sent > 0 || credit.received > 0 || credit.endpoints > 0) e.lastActivity = now;
    }
    for (auto it = processStats_.begin(); it != processStats_.end();) {
        Entry& e = it->second;
        if (!credits.count(it->first)) {
            e.info.connections = 0;
            if (now - e.info.lastUpdate >= kRateStaleNs) {
                e.info.receiveRate = 0.0;
                e.info.sendRate = 0.0;
            }
        }
        // An hour without traffic or endpoints: the process is idle or gone, its totals stale.
        if ((now - e.lastActivity) / kNsPerMinute > 60 && e.info.connections == 0) {
            it = processStats_.erase(it);
            continue;
        }
        ++it;
    }
    for (auto& [pid, e] : processStats_) {
        const double seconds = static_cast<double>((now - e.lastRateTime) / 1'000'000) / 1000.0;
        if (seconds < 1.0) continue;
        e.info.sendRate = static_cast<double>(e.sentCounter - e.info.bytesSent) / seconds;
        e.info.receiveRate = static_cast<double>(e.receivedCounter - e.info.bytesReceived) / seconds;
        e.info.bytesSent = e.sentCounter;
        e.info.bytesReceived = e.receivedCounter;
        e.info.lastUpdate = now;
        e.lastRateTime = now;
    }
}

void NetworkProcessMonitor::ReleaseMemoryLocked(std::int64_t nextPollIn) {
    // Below kLargeTable sockets the poll's memory is small enough to keep for the next one; with
    // the next poll under a second away, giving it back would only cost page faults to take it
    // again (a large table's dump costs far more than that once polls are a second apart).
    constexpr std::int64_t kSoon = 1'000'000'000;
    if (largestDump_ < kLargeTable || nextPollIn < kSoon) return;
    // The dump is read again at the next full poll; between polls it would only hold memory.
    std::vector<platform::InetSocket>().swap(dump_.sockets);
    std::vector<platform::InetSocket>().swap(closed_);
    std::vector<std::uint64_t>().swap(inodes_);
    // The poll thread's allocator arena keeps freed pages unless asked to give them back.
    ::malloc_trim(0);
    largestDump_ = 0;
}

}  // namespace korvalis::hardware
