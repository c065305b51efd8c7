/*
 * Tests for the evolving network: its starting v2 shape, the end of warm-up, migration of a
 * hand-built v2 file, refusal of bad files, a zero-error step, bounds under extreme input, growth
 * with its cool-down, and saving while another thread trains. Each test gives its network a fixed
 * seed and a manual clock, so random starts and growth timing repeat from run to run, and networks
 * are compared whole through Fingerprint.
 */
#include "neural_migration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "Core/che/common/binary_io.h"
#include "che_v3_test_support.h"

namespace Korvalis::CHE::V3 {
namespace {

using testing::Fingerprint;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

class EvolvingNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override { Korvalis::CHE::testing::PinEnvironment(); }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(0, 1000000000000LL);
    TempDir dir_;

    // Neuron id by its readable name.
    static std::string IdOf(const NeuroplasticNetwork& net, const std::string& name) {
        // Linear search by name; returns an empty id when no neuron has that name.
        for (const auto& n : net.Neurons())
            if (n.name == name) return n.id;
        return {};
    }
};

// A v2 file of the given sizes with recognisable values.
std::string V2File(std::uint64_t in, std::uint64_t hid, std::uint64_t out) {
    // Written in v2 order: three sizes, W1 row by row, W2 row by row, b1, b2. With 8-byte values a
    // 20-20-5 file is 24 + 3200 + 800 + 160 + 40 = 4224 bytes.
    ByteWriter w;
    w.Put(in);
    w.Put(hid);
    w.Put(out);
    for (std::uint64_t i = 0; i < in; ++i)
        for (std::uint64_t j = 0; j < hid; ++j) w.Put(0.001 * static_cast<double>(i * hid + j) - 0.2);
    for (std::uint64_t j = 0; j < hid; ++j)
        for (std::uint64_t k = 0; k < out; ++k)
            w.Put(j == 3 && k == 1 ? 0.0 : 0.01 * static_cast<double>(j) - 0.1 * static_cast<double>(k));
    // Hidden bias j is 0.05*j and output bias k is -0.3*k, so hidden 6 carries 0.3 and output 3
    // carries -0.9.
    for (std::uint64_t j = 0; j < hid; ++j) w.Put(0.05 * static_cast<double>(j));
    for (std::uint64_t k = 0; k < out; ++k) w.Put(-0.3 * static_cast<double>(k));
    return w.Take();
}

TEST_F(EvolvingNetworkTest, StartsInTheV2Shape) {
    EvolvingNeuralNetwork net(clock_, 1);
    // 20 + 20 + 5 neurons; 20*20 + 20*5 synapses, fully connected layer to layer.
    EXPECT_EQ(net.NeuronCount(), 45u);
    EXPECT_EQ(net.SynapseCount(), 500u);
    auto layers = net.Layers();
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].size(), 20u);
    EXPECT_EQ(layers[1].size(), 20u);
    EXPECT_EQ(layers[2].size(), 5u);
    // The 45 ids run from CHE_Main_N_10 for the first input to CHE_Main_N_54 for the last output.
    EXPECT_EQ(layers[0][0], "CHE_Main_N_10");
    EXPECT_EQ(layers[2][4], "CHE_Main_N_54");
    EXPECT_TRUE(net.GetNeuron(layers[0][3])->pinned);
    EXPECT_FALSE(net.GetNeuron(layers[1][3])->pinned);
    EXPECT_EQ(net.GetNeuron(layers[1][3])->aux_b, 0.5);
    EXPECT_EQ(net.NeuronsCreated(), 10u);
    EXPECT_EQ(net.SynapsesCreated(), 21u);
    for (const auto& s : net.Synapses()) EXPECT_EQ(s.prune_guard, 0.8);
    // Inputs of any length, empty or longer than 20, still give five outputs.
    for (std::size_t n : {0u, 3u, 20u, 64u}) EXPECT_EQ(net.Predict(std::vector<double>(n, 0.4)).size(), 5u);
    EXPECT_EQ(net.CreateNeuron()->id, "CHE_Evolved_N_10");
}

TEST_F(EvolvingNetworkTest, WarmupEndsAfterTheThousandthPrediction) {
    EvolvingNeuralNetwork net(clock_, 2);
    // 1000 predictions leave warm-up running; only the 1001st, past warmup_predictions_, turns
    // growth on.
    for (int i = 0; i < 1000; ++i) net.Predict({});
    EXPECT_FALSE(net.IsGrowthActive());
    net.Predict({});
    EXPECT_TRUE(net.IsGrowthActive());
    EXPECT_EQ(net.Predictions(), 1001u);
}

TEST_F(EvolvingNetworkTest, MigratesAHandBuiltV2File) {
    const std::string path = dir_.File("neural_network.dat");
    const std::string original = V2File(20, 20, 5);
    ASSERT_EQ(original.size(), 4224u);
    WriteAll(path, original);
    EvolvingNeuralNetwork net(clock_, 3);
    ASSERT_TRUE(net.LoadWeights(path));
    EXPECT_EQ(net.NeuronCount(), 45u);
    EXPECT_EQ(net.SynapseCount(), 500u);
    for (int i : {0, 7, 19}) {
        for (int j : {0, 5, 19}) {
            auto s = net.FindSynapse(IdOf(net, "input_" + std::to_string(i)),
                                     IdOf(net, "hidden_v2_" + std::to_string(j)));
            ASSERT_TRUE(s);
            EXPECT_DOUBLE_EQ(s->weight, 0.001 * (i * 20 + j) - 0.2);
        }
    }
    auto w2 = net.FindSynapse(IdOf(net, "hidden_v2_4"), IdOf(net, "output_2"));
    EXPECT_DOUBLE_EQ(w2->weight, 0.04 - 0.2);
    // A stored zero stays zero rather than being drawn anew.
    EXPECT_EQ(net.FindSynapse(IdOf(net, "hidden_v2_3"), IdOf(net, "output_1"))->weight, 0.0);
    EXPECT_DOUBLE_EQ(net.GetNeuron(IdOf(net, "hidden_v2_6"))->bias, 0.3);
    EXPECT_DOUBLE_EQ(net.GetNeuron(IdOf(net, "output_3"))->bias, -0.9);

    // The .v2.bak copy holds the original bytes, and the rewritten path loads into a network with
    // the same fingerprint.
    EXPECT_EQ(ReadAll(path + ".v2.bak"), original);
    EXPECT_EQ(ReadAll(path).substr(0, 4), std::string("\x02\x00\x00\x00", 4));
    EvolvingNeuralNetwork again(clock_, 4);
    ASSERT_TRUE(again.LoadWeights(path));
    EXPECT_EQ(Fingerprint(again), Fingerprint(net));
}

TEST_F(EvolvingNetworkTest, RefusedV2FilesStayAsTheyAre) {
    // A wrong output size, one byte short, one byte extra, and only the 24-byte size header.
    struct Case {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"sizes 20 20 4", V2File(20, 20, 4)},
        {"cut short", V2File(20, 20, 5).substr(0, 4223)},
        {"one byte too many", V2File(20, 20, 5) + "x"},
        {"header only", V2File(20, 20, 5).substr(0, 24)},
    };
    EvolvingNeuralNetwork net(clock_, 5);
    const std::string before = Fingerprint(net);
    const std::string path = dir_.File("neural_network.dat");
    for (const auto& c : cases) {
        WriteAll(path, c.bytes);
        EXPECT_FALSE(net.LoadWeights(path)) << c.label;
        EXPECT_EQ(Fingerprint(net), before) << c.label;
        EXPECT_EQ(ReadAll(path), c.bytes) << c.label;
        EXPECT_FALSE(std::filesystem::exists(path + ".v2.bak")) << c.label;
    }
    EXPECT_FALSE(net.LoadWeights(dir_.File("missing.dat")));
}

TEST_F(EvolvingNetworkTest, StepThatAlreadyHitsTheTargetChangesNothing) {
    EvolvingNeuralNetwork net(clock_, 6);
    const std::vector<double> x(20, 0.3);
    // Training towards the network's own prediction makes every error zero.
    const std::vector<double> target = net.Predict(x);
    const std::string before = Fingerprint(net);
    net.Train(x, target, 0.01);
    // Ages and fire counts move; weights and biases must not (compared with an untrained twin).
    EvolvingNeuralNetwork twin(clock_, 6);
    twin.Predict(x);
    for (const auto& s : net.Synapses()) EXPECT_EQ(s.weight, twin.FindSynapse(s.source, s.target)->weight);
    for (const auto& n : net.Neurons()) EXPECT_EQ(n.bias, twin.GetNeuron(n.id)->bias);
    // One reinforcement update is counted per synapse even though no weight moved.
    EXPECT_EQ(net.ReinforcementUpdates(), 500u);
    EXPECT_NE(Fingerprint(net), before);  // ages moved
}

TEST_F(EvolvingNetworkTest, WeightsStayBoundedAndFinite) {
    EvolvingNeuralNetwork net(clock_, 7);
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 30; ++i) {
        // Huge and negative inputs, a seven-value target against five outputs and a rate of 1e6;
        // the second call feeds NaN and infinities in input and target.
        net.Train(std::vector<double>(20, i % 2 ? 1e12 : -3), {1, 0, 1, 0, 1, 7, 7}, 1e6);
        net.Train({nan, inf, -inf, 0.5}, {nan, inf}, 0.5);
    }
    for (const auto& s : net.Synapses()) {
        ASSERT_TRUE(std::isfinite(s.weight));
        EXPECT_LE(std::fabs(s.weight), 5.0);
    }
    for (const auto& n : net.Neurons()) ASSERT_TRUE(std::isfinite(n.bias));
    for (double v : net.Predict({nan, 1})) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(EvolvingNetworkTest, GrowthCooldownAndPruning) {
    EvolvingNeuralNetwork net(clock_, 8);
    for (int i = 0; i < 1001; ++i) net.Predict({});
    ASSERT_TRUE(net.IsGrowthActive());
    const std::vector<double> x(20, 0.5);
    const std::vector<double> far(5, 5.0);  // error stays far above 0.25
    // Rate 0 keeps weights still so the error stays high; ten cycles cannot grow, the eleventh
    // grows once and resets the cycle, error and prediction counters.
    for (int i = 0; i < 10; ++i) net.Train(x, far, 0.0);
    EXPECT_EQ(net.GrowthEvents(), 0u);
    EXPECT_EQ(net.TrainCycles(), 10);
    net.Train(x, far, 0.0);
    EXPECT_EQ(net.GrowthEvents(), 1u);
    EXPECT_EQ(net.NeuronCount(), 46u);
    EXPECT_EQ(net.TrainCycles(), 0);
    EXPECT_EQ(net.CumulativeError(), 0.0);
    EXPECT_EQ(net.PredictionsSinceGrowth(), 0u);
    const auto born = net.GetNeuron("CHE_Evolved_N_10");
    ASSERT_TRUE(born);
    EXPECT_TRUE(born->adaptive);

    // Ten steps cannot grow; the eleventh meets the cool-down (clock not moved).
    for (int i = 0; i < 11; ++i) net.Train(x, far, 0.0);
    EXPECT_EQ(net.GrowthEvents(), 1u);
    EXPECT_EQ(net.GrowthAttempts(), 2u);
    EXPECT_EQ(net.CooldownSkips(), 1u);
    // Five seconds on the manual clock clear the cool-down, so the next step grows again.
    clock_->AdvanceSeconds(5);
    net.Train(x, far, 0.0);
    EXPECT_EQ(net.GrowthEvents(), 2u);
    EXPECT_EQ(net.NeuronCount(), 47u);
}

// Saves on one thread while another trains and grows: every saved file loads whole.
TEST_F(EvolvingNetworkTest, SavingWhileTraining) {
    // The trainer advances this clock a second per step so the cool-down can pass during the run.
    auto clock = std::make_shared<ManualClock>(0, 1000000000000LL);
    EvolvingNeuralNetwork net(clock, 9);
    for (int i = 0; i < 1001; ++i) net.Predict({});
    std::atomic<bool> done{false};
    std::thread trainer([&] {
        for (int i = 0; i < 300; ++i) {
            clock->AdvanceSeconds(1);
            net.Train(std::vector<double>(20, 0.1 * (i % 10)), std::vector<double>(5, 3.0), 0.05);
        }
        done = true;
    });
    int saves = 0;
    const std::string path = dir_.File("live.dat");
    // Saves at least once even if training ends first; each saved file must load into a fresh
    // reader.
    while (!done.load() || saves == 0) {
        ASSERT_TRUE(net.SaveToFile(path));
        EvolvingNeuralNetwork reader(clock, 10);
        ASSERT_TRUE(reader.LoadFromFile(path));
        ++saves;
    }
    trainer.join();
    EXPECT_GT(net.GrowthEvents(), 0u);
    EXPECT_GT(saves, 0);
    net.PrintEvolutionStats();
}

}  // namespace
}  // namespace Korvalis::CHE::V3
