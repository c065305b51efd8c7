/*
 * Tests the feed helpers in two layers. Pure URL functions are checked against tables of inputs,
 * each run under SCOPED_TRACE so a failure names its input. FeedServerTest runs DownloadFile and
 * FetchToFolder against a loopback server whose handler maps request paths to canned answers, and
 * it downloads only into a TempProgramData folder.
 */
#include "update_feed.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/fake/loopback_http_server.h"
#include "testing/temp_program_data.h"

namespace Korvalis {
namespace {

namespace fs = std::filesystem;
using korvalis::platform::fake::LoopbackHttpServer;
using korvalis::platform::fake::MakeReply;
using korvalis::platform::fake::StubReply;
using korvalis::platform::fake::StubRequest;

// The cases cover empty input, other schemes, a local path, upper-case https, plain http to remote
// and loopback hosts, a host that only begins like a loopback address, and https with no host.
TEST(UpdateFeedTest, FeedRootsAcceptHttpsOrLoopbackOnly) {
    struct Case {
        std::string env, configured;
        std::vector<std::string> roots;
    };
    const Case cases[] = {
        {"", "", {}},
        {"ftp://feed/", "/var/lib/Korvalis/updates/feed", {}},
        {"C:\\Korvalis_v2\\Update", "", {}},
        {"HTTPS://feed.example/stable", "", {"HTTPS://feed.example/stable"}},
        {"http://feed.example/stable", "", {}},  // plain http only to this machine
        {"http://127.0.0.1:8080/feed", "https://b/", {"http://127.0.0.1:8080/feed", "https://b/"}},
        {"http://localhost/feed", "", {"http://localhost/feed"}},
        {"http://[::1]:81/f", "", {"http://[::1]:81/f"}},
        {"http://127.0.0.1.evil.example/", "", {}},
        {"https://", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env + " | " + c.configured);
        EXPECT_EQ(BuildFeedRoots(c.env, c.configured), c.roots);
    }
}

TEST(UpdateFeedTest, UrlHelpers) {
    EXPECT_EQ(JoinFeedUrl("https://h/stable", "manifest.pb"), "https://h/stable/manifest.pb");
    EXPECT_EQ(JoinFeedUrl("https://h/stable/", "/pkg.zip"), "https://h/stable/pkg.zip");
    EXPECT_EQ(JoinFeedUrl("https://h/stable/", "pkg.zip"), "https://h/stable/pkg.zip");
    EXPECT_EQ(JoinFeedUrl("https://h/stable", "/pkg.zip"), "https://h/stable/pkg.zip");
    EXPECT_TRUE(
        std::regex_match(AppendCacheBuster("https://h/m.pb"), std::regex(R"(https://h/m\.pb\?t=\d{13})")));
    EXPECT_TRUE(std::regex_match(AppendCacheBuster("https://h/m.pb?x=1"),
                                 std::regex(R"(https://h/m\.pb\?x=1&t=\d{13})")));
    // An explicit length is needed because the leading zero byte would end a C string.
    EXPECT_EQ(ToHexLower(std::string("\x00\xff\x10", 3)), "00ff10");
}

// Percent escapes are not decoded, so '%' becomes '_'. Every expected name is a single segment of
// [A-Za-z0-9._-] or the fallback name.
TEST(UpdateFeedTest, CacheNamesCannotEscapeOrRunAnything) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h/a/", "package.bin"},
        {"https://h/b.zip?sig=1#x", "b.zip"},
        {"https://h/..", "package.bin"},
        {"https://h/.", "package.bin"},
        {"https://h/x?/../../etc", "etc"},
        {"https://h/a%22%3Brm%20-rf%20~%3B%22.zip", "a_22_3Brm_20-rf_20__3B_22.zip"},
        {"https://h/a\";rm -rf ~;\".zip", "a__rm_-rf____.zip"},
        {"pkg\\..\\..\\win.zip", "win.zip"},
        {"https://h/caf\xc3\xa9.zip", "caf__.zip"},
        {"https://h/...", "..."},  // three dots are a plain name
    };
    for (const auto& [url, name] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(CacheFileName(url), name);
    }
}

class FeedServerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    std::string Url(const std::string& path) const { return server.Origin() + path; }

    test_support::TempProgramData data;
    // 1,000,000 bytes: over the 1000-byte cap below and exactly at the 1,000,000-byte cap, so both
    // sides of the limit are tested.
    std::string big = std::string(1000000, 'p');
    LoopbackHttpServer server{[this](const StubRequest& r) {
        StubReply reply;
        // The query is ignored so cache-busted URLs reach the same answer.
        const std::string target = r.target.substr(0, r.target.find('?'));
        if (target == "/ok.bin")
            reply.raw = MakeReply(200, "payload", "application/octet-stream");
        else if (target == "/big.bin")
            reply.raw = MakeReply(200, big, "application/octet-stream");
        else if (target == "/500")
            reply.raw = MakeReply(500, "<html>error page</html>", "text/html");
        else if (target == "/reset")
            reply.reset = true;
        else if (target == "/slow")
            reply = StubReply{MakeReply(200, "late"), false, std::chrono::seconds(20)};
        else if (target == "/redirect")
            reply.raw = MakeReply(302, "", "text/plain", {{"Location", "https://elsewhere.example/pkg"}});
        else
            reply.raw = MakeReply(404, "not found", "text/plain");
        return reply;
    }};
    std::unique_ptr<korvalis::platform::HttpClient> client = korvalis::platform::CreateHttpClient();
};

TEST_F(FeedServerTest, OnlyA2xxAnswerWithinTheCapsIsStored) {
    const fs::path dest = data.Root() / "cache" / "file.bin";
    struct Case {
        const char* path;
        std::uint64_t cap;
        bool ok;
    };
    const Case cases[] = {
        {"/ok.bin", 1024, true},   {"/missing", 1024, false},   {"/500", 1024, false},
        {"/reset", 1024, false},   {"/slow", 1024, false},      {"/redirect", 1024, false},
        {"/big.bin", 1000, false}, {"/big.bin", 1000000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Wiping the folder before each case means the file count below sees only that case's
        // output.
        fs::remove_all(dest.parent_path());
        std::string why;
        const bool ok =
            DownloadFile(*client, Url(c.path), dest, c.cap, std::chrono::milliseconds(300), {}, &why);
        EXPECT_EQ(ok, c.ok) << why;
        EXPECT_EQ(fs::exists(dest), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
        }
        // No partial or temporary file is left in the cache.
        std::size_t files = 0;
        // Counting regular files catches a temporary file left under another name, which
        // fs::exists(dest) would miss.
        for (const auto& e : fs::directory_iterator(dest.parent_path())) files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, c.ok ? 1u : 0u);
    }
    fs::path local;
    // The query must not reach the file name, so the result is expected as "ok.bin".
    ASSERT_TRUE(FetchToFolder(*client, Url("/ok.bin?t=5"), data.Root() / "c2", local, 1024,
                              std::chrono::milliseconds(2000), {}, nullptr));
    EXPECT_EQ(local, data.Root() / "c2" / "ok.bin");
    EXPECT_EQ(test_support::ReadAll(local), "payload");
    // The user agent the feed sees.
    EXPECT_EQ(server.Requests().back().headers["user-agent"], "KorvalisService/1.0");
}

// Each later report needs the fraction up by 0.01, that is 10,000 of 1,000,000 bytes, which bounds
// the count at 101 calls.
TEST_F(FeedServerTest, ProgressIsReportedInOnePercentSteps) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    ASSERT_TRUE(DownloadFile(
        *client, Url("/big.bin"), data.Root() / "big.bin", 2000000, std::chrono::seconds(10),
        [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); }, nullptr));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{1000000}, std::uint64_t{1000000}));
    EXPECT_LE(calls.size(), 101u);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GT(calls[i].first, calls[i - 1].first);
        if (calls[i].first != 1000000) {
            // The step is waived for the final report because the last byte is always reported.
            EXPECT_GE(calls[i].first - calls[i - 1].first, 10000u);
        }
    }
}

}  // namespace
}  // namespace Korvalis
