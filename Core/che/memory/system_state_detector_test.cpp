/*
 * Tests the state names, process-name matching and SystemStateDetector, using a manual clock so
 * the three-second hold can be stepped around exactly. Each expected confidence can be traced
 * through the scoring: 0.4 times the key-process share (0.5 for states without keys) plus 0.6
 * times a quarter for each passing CPU, GPU, disk and variance test.
 */
#include "Core/che/memory/system_state_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Core/che/common/che_test_support.h"

namespace Korvalis::CHE {
namespace {

constexpr std::int64_t kStart = 17000000000000000LL;

// Other fields stay zero, so the network terms and the process count keep their defaults.
StateMetrics Sample(double cpu, double gpu, double disk, double mem = 40,
                    std::vector<std::string> procs = {}) {
    StateMetrics m;
    m.cpu_usage = cpu;
    m.gpu_usage = gpu;
    m.disk_io_rate = disk;
    m.memory_usage = mem;
    m.active_processes = std::move(procs);
    return m;
}

class DetectorTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
};

TEST(SystemStateText, NamesAndUnknownValues) {
    EXPECT_EQ(SystemStateToString(SystemState::IDLE), "IDLE");
    EXPECT_EQ(SystemStateToString(SystemState::CRYPTO_MINING), "CRYPTO_MINING");
    EXPECT_EQ(SystemStateToString(SystemState::INFECTED), "INFECTED");
    EXPECT_EQ(SystemStateToString(SystemState::UNKNOWN), "UNKNOWN");
    // Values outside the enumeration fall to the default branch.
    EXPECT_EQ(SystemStateToString(static_cast<SystemState>(42)), "UNKNOWN");
    EXPECT_EQ(SystemStateToString(static_cast<SystemState>(-1)), "UNKNOWN");
}

// 'dhclient' and 'clang' do not match 'cl.exe' because the key needs '.exe' directly after 'cl';
// 'firefox-esr' gets .exe after 'esr', and 'obs.exe' does not contain 'obs64.exe'.
TEST(ProcessMatching, WindowsKeysAgainstLinuxNames) {
    struct Case {
        const char* name;
        const char* key;
        bool match;
    } cases[] = {
        {"gcc", "gcc.exe", true},         {"GCC.EXE", "gcc.exe", true},
        {"Firefox", "firefox.exe", true}, {"cmake", "make.exe", true},
        {"cmake.exe", "cmake.exe", true}, {"dhclient", "cl.exe", false},
        {"clang", "cl.exe", false},       {"firefox-esr", "firefox.exe", false},
        {"g++", "g++.exe", true},         {"svchost", "svchost.exe", true},
        {"obs", "obs64.exe", false},      {"jobs", "obs.exe", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessMatchesKey(c.name, c.key), c.match) << c.name << " vs " << c.key;
    }
}

// One sample fed to a fresh detector, then the same sample again after the three-second hold.
struct ScoreCase {
    const char* label;
    StateMetrics sample;
    SystemState expected_state;  // after the hold
    double expected_confidence;
};

// Gaming with disk 5: GAMING scores 0.75 and becomes a candidate, but with no key process and
// three of four range tests its confidence is 0.6 x 0.75 = 0.45, below 0.5, so no switch. Crypto
// mining has no keys, giving 0.2; disk 50 fails its range, so the total is 0.2 + 0.45 = 0.65.
// 'make' and 'gcc' match two of the seven compiler keys, while 'bash' matches none.
TEST_F(DetectorTest, ScoringTable) {
    ScoreCase cases[] = {
        {"quiet machine", Sample(2, 1, 3), SystemState::IDLE, 0.8},
        {"gaming, disk outside range", Sample(70, 80, 5), SystemState::UNKNOWN, 0.45},
        {"gaming, disk inside range", Sample(70, 80, 50), SystemState::GAMING, 0.6},
        {"crypto mining", Sample(97, 97, 50), SystemState::CRYPTO_MINING, 0.65},
        {"compiling with Linux tool names", Sample(95, 0, 100, 40, {"make", "gcc", "bash"}),
         SystemState::COMPILING, 0.4 * (2.0 / 7.0) + 0.6},
        {"cmake counts once", Sample(95, 0, 100, 40, {"cmake"}), SystemState::COMPILING,
         0.4 * (1.0 / 7.0) + 0.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto clock = std::make_shared<ManualClock>(kStart);
        SystemStateDetector detector(clock);
        double confidence = -1;
        // The first call comes at the construction time, so it cannot switch whatever the
        // confidence.
        EXPECT_EQ(detector.DetectState(c.sample, confidence), SystemState::UNKNOWN);
        EXPECT_NEAR(confidence, c.expected_confidence, 1e-12);
        EXPECT_NEAR(detector.GetStateConfidence(), c.expected_confidence, 1e-12);
        clock->AdvanceSeconds(2.9);
        detector.DetectState(c.sample, confidence);
        EXPECT_EQ(detector.GetCurrentState(), SystemState::UNKNOWN) << "switched before three whole seconds";
        clock->AdvanceSeconds(0.1);
        // At exactly three seconds the hold is met.
        EXPECT_EQ(detector.DetectState(c.sample, confidence), c.expected_state);
    }
}

TEST_F(DetectorTest, HoldsEachStateThreeSecondsAndKeepsLowConfidenceCandidates) {
    SystemStateDetector detector(clock_);
    double confidence = 0;
    clock_->AdvanceSeconds(3);
    // Three seconds after construction, the first confident sample switches at once.
    ASSERT_EQ(detector.DetectState(Sample(2, 1, 3), confidence), SystemState::IDLE);
    // Gaming samples right after the switch: once the idle CPU value has left the 60-value
    // history the candidate is confident, but the hold keeps IDLE for three seconds.
    for (int i = 0; i < 61; ++i) detector.DetectState(Sample(70, 80, 50), confidence);
    EXPECT_NEAR(confidence, 0.6, 1e-12);
    EXPECT_EQ(detector.GetCurrentState(), SystemState::IDLE);
    clock_->AdvanceSeconds(3);
    EXPECT_EQ(detector.DetectState(Sample(70, 80, 50), confidence), SystemState::GAMING);
    // Best candidate below 0.5: the state stays, the stored confidence follows the candidate.
    clock_->AdvanceSeconds(10);
    // WORKING has CPU, GPU and disk in range plus one of seven keys, giving 0.4/7 + 0.45, just
    // above 0.5; the CPU history, one 30 among 70s, breaks its variance bound.
    detector.DetectState(Sample(30, 5, 20, 40, {"chrome"}), confidence);
    EXPECT_EQ(detector.GetCurrentState(), SystemState::WORKING);
    clock_->AdvanceSeconds(10);
    // The gaming sample's confidence is below 0.5, so WORKING stays despite the ten seconds held.
    EXPECT_EQ(detector.DetectState(Sample(75, 85, 5, 40), confidence), SystemState::WORKING);
    EXPECT_DOUBLE_EQ(detector.GetStateConfidence(), confidence);
    // GAMING is the best candidate, but the jumpy CPU history fails its variance bound and
    // the disk is out of range: 0.6 x (2 x 0.25).
    EXPECT_NEAR(confidence, 0.3, 1e-12);
}

TEST_F(DetectorTest, FirstSampleHasNoVarianceOrMemoryChange) {
    SystemStateDetector detector(clock_);
    double confidence = 0;
    // CPU 85 with an idle disk fits INFECTED's third term only: 0.3 < 0.6, so no candidate
    // from it; nothing else fits either.
    EXPECT_EQ(detector.DetectState(Sample(85, 50, 5), confidence), SystemState::UNKNOWN);
    EXPECT_EQ(confidence, 0);
}

// Any comparison with NaN is false, so the all-NaN sample passes no range or bound test, no state
// scores, and the confidence is left at 0.
TEST_F(DetectorTest, NonNumbersFailEveryTestAndNeverCrash) {
    SystemStateDetector detector(clock_);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    double confidence = -1;
    for (double v : {nan, inf, -inf, 1e12, -50.0}) {
        detector.DetectState(Sample(v, v, v, v), confidence);
        EXPECT_TRUE(std::isfinite(confidence));
        EXPECT_GE(confidence, 0);
    }
    detector.DetectState(Sample(nan, nan, nan, nan), confidence);
    EXPECT_EQ(confidence, 0);
}

}  // namespace
}  // namespace Korvalis::CHE
