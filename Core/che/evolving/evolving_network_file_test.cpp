/*
 * Checks the saved network file format. A saved EvolvingNeuralNetwork or NeuroplasticNetwork
 * reloads into a differently seeded instance with an equal fingerprint. A version 1 file, which
 * lacks the interval and baseline block, gets default values. Every damaged, truncated, hand-built
 * or inconsistent file is refused by both LoadFromFile and LoadWeights, and the target is left
 * unchanged. The byte offsets used here follow the layout HandMade writes: a 4-byte version, then
 * neuron, synapse and layer counts, tuning values, a version-2-only block of three intervals and
 * two baselines, four 32-bit values, neuron records from offset 116, and finally layers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "Core/che/common/binary_io.h"
#include "che_v3_test_support.h"
#include "evolving_network.h"
#include "neural_migration.h"

namespace Korvalis::CHE::V3 {
namespace {

using testing::Fingerprint;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

class NetworkFileTest : public ::testing::Test {
  protected:
    void SetUp() override { Korvalis::CHE::testing::PinEnvironment(); }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(0, 1000000000000LL);
    TempDir dir_;
};

TEST_F(NetworkFileTest, EngineNetworkRoundTrip) {
    EvolvingNeuralNetwork net(clock_, 11);
    net.Predict(std::vector<double>(20, 0.3));
    const std::string path = dir_.File("neural_network.dat");
    ASSERT_TRUE(net.SaveToFile(path));
    const std::string bytes = ReadAll(path);
    // A version 2 header ends at byte 116, where the first neuron record starts, so a shorter file
    // cannot hold even one neuron.
    ASSERT_GE(bytes.size(), 116u);
    // The first four bytes are the version, 2, in little-endian order. The next eight are the
    // neuron count: 20 input, 20 hidden and 5 output neurons give 45.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x00\x00\x00", 4));
    std::uint64_t count = 0;
    std::memcpy(&count, bytes.data() + 4, 8);
    EXPECT_EQ(count, 45u);

    EvolvingNeuralNetwork other(clock_, 12);
    // The second network must differ before loading; otherwise equal fingerprints afterwards would
    // prove nothing.
    ASSERT_NE(Fingerprint(other), Fingerprint(net));
    ASSERT_TRUE(other.LoadFromFile(path));
    EXPECT_EQ(Fingerprint(other), Fingerprint(net));
    EXPECT_EQ(other.Layers(), net.Layers());
    // The created counters read back as 10 and 21 even though the network holds 45 neurons, while
    // the baseline neuron count equals 45.
    EXPECT_EQ(other.NeuronsCreated(), 10u);
    EXPECT_EQ(other.SynapsesCreated(), 21u);
    EXPECT_EQ(other.GetTuning().baseline_neurons, 45u);
    // Equal predictions on a fresh input show that weights, biases and activation types came
    // across, not only the ids.
    EXPECT_EQ(other.Predict(std::vector<double>(20, 0.7)), net.Predict(std::vector<double>(20, 0.7)));
}

TEST_F(NetworkFileTest, VersionOneAndBaselines) {
    NeuroplasticNetwork net("V", clock_, 1);
    const std::string path = dir_.File("v.dat");
    ASSERT_TRUE(net.SaveToFile(path));
    const std::string v2 = ReadAll(path);

    // Version 1: the same file without the intervals and baselines (bytes 72..99).
    std::string v1 = v2.substr(0, 72) + v2.substr(100);
    // Bytes 72..99 are three 32-bit intervals (12 bytes) and two 64-bit baselines (16 bytes), 28
    // bytes in all. Setting the first byte to 1 makes the loader expect the shorter layout.
    v1[0] = 1;
    WriteAll(path, v1);
    NeuroplasticNetwork a("V", clock_, 2);
    ASSERT_TRUE(a.LoadFromFile(path));
    auto t = a.GetTuning();
    // A version 1 file gets these default intervals. Its baselines come out as the neuron and
    // synapse counts of the loaded 5-3-2 network, 10 and 21.
    EXPECT_EQ(t.growth_cooldown_ms, 5000u);
    EXPECT_EQ(t.prune_interval_ms, 10000u);
    EXPECT_EQ(t.spare_interval_ms, 15000u);
    EXPECT_EQ(t.baseline_neurons, 10u);
    EXPECT_EQ(t.baseline_synapses, 21u);
    EXPECT_EQ(Fingerprint(a), Fingerprint(net));

    // Version 2 with non-zero baselines keeps them.
    std::string kept = v2;
    const std::uint64_t seven = 7, nine = 9;
    // Offsets 84 and 92 are the two baselines of a version 2 header. The spare interval that net
    // wrote, 20000, is kept as well.
    std::memcpy(kept.data() + 84, &seven, 8);
    std::memcpy(kept.data() + 92, &nine, 8);
    WriteAll(path, kept);
    ASSERT_TRUE(a.LoadFromFile(path));
    EXPECT_EQ(a.GetTuning().baseline_neurons, 7u);
    EXPECT_EQ(a.GetTuning().baseline_synapses, 9u);
    EXPECT_EQ(a.GetTuning().spare_interval_ms, 20000u);
}

TEST_F(NetworkFileTest, EmptyTextsRoundTrip) {
    NeuroplasticNetwork net("E", clock_, 3);
    Neuron* n = net.CreateNeuron();
    // Empty texts must be stored as zero-length strings, without shifting the fields that follow
    // them.
    n->specialization = "";
    n->name = "";
    const std::string id = n->id;
    net.AppendToLayer(1, id);
    const std::string path = dir_.File("e.dat");
    ASSERT_TRUE(net.SaveToFile(path));
    NeuroplasticNetwork back("E", clock_, 4);
    ASSERT_TRUE(back.LoadFromFile(path));
    EXPECT_EQ(back.GetNeuron(id)->name, "");
    EXPECT_EQ(Fingerprint(back), Fingerprint(net));
}

// Builds a file with the given layers of ids (neurons named after them, no synapses).
std::string HandMade(std::uint32_t version, const std::vector<std::vector<std::string>>& layers,
                     const std::vector<std::string>& neurons) {
    // The field order matches the offsets the tests patch: version at 0, the three counts at 4, 12
    // and 20, then tuning values.
    ByteWriter w;
    w.Put(version);
    w.Put<std::uint64_t>(neurons.size());
    w.Put<std::uint64_t>(0);
    w.Put<std::uint64_t>(layers.size());
    for (double d : {0.25, 0.01, 0.1}) w.Put(d);
    w.Put<std::int32_t>(100);
    w.Put(0.01);
    w.Put(0.1);
    // Only version 2 carries the three intervals and two baselines, so a version 1 header is 28
    // bytes shorter.
    if (version == 2) {
        for (int i = 0; i < 3; ++i) w.Put<std::uint32_t>(1000);
        w.Put<std::uint64_t>(0);
        w.Put<std::uint64_t>(0);
    }
    // Four zero 32-bit values close the header at offset 116 for version 2.
    for (int i = 0; i < 4; ++i) w.Put<std::uint32_t>(0);
    // Each neuron record holds the id text, five doubles with the bias second, three 32-bit ints,
    // two flags, one 32-bit int, and two 64-bit list lengths left at 0 (the first is the input
    // list). It ends with the name, which is the id again, and an empty specialization.
    for (const auto& id : neurons) {
        w.PutText(id);
        for (int i = 0; i < 5; ++i) w.Put(0.5);
        for (int i = 0; i < 3; ++i) w.Put<std::int32_t>(0);
        w.Put(false);
        w.Put(false);
        w.Put<std::int32_t>(0);
        w.Put<std::uint64_t>(0);
        w.Put<std::uint64_t>(0);
        w.PutText(id);
        w.PutText("");
    }
    // Layers come after the neurons, each as a count followed by ids. No synapse records are
    // written, which matches the synapse count of 0.
    for (const auto& layer : layers) {
        w.Put<std::uint64_t>(layer.size());
        for (const auto& id : layer) w.PutText(id);
    }
    return w.Take();
}

TEST_F(NetworkFileTest, DamagedFilesAreRefusedWholesale) {
    EvolvingNeuralNetwork source(clock_, 5);
    const std::string good_path = dir_.File("good.dat");
    ASSERT_TRUE(source.SaveToFile(good_path));
    const std::string good = ReadAll(good_path);

    // Returns a copy of the good file with value written over it at offset; sizeof writes 4 or 8
    // bytes depending on the value's type.
    auto patched = [&](std::size_t offset, auto value) {
        std::string s = good;
        std::memcpy(s.data() + offset, &value, sizeof(value));
        return s;
    };
    // The fixed seed gives the same random cases on every run.
    std::mt19937 gen(9);
    auto random_bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    };
    const std::uint64_t huge = std::uint64_t{1} << 63;
    // The first neuron record starts at 116: its id length, then the id.
    std::uint64_t first_id_len = 0;
    std::memcpy(&first_id_len, good.data() + 116, 8);
    // A text is an 8-byte length plus its bytes, so the bias, the second double, starts 8 bytes
    // after the id. The input list length comes after five doubles, three 32-bit ints (12), two
    // flags (2) and one 32-bit int (4).
    const std::size_t first_bias = 116 + 8 + first_id_len + 8;
    const std::size_t first_inputs = 116 + 8 + first_id_len + 5 * 8 + 12 + 2 + 4;

    struct Case {
        std::string label;
        std::string bytes;
    };
    // Each case breaks one thing. For example, a neuron count of 46 claims one more record than
    // the 45 written. The hand-made files are otherwise well formed, so two layers, an unknown id
    // in a layer, or a single layer in version 1 must each be enough for refusal.
    std::vector<Case> cases = {
        {"empty", ""},
        {"three bytes", std::string("\x02\x00\x00", 3)},
        {"version 3", patched(0, std::uint32_t{3})},
        {"version 0", patched(0, std::uint32_t{0})},
        {"random", random_bytes(good.size())},
        {"random with version 2", std::string("\x02\x00\x00\x00", 4) + random_bytes(4000)},
        {"neuron count 2^63", patched(4, huge)},
        {"synapse count 2^63", patched(12, huge)},
        {"layer count 2^63", patched(20, huge)},
        {"neuron count one more", patched(4, std::uint64_t{46})},
        {"id length 2^63", patched(116, huge)},
        {"input list 2^63", patched(first_inputs, huge)},
        {"NaN bias", patched(first_bias, std::numeric_limits<double>::quiet_NaN())},
        {"NaN growth threshold", patched(28, std::numeric_limits<double>::quiet_NaN())},
        {"trailing byte", good + "\x01"},
        {"two layers", HandMade(2, {{"a"}, {"b"}}, {"a", "b"})},
        {"layer names an unknown neuron", HandMade(2, {{"a"}, {"b"}, {"ghost"}}, {"a", "b"})},
        {"one layer, version 1", HandMade(1, {{"a"}}, {"a"})},
    };
    // Synapse ends that are not neurons: the last synapse's source id renamed.
    {
        NeuroplasticNetwork tiny("T", clock_, 6);
        const std::string p = dir_.File("tiny.dat");
        ASSERT_TRUE(tiny.SaveToFile(p));
        std::string bytes = ReadAll(p);
        // Rename the id wherever a synapse record names it as its source: find id + target.
        const auto s = tiny.Synapses().front();
        std::string needle;
        ByteWriter w;
        w.PutText(s.id);
        w.PutText(s.source);
        needle = w.Take();
        auto at = bytes.find(needle);
        ASSERT_NE(at, std::string::npos);
        // The needle is the synapse's id text followed by its source text, so its last byte is the
        // last character of the source id. Replacing it with Z names a neuron that does not exist.
        bytes[at + needle.size() - 1] = 'Z';
        cases.push_back({"synapse from an unknown neuron", bytes});
    }
    // The cuts include 115 and 116, one byte before and exactly at the end of the header, and
    // good.size() - 1, which drops only the last byte.
    for (std::size_t cut : {std::size_t{4}, std::size_t{50}, std::size_t{115}, std::size_t{116},
                            std::size_t{200}, good.size() / 2, good.size() - 100, good.size() - 1}) {
        cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
    }

    EvolvingNeuralNetwork target(clock_, 7);
    const std::string before = Fingerprint(target);
    const std::string path = dir_.File("neural_network.dat");
    // Each case goes through both entry points. The unchanged fingerprint shows that a refused
    // file leaves nothing half loaded.
    for (const auto& c : cases) {
        WriteAll(path, c.bytes);
        EXPECT_FALSE(target.LoadFromFile(path)) << c.label;
        EXPECT_FALSE(target.LoadWeights(path)) << c.label;
        EXPECT_EQ(Fingerprint(target), before) << c.label;
    }
    EXPECT_FALSE(target.LoadFromFile(dir_.File("missing.dat")));
    // After every refusal, the network still predicts its five outputs.
    EXPECT_EQ(target.Predict(std::vector<double>(20, 0.5)).size(), 5u);
}

TEST_F(NetworkFileTest, FailedSaveReports) {
    NeuroplasticNetwork net("S", clock_, 8);
    // A missing parent folder and a path already taken by a directory both make the save report
    // failure.
    EXPECT_FALSE(net.SaveToFile(dir_.File("missing/folder/n.dat")));
    std::filesystem::create_directories(dir_.Path() / "taken");
    EXPECT_FALSE(net.SaveToFile(dir_.File("taken")));
}

}  // namespace
}  // namespace Korvalis::CHE::V3
