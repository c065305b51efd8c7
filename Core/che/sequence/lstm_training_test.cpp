/*
 * Exercises training on small fixed-seed models: Adam's per-parameter step and shape checks, the
 * batch cap, the epoch loop's batch, sample and error counts, whether training lowers the loss and
 * reaches every layer, rejection of malformed sequences, and scoring on another thread during
 * training. PeriodicWindows supplies overlapping windows of one smooth series. Flatten lists
 * weights in a fixed order so two states can be compared value by value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "Core/che/common/che_test_support.h"
#include "Core/che/sequence/lstm_autoencoder.h"

namespace Korvalis::CHE {
namespace {

// 14 inputs match the width PeriodicWindows produces; zero dropout keeps runs repeatable, and
// batch_size 8 fixes the loop counts the tests expect.
LSTMConfig SmallConfig(int layers = 3) {
    LSTMConfig c;
    c.input_size = 14;
    c.hidden_size = 12;
    c.encoding_size = 4;
    c.num_layers = layers;
    c.sequence_length = 5;
    c.dropout_rate = 0;
    c.batch_size = 8;
    c.learning_rate = 0.01;
    return c;
}

// Sliding windows over a smooth periodic series of 14 features.
std::vector<LSTMSequence> PeriodicWindows(int count, int length) {
    std::vector<Vector> series;
    for (int t = 0; t < count + length; ++t) {
        Vector v(14, 0.0);
        // Only the first six features vary, each a sine with a period of 12 steps, shifted 2 steps
        // from the previous one and ranging from 0.2 to 0.8; the other eight stay 0.
        for (int k = 0; k < 6; ++k) v[k] = 0.5 + 0.3 * std::sin(2 * M_PI * (t + 2 * k) / 12.0);
        series.push_back(v);
    }
    std::vector<LSTMSequence> out;
    // Window i covers rows i to i+length-1, so neighbours share all but one row; a count of 0
    // gives no windows.
    for (int i = 0; i < count; ++i) out.emplace_back(series.begin() + i, series.begin() + i + length);
    return out;
}

double MeanError(LSTMAutoencoder& model, const std::vector<LSTMSequence>& seqs) {
    double sum = 0;
    for (const auto& s : seqs) sum += model.SequenceError(s);
    return sum / static_cast<double>(seqs.size());
}

// Dense biases are left out; the order is encoder dense, decoder dense, then per layer eight
// matrices and four bias vectors.
std::vector<double> Flatten(LSTMAutoencoder& model) {
    std::vector<double> all;
    for (auto* m : {&model.EncoderDense(), &model.DecoderDense()})
        for (auto& row : *m) all.insert(all.end(), row.begin(), row.end());
    for (auto* list : {&model.EncoderLayers(), &model.DecoderLayers()})
        for (auto& layer : *list) {
            LSTMCell& c = layer->Cell();
            for (auto* m : {&c.W_input, &c.U_input, &c.W_forget, &c.U_forget, &c.W_output, &c.U_output,
                            &c.W_cell, &c.U_cell})
                for (auto& row : *m) all.insert(all.end(), row.begin(), row.end());
            for (auto* b : {&c.b_input, &c.b_forget, &c.b_output, &c.b_cell})
                all.insert(all.end(), b->begin(), b->end());
        }
    return all;
}

class LSTMTrainingTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
};

TEST_F(LSTMTrainingTest, AdamSteps) {
    AdamOptimizer opt(0.001);
    Matrix p = {{1.0, 2.0}, {3.0, 4.0}};
    opt.UpdateMatrix("encoder_dense", p, {{0.5, -2.0}, {0.0, 1e-3}});
    EXPECT_EQ(opt.step, 1);
    // A first Adam step moves a parameter by about the learning rate against the gradient's sign,
    // whatever the gradient's size.
    EXPECT_NEAR(p[0][0], 1.0 - 0.001, 1e-9);
    EXPECT_NEAR(p[0][1], 2.0 + 0.001, 1e-9);
    EXPECT_EQ(p[1][0], 3.0);  // zero gradient, zero moments
    // With so small a gradient, epsilon trims the step slightly, hence the looser tolerance.
    EXPECT_NEAR(p[1][1], 4.0 - 0.001, 1e-7);

    Vector v = {1, 2, 3, 4};
    // Four parameters against three gradients: the update is skipped, leaving values and step
    // unchanged, as with the ragged matrix below.
    opt.UpdateVector("bias", v, {1, 2, 3});
    EXPECT_EQ(opt.step, 1);
    EXPECT_EQ(v, (Vector{1, 2, 3, 4}));
    Matrix ragged = {{1.0}, {2.0, 3.0}};
    opt.UpdateMatrix("ragged", p, ragged);
    EXPECT_EQ(opt.step, 1);
}

TEST_F(LSTMTrainingTest, BatchAdvancesTheStepOncePerNamedParameter) {
    LSTMAutoencoder model(SmallConfig(3), FixedSeedSequence(1));
    model.TrainBatch(PeriodicWindows(2, 5));
    // 76 = 4 dense updates + 6 layers × 12 gate parameters, with three encoder and three decoder
    // layers.
    EXPECT_EQ(model.Optimizer().step, 76);
    EXPECT_EQ(model.GetErrorHistorySize(), 2u);

    const std::vector<double> before = Flatten(model);
    // 101 windows exceed the batch cap, so the step and every weight stay put.
    model.TrainBatch(PeriodicWindows(101, 5));
    EXPECT_EQ(model.Optimizer().step, 76);
    EXPECT_EQ(Flatten(model), before);
}

TEST_F(LSTMTrainingTest, TrainLoopCounts) {
    struct Case {
        int sequences;
        int expected_steps;
        std::size_t expected_errors;  // training passes plus evaluations
    } cases[] = {{40, 5 * 76, 80}, {100, 5 * 76, 80}, {12, 2 * 76, 24}, {0, 0, 0}};
    for (const auto& c : cases) {
        LSTMAutoencoder model(SmallConfig(3), FixedSeedSequence(2));
        model.Train(PeriodicWindows(c.sequences, 5));
        EXPECT_EQ(model.Optimizer().step, c.expected_steps) << c.sequences;
        EXPECT_EQ(model.GetTrainingSamples(), c.sequences);
        EXPECT_EQ(model.GetErrorHistorySize(), c.expected_errors);
        EXPECT_DOUBLE_EQ(model.GetThreshold(), model.ComputeThreshold());
    }
}

TEST_F(LSTMTrainingTest, EveryLayerLearnsAndLossFalls) {
    LSTMConfig c = SmallConfig(2);
    c.epochs = 40;
    LSTMAutoencoder model(c, FixedSeedSequence(3));
    const auto data = PeriodicWindows(40, 5);
    const std::vector<double> before_params = Flatten(model);
    const double before = MeanError(model, data);
    const Matrix first_layer = model.EncoderLayers()[0]->Cell().W_input;
    model.Train(data);
    const double after = MeanError(model, data);
    EXPECT_LT(after, 0.5 * before) << "before " << before << " after " << after;
    // A change in the bottom encoder layer shows the gradient reaches all the way down.
    EXPECT_NE(model.EncoderLayers()[0]->Cell().W_input, first_layer);
    for (double v : Flatten(model)) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(Flatten(model).size(), before_params.size());
}

TEST_F(LSTMTrainingTest, BadSequencesNeverReachTheWeights) {
    LSTMAutoencoder model(SmallConfig(2), FixedSeedSequence(4));
    auto data = PeriodicWindows(8, 5);
    // Four of eight windows are spoiled (NaN, infinity, a wrong-width last step, an empty window),
    // leaving four valid ones that still train.
    data[1][2][3] = std::numeric_limits<double>::quiet_NaN();
    data[2][0][0] = std::numeric_limits<double>::infinity();
    data[3].pop_back();
    data[3].push_back(Vector(3, 0.5));  // wrong width
    data[4].clear();
    model.Train(data);
    for (double v : Flatten(model)) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(model.GetTrainingSamples(), 4);
    EXPECT_TRUE(std::isfinite(model.GetThreshold()));
    EXPECT_GT(model.Optimizer().step, 0);
}

// Scoring from another thread while training runs must neither crash nor starve training of
// its gradients.
TEST_F(LSTMTrainingTest, ScoringDuringTraining) {
    LSTMConfig c = SmallConfig(2);
    c.epochs = 6;
    LSTMAutoencoder model(c, FixedSeedSequence(5));
    const auto data = PeriodicWindows(40, 5);
    const double before = MeanError(model, data);
    std::atomic<bool> done{false};
    std::atomic<int> scored{0};
    std::thread scorer([&] {
        StateMetrics m;
        while (!done.load()) {
            m.cpu_usage = (scored.load() % 100);
            EXPECT_TRUE(std::isfinite(model.ComputeReconstructionError(m)));
            scored.fetch_add(1);
        }
    });
    model.Train(data);
    done = true;
    scorer.join();
    EXPECT_GT(scored.load(), 0);
    EXPECT_LT(MeanError(model, data), before);
}

}  // namespace
}  // namespace Korvalis::CHE
