/*
 * Tests the machine summary and the text helpers it shares with the hardware bucket keys. The
 * summary is built from the stored identity row, the newest inventory snapshot and the key store's
 * component versions. The fixture pins the environment, provides a temporary directory for the key
 * store and program files, and seeds an in-test database with hardware rows. Each test calls
 * Refresh first and then checks Built, Pending, SourceKey and the JSON text. After MarkSent,
 * further Refresh calls report nothing new until a newer snapshot appears.
 */
#include "Core/che/cloud/machine_summary.h"

#include <gtest/gtest.h>

#include "Core/che/cloud/cloud_test_support.h"
#include "Core/database/grpc_database_ops.h"
#include "platform/key_store.h"

namespace Korvalis::CHE {
namespace {

using testing::CloudStorage;
using testing::ComponentRow;
using testing::IdentityRow;
using testing::TempDir;

// Parses summary text with jsoncpp. A parse failure becomes a test failure with the text attached,
// and the value is still returned, so the caller's field checks fail instead of crashing.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// Bucket parts are lowercased, spaces and separators turn into single underscores, other
// punctuation and non-ASCII bytes are dropped, and the result is cut to 12 characters. For
// example, "AMD Ryzen 7 5800X…" becomes "amd_ryzen_7_" and "Intel(R) Core(TM)…" becomes
// "intelr_coret". Leading separators vanish (" -_x" gives "x"), and an input that leaves nothing
// becomes "unk".
TEST(BucketKeyTextTest, PartsAndVersions) {
    struct Case {
        const char* in;
        const char* part;
    } parts[] = {
        {"AMD Ryzen 7 5800X 8-Core Processor", "amd_ryzen_7_"},
        {"NVIDIA GeForce RTX 3080", "nvidia_gefor"},
        {"SSD", "ssd"},
        {"!!!()", "unk"},
        {"", "unk"},
        {" -_x", "x"},
        {"a  --  b", "a_b"},
        {"M\xC3\xBC"
         "ller Disk",
         "mller_disk"},
        {"Intel(R) Core(TM) i9-13900K CPU @ 3.00GHz 24 cores", "intelr_coret"},
    };
    for (const auto& c : parts) EXPECT_EQ(NormalizeBucketPart(c.in), c.part) << c.in;

    struct VCase {
        const char* in;
        const char* out;
    } versions[] = {
        {"1.2.3-beta+7", "1.2.3"},
        {"2.1.0+build.5", "2.1.0"},
        {" 1.2 ", "1.2"},
        {"\t3\t", "3"},
        {"", ""},
        {"-x", ""},
    };
    // Versions are trimmed of whitespace and cut at the first '-' or '+'. So "1.2.3-beta+7" gives
    // "1.2.3", and "-x" leaves an empty string.
    for (const auto& c : versions) EXPECT_EQ(NormalizeVersion(c.in), c.out) << c.in;

    EXPECT_EQ(EnsureUtf8("Gr\xC3\xA4"
                         "fin"),
              "Gr\xC3\xA4"
              "fin");
    // Valid UTF-8 is kept as is, while a stray 0xFF byte is replaced by the three-byte encoding of
    // U+FFFD.
    EXPECT_EQ(EnsureUtf8("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");

    Json::Value obj(Json::objectValue);
    obj["i"] = 3;
    obj["u"] = Json::UInt64(7);
    obj["r"] = 2.5;
    obj["s"] = "9";
    obj["b"] = true;
    // Every jsoncpp numeric kind is read as a number. Strings (even "9"), booleans, missing
    // members and a non-object value all give 0.
    EXPECT_EQ(GetJsonNumber(obj, "i"), 3);
    EXPECT_EQ(GetJsonNumber(obj, "u"), 7);
    EXPECT_EQ(GetJsonNumber(obj, "r"), 2.5);
    EXPECT_EQ(GetJsonNumber(obj, "s"), 0);
    EXPECT_EQ(GetJsonNumber(obj, "b"), 0);
    EXPECT_EQ(GetJsonNumber(obj, "missing"), 0);
    EXPECT_EQ(GetJsonNumber(Json::Value("text"), "i"), 0);

    // The build stamps its own version for the service's entry.
    EXPECT_FALSE(ComponentVersionSources::Default().build_version.empty());
}

// Each test gets its own temporary key-store directory and its own database, so values written in
// one test never leak into another.
class MachineSummaryTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }

    // Points the key store and program directories into the test's temporary directory, so version
    // lookups see only what the test writes there. The build version is fixed at "1.0.0".
    ComponentVersionSources Versions() {
        ComponentVersionSources v;
        v.key_store_dir = keys_.Path() / "registry";
        v.program_dir = keys_.Path() / "bin";
        v.build_version = "1.0.0";
        return v;
    }

    // Two GPUs, three memory modules and a disk, as the edge cases need them.
    std::vector<ComponentRow> Hardware() {
        // The second memory module reports memory_capacity_gb 0 but capacity_gb 8, so the golden
        // test's 32 GB total (8 + 8 + 16) shows the zero figure falling back to capacity_gb.
        return {
            {"CPU", 0, R"({"name":"AMD Ryzen 7 5800X 8-Core Processor"})", "AMD Ryzen 7 5800X", "", ""},
            {"GPU", 0, R"({"name":"A"})", "A", "", ""},
            {"GPU", 1, R"({"name":"B"})", "B", "", ""},
            {"Memory", 0, R"({"memory_capacity_gb":8})", "", "", "8"},
            {"Memory", 1, R"({"memory_capacity_gb":0,"capacity_gb":8})", "", "", "0"},
            {"Memory", 2, R"({"memory_capacity_gb":16})", "", "", "16"},
            {"Disk", 0, R"({"device_model":"Disk 'A'","type":"SSD"})", "Disk 'A'", "SSD", ""},
        };
    }

    TempDir keys_;
    CloudStorage db_{"summary"};
};

// Without an identity row, Refresh builds nothing and the text stays empty.
TEST_F(MachineSummaryTest, NoIdentityMeansNoSummary) {
    MachineSummary summary(db_.Handler(), Versions());
    EXPECT_FALSE(summary.Refresh());
    EXPECT_FALSE(summary.Built());
    EXPECT_TRUE(summary.Text().empty());
}

// The identity's empty installer_version is replaced by the key store's Service entry, normalized
// from "2.1.0+build.5" to "2.1.0". The LHM entry " 1.4.2-rc1 " becomes "1.4.2", and component keys
// are lowercased. The inventory key is "cpu_" + "amd_ryzen_7_" + "_gpu_" + "b" + "_ssd", which is
// why it contains a double underscore.
TEST_F(MachineSummaryTest, GoldenSummaryFromIdentityInventoryAndKeyStore) {
    IdentityRow id;
    id.installer_version = "";
    db_.AddIdentity(id);
    db_.AddSnapshot("h1", Hardware());
    korvalis::platform::KeyStore store(Versions().key_store_dir);
    ASSERT_TRUE(store.SetString(korvalis::platform::kComponentsRootKey, "Service", "2.1.0+build.5"));
    ASSERT_TRUE(store.SetString(korvalis::platform::kComponentsRootKey, "LHM", " 1.4.2-rc1 "));

    MachineSummary summary(db_.Handler(), Versions());
    ASSERT_TRUE(summary.Refresh());
    EXPECT_TRUE(summary.Pending());
    EXPECT_EQ(summary.SourceKey(), "h1");
    // The text is compact JSON: one line, with no space after the colons.
    EXPECT_EQ(summary.Text().find('\n'), std::string::npos);
    EXPECT_EQ(summary.Text().find(": "), std::string::npos);
    Json::Value m = Parse(summary.Text());

    Json::Value expected(Json::objectValue);
    expected["computer_name"] = "box";
    expected["hostname"] = "box.lan";
    expected["user_full_name"] = "Alice Example";
    expected["user_name"] = "alice";
    expected["windows_version"] = "Debian GNU/Linux 12 (bookworm)";
    expected["installation_date"] = 1700000000;
    // Time-dependent members are copied from the result so that only the stable members are
    // compared.
    expected["total_runtime_hours"] = m["total_runtime_hours"];  // the last-seen refresh may add to it
    expected["last_seen"] = m["last_seen"];
    expected["installer_version"] = "2.1.0";
    expected["installation_type"] = "new";
    expected["cpu_model"] = "AMD Ryzen 7 5800X 8-Core Processor";
    expected["gpu_model_primary"] = "A";
    expected["total_ram_gb"] = 32.0;
    expected["disk_primary_model"] = "Disk 'A'";
    expected["disk_primary_type"] = "SSD";
    expected["gpu_count"] = 2;
    expected["disk_count"] = 1;
    expected["component_versions"]["service"] = "2.1.0";
    expected["component_versions"]["lhm"] = "1.4.2";
    expected["component_versions"]["jsoncpp"] = m["component_versions"]["jsoncpp"];
    EXPECT_EQ(m, expected) << summary.Text();
    // Under the pinned environment, last_seen lies at least an hour past the installation date of
    // 1700000000.
    EXPECT_GE(m["last_seen"].asInt64(), 1700003600);
    EXPECT_FALSE(m["component_versions"]["jsoncpp"].asString().empty());
    // Never sent: identifiers that single out the hardware.
    for (const char* secret :
         {"machine_id", "windows_product_id", "motherboard_serial", "cpu_id", "primary_mac_address"})
        EXPECT_FALSE(m.isMember(secret)) << secret;

    // The bucket key takes the last GPU; the summary the first.
    EXPECT_EQ(LoadInventoryBucketKey(db_.Handler()), "cpu_amd_ryzen_7__gpu_b_ssd");
}

// Rebuilds are driven by the newest snapshot's key, not by each Refresh call.
TEST_F(MachineSummaryTest, RebuiltOnlyWhenTheNewestSnapshotChanges) {
    db_.AddIdentity({});
    db_.AddSnapshot("h1", Hardware());
    MachineSummary summary(db_.Handler(), Versions());
    ASSERT_TRUE(summary.Refresh());
    summary.MarkSent();
    // With no new snapshot, every Refresh reports nothing to send and Pending stays cleared.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(summary.Refresh());
    EXPECT_FALSE(summary.Pending());

    korvalis::platform::KeyStore store(Versions().key_store_dir);
    // An UpdatedAt entry under the product root makes installation_type read "updated".
    ASSERT_TRUE(store.SetString(korvalis::platform::kProductRootKey, "UpdatedAt", "2026-12-01T10:00:00Z"));
    // The new snapshot holds only a CPU row, so the remaining hardware members must come from
    // older rows.
    db_.AddSnapshot("h2", {{"CPU", 0, R"({"name":"Other CPU"})", "Other CPU", "", ""}});
    ASSERT_TRUE(summary.Refresh());
    EXPECT_TRUE(summary.Pending());
    EXPECT_EQ(summary.SourceKey(), "h2");
    Json::Value m = Parse(summary.Text());
    EXPECT_EQ(m["cpu_model"], "Other CPU");
    EXPECT_EQ(m["installation_type"], "updated");
    EXPECT_EQ(m["installer_version"], "2.0.0");
    // Missing pieces come from every stored component row: the GPU model of the newest GPU row,
    // counts across all snapshots, the disk row with the lowest index.
    EXPECT_EQ(m["gpu_model_primary"], "B");
    EXPECT_EQ(m["gpu_count"], 2);
    EXPECT_EQ(m["disk_count"], 1);
    EXPECT_EQ(m["disk_primary_model"], "Disk 'A'");
    EXPECT_EQ(m["total_ram_gb"], 16.0);
}

// Without a snapshot, the summary is built once with an empty source key. The second Refresh sees
// the same empty key and reports nothing.
TEST_F(MachineSummaryTest, WithoutSnapshotBuiltOnceWithEmptyKey) {
    IdentityRow id;
    id.company_name = "Example Ltd";
    id.user_full_name = "";
    id.hostname = "";
    db_.AddIdentity(id);
    MachineSummary summary(db_.Handler(), Versions());
    ASSERT_TRUE(summary.Refresh());
    EXPECT_EQ(summary.SourceKey(), "");
    EXPECT_FALSE(summary.Refresh());
    Json::Value m = Parse(summary.Text());
    EXPECT_EQ(m["company_name"], "Example Ltd");
    // Empty identity strings are left out of the JSON rather than sent as "".
    EXPECT_FALSE(m.isMember("user_full_name"));
    EXPECT_FALSE(m.isMember("hostname"));
    EXPECT_FALSE(m.isMember("cpu_model"));
    EXPECT_FALSE(m.isMember("gpu_count"));
    // Each missing bucket part becomes "unk".
    EXPECT_EQ(LoadInventoryBucketKey(db_.Handler()), "cpu_unk_gpu_unk_unk");
}

// The summary's GPU model and CPU come from the newest snapshot, h2. Its GPU row has an empty
// name, so gpu_model is empty. gpu_count counts GPU rows in both snapshots, giving 2. The disk is
// the index-0 row "First", even though it was inserted second. The inventory key uses h2 only,
// which has no disk type, so the type is "unk". The rollup key takes "nvme" from the stored rows.
TEST_F(MachineSummaryTest, HardwareSummaryAndRollupKeyFallback) {
    db_.AddIdentity({});
    // The newest snapshot names no GPU and no disk type; the rollup key takes them from the rows.
    db_.AddSnapshot("h1", {{"GPU", 0, R"({"name":"Radeon RX 7800"})", "Radeon RX 7800", "", ""},
                           {"Disk", 1, "{}", "Second", "HDD", ""},
                           {"Disk", 0, "{}", "First", "NVMe", ""}});
    db_.AddSnapshot("h2", {{"CPU", 0, R"({"name":"Xeon"})", "Xeon", "", ""},
                           {"GPU", 0, R"({"name":""})", "", "", ""},
                           {"Memory", 0, "{}", "", "", "31.5"}});
    const HardwareSummary s = LoadHardwareSummary(db_.Handler());
    EXPECT_EQ(s.cpu_model, "Xeon");
    EXPECT_EQ(s.gpu_count, 2);
    EXPECT_EQ(s.gpu_model, "");
    EXPECT_DOUBLE_EQ(s.total_ram_gb, 31.5);
    EXPECT_EQ(s.disk_count, 2);
    EXPECT_EQ(s.disk_model, "First");
    EXPECT_EQ(s.disk_type, "NVMe");
    EXPECT_EQ(LoadInventoryBucketKey(db_.Handler()), "cpu_xeon_gpu_unk_unk");
    EXPECT_EQ(LoadRollupBucketKey(db_.Handler()), "cpu_xeon_gpu_unk_nvme");

    // A RAM figure that is not a number ends the queries there.
    db_.AddSnapshot("h3", {{"Memory", 0, "{}", "", "", "lots"}});
    // The GPU count is read before the RAM figure, so it survives the bad RAM text. The disk
    // figures after it keep their defaults.
    const HardwareSummary cut = LoadHardwareSummary(db_.Handler());
    EXPECT_EQ(cut.gpu_count, 2);
    EXPECT_EQ(cut.total_ram_gb, 0);
    EXPECT_EQ(cut.disk_count, 0);
    EXPECT_EQ(cut.disk_model, "");
}

}  // namespace
}  // namespace Korvalis::CHE
