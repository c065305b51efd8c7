/*
 * Tests NeuroplasticNetwork on a ManualClock: the 5-3-2 network it builds, the activation table,
 * the forward pass, growth up to kMaxLayerNeurons, synaptic and neuronal pruning, neuron removal,
 * and id numbering after a load. It also checks whether Forward, which keeps its resolved
 * structure between calls, notices every kind of change. ReferenceForward recomputes a pass from
 * plain copies of Neurons(), Synapses() and Layers() and serves as the yardstick for that last
 * test.
 */
#include "evolving_network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <unordered_map>

#include "che_v3_test_support.h"

namespace Korvalis::CHE::V3 {
namespace {

class NeuroplasticNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override { Korvalis::CHE::testing::PinEnvironment(); }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(0, 1000000000000LL);
};

TEST_F(NeuroplasticNetworkTest, MinimalNetwork) {
    NeuroplasticNetwork net("Test", clock_, 1);
    // 5 inputs, 3 hidden and 2 outputs, fully connected between neighbouring layers: 5·3 + 3·2 =
    // 21 synapses.
    EXPECT_EQ(net.NeuronCount(), 10u);
    EXPECT_EQ(net.SynapseCount(), 21u);
    auto layers = net.Layers();
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].size(), 5u);
    EXPECT_EQ(layers[1].size(), 3u);
    EXPECT_EQ(layers[2].size(), 2u);
    EXPECT_EQ(layers[0][0], "Test_N_0");
    // Hidden neurons use activation type 5. The id and synapse counters continue at 10 and 21, so
    // the next neuron is Test_N_10.
    EXPECT_EQ(net.GetNeuron(layers[1][0])->activation_type, 5);
    EXPECT_EQ(net.GetNeuron(layers[2][1])->name, "output_1");
    EXPECT_EQ(net.NextNeuronNumber(), 10u);
    EXPECT_EQ(net.NextSynapseNumber(), 21u);
    EXPECT_EQ(net.CreateNeuron()->id, "Test_N_10");
}

// Type 0 is the logistic sigmoid, 1 tanh, 2 a rectifier, 3 a rectifier with slope 0.01 below zero,
// 4 exp(x) - 1 for negative x, and 5 x times the sigmoid. Types outside the table, such as 9 and
// -1, fall back to tanh.
TEST(ActivationTest, Table) {
    struct Case {
        std::int32_t type;
        double x, y;
    } cases[] = {
        {0, 0, 0.5},
        {1, -2, std::tanh(-2.0)},
        {2, -2, 0},
        {2, 3, 3},
        {3, -2, -0.02},
        {4, -2, std::exp(-2.0) - 1},
        {5, 2, 2 / (1 + std::exp(-2.0))},
        {6, 1, 0.5 * (1 + std::tanh(0.7978845608028654 * (1 + 0.044715)))},
        {9, -2, std::tanh(-2.0)},
        {-1, 0.5, std::tanh(0.5)},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(Activate(c.type, c.x), c.y) << c.type;
}

TEST_F(NeuroplasticNetworkTest, ForwardFromBiasesAndExtraInputs) {
    NeuroplasticNetwork net("F", clock_, 2);
    auto layers = net.Layers();
    auto weight = [&](const std::string& s, const std::string& t) { return net.FindSynapse(s, t)->weight; };
    std::vector<double> hidden;
    // With no input, each hidden neuron sees only its bias through type 5. Outputs add the
    // weighted hidden values to their bias and pass the sum through type 0.
    for (const auto& h : layers[1]) hidden.push_back(Activate(5, net.GetNeuron(h)->bias));
    std::vector<double> expected;
    for (const auto& o : layers[2]) {
        double sum = net.GetNeuron(o)->bias;
        for (std::size_t j = 0; j < hidden.size(); ++j) sum += hidden[j] * weight(layers[1][j], o);
        expected.push_back(Activate(0, sum));
    }
    std::vector<double> out = net.Forward({});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_DOUBLE_EQ(out[0], expected[0]);
    EXPECT_DOUBLE_EQ(out[1], expected[1]);
    // Values after the fifth input are ignored: seven inputs give the same result as the first
    // five.
    EXPECT_EQ(net.Forward({0.1, 0.2, 0.3, 0.4, 0.5, 9, 9}), net.Forward({0.1, 0.2, 0.3, 0.4, 0.5}));
    // After three forward passes, an input neuron's age and an output's fire count both read 3.
    EXPECT_EQ(net.GetNeuron(layers[0][0])->age, 3);
    EXPECT_EQ(net.GetNeuron(layers[2][0])->fire_count, 3);
}

TEST_F(NeuroplasticNetworkTest, Neurogenesis) {
    NeuroplasticNetwork net("G", clock_, 3);
    // Neither an error of 0.1 nor a layer argument of 7 adds a neuron, so the count stays at 10.
    net.Neurogenesis(0.1, 1);
    net.Neurogenesis(0.3, 7);
    EXPECT_EQ(net.NeuronCount(), 10u);
    // Five calls with 0.3 and -1 raise the hidden layer from 3 to 8 neurons.
    for (int i = 0; i < 5; ++i) net.Neurogenesis(0.3, -1);
    auto layers = net.Layers();
    EXPECT_EQ(layers[1].size(), 8u);
    // The first new neuron follows the three starting hidden ones, at index 3.
    const auto born = net.GetNeuron(layers[1][3]);
    ASSERT_TRUE(born);
    EXPECT_EQ(born->name, "adaptive_11");
    EXPECT_TRUE(born->adaptive);
    EXPECT_EQ(born->aux_a, 2.0);
    // Every newcomer must be wired from some input neuron and to some output neuron.
    for (std::size_t i = 3; i < layers[1].size(); ++i) {
        auto n = net.GetNeuron(layers[1][i]);
        bool from_input = false, to_output = false;
        for (const auto& src : n->inputs)
            if (std::find(layers[0].begin(), layers[0].end(), src) != layers[0].end()) from_input = true;
        for (const auto& dst : n->outputs)
            if (std::find(layers[2].begin(), layers[2].end(), dst) != layers[2].end()) to_output = true;
        EXPECT_TRUE(from_input && to_output) << n->id;
    }
}

// An error that never drops below the growth threshold grows a layer to the cap and no further:
// the network, and the cost of every prediction, stays bounded.
TEST_F(NeuroplasticNetworkTest, GrowthStopsAtTheLayerCap) {
    NeuroplasticNetwork net("C", clock_, 4);
    // Hidden starts at 3, so cap - 3 calls grow the layer and the remaining 100 - (cap - 3) are
    // counted as capped.
    const std::size_t hidden = net.Layers()[1].size();
    const int attempts = 100;
    for (int i = 0; i < attempts; ++i) net.Neurogenesis(1.0, 1);
    const auto layers = net.Layers();
    EXPECT_EQ(layers[1].size(), NeuroplasticNetwork::kMaxLayerNeurons);
    EXPECT_EQ(net.NeuronCount(), layers[0].size() + NeuroplasticNetwork::kMaxLayerNeurons + layers[2].size());
    EXPECT_EQ(net.CappedGrowths(), attempts - (NeuroplasticNetwork::kMaxLayerNeurons - hidden));
    const std::size_t synapses = net.SynapseCount();
    // A call at the cap adds no synapses either, so a refused growth leaves no partial wiring.
    net.Neurogenesis(1.0, 1);
    EXPECT_EQ(net.SynapseCount(), synapses);
    EXPECT_EQ(net.Forward({0.1, 0.2, 0.3, 0.4, 0.5}).size(), layers[2].size());
}

TEST_F(NeuroplasticNetworkTest, SynapticPruning) {
    NeuroplasticNetwork net("P", clock_, 4);
    auto layers = net.Layers();
    const std::string a = layers[0][0], b = layers[1][0];
    // This synapse starts below the 0.01 removal line, yet its prune_guard of 0.8 keeps it through
    // the pass.
    Synapse* guarded = net.CreateSynapse(a, b, 0.005);
    guarded->prune_guard = 0.8;
    const std::string guarded_id = guarded->id;
    Synapse* weak = net.CreateSynapse(layers[0][1], b, 0.0104);
    const std::string weak_id = weak->id;
    const double other_before = net.FindSynapse(layers[0][2], layers[1][2])->weight;

    net.SynapticPruning();
    // Unused since the last pass: every weight shrinks by 5 %; 0.0104 x 0.95 < 0.01 goes.
    EXPECT_DOUBLE_EQ(net.FindSynapse(layers[0][2], layers[1][2])->weight, other_before * 0.95);
    EXPECT_EQ(net.PrunedSynapses(), 1u);
    bool guarded_alive = false, weak_alive = false;
    for (const auto& s : net.Synapses()) {
        guarded_alive |= s.id == guarded_id;
        weak_alive |= s.id == weak_id;
    }
    EXPECT_TRUE(guarded_alive);
    EXPECT_FALSE(weak_alive);
    // A synapse used by a forward pass keeps its weight.
    net.Forward({1, 1, 1, 1, 1});
    const double used_before = net.FindSynapse(layers[1][0], layers[2][0])->weight;
    net.SynapticPruning();
    EXPECT_DOUBLE_EQ(net.FindSynapse(layers[1][0], layers[2][0])->weight, used_before);
}

TEST_F(NeuroplasticNetworkTest, NeuronalPruningOnlyRemovesOldIsolatedFreeNeurons) {
    NeuroplasticNetwork net("N", clock_, 5);
    // lonely and pinned have no synapses and sit in no layer. They are created before 100 forward
    // passes, while young sees only one.
    const std::string lonely = net.CreateNeuron()->id;
    Neuron* pinned = net.CreateNeuron();
    pinned->pinned = true;
    const std::string pinned_id = pinned->id;
    for (int i = 0; i < 99; ++i) net.Forward({});
    const std::string young = net.CreateNeuron()->id;
    net.Forward({});
    net.NeuronalPruning();
    // Of the three unconnected neurons, only the old unpinned one goes: pinning and youth each
    // protect a neuron.
    EXPECT_FALSE(net.GetNeuron(lonely));
    EXPECT_TRUE(net.GetNeuron(pinned_id));
    EXPECT_TRUE(net.GetNeuron(young));
    // 12 is the 10 starting neurons plus pinned and young.
    EXPECT_EQ(net.NeuronCount(), 12u);  // the connected ones stay
    EXPECT_EQ(net.PrunedNeurons(), 1u);
}

TEST_F(NeuroplasticNetworkTest, RemoveNeuronCleansUp) {
    NeuroplasticNetwork net("R", clock_, 6);
    const std::string hidden = net.Layers()[1][1];
    // A hidden neuron here has 5 incoming and 2 outgoing synapses, so 7 go and 21 - 7 = 14 remain.
    // An unknown id changes nothing and counts no removal.
    net.RemoveNeuron(hidden);
    net.RemoveNeuron("no such id");
    EXPECT_EQ(net.NeuronCount(), 9u);
    EXPECT_EQ(net.SynapseCount(), 21u - 7u);
    EXPECT_EQ(net.NeuronsRemoved(), 1u);
    EXPECT_EQ(net.SynapsesRemoved(), 7u);
    EXPECT_EQ(net.Layers()[1].size(), 2u);
    for (const auto& n : net.Neurons()) {
        EXPECT_EQ(std::count(n.inputs.begin(), n.inputs.end(), hidden), 0);
        EXPECT_EQ(std::count(n.outputs.begin(), n.outputs.end(), hidden), 0);
    }
}

TEST_F(NeuroplasticNetworkTest, IdsStayUniqueAfterALoad) {
    testing::TempDir dir;
    NeuroplasticNetwork grown("X", clock_, 7);
    // 60 extra neurons and 3 growths push both id counters far past where a fresh network starts.
    for (int i = 0; i < 60; ++i) grown.CreateNeuron();
    for (int i = 0; i < 3; ++i) grown.Neurogenesis(1.0, 1);
    const std::string path = dir.File("neural_network.dat");
    ASSERT_TRUE(grown.SaveToFile(path));

    NeuroplasticNetwork fresh("X", clock_, 8);
    ASSERT_TRUE(fresh.LoadFromFile(path));
    // The counters come back from the file, so the next id, X_N_ plus the counter, cannot collide
    // with a loaded one. A collision would show as an unchanged neuron count.
    EXPECT_EQ(fresh.NextNeuronNumber(), grown.NextNeuronNumber());
    EXPECT_EQ(fresh.NextSynapseNumber(), grown.NextSynapseNumber());
    const std::size_t before = fresh.NeuronCount();
    const std::string id = fresh.CreateNeuron()->id;
    EXPECT_EQ(fresh.NeuronCount(), before + 1);
    EXPECT_EQ(id, "X_N_" + std::to_string(grown.NextNeuronNumber()));
}

// The forward pass computed from copies of the current structure, looking everything up.
std::vector<double> ReferenceForward(const NeuroplasticNetwork& net, const std::vector<double>& input) {
    // Plain copies are used so the reference shares no resolved structure with the network.
    std::unordered_map<std::string, Neuron> neurons;
    for (auto& n : net.Neurons()) neurons.emplace(n.id, n);
    std::unordered_map<std::string, double> weight;  // first synapse of each pair in table order
    // emplace leaves an existing key alone, so with two synapses for one pair, the first met in
    // Synapses() wins. The NUL byte keeps source and target ids from running together.
    for (const auto& s : net.Synapses()) weight.emplace(s.source + '\0' + s.target, s.weight);
    std::unordered_map<std::string, double> act;
    const auto layers = net.Layers();
    if (layers.empty()) return {};
    // Input neurons take values by position, and extra values are dropped. Input neurons without a
    // value read as 0, because act[] inserts 0 for an unknown key.
    for (std::size_t i = 0; i < layers[0].size() && i < input.size(); ++i)
        if (neurons.count(layers[0][i])) act[layers[0][i]] = input[i];
    for (std::size_t l = 1; l < layers.size(); ++l) {
        for (const auto& q : layers[l]) {
            auto it = neurons.find(q);
            if (it == neurons.end()) continue;
            double sum = it->second.bias;
            // A source absent from the table, without a synapse to q, or not computed yet
            // contributes nothing or 0. A layer entry absent from the table is skipped and later
            // reads as 0.
            for (const auto& r : it->second.inputs) {
                auto w = weight.find(r + '\0' + q);
                if (w != weight.end() && neurons.count(r)) sum += act[r] * w->second;
            }
            act[q] = Activate(it->second.activation_type, sum);
        }
    }
    std::vector<double> out;
    for (const auto& id : layers.back()) out.push_back(neurons.count(id) ? act[id] : 0.0);
    return out;
}

// The forward pass keeps its resolved structure between calls; every kind of change must be seen.
TEST_F(NeuroplasticNetworkTest, ForwardFollowsEveryStructuralChange) {
    testing::TempDir dir;
    NeuroplasticNetwork other("O", clock_, 12);
    for (int i = 0; i < 4; ++i) other.Neurogenesis(1.0, 1);
    const std::string saved = dir.File("other.dat");
    ASSERT_TRUE(other.SaveToFile(saved));

    NeuroplasticNetwork net("F", clock_, 11);
    const std::vector<double> input = {0.9, -0.4, 0.25, 0.6, 0.1};
    // The changes run in order and accumulate, so each check sees everything the earlier ones did.
    // The duplicate-pair case requires Forward to use the same first-in-table synapse as
    // ReferenceForward.
    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"none", [] {}},
        {"grown", [&] { net.Neurogenesis(1.0, 1); }},
        {"second synapse for a pair",
         [&] { net.CreateSynapse(net.Layers()[0][0], net.Layers()[1][0], 3.5); }},
        {"synapse removed",
         [&] {
             const auto layers = net.Layers();
             net.RemoveSynapse(net.FindSynapse(layers[1][0], layers[2][0])->id);
         }},
        {"hidden neuron removed", [&] { net.RemoveNeuron(net.Layers()[1][1]); }},
        {"neuron appended to the output layer",
         [&] {
             // The new output neuron gets one incoming synapse and lengthens the output vector by
             // one entry, which the kept structure must notice.
             Neuron* n = net.CreateNeuron();
             const std::string id = n->id;
             net.AppendToLayer(2, id);
             net.CreateSynapse(net.Layers()[1][0], id, 0.7);
         }},
        {"pruned",
         [&] {
             net.SynapticPruning();
             net.NeuronalPruning();
         }},
        {"loaded", [&] { ASSERT_TRUE(net.LoadFromFile(saved)); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto expected = ReferenceForward(net, input);
        EXPECT_EQ(net.Forward(input), expected);
        EXPECT_EQ(net.Forward(input), expected);  // a second pass over the kept structure
    }
}

}  // namespace
}  // namespace Korvalis::CHE::V3
