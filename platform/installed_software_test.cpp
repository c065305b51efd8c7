#include "platform/installed_software.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "platform/child_process.h"
#include "platform/files.h"

namespace korvalis::platform {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = fs::path(KORVALIS_FIXTURES_DIR) / "dpkg";

std::string Fixture(const std::string& name) {
    auto text = ReadFileBounded(kFixtures / name, 16 << 20);
    EXPECT_TRUE(text) << name;
    return text.value_or("");
}

std::string Names(const std::vector<InstalledPackage>& list) {
    std::string out;
    for (const auto& p : list) out += (out.empty() ? "" : ",") + p.name + "=" + p.version;
    return out;
}

const InstalledPackage* Find(const std::vector<InstalledPackage>& list, const std::string& name) {
    for (const auto& p : list) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

TEST(DpkgStatusParse, FixtureTable) {
    struct Case {
        std::string file;
        std::string packages;  // name=version, in file order
        bool truncated;
    } cases[] = {
        {"empty.status", "", false},
        // The cut-off third stanza is left out rather than read with a partial version.
        {"truncated.status", "alpha=1.0,beta=2.0", true},
        {"crlf.status", "alpha=1.0,beta=2:1.5-3", false},
        // Both architectures and both versions stay; removed, half-configured and held ones do not.
        {"duplicates.status", "libc6=2.36-9,libc6=2.36-9,tool=1.9,tool=1.10", false},
        // Continuation lines that look like fields belong to the description.
        {"continuation.status", "conty=0.5,after=1.0", false},
        // A value of 1024 bytes or more reads as empty; a stanza without a usable name is skipped.
        {"longfield.status", "longmaint=1.0,edge1023=" + std::string(1023, 'V') + ",edge1024=,longdesc=2.0",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        DpkgStatusParse r = ParseDpkgStatus(Fixture(c.file));
        EXPECT_EQ(Names(r.packages), c.packages);
        EXPECT_EQ(r.truncated, c.truncated);
    }
}

TEST(DpkgStatusParse, FieldValues) {
    DpkgStatusParse crlf = ParseDpkgStatus(Fixture("crlf.status"));
    ASSERT_EQ(crlf.packages.size(), 2u);
    // No carriage return may survive into a value.
    EXPECT_EQ(crlf.packages[1].maintainer, "Debian Team <team@example.org>");
    EXPECT_EQ(crlf.packages[1].architecture, "amd64");
    EXPECT_EQ(crlf.packages[1].installed_size_kib, 100u);

    DpkgStatusParse longf = ParseDpkgStatus(Fixture("longfield.status"));
    ASSERT_NE(Find(longf.packages, "longmaint"), nullptr);
    EXPECT_EQ(Find(longf.packages, "longmaint")->maintainer, "");
    ASSERT_NE(Find(longf.packages, "longdesc"), nullptr);
    EXPECT_EQ(Find(longf.packages, "longdesc")->installed_size_kib, 5u);

    // Raw bytes are handed on as they are; the records around them are intact.
    DpkgStatusParse bin = ParseDpkgStatus(Fixture("binary.status"));
    ASSERT_EQ(bin.packages.size(), 3u);
    EXPECT_EQ(bin.packages[1].name,
              "bin\xff"
              "ary");
    EXPECT_EQ(bin.packages[1].version, std::string("1.0\0beta", 8));
    EXPECT_EQ(bin.packages[2].name, "omega");

    DpkgStatusParse real = ParseDpkgStatus(Fixture("real/var/lib/dpkg/status"));
    EXPECT_FALSE(real.truncated);
    EXPECT_EQ(real.packages.size(), 200u);
    const InstalledPackage* gdb = Find(real.packages, "gdb");
    ASSERT_NE(gdb, nullptr);
    EXPECT_EQ(gdb->version, "13.1-3");
    EXPECT_EQ(gdb->maintainer,
              "H\xc3\xa9"
              "ctor Or\xc3\xb3n Mart\xc3\xadnez <zumbi@debian.org>");
    EXPECT_EQ(gdb->installed_size_kib, 11629u);
    EXPECT_EQ(gdb->architecture, "amd64");
}

TEST(DpkgStatusParse, OddInputs) {
    struct Case {
        const char* name;
        std::string text;
        std::string packages;
        bool truncated;
        std::string problem;  // with `truncated`: where and how
    } cases[] = {
        // Cut at a line end: the open stanza may have lost its version, or a newer status.
        {"last stanza not closed", "Package: a\nStatus: install ok installed\nVersion: 1\n", "", true,
         "line 3: the file ends inside the stanza of package 'a' that starts on line 1, without the blank "
         "line that closes every stanza"},
        {"cut after a whole stanza's fields",
         "Package: a\nStatus: install ok installed\n\nPackage: b\nStatus: install ok installed\n", "a=", true,
         "line 5: the file ends inside the stanza of package 'b' that starts on line 4, without the blank "
         "line that closes every stanza"},
        {"cut inside the first line", "Packa", "", true,
         "line 1: the file ends inside the stanza that starts on line 1, in the middle of a line"},
        {"cut inside a CRLF stanza's line",
         "Package: a\r\nStatus: install ok installed\r\n\r\nPackage: b\r\nVers", "a=", true,
         "line 5: the file ends inside the stanza of package 'b' that starts on line 4, in the middle of a "
         "line"},
        {"cut inside the line that opens a stanza", "Package: a\nStatus: install ok installed\n\nPack", "a=",
         true, "line 4: the file ends inside the stanza that starts on line 4, in the middle of a line"},
        {"blank lines of spaces and CR",
         "Package: a\nStatus: install ok installed\n \r\n\nPackage: b\n"
         "Status: install ok installed\n\r\n",
         "a=,b=", false, ""},
        {"only blank lines", "\n \n\n", "", false, ""},
        {"field names in any case", "package: a\nSTATUS: install ok installed\nversion: 2\n\n", "a=2", false,
         ""},
        {"line without a colon", "Package: a\ngarbage line\nStatus: install ok installed\n\n", "a=", false,
         ""},
        {"status with extra words", "Package: a\nStatus: install ok installed now\n\n", "", false, ""},
        {"not a number", "Package: a\nStatus: install ok installed\nInstalled-Size: 12kB\n\n", "a=", false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DpkgStatusParse r = ParseDpkgStatus(c.text);
        EXPECT_EQ(Names(r.packages), c.packages);
        EXPECT_EQ(r.truncated, c.truncated);
        EXPECT_EQ(r.problem, c.problem);
    }
    EXPECT_EQ(ParseDpkgStatus("Package: a\nStatus: install ok installed\nInstalled-Size: 12kB\n\n")
                  .packages.at(0)
                  .installed_size_kib,
              0u);
}

// A temporary root with var/lib/dpkg/{status,info}.
class DpkgRoot : public ::testing::Test {
  public:
    void SetUp() override {
        std::mt19937_64 rng{std::random_device{}()};
        root_ = fs::temp_directory_path() /
                ("korvalis-dpkg-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
        fs::create_directories(root_ / "var/lib/dpkg/info");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void WriteStatus(const std::string& text) {
        std::ofstream(root_ / "var/lib/dpkg/status", std::ios::binary) << text;
    }
    void Touch(const std::string& list, std::int64_t mtime) {
        fs::path p = root_ / "var/lib/dpkg/info" / list;
        std::ofstream(p).put('\n');
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    fs::path root_;
};

TEST_F(DpkgRoot, InstallTimesFromListFiles) {
    WriteStatus(Fixture("duplicates.status"));
    Touch("tool.list", 1700000000);
    Touch("libc6:amd64.list", 1600000000);
    std::string error;
    auto list = CreateDpkgInstalledSoftware(root_)->List(&error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0].install_time, 1600000000);    // multi-arch name with its architecture
    EXPECT_EQ((*list)[1].install_time, std::nullopt);  // i386 has no list file here
    EXPECT_EQ((*list)[2].install_time, 1700000000);
}

// The status file rewritten in place while it is read (cut to half, then restored): the
// mixed reading is thrown away and read again, never listed as half the packages gone.
TEST_F(DpkgRoot, AReadThatSawTheFileChangeIsReadAgain) {
    const std::string full = Fixture("real/var/lib/dpkg/status");
    const std::string half = full.substr(0, full.find("\n\n", full.size() / 2) + 2);
    const std::size_t full_count = ParseDpkgStatus(full).packages.size();
    ASSERT_LT(ParseDpkgStatus(half).packages.size(), full_count);
    auto rewrite = [&](const std::string& text) {
        std::ofstream out(root_ / "var/lib/dpkg/status", std::ios::binary | std::ios::in | std::ios::out);
        out << text;
        out.close();
        fs::resize_file(root_ / "var/lib/dpkg/status", text.size());
    };
    WriteStatus(full);
    int reads = 0;
    auto source = CreateDpkgInstalledSoftware(root_, [&] {
        // Under the first read the file is cut, under the second restored; the third is calm.
        if (++reads == 1) rewrite(half);
        if (reads == 2) rewrite(full);
    });
    std::string error;
    auto list = source->List(&error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ(list->size(), full_count);
    EXPECT_EQ(reads, 3);

    // Replaced by rename under every read: a file that never holds still fails the listing.
    int renames = 0;
    auto restless = CreateDpkgInstalledSoftware(root_, [&] {
        const fs::path next = root_ / "var/lib/dpkg/status-new";
        std::ofstream(next, std::ios::binary) << (++renames % 2 ? half : full);
        fs::rename(next, root_ / "var/lib/dpkg/status");
    });
    EXPECT_FALSE(restless->List(&error));
    EXPECT_NE(error.find("kept changing while being read"), std::string::npos) << error;
    EXPECT_EQ(renames, kDpkgReadAttempts);
}

// What dpkg-query lists as installed under the database folder `admin`: "name:arch=version" lines,
// sorted; nullopt without dpkg-query.
std::optional<std::string> DpkgQueryInstalled(const fs::path& admin) {
    if (!FindExecutable("dpkg-query")) return std::nullopt;
    RunOptions options;
    options.merge_stderr = true;
    RunResult q = RunAndCapture({"dpkg-query", "--admindir=" + admin.string(), "-W",
                                 "-f=${Status}\t${Package}:${Architecture}=${Version}\n"},
                                std::chrono::seconds(60), 64 << 20, options);
    EXPECT_TRUE(q.exited && q.exit_status == 0) << q.error << q.output;
    std::vector<std::string> lines;
    std::istringstream in(q.output);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("install ok installed\t")) lines.push_back(line.substr(line.find('\t') + 1));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The same lines from our own list.
std::string Installed(const std::vector<InstalledPackage>& list) {
    std::vector<std::string> lines;
    for (const auto& p : list) lines.push_back(p.name + ":" + p.architecture + "=" + p.version);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// While dpkg works (an `apt install` of many packages) it records each package it changes in its
// journal, var/lib/dpkg/updates/NNNN, and folds the journal into the status file only now and
// then: a list from the status file alone misses those packages, and lists removed ones.
TEST_F(DpkgRoot, JournalOfPendingUpdatesIsAppliedAsDpkgDoes) {
    auto stanza = [](const std::string& name, const std::string& arch, const std::string& version,
                     const std::string& status) {
        // Instances of one package for two architectures are co-installable only as "same".
        return "Package: " + name + "\nStatus: " + status + "\nArchitecture: " + arch +
               (name == "multi" ? "\nMulti-Arch: same" : "") + "\nVersion: " + version +
               "\nMaintainer: M <m@example.org>\nDescription: " + name + "\n";
    };
    WriteStatus(stanza("alpha", "amd64", "1.0", "install ok installed") + "\n" +
                stanza("beta", "all", "2.0", "install ok installed") + "\n" +
                stanza("gamma", "amd64", "3.0", "install ok installed") + "\n" +
                stanza("multi", "amd64", "5.0", "install ok installed") + "\n" +
                stanza("multi", "i386", "5.0", "install ok installed") + "\n");
    const fs::path journal = root_ / "var/lib/dpkg/updates";
    fs::create_directories(journal);
    struct Record {
        const char* name;
        std::string text;
    } records[] = {
        {"0000", stanza("beta", "all", "2.0", "deinstall ok config-files")},  // removed
        {"0001", stanza("delta", "amd64", "4.0", "install ok unpacked")},     // half way in
        {"0002", stanza("alpha", "amd64", "1.1", "install ok installed")},    // upgraded
        {"0003", stanza("delta", "amd64", "4.0", "install ok installed")},    // now configured
        {"0004", stanza("multi", "i386", "5.0", "deinstall ok not-installed")},
        // dpkg's record being written, under a name it never applies.
        {"tmp.i", "#padded\n#padded\n"},
    };
    for (const auto& r : records) std::ofstream(journal / r.name, std::ios::binary) << r.text;
    std::string error;
    auto list = CreateDpkgInstalledSoftware(root_)->List(&error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ(Installed(*list), "alpha:amd64=1.1\ndelta:amd64=4.0\ngamma:amd64=3.0\nmulti:amd64=5.0\n");
    // dpkg's own reading of the same database, where dpkg is installed.
    if (auto dpkg = DpkgQueryInstalled(root_ / "var/lib/dpkg")) {
        EXPECT_EQ(Installed(*list), *dpkg);
    }

    // A record written while the list is read (dpkg moved on) is not lost: the read starts again.
    int reads = 0;
    auto moving = CreateDpkgInstalledSoftware(root_, [&] {
        if (++reads == 1)
            std::ofstream(journal / "0005", std::ios::binary)
                << stanza("epsilon", "all", "6.0", "install ok installed");
    });
    list = moving->List(&error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ(reads, 2);
    EXPECT_NE(Installed(*list).find("epsilon:all=6.0"), std::string::npos) << Installed(*list);

    // A journal dpkg itself refuses, or a record cut inside a line, fails the listing.
    std::ofstream(journal / "00006", std::ios::binary) << stanza("zeta", "all", "1", "install ok installed");
    EXPECT_FALSE(CreateDpkgInstalledSoftware(root_)->List(&error));
    EXPECT_NE(error.find("different lengths"), std::string::npos) << error;
    fs::remove(journal / "00006");
    std::ofstream(journal / "0006", std::ios::binary) << "Package: zeta\nStatus: install ok inst";
    EXPECT_FALSE(CreateDpkgInstalledSoftware(root_)->List(&error));
    EXPECT_NE(error.find("in the middle of a line"), std::string::npos) << error;
}

TEST_F(DpkgRoot, UnreadableDatabasesFail) {
    struct Case {
        const char* name;
        std::function<void(DpkgRoot&)> prepare;
        const char* error;  // substring
    } cases[] = {
        {"missing file", [](DpkgRoot&) {}, "No such file"},
        {"cut off", [](DpkgRoot& r) { r.WriteStatus(Fixture("truncated.status")); },
         "var/lib/dpkg/status: line 29: the file ends inside the stanza of package 'gamma' that starts on "
         "line "
         "27, in the middle of a line"},
        {"a folder", [](DpkgRoot& r) { fs::create_directories(r.root_ / "var/lib/dpkg/status"); }, "status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(root_ / "var/lib/dpkg/status", ec);
        c.prepare(*this);
        std::string error;
        EXPECT_FALSE(CreateDpkgInstalledSoftware(root_)->List(&error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // An empty database is readable: it lists nothing.
    std::error_code ec;
    fs::remove_all(root_ / "var/lib/dpkg/status", ec);
    WriteStatus("");
    auto empty = CreateDpkgInstalledSoftware(root_)->List();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(DpkgRoot, FiftyMegabytesReadWholeAndOversizeRefused) {
    // ~50 MB of stanzas with long descriptions; each stanza a different package.
    std::string text;
    text.reserve(51u << 20);
    const std::string desc(400, 'x');
    std::size_t n = 0;
    while (text.size() < (50u << 20)) {
        text += "Package: pkg" + std::to_string(n++) +
                "\nStatus: install ok installed\nVersion: 1.0\nInstalled-Size: 1\nDescription: d\n " + desc +
                "\n " + desc + "\n\n";
    }
    WriteStatus(text);
    auto start = std::chrono::steady_clock::now();
    auto list = CreateDpkgInstalledSoftware(root_)->List();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), n);
    EXPECT_EQ(list->back().name, "pkg" + std::to_string(n - 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    text.append(kMaxDpkgStatusBytes + 1 - text.size(), '\n');
    WriteStatus(text);
    std::string error;
    EXPECT_FALSE(CreateDpkgInstalledSoftware(root_)->List(&error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

// The live database of this machine against dpkg's own reading of it at the same moment: packages
// may be installed or removed meanwhile (another program's `apt install`), so a comparison counts
// only when the database held still from before dpkg-query ran until after the list was read.
TEST(InstalledSoftwareLive, ListIsWhatDpkgQueryReportsAtTheSameMoment) {
    if (!fs::exists("/var/lib/dpkg/status") || !FindExecutable("dpkg-query")) GTEST_SKIP() << "no dpkg here";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    int tries = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ++tries;
        const DpkgDatabaseStamp before = StampDpkgDatabase("/");
        const auto dpkg = DpkgQueryInstalled("/var/lib/dpkg");
        ASSERT_TRUE(dpkg);
        std::string error;
        auto list = CreateDpkgInstalledSoftware()->List(&error);
        if (!(StampDpkgDatabase("/") == before)) continue;
        ASSERT_TRUE(list) << error;
        EXPECT_EQ(Installed(*list), *dpkg);
        EXPECT_FALSE(list->empty());
        std::size_t with_time = 0;
        for (const auto& p : *list) {
            EXPECT_FALSE(p.name.empty());
            EXPECT_FALSE(p.version.empty()) << p.name;
            if (p.install_time) ++with_time;
        }
        EXPECT_EQ(with_time, list->size());
        return;
    }
    GTEST_SKIP() << "the package database changed during each of " << tries << " comparisons for 3 minutes";
}

}  // namespace
}  // namespace korvalis::platform
