#include "platform/image_trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace korvalis::platform {
namespace {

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
        ImageTrustResult r = trust->Check(c.path);
        EXPECT_EQ(r.trusted, c.trusted) << c.path;
        EXPECT_EQ(r.signer, c.signer) << c.path;
        EXPECT_NE(r.detail.find(c.detail), std::string::npos) << c.path << ": " << r.detail;
    }
}

TEST(ImageTrust, MissingDatabaseIsNotTrusted) {
    auto trust = CreateDpkgImageTrust("/nonexistent/korvalis");
    ImageTrustResult r = trust->Check("/usr/bin/tool");
    EXPECT_FALSE(r.trusted);
    EXPECT_FALSE(r.detail.empty());
}

TEST(ImageTrust, Helpers) {
    EXPECT_EQ(DpkgPathCandidates("/usr/bin/ls"), (std::vector<std::string>{"/usr/bin/ls", "/bin/ls"}));
    EXPECT_EQ(DpkgPathCandidates("/sbin/init"), (std::vector<std::string>{"/sbin/init", "/usr/sbin/init"}));
    EXPECT_EQ(DpkgPathCandidates("/usr/libexec/x"), (std::vector<std::string>{"/usr/libexec/x"}));
    EXPECT_EQ(DpkgPathCandidates("/usr/lib64/ld.so"),
              (std::vector<std::string>{"/usr/lib64/ld.so", "/lib64/ld.so"}));

    EXPECT_TRUE(DpkgListHasPath("/.\n/bin\n/bin/ls\n", "/bin/ls"));
    EXPECT_TRUE(DpkgListHasPath("/bin/ls", "/bin/ls"));
    EXPECT_FALSE(DpkgListHasPath("/bin/lsblk\n/x/bin/ls\n", "/bin/ls"));
    EXPECT_FALSE(DpkgListHasPath("/bin/ls\n", ""));

    const std::string sums =
        "0123456789abcdef0123456789abcdef  usr/bin/a b\nshort\nfedcba9876543210fedcba9876543210  bin/c\n";
    EXPECT_EQ(Md5sumsLookup(sums, "/usr/bin/a b"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(Md5sumsLookup(sums, "/bin/c"), "fedcba9876543210fedcba9876543210");
    EXPECT_FALSE(Md5sumsLookup(sums, "/usr/bin/a").has_value());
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
    std::ofstream(file, std::ios::app) << "two";
    auto b = StatFileIdentity(file);
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(a, b);
    EXPECT_FALSE(StatFileIdentity(dir / "missing").has_value());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalis::platform
