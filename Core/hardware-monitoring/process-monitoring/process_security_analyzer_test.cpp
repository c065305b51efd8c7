/*
 * Exercises the process security checks at three levels: the pure heuristics and rules (name and
 * path patterns, own-program trust, the verdict table, the check budget), the single deep checks
 * (file entropy, process behaviour, hash registry lookups), and the background
 * ProcessSecurityAnalyzer. Analyzer tests build it through AnalyzerFixture with fake image trust,
 * a fake resolver and a fake process table. They then call AssessProcessSecurity, which returns
 * the heuristic status at once and leaves a flagged image CHECKING while its deep analysis is
 * queued. WaitIdle is the sync point before a verdict is read back, and the fake resolver's query
 * list counts how many analyses reached the registry.
 */
#include "process_security_analyzer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>

#include "platform/fake/fake_process_table.h"
#include "platform/fake/fake_resolver.h"
#include "platform/sha256.h"

namespace korvalis::hardware {
namespace {

using platform::DnsResult;
using platform::DnsStatus;

// With a null analyzer only the heuristics act: a flagged record keeps CHECKING with the reason
// the test expects, and an unflagged one stays SAFE. Rows show that matching ignores case, that a
// trailing " (deleted)" still counts as the folder it names, and that an empty path leaves a
// system name such as sshd SAFE. For "unit: path" records only the image after the unit is judged,
// and a record with no path after the unit stays SAFE.
TEST(SecurityHeuristics, VerdictTable) {
    struct Case {
        const char* name;
        const char* path;
        const char* status;
        const char* reason;
    } cases[] = {
        {"bash", "/usr/bin/bash", "SAFE", ""},
        {"report.pdf.exe", "/opt/x/report.pdf.exe", "CHECKING",
         "Double file extension detected - common malware disguise"},
        {"Invoice.PDF.EXE", "", "CHECKING", "Double file extension detected - common malware disguise"},
        {"tool.net.exe", "/opt/tool.net.exe", "CHECKING",
         "Suspicious .NET.EXE double extension - common malware pattern"},
        {"song.mp3.exe", "/opt/song.mp3.exe", "CHECKING",
         "Executable disguised as mp3 file - likely malware"},
        {"clip.MP4.scr", "/opt/clip", "CHECKING", "Executable disguised as MP4 file - likely malware"},
        {"x", "/tmp/.hidden/x", "CHECKING", "Running from temporary folder - commonly used by malware"},
        {"x", "/var/tmp/x", "CHECKING", "Running from temporary folder - commonly used by malware"},
        {"x", "/dev/shm/x", "CHECKING", "Running from temporary folder - commonly used by malware"},
        {"x", "/tmp/x (deleted)", "CHECKING", "Running from temporary folder - commonly used by malware"},
        {"setup", "/home/ann/Downloads/setup", "CHECKING",
         "Running from Downloads folder - potentially untrusted source"},
        {"game", "/home/ann/Desktop/game", "CHECKING",
         "Running from Desktop - unusual for legitimate programs"},
        {"share", "/home/ann/Public/share", "CHECKING",
         "Running from Public folder - potential security risk"},
        {"sshd", "", "SAFE", ""},  // another user's process: no path to judge
        {"sshd", "/usr/sbin/sshd", "SAFE", ""},
        {"systemd", "/usr/lib/systemd/systemd (deleted)", "CHECKING",
         "CRITICAL: System process running from non-system location!"},
        {"sshd", "/home/ann/.cache/sshd", "CHECKING",
         "CRITICAL: System process running from non-system location!"},
        {"clamav-antivirus", "/usr/bin/clamav-antivirus", "CHECKING",
         "Process name contains suspicious keyword: virus"},
        {"coinminer.exe", "/opt/coinminer.exe", "CHECKING",
         "Process name contains suspicious keyword: miner.exe"},
        // Service-host paths: the image after "unit: " is what is judged.
        {"python3 (evil.service)", "evil.service: /tmp/py/python3", "CHECKING",
         "Running from temporary folder - commonly used by malware"},
        {"python3 (ok.service)", "ok.service: /usr/bin/python3.11", "SAFE", ""},
        {"python3 (ok.service)",
         "Services: ok.service\n(Unable to retrieve service paths - may require admin rights)", "SAFE", ""},
    };
    // Name and path are both printed on failure because several rows share a name (x, sshd,
    // python3).
    for (const auto& c : cases) {
        ProcessInfo info;
        info.name = c.name;
        info.executablePath = c.path;
        AssessProcessSecurity(info, nullptr);
        EXPECT_EQ(info.securityStatus, c.status) << c.name << " " << c.path;
        EXPECT_EQ(info.securityReason, c.reason) << c.name << " " << c.path;
    }
}

// The table expects trust only for an image directly inside the program folder, under one of the
// three listed names, owned by root, a regular file, and not writable by group or others. The
// modes are ordinary st_mode values: 0100755 is a regular file with rwxr-xr-x.
TEST(SecurityHeuristics, OwnProgramsAreTrusted) {
    const std::filesystem::path dir = "/opt/korvalis/bin";
    platform::FileIdentity rootOwned;
    rootOwned.ownerUid = 0;
    rootOwned.mode = 0100755;
    platform::FileIdentity userOwned = rootOwned;
    userOwned.ownerUid = 1000;
    platform::FileIdentity groupWritable = rootOwned;
    groupWritable.mode = 0100775;
    platform::FileIdentity worldWritable = rootOwned;
    worldWritable.mode = 0100757;
    // 0100775 adds group write, 0100757 adds write for others, and 0040755 is a directory rather
    // than a regular file; each must lose the trust.
    platform::FileIdentity notAFile = rootOwned;
    notAFile.mode = 0040755;
    struct Case {
        const char* path;
        const platform::FileIdentity* file;
        bool trusted;
    } cases[] = {
        {"/opt/korvalis/bin/KorvalisService", &rootOwned, true},
        {"/opt/korvalis/bin/KorvalisLHMService", &rootOwned, true},
        {"/opt/korvalis/bin/KorvalisUpdater", &rootOwned, true},
        {"/opt/korvalis/bin/KorvalisService", &userOwned, false},  // anyone could have replaced it
        {"/opt/korvalis/bin/KorvalisService", &groupWritable, false},
        {"/opt/korvalis/bin/KorvalisService", &worldWritable, false},
        {"/opt/korvalis/bin/KorvalisService", &notAFile, false},
        {"/tmp/KorvalisService", &rootOwned, false},  // the name alone is not enough
        {"/opt/korvalis/bin/sub/KorvalisService", &rootOwned, false},
        {"/opt/korvalis/bin/KorvalisServiceX", &rootOwned, false},
        {"/opt/korvalis/bin/bash", &rootOwned, false},
        {"KorvalisService", &rootOwned, false},
        {"", &rootOwned, false},
    };
    // The refused rows cover a copy elsewhere, a subfolder, a longer name, another program in the
    // folder, a bare name and an empty path.
    for (const auto& c : cases) EXPECT_EQ(IsOwnProgramImage(c.path, dir, *c.file), c.trusted) << c.path;
    // With no program folder known, even a root-owned image of the right name is not trusted.
    EXPECT_FALSE(IsOwnProgramImage("/opt/korvalis/bin/KorvalisService", "", rootOwned));

    // Outside the program folder the usual heuristics still judge a program of that name.
    ProcessInfo info;
    info.name = "KorvalisService";
    info.executablePath = "/tmp/x/KorvalisService";
    AssessProcessSecurity(info, nullptr);
    // "/tmp/x/" meets the temporary-folder rule, so the heuristic status stands even for the
    // program's own name.
    EXPECT_EQ(info.securityStatus, "CHECKING");
}

// HasDoubleExtension and DisguisedDocumentExtension must agree with these regular expressions on
// every edge name. For example, in a.abcdef.exe no dot comes directly before 2 to 5 letters that
// end at ".exe", so both answers are no. In a.b1.exe the digit breaks the letter run.
TEST(SecurityHeuristics, PatternTestsMatchTheRegularExpressions) {
    const std::regex doubleExt(R"(\.[a-zA-Z]{2,5}\.(exe|scr|bat|cmd|com|pif|msi|vbs|js|jar|dll)$)",
                               std::regex::ECMAScript | std::regex::icase);
    const std::regex disguise(
        R"(\.(pdf|doc|docx|xls|xlsx|jpg|jpeg|png|gif|txt|mp3|mp4|avi|zip|rar|ppt|pptx)\.(exe|scr|bat|cmd|com|pif)$)",
        std::regex::ECMAScript | std::regex::icase);
    const char* names[] = {"a.pdf.exe",  "a.PDF.EXE",  "a.mp3.exe",    "a.mp4.scr",
                           "a.docx.com", "a.xlsx.pif", "a.abcdef.exe", "a.ab.exe",
                           "a.a.exe",    ".pdf.exe",   "pdf.exe",      "a.b1.exe",
                           "a.tar.gz",   "a.exe",      "a..exe",       "a.pdf.exe.txt",
                           "a.zip.jar",  "a.zip.JS",   "x.y.pdf.bat",  "a.xpdf.exe",
                           "a.pdf.exex", "a.pptx.cmd", "a.jpeg.dll",   "",
                           ".",          "a.pdf.",     "name.pdf exe", "a.pdf.msi",
                           "a.mp3.vbs",  "a.PnG.Com"};
    for (const char* n : names) {
        EXPECT_EQ(HasDoubleExtension(n), std::regex_search(n, doubleExt)) << n;
        std::cmatch m;
        const bool rx = std::regex_search(n, m, disguise);
        auto ext = DisguisedDocumentExtension(n);
        // ASSERT rather than EXPECT, because the next lines dereference ext and must not run when
        // it is empty.
        ASSERT_EQ(ext.has_value(), rx) << n;
        if (rx) {
            // The returned extension keeps the name's own case, the regex's first group: "PnG" for
            // a.PnG.Com.
            EXPECT_EQ(*ext, m[1].str()) << n;
        }
    }
}

// registry is -1 for unknown, 0 for listed and 1 for not listed, as the registry test maps
// answers. The rows fix these outcomes: two signs, such as unsigned plus unknown company, give
// SUSPICIOUS; the missing company record alone does not; a listing decides by itself; and entropy
// counts only above 7.5.
TEST(SecurityVerdict, DecisionTable) {
    struct Case {
        bool signature;
        double entropy;
        bool behaviour;
        bool company;
        int registry;
        const char* verdict;
    } cases[] = {
        {true, 5.0, false, false, -1, "SAFE"},         // only the missing company record
        {false, 5.0, false, false, -1, "SUSPICIOUS"},  // unsigned and unknown company: 2 signs
        {false, 5.0, false, false, 1, "SUSPICIOUS"},   // "not listed" does not relax the limit
        {true, 5.0, false, true, 0, "SUSPICIOUS"},     // listed: suspicious whatever else holds
        {true, 7.6, false, true, 1, "SUSPICIOUS"},     // packed or encrypted image
        {true, 7.5, false, true, 1, "SAFE"},           // 7.5 itself is not above the limit
        {true, 5.0, true, false, -1, "SUSPICIOUS"},    // shell parent plus unknown company
        {true, 0.0, false, true, -1, "SAFE"},
    };
    for (const auto& c : cases) {
        DeepAnalysis a;
        a.signatureValid = c.signature;
        a.entropy = c.entropy;
        a.suspiciousBehavior = c.behaviour;
        a.trustedCompany = c.company;
        a.registryResult = c.registry;
        EXPECT_EQ(DecideVerdict(a), c.verdict)
            << c.signature << " " << c.entropy << " " << c.behaviour << " " << c.company << " " << c.registry;
    }
}

// Each instance owns a fresh folder under the system temp directory, named from the process id and
// a counter, so tests in one run and concurrent runs do not share files. The destructor removes
// the folder with everything in it.
class TempDir {
  public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("korvalis_sec_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    // Shared by all instances, so each TempDir in this process gets a different suffix.
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

TEST(SecurityChecks, EntropyUses64BitCountersAndACap) {
    TempDir dir;
    const auto zeros = dir.path() / "zeros";
    // 100000 zero bytes are one symbol with probability 1, which gives 0 bits.
    std::ofstream(zeros, std::ios::binary) << std::string(100000, '\0');
    EXPECT_DOUBLE_EQ(CalculateFileEntropy(zeros.string()), 0.0);

    const auto uniform = dir.path() / "uniform";
    {
        std::ofstream out(uniform, std::ios::binary);
        // 400 rounds of all 256 byte values give each value probability 1/256, so the entropy is
        // -256 × (1/256) × log2(1/256) = 8 bits per byte.
        for (int r = 0; r < 400; ++r) {
            for (int b = 0; b < 256; ++b) out.put(static_cast<char>(b));
        }
    }
    EXPECT_NEAR(CalculateFileEntropy(uniform.string()), 8.0, 1e-9);
    // A file that cannot be opened and a zero-length file both yield 0.
    EXPECT_EQ(CalculateFileEntropy((dir.path() / "missing").string()), 0.0);
    const auto empty = dir.path() / "empty";
    std::ofstream(empty).close();
    EXPECT_EQ(CalculateFileEntropy(empty.string()), 0.0);

    // 64 MiB of zeros (sparse) followed by random bytes: only the first 64 MiB are examined.
    const auto big = dir.path() / "big";
    {
        std::ofstream out(big, std::ios::binary);
        // Seeking past the end before writing leaves a hole of kEntropyByteLimit bytes that reads
        // back as zeros, so the random bytes start exactly at the limit. A result of 0 shows that
        // reading stopped there.
        out.seekp(static_cast<std::streamoff>(kEntropyByteLimit));
        // Fixed seed, so the bytes after the hole are the same in every run.
        std::mt19937 rng(7);
        for (int i = 0; i < 65536; ++i) out.put(static_cast<char>(rng()));
    }
    EXPECT_DOUBLE_EQ(CalculateFileEntropy(big.string()), 0.0);
}

TEST(SecurityChecks, ProcessBehaviour) {
    platform::FakeProcessTable table;
    table.Set(platform::MakeFakeProcess(10, 1, "bash"));
    auto child = platform::MakeFakeProcess(11, 10, "nc");
    child.fdCount = 10;
    table.Set(child);
    auto plain = platform::MakeFakeProcess(12, 1, "daemon");
    plain.fdCount = 3000;  // elevated: noted, not held against it
    table.Set(plain);
    auto leaky = platform::MakeFakeProcess(13, 1, "leaky");
    leaky.fdCount = 6000;
    table.Set(leaky);
    // Its parent is this test process, which the table also names sh. The shell-parent rule would
    // fire here unless children of the running process are excepted.
    auto ours = platform::MakeFakeProcess(14, static_cast<std::uint32_t>(::getpid()), "helper");
    table.Set(ours);
    table.Set(platform::MakeFakeProcess(static_cast<std::uint32_t>(::getpid()), 1, "sh"));
    EXPECT_TRUE(CheckProcessBehavior(11, table));  // started from a shell
    EXPECT_FALSE(CheckProcessBehavior(12, table));
    EXPECT_TRUE(CheckProcessBehavior(13, table));   // over 5,000 descriptors
    EXPECT_FALSE(CheckProcessBehavior(14, table));  // our own child
    // A pid missing from the table is judged harmless rather than suspicious.
    EXPECT_FALSE(CheckProcessBehavior(99, table));  // gone
}

TEST(SecurityChecks, HashRegistryLookups) {
    const std::string hash = platform::Sha256Hex("abc");
    const std::string name = MalwareRegistryQueryName(hash);
    // A SHA-256 hex digest has 64 characters, more than the 63 a DNS label may hold. The query
    // name therefore splits it into two 32-character labels in front of the registry's zone.
    EXPECT_EQ(name, hash.substr(0, 32) + "." + hash.substr(32) + ".hash.cymru.com");
    EXPECT_TRUE(platform::IsValidDnsName(name));
    // Input that is not 64 hex digits, whether too short or containing 'g', yields an empty name.
    EXPECT_EQ(MalwareRegistryQueryName("abc"), "");
    EXPECT_EQ(MalwareRegistryQueryName(std::string(64, 'g')), "");

    platform::FakeResolver resolver;
    struct Case {
        DnsResult answer;
        int expected;
    } cases[] = {
        {{DnsStatus::Answered, {{127, 0, 0, 2}}, ""}, 0},
        {{DnsStatus::Answered, {{127, 0, 0, 3}}, ""}, -1},
        {{DnsStatus::Answered, {}, ""}, -1},
        {{DnsStatus::NameNotFound, {}, ""}, 1},
        {{DnsStatus::InvalidName, {}, ""}, 1},
        {{DnsStatus::Failed, {}, "timeout"}, -1},
        {{DnsStatus::Refused, {}, "outside traffic disabled"}, -1},
    };
    for (const auto& c : cases) {
        // SetAnswer replaces the answer for the same name, so each call sees only its own case.
        resolver.SetAnswer(name, c.answer);
        EXPECT_EQ(QueryMalwareHashRegistry(hash, resolver), c.expected);
    }
    EXPECT_EQ(QueryMalwareHashRegistry("", resolver), -1);
    // Seven queries for seven cases show that the empty hash returned -1 without asking.
    EXPECT_EQ(resolver.Queries().size(), std::size(cases));  // no query for an empty hash

    // The live resolver with the gate closed never sends the query.
    ::unsetenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC");
    auto live = platform::CreateSystemResolver(std::chrono::milliseconds(200));
    EXPECT_EQ(QueryMalwareHashRegistry(hash, *live), -1);
    EXPECT_EQ(live->QueryA(name).status, DnsStatus::Refused);
}

// Image trust answering from a fixed set of trusted paths.
class FixedTrust final : public platform::ImageTrust {
  public:
    explicit FixedTrust(std::set<std::string> trusted) : trusted_(std::move(trusted)) {}
    // The path must match exactly: another spelling of the same file is not trusted.
    platform::ImageTrustResult Check(const std::string& path, const std::atomic<bool>*) override {
        platform::ImageTrustResult r;
        r.trusted = trusted_.count(path) > 0;
        // A signer is reported only for trusted paths; an untrusted result keeps the default
        // fields.
        if (r.trusted) r.signer = "pkg";
        return r;
    }

  private:
    std::set<std::string> trusted_;
};

// Image trust that holds every check until it is opened, so a test knows what the worker does.
class GatedTrust final : public platform::ImageTrust {
  public:
    // Counts the entry and wakes WaitEntered, then blocks until Open or until cancellation. The
    // cancel flag is an atomic that never signals changed_, so the 50 ms timed wait is what lets a
    // cancel be noticed and Stop end a blocked check.
    platform::ImageTrustResult Check(const std::string&, const std::atomic<bool>* cancel) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        while (!open_ && !(cancel != nullptr && cancel->load()))
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        // A default result, so every gated image comes back untrusted.
        return {};
    }
    bool WaitEntered(int n) {
        std::unique_lock lock(mutex_);
        // Gives up after 30 s and returns false, so a stuck worker fails the test instead of
        // hanging it.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= n; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // Wakes checks already waiting; checks that enter later see open_ and return at once.
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_, like open_.
    int entered_ = 0;
    bool open_ = false;
};

struct AnalyzerFixture : ::testing::Test {
    using Tune = std::function<void(ProcessSecurityAnalyzer::Options&)>;
    // Builds a fresh analyzer; every analyzer test calls it before anything else uses analyzer or
    // resolver.
    void Make(std::set<std::string> trusted, const Tune& tune = {}) {
        ProcessSecurityAnalyzer::Options options;
        options.imageTrust = std::make_unique<FixedTrust>(std::move(trusted));
        auto fakeResolver = std::make_unique<platform::FakeResolver>();
        // The raw pointer stays valid while the analyzer owns the resolver; tests use it to plant
        // answers and count queries.
        resolver = fakeResolver.get();
        // Names without a planted answer are refused, so registry lookups give -1 unless a test
        // says otherwise.
        resolver->SetFallback({DnsStatus::Refused, {}, "outside traffic disabled"});
        options.resolver = std::move(fakeResolver);
        options.processTable = std::make_unique<platform::FakeProcessTable>();
        // Runs after the defaults, so a test may replace any option, including the trust or the
        // process table.
        if (tune) tune(options);
        analyzer = std::make_unique<ProcessSecurityAnalyzer>(std::move(options));
    }
    ProcessInfo Assess(const std::string& name, const std::string& path) {
        ProcessInfo info;
        info.pid = 0;  // no live process behind these records
        info.name = name;
        info.executablePath = path;
        AssessProcessSecurity(info, analyzer.get());
        return info;
    }
    // A file under a temporary folder, which the heuristics send to the deep checks.
    std::string Program(const std::string& name, const std::string& content) {
        // Created on demand, so repeated Program calls share one folder.
        const auto tmp = dir.path() / "tmp";
        std::filesystem::create_directories(tmp);
        const auto p = tmp / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // Declared before analyzer, so members are destroyed in reverse order and the analyzer goes
    // before the folder its workers read.
    TempDir dir;
    platform::FakeResolver* resolver = nullptr;
    std::unique_ptr<ProcessSecurityAnalyzer> analyzer;
};

TEST_F(AnalyzerFixture, VerdictIsCachedPerFileVersion) {
    const auto downloads = dir.path() / "Downloads";
    std::filesystem::create_directories(downloads);
    const std::string tool = (downloads / "tool").string();
    std::ofstream(tool) << "#!/bin/sh\necho hello\n";
    // The trusted image has a valid signature, an unknown company and a refused lookup (-1). That
    // matches the first row of the verdict table, SAFE.
    Make({tool});  // packaged: only the unknown company counts against it

    ProcessInfo first = Assess("tool", tool);
    // The first assessment only queues the analysis; the heuristic status is what the caller sees.
    EXPECT_EQ(first.securityStatus, "CHECKING");
    ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(10)));
    EXPECT_TRUE(analyzer->HasCachedVerdict(tool));
    // Served from the cache, with the heuristic reason cleared.
    ProcessInfo second = Assess("tool", tool);
    EXPECT_EQ(second.securityStatus, "SAFE");
    EXPECT_EQ(second.securityReason, "");

    // The registry lists the new version of the file: it is analysed again and held suspicious.
    std::ofstream(tool, std::ios::app) << "echo more\n";
    const std::string hash = platform::Sha256FileHex(tool);
    // The listing is planted for the new digest, so the next analysis must read the new content.
    resolver->SetAnswer(MalwareRegistryQueryName(hash), {DnsStatus::Answered, {{127, 0, 0, 2}}, ""});
    EXPECT_FALSE(analyzer->HasCachedVerdict(tool));
    EXPECT_EQ(Assess("tool", tool).securityStatus, "CHECKING");
    ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(Assess("tool", tool).securityStatus, "SUSPICIOUS");
    EXPECT_EQ(analyzer->GetCachedVerdict(tool), "SUSPICIOUS");
}

TEST_F(AnalyzerFixture, UnpackagedDownloadIsSuspiciousAndQueuedOnce) {
    const auto downloads = dir.path() / "Downloads";
    std::filesystem::create_directories(downloads);
    const std::string tool = (downloads / "setup").string();
    std::ofstream(tool) << "binary";
    Make({});
    // Five assessments while the first is pending must not queue it five times.
    for (int i = 0; i < 5; ++i) Assess("setup", tool);
    ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(Assess("setup", tool).securityStatus, "SUSPICIOUS");
    // One registry query shows one analysis.
    EXPECT_EQ(resolver->Queries().size(), 1u);  // analysed once
    // A path with no verdict reads as SAFE, and an empty path never has one.
    EXPECT_EQ(analyzer->GetCachedVerdict("/no/such/file"), "SAFE");
    EXPECT_FALSE(analyzer->HasCachedVerdict(""));
}

TEST_F(AnalyzerFixture, StopIsPromptAndDropsTheQueue) {
    Make({});
    const auto tmp = dir.path() / "tmp";
    std::filesystem::create_directories(tmp);
    // Fifty files are queued behind one another, far more than can be analysed before Stop.
    for (int i = 0; i < 50; ++i) {
        const std::string p = (tmp / ("f" + std::to_string(i))).string();
        std::ofstream(p) << i;
        Assess("f", p);
    }
    const auto before = std::chrono::steady_clock::now();
    analyzer->Stop();
    // Stop returns within 2 s, so it drops what is still queued rather than working through it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    analyzer->Stop();  // harmless twice
    // After Stop nothing is analysed, and a flagged image keeps its heuristic status.
    EXPECT_EQ(Assess("f", (tmp / "new").string()).securityStatus, "CHECKING");
    analyzer.reset();
}

TEST(SecurityBudget, CostlyChecksMakeTheNextOnesWait) {
    using namespace std::chrono;
    using namespace std::chrono_literals;
    const AnalysisBudget::Clock::time_point t0{};
    // 10 ms of check time refills per second, and at most 50 ms can be saved up.
    AnalysisBudget budget(10ms, 50ms, t0);  // 1 % of a core, 50 ms at once
    struct Step {
        milliseconds at;    // since t0
        milliseconds cost;  // spent at `at`, after asking
        milliseconds wait;  // how long the check asked at `at` waits, about
    } steps[] = {
        {0ms, 30ms, 0ms},                             // a full bucket
        {0ms, 40ms, 0ms},                             // 20 ms left: it still starts, and overdraws by 20 ms
        {0ms, 0ms, 2000ms},                           // 20 ms of debt at 10 ms a second
        {1000ms, 0ms, 1000ms},   {2000ms, 5ms, 0ms},  // paid off just now: runs and overdraws again
        {2000ms, 0ms, 500ms},    {100000ms, 60ms, 0ms},  // a long rest fills only up to the burst
        {100000ms, 0ms, 1000ms},
    };
    // Each step asks ReadyAt, then spends its cost. Start with 50 in the bucket: 30 leaves 20, and
    // a positive balance lets 40 start, leaving -20. That debt clears at 10 ms/s in 2 s, or in 1 s
    // by t=1000. After 100 s the refill stops at 50, so spending 60 leaves -10, which is a 1 s
    // wait.
    for (const Step& s : steps) {
        const auto now = t0 + s.at;
        const auto wait = duration_cast<milliseconds>(budget.ReadyAt(now) - now);
        // 1 ms of slack absorbs the truncation in duration_cast.
        EXPECT_NEAR(static_cast<double>(wait.count()), static_cast<double>(s.wait.count()), 1.0)
            << "at " << s.at.count() << " ms";
        budget.Spend(s.cost, now);
    }
}

TEST_F(AnalyzerFixture, SameImageUnderOtherNamesIsNotJudgedAgain) {
    Make({});
    const std::string first = Program("cc1-0001", "compiled program");
    EXPECT_EQ(Assess("cc1-0001", first).securityStatus, "CHECKING");
    ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(30)));
    // One query: the image was analysed once.
    ASSERT_EQ(resolver->Queries().size(), 1u);
    EXPECT_EQ(Assess("cc1-0001", first).securityStatus, "SUSPICIOUS");

    // Hard links and a rename: new names, the same file version, the verdict at once.
    std::vector<std::string> names;
    // Five hard links, cc1-0002 to cc1-0006, all share the analysed file.
    for (int i = 2; i <= 6; ++i) {
        const std::string link = (dir.path() / "tmp" / ("cc1-000" + std::to_string(i))).string();
        std::filesystem::create_hard_link(first, link);
        names.push_back(link);
    }
    const std::string moved = (dir.path() / "tmp" / "renamed").string();
    // A rename keeps the same file, so the old path is now gone and only the new one names it.
    std::filesystem::rename(first, moved);
    names.push_back(moved);
    for (const std::string& n : names) {
        ProcessInfo info = Assess(std::filesystem::path(n).filename().string(), n);
        // Each new name gets the stored verdict at once instead of CHECKING.
        EXPECT_EQ(info.securityStatus, "SUSPICIOUS") << n;
        EXPECT_TRUE(analyzer->HasCachedVerdict(n)) << n;
    }
    ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(resolver->Queries().size(), 1u);
    EXPECT_EQ(analyzer->GetCounters().analysed, 1u);
    // Six names were reused and one analysis made; further reuse may come from the assessments
    // above.
    EXPECT_GE(analyzer->GetCounters().reused, names.size());
}

TEST_F(AnalyzerFixture, ChangedImageIsJudgedAgain) {
    Make({});
    const std::string p = Program("job", "version one");
    struct Change {
        const char* what;
        std::function<void()> apply;
    } changes[] = {
        {"modification time",
         [&] {
             // Five seconds later is enough to differ at any timestamp resolution.
             std::filesystem::last_write_time(p,
                                              std::filesystem::last_write_time(p) + std::chrono::seconds(5));
         }},
        {"size", [&] { std::ofstream(p, std::ios::app) << "+"; }},
        {"replaced by another file",
         [&] {
             const std::string other = Program("job.new", "version two!");
             // The rename puts a different file with other content and another length under the
             // same path.
             std::filesystem::rename(other, p);
         }},
    };
    Assess("job", p);
    ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(30)));
    std::size_t queries = resolver->Queries().size();
    ASSERT_EQ(queries, 1u);
    for (const Change& c : changes) {
        c.apply();
        EXPECT_FALSE(analyzer->HasCachedVerdict(p)) << c.what;
        // Every change voids the verdict, and the image is queued again.
        EXPECT_EQ(Assess("job", p).securityStatus, "CHECKING") << c.what;
        ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(30)));
        // Exactly one more query per change.
        EXPECT_EQ(resolver->Queries().size(), ++queries) << c.what;
        EXPECT_EQ(Assess("job", p).securityStatus, "SUSPICIOUS") << c.what;
    }
}

TEST_F(AnalyzerFixture, VerdictCacheIsBounded) {
    Make({}, [](ProcessSecurityAnalyzer::Options& o) { o.maxVerdicts = 4; });
    std::vector<std::string> programs;
    for (int i = 0; i < 12; ++i) {
        programs.push_back(Program("p" + std::to_string(i), "program " + std::to_string(i)));
        Assess("p", programs.back());
        // Waiting after each program lets them be analysed and cached one by one in order, so the
        // oldest is the first to be evicted.
        ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(30)));
        EXPECT_LE(analyzer->CachedVerdictCount(), 4u);
    }
    EXPECT_EQ(analyzer->GetCounters().analysed, 12u);
    EXPECT_EQ(Assess("p", programs.back()).securityStatus, "SUSPICIOUS");  // recent: kept
    // The first program's verdict was evicted, so it is queued again, making 13 analyses.
    EXPECT_EQ(Assess("p", programs.front()).securityStatus, "CHECKING");   // oldest: dropped
    ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(analyzer->GetCounters().analysed, 13u);
}

TEST_F(AnalyzerFixture, FullQueueRefusesAndTheNextAssessmentAsksAgain) {
    auto gate = std::make_unique<GatedTrust>();
    // Kept before the move, because tune hands the unique_ptr to the analyzer.
    GatedTrust* gated = gate.get();
    Make({}, [&](ProcessSecurityAnalyzer::Options& o) {
        o.imageTrust = std::move(gate);
        o.maxQueued = 1;
    });
    const std::string a = Program("a", "a"), b = Program("b", "bb"), c = Program("c", "ccc");
    // a is taken by the worker at once and blocks in the gate, leaving the queue empty.
    EXPECT_TRUE(analyzer->QueueAnalysis(0, "a", a, "r"));
    ASSERT_TRUE(gated->WaitEntered(1));                     // a is being analysed
    EXPECT_TRUE(analyzer->QueueAnalysis(0, "b", b, "r"));   // waits in the queue
    // A repeated request for a waiting image succeeds without adding a second entry.
    EXPECT_TRUE(analyzer->QueueAnalysis(0, "b", b, "r"));   // already waiting
    EXPECT_FALSE(analyzer->QueueAnalysis(0, "c", c, "r"));  // no room: refused, not lost
    // The assessment asks to queue c as well, is refused too, and the count reaches 2.
    EXPECT_EQ(Assess("c", c).securityStatus, "CHECKING");
    EXPECT_EQ(analyzer->GetCounters().refused, 2u);
    gated->Open();
    // Assessing again, as every process list rebuild does, until each has its verdict.
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(30)));
        bool all = true;
        // The Assess call sits left of &&, so each path is assessed every round even after one is
        // found still CHECKING.
        for (const std::string& p : {a, b, c}) all = Assess("x", p).securityStatus != "CHECKING" && all;
        if (all) break;
    }
    for (const std::string& p : {a, b, c}) EXPECT_EQ(analyzer->GetCachedVerdict(p), "SUSPICIOUS") << p;
    EXPECT_EQ(analyzer->GetCounters().analysed, 3u);
}

// An image that cannot be read is judged while its process runs; with the process gone too there
// is nothing to judge, and no verdict is made up.
TEST_F(AnalyzerFixture, ImageGoneWithItsProcessGetsNoVerdict) {
    // Only pid 4242 is in the table, so only it counts as a running process.
    Make({}, [](ProcessSecurityAnalyzer::Options& o) {
        auto table = std::make_unique<platform::FakeProcessTable>();
        table->Set(platform::MakeFakeProcess(4242, 1, "still-running"));
        o.processTable = std::move(table);
    });
    struct Case {
        std::int32_t pid;
        const char* name;
        bool judged;
    } cases[] = {
        {0, "no-process", false},
        {4343, "exited", false},
        {4242, "still-running", true},
    };
    std::uint64_t gone = 0, analysed = 0;
    for (const Case& c : cases) {
        const std::string missing = (dir.path() / "tmp" / c.name).string();
        // The image file never exists, yet queueing succeeds; what differs is only the outcome.
        EXPECT_TRUE(analyzer->QueueAnalysis(c.pid, c.name, missing, "r"));
        ASSERT_TRUE(analyzer->WaitIdle(std::chrono::seconds(30)));
        // Only a process still in the table gets a verdict for an unreadable image; otherwise
        // imageGone is counted instead.
        EXPECT_EQ(analyzer->HasCachedVerdict(missing), c.judged) << c.name;
        (c.judged ? analysed : gone) += 1;
        EXPECT_EQ(analyzer->GetCounters().imageGone, gone) << c.name;
        EXPECT_EQ(analyzer->GetCounters().analysed, analysed) << c.name;
    }
}

TEST_F(AnalyzerFixture, OverBudgetRequestsWaitAndStopEndsTheWait) {
    using namespace std::chrono_literals;
    // A microsecond a second: after the first check the second waits far longer than this test.
    Make({}, [](ProcessSecurityAnalyzer::Options& o) {
        // A rate so low that the second check's wait lasts far longer than the test.
        o.budgetPerSecond = 1us;
        o.budgetBurst = 1us;
    });
    const std::string first = Program("first", "1"), second = Program("second", "22");
    analyzer->QueueAnalysis(0, "first", first, "r");
    analyzer->QueueAnalysis(0, "second", second, "r");
    // The first runs at once; the second stays queued, so the analyzer is not idle.
    for (int i = 0; i < 3000 && analyzer->GetCounters().analysed == 0; ++i) analyzer->WaitIdle(10ms);
    EXPECT_EQ(analyzer->GetCounters().analysed, 1u);
    // The second request still waits on the budget, so the analyzer is not idle.
    EXPECT_FALSE(analyzer->WaitIdle(100ms));
    EXPECT_TRUE(analyzer->HasCachedVerdict(first));
    EXPECT_FALSE(analyzer->HasCachedVerdict(second));
    const auto before = std::chrono::steady_clock::now();
    analyzer->Stop();
    // Stop ends the budget wait promptly instead of letting it run out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

}  // namespace
}  // namespace korvalis::hardware
