/*
 * Tests the web UI folder helpers against real files in a fresh temporary folder per test, with
 * PROGRAMDATA pointed at a "pd" subfolder so the program's own UI folder lands at
 * root/pd/Korvalis/ui. Validity is checked case by case over one index.html that is rewritten for
 * each case. Normalization, tree copying, the program-data fill and the start-up search each build
 * their bundles with Write and WriteBundle and check the results through Read.
 */
#include "ui_deployment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "Core/shared-utils/logger.h"
#include "platform/files.h"

namespace {
namespace fs = std::filesystem;

// Creates any missing parent folders first, so a test can write a deep path such as
// assets/sub/c.js in one call; binary mode stores the text byte for byte.
void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Gives "<missing>" when the bounded read yields no value, so a comparison against an absent file
// fails with a readable value instead of an empty string.
std::string Read(const fs::path& p) { return korvalis::platform::ReadFileBounded(p).value_or("<missing>"); }

// A complete two-file bundle.
void WriteBundle(const fs::path& dir, const std::string& marker = "v1") {
    // The index names two distinct asset files, one in double and one in single quotes. The marker
    // goes after the tags so a test can tell which bundle a copy came from, as the "own" and
    // "newer" markers do.
    Write(dir / "index.html",
          "<script src=\"/assets/index-a1.js\"></script><link href='/assets/index-c3.css'>" + marker);
    Write(dir / "assets" / "index-a1.js", "console.log(1);");
    Write(dir / "assets" / "index-c3.css", "body{}");
}

class UiDeploymentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place and returns null on failure, so the
        // template must be a writable array, not a string literal.
        char tmpl[] = "/tmp/ui_deploy_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // The program's own UI folder is derived from PROGRAMDATA, so pointing it inside root_
        // keeps every write of a test under the folder TearDown removes.
        root_ = tmpl;
        ::setenv("PROGRAMDATA", (root_ / "pd").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PROGRAMDATA");
        // Removes the whole temporary tree, including the link and the fifo made by the copy test;
        // PROGRAMDATA is unset first so a later test never sees a stale value.
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(UiDeploymentTest, ValidityNeedsTwoExistingAssetReferences) {
    struct Case {
        const char* name;
        std::string html;
        bool valid;
    };
    const fs::path dir = root_ / "ui";
    Write(dir / "assets" / "a.js", "a");
    Write(dir / "assets" / "b.css", "b");
    Write(dir / "assets" / "index-4f2a.js", "c");
    Write(dir / "assets" / "sub" / "c.js", "c");
    // Every case rewrites only index.html over the same four asset files, so the outcome turns on
    // the references alone. "one file twice" is valid because references are counted, not distinct
    // files. "empty references ignored" shows that "/assets/" with nothing after it, or with only
    // a query, neither counts nor fails the check.
    const std::vector<Case> cases = {
        {"one reference", R"(<script src="/assets/a.js">)", false},
        {"one file twice", R"(<script src="/assets/a.js"><x src='/assets/a.js'>)", true},
        {"two files", R"(<script src="/assets/a.js"><link href="/assets/b.css">)", true},
        {"query string cut", R"(<script src="/assets/index-4f2a.js?v=3"><a href="/assets/b.css">)", true},
        {"space cut", "/assets/a.js and /assets/b.css ", true},
        {"subfolder", R"("/assets/sub/c.js" "/assets/a.js")", true},
        {"missing file", R"("/assets/a.js" "/assets/b.css" "/assets/gone.js")", false},
        {"empty references ignored", R"("/assets/" "/assets/a.js" '/assets/?x' "/assets/b.css")", true},
        {"no references", "<html></html>", false},
        {"reference at end of text", "\"/assets/a.js\" /assets/b.css", true},
    };
    for (const Case& c : cases) {
        Write(dir / "index.html", c.html);
        EXPECT_EQ(IsValidUiDirectory(dir), c.valid) << c.name;
    }
    // An absent folder is reported as invalid rather than thrown, and so is a folder whose
    // index.html has been removed.
    EXPECT_FALSE(IsValidUiDirectory(root_ / "nowhere"));
    fs::remove(dir / "index.html");
    EXPECT_FALSE(IsValidUiDirectory(dir));
}

TEST_F(UiDeploymentTest, NormalizationCopiesTheLargestMatchOnceAndNeverReplaces) {
    const fs::path assets = root_ / "ui" / "assets";
    // Three index-*.js candidates of 10 KiB, 20 KiB and 0 bytes: the 20 KiB file is the largest,
    // so index.js must end up holding the 'b' bytes.
    Write(assets / "index-a1.js", std::string(10 * 1024, 'a'));
    Write(assets / "index-b2.js", std::string(20 * 1024, 'b'));
    Write(assets / "index-empty.js", "");
    Write(assets / "react-vendor-77.js", "vendor");
    Write(assets / "INDEX-9C1E.CSS", "upper");
    NormalizeUiAssets(root_ / "ui");
    EXPECT_EQ(Read(assets / "index.js"), std::string(20 * 1024, 'b'));
    EXPECT_EQ(Read(assets / "react-vendor.js"), "vendor");
    EXPECT_FALSE(fs::exists(assets / "index.css"));   // case-sensitive match
    EXPECT_TRUE(fs::exists(assets / "index-b2.js"));  // the hashed file stays

    Write(assets / "index-9c1e.css", "lower");
    // The second run now has a lower-case css match and a larger 40 KiB js file; index.css is
    // created, but index.js already exists, so the larger file is not copied over it.
    Write(assets / "index-z9.js", std::string(40 * 1024, 'z'));
    NormalizeUiAssets(root_ / "ui");
    EXPECT_EQ(Read(assets / "index.css"), "lower");
    EXPECT_EQ(Read(assets / "index.js"), std::string(20 * 1024, 'b'));  // an existing stable file stays

    NormalizeUiAssets(root_ / "no-assets-here");  // nothing to do, nothing thrown
}

TEST_F(UiDeploymentTest, CopyKeepsTheTreeAndNeverWritesOutsideTheDestination) {
    const fs::path src = root_ / "src";
    const fs::path dst = root_ / "dst";
    WriteBundle(src);
    Write(src / "assets" / "deep" / "x.txt", "x");
    fs::create_directories(src / "empty-folder");
    // Destination files the source lacks must survive because the copy overwrites but never
    // clears, while the old index.html is replaced.
    Write(dst / "stale.txt", "kept");
    Write(dst / "index.html", "old");
    // A link inside the source that points outside it is copied by its place in the tree.
    Write(root_ / "outside" / "secret.txt", "secret");
    fs::create_symlink(root_ / "outside" / "secret.txt", src / "assets" / "linked.txt");
    ::mkfifo((src / "pipe").c_str(), 0600);

    // Only regular files arrive: the empty folder yields no folder, the pipe yields nothing, and
    // the link's content arrives as a plain file.
    CopyUiTree(src, dst);
    EXPECT_EQ(Read(dst / "index.html"), Read(src / "index.html"));
    EXPECT_EQ(Read(dst / "assets" / "deep" / "x.txt"), "x");
    EXPECT_EQ(Read(dst / "assets" / "linked.txt"), "secret");
    EXPECT_EQ(Read(dst / "stale.txt"), "kept");
    EXPECT_FALSE(fs::exists(dst / "empty-folder"));
    EXPECT_FALSE(fs::exists(dst / "pipe"));
    EXPECT_EQ(Read(root_ / "outside" / "secret.txt"), "secret");
    EXPECT_TRUE(IsValidUiDirectory(dst));

    CopyUiTree(root_ / "missing", root_ / "dst2");  // logged, not thrown
}

TEST_F(UiDeploymentTest, ProgramDataFolderIsFilledOnceFromTheFirstCandidateWithAnIndex) {
    const fs::path exe = root_ / "bin";
    const fs::path own = root_ / "pd" / "Korvalis" / "ui";
    // exe/ui holds only an index (copied all the same); exe/../ui is never looked at then.
    Write(exe / "ui" / "index.html", "<a href=\"/assets/missing.js\">");
    WriteBundle(root_ / "ui");
    // exe/ui holds an index.html, so it is the fill source even though its one reference is
    // missing; the own folder then exists but is not valid.
    EXPECT_EQ(PrepareProgramDataUi(exe.string()), own);
    EXPECT_TRUE(fs::exists(own / "index.html"));
    EXPECT_FALSE(IsValidUiDirectory(own));

    // The start-up search then falls back to exe/../ui, copied over the broken bundle.
    UiSearchResult r = FindUiFolder(exe.string());
    // Six candidates in a fixed order; index 2 is exe/../ui and the last, index 5, is the
    // program's own folder.
    ASSERT_EQ(r.candidates.size(), 6u);
    EXPECT_EQ(r.candidates[2], exe.string() + "/../ui");
    EXPECT_EQ(r.candidates[5], own.string());
    EXPECT_EQ(r.ui_path, r.candidates[2]);  // exe/../ui is itself a valid candidate

    // A valid own folder is never refreshed from a newer build.
    fs::remove_all(own);
    // Removing first leaves the own folder holding only the "own" bundle; since it is valid, the
    // fill step leaves it alone although exe/ui now holds a valid bundle too.
    WriteBundle(own, "own");
    WriteBundle(exe / "ui", "newer");
    EXPECT_EQ(PrepareProgramDataUi(exe.string()), own);
    EXPECT_NE(Read(own / "index.html").find("own"), std::string::npos);
}

TEST_F(UiDeploymentTest, SearchFindsNothingWithoutABundle) {
    // With no bundle anywhere, the search still reports the own folder and all six candidates, and
    // ui_path stays empty.
    UiSearchResult r = FindUiFolder((root_ / "bin").string());
    EXPECT_TRUE(r.ui_path.empty());
    EXPECT_EQ(r.programdata_ui, root_ / "pd" / "Korvalis" / "ui");
    EXPECT_EQ(r.candidates.size(), 6u);
}

TEST_F(UiDeploymentTest, ABrokenOwnFolderIsRefilledFromTheBuildAndServedFromThere) {
    const fs::path exe = root_ / "bin";
    const fs::path own = root_ / "pd" / "Korvalis" / "ui";
    // The own index names two files that do not exist, so the own folder starts out invalid and
    // only exe/dist holds a valid bundle.
    Write(own / "index.html", R"("/assets/gone.js" "/assets/gone2.js")");
    WriteBundle(exe / "dist");
    // exe/dist is itself a candidate: served from there, the own folder refilled as well.
    UiSearchResult r = FindUiFolder(exe.string());
    EXPECT_EQ(r.ui_path, exe.string() + "/dist");
    EXPECT_TRUE(IsValidUiDirectory(own));
}

}  // namespace
