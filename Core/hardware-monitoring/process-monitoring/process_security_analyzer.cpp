/*
 * Decides whether a running process looks safe and computes a heavier verdict for suspicious
 * images on a background worker. AssessProcessSecurity runs on the caller's thread for each
 * process. It checks the process name and image path against fixed patterns, then stored verdicts.
 * If a pattern matches and no verdict is stored, it queues the image with ProcessSecurityAnalyzer
 * and marks the process "CHECKING". The worker drains that queue at a CPU rate set by
 * AnalysisBudget. It scores each image with signature, entropy, parent-shell, descriptor-count and
 * hash-registry checks. It stores the verdict per path and per file identity, so a copy or rename
 * of the same file reuses it.
 */
#include "process_security_analyzer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "Core/shared-utils/logger.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text_parse.h"
#include "platform/thread_name.h"

namespace korvalis::hardware {

namespace {

// DNS zone appended by MalwareRegistryQueryName to the two halves of a SHA-256 hex digest.
constexpr const char* kMalwareHashZone = "hash.cymru.com";
// Shannon entropy in bits per byte, so the scale tops out at 8; DecideVerdict treats anything
// above this as packed or encrypted content.
constexpr double kEntropyLimit = 7.5;

// Into a buffer the caller keeps between calls.
void ToLower(std::string_view in, std::string& out) {
    // assign reuses the capacity `out` already has, so a thread_local buffer allocates only when a
    // longer string arrives than any before.
    out.assign(in);
    platform::AsciiLowerInPlace(out);
}

using platform::EqualsNoCase;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The last dot-separated extension of `name` when it is one of `exts` (any case): its dot position.
template <std::size_t N>
std::optional<std::size_t> FinalExtension(std::string_view name,
                                          const std::array<std::string_view, N>& exts) {
    // Only the text after the last dot is tested: "a.exe.txt" yields "txt" and so no match.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    for (std::string_view e : exts) {
        if (EqualsNoCase(ext, e)) return dot;
    }
    return std::nullopt;
}

// Final extensions that can make a name with an earlier short extension count as a double
// extension.
constexpr std::array<std::string_view, 11> kDoubleExtFinal = {"exe", "scr", "bat", "cmd", "com", "pif",
                                                              "msi", "vbs", "js",  "jar", "dll"};
// Narrower than kDoubleExtFinal: only these endings are reported as a disguised document.
constexpr std::array<std::string_view, 6> kDisguiseFinal = {"exe", "scr", "bat", "cmd", "com", "pif"};
constexpr std::array<std::string_view, 17> kDocumentExts = {"pdf",  "doc", "docx", "xls", "xlsx", "jpg",
                                                            "jpeg", "png", "gif",  "txt", "mp3",  "mp4",
                                                            "avi",  "zip", "rar",  "ppt", "pptx"};

// Process names that belong to the system itself; running from anywhere else is impersonation.
constexpr std::array<std::string_view, 14> kSystemProcessNames = {"systemd",
                                                                  "init",
                                                                  "kthreadd",
                                                                  "systemd-journald",
                                                                  "systemd-logind",
                                                                  "systemd-udevd",
                                                                  "systemd-resolved",
                                                                  "dbus-daemon",
                                                                  "polkitd",
                                                                  "sshd",
                                                                  "cron",
                                                                  "login",
                                                                  "agetty",
                                                                  "cupsd"};

// Matched as substrings of the lowercased process name, so "mybot.exe" also hits "bot.exe".
constexpr std::array<std::string_view, 13> kKeywords = {
    "cryptolocker", "ransomware", "trojan",  "keylogger", "backdoor", "rootkit",  "virus",
    "malware",      "exploit",    "payload", "dropper",   "bot.exe",  "miner.exe"};

// CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCpuTime() {
    timespec ts{};
    // On failure the thread is charged zero CPU, so a broken clock never blocks the budget.
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Shells standing where a command interpreter parent is a warning sign.
constexpr std::array<std::string_view, 5> kShells = {"sh", "bash", "dash", "zsh", "pwsh"};

}  // namespace

// Example: "invoice.pdf.exe" finds "exe" at dot 11, walks back over "pdf" (3 letters) to the dot
// at 7, and returns true. "a.exe" reaches the start of the name without a second dot and returns
// false.
bool HasDoubleExtension(std::string_view name) {
    auto dot = FinalExtension(name, kDoubleExtFinal);
    // A dot at position 0 (".exe") leaves no room for an earlier extension.
    if (!dot || *dot == 0) return false;
    std::size_t i = *dot;
    std::size_t letters = 0;
    // Counts the letters immediately before the final dot; a digit or other character ends the
    // run.
    while (i > 0 && IsAsciiLetter(name[i - 1])) {
        --i;
        ++letters;
    }
    // The run must be 2 to 5 letters and preceded by a dot, so "setup.x.exe" (1 letter) and
    // "v1.2.exe" (digits) do not count.
    return i > 0 && name[i - 1] == '.' && letters >= 2 && letters <= 5;
}

// Example: "photo.jpg.scr" returns "jpg"; "photo.scr" has no second dot and returns nothing.
std::optional<std::string> DisguisedDocumentExtension(std::string_view name) {
    auto dot = FinalExtension(name, kDisguiseFinal);
    if (!dot || *dot == 0) return std::nullopt;
    std::string_view head = name.substr(0, *dot);
    std::size_t prev = head.rfind('.');
    if (prev == std::string_view::npos) return std::nullopt;
    std::string_view ext = head.substr(prev + 1);
    for (std::string_view e : kDocumentExts) {
        // The extension is returned as written, so "REPORT.PDF.exe" reports "PDF".
        if (EqualsNoCase(ext, e)) return std::string(ext);
    }
    return std::nullopt;
}

bool IsSystemImagePath(std::string_view path) {
    // The kernel appends " (deleted)" to the image link of a process whose file was removed, so
    // such an image is never treated as a system one.
    if (path.ends_with(" (deleted)")) return false;
    // Pure prefix test on the given string; a path with ".." segments is not resolved first.
    static constexpr std::string_view kSystemDirs[] = {"/usr/",   "/bin/",   "/sbin/",  "/lib/",
                                                       "/lib32/", "/lib64/", "/libx32/"};
    for (std::string_view dir : kSystemDirs) {
        if (path.starts_with(dir)) return true;
    }
    return false;
}

// All conditions must hold: an absolute path, a parent exactly equal to the normalized program
// directory, a filename from kOwnPrograms, root ownership, a regular file, and no group or other
// write bit.
bool IsOwnProgramImage(std::string_view path, const std::filesystem::path& programDir,
                       const platform::FileIdentity& file) {
    static constexpr std::string_view kOwnPrograms[] = {"KorvalisService", "KorvalisLHMService",
                                                        "KorvalisUpdater"};
    if (programDir.empty() || path.empty() || path.front() != '/') return false;
    const std::filesystem::path image(path);
    // Only programDir is normalized; the image path is compared as given, so
    // "/opt/k/../k/KorvalisService" never matches.
    if (image.parent_path() != programDir.lexically_normal()) return false;
    const std::string name = image.filename().string();
    if (std::find(std::begin(kOwnPrograms), std::end(kOwnPrograms), name) == std::end(kOwnPrograms))
        return false;
    // kTypeMask isolates the file-type bits and kRegular is the regular-file type;
    // kGroupOrOtherWrite rejects a binary that a non-owner could replace.
    constexpr std::uint32_t kTypeMask = 0170000, kRegular = 0100000, kGroupOrOtherWrite = 0022;
    return file.ownerUid == 0 && (file.mode & kTypeMask) == kRegular && (file.mode & kGroupOrOtherWrite) == 0;
}

bool IsOwnProgram(const std::string& path) {
    // Computed once, on the first call, and shared by all threads afterwards.
    static const std::filesystem::path programDir = platform::ProgramDir().lexically_normal();
    if (path.empty() || path.front() != '/') return false;
    // A leading '/' is already guaranteed here, so rfind always finds a slash and +1 lands on the
    // filename.
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (name.rfind("Korvalis", 0) != 0) return false;  // spare the stat for every other process
    // A path that cannot be stat'ed is never treated as an own program.
    auto file = platform::StatFileIdentity(path);
    return file && IsOwnProgramImage(path, programDir, *file);
}

// Sets info.securityStatus to "SAFE", to a stored verdict, or to "CHECKING" with
// info.securityReason filled. The first heuristic that matches supplies the reason.
void AssessProcessSecurity(ProcessInfo& info, ProcessSecurityAnalyzer* analyzer) {
    // Service hosts carry "unit: image path" lines instead of a path; examine the image.
    std::string_view examined = info.executablePath;
    // Example: "foo.service: /usr/lib/foo/bin\nbar.service: /opt/x" examines "/usr/lib/foo/bin". A
    // value with no ": ", or with a non-absolute path after it, is examined as an empty path.
    if (!examined.empty() && examined.front() != '/') {
        std::size_t sep = examined.find(": ");
        if (sep == std::string_view::npos) {
            examined = {};
        } else {
            examined = examined.substr(sep + 2);
            examined = examined.substr(0, examined.find('\n'));
            if (examined.empty() || examined.front() != '/') examined = {};
        }
    }
    // Run for every process at every rebuild: the scratch strings keep their storage.
    thread_local std::string examinedPath;
    // The trusted own-program check runs before any cached verdict, so those binaries are never
    // queued.
    examinedPath.assign(examined);
    if (IsOwnProgram(examinedPath)) {
        info.securityStatus = "SAFE";
        return;
    }

    thread_local std::string lowerPath;
    thread_local std::string lowerName;
    // Path and name tests below are case-insensitive because they use these lowercased copies.
    ToLower(examinedPath, lowerPath);
    ToLower(info.name, lowerName);

    // A stored verdict for this exact path and unchanged file wins over every heuristic.
    if (analyzer != nullptr && !examinedPath.empty()) {
        if (auto verdict = analyzer->CachedVerdict(examinedPath)) {
            info.securityStatus = *verdict;
            return;
        }
    }

    std::string reason;
    // The checks are ordered: double extension, disguised document, temporary, Downloads, Desktop
    // and Public folders, then system-name impersonation, and keywords last.
    if (HasDoubleExtension(info.name)) {
        // The .NET wording only changes the message; both branches come from the same
        // double-extension hit.
        reason = Contains(lowerName, ".net.exe")
                     ? "Suspicious .NET.EXE double extension - common malware pattern"
                     : "Double file extension detected - common malware disguise";
    } else if (auto doc = DisguisedDocumentExtension(info.name)) {
        reason = "Executable disguised as " + *doc + " file - likely malware";
    } else if (Contains(lowerPath, "/tmp/") || Contains(lowerPath, "/dev/shm/")) {
        reason = "Running from temporary folder - commonly used by malware";
    } else if (Contains(lowerPath, "/downloads/")) {
        reason = "Running from Downloads folder - potentially untrusted source";
    } else if (Contains(lowerPath, "/desktop/")) {
        reason = "Running from Desktop - unusual for legitimate programs";
    } else if (lowerPath.starts_with("/home/") && Contains(lowerPath, "/public/")) {
        reason = "Running from Public folder - potential security risk";
    } else {
        bool systemName = false;
        for (std::string_view n : kSystemProcessNames) {
            if (lowerName == n) systemName = true;
        }
        if (systemName) {
            // A system name with no image path to examine is accepted; nothing could be compared
            // against the system directories.
            if (examinedPath.empty()) {
                info.securityStatus = "SAFE";
                return;
            }
            if (!IsSystemImagePath(examinedPath))
                reason = "CRITICAL: System process running from non-system location!";
        }
        // Keywords are consulted only when the impersonation check produced no reason.
        if (reason.empty()) {
            for (std::string_view k : kKeywords) {
                if (Contains(lowerName, k)) {
                    reason = "Process name contains suspicious keyword: " + std::string(k);
                    break;
                }
            }
        }
    }

    if (reason.empty()) {
        info.securityStatus = "SAFE";
        return;
    }
    // Only a suspicious result reaches the analyzer; the file-identity lookup lets a renamed copy
    // of a judged file skip the queue.
    if (analyzer != nullptr && !examinedPath.empty()) {
        // The same file under a new name or path keeps the verdict it was given.
        if (auto verdict = analyzer->KnownImageVerdict(examinedPath)) {
            info.securityStatus = *verdict;
            return;
        }
        // The return value is ignored: a full or stopping queue still leaves the process
        // "CHECKING" with its reason, and a later call can queue it again.
        analyzer->QueueAnalysis(static_cast<std::int32_t>(info.pid), info.name, examinedPath, reason);
    }
    info.securityReason = std::move(reason);
    info.securityStatus = "CHECKING";
}

// Example: a valid signature, low entropy, no behavior flag, no AMSI hit but an untrusted company
// scores 1 and is "SAFE". Adding an invalid signature makes the score 2, which is "SUSPICIOUS".
std::string DecideVerdict(const DeepAnalysis& a) {
    // A hash the registry lists is malware whatever else holds.
    if (a.registryResult == 0) return "SUSPICIOUS";
    const bool highEntropy = a.entropy > kEntropyLimit;
    int score = 0;
    if (a.amsiDetected) ++score;
    if (!a.signatureValid) ++score;
    if (highEntropy) ++score;
    if (a.suspiciousBehavior) ++score;
    if (!a.trustedCompany) ++score;
    constexpr int kLimit = 5;
    // kLimit / 2 is integer division, giving 2. An AMSI hit or high entropy alone is enough for
    // "SUSPICIOUS" regardless of the score.
    const bool safe = !a.amsiDetected && !highEntropy && score < kLimit / 2;
    return safe ? "SAFE" : "SUSPICIOUS";
}

// ---------------------------------------------------------------------------------------------
// Deep checks

bool AmsiAvailable() { return false; }

bool ScanWithAmsi(const std::string& /*path*/) { return true; }

// The result is only the trust check's trusted flag; the cancel flag is passed on so a stop can
// cut a long check short.
bool VerifySignature(const std::string& path, platform::ImageTrust& trust, const std::atomic<bool>* cancel) {
    return trust.Check(path, cancel).trusted;
}

// Counts each byte value and returns H = -Σ p·log2(p). A file of one repeated byte gives 0, and an
// even spread over all 256 values gives 8.
double CalculateFileEntropy(const std::string& path, const std::atomic<bool>* cancel) {
    std::array<std::uint64_t, 256> counts{};
    std::uint64_t total = 0;
    // kEntropyByteLimit caps how much of a large file is read, so the result describes only its
    // leading bytes.
    platform::ReadFileBlocks(path, kEntropyByteLimit, [&](const unsigned char* data, std::size_t size) {
        // Returning false stops the read; the entropy then covers only the bytes counted so far.
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
        for (std::size_t i = 0; i < size; ++i) ++counts[data[i]];
        total += size;
        return true;
    });
    // An unreadable or empty file yields 0 rather than dividing by zero.
    if (total == 0) return 0.0;
    double entropy = 0.0;
    for (std::uint64_t c : counts) {
        if (c == 0) continue;
        const double p = static_cast<double>(c) / static_cast<double>(total);
        // Example: 4 bytes "aabb" give p = 0.5 twice, so H = 2 × 0.5 × 1 = 1 bit per byte.
        entropy -= p * std::log2(p);
    }
    return entropy;
}

// Suspicious when the parent's command name is a listed shell, or when the process holds more than
// 5000 open descriptors. A stat read failure gives false.
bool CheckProcessBehavior(std::uint32_t pid, platform::ProcessTable& table) {
    platform::PidStat st;
    if (table.ReadStat(pid, st) != platform::ProcReadStatus::Ok) return false;
    bool suspicious = false;
    // PPID 0 means no parent to inspect. Children started by this process itself are not flagged.
    if (st.ppid != 0 && st.ppid != static_cast<std::uint32_t>(::getpid())) {
        platform::PidStat parent;
        if (table.ReadStat(st.ppid, parent) == platform::ProcReadStatus::Ok) {
            std::string lower;
            ToLower(parent.comm, lower);
            // The comparison is exact on the lowercased comm, so "bash5" or "fish" do not match.
            for (std::string_view shell : kShells) {
                if (lower == shell) suspicious = true;
            }
        }
    }
    if (auto fds = table.CountOpenFds(pid)) {
        // Above 5000 flags the process; from 2001 to 5000 it is only logged.
        if (*fds > 5000) {
            KLOG(Sensors, Info, "[SECURITY API] Unusually high handle count: {}", *fds);
            suspicious = true;
        } else if (*fds > 2000) {
            KLOG(Sensors, Info, "[SECURITY API] Elevated handle count: {} (monitoring)", *fds);
        }
    }
    return suspicious;
}

// Logs for an existing file outside the system directories; the return value is false in each
// branch, so DecideVerdict always counts an untrusted company.
bool CheckFileMetadata(const std::string& path) {
    if (path.empty() || !platform::StatFileIdentity(path)) return false;
    // Executables here carry no company record; system images pass without a message.
    if (IsSystemImagePath(path)) return false;
    KLOG(Sensors, Info, "[SECURITY API] No version information found for: {}", path);
    return false;
}

std::string CalculateFileHash(const std::string& path, const std::atomic<bool>* cancel) {
    return platform::Sha256FileHex(path, cancel);
}

std::string MalwareRegistryQueryName(const std::string& hash) {
    // Anything other than 64 hex characters yields an empty name, which the caller reports as -1.
    if (hash.size() != 64) return {};
    for (char c : hash) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    }
    // Example: a digest D becomes "D[0..31].D[32..63].hash.cymru.com", splitting it into two
    // 32-character DNS labels.
    return hash.substr(0, 32) + "." + hash.substr(32) + "." + kMalwareHashZone;
}

// Returns 0 when the registry lists the hash, 1 when it does not, and -1 when unknown (bad input,
// failed lookup, other answers); DecideVerdict acts only on 0.
int QueryMalwareHashRegistry(const std::string& hash, platform::Resolver& resolver) {
    const std::string name = MalwareRegistryQueryName(hash);
    if (name.empty()) return -1;
    platform::DnsResult r = resolver.QueryA(name);
    switch (r.status) {
        case platform::DnsStatus::Answered:
            // Only the first address is compared, and only this exact address means listed.
            if (!r.addresses.empty() && r.addresses.front() == std::array<std::uint8_t, 4>{127, 0, 0, 2})
                return 0;
            return -1;
        // A nonexistent or rejected name is read as "not listed", not as an error.
        case platform::DnsStatus::NameNotFound:
        case platform::DnsStatus::InvalidName:
            return 1;
        default:
            return -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Budget

AnalysisBudget::AnalysisBudget(std::chrono::microseconds perSecond, std::chrono::microseconds burst,
                               Clock::time_point now)
    : perSecondNs_(static_cast<double>(std::chrono::nanoseconds(perSecond).count())),
      burstNs_(static_cast<double>(std::chrono::nanoseconds(burst).count())),
      tokensNs_(burstNs_),
      last_(now) {
    // A floor of 1 ns per second keeps ReadyAt from dividing by zero when the configured rate is
    // 0.
    if (perSecondNs_ < 1) perSecondNs_ = 1;
}

// Token bucket measured in nanoseconds of CPU: tokens grow by perSecondNs_ for each elapsed second
// and never exceed burstNs_.
void AnalysisBudget::Refill(Clock::time_point now) {
    // A clock reading at or before the last refill adds nothing and leaves last_ in place.
    if (now <= last_) return;
    const double elapsedS = std::chrono::duration<double>(now - last_).count();
    // Example: 2 ms per second, 10 ms burst, 4 ms left, 1.5 s elapsed: 4 + 1.5 × 2 = 7 ms of
    // tokens.
    tokensNs_ = std::min(burstNs_, tokensNs_ + elapsedS * perSecondNs_);
    last_ = now;
}

AnalysisBudget::Clock::time_point AnalysisBudget::ReadyAt(Clock::time_point now) {
    Refill(now);
    // Any positive balance, however small, lets one analysis start; its cost is charged afterwards
    // by Spend.
    if (tokensNs_ > 0) return now;
    // Until the bucket holds a little again: the debt paid plus one nanosecond.
    const double waitS = (1 - tokensNs_) / perSecondNs_;
    // Example: a balance of -500000 ns at 1000000 ns per second waits 0.500001 s.
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitS));
}

// Charges after the work, so the balance can go negative; that debt delays the next ReadyAt.
// Non-positive costs are ignored.
void AnalysisBudget::Spend(std::chrono::nanoseconds cost, Clock::time_point now) {
    Refill(now);
    if (cost.count() > 0) tokensNs_ -= static_cast<double>(cost.count());
}

// ---------------------------------------------------------------------------------------------
// Analyzer

std::size_t ProcessSecurityAnalyzer::ImageKeyHash::operator()(const ImageKey& k) const {
    // Folds device, size and mtime into the inode hash, so two files sharing an inode on different
    // devices, or one file rewritten in place, get different keys.
    std::size_t h = std::hash<std::uint64_t>{}(k.inode);
    auto mix = [&h](std::uint64_t v) {
        h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    };
    mix(k.device);
    mix(k.size);
    mix(static_cast<std::uint64_t>(k.mtimeNs));
    return h;
}

// Device, inode, size and modification time identify the file's content. Rewriting the file
// changes the key, while a hard link or rename keeps it.
ProcessSecurityAnalyzer::ImageKey ProcessSecurityAnalyzer::KeyOf(const platform::FileIdentity& id) {
    return ImageKey{id.device, id.inode, id.size, id.mtimeNs};
}

// Delegates with default Options, so every collaborator falls back to its platform default.
ProcessSecurityAnalyzer::ProcessSecurityAnalyzer() : ProcessSecurityAnalyzer(Options{}) {}

// Each injected collaborator left unset is replaced by the platform one. maxQueued is clamped to
// at least 1 so QueueAnalysis can ever accept work.
ProcessSecurityAnalyzer::ProcessSecurityAnalyzer(Options options)
    : imageTrust_(options.imageTrust ? std::move(options.imageTrust) : platform::CreateDpkgImageTrust()),
      resolver_(options.resolver ? std::move(options.resolver) : platform::CreateSystemResolver()),
      processTable_(options.processTable ? std::move(options.processTable)
                                         : platform::CreateProcfsProcessTable()),
      maxQueued_(std::max<std::size_t>(1, options.maxQueued)),
      verdictCache_(options.maxVerdicts),
      imageVerdicts_(options.maxVerdicts),
      budget_(options.budgetPerSecond, options.budgetBurst, std::chrono::steady_clock::now()) {
    // Started in the body, after every member is constructed, because the worker touches the
    // queue, caches and budget at once.
    workerThread_ = platform::NamedThread("kv-sec-analyzer", [this] { WorkerThread(); });
}

// Stop joins the worker first, so the clearing below never races with it.
ProcessSecurityAnalyzer::~ProcessSecurityAnalyzer() {
    Stop();
    std::lock_guard lock(queueMutex_);
    requestQueue_.clear();
    pendingPaths_.clear();
}

// Safe to call more than once: a second call finds the thread no longer joinable.
void ProcessSecurityAnalyzer::Stop() {
    {
        std::lock_guard lock(queueMutex_);
        // Set under queueMutex_ so a waiter cannot test its predicate and then sleep past this
        // change.
        stopRequested_.store(true);
    }
    // Wakes the worker from either of its waits and releases WaitIdle callers early.
    queueCondition_.notify_all();
    idleCondition_.notify_all();
    if (workerThread_.joinable()) workerThread_.join();
}

// Returns the stored verdict while the file at `path` still has the identity recorded with it. If
// the file changed, drops the entry and tries the verdict stored for the new content.
std::optional<std::string> ProcessSecurityAnalyzer::CachedVerdict(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::optional<platform::FileIdentity> identity;
    {
        std::lock_guard lock(cacheMutex_);
        CachedEntry* entry = verdictCache_.Find(path);
        if (entry == nullptr) return std::nullopt;
        identity = entry->identity;
    }
    // The stat runs without the lock so a slow filesystem does not block other cache users.
    const auto now = platform::StatFileIdentity(path);
    std::lock_guard lock(cacheMutex_);
    // Looked up again because the entry may have been evicted or erased while the lock was
    // released.
    CachedEntry* entry = verdictCache_.Find(path);
    if (entry == nullptr) return std::nullopt;
    // Equality includes both being empty: a path that could not be stat'ed when judged still
    // matches while it stays missing.
    if (now == identity) return entry->verdict;
    verdictCache_.Erase(path);  // another file now: its own verdict, if it has one
    // A file that is gone has no identity to look up, so no verdict.
    if (!now) return std::nullopt;
    return ReuseImageVerdictLocked(path, *now);
}

// Ignores the per-path cache and matches only by the file's current identity, so a copy under
// another name finds its verdict.
std::optional<std::string> ProcessSecurityAnalyzer::KnownImageVerdict(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const auto now = platform::StatFileIdentity(path);
    if (!now) return std::nullopt;
    std::lock_guard lock(cacheMutex_);
    return ReuseImageVerdictLocked(path, *now);
}

// Caller must hold cacheMutex_. On a hit, the verdict is also stored for this path so later
// CachedVerdict calls answer directly, and the reuse is counted.
std::optional<std::string> ProcessSecurityAnalyzer::ReuseImageVerdictLocked(
    const std::string& path, const platform::FileIdentity& now) {
    const std::string* known = imageVerdicts_.Find(KeyOf(now));
    if (known == nullptr) return std::nullopt;
    std::string verdict = *known;
    verdictCache_.Put(path, CachedEntry{now, verdict});
    ++counters_.reused;
    return verdict;
}

bool ProcessSecurityAnalyzer::HasCachedVerdict(const std::string& path) {
    return CachedVerdict(path).has_value();
}

// A path without a stored verdict reads as "SAFE".
std::string ProcessSecurityAnalyzer::GetCachedVerdict(const std::string& path) {
    return CachedVerdict(path).value_or("SAFE");
}

ProcessSecurityAnalyzer::Counters ProcessSecurityAnalyzer::GetCounters() {
    std::lock_guard lock(cacheMutex_);
    return counters_;
}

// Counts verdicts by file identity, not the per-path entries.
std::size_t ProcessSecurityAnalyzer::CachedVerdictCount() {
    std::lock_guard lock(cacheMutex_);
    return imageVerdicts_.Size();
}

// True when the path is now queued, already pending, or already judged; false for an empty path,
// after Stop, or when the queue is full.
bool ProcessSecurityAnalyzer::QueueAnalysis(std::int32_t pid, const std::string& name,
                                            const std::string& path, const std::string& reason) {
    if (path.empty()) return false;
    {
        std::lock_guard lock(queueMutex_);
        if (stopRequested_.load()) return false;
        if (pendingPaths_.count(path)) return true;
        // Lock order is queueMutex_ then cacheMutex_; no code here takes them the other way round.
        std::lock_guard cacheLock(cacheMutex_);
        if (verdictCache_.Find(path) != nullptr) return true;  // judged: CachedVerdict answers
        if (requestQueue_.size() >= maxQueued_) {
            // Warns only on the first refusal ever; later refusals are only counted.
            if (counters_.refused++ == 0)
                KLOG(Sensors, Warn, "[SECURITY API] Analysis queue full ({}): new requests wait for room",
                     maxQueued_);
            return false;
        }
        // pendingPaths_ keeps one request per path until the worker finishes with it.
        pendingPaths_.insert(path);
        requestQueue_.push_back(AnalysisRequest{pid, name, path, reason});
    }
    queueCondition_.notify_one();
    return true;
}

// Runs every check and fills a DeepAnalysis. The content checks read the process's image link when
// the recorded path no longer exists.
DeepAnalysis ProcessSecurityAnalyzer::Analyze(const AnalysisRequest& request) {
    DeepAnalysis a;
    // A deleted image, or one whose name lost bytes on its way to UTF-8, is still readable
    // through the process while it runs.
    std::string content = request.path;
    // A pid of 0 or less has no process link to fall back on.
    if (!platform::StatFileIdentity(content) && request.pid > 0) {
        content = "/proc/" + std::to_string(request.pid) + "/exe";
    }
    a.amsiDetected = !ScanWithAmsi(content);
    // Signature and metadata are checked on the recorded path; the AMSI scan, entropy and hash use
    // the readable content.
    a.signatureValid = VerifySignature(request.path, *imageTrust_, &stopRequested_);
    a.entropy = CalculateFileEntropy(content, &stopRequested_);
    a.suspiciousBehavior =
        request.pid > 0 && CheckProcessBehavior(static_cast<std::uint32_t>(request.pid), *processTable_);
    a.trustedCompany = CheckFileMetadata(request.path);
    a.hash = CalculateFileHash(content, &stopRequested_);
    // The registry is queried only when a hash was produced, leaving registryResult at its default
    // otherwise.
    if (!a.hash.empty()) a.registryResult = QueryMalwareHashRegistry(a.hash, *resolver_);
    return a;
}

// True once no path is pending or the analyzer is stopping; false if the timeout ran out first.
bool ProcessSecurityAnalyzer::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queueMutex_);
    return idleCondition_.wait_for(lock, timeout,
                                   [this] { return pendingPaths_.empty() || stopRequested_.load(); });
}

// pathIdentity is stored with the path entry so CachedVerdict can tell when the file changes.
// contentIdentity keys the reuse table and may come from the process link when the path is gone.
void ProcessSecurityAnalyzer::Remember(const std::string& path,
                                       const std::optional<platform::FileIdentity>& pathIdentity,
                                       const std::optional<platform::FileIdentity>& contentIdentity,
                                       const std::string& verdict) {
    std::lock_guard lock(cacheMutex_);
    verdictCache_.Put(path, CachedEntry{pathIdentity, verdict});
    if (contentIdentity) imageVerdicts_.Put(KeyOf(*contentIdentity), verdict);
}

void ProcessSecurityAnalyzer::WorkerThread() {
    // Static, so the note is logged once per process however many analyzers start workers.
    static std::once_flag amsiNote;
    std::call_once(amsiNote, [] {
        if (!AmsiAvailable())
            KLOG(Sensors, Info, "[SECURITY API] AMSI is not available: scans count as not detected");
    });
    for (;;) {
        AnalysisRequest request;
        {
            std::unique_lock lock(queueMutex_);
            // Sleeps until there is work or a stop.
            queueCondition_.wait(lock, [this] { return stopRequested_.load() || !requestQueue_.empty(); });
            if (stopRequested_.load()) return;
            // Over budget: the requests stay queued until the bucket has filled again.
            const auto ready = budget_.ReadyAt(std::chrono::steady_clock::now());
            // wait_until returns the predicate, so true means Stop was called during the budget
            // wait; false means the budget is ready again.
            if (queueCondition_.wait_until(lock, ready, [this] { return stopRequested_.load(); })) return;
            // Only this thread pops, so the front element seen before the budget wait is still
            // there.
            request = std::move(requestQueue_.front());
            requestQueue_.pop_front();
        }
        // Only this thread's CPU is charged, so time spent blocked on disk or DNS does not use
        // budget.
        const auto cpuBefore = ThreadCpuTime();
        std::optional<platform::FileIdentity> identity = platform::StatFileIdentity(request.path);
        std::optional<platform::FileIdentity> contentIdentity = identity;
        // Falls back to the process image link when the path is missing, so a deleted but running
        // image can still be judged.
        if (!contentIdentity && request.pid > 0)
            contentIdentity = platform::StatFileIdentity("/proc/" + std::to_string(request.pid) + "/exe");
        std::string verdict;
        bool gone = false;
        platform::PidStat st;
        // With no file to read and no live process, the request is dropped as gone and nothing is
        // stored.
        if (!contentIdentity &&
            (request.pid <= 0 || processTable_->ReadStat(static_cast<std::uint32_t>(request.pid), st) !=
                                     platform::ProcReadStatus::Ok)) {
            // Neither the file nor its process is there any more: nothing to judge.
            gone = true;
        } else if (auto known = KnownImageVerdict(request.path); known && identity) {
            verdict = *known;  // judged under another name while this request waited
        } else {
            // A thrown check leaves verdict empty: nothing is stored, and the path can be queued
            // again later.
            try {
                verdict = DecideVerdict(Analyze(request));
            } catch (const std::exception& e) {
                KLOG(Sensors, Error, "[SECURITY API] Analysis of {} failed: {}", request.path, e.what());
            }
            // Returning here skips the budget charge and pending cleanup; that is harmless only
            // because the thread is ending.
            if (stopRequested_.load()) return;  // cut short: not a verdict
            if (!verdict.empty()) {
                // The counter is bumped under its own lock because counters_ is guarded by
                // cacheMutex_.
                Remember(request.path, identity, contentIdentity, verdict);
                std::lock_guard lock(cacheMutex_);
                ++counters_.analysed;
            }
        }
        if (gone) {
            std::lock_guard lock(cacheMutex_);
            ++counters_.imageGone;
        }
        // Charged on every path out of the loop, including gone and failed requests, so the rate
        // covers all of the work done.
        budget_.Spend(ThreadCpuTime() - cpuBefore, std::chrono::steady_clock::now());
        {
            std::lock_guard lock(queueMutex_);
            // Erased after the verdict is stored, so a QueueAnalysis arriving in between sees the
            // verdict instead of queueing again.
            pendingPaths_.erase(request.path);
        }
        idleCondition_.notify_all();
    }
}

}  // namespace korvalis::hardware
