// The CHE engine's neural network: an evolving network that starts in the shape of the older
// fixed 20-20-5 network (v2), warms up before it grows, and learns by a backpropagation step
// that also triggers growth and pruning; with the v2 network, its file reader and the
// conversion of a v2 network into an evolving one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "evolving_network.h"

namespace Korvalis::CHE {

// The older fixed network; it only holds data (W1 row i = input i, W2 row j = hidden j).
class NeuralNetwork {
  public:
    NeuralNetwork(std::size_t input_size = 20, std::size_t hidden_size = 20, std::size_t output_size = 5);

    // Glorot-scaled normal weights, biases 0.01 times a draw; the seed comes from the random
    // device unless given.
    void InitializeRandom(std::optional<std::uint32_t> seed = std::nullopt);
    // Reads a v2 file (three uint64 sizes, W1, W2, b1, b2). False, and nothing changed, when
    // the sizes differ from this network's, the file is cut short or longer, or a value is
    // not a number.
    bool LoadV2File(const std::string& path);

    std::size_t input_size;
    std::size_t hidden_size;
    std::size_t output_size;
    std::vector<std::vector<double>> W1;
    std::vector<std::vector<double>> W2;
    std::vector<double> b1;
    std::vector<double> b2;
};

namespace V3 {

class NeuralMigration {
  public:
    // A new network named "CHE_Main" with the v2 layers (inputs and outputs pinned) whose
    // synapses carry the v2 weights and whose hidden and output neurons carry the v2 biases.
    static std::unique_ptr<NeuroplasticNetwork> MigrateFromV2(
        const NeuralNetwork& v2, std::shared_ptr<const Clock> clock = SystemClock(),
        std::optional<std::uint32_t> seed = std::nullopt);
};

class EvolvingNeuralNetwork : public NeuroplasticNetwork {
  public:
    // `seed` makes the random start reproducible (tests); by default it is random.
    explicit EvolvingNeuralNetwork(std::shared_ptr<const Clock> clock = SystemClock(),
                                   std::optional<std::uint32_t> seed = std::nullopt);

    void InitializeV2Compatible();
    // Exactly five outputs; inputs are cut or padded to 20 values, non-numbers read as 0.
    std::vector<double> Predict(const std::vector<double>& input);
    // One learning step; holds the network mutex for the whole step.
    void Train(const std::vector<double>& input, const std::vector<double>& target, double learning_rate);
    // Loads a V3 file, or migrates a v2 file (keeping it as <path>.v2.bak and writing the V3
    // file in its place). True when a network was loaded or migrated.
    bool LoadWeights(const std::string& path);
    void PrintEvolutionStats() const;

    bool IsGrowthActive() const;
    std::uint32_t PredictionsSinceGrowth() const;
    std::int32_t TrainCycles() const;
    double CumulativeError() const;

  private:
    std::vector<double> PredictLocked(const std::vector<double>& input);
    std::optional<std::uint32_t> NextSeed();

    bool evolution_enabled_ = true;
    bool growth_active_ = false;
    std::uint32_t warmup_predictions_ = 1000;
    std::uint32_t predictions_since_growth_ = 0;
    std::int32_t train_cycles_ = 0;
    double cumulative_error_ = 0;
    std::int32_t min_cycles_before_growth_ = 10;
    std::optional<std::uint32_t> seed_;
};

}  // namespace V3
}  // namespace Korvalis::CHE
