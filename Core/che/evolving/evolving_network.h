// A small feed-forward network whose structure changes while it runs: neurons and synapses
// live in tables under text ids, a layer is an ordered list of neuron ids, neurons are born
// when the error stays high and weak synapses and isolated neurons are pruned. Saved to and
// loaded from neural_network.dat (V3 format, versions 1 and 2).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/common/che_clock.h"

namespace Korvalis::CHE::V3 {

enum class ActivationType : std::int32_t {
    Sigmoid = 0,
    Tanh = 1,
    ReLU = 2,
    LeakyReLU = 3,
    ELU = 4,
    Swish = 5,
    GELU = 6
};

// f(x) of an activation type; any unknown type is tanh.
double Activate(std::int32_t type, double x);

struct Neuron {
    std::string id;
    double activation = 0;
    double bias = 0;
    double aux_a = 1.0;
    double importance = 0.5;
    double aux_b = 1.0;
    std::int32_t age = 0;
    std::int32_t fire_count = 0;
    std::int32_t last_fired_age = 0;
    bool pinned = false;
    bool adaptive = false;
    std::int32_t activation_type = 0;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string name;
    std::string specialization;
};

struct Synapse {
    std::string id;
    std::string source;
    std::string target;
    double weight = 0;
    double strength = 1.0;
    double prune_guard = 0;
    std::uint32_t reserved_count = 0;
    std::uint32_t use_count = 0;
    double reserved_value = 0;
};

// Issues prefix + "_" + n with n counting up from 0; never the same n twice.
class IdGenerator {
  public:
    explicit IdGenerator(std::string prefix) : prefix_(std::move(prefix)) {}
    std::string Next() { return prefix_ + "_" + std::to_string(counter_.fetch_add(1)); }
    // Makes the next id's number larger than n.
    void AdvancePast(std::uint64_t n);
    // The number of an id this generator could have issued, if it is one.
    std::optional<std::uint64_t> NumberOf(const std::string& id) const;
    std::uint64_t Peek() const { return counter_.load(); }
    const std::string& Prefix() const { return prefix_; }

  private:
    std::atomic<std::uint64_t> counter_{0};
    std::string prefix_;
};

class NeuralMigration;

class NeuroplasticNetwork {
  public:
    // Builds the minimal 5-3-2 network. `clock` drives growth and pruning intervals; `seed`
    // fixes the random source (default: the steady clock's low 32 bits).
    explicit NeuroplasticNetwork(const std::string& name, std::shared_ptr<const Clock> clock = SystemClock(),
                                 std::optional<std::uint32_t> seed = std::nullopt);
    NeuroplasticNetwork(const NeuroplasticNetwork&) = delete;
    NeuroplasticNetwork& operator=(const NeuroplasticNetwork&) = delete;

    void InitializeMinimal();
    // No lock: for callers that hold the mutex or own the object alone. A fresh id is never
    // one a neuron or synapse already holds.
    Neuron* CreateNeuron();
    // A weight of exactly 0 asks for a drawn weight (0.5 x normal).
    Synapse* CreateSynapse(const std::string& source, const std::string& target, double weight);
    void ConnectLayers(std::uint64_t from, std::uint64_t to);
    void RemoveNeuron(const std::string& id);
    void RemoveSynapse(const std::string& id);
    // Appends a neuron id to a layer, growing the layer list as needed (no lock).
    void AppendToLayer(std::size_t layer, const std::string& id);

    // Growth stops at this many neurons in a layer: each neuron adds synapses every forward pass
    // and every training step pays for, so an error that never drops below the growth
    // threshold must not grow the network (and the cost of a sample) without bound.
    static constexpr std::size_t kMaxLayerNeurons = 64;

    std::vector<double> Forward(const std::vector<double>& input);
    // Adds a neuron to `layer` when the error is at or above the growth threshold and the layer
    // holds fewer than kMaxLayerNeurons (a refusal at the cap is counted as a capped growth).
    void Neurogenesis(double error, std::int32_t layer);
    void SynapticPruning();
    void NeuronalPruning();
    void EmitEvolutionSnapshot(const char* tag, std::uint64_t predictions) const;

    // Writes the whole network atomically (V3, version 2); false on any failure.
    bool SaveToFile(const std::string& path) const;
    // Reads a V3 file into a staging copy, checks every count, id and value, and replaces
    // the network only when everything was read; false otherwise, the network unchanged.
    bool LoadFromFile(const std::string& path);

    // Copies taken under the mutex.
    std::size_t NeuronCount() const;
    std::size_t SynapseCount() const;
    std::vector<std::vector<std::string>> Layers() const;
    std::vector<Neuron> Neurons() const;
    std::vector<Synapse> Synapses() const;
    std::optional<Neuron> GetNeuron(const std::string& id) const;
    std::optional<Synapse> FindSynapse(const std::string& source, const std::string& target) const;

    std::uint32_t NeuronsCreated() const { return neurons_created_.load(); }
    std::uint32_t NeuronsRemoved() const { return neurons_removed_.load(); }
    std::uint32_t SynapsesCreated() const { return synapses_created_.load(); }
    std::uint32_t SynapsesRemoved() const { return synapses_removed_.load(); }
    std::uint64_t Predictions() const { return predictions_.load(); }
    std::uint64_t GrowthAttempts() const { return growth_attempts_.load(); }
    std::uint64_t GrowthEvents() const { return growth_events_.load(); }
    std::uint64_t CappedGrowths() const { return capped_growths_.load(); }
    std::uint64_t CooldownSkips() const { return cooldown_skips_.load(); }
    std::uint64_t PrunedSynapses() const { return pruned_synapses_.load(); }
    std::uint64_t PrunedNeurons() const { return pruned_neurons_.load(); }
    std::uint64_t ReinforcementUpdates() const { return reinforcement_updates_.load(); }
    std::uint64_t NextNeuronNumber() const { return neuron_ids_.Peek(); }
    std::uint64_t NextSynapseNumber() const { return synapse_ids_.Peek(); }

    struct Tuning {
        double growth_threshold;
        double synapse_prune_threshold;
        double neuron_prune_threshold;
        std::int32_t min_neuron_age;
        double spare_rate;
        double spare_threshold;
        std::uint64_t growth_cooldown_ms;
        std::uint64_t prune_interval_ms;
        std::uint64_t spare_interval_ms;
        std::uint64_t baseline_neurons;
        std::uint64_t baseline_synapses;
    };
    Tuning GetTuning() const;

  protected:
    friend class NeuralMigration;
    using NeuronTable = std::unordered_map<std::string, std::unique_ptr<Neuron>>;
    using SynapseTable = std::unordered_map<std::string, std::unique_ptr<Synapse>>;

    // The same operations for callers that already hold mutex_.
    std::vector<double> ForwardLocked(const std::vector<double>& input);
    void NeurogenesisLocked(double error, std::int32_t layer);
    void SynapticPruningLocked();
    void NeuronalPruningLocked();
    // Synapse used for each (source, target): the first in table order.
    std::unordered_map<std::string, Synapse*> SynapseIndexLocked() const;
    static std::string PairKey(const std::string& source, const std::string& target);
    // Moves each id generator past the largest number among the ids of its prefix.
    void AdvanceGeneratorsLocked();
    // Takes over the neuron table, synapse table and layers of `other` (its tuning values,
    // counters and id generators stay behind).
    void TakeStructureFrom(NeuroplasticNetwork& other);

    std::shared_ptr<const Clock> clock_;
    NeuronTable neurons_;
    SynapseTable synapses_;
    std::vector<std::vector<std::string>> layers_;
    IdGenerator neuron_ids_;
    IdGenerator synapse_ids_;
    double growth_threshold_ = 0.25;
    double synapse_prune_threshold_ = 0.01;
    double neuron_prune_threshold_ = 0.1;
    std::int32_t min_neuron_age_ = 100;
    double spare_rate_ = 0.01;
    double spare_threshold_ = 0.1;
    std::atomic<std::uint32_t> neurons_created_{0};
    std::atomic<std::uint32_t> neurons_removed_{0};
    std::atomic<std::uint32_t> synapses_created_{0};
    std::atomic<std::uint32_t> synapses_removed_{0};
    std::atomic<std::uint64_t> predictions_{0};
    std::atomic<std::uint64_t> growth_attempts_{0};
    std::atomic<std::uint64_t> growth_events_{0};
    std::atomic<std::uint64_t> capped_growths_{0};
    std::atomic<std::uint64_t> cooldown_skips_{0};
    std::atomic<std::uint64_t> prune_cycles_{0};
    std::atomic<std::uint64_t> pruned_synapses_{0};
    std::atomic<std::uint64_t> pruned_neurons_{0};
    std::atomic<std::uint64_t> specialists_{0};
    std::atomic<std::uint64_t> reinforcement_updates_{0};
    std::atomic<std::uint64_t> error_sum_micro_{0};
    std::atomic<std::uint64_t> error_max_micro_{0};
    std::atomic<std::uint64_t> train_steps_{0};
    std::int64_t last_growth_time_ = 0;
    std::int64_t last_prune_time_ = 0;
    std::uint64_t growth_cooldown_ms_ = 5000;
    std::uint64_t prune_interval_ms_ = 10000;
    std::uint64_t spare_interval_ms_ = 20000;
    std::uint64_t baseline_neurons_ = 0;
    std::uint64_t baseline_synapses_ = 0;
    mutable std::mutex mutex_;
    // Moves with every change of the neuron or synapse tables or of the layers (under mutex_);
    // the forward plan is rebuilt when it no longer matches.
    std::uint64_t structure_version_ = 0;
    // The forward pass resolved to pointers: for each neuron of the hidden and output layers, in
    // layer order, its inputs with the synapse used for each, so a pass needs no lookups.
    struct ForwardPlan {
        struct Node {
            Neuron* neuron = nullptr;
            std::vector<std::pair<Neuron*, Synapse*>> inputs;
        };
        std::uint64_t version = ~std::uint64_t{0};
        std::vector<Neuron*> first_layer;  // null where an id has no neuron
        std::vector<Node> nodes;
        std::vector<Neuron*> last_layer;
    };
    ForwardPlan plan_;
    void BuildPlanLocked();
    std::mt19937 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    std::normal_distribution<double> normal_{0.0, 1.0};
};

}  // namespace Korvalis::CHE::V3
