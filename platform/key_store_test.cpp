/*
 * Checks KeyStore against real files in a fresh temporary folder. Typed values and escaped text
 * must survive into a new instance, and a file that does not parse must be set aside on the next
 * write. Two processes writing at once must keep every name.
 */
#include "platform/key_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace korvalis::platform {
namespace fs = std::filesystem;

class KeyStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/keystore_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // The store's folder is not created here, only named inside the fresh one, so the first
        // write has to make it; TearDown removes the fresh parent.
        dir_ = fs::path(tmpl) / "registry";
    }
    void TearDown() override { fs::remove_all(dir_.parent_path()); }
    fs::path dir_;
};

TEST_F(KeyStoreTest, StoresTypedValuesPerRootKey) {
    KeyStore store(dir_);
    EXPECT_FALSE(store.GetString(kProductRootKey, "IdentityCompleted"));
    ASSERT_TRUE(store.SetInt(kProductRootKey, "IdentityCompleted", 1));
    ASSERT_TRUE(store.SetString(kComponentsRootKey, "KorvalisService", "1.2.3"));
    ASSERT_TRUE(store.SetString(kProductRootKey, "Quote\"And\\Slash", "line\nbreak"));

    KeyStore again(dir_);
    EXPECT_EQ(again.GetInt(kProductRootKey, "IdentityCompleted"), 1);
    EXPECT_FALSE(again.GetString(kProductRootKey, "IdentityCompleted"));  // type kept
    EXPECT_EQ(again.GetString(kComponentsRootKey, "KorvalisService"), "1.2.3");
    EXPECT_FALSE(again.GetString(kProductRootKey, "KorvalisService"));  // other root key
    EXPECT_EQ(again.GetString(kProductRootKey, "Quote\"And\\Slash"), "line\nbreak");
    // Names come back in sorted order, with the quote and backslash intact.
    EXPECT_EQ(again.ListNames(kProductRootKey),
              (std::vector<std::string>{"IdentityCompleted", "Quote\"And\\Slash"}));
    EXPECT_EQ(store.FileFor(kComponentsRootKey).filename(), "SOFTWARE_Korvalis_Components.json");

    EXPECT_TRUE(again.Delete(kProductRootKey, "IdentityCompleted"));
    EXPECT_FALSE(again.GetInt(kProductRootKey, "IdentityCompleted"));
    // A root key with no file at all still counts as success, since the name is absent afterwards.
    EXPECT_TRUE(again.Delete("SOFTWARE\\Nothing", "x"));
}

// A file that does not read as a store (broken, or nested past what the parser takes, which
// must not throw out of it) is unreadable: set aside on the next write.
TEST_F(KeyStoreTest, CorruptFileIsSetAsideOnWrite) {
    const std::string deep = "{\"A\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    int n = 0;
    for (const std::string& text : {std::string("{ not json"), deep}) {
        SCOPED_TRACE(text.substr(0, 20));
        // Each text gets its own folder, so the count of set-aside files below sees only this
        // round.
        const fs::path dir = dir_ / std::to_string(n++);
        KeyStore store(dir);
        ASSERT_TRUE(store.SetInt(kProductRootKey, "A", 5));
        { std::ofstream(store.FileFor(kProductRootKey), std::ios::trunc) << text; }
        EXPECT_FALSE(store.GetInt(kProductRootKey, "A"));
        EXPECT_TRUE(store.ListNames(kProductRootKey).empty());
        ASSERT_TRUE(store.SetInt(kProductRootKey, "B", 6));
        EXPECT_EQ(store.GetInt(kProductRootKey, "B"), 6);
        int corrupt = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().find(".corrupt-") != std::string::npos) ++corrupt;
        }
        // Exactly one name containing ".corrupt-": the write moved the unreadable file aside once
        // and then succeeded.
        EXPECT_EQ(corrupt, 1);
    }
}

TEST_F(KeyStoreTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
    constexpr int kPerProcess = 40;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KeyStore store(dir_);
        // The child reports only through its exit status: `ok` turns false on any failed write,
        // and _exit then skips exit handlers and static destructors in the child.
        bool ok = true;
        for (int i = 0; i < kPerProcess; ++i)
            ok &= store.SetInt(kProductRootKey, "child" + std::to_string(i), i);
        ::_exit(ok ? 0 : 1);
    }
    KeyStore store(dir_);
    for (int i = 0; i < kPerProcess; ++i)
        EXPECT_TRUE(store.SetInt(kProductRootKey, "parent" + std::to_string(i), i));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Forty names from each process make 80; an update lost between a read and its write would
    // show as fewer.
    EXPECT_EQ(store.ListNames(kProductRootKey).size(), 2u * kPerProcess);
}

}  // namespace korvalis::platform
