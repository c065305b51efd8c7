/*
 * Unit tests for the system capability probe, run against a per-test scratch directory that stands
 * in for the program folder, the smartctl locations and the key store. The fixture fills a
 * CapabilityProbeEnvironment so each test decides elevation, which smartctl candidates exist and
 * which stored settings are present, then calls ProbeSystemCapabilities and checks the reported
 * flags. A last test with no fixture checks the same probe against the real machine.
 */
#include "sensor_capability_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/as_unprivileged_user.h"
#include "platform/key_store.h"
#include "platform/paths.h"

namespace korvalis::service {
namespace {

namespace fs = std::filesystem;

class CapabilityProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and separate tests from sharing a
        // folder; remove_all first clears anything left by an earlier aborted run.
        dir_ = fs::temp_directory_path() / ("korvalis-probe-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "external");
        // Only these two paths count as smartctl; order matters only in that either one is enough.
        env_.smartctl_candidates = {dir_ / "external" / "smartctl", dir_ / "sbin" / "smartctl"};
        env_.key_store_dir = dir_ / "registry";
        // Default to not elevated so adminRights is false unless a test overrides this.
        env_.is_elevated = [] { return false; };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Creates any missing parent folders, then writes a non-empty file at the path.
    static void Touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
    }

    fs::path dir_;
    CapabilityProbeEnvironment env_;
};

TEST_F(CapabilityProbeTest, NothingPresent) {
    const auto caps = ProbeSystemCapabilities(false, env_);
    EXPECT_FALSE(caps.adminRights);
    EXPECT_FALSE(caps.lhmAvailable);
    EXPECT_FALSE(caps.smartmonAvailable);
    EXPECT_FALSE(caps.cdiAvailable);
    EXPECT_FALSE(caps.adv);
    EXPECT_FALSE(caps.r0);
    EXPECT_FALSE(caps.dcm);
}

TEST_F(CapabilityProbeTest, SidecarElevationAndSmartctl) {
    env_.is_elevated = [] { return true; };
    Touch(dir_ / "sbin" / "smartctl");   // the second candidate is enough
    Touch(dir_ / "tools" / "smartctl");  // elsewhere does not count
    const auto caps = ProbeSystemCapabilities(true, env_);
    EXPECT_TRUE(caps.adminRights);
    EXPECT_TRUE(caps.lhmAvailable);
    EXPECT_TRUE(caps.smartmonAvailable);
    EXPECT_FALSE(caps.dcm);

    fs::remove(dir_ / "sbin" / "smartctl");
    // Removing the only candidate must turn the flag off on the next probe, so the result is not
    // cached between calls.
    EXPECT_FALSE(ProbeSystemCapabilities(true, env_).smartmonAvailable);
}

TEST_F(CapabilityProbeTest, AdvancedSensorSwitchMustBeANonZeroInteger) {
    platform::KeyStore keys(env_.key_store_dir);
    // A string "1" must not count; only an integer value of 1 does, and 0 or a deleted value reads
    // as off.
    ASSERT_TRUE(keys.SetString(platform::kProductRootKey, "EnableAdvancedSensors", "1"));
    EXPECT_FALSE(ProbeSystemCapabilities(false, env_).adv);
    ASSERT_TRUE(keys.SetInt(platform::kProductRootKey, "EnableAdvancedSensors", 1));
    EXPECT_TRUE(ProbeSystemCapabilities(false, env_).adv);
    ASSERT_TRUE(keys.SetInt(platform::kProductRootKey, "EnableAdvancedSensors", 0));
    EXPECT_FALSE(ProbeSystemCapabilities(false, env_).adv);
    ASSERT_TRUE(keys.Delete(platform::kProductRootKey, "EnableAdvancedSensors"));
    EXPECT_FALSE(ProbeSystemCapabilities(false, env_).adv);
}

TEST_F(CapabilityProbeTest, AnyPathExistsTreatsMissingAsAbsent) {
    Touch(dir_ / "file");
    EXPECT_FALSE(AnyPathExists({}));
    EXPECT_FALSE(
        AnyPathExists({dir_ / "missing", dir_ / "file" / "below-a-file", fs::path(std::string(5000, 'x'))}));
    EXPECT_TRUE(AnyPathExists({dir_ / "missing", dir_ / "file"}));
    EXPECT_TRUE(AnyPathExists({dir_}));
}

TEST_F(CapabilityProbeTest, UnexpectedFileSystemErrorsReachTheCaller) {
    fs::create_directories(dir_ / "locked");
    Touch(dir_ / "locked" / "smartctl");
    // Mode 0 removes search permission, so a non-root process cannot stat anything below this
    // folder.
    ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0), 0);
    // The lambda returns an AssertionResult so EXPECT_TRUE prints the failure message when no
    // filesystem_error is thrown.
    EXPECT_TRUE(platform::fake::AsUnprivilegedUser(dir_, [&]() -> ::testing::AssertionResult {
        try {
            AnyPathExists({dir_ / "locked" / "smartctl"});
        } catch (const fs::filesystem_error&) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "a folder that cannot be searched read as an answer";
    }));
    ::chmod((dir_ / "locked").c_str(), 0755);
}

// This machine, as the service sees it.
TEST(CapabilityProbeLive, ReportsThisMachine) {
    // No environment is passed, so the probe looks at the real program folder, elevation and key
    // store.
    const auto caps = ProbeSystemCapabilities(true);
    EXPECT_EQ(caps.adminRights, ::geteuid() == 0);
    EXPECT_TRUE(caps.lhmAvailable);
    const bool smartctl =
        fs::exists(platform::ProgramDir() / "external" / "smartctl") || fs::exists("/usr/sbin/smartctl");
    EXPECT_EQ(caps.smartmonAvailable, smartctl);
    EXPECT_EQ(IsSmartctlPresent(), smartctl);
    EXPECT_FALSE(caps.cdiAvailable);
    EXPECT_FALSE(caps.r0);
    EXPECT_FALSE(caps.dcm);
    // The executable folder must match the parent of the /proc/self/exe link.
    EXPECT_EQ(fs::path(GetExecutableDirectory()), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace korvalis::service
