/*
 * Tests the autoencoder built from the sanitized configuration. They check the encoder, decoder
 * and dense-projection shapes, and how out-of-range settings are clamped. They check which weights
 * follow the seed source, how the error history turns into a threshold, and how the overlap-only
 * squared error works. They also check layer dropout, that a sample is scored with the training
 * features, and that hostile samples give finite errors. A last test compares the model's full
 * backpropagation against central finite differences of the summed squared reconstruction error.
 */
#include "Core/che/sequence/lstm_autoencoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "Core/che/common/che_test_support.h"
#include "Core/che/sequence/lstm_features.h"

namespace Korvalis::CHE {
namespace {

// The smallest model worth testing: 14 inputs is the sanitizer's floor, and a dropout rate of 0
// makes training passes numerically equal to inference passes, so gradients can be compared with
// plain forward passes.
LSTMConfig TinyConfig() {
    LSTMConfig c;
    c.input_size = 14;
    c.hidden_size = 6;
    c.encoding_size = 3;
    c.num_layers = 2;
    c.sequence_length = 3;
    c.dropout_rate = 0;
    c.batch_size = 4;
    return c;
}

class LSTMAutoencoderTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
};

// Each case lists the expected (input, hidden) width of every encoder and decoder layer. The
// decoder mirrors the encoder in reverse. The encoder projection has one row per latent element
// (32 here) and one column per output of the last encoder layer; the decoder projection is its
// transpose in shape.
TEST_F(LSTMAutoencoderTest, LayerShapes) {
    struct Case {
        LSTMConfig config;
        std::vector<std::pair<int, int>> encoder, decoder;
        std::size_t latent, projected;
    } cases[] = {
        {LSTMConfig::ForEngine(), {{42, 64}, {64, 32}, {32, 21}}, {{21, 32}, {32, 64}, {64, 42}}, 32, 21},
        {LSTMConfig{}, {{50, 128}, {128, 64}, {64, 42}}, {{42, 64}, {64, 128}, {128, 50}}, 32, 42},
    };
    for (auto& c : cases) {
        LSTMAutoencoder model(c.config, FixedSeedSequence(1));
        ASSERT_EQ(model.EncoderLayers().size(), c.encoder.size());
        for (std::size_t i = 0; i < c.encoder.size(); ++i) {
            EXPECT_EQ(model.EncoderLayers()[i]->input_size, c.encoder[i].first);
            EXPECT_EQ(model.EncoderLayers()[i]->hidden_size, c.encoder[i].second);
            EXPECT_EQ(model.EncoderLayers()[i]->Cell().W_input[0].size(),
                      static_cast<std::size_t>(c.encoder[i].first));
        }
        for (std::size_t i = 0; i < c.decoder.size(); ++i) {
            EXPECT_EQ(model.DecoderLayers()[i]->input_size, c.decoder[i].first);
            EXPECT_EQ(model.DecoderLayers()[i]->hidden_size, c.decoder[i].second);
        }
        EXPECT_EQ(model.EncoderDense().size(), c.latent);
        EXPECT_EQ(model.EncoderDense()[0].size(), c.projected);
        EXPECT_EQ(model.DecoderDense().size(), c.projected);
        EXPECT_EQ(model.DecoderDense()[0].size(), c.latent);
    }
    // A 20-step, 42-feature engine sequence goes through encode and decode and comes back as 20
    // steps of 42 values.
    LSTMAutoencoder engine(LSTMConfig::ForEngine(), FixedSeedSequence(2));
    LSTMSequence seq(20, Vector(42, 0.1));
    LSTMSequence out = engine.Decode(engine.Encode(seq, false), false);
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(out[19].size(), 42u);
}

// Zero layers, zero hidden units, 3 inputs, a NaN dropout rate and a negative length must each be
// clamped to the smallest valid value rather than rejected.
TEST_F(LSTMAutoencoderTest, OutOfRangeConfigurationsAreBroughtIntoRange) {
    LSTMConfig bad;
    bad.num_layers = 0;
    bad.hidden_size = 0;
    bad.input_size = 3;
    bad.dropout_rate = std::numeric_limits<double>::quiet_NaN();
    bad.sequence_length = -5;
    LSTMAutoencoder model(bad, FixedSeedSequence(1));
    const LSTMConfig used = model.GetConfig();
    EXPECT_EQ(used.num_layers, 1);
    EXPECT_EQ(used.hidden_size, 1);
    EXPECT_EQ(used.input_size, 14);
    EXPECT_EQ(used.dropout_rate, 0);
    EXPECT_EQ(used.sequence_length, 1);
    // Even the one-layer, one-unit model gives a finite error for a single 14-feature step.
    EXPECT_TRUE(std::isfinite(model.SequenceError({Vector(14, 0.5)})));
}

// The projections come from the fixed seed, so models with different seed sources still share
// them; cell weights follow the seed source, and two models on random device seeds differ.
TEST_F(LSTMAutoencoderTest, DenseWeightsFixedCellWeightsNot) {
    LSTMAutoencoder a(TinyConfig(), FixedSeedSequence(1)), b(TinyConfig(), FixedSeedSequence(2));
    EXPECT_EQ(a.EncoderDense(), b.EncoderDense());
    EXPECT_EQ(a.DecoderDenseBias(), b.DecoderDenseBias());
    EXPECT_NE(a.EncoderLayers()[0]->Cell().W_input, b.EncoderLayers()[0]->Cell().W_input);
    LSTMAutoencoder c(TinyConfig()), d(TinyConfig());  // random device seeds
    EXPECT_NE(c.DecoderLayers()[1]->Cell().U_cell, d.DecoderLayers()[1]->Cell().U_cell);
}

// With an empty history the threshold is the initial 0.1. A single recorded 0.5 gives 1.2 × 0.5 =
// 0.6, because one value is its own 95th percentile.
TEST_F(LSTMAutoencoderTest, ThresholdFromErrorHistory) {
    LSTMAutoencoder model(TinyConfig(), FixedSeedSequence(1));
    EXPECT_DOUBLE_EQ(model.GetThreshold(), 0.1);
    EXPECT_DOUBLE_EQ(model.ComputeThreshold(), 0.1);
    model.RecordError(0.5);
    EXPECT_DOUBLE_EQ(model.ComputeThreshold(), 0.6);
    // Non-numbers never enter the history.
    model.RecordError(std::numeric_limits<double>::quiet_NaN());
    model.RecordError(std::numeric_limits<double>::infinity());
    EXPECT_EQ(model.GetErrorHistorySize(), 1u);

    // The 1001 values 0..1000 follow the earlier 0.5. The history keeps only the newest 1000, so
    // 0.5 and 0 are dropped and 1..1000 remain. That gives a mean of 500.5 and a population
    // deviation of sqrt((1000² − 1) / 12).
    for (int i = 0; i < 1001; ++i) model.RecordError(i);
    EXPECT_EQ(model.GetErrorHistorySize(), 1000u);
    EXPECT_DOUBLE_EQ(model.GetErrorMean(), 500.5);  // 1 .. 1000
    EXPECT_NEAR(model.GetErrorStd(), std::sqrt((1000.0 * 1000.0 - 1) / 12.0), 1e-9);
    // Young model: 1.2 x the 95th percentile (index 950 of the sorted values 1..1000).
    EXPECT_DOUBLE_EQ(model.ComputeThreshold(), 1.2 * 951);
}

// With batch size 1 and 10000 two-step sequences, Train counts every sample. A model trained on
// that many samples sets its threshold to mean + 2.5 deviations, not the percentile rule.
TEST_F(LSTMAutoencoderTest, MatureThresholdIsMeanPlusTwoAndAHalfDeviations) {
    LSTMConfig c = TinyConfig();
    c.batch_size = 1;
    c.sequence_length = 2;
    LSTMAutoencoder model(c, FixedSeedSequence(3));
    std::vector<LSTMSequence> many(10000, LSTMSequence(2, Vector(14, 0.2)));
    model.Train(many);
    EXPECT_EQ(model.GetTrainingSamples(), 10000);
    EXPECT_NEAR(model.GetThreshold(), model.GetErrorMean() + 2.5 * model.GetErrorStd(), 1e-12);
}

// The error counts only overlapping steps and elements. {1,2} against {0,0} gives (1 + 4) / 2 =
// 2.5. Extra steps or trailing elements on either side are ignored, and an empty step overlaps
// nothing, so the result is 0.
TEST(MeanSquaredErrorTest, OverlapOnly) {
    struct Case {
        LSTMSequence a, b;
        double expected;
    } cases[] = {
        {{}, {}, 0},
        {{{1, 2}}, {{1, 2}, {9, 9}}, 0},
        {{{1, 2}}, {{0, 0}, {9, 9}}, 2.5},
        {{{1, 2, 3}}, {{0, 0}}, 2.5},
        {{{}}, {{1}}, 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(LSTMAutoencoder::MeanSquaredError(c.a, c.b), c.expected);
}

// With 400 units at a rate of 0.2, about 80 outputs should drop, and the band 40..120 allows for
// chance. Kept outputs are scaled by 1 / (1 − 0.2) = 1.25.
TEST_F(LSTMAutoencoderTest, LayerDropout) {
    LSTMLayer layer(4, 400, 0.2, FixedSeedSequence(9));
    LSTMSequence in(1, Vector{0.3, -0.2, 0.5, 0.1});
    const Vector plain = layer.Forward(in, false)[0];
    const Vector dropped = layer.Forward(in, true)[0];
    int zeros = 0;
    for (std::size_t k = 0; k < plain.size(); ++k) {
        if (dropped[k] == 0) {
            ++zeros;
        } else {
            EXPECT_NEAR(dropped[k], plain[k] * 1.25, 1e-12);
        }
    }
    EXPECT_GT(zeros, 40);
    EXPECT_LT(zeros, 120);
    // An inference pass after a training pass gives the first result again, because each Forward
    // resets the cell state.
    EXPECT_EQ(layer.Forward(in, false)[0], plain);

    // Backward with no output gradients still returns a record shaped to the layer (400 rows), and
    // leaves the stored gradient record as it was.
    const LSTMGradients before = layer.gradients;
    LSTMGradients g = layer.Backward({});
    EXPECT_EQ(g.dW_input.size(), 400u);
    EXPECT_EQ(layer.gradients.dW_input, before.dW_input);
}

// The expected error is the one-step reconstruction error of the same 42 features the training
// path extracts, so scoring and training cannot drift apart.
TEST_F(LSTMAutoencoderTest, SampleErrorUsesTheTrainingFeatures) {
    LSTMAutoencoder model(LSTMConfig::ForEngine(), FixedSeedSequence(4));
    StateMetrics m;
    m.cpu_usage = 50;
    m.disk_io_rate = 80;  // 0.8 in the training scaling
    m.power_watts = 250;
    const Vector features = ExtractTrainingFeatures(m, 42);
    const double expected =
        LSTMAutoencoder::MeanSquaredError({features}, model.Decode(model.Encode({features}, false), false));
    EXPECT_DOUBLE_EQ(model.ComputeReconstructionError(m), expected);
}

// Each sample fills every metric with one hostile value. Its counts are −5 for finite negative
// values and two billion otherwise, so the feature scaling has to absorb NaN, infinities,
// negatives and huge numbers.
TEST_F(LSTMAutoencoderTest, HostileSamplesGiveFiniteErrors) {
    LSTMAutoencoder model(TinyConfig(), FixedSeedSequence(5));
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    for (double v : {nan, inf, -inf, -50.0, 1e12}) {
        StateMetrics m;
        m.cpu_usage = m.gpu_usage = m.memory_usage = m.disk_io_rate = m.network_rate = v;
        m.cpu_temperature = m.fan_speed = m.power_watts = m.aux_rate_1 = m.aux_rate_2 = v;
        m.process_count = m.aux_count_2 = std::isfinite(v) && v < 0 ? -5 : 2000000000;
        const double e = model.ComputeReconstructionError(m);
        EXPECT_TRUE(std::isfinite(e)) << v;
        EXPECT_GE(e, 0);
    }
    EXPECT_TRUE(std::isfinite(model.ComputeThreshold()));
}

// The model's gradients of the summed squared reconstruction error, through every layer and
// both projections, against central differences of the loss.
TEST_F(LSTMAutoencoderTest, FullBackpropagationMatchesFiniteDifferences) {
    // Fixed seeds (6 for the model, 3 for the perturbation generator) make the checked values
    // repeatable.
    LSTMAutoencoder model(TinyConfig(), FixedSeedSequence(6));
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-1, 1);
    // Larger projections than the fixed initial ones so every path carries gradient.
    for (Matrix* m : {&model.EncoderDense(), &model.DecoderDense()})
        for (auto& row : *m)
            for (double& v : row) v = u(gen);
    // Three steps of 14 values drawn uniformly from [−1, 1].
    LSTMSequence S(3, Vector(14));
    for (auto& step : S)
        for (double& v : step) v = u(gen);

    // The loss reruns a full inference pass. Marking the weights changed makes each cell repack
    // its weights; a stale packed copy would hide the perturbation just made.
    auto loss = [&]() {
        for (auto* list : {&model.EncoderLayers(), &model.DecoderLayers()})
            for (auto& layer : *list) layer->Cell().MarkWeightsChanged();
        LSTMSequence R = model.Decode(model.Encode(S, false), false);
        double sum = 0;
        for (std::size_t t = 0; t < S.size(); ++t)
            for (std::size_t k = 0; k < 14; ++k) sum += (R[t][k] - S[t][k]) * (R[t][k] - S[t][k]);
        return sum;
    };
    LSTMAutoencoder::Gradients g = model.ZeroGradients();
    const double mse = model.ComputeGradients(S, false, &g);
    // The mean squared error times 3 steps × 14 features must equal the summed loss the gradients
    // belong to.
    EXPECT_NEAR(mse * 3 * 14, loss(), 1e-12);

    // Central differences with a step of 1e-6. The tolerance is 1e-7 absolute plus 1e-5 relative.
    // Each check restores the parameter before the next one.
    const double eps = 1e-6;
    int checked = 0;
    double largest = 0;
    auto check = [&](double& p, double analytic, const std::string& what) {
        const double keep = p;
        p = keep + eps;
        const double up = loss();
        p = keep - eps;
        const double down = loss();
        p = keep;
        const double numeric = (up - down) / (2 * eps);
        EXPECT_NEAR(analytic, numeric, 1e-7 + 1e-5 * std::fabs(numeric)) << what;
        largest = std::max(largest, std::fabs(numeric));
        ++checked;
    };
    for (std::size_t r = 0; r < model.EncoderDense().size(); ++r) {
        for (std::size_t c = 0; c < model.EncoderDense()[r].size(); ++c)
            check(model.EncoderDense()[r][c], g.encoder_dense[r][c], "encoder_dense");
        check(model.EncoderDenseBias()[r], g.encoder_dense_bias[r], "encoder_dense_bias");
    }
    for (std::size_t r = 0; r < model.DecoderDense().size(); ++r) {
        for (std::size_t c = 0; c < model.DecoderDense()[r].size(); ++c)
            check(model.DecoderDense()[r][c], g.decoder_dense[r][c], "decoder_dense");
        check(model.DecoderDenseBias()[r], g.decoder_dense_bias[r], "decoder_dense_bias");
    }
    auto check_cell = [&](LSTMCell& cell, const LSTMGradients& cg, const std::string& name) {
        for (std::size_t r = 0; r < cell.W_input.size(); ++r) {
            // Only every third input column is checked, to keep the number of loss evaluations
            // down while still covering each row.
            for (std::size_t c = 0; c < cell.W_input[r].size(); c += 3) {
                check(cell.W_input[r][c], cg.dW_input[r][c], name + " W_input");
                check(cell.W_cell[r][c], cg.dW_cell[r][c], name + " W_cell");
            }
            for (std::size_t c = 0; c < cell.U_forget[r].size(); ++c) {
                check(cell.U_forget[r][c], cg.dU_forget[r][c], name + " U_forget");
                check(cell.U_output[r][c], cg.dU_output[r][c], name + " U_output");
            }
            check(cell.b_forget[r], cg.db_forget[r], name + " b_forget");
            check(cell.b_output[r], cg.db_output[r], name + " b_output");
        }
    };
    for (std::size_t i = 0; i < model.EncoderLayers().size(); ++i)
        check_cell(model.EncoderLayers()[i]->Cell(), g.encoder[i], "encoder " + std::to_string(i));
    for (std::size_t i = 0; i < model.DecoderLayers().size(); ++i)
        check_cell(model.DecoderLayers()[i]->Cell(), g.decoder[i], "decoder " + std::to_string(i));
    // At least 200 parameters must be compared. At least one numeric gradient must exceed 1e-3, so
    // the agreement is not just zeros matching zeros.
    EXPECT_GT(checked, 200);
    EXPECT_GT(largest, 1e-3);
    // The first encoder layer, furthest from the loss, receives a gradient too.
    double first = 0;
    for (const auto& row : g.encoder[0].dW_input)
        for (double v : row) first += std::fabs(v);
    EXPECT_GT(first, 1e-6);
}

}  // namespace
}  // namespace Korvalis::CHE
