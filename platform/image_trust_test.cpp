/*
 * Tests the dpkg-backed check of whether an executable image is trusted. A path passes only when a
 * package's file list names it, directly or under its merged-/usr alias, and that package's
 * md5sums entry matches the file. The path, list and checksum helpers and the file identity are
 * checked on fixed inputs. The DpkgCopy fixture copies the fixture database into a temporary
 * folder so tests can rewrite it, and checks the owner index and that DpkgImageTrust rebuilds that
 * index after the database changes but not between checks of an unchanged one.
 */
#include "platform/image_trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace korvalis::platform {
namespace {

// Used as the root for the trust check, which reads the package database below it.
const std::filesystem::path kDpkg = std::filesystem::path(KORVALIS_FIXTURES_DIR) / "proc" / "dpkg";

TEST(ImageTrust, PackageOwnershipAndChecksum) {
    auto trust = CreateDpkgImageTrust(kDpkg);
    struct Case {
        const char* path;
        bool trusted;
        const char* signer;
        const char* detail;  // substring
    } cases[] = {
        // Listed as /bin/tool on a merged-/usr system, checksum matches.
        {"/usr/bin/tool", true, "toolpkg", ""},
        {"/usr/bin/tampered", false, "", "checksum mismatch"},
        {"/usr/bin/nosum", false, "", "no checksum"},
        {"/usr/local/bin/own", false, "", "not owned"},
        {"/usr/bin/tool (deleted)", false, "", "deleted"},
        {"relative/tool", false, "", "no image path"},
        {"", false, "", "no image path"},
    };
    for (const auto& c : cases) {
        // Every case goes through the same instance, so its index is shared across the cases.
        ImageTrustResult r = trust->Check(c.path);
        EXPECT_EQ(r.trusted, c.trusted) << c.path;
        EXPECT_EQ(r.signer, c.signer) << c.path;
        // An empty expected detail is found at position 0 of any string, so the cases that expect
        // "" accept whatever detail is returned.
        EXPECT_NE(r.detail.find(c.detail), std::string::npos) << c.path << ": " << r.detail;
    }
}

TEST(ImageTrust, MissingDatabaseIsNotTrusted) {
    // A root without a database gives an untrusted result with a reason, not an exception or a
    // trusted default.
    auto trust = CreateDpkgImageTrust("/nonexistent/korvalis");
    ImageTrustResult r = trust->Check("/usr/bin/tool");
    EXPECT_FALSE(r.trusted);
    EXPECT_FALSE(r.detail.empty());
}

TEST(ImageTrust, Helpers) {
    // The given path comes first, then its merged-/usr alias: /usr/bin/ls adds /bin/ls and
    // /sbin/init adds /usr/sbin/init, while /usr/libexec has no alias and stays alone.
    EXPECT_EQ(DpkgPathCandidates("/usr/bin/ls"), (std::vector<std::string>{"/usr/bin/ls", "/bin/ls"}));
    EXPECT_EQ(DpkgPathCandidates("/sbin/init"), (std::vector<std::string>{"/sbin/init", "/usr/sbin/init"}));
    EXPECT_EQ(DpkgPathCandidates("/usr/libexec/x"), (std::vector<std::string>{"/usr/libexec/x"}));
    EXPECT_EQ(DpkgPathCandidates("/usr/lib64/ld.so"),
              (std::vector<std::string>{"/usr/lib64/ld.so", "/lib64/ld.so"}));

    // Only whole lines match, and a last line without a newline still counts. /bin/lsblk and
    // /x/bin/ls do not match /bin/ls, and an empty path matches nothing.
    EXPECT_TRUE(DpkgListHasPath("/.\n/bin\n/bin/ls\n", "/bin/ls"));
    EXPECT_TRUE(DpkgListHasPath("/bin/ls", "/bin/ls"));
    EXPECT_FALSE(DpkgListHasPath("/bin/lsblk\n/x/bin/ls\n", "/bin/ls"));
    EXPECT_FALSE(DpkgListHasPath("/bin/ls\n", ""));

    // Each md5sums line holds a hash, two spaces and a path without its leading slash, and the
    // path may contain spaces. The line "short" must not stop the lookup of the lines after it.
    const std::string sums =
        "0123456789abcdef0123456789abcdef  usr/bin/a b\nshort\nfedcba9876543210fedcba9876543210  bin/c\n";
    EXPECT_EQ(Md5sumsLookup(sums, "/usr/bin/a b"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(Md5sumsLookup(sums, "/bin/c"), "fedcba9876543210fedcba9876543210");
    EXPECT_FALSE(Md5sumsLookup(sums, "/usr/bin/a").has_value());
    // Lookups take absolute paths, so the relative form of a listed path finds nothing.
    EXPECT_FALSE(Md5sumsLookup(sums, "bin/c").has_value());
}

TEST(ImageTrust, FileIdentityFollowsChanges) {
    auto dir = std::filesystem::temp_directory_path() / ("korvalis_id_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "f";
    std::ofstream(file) << "one";
    auto a = StatFileIdentity(file);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a, StatFileIdentity(file));
    // Appending changes the size, so the identity taken after it has to differ from the first.
    std::ofstream(file, std::ios::app) << "two";
    auto b = StatFileIdentity(file);
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(a, b);
    EXPECT_FALSE(StatFileIdentity(dir / "missing").has_value());
    std::filesystem::remove_all(dir);
}

// A writable copy of the fixture package database and its images.
class DpkgCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("korvalis_dpkg_" + std::to_string(::getpid()));
        // Clears anything left under the same name so the copy holds only the fixture's files.
        std::filesystem::remove_all(root_);
        std::filesystem::copy(kDpkg, root_, std::filesystem::copy_options::recursive);
        // Gives the copy a status file, whose later rewrites the rebuild test relies on.
        Write("var/lib/dpkg/status", "Package: toolpkg\nStatus: install ok installed\n\n");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    // Written beside and renamed into place, as dpkg writes its files.
    void Write(const std::string& rel, const std::string& text) {
        const auto path = root_ / rel;
        std::filesystem::create_directories(path.parent_path());
        // The rename puts a new inode in place and changes the folder's mtime, so a stamp of
        // device, inode, size and mtime sees every write.
        const auto tmp = path.string() + ".new";
        std::ofstream(tmp, std::ios::binary) << text;
        std::filesystem::rename(tmp, path);
    }
    std::filesystem::path root_;
};

TEST_F(DpkgCopy, OwnerIndexNamesEveryPackageListingAPath) {
    // toolpkg also lists /bin/tool, so that path gets two owners, and "/." ends up in all three
    // lists.
    Write("var/lib/dpkg/info/divert.list", "/.\n/bin/tool\n/opt/d\n");
    DpkgOwnerIndex index;
    std::string error;
    ASSERT_TRUE(index.Build(root_ / "var/lib/dpkg/info", nullptr, &error)) << error;
    EXPECT_EQ(index.PackageCount(), 3u);
    struct Case {
        const char* path;
        std::set<std::string> packages;  // those whose list holds it (the index may name more)
    } cases[] = {
        {"/bin/tool", {"divert", "toolpkg"}},
        {"/usr/bin/toolx", {"other:amd64"}},
        {"/opt/d", {"divert"}},
        {"/.", {"divert", "other:amd64", "toolpkg"}},
        {"/usr/bin/tool", {}},  // listed only as /bin/tool
        {"/bin/too", {}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> got = index.Candidates(c.path);
        // The index may name extra packages, so the test requires only that the list is sorted,
        // contains the listed owners and has no duplicates.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << c.path;
        for (const std::string& p : c.packages)
            EXPECT_NE(std::find(got.begin(), got.end(), p), got.end()) << c.path << " " << p;
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << c.path;
    }
    EXPECT_FALSE(index.Build(root_ / "missing", nullptr, &error));
    EXPECT_NE(error.find("not readable"), std::string::npos);
    // A failed build leaves the index empty, not holding the earlier result.
    EXPECT_EQ(index.PathCount(), 0u);
    std::atomic<bool> cancel{true};
    // A cancel flag that is already set makes the build fail.
    EXPECT_FALSE(index.Build(root_ / "var/lib/dpkg/info", &cancel, &error));
}

TEST_F(DpkgCopy, IndexIsBuiltOnceAndAgainAfterThePackageDatabaseChanged) {
    DpkgImageTrust trust(root_);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(trust.Check("/usr/bin/tool").trusted);
        EXPECT_FALSE(trust.Check("/tmp/build/prog" + std::to_string(i)).trusted);
    }
    // Forty checks against an unchanged database share a single build.
    EXPECT_EQ(trust.IndexBuilds(), 1u);
    EXPECT_GT(trust.IndexedPaths(), 0u);

    // A package installed: its list and checksums land in info/, then the status file changes.
    const std::string image = "new image\n";
    Write("opt/newpkg/run", image);
    Write("var/lib/dpkg/info/newpkg.list", "/opt\n/opt/newpkg\n/opt/newpkg/run\n");
    // The checksum has to match the image written above for the check to pass.
    Write("var/lib/dpkg/info/newpkg.md5sums", "7f9917691f49f45817292b4a714c8b5a  opt/newpkg/run\n");
    ImageTrustResult r = trust.Check("/opt/newpkg/run");
    // The new files in info/ changed the database stamp, which forces the second build.
    EXPECT_EQ(trust.IndexBuilds(), 2u);
    EXPECT_TRUE(r.trusted) << r.detail;
    EXPECT_EQ(r.signer, "newpkg");

    // The status file alone changing (a package configured) builds the index again.
    Write("var/lib/dpkg/status", "Package: toolpkg\nStatus: install ok installed\n\nPackage: newpkg\n\n");
    trust.Check("/usr/bin/tool");
    // A change to the status file alone also forces a rebuild.
    EXPECT_EQ(trust.IndexBuilds(), 3u);

    // The package removed: its path is owned by nobody any more.
    std::filesystem::remove(root_ / "var/lib/dpkg/info/newpkg.list");
    r = trust.Check("/opt/newpkg/run");
    EXPECT_EQ(trust.IndexBuilds(), 4u);
    EXPECT_NE(r.detail.find("not owned"), std::string::npos) << r.detail;
    EXPECT_TRUE(trust.Check("/usr/bin/tool").trusted);
    // Nothing changed since the fourth build, so this check reuses it.
    EXPECT_EQ(trust.IndexBuilds(), 4u);
}

TEST(ImageTrust, DatabaseStampFollowsStatusAndInfo) {
    const auto root =
        std::filesystem::temp_directory_path() / ("korvalis_stamp_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    // When nothing exists, every part of the stamp is nullopt, which equals the default stamp.
    EXPECT_EQ(StampDpkgDatabase(root), DpkgDatabaseStamp{});
    std::filesystem::create_directories(root / "var/lib/dpkg/info");
    const DpkgDatabaseStamp noStatus = StampDpkgDatabase(root);
    EXPECT_FALSE(noStatus.status.has_value());
    EXPECT_TRUE(noStatus.info.has_value());
    std::ofstream(root / "var/lib/dpkg/status") << "x";
    const DpkgDatabaseStamp a = StampDpkgDatabase(root);
    EXPECT_NE(a, noStatus);
    EXPECT_EQ(a, StampDpkgDatabase(root));
    std::ofstream(root / "var/lib/dpkg/status", std::ios::app) << "y";
    // The appended byte changes the size, so the new stamp differs from the earlier one.
    EXPECT_NE(StampDpkgDatabase(root), a);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace korvalis::platform
