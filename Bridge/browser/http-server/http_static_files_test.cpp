/*
 * Tests the static file rules in two ways: direct checks of GetMimeType, IsSafeRoutePath and
 * ResolveUnderRoot, and requests to a running HttpServer whose UI root is a private copy of the
 * fixture bundle. The fixture adds a secret file outside the root, links leading out of it and a
 * directory with a dotted name, so the request tests show that fallbacks serve the index page or a
 * current asset and never anything outside the root.
 */
#include "http_static_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "http_server.h"
#include "http_test_support.h"

namespace korvalis::service {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Covers case folding of extensions and the rule that only a dot after the last slash starts one.
TEST(StaticFiles, MimeTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/index.html", "text/html"},
        {"x.HTM", "text/html"},
        {"a.css", "text/css"},
        {"a.js", "application/javascript"},
        {"a.json", "application/json"},
        {"a.png", "image/png"},
        {"a.JPEG", "image/jpeg"},
        {"a.webp", "image/webp"},
        {"a.svg", "image/svg+xml"},
        {"a.ico", "image/x-icon"},
        {"f.WOFF2", "font/woff2"},
        {"f.woff", "font/woff"},
        {"f.ttf", "font/ttf"},
        {"noext", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(GetMimeType(path), type) << path;
}

class StaticFilesTest : public ::testing::Test {
  protected:
    // Runs before each request test, and works on a copy so that the links added below never touch
    // the shared fixture directory.
    void SetUp() override {
        // A private copy of the fixture bundle with a secret beside it and links pointing out.
        fs::copy(std::string(KORVALIS_FIXTURES_DIR) + "/webui", dir.path() / "ui",
                 fs::copy_options::recursive);
        std::ofstream(dir.path() / "secret.txt") << "top secret";
        // link.txt points at the secret file, and assets/up points at the parent of ui, so both
        // lead outside the root once followed.
        fs::create_symlink(dir.path() / "secret.txt", dir.path() / "ui" / "link.txt");
        fs::create_directory_symlink(dir.path(), dir.path() / "ui" / "assets" / "up");
        fs::create_directory(dir.path() / "ui" / "folder.d");
        server.SetServices(HttpServices{});
        // Start is given port 0, and the port actually in use is read back from Port() for the
        // requests.
        ASSERT_TRUE(server.Start(0, (dir.path() / "ui").string()));
        port = server.Port();
    }
    TempDir dir;
    HttpServer server{HttpServices{}};
    int port = 0;
};

TEST_F(StaticFilesTest, ServesBundleWithFallbacks) {
    struct Case {
        const char* target;
        int status;
        const char* type;
        const char* body_has;
    };
    // /api/unknown gets the index page because it has no dot; /assets/vendor-123.png is 404
    // because no vendor- file with a .png extension exists; /korvalis-icon.png is answered from
    // favicon.ico, hence image/x-icon.
    const Case cases[] = {
        {"/", 200, "text/html", "<!DOCTYPE html>"},
        {"/index.html", 200, "text/html", "index"},
        {"/settings/network", 200, "text/html", "<!DOCTYPE html>"},  // client-side route
        {"/api/unknown", 200, "text/html", "<!DOCTYPE html>"},
        {"/missing.png", 404, "text/plain", "Not Found"},
        {"/assets/missing", 404, "text/plain", "Not Found"},
        {"/assets/index-4f2a9c.js", 200, "application/javascript", "console.log(\"index\")"},
        {"/assets/vendor-123.css", 200, "text/css", "body{}"},
        {"/assets/vendor-123.png", 404, "text/plain", "Not Found"},
        {"/index.js", 200, "application/javascript", "legacy"},
        {"/korvalis-icon.png", 200, "image/x-icon", "ICO"},
        {"/empty.txt", 200, "application/octet-stream", ""},
        {"/folder.d", 404, "text/plain", "Not Found"},  // folders are not files
    };
    for (const auto& c : cases) {
        auto r = Request(port, "GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.headers["content-type"], c.type) << c.target;
        EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.target;
    }
    // txt is not in the MIME table, and an empty file still gets a 200 with a zero length.
    EXPECT_EQ(Request(port, "GET", "/empty.txt").headers["content-length"], "0");
}

TEST_F(StaticFilesTest, TraversalIsRefused) {
    const char* targets[] = {
        "/../secret.txt",   "/%2e%2e/secret.txt",    "/assets/%2E%2E/%2e%2e/secret.txt",
        "/..%2fsecret.txt", "/%5c..%5csecret.txt",   "/index.html%00.png",
        "/link.txt",        "/assets/up/secret.txt", "/assets/..",
        "//etc/passwd",     "/%2fetc%2fpasswd",
    };
    for (const char* t : targets) {
        auto r = Request(port, "GET", t);
        // Refused, or (no dot, so a client-side route) answered with the index page.
        const bool index = r.status == 200 && r.body.find("<!DOCTYPE html>") != std::string::npos;
        // //etc/passwd has no dot, so when root/etc/passwd is not found it gets the index page;
        // /link.txt and /assets/up/secret.txt resolve outside the root and end in 404.
        EXPECT_TRUE(r.status == 400 || r.status == 404 || index) << t << " -> " << r.status;
        EXPECT_EQ(r.body.find("top secret"), std::string::npos) << t;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << t;
    }
}

TEST(StaticFilesPaths, SafeRoutePathAndRootConfinement) {
    EXPECT_TRUE(IsSafeRoutePath("/assets/a..b.js"));
    EXPECT_FALSE(IsSafeRoutePath("/assets/../x"));
    EXPECT_FALSE(IsSafeRoutePath("/.."));
    EXPECT_FALSE(IsSafeRoutePath("/a\\b"));
    // The explicit length keeps the embedded NUL, which building the string from the literal alone
    // would cut off.
    EXPECT_FALSE(IsSafeRoutePath(std::string("/a\0b", 4)));
    std::string root = std::string(KORVALIS_FIXTURES_DIR) + "/webui";
    EXPECT_TRUE(ResolveUnderRoot(root, "/index.html"));
    // /assets exists but is a directory, so it does not resolve.
    EXPECT_FALSE(ResolveUnderRoot(root, "/assets"));
    EXPECT_FALSE(ResolveUnderRoot("", "/index.html"));
}

}  // namespace
}  // namespace korvalis::service
