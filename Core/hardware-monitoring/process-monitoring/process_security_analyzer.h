// Security verdicts of processes. A quick assessment from a process's name and image path
// marks most processes "SAFE" at once; one that trips a heuristic becomes "CHECKING" and its
// image is analysed on a worker thread (package trust, byte entropy, parent and descriptor
// behaviour, a malware-hash registry look-up). The verdict ("SAFE" or "SUSPICIOUS") is cached
// per image file version (device, inode, size, modification time), so the same file under
// another name or path is not analysed again, and the analyses share a CPU-time budget.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/image_trust.h"
#include "platform/process_table.h"
#include "platform/resolver.h"
#include "process_info.h"

namespace korvalis::hardware {

struct AnalysisRequest {
    std::int32_t pid = 0;
    std::string name;
    std::string path;
    std::string reason;
};

// What the deep checks found about one image.
struct DeepAnalysis {
    bool amsiDetected = false;  // always false: no AMSI on this platform
    bool signatureValid = false;
    double entropy = 0.0;
    bool suspiciousBehavior = false;
    bool trustedCompany = false;
    std::string hash;
    int registryResult = -1;  // 0 listed, 1 not listed, -1 unknown
};

// "SUSPICIOUS" for a listed hash, an AMSI detection, entropy above 7.5 or two or more warning
// signs; "SAFE" otherwise.
std::string DecideVerdict(const DeepAnalysis& analysis);

// CPU time the deep checks may take: a bucket that fills at `perSecond` up to `burst`. A check
// starts while the bucket is not empty and its measured cost is taken out afterwards, so a costly
// one makes the next ones wait; nothing is skipped.
class AnalysisBudget {
  public:
    using Clock = std::chrono::steady_clock;
    AnalysisBudget(std::chrono::microseconds perSecond, std::chrono::microseconds burst,
                   Clock::time_point now);
    // When the next check may start: `now` or later.
    Clock::time_point ReadyAt(Clock::time_point now);
    void Spend(std::chrono::nanoseconds cost, Clock::time_point now);

  private:
    void Refill(Clock::time_point now);
    double perSecondNs_;
    double burstNs_;
    double tokensNs_;
    Clock::time_point last_;
};

// A map that keeps at most `capacity` entries, dropping the least recently used.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruCache {
  public:
    explicit LruCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    Value* Find(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }
    void Put(const Key& key, Value value) {
        if (Value* v = Find(key)) {
            *v = std::move(value);
            return;
        }
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
    }
    void Erase(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        order_.erase(it->second);
        index_.erase(it);
    }
    std::size_t Size() const { return index_.size(); }

  private:
    std::size_t capacity_;
    std::list<std::pair<Key, Value>> order_;  // most recently used first
    std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator, Hash> index_;
};

class ProcessSecurityAnalyzer {
  public:
    struct Options {
        std::unique_ptr<platform::ImageTrust> imageTrust;      // null: dpkg at "/"
        std::unique_ptr<platform::Resolver> resolver;          // null: the system resolver
        std::unique_ptr<platform::ProcessTable> processTable;  // null: /proc
        // CPU time of the deep checks: on average at most `budgetPerSecond` each second, at most
        // `budgetBurst` at once after a quiet spell.
        std::chrono::microseconds budgetPerSecond{20000};
        std::chrono::microseconds budgetBurst{500000};
        std::size_t maxVerdicts = 4096;  // image versions and paths remembered, each
        std::size_t maxQueued = 256;     // beyond it a request is refused and asked again later
    };

    struct Counters {
        std::uint64_t analysed = 0;   // deep checks run to a verdict
        std::uint64_t reused = 0;     // verdicts taken from the same image under another path
        std::uint64_t imageGone = 0;  // requests whose image and process were gone: no verdict
        std::uint64_t refused = 0;    // requests refused with the queue full
    };

    ProcessSecurityAnalyzer();
    explicit ProcessSecurityAnalyzer(Options options);
    ~ProcessSecurityAnalyzer();
    ProcessSecurityAnalyzer(const ProcessSecurityAnalyzer&) = delete;
    ProcessSecurityAnalyzer& operator=(const ProcessSecurityAnalyzer&) = delete;

    // Stops the worker: an analysis in progress ends at its next read; queued ones are dropped.
    void Stop();

    bool HasCachedVerdict(const std::string& path);
    std::string GetCachedVerdict(const std::string& path);
    // The cached verdict while the file is still the version that was analysed; a changed or
    // replaced file drops its verdict.
    std::optional<std::string> CachedVerdict(const std::string& path);

    // The verdict of the image file `path` names now, when that file version was analysed
    // under any path; remembered for `path` too.
    std::optional<std::string> KnownImageVerdict(const std::string& path);

    // False when the request was refused (the queue is full or the analyzer stopped): the next
    // assessment asks again. True when it is queued or already waiting.
    bool QueueAnalysis(std::int32_t pid, const std::string& name, const std::string& path,
                       const std::string& reason);

    // Runs the deep checks of one request on the calling thread.
    DeepAnalysis Analyze(const AnalysisRequest& request);

    // True once nothing is queued or being analysed (waits at most `timeout`).
    bool WaitIdle(std::chrono::milliseconds timeout);

    Counters GetCounters();
    std::size_t CachedVerdictCount();

  private:
    // One version of an image file.
    struct ImageKey {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtimeNs = 0;
        bool operator==(const ImageKey&) const = default;
    };
    struct ImageKeyHash {
        std::size_t operator()(const ImageKey& k) const;
    };
    static ImageKey KeyOf(const platform::FileIdentity& id);
    // A verdict kept for this file version, now also kept under |path|; the caller holds cacheMutex_.
    std::optional<std::string> ReuseImageVerdictLocked(const std::string& path,
                                                       const platform::FileIdentity& now);
    struct CachedEntry {
        std::optional<platform::FileIdentity> identity;
        std::string verdict;
    };

    void WorkerThread();
    // Records a verdict for `path` and, when known, for the image version `content` read.
    void Remember(const std::string& path, const std::optional<platform::FileIdentity>& pathIdentity,
                  const std::optional<platform::FileIdentity>& contentIdentity, const std::string& verdict);

    std::unique_ptr<platform::ImageTrust> imageTrust_;
    std::unique_ptr<platform::Resolver> resolver_;
    std::unique_ptr<platform::ProcessTable> processTable_;

    std::deque<AnalysisRequest> requestQueue_;
    std::unordered_set<std::string> pendingPaths_;
    std::size_t maxQueued_;
    LruCache<std::string, CachedEntry> verdictCache_;              // by path
    LruCache<ImageKey, std::string, ImageKeyHash> imageVerdicts_;  // by file version
    Counters counters_;
    AnalysisBudget budget_;  // the worker's alone
    std::mutex queueMutex_;
    std::mutex cacheMutex_;
    std::condition_variable queueCondition_;
    std::condition_variable idleCondition_;
    std::atomic<bool> stopRequested_{false};
    std::thread workerThread_;
};

// Sets `info.securityStatus` and, when a heuristic fires, `info.securityReason`. `analyzer`
// may be null.
void AssessProcessSecurity(ProcessInfo& info, ProcessSecurityAnalyzer* analyzer);

// The heuristics' pattern tests, case-insensitive like the patterns they stand for:
//   \.[a-zA-Z]{2,5}\.(exe|scr|bat|cmd|com|pif|msi|vbs|js|jar|dll)$
bool HasDoubleExtension(std::string_view name);
//   \.(pdf|doc|...|pptx)\.(exe|scr|bat|cmd|com|pif)$ ; gives the document extension as written.
std::optional<std::string> DisguisedDocumentExtension(std::string_view name);

// True when `path` lies under the system's own program folders (/usr, /bin, /sbin, /lib*) and
// is not a deleted file.
bool IsSystemImagePath(std::string_view path);

// This product's own programs (KorvalisService, KorvalisLHMService, KorvalisUpdater) in
// `programDir`, a regular file owned by root and writable by nobody else: trusted without a
// deeper look. IsOwnProgram checks the live program folder and the file itself.
bool IsOwnProgramImage(std::string_view path, const std::filesystem::path& programDir,
                       const platform::FileIdentity& file);
bool IsOwnProgram(const std::string& path);

// Deep checks.
bool AmsiAvailable();                        // false on this platform
bool ScanWithAmsi(const std::string& path);  // true = not detected; always true here
bool VerifySignature(const std::string& path, platform::ImageTrust& trust,
                     const std::atomic<bool>* cancel = nullptr);
// Shannon entropy in bits per byte over at most the first 64 MiB; 0 when unreadable or empty.
double CalculateFileEntropy(const std::string& path, const std::atomic<bool>* cancel = nullptr);
inline constexpr std::uint64_t kEntropyByteLimit = 64ull << 20;
bool CheckProcessBehavior(std::uint32_t pid, platform::ProcessTable& table);
bool CheckFileMetadata(const std::string& path);
std::string CalculateFileHash(const std::string& path, const std::atomic<bool>* cancel = nullptr);
// The DNS name asked for a SHA-256: the 64 digits do not fit one DNS label, so they are split
// into two labels of 32 in front of the registry's zone. Empty for anything but 64 hex digits.
std::string MalwareRegistryQueryName(const std::string& hash);
int QueryMalwareHashRegistry(const std::string& hash, platform::Resolver& resolver);

}  // namespace korvalis::hardware
