/*
 * Checks the LSTM autoencoder's model file. A save and load reproduces every parameter bit for
 * bit, and saving again gives the same bytes. The file of a model with the engine's shape has the
 * expected size and header fields. Damaged or mismatched files are refused without changing the
 * loaded model. Failed saves return false and leave no temporary file. Fingerprint writes the
 * configuration, statistics and weights into one byte string, so two models compare with a single
 * string equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "Core/che/common/binary_io.h"
#include "Core/che/common/che_test_support.h"
#include "Core/che/sequence/lstm_autoencoder.h"

namespace Korvalis::CHE {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// The section offsets in DamagedFilesLeaveTheModelUntouched are computed from these sizes, so
// changing any of them means recomputing those offsets.
LSTMConfig TinyConfig() {
    LSTMConfig c;
    c.input_size = 14;
    c.hidden_size = 6;
    c.encoding_size = 3;
    c.num_layers = 2;
    c.sequence_length = 3;
    c.batch_size = 4;
    return c;
}

// Each sequence is 3 steps of 14 features. Only the first 5 features vary, within 0.1..0.9 (0.5 ±
// 0.4); the rest stay 0. Adding i to the sine's argument makes every sequence different.
std::vector<LSTMSequence> SomeData(int n) {
    std::vector<LSTMSequence> out;
    for (int i = 0; i < n; ++i) {
        LSTMSequence s(3, Vector(14, 0.0));
        for (int t = 0; t < 3; ++t)
            for (int k = 0; k < 5; ++k) s[t][k] = 0.5 + 0.4 * std::sin(i + t + k);
        out.push_back(s);
    }
    return out;
}

// Every parameter, the statistics and the configuration, as raw bits.
std::string Fingerprint(LSTMAutoencoder& m) {
    // Comparing raw bytes rather than doubles means a model differing only in the last bit of one
    // weight still gives a different fingerprint.
    ByteWriter w;
    const LSTMConfig c = m.GetConfig();
    for (auto v : {c.input_size, c.hidden_size, c.encoding_size, c.num_layers, c.sequence_length,
                   c.batch_size, c.epochs})
        w.Put(v);
    w.Put(c.dropout_rate);
    w.Put(c.learning_rate);
    w.Put(m.GetThreshold());
    w.Put(m.GetErrorMean());
    w.Put(m.GetErrorStd());
    w.Put(m.GetTrainingSamples());
    for (auto* mat : {&m.EncoderDense(), &m.DecoderDense()})
        for (auto& row : *mat)
            for (double v : row) w.Put(v);
    for (auto* b : {&m.EncoderDenseBias(), &m.DecoderDenseBias()})
        for (double v : *b) w.Put(v);
    for (auto* list : {&m.EncoderLayers(), &m.DecoderLayers()})
        for (auto& layer : *list) layer->Cell().WriteWeights(w);
    return w.Take();
}

// One cell block is 8 bytes ahead of its doubles, then 4h·i + 4h·h + 4h doubles. For example, h =
// 6 and i = 14 give 336 + 144 + 24 = 504 values, so 8 + 4032 = 4040 bytes.
std::size_t CellBlockBytes(int h, int i) {
    return 8 + 8 * static_cast<std::size_t>(4 * h * i + 4 * h * h + 4 * h);
}

class LSTMModelFileTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::PinEnvironment(); }
    TempDir dir_;
};

TEST_F(LSTMModelFileTest, RoundTripIsBitExact) {
    LSTMAutoencoder a(TinyConfig(), FixedSeedSequence(1));
    a.Train(SomeData(10));
    ASSERT_GT(a.GetTrainingSamples(), 0);
    const std::string path = dir_.File("lstm_model.dat");
    ASSERT_TRUE(a.Save(path));

    LSTMAutoencoder b(TinyConfig(), FixedSeedSequence(2));
    // The second model has another seed, so this inequality shows that the equality after Load can
    // only come from the file.
    ASSERT_NE(Fingerprint(a), Fingerprint(b));
    ASSERT_TRUE(b.Load(path));
    EXPECT_EQ(Fingerprint(a), Fingerprint(b));
    const std::string again = dir_.File("again.dat");
    ASSERT_TRUE(b.Save(again));
    // Equal bytes from the reloaded model show that Load kept everything Save writes, and that
    // Save writes the same state the same way.
    EXPECT_EQ(ReadAll(path), ReadAll(again));
    // The loaded model scores exactly as the saved one.
    LSTMSequence s = SomeData(1)[0];
    EXPECT_EQ(LSTMAutoencoder::MeanSquaredError(s, a.Decode(a.Encode(s, false), false)),
              LSTMAutoencoder::MeanSquaredError(s, b.Decode(b.Encode(s, false), false)));
}

// Uses the default layer count with input 42, hidden 64 and encoding 32. This fixes the 76-byte
// header, with input_size as the int32 at offset 0 and the training-sample count as the int32 at
// offset 72.
TEST_F(LSTMModelFileTest, EngineLayout) {
    LSTMConfig c;
    c.input_size = 42;
    c.hidden_size = 64;
    c.encoding_size = 32;
    c.sequence_length = 20;
    LSTMAutoencoder model(c, FixedSeedSequence(3));
    model.Train({LSTMSequence(20, Vector(42, 0.25))});
    const std::string path = dir_.File("lstm_model.dat");
    ASSERT_TRUE(model.Save(path));
    const std::string bytes = ReadAll(path);
    std::int32_t first = 0, samples = 0;
    std::memcpy(&first, bytes.data(), 4);
    std::memcpy(&samples, bytes.data() + 72, 4);
    EXPECT_EQ(first, 42);
    EXPECT_EQ(samples, 1);
    // Each dense matrix has a 16-byte header before its doubles; the damage test patches its first
    // 8 bytes as the row count. Each bias vector has an 8-byte length before its doubles.
    const std::size_t dense = (16 + 32 * 21 * 8) + (8 + 32 * 8) + (16 + 21 * 32 * 8) + (8 + 21 * 8);
    const std::size_t cells = CellBlockBytes(64, 42) + CellBlockBytes(32, 64) + CellBlockBytes(21, 32) +
                              CellBlockBytes(32, 21) + CellBlockBytes(64, 32) + CellBlockBytes(42, 64);
    // The file is the header, then four dense sections, then the two 8-byte layer counts, then the
    // six cell blocks (three encoder, three decoder).
    EXPECT_EQ(bytes.size(), 76 + dense + 8 + 8 + cells);
}

// Each case overwrites the same path. Load must return false and the fingerprint must be
// unchanged, so a half-read file may never reach the model.
TEST_F(LSTMModelFileTest, DamagedFilesLeaveTheModelUntouched) {
    LSTMAutoencoder source(TinyConfig(), FixedSeedSequence(4));
    source.Train(SomeData(6));
    const std::string good_path = dir_.File("good.dat");
    ASSERT_TRUE(source.Save(good_path));
    const std::string good = ReadAll(good_path);

    // This file is well formed but has a hidden size of 8, so its shape does not match the target
    // model.
    LSTMConfig other_config = TinyConfig();
    other_config.hidden_size = 8;
    LSTMAutoencoder other(other_config, FixedSeedSequence(5));
    ASSERT_TRUE(other.Save(dir_.File("other.dat")));

    // Offsets of the sections of the tiny model's file.
    const std::size_t header = 76;
    // Each name marks where its section ends. For example, dec_bias is where the encoder layer
    // count sits and enc_count is where the first encoder cell starts. Here enc_dense = 76 + 16 +
    // 72 = 164.
    const std::size_t enc_dense = header + 16 + 3 * 3 * 8;
    const std::size_t enc_bias = enc_dense + 8 + 3 * 8;
    const std::size_t dec_dense = enc_bias + 16 + 3 * 3 * 8;
    const std::size_t dec_bias = dec_dense + 8 + 3 * 8;
    const std::size_t enc_count = dec_bias + 8;
    const std::size_t enc_cells = enc_count + CellBlockBytes(6, 14) + CellBlockBytes(3, 6);
    const std::size_t dec_count = enc_cells + 8;
    ASSERT_EQ(good.size(), dec_count + CellBlockBytes(6, 3) + CellBlockBytes(14, 6));

    // Returns a copy of the good file with sizeof(value) bytes at the offset replaced by the
    // value's native bytes.
    auto patched = [&](std::size_t offset, auto value) {
        std::string s = good;
        std::memcpy(s.data() + offset, &value, sizeof(value));
        return s;
    };
    // A fixed seed makes the random cases the same on every run.
    std::mt19937 gen(7);
    auto random_bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& ch : s) ch = static_cast<char>(gen());
        return s;
    };
    // 2^63 as a count or size is far more than the file's length can back.
    const std::uint64_t huge = std::uint64_t{1} << 63;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        std::string label;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"empty", ""},
        {"random short", random_bytes(300)},
        {"random full size", random_bytes(good.size())},
        {"other configuration", ReadAll(dir_.File("other.dat"))},
        {"huge dense rows", patched(header, huge)},
        {"huge bias length", patched(enc_dense, huge)},
        {"huge layer count", patched(dec_bias, huge)},
        {"encoder layer count 3", patched(dec_bias, std::uint64_t{3})},
        {"decoder layer count 1", patched(enc_cells, std::uint64_t{1})},
        {"cell with 5 rows", patched(enc_count, std::int32_t{5})},
        {"NaN threshold", patched(48, nan)},
        {"negative threshold", patched(48, -1.0)},
        {"negative training samples", patched(72, std::int32_t{-4})},
        {"dropout out of range", patched(24, 7.5)},
        {"NaN dense weight", patched(header + 16, nan)},
        {"infinite cell weight", patched(good.size() - 8, std::numeric_limits<double>::infinity())},
        {"trailing byte", good + "x"},
    };
    // Truncates at every section boundary, one byte into the file, inside the header, inside the
    // first cell and one byte short of the end. A short read at any of these points must fail.
    for (std::size_t cut :
         {std::size_t{1}, std::size_t{47}, header - 1, header, enc_dense, enc_bias, dec_dense, dec_bias,
          enc_count, enc_count + 100, enc_cells, dec_count, good.size() - 1}) {
        cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
    }

    // The target is trained on other data with another seed, so any partial load would show up as
    // a changed fingerprint.
    LSTMAutoencoder target(TinyConfig(), FixedSeedSequence(6));
    target.Train(SomeData(3));
    const std::string before = Fingerprint(target);
    const std::string path = dir_.File("lstm_model.dat");
    for (const auto& c : cases) {
        WriteAll(path, c.bytes);
        EXPECT_FALSE(target.Load(path)) << c.label;
        EXPECT_EQ(Fingerprint(target), before) << c.label;
    }
    EXPECT_FALSE(target.Load(dir_.File("missing.dat")));
    // The good file still loads after all the failures, so each refusal came from the bytes and
    // not from the target's state.
    WriteAll(path, good);
    EXPECT_TRUE(target.Load(path));
    EXPECT_EQ(Fingerprint(target), Fingerprint(source));
}

TEST_F(LSTMModelFileTest, FailedSaveReportsAndKeepsTheOldFile) {
    LSTMAutoencoder model(TinyConfig(), FixedSeedSequence(8));
    EXPECT_FALSE(model.Save(dir_.File("no/such/folder/lstm_model.dat")));
    // A folder in the way: the rename fails, the folder stays.
    std::filesystem::create_directories(dir_.Path() / "taken");
    // The target name is an existing folder, so the final rename onto it cannot succeed.
    EXPECT_FALSE(model.Save(dir_.File("taken")));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.Path() / "taken"));
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
}

}  // namespace
}  // namespace Korvalis::CHE
