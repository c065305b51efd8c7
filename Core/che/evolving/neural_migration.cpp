/*
 * Converts the older fixed-size network and hosts the engine-facing EvolvingNeuralNetwork.
 * NeuralNetwork holds dense W1, W2, b1 and b2 and can fill them randomly or read them from a v2
 * file. NeuralMigration::MigrateFromV2 turns it into a three-layer NeuroplasticNetwork with a
 * neuron per unit and a synapse per matrix entry. EvolvingNeuralNetwork starts from such a
 * migrated 20-20-5 network, predicts and trains on 20 inputs and 5 outputs under mutex_, and grows
 * and prunes itself from its error record. LoadWeights picks the v2 or v3 reader from the first
 * eight bytes of a file.
 */
#include "neural_migration.h"

#include <cmath>
#include <random>
#include <sstream>

#include "Core/che/common/binary_io.h"
#include "Core/shared-utils/logger.h"
#include "platform/files.h"

namespace Korvalis::CHE {

namespace {

// Uses default stream formatting, which gives six significant digits, so 0.1234567 is written as
// 0.123457.
std::string StreamNumber(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// A finite value pushed into [-5, 5]; a result that is not a number becomes 5.
double ClampWeight(double w) {
    // Infinities clamp to ±5 like any large value. NaN needs its own case because std::max(NaN,
    // -5) and std::min(NaN, 5) both return the NaN.
    if (std::isnan(w)) return 5.0;
    return std::min(std::max(w, -5.0), 5.0);
}

std::vector<double> Sized(const std::vector<double>& in, std::size_t n) {
    // Pads with 0 or truncates to n, and turns NaN or infinite entries into 0: {1, NaN} sized to 3
    // gives {1, 0, 0}.
    std::vector<double> out(n, 0.0);
    for (std::size_t i = 0; i < n && i < in.size(); ++i) out[i] = std::isfinite(in[i]) ? in[i] : 0.0;
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// NeuralNetwork (v2)

NeuralNetwork::NeuralNetwork(std::size_t in, std::size_t hidden, std::size_t out)
    : input_size(in),
      hidden_size(hidden),
      output_size(out),
      W1(in, std::vector<double>(hidden, 0.0)),
      W2(hidden, std::vector<double>(out, 0.0)),
      b1(hidden, 0.0),
      b2(out, 0.0) {}

// Without a seed, a random_device value seeds the generator. Each matrix draws with stddev sqrt(2
// / (fan-in + fan-out)): for 20-20-5 that is about 0.224 for W1 and 0.283 for W2, and biases get 1
// % of a draw. The draw order W1, b1, W2, b2 fixes which values a given seed yields.
void NeuralNetwork::InitializeRandom(std::optional<std::uint32_t> seed) {
    std::mt19937 gen(seed ? *seed : std::random_device{}());
    std::normal_distribution<double> d1(0.0, std::sqrt(2.0 / static_cast<double>(input_size + hidden_size)));
    std::normal_distribution<double> d2(0.0, std::sqrt(2.0 / static_cast<double>(hidden_size + output_size)));
    for (auto& row : W1)
        for (double& v : row) v = d1(gen);
    for (double& v : b1) v = 0.01 * d1(gen);
    for (auto& row : W2)
        for (double& v : row) v = d2(gen);
    for (double& v : b2) v = 0.01 * d2(gen);
}

bool NeuralNetwork::LoadV2File(const std::string& path) {
    // The file size must be exact: 24 bytes for three 64-bit sizes plus 8 bytes per double. For
    // 20-20-5 that is 400 + 100 + 20 + 5 = 525 doubles, or 4224 bytes. Reading one byte past that
    // lets an oversized file be told apart from an exact one.
    const std::uint64_t expected =
        24 + 8 * static_cast<std::uint64_t>(input_size * hidden_size + hidden_size * output_size +
                                            hidden_size + output_size);
    auto data = korvalis::platform::ReadFileBounded(path, expected + 1);
    if (!data) return false;
    ByteReader r(*data);
    std::uint64_t in = 0, hid = 0, out = 0;
    if (!r.Get(in) || !r.Get(hid) || !r.Get(out)) return false;
    // The stored sizes must equal this object's dimensions; a different shape is refused before
    // the byte count is compared.
    if (in != input_size || hid != hidden_size || out != output_size) return false;
    if (data->size() != expected) return false;
    // Values are read into copies and replace the members only when every read succeeded, the data
    // ended exactly, and all values were finite. A bad file therefore leaves the weights as they
    // were.
    auto w1 = W1, w2 = W2;
    auto c1 = b1, c2 = b2;
    bool finite = true;
    // take does not check Get's result; a short read shows up through r.Ok() after the loops.
    auto take = [&](double& v) {
        r.Get(v);
        if (!std::isfinite(v)) finite = false;
    };
    // Stored order: W1 row by row, then W2 row by row, then b1, then b2.
    for (auto& row : w1)
        for (double& v : row) take(v);
    for (auto& row : w2)
        for (double& v : row) take(v);
    for (double& v : c1) take(v);
    for (double& v : c2) take(v);
    if (!r.Ok() || !r.AtEnd() || !finite) return false;
    W1 = std::move(w1);
    W2 = std::move(w2);
    b1 = std::move(c1);
    b2 = std::move(c2);
    return true;
}

namespace V3 {

// ---------------------------------------------------------------------------------------------
// NeuralMigration

std::unique_ptr<NeuroplasticNetwork> NeuralMigration::MigrateFromV2(const NeuralNetwork& v2,
                                                                    std::shared_ptr<const Clock> clock,
                                                                    std::optional<std::uint32_t> seed) {
    // The new network's constructor builds its own starting structure, which is discarded below
    // under the lock before the v2 layout is built.
    auto net = std::make_unique<NeuroplasticNetwork>("CHE_Main", std::move(clock), seed);
    KLOG(ServiceMain, Debug, "\n[MIGRATION] Starting CHE v2 → v3 evolution...");
    // mutex_ stays held for the whole build, so CreateNeuron and CreateSynapse run here with it
    // already held.
    std::lock_guard lock(net->mutex_);
    net->neurons_.clear();
    net->synapses_.clear();
    net->layers_.assign(3, {});
    ++net->structure_version_;

    KLOG(ServiceMain, Debug, "[MIGRATION] Creating input layer ({} neurons)...", v2.input_size);
    for (std::size_t i = 0; i < v2.input_size; ++i) {
        Neuron* n = net->CreateNeuron();
        // Input and output neurons are pinned. Hidden neurons are not pinned and take their bias
        // from b1 when it has an entry for them.
        n->name = "input_" + std::to_string(i);
        n->activation_type = static_cast<std::int32_t>(ActivationType::Sigmoid);
        n->pinned = true;
        net->layers_[0].push_back(n->id);
    }
    KLOG(ServiceMain, Debug, "[MIGRATION] Creating hidden layer ({} neurons)...", v2.hidden_size);
    for (std::size_t j = 0; j < v2.hidden_size; ++j) {
        Neuron* n = net->CreateNeuron();
        n->name = "hidden_v2_" + std::to_string(j);
        n->activation_type = static_cast<std::int32_t>(ActivationType::Sigmoid);
        n->aux_b = 0.5;
        if (j < v2.b1.size()) n->bias = v2.b1[j];
        net->layers_[1].push_back(n->id);
    }
    KLOG(ServiceMain, Debug, "[MIGRATION] Creating output layer ({} neurons)...", v2.output_size);
    for (std::size_t k = 0; k < v2.output_size; ++k) {
        Neuron* n = net->CreateNeuron();
        n->name = "output_" + std::to_string(k);
        n->activation_type = static_cast<std::int32_t>(ActivationType::Sigmoid);
        n->pinned = true;
        if (k < v2.b2.size()) n->bias = v2.b2[k];
        net->layers_[2].push_back(n->id);
    }
    KLOG(ServiceMain, Debug, "[MIGRATION] Creating synaptic connections...");
    const auto inputs = net->layers_[0], hidden = net->layers_[1], outputs = net->layers_[2];
    // Every migrated synapse gets strength 1 and prune_guard 0.8.
    auto connect = [&](const std::string& from, const std::string& to, double weight) {
        Synapse* s = net->CreateSynapse(from, to, 1.0);
        s->weight = weight;  // assigned after creation: a stored 0 stays 0, it is not re-drawn
        s->strength = 1.0;
        s->prune_guard = 0.8;
    };
    // Full connectivity gives 20·20 + 20·5 = 500 synapses and 45 neurons for 20-20-5, the figures
    // PrintEvolutionStats compares against. A matrix entry missing from W1 or W2 gives weight 0.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        for (std::size_t j = 0; j < hidden.size(); ++j)
            connect(inputs[i], hidden[j], i < v2.W1.size() && j < v2.W1[i].size() ? v2.W1[i][j] : 0.0);
    for (std::size_t j = 0; j < hidden.size(); ++j)
        for (std::size_t k = 0; k < outputs.size(); ++k)
            connect(hidden[j], outputs[k], j < v2.W2.size() && k < v2.W2[j].size() ? v2.W2[j][k] : 0.0);
    KLOG(ServiceMain, Debug, "[MIGRATION] Migration complete!");
    KLOG(ServiceMain, Debug, "[MIGRATION] Network now has growth capability while preserving v2 structure");
    KLOG(ServiceMain, Debug, "[MIGRATION] Current: {}-{}-{} architecture ({} neurons, {} synapses)",
         v2.input_size, v2.hidden_size, v2.output_size, net->neurons_.size(), net->synapses_.size());
    KLOG(ServiceMain, Debug, "[MIGRATION] Can grow to: unlimited neurons and connections!");
    return net;
}

// ---------------------------------------------------------------------------------------------
// EvolvingNeuralNetwork

EvolvingNeuralNetwork::EvolvingNeuralNetwork(std::shared_ptr<const Clock> clock,
                                             std::optional<std::uint32_t> seed)
    : NeuroplasticNetwork("CHE_Evolved", std::move(clock), seed), seed_(seed) {
    // Replaces the structure the base constructor built with a migrated 20-20-5 network.
    InitializeV2Compatible();
}

std::optional<std::uint32_t> EvolvingNeuralNetwork::NextSeed() {
    // An unseeded network stays unseeded, so InitializeRandom falls back to a random device. A
    // seeded one advances the seed in wrapping 32-bit arithmetic and returns the new value, so
    // successive calls give different seeds.
    if (!seed_) return std::nullopt;
    *seed_ = *seed_ * 2654435761u + 1;
    return seed_;
}

void EvolvingNeuralNetwork::InitializeV2Compatible() {
    {
        // The tables are emptied under the lock, which is released at the end of this block;
        // building and migrating the separate network, and TakeStructureFrom, then run without
        // mutex_ held here.
        std::lock_guard lock(mutex_);
        neurons_.clear();
        synapses_.clear();
        layers_.clear();
        ++structure_version_;
    }
    // Two seeds are taken, one for the v2 weights and one for the migrated network, so a seeded
    // network rebuilds the same way.
    NeuralNetwork v2(20, 20, 5);
    v2.InitializeRandom(NextSeed());
    auto migrated = NeuralMigration::MigrateFromV2(v2, clock_, NextSeed());
    TakeStructureFrom(*migrated);
}

// The caller holds mutex_. Inputs are sized to 20, and outputs are padded with 0 or cut to 5.
std::vector<double> EvolvingNeuralNetwork::PredictLocked(const std::vector<double>& input) {
    std::vector<double> out = ForwardLocked(Sized(input, 20));
    out.resize(5, 0.0);
    // n is this call's 1-based number. Growth switches on once, at the first prediction past
    // warmup_predictions_, and a snapshot is emitted at predictions 200, 400 and so on.
    const std::uint64_t n = predictions_.fetch_add(1) + 1;
    predictions_since_growth_ += 1;
    if (!growth_active_ && n > warmup_predictions_) {
        growth_active_ = true;
        KLOG(ServiceMain, Info, "[EVOLUTION] Growth capability activated after warmup ({} predictions)", n);
    }
    if (n % 200 == 0) EmitEvolutionSnapshot("predict", n);
    return out;
}

std::vector<double> EvolvingNeuralNetwork::Predict(const std::vector<double>& input) {
    std::lock_guard lock(mutex_);
    return PredictLocked(input);
}

void EvolvingNeuralNetwork::Train(const std::vector<double>& input_in, const std::vector<double>& target_in,
                                  double r) {
    std::lock_guard lock(mutex_);
    // The time is read once, so growth and pruning compare against the same moment. Millisecond
    // intervals are multiplied by 10^6 for this nanosecond clock.
    const std::int64_t now = clock_->SteadyNanos();
    const std::vector<double> input = Sized(input_in, 20);
    const std::vector<double> target = Sized(target_in, 5);
    // With a rate of 0, the updates below add nothing, and each weight is only passed through the
    // clamp to [-5, 5].
    if (!std::isfinite(r)) r = 0;

    // This prediction also counts toward warmup and snapshots, just like a call to Predict.
    const std::vector<double> p = PredictLocked(input);
    double sq = 0;
    for (std::size_t k = 0; k < 5; ++k) sq += (target[k] - p[k]) * (target[k] - p[k]);
    // Root mean square over the five outputs: targets of all 1 against predictions of all 0.5 give
    // sqrt(5·0.25/5) = 0.5, recorded as 500000 micro-units.
    const double e = std::sqrt(sq / 5);
    if (std::isfinite(e)) cumulative_error_ += e;
    const std::uint64_t micro =
        std::isfinite(e) ? static_cast<std::uint64_t>(std::llround(std::max(e, 0.0) * 1e6)) : 0;
    error_sum_micro_.fetch_add(micro);
    // The maximum is raised by compare-exchange: a failed exchange reloads seen, and the loop ends
    // once micro is no longer above it.
    std::uint64_t seen = error_max_micro_.load();
    while (micro > seen && !error_max_micro_.compare_exchange_weak(seen, micro)) {
    }
    train_cycles_ += 1;

    // Growth is judged on the mean error since the last growth, once more than
    // min_cycles_before_growth_ cycles have passed. Inside the cooldown, an attempt is only
    // counted as skipped. Only an actual new neuron resets the counters and the cooldown clock, so
    // an attempt refused at a layer cap is retried on later cycles.
    if (evolution_enabled_ && growth_active_ && train_cycles_ > min_cycles_before_growth_) {
        const double a = cumulative_error_ / train_cycles_;
        if (a > growth_threshold_) {
            if (now - last_growth_time_ < static_cast<std::int64_t>(growth_cooldown_ms_) * 1000000) {
                growth_attempts_.fetch_add(1);
                cooldown_skips_.fetch_add(1);
            } else {
                const std::size_t before = neurons_.size();
                NeurogenesisLocked(a, 1);
                growth_attempts_.fetch_add(1);
                if (neurons_.size() > before) {
                    growth_events_.fetch_add(1);
                    predictions_since_growth_ = 0;
                    train_cycles_ = 0;
                    cumulative_error_ = 0;
                    last_growth_time_ = now;
                }
            }
        }
    }
    // Pruning runs at most once per prune_interval_ms_. Neuronal pruning is skipped while the
    // neuron count is at or below baseline_neurons_.
    if (evolution_enabled_ && growth_active_ &&
        now - last_prune_time_ >= static_cast<std::int64_t>(prune_interval_ms_) * 1000000) {
        SynapticPruningLocked();
        if (neurons_.size() > baseline_neurons_) NeuronalPruningLocked();
        last_prune_time_ = now;
    }

    // This fresh pass runs after any growth or pruning, so the activations read below belong to
    // the current structure. Only layers 0, 1 and 2 are trained.
    const std::vector<double> o = ForwardLocked(input);
    if (layers_.size() >= 3) {
        const auto index = SynapseIndexLocked();
        auto activation = [&](const std::string& id) {
            auto it = neurons_.find(id);
            return it == neurons_.end() ? 0.0 : it->second->activation;
        };
        auto synapse = [&](const std::string& from, const std::string& to) -> Synapse* {
            auto it = index.find(PairKey(from, to));
            return it == index.end() ? nullptr : it->second;
        };
        auto add_bias = [&](const std::string& id, double delta) {
            auto it = neurons_.find(id);
            if (it == neurons_.end()) return;
            const double b = it->second->bias + delta;
            if (std::isfinite(b)) it->second->bias = b;
        };
        const auto& L0 = layers_[0];
        const auto& L1 = layers_[1];
        const auto& L2 = layers_[2];
        // Targets exist for the first five outputs only.
        const std::size_t outputs = std::min({o.size(), L2.size(), std::size_t{5}});
        std::vector<double> d(outputs);
        // Output deltas use the sigmoid slope o(1 - o): with target 1 and output 0.5, the delta is
        // 0.5 · 0.5 · 0.5 = 0.125.
        for (std::size_t k = 0; k < outputs; ++k) d[k] = (target[k] - o[k]) * o[k] * (1 - o[k]);
        std::uint64_t updates = 0;
        // Hidden-to-output weights are updated first. The hidden gradients below sum over these
        // already-updated weights, so swapping the two loops changes the result.
        for (std::size_t k = 0; k < outputs; ++k) {
            const std::string& q = L2[k];
            for (const auto& h : L1) {
                if (Synapse* s = synapse(h, q)) {
                    s->weight = ClampWeight(s->weight + d[k] * r * activation(h));
                    ++updates;
                }
            }
            add_bias(q, d[k] * r);
        }
        for (const auto& h : L1) {
            double sum = 0;
            for (std::size_t k = 0; k < outputs; ++k)
                if (Synapse* s = synapse(h, L2[k])) sum += d[k] * s->weight;
            const double ah = activation(h);
            const double g = ah * sum * (1 - ah);
            for (const auto& i : L0) {
                // Each new weight is clamped to [-5, 5], and a bias change that would make the
                // bias non-finite is dropped. Pairs without a synapse are skipped; for a
                // duplicated pair, only the synapse the index holds is trained.
                if (Synapse* s = synapse(i, h)) {
                    s->weight = ClampWeight(s->weight + g * r * activation(i));
                    ++updates;
                }
            }
            add_bias(h, g * r);
        }
        reinforcement_updates_.fetch_add(updates);
    }
    // The use and reserved counts on every synapse start over after each training step.
    for (auto& [id, s] : synapses_) {
        s->reserved_count = 0;
        s->use_count = 0;
    }
    const std::uint64_t t = train_steps_.fetch_add(1) + 1;
    if (t % 100 == 0) {
        KLOG(ServiceMain, Debug, "[EVOLUTION] Neural network trained cycles={} cumulative_error={}", t,
             StreamNumber(cumulative_error_));
    }
}

bool EvolvingNeuralNetwork::LoadWeights(const std::string& path) {
    // A missing or unreadable file returns false at once. A file shorter than eight bytes gives a
    // smaller value, because the missing high bytes stay 0.
    auto head = korvalis::platform::ReadFilePrefix(path, 8);
    if (!head) {
        KLOG(ServiceMain, Debug, "[EVOLUTION] No existing weights file found, starting fresh");
        return false;
    }
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < head->size() && i < 8; ++i)
        h |= static_cast<std::uint64_t>(static_cast<unsigned char>((*head)[i])) << (8 * i);

    // 20 is the input size a v2 file stores first. A v3 file starts with a 32-bit version followed
    // by its neuron count, so a version 2 file with 45 neurons gives 45·2^32 + 2, whose low 32
    // bits are 2.
    if (h == 20) {
        KLOG(ServiceMain, Debug, "[EVOLUTION] Detected v2 neural network file, migrating to v3...");
        NeuralNetwork v2(20, 20, 5);
        // The random fill only advances the seed; a successful LoadV2File replaces every weight.
        v2.InitializeRandom(NextSeed());
        if (v2.LoadV2File(path)) {
            auto migrated = NeuralMigration::MigrateFromV2(v2, clock_, NextSeed());
            TakeStructureFrom(*migrated);
            KLOG(ServiceMain, Debug, "[EVOLUTION] Successfully migrated v2 network to v3!");
            KLOG(ServiceMain, Debug, "[EVOLUTION] Your existing learning has been preserved!");
            // The original stays beside the new file; without that copy it is not replaced.
            const std::string backup = path + ".v2.bak";
            // At most 1 MiB is read for the backup; a 20-20-5 v2 file is 4224 bytes.
            auto original = korvalis::platform::ReadFileBounded(path, 1 << 20);
            korvalis::platform::FileError err;
            // The v3 file replaces the v2 file only after the backup was written. The result of
            // SaveToFile is not checked, and the migrated network counts as loaded either way.
            if (original && korvalis::platform::WriteFileAtomic(backup, *original, &err)) {
                SaveToFile(path);
                KLOG(ServiceMain, Debug, "[EVOLUTION] Saved as v3 format for future loads");
            } else {
                KLOG(ServiceMain, Warn,
                     "[EVOLUTION] Could not keep the v2 file as {} ({}); it stays in place", backup,
                     err.message);
            }
            return true;
        }
    } else {
        const std::uint32_t v = static_cast<std::uint32_t>(h & 0xffffffffu);
        // Versions 1 and 2 go to LoadFromFile. Any other header value still gets a LoadFromFile
        // attempt.
        if (v == 1 || v == 2) {
            if (LoadFromFile(path)) {
                KLOG(ServiceMain, Debug, "[EVOLUTION] Loaded existing v3 evolved network (version {})", v);
                return true;
            }
            KLOG(ServiceMain, Warn,
                 "[EVOLUTION] Existing v3 network file present but failed to load (version {})", v);
        } else {
            KLOG(ServiceMain, Warn,
                 "[EVOLUTION] Unrecognized network file header value {}; attempting v3 load", h);
            if (LoadFromFile(path)) {
                KLOG(ServiceMain, Debug, "[EVOLUTION] Loaded network despite unexpected header value");
                return true;
            }
        }
    }
    // Every failed path ends here. This method changes the structure only through a load that
    // succeeded, so the network keeps what it had.
    KLOG(ServiceMain, Debug, "[EVOLUTION] Starting with fresh v2-compatible network");
    return false;
}

void EvolvingNeuralNetwork::PrintEvolutionStats() const {
    std::size_t n = 0, s = 0;
    bool active = false;
    std::uint32_t since = 0;
    {
        // The counts are copied under the lock and logged after it is released.
        std::lock_guard lock(mutex_);
        n = neurons_.size();
        s = synapses_.size();
        active = growth_active_;
        since = predictions_since_growth_;
    }
    KLOG(ServiceMain, Debug, "\n=== Evolution Statistics ===");
    KLOG(ServiceMain, Debug, "Original v2: 45 neurons, 500 synapses");
    KLOG(ServiceMain, Debug, "Current v3: {} neurons, {} synapses", n, s);
    // 45 and 500 are the counts of the migrated 20-20-5 network; 54 neurons would log +9 neurons
    // (+20%).
    if (n > 45 || s > 500) {
        KLOG(ServiceMain, Debug, "Growth: +{} neurons (+{}%)", static_cast<std::int32_t>(n - 45),
             StreamNumber((static_cast<double>(n) / 45.0 - 1) * 100));
        KLOG(ServiceMain, Debug, "        +{} synapses", static_cast<std::int32_t>(s - 500));
    } else {
        KLOG(ServiceMain, Debug, "Network has not evolved yet (still warming up)");
    }
    KLOG(ServiceMain, Debug, "Growth enabled: {}", active ? "YES" : "NO");
    KLOG(ServiceMain, Debug, "Predictions since growth: {}", since);
}

// Each of these reads takes mutex_, the lock that Predict and Train hold while they change these
// fields.
bool EvolvingNeuralNetwork::IsGrowthActive() const {
    std::lock_guard lock(mutex_);
    return growth_active_;
}

std::uint32_t EvolvingNeuralNetwork::PredictionsSinceGrowth() const {
    std::lock_guard lock(mutex_);
    return predictions_since_growth_;
}

std::int32_t EvolvingNeuralNetwork::TrainCycles() const {
    std::lock_guard lock(mutex_);
    return train_cycles_;
}

double EvolvingNeuralNetwork::CumulativeError() const {
    std::lock_guard lock(mutex_);
    return cumulative_error_;
}

}  // namespace V3
}  // namespace Korvalis::CHE
