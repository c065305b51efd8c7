/*
 * Checks LSTMNetwork and its training buffer. This covers the zero results before Initialize, the
 * feature scaling table, the sliding-window bounds and the score formula. It also covers the
 * request, stop and hold protocol of runs, the automatic run every 1100 samples, stopping or
 * destroying during a very long run, Initialize during a held run, and a spike scoring above
 * normal samples. Runs happen on the network's thread, so results are polled with WaitFor. Quick
 * fixes the seeds and lets each test choose how long a finished run stays open.
 */
#include "Core/che/sequence/lstm_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "Core/che/common/che_test_support.h"
#include "Core/che/sequence/lstm_features.h"
#include "Core/shared-utils/deadline_for_tests.h"

namespace Korvalis::CHE {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

LSTMConfig SmallConfig(int sequence_length = 5) {
    LSTMConfig c;
    c.input_size = 14;
    c.hidden_size = 8;
    c.encoding_size = 4;
    c.num_layers = 2;
    c.sequence_length = sequence_length;
    c.dropout_rate = 0;
    c.batch_size = 8;
    c.learning_rate = 0.01;
    return c;
}

// fan_speed and the other fields keep their defaults. The varying fields repeat every 16 samples,
// so the series is a regular pattern the autoencoder can learn.
StateMetrics Periodic(int t) {
    StateMetrics m;
    m.cpu_usage = 40 + 20 * std::sin(2 * M_PI * t / 16.0);
    m.memory_usage = 50 + 10 * std::cos(2 * M_PI * t / 16.0);
    m.gpu_usage = 20 + 10 * std::sin(2 * M_PI * t / 8.0);
    m.cpu_temperature = 55 + 10 * std::sin(2 * M_PI * t / 16.0);
    m.disk_io_rate = 30;
    m.process_count = 300;
    return m;
}

// Polls every millisecond and returns false at the limit, so a stuck run fails an ASSERT instead
// of hanging.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class LSTMNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
    // A zero hold lets runs finish at once. Tests that must see a held run pass 30s and end it
    // with StopTraining.
    static LSTMNetwork::Options Quick(std::chrono::milliseconds hold = 0ms) {
        LSTMNetwork::Options o;
        o.seeds = FixedSeedSequence(21);
        o.hold_open = hold;
        return o;
    }
};

TEST_F(LSTMNetworkTest, BeforeInitialize) {
    LSTMNetwork net(Quick());
    StateMetrics m;
    m.cpu_usage = 50;
    EXPECT_EQ(net.GetAnomalyScore(m), 0);
    EXPECT_EQ(net.ComputeReconstructionError(m), 0);
    net.AddTrainingSample(m);
    net.StartTraining();
    EXPECT_FALSE(net.IsTraining());
    EXPECT_EQ(net.GetProcessedSamples(), 0);
    EXPECT_EQ(net.GetConfidence(), 0.0);
    EXPECT_FALSE(net.SaveModel("/nonexistent/x"));
    EXPECT_FALSE(net.LoadModel("/nonexistent/x"));
}

// Out-of-range inputs are clamped into [0, 1], as with a cpu_usage of 150 giving 1 and a gpu_usage
// of -5 giving 0. Features past 14 are zero padding.
TEST(TrainingFeatures, ScalingTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    StateMetrics m;
    m.cpu_usage = 150;
    m.gpu_usage = -5;
    m.disk_io_rate = 250;
    m.process_count = 300;
    m.aux_rate_1 = 999;
    m.cpu_temperature = 60;
    m.power_watts = 1e12;
    m.fan_speed = -inf;
    Vector f = ExtractTrainingFeatures(m, 42);
    ASSERT_EQ(f.size(), 42u);
    EXPECT_EQ(f[0], 1.0);
    EXPECT_EQ(f[1], 0.0);
    EXPECT_EQ(f[3], 1.0);
    EXPECT_DOUBLE_EQ(f[5], 0.5);
    EXPECT_EQ(f[7], 0.0);
    EXPECT_EQ(f[8], 1.0);
    EXPECT_DOUBLE_EQ(f[9], 0.3);
    EXPECT_DOUBLE_EQ(f[12], 0.3);
    for (std::size_t i = 14; i < 42; ++i) EXPECT_EQ(f[i], 0.0);

    StateMetrics bad;
    bad.cpu_usage = bad.gpu_usage = bad.memory_usage = bad.disk_io_rate = bad.network_rate = nan;
    bad.cpu_temperature = bad.gpu_temperature = bad.fan_speed = bad.power_watts = nan;
    bad.aux_rate_1 = nan;
    bad.aux_rate_2 = inf;
    f = ExtractTrainingFeatures(bad, 14);
    for (int i = 0; i <= 8; ++i) EXPECT_EQ(f[i], 1.0) << i;
    EXPECT_EQ(f[12], 0.0);
    // An infinite value at index 13 ends at log10(1e9 + 1) / 10, about 0.9, rather than infinity.
    EXPECT_DOUBLE_EQ(f[13], std::log10(1e9 + 1) / 10);
    // A short feature count never cuts the 14 values.
    EXPECT_EQ(ExtractTrainingFeatures(m, 5).size(), 14u);
}

TEST(TrainingBufferTest, SlidingWindowsAndBounds) {
    LSTMTrainingBuffer buffer(20, 42);
    StateMetrics m;
    for (int i = 0; i < 19; ++i) buffer.AddSample(m);
    EXPECT_EQ(buffer.SequenceCount(), 0u);
    buffer.AddSample(m);
    EXPECT_EQ(buffer.SequenceCount(), 1u);
    // This brings the buffer to 118 samples, which is 99 sequences of length 20, one short of
    // ready.
    for (int i = 20; i < 118; ++i) buffer.AddSample(m);
    EXPECT_FALSE(buffer.IsReady());
    buffer.AddSample(m);
    EXPECT_TRUE(buffer.IsReady());

    LSTMTrainingBuffer small(2, 14);
    for (int i = 0; i < 10002; ++i) {
        StateMetrics s;
        s.cpu_usage = i % 100;
        small.AddSample(s);
    }
    EXPECT_EQ(small.SampleCount(), 10000u);
    EXPECT_EQ(small.SequenceCount(), 10000u);
    auto seqs = small.GetSequences();
    // 10001 sequences were built; the one of samples 0 and 1 was dropped.
    EXPECT_DOUBLE_EQ(seqs.front()[0][0], 0.01);
    EXPECT_DOUBLE_EQ(seqs.front()[1][0], 0.02);
    EXPECT_DOUBLE_EQ(seqs.back()[1][0], 0.01);
}

TEST_F(LSTMNetworkTest, ScoreAgainstThreshold) {
    LSTMNetwork net(Quick());
    net.Initialize(SmallConfig());
    auto model = net.GetModel();
    StateMetrics m = Periodic(3);
    // Calling the model directly neither counts nor buffers the sample; only the five
    // GetAnomalyScore calls below do.
    const double error = model->ComputeReconstructionError(m);
    ASSERT_GT(error, 0);
    struct Case {
        double threshold, score;
    } cases[] = {{error, 100}, {error * 10, 10}, {error / 3, 100}, {0, 0}, {-1, 0}};
    for (const auto& c : cases) {
        model->SetThreshold(c.threshold);
        EXPECT_NEAR(net.GetAnomalyScore(m), c.score, 1e-9) << c.threshold;
    }
    EXPECT_EQ(net.GetProcessedSamples(), 5);
    EXPECT_EQ(net.GetConfidence(), 0.85);
    EXPECT_EQ(net.GetBuffer()->SampleCount(), 5u);
}

TEST_F(LSTMNetworkTest, TrainingRunProtocol) {
    LSTMNetwork net(Quick(30s));
    net.Initialize(SmallConfig());
    for (int t = 0; t < 50; ++t) net.AddTrainingSample(Periodic(t));
    // 50 samples with a length of 5 make 46 windows. With 104 samples there are 100, which run as
    // ceil(100 / 32) = 4 batches.
    net.StartTraining();  // 46 sequences: not ready
    EXPECT_FALSE(net.IsTraining());
    for (int t = 50; t < 104; ++t) net.AddTrainingSample(Periodic(t));
    ASSERT_TRUE(net.GetBuffer()->IsReady());

    net.StartTraining();
    ASSERT_TRUE(WaitFor([&] { return net.IsTrained(); }));
    EXPECT_EQ(net.GetBatchesProcessed(), 4);  // 100 sequences
    // The run is held open: saving, loading and a second run are refused.
    EXPECT_TRUE(net.IsTraining());
    TempDir dir;
    EXPECT_FALSE(net.SaveModel(dir.File("lstm_model.dat")));
    // Ignored, because the request from the first run stays pending until its hold ends.
    net.StartTraining();
    net.StopTraining();  // ends the hold at once
    EXPECT_FALSE(net.IsTraining());
    EXPECT_EQ(net.GetBatchesProcessed(), 4);
    ASSERT_TRUE(net.SaveModel(dir.File("lstm_model.dat")));
    const double saved_threshold = net.GetModel()->GetThreshold();

    // After a stop a new request trains again.
    net.StartTraining();
    // The second run trains the same 100 sequences, adding 4 more batches.
    ASSERT_TRUE(WaitFor([&] { return net.GetBatchesProcessed() == 8; }));
    net.StopTraining();

    LSTMNetwork fresh(Quick());
    fresh.Initialize(SmallConfig());
    EXPECT_TRUE(fresh.LoadModel(dir.File("lstm_model.dat")));
    EXPECT_TRUE(fresh.IsTrained());
    // A fresh network loading the saved file takes on the threshold saved at the end of the first
    // run.
    EXPECT_EQ(fresh.GetModel()->GetThreshold(), saved_threshold);
}

TEST_F(LSTMNetworkTest, AutomaticRunEveryElevenHundredSamples) {
    LSTMNetwork net(Quick(30s));
    net.Initialize(SmallConfig(2));
    // With a sequence length of 2, sample 1100 finds 1099 windows, which count ceil(1099 / 32) =
    // 35 batches.
    for (int t = 0; t < 1099; ++t) net.ComputeReconstructionError(Periodic(t));
    EXPECT_FALSE(net.IsTraining());
    EXPECT_EQ(net.GetBatchesProcessed(), 0);
    net.ComputeReconstructionError(Periodic(1099));
    EXPECT_TRUE(net.IsTraining());
    ASSERT_TRUE(WaitFor([&] { return net.GetBatchesProcessed() > 0; }));
    EXPECT_EQ(net.GetBatchesProcessed(), 35);  // ceil(1099 / 32)
    // While that run is held open the next multiple starts none.
    for (int t = 1100; t < 2200; ++t) net.ComputeReconstructionError(Periodic(t));
    EXPECT_EQ(net.GetBatchesProcessed(), 35);
    net.StopTraining();
    EXPECT_FALSE(net.IsTraining());
}

// A run far longer than any test (a million epochs) ends between batches when its owner stops
// it or goes away: the stop and the destructor return, and nothing runs on after them.
TEST_F(LSTMNetworkTest, StopAndDestructionEndALongRun) {
    LSTMConfig c = SmallConfig();
    c.epochs = 1 << 20;
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        auto net = std::make_unique<LSTMNetwork>(Quick(30s));
        net->Initialize(c);
        // 110 samples make 106 windows, enough for a ready buffer.
        for (int t = 0; t < 110; ++t) net->AddTrainingSample(Periodic(t));
        net->StartTraining();
        ASSERT_TRUE(net->IsTraining());
        auto model = net->GetModel();
        const std::int32_t samples = model->GetTrainingSamples();
        // Waits until the model's training-sample count grows, so the stop arrives while the run
        // is training.
        ASSERT_TRUE(WaitFor([&] { return model->GetTrainingSamples() > samples; }));  // epochs under way

        EXPECT_TRUE(test_support::ReturnsWithin(60s, [&] {
            if (destroy) {
                net.reset();
            } else {
                net->StopTraining();
            }
        }));
        if (!destroy) {
            EXPECT_FALSE(net->IsTraining());
            // Train returned false, so the cut run never marks the network trained.
            EXPECT_FALSE(net->IsTrained());
        }
        // The run's thread has ended and let go of the model.
        EXPECT_EQ(model.use_count(), destroy ? 1 : 2);
    }
}

TEST_F(LSTMNetworkTest, InitializeWaitsForARunningTraining) {
    LSTMNetwork net(Quick(30s));
    net.Initialize(SmallConfig());
    for (int t = 0; t < 110; ++t) net.AddTrainingSample(Periodic(t));
    net.StartTraining();
    ASSERT_TRUE(WaitFor([&] { return net.IsTrained(); }));
    auto old_model = net.GetModel();
    // Ends the 30s hold of the first run, so this returns without waiting out the hold.
    net.Initialize(SmallConfig(3));
    EXPECT_FALSE(net.IsTraining());
    EXPECT_NE(net.GetModel(), old_model);
    EXPECT_EQ(net.GetModel()->GetConfig().sequence_length, 3);
    EXPECT_EQ(net.GetBuffer()->SampleCount(), 0u);
    // The network is usable again: a new run can be requested and completes.
    for (int t = 0; t < 110; ++t) net.AddTrainingSample(Periodic(t));
    net.StartTraining();
    // The first run counted ceil(106 / 32) = 4 batches, so any count above 4 shows that the second
    // run completed.
    ASSERT_TRUE(WaitFor([&] { return net.GetBatchesProcessed() > 4; }));
}

// Trained on a periodic series, then run as the engine runs it: normal samples are scored
// (their errors join the history the threshold is computed from), and a spike in several
// fields at once must score far above them.
TEST_F(LSTMNetworkTest, InjectedAnomalyScoresAboveNormalSamples) {
    LSTMConfig c = SmallConfig(8);
    c.hidden_size = 16;
    c.encoding_size = 8;
    c.batch_size = 16;
    c.epochs = 40;
    LSTMNetwork net(Quick());
    net.Initialize(c);
    for (int t = 0; t < 200; ++t) net.AddTrainingSample(Periodic(t));
    net.StartTraining();
    // With a zero hold the run finishes at once, and waiting for training_ to clear makes sure the
    // model is no longer being trained.
    ASSERT_TRUE(WaitFor([&] { return net.IsTrained() && !net.IsTraining(); }, 60s));
    auto model = net.GetModel();
    for (int t = 200; t < 1000; ++t) net.ComputeReconstructionError(Periodic(t));
    model->SetThreshold(model->ComputeThreshold());

    double normal_sum = 0, worst_error = 0;
    const int normal_count = 32;
    for (int t = 1000; t < 1000 + normal_count; ++t) {
        normal_sum += net.GetAnomalyScore(Periodic(t));
        // Calling the model directly does not add these samples to the count or the buffer.
        worst_error = std::max(worst_error, model->ComputeReconstructionError(Periodic(t)));
    }
    const double normal_mean = normal_sum / normal_count;
    StateMetrics spike = Periodic(1000 + normal_count);
    spike.cpu_usage = 100;
    spike.gpu_usage = 100;
    spike.memory_usage = 98;
    spike.cpu_temperature = 100;
    spike.disk_io_rate = 100;
    const double spike_error = model->ComputeReconstructionError(spike);
    const double anomaly = net.GetAnomalyScore(spike);
    // The spike's error must exceed five times the worst normal error, and its score is capped at
    // exactly 100.
    EXPECT_GT(spike_error, 5 * worst_error);
    EXPECT_EQ(anomaly, 100);
    EXPECT_LT(normal_mean, 60) << "spike " << anomaly;
}

}  // namespace
}  // namespace Korvalis::CHE
