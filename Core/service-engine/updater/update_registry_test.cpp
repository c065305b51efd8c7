/*
 * Exercises the key store's version record through the public read and write calls, each test
 * holding a TempProgramData for its whole body and relying on the store starting empty. The tests
 * cover reading an empty store and write-then-read round trips, including the value names on disk.
 * They also cover values the reader skips by type or length, failures when the store's file or
 * folder is replaced by the wrong kind of entry, and the shared table of component names.
 */
#include "update_registry.h"

#include <gtest/gtest.h>

#include "platform/key_store.h"
#include "testing/temp_program_data.h"
#include "update_types.h"

namespace Korvalis {
namespace {

using korvalis::platform::KeyStore;
using namespace korvalis::update;

TEST(UpdateRegistryTest, NothingRecordedReadsEmpty) {
    test_support::TempProgramData data;
    InstalledVersions v;
    // Stale entries placed beforehand show that the read replaces the struct's contents rather
    // than merging into them.
    v.versions[UI] = "stale";
    v.updatedAt = "stale";
    ASSERT_TRUE(ReadInstalledVersions(v));
    EXPECT_TRUE(v.versions.empty());
    EXPECT_TRUE(v.updatedAt.empty());
}

TEST(UpdateRegistryTest, WritesAndReadsBack) {
    test_support::TempProgramData data;
    EXPECT_TRUE(WriteInstalledVersion(SERVICE, "1.2.3"));
    EXPECT_FALSE(WriteInstalledVersion(COMPONENT_NAME_UNSPECIFIED, "9"));
    EXPECT_TRUE(WriteInstalledVersions({}));
    // The unnamed component is skipped, not counted as an error, so the batch still succeeds;
    // number 42 below is skipped the same way, which leaves three stored versions.
    EXPECT_TRUE(WriteInstalledVersions({{COMPONENT_NAME_UNSPECIFIED, "9"}}));
    EXPECT_TRUE(
        WriteInstalledVersions({{UPDATER, "2.0"}, {UI, "3.1"}, {static_cast<ComponentName>(42), "x"}}));
    EXPECT_TRUE(WriteUpdatedAtNow());
    InstalledVersions v;
    ASSERT_TRUE(ReadInstalledVersions(v));
    EXPECT_EQ(v.versions.size(), 3u);
    EXPECT_EQ(v.versions[SERVICE], "1.2.3");
    EXPECT_EQ(v.versions[UPDATER], "2.0");
    EXPECT_EQ(v.versions[UI], "3.1");
    ASSERT_EQ(v.updatedAt.size(), 24u);  // 2025-01-02T03:04:05.678Z
    EXPECT_EQ(v.updatedAt.back(), 'Z');
    // Value names as the updater program reads them.
    KeyStore store;
    EXPECT_EQ(store.GetString(korvalis::platform::kComponentsRootKey, "Updater"), "2.0");
    EXPECT_EQ(store.GetString(korvalis::platform::kComponentsRootKey, "Service"), "1.2.3");
}

TEST(UpdateRegistryTest, SkipsValuesOfOtherTypesOrTooLong) {
    test_support::TempProgramData data;
    KeyStore store;
    ASSERT_TRUE(store.SetInt(korvalis::platform::kComponentsRootKey, "LHM", 5));
    // 600 exceeds the 511-character limit and 128 exceeds 127, so both are dropped, while exactly
    // 511 is kept; the integer stored under LHM is not read as a version.
    ASSERT_TRUE(store.SetString(korvalis::platform::kComponentsRootKey, "UI", std::string(600, '1')));
    ASSERT_TRUE(store.SetString(korvalis::platform::kComponentsRootKey, "DLLS", std::string(511, '1')));
    ASSERT_TRUE(store.SetString(korvalis::platform::kProductRootKey, "UpdatedAt", std::string(128, 'x')));
    InstalledVersions v;
    ASSERT_TRUE(ReadInstalledVersions(v));
    EXPECT_EQ(v.versions.count(LHM), 0u);
    EXPECT_EQ(v.versions.count(UI), 0u);
    EXPECT_EQ(v.versions[DLLS].size(), 511u);
    EXPECT_TRUE(v.updatedAt.empty());
}

TEST(UpdateRegistryTest, UnreadableOrUnwritableStoreFails) {
    test_support::TempProgramData data;
    KeyStore store;
    // A folder where the file should be cannot be read.
    std::filesystem::create_directories(store.FileFor(korvalis::platform::kComponentsRootKey));
    InstalledVersions v;
    EXPECT_FALSE(ReadInstalledVersions(v));
    std::filesystem::remove_all(KeyStore::DefaultDir());
    // A file where the folder should be cannot be written.
    test_support::WriteAll(KeyStore::DefaultDir(), "not a folder");
    EXPECT_FALSE(WriteInstalledVersion(UI, "1.0"));
    EXPECT_FALSE(WriteInstalledVersions({{UI, "1.0"}}));
    EXPECT_FALSE(WriteUpdatedAtNow());
}

// The key store's value names and the plan and progress texts come from one table: every
// component, the updater included, has the same name in both.
TEST(UpdateComponentNames, OneNamePerComponent) {
    const struct {
        int number;
        const char* value_name;
        const char* text;
    } cases[] = {{COMPONENT_NAME_UNSPECIFIED, "", "UNKNOWN"},
                 {DESKTOP, "Desktop", "Desktop"},
                 {SERVICE, "Service", "Service"},
                 {LHM, "LHM", "LHM"},
                 {UI, "UI", "UI"},
                 {DLLS, "DLLS", "DLLS"},
                 {SMARTCTL, "SMARTCTL", "SMARTCTL"},
                 {UPDATER, "Updater", "Updater"},
                 {8, "", "UNKNOWN"},
                 {-1, "", "UNKNOWN"}};
    // Number 0, numbers past UPDATER and negative numbers all give an empty value name and the
    // text UNKNOWN.
    for (const auto& c : cases) {
        const auto name = static_cast<ComponentName>(c.number);
        EXPECT_EQ(ComponentValueName(name), c.value_name) << c.number;
        EXPECT_EQ(ComponentNameText(name), c.text) << c.number;
    }
}

}  // namespace
}  // namespace Korvalis
