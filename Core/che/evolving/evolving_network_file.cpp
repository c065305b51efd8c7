// neural_network.dat, V3 format: header (version, counts, tuning values, counters), neuron
// records, synapse records, layer records; little-endian, texts as uint64 length + bytes.
#include <cmath>
#include <unordered_set>

#include "Core/che/common/binary_io.h"
#include "Core/shared-utils/logger.h"
#include "evolving_network.h"
#include "platform/files.h"

namespace Korvalis::CHE::V3 {

namespace {

// 256 MiB limit on the whole file.
constexpr std::size_t kMaxFileBytes = 256u << 20;
// Longest id, name or specialization text accepted.
constexpr std::uint64_t kMaxTextBytes = 4096;
// Smallest possible records: every text empty, every list empty.
constexpr std::uint64_t kMinNeuronBytes = 8 + 5 * 8 + 3 * 4 + 2 + 4 + 8 + 8 + 8 + 8;
// Three text lengths, three doubles, two uint32 fields and one more double come to 64 bytes.
constexpr std::uint64_t kMinSynapseBytes = 3 * 8 + 3 * 8 + 4 + 4 + 8;

// Holds everything Parse reads, apart from the network, until the whole file is accepted. Its
// interval defaults and zero baselines are what a version 1 file loads with, because only version
// 2 stores them.
struct Staged {
    std::uint32_t version = 0;
    double growth_threshold = 0, synapse_prune_threshold = 0, neuron_prune_threshold = 0;
    std::int32_t min_neuron_age = 0;
    double spare_rate = 0, spare_threshold = 0;
    std::uint64_t growth_cooldown_ms = 5000, prune_interval_ms = 10000, spare_interval_ms = 15000;
    std::uint64_t baseline_neurons = 0, baseline_synapses = 0;
    std::uint32_t neurons_created = 0, neurons_removed = 0, synapses_created = 0, synapses_removed = 0;
    std::unordered_map<std::string, std::unique_ptr<Neuron>> neurons;
    std::unordered_map<std::string, std::unique_ptr<Synapse>> synapses;
    std::vector<std::vector<std::string>> layers;
};

// Rejects NaN and both infinities.
bool Finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// Reads the whole body after the version; `why` says what was wrong.
bool Parse(ByteReader& r, Staged& st, std::string& why) {
    // The read order must match SaveToFile field for field: three counts, six tuning values, the
    // version 2 block, then four counters. Reader state is checked only once, after the whole
    // header.
    std::uint64_t n = 0, s = 0, l = 0;
    r.Get(n);
    r.Get(s);
    r.Get(l);
    r.Get(st.growth_threshold);
    r.Get(st.synapse_prune_threshold);
    r.Get(st.neuron_prune_threshold);
    r.Get(st.min_neuron_age);
    r.Get(st.spare_rate);
    r.Get(st.spare_threshold);
    // Version 2 stores the three intervals as uint32, and they are widened here.
    if (st.version == 2) {
        std::uint32_t cooldown = 0, prune = 0, spare = 0;
        r.Get(cooldown);
        r.Get(prune);
        r.Get(spare);
        r.Get(st.baseline_neurons);
        r.Get(st.baseline_synapses);
        st.growth_cooldown_ms = cooldown;
        st.prune_interval_ms = prune;
        st.spare_interval_ms = spare;
    }
    r.Get(st.neurons_created);
    r.Get(st.neurons_removed);
    r.Get(st.synapses_created);
    r.Get(st.synapses_removed);
    if (!r.Ok()) return why = "header cut short", false;
    if (!Finite({st.growth_threshold, st.synapse_prune_threshold, st.neuron_prune_threshold, st.spare_rate,
                 st.spare_threshold})) {
        return why = "tuning value is not a number", false;
    }
    // The count is checked against the bytes left at the minimum record size, 98 bytes per neuron.
    // A corrupted count of a billion therefore fails at once, before the loop or any allocation.
    if (!r.CanHold(n, kMinNeuronBytes)) return why = "neuron count exceeds the file", false;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto nr = std::make_unique<Neuron>();
        std::uint64_t a = 0, b = 0;
        r.GetText(nr->id, kMaxTextBytes);
        r.Get(nr->activation);
        r.Get(nr->bias);
        r.Get(nr->aux_a);
        r.Get(nr->importance);
        r.Get(nr->aux_b);
        r.Get(nr->age);
        r.Get(nr->fire_count);
        r.Get(nr->last_fired_age);
        r.Get(nr->pinned);
        r.Get(nr->adaptive);
        r.Get(nr->activation_type);
        r.Get(a);
        r.Get(b);
        if (!r.Ok()) return why = "neuron record cut short", false;
        // Each list entry needs at least its 8-byte length, so these checks bound the resize calls
        // below by the bytes left.
        if (!r.CanHold(a, 8) || !r.CanHold(b, 8)) return why = "neuron list exceeds the file", false;
        nr->inputs.resize(a);
        nr->outputs.resize(b);
        for (auto& id : nr->inputs) r.GetText(id, kMaxTextBytes);
        for (auto& id : nr->outputs) r.GetText(id, kMaxTextBytes);
        r.GetText(nr->name, kMaxTextBytes);
        r.GetText(nr->specialization, kMaxTextBytes);
        if (!r.Ok()) return why = "neuron record cut short", false;
        // A NaN or infinite bias, activation or factor would otherwise spread through every
        // forward pass.
        if (!Finite({nr->activation, nr->bias, nr->aux_a, nr->importance, nr->aux_b}))
            return why = "neuron value is not a number", false;
        std::string id = nr->id;
        st.neurons[id] = std::move(nr);  // a repeated id replaces the earlier record
    }
    // At least 64 bytes per synapse.
    if (!r.CanHold(s, kMinSynapseBytes)) return why = "synapse count exceeds the file", false;
    for (std::uint64_t i = 0; i < s; ++i) {
        auto sy = std::make_unique<Synapse>();
        r.GetText(sy->id, kMaxTextBytes);
        r.GetText(sy->source, kMaxTextBytes);
        r.GetText(sy->target, kMaxTextBytes);
        r.Get(sy->weight);
        r.Get(sy->strength);
        r.Get(sy->prune_guard);
        r.Get(sy->reserved_count);
        r.Get(sy->use_count);
        r.Get(sy->reserved_value);
        if (!r.Ok()) return why = "synapse record cut short", false;
        if (!Finite({sy->weight, sy->strength, sy->prune_guard, sy->reserved_value}))
            return why = "synapse value is not a number", false;
        std::string id = sy->id;
        // As with neurons, a repeated synapse id keeps the last record.
        st.synapses[id] = std::move(sy);
    }
    // Each layer needs at least its 8-byte count.
    if (!r.CanHold(l, 8)) return why = "layer count exceeds the file", false;
    // The training step works on layers 0, 1 and 2.
    if (l < 3) return why = "fewer than three layers", false;
    st.layers.resize(l);
    for (auto& layer : st.layers) {
        std::uint64_t count = 0;
        // A failed read and a count beyond the remaining bytes both reject the file.
        if (!r.Get(count) || !r.CanHold(count, 8)) return why = "layer record cut short", false;
        layer.resize(count);
        for (auto& id : layer) r.GetText(id, kMaxTextBytes);
        if (!r.Ok()) return why = "layer record cut short", false;
    }
    // The counts must account for every byte of the file.
    if (!r.AtEnd()) return why = "unexpected bytes after the last layer", false;

    // Every reference must name a neuron of the file.
    auto known = [&](const std::string& id) { return st.neurons.count(id) != 0; };
    // References are checked only after every record is read, because a synapse or list may name a
    // neuron that appears later in the file.
    for (const auto& [id, sy] : st.synapses)
        if (!known(sy->source) || !known(sy->target))
            return why = "synapse " + id + " joins unknown neurons", false;
    for (const auto& [id, nr] : st.neurons) {
        for (const auto& other : nr->inputs)
            if (!known(other)) return why = "neuron " + id + " lists an unknown input", false;
        for (const auto& other : nr->outputs)
            if (!known(other)) return why = "neuron " + id + " lists an unknown output", false;
    }
    for (const auto& layer : st.layers)
        for (const auto& id : layer)
            if (!known(id)) return why = "layer lists unknown neuron " + id, false;
    return true;
}

}  // namespace

// Serializes into memory under the lock and writes the file only after releasing it, so disk time
// does not hold mutex_. n and s are taken under the same lock as the records, so they match what
// is written. Records follow table iteration order.
bool NeuroplasticNetwork::SaveToFile(const std::string& path) const {
    ByteWriter w;
    std::size_t n = 0, s = 0;
    {
        std::lock_guard lock(mutex_);
        n = neurons_.size();
        s = synapses_.size();
        w.Put<std::uint32_t>(2);
        w.Put<std::uint64_t>(n);
        w.Put<std::uint64_t>(s);
        w.Put<std::uint64_t>(layers_.size());
        w.Put(growth_threshold_);
        w.Put(synapse_prune_threshold_);
        w.Put(neuron_prune_threshold_);
        w.Put(min_neuron_age_);
        w.Put(spare_rate_);
        w.Put(spare_threshold_);
        // The intervals are narrowed to the uint32 width that Parse reads for version 2.
        w.Put(static_cast<std::uint32_t>(growth_cooldown_ms_));
        w.Put(static_cast<std::uint32_t>(prune_interval_ms_));
        w.Put(static_cast<std::uint32_t>(spare_interval_ms_));
        w.Put(baseline_neurons_);
        w.Put(baseline_synapses_);
        w.Put(neurons_created_.load());
        w.Put(neurons_removed_.load());
        w.Put(synapses_created_.load());
        w.Put(synapses_removed_.load());
        for (const auto& [id, nr] : neurons_) {
            w.PutText(nr->id);
            w.Put(nr->activation);
            w.Put(nr->bias);
            w.Put(nr->aux_a);
            w.Put(nr->importance);
            w.Put(nr->aux_b);
            w.Put(nr->age);
            w.Put(nr->fire_count);
            w.Put(nr->last_fired_age);
            w.Put(nr->pinned);
            w.Put(nr->adaptive);
            w.Put(nr->activation_type);
            w.Put<std::uint64_t>(nr->inputs.size());
            w.Put<std::uint64_t>(nr->outputs.size());
            for (const auto& x : nr->inputs) w.PutText(x);
            for (const auto& x : nr->outputs) w.PutText(x);
            w.PutText(nr->name);
            w.PutText(nr->specialization);
        }
        for (const auto& [id, sy] : synapses_) {
            w.PutText(sy->id);
            w.PutText(sy->source);
            w.PutText(sy->target);
            w.Put(sy->weight);
            w.Put(sy->strength);
            w.Put(sy->prune_guard);
            w.Put(sy->reserved_count);
            w.Put(sy->use_count);
            w.Put(sy->reserved_value);
        }
        for (const auto& layer : layers_) {
            w.Put<std::uint64_t>(layer.size());
            for (const auto& id : layer) w.PutText(id);
        }
    }
    korvalis::platform::FileError err;
    // The first error line says open for any failure; err.message carries the actual cause.
    if (!korvalis::platform::WriteFileAtomic(path, w.Data(), &err)) {
        KLOG(CheEngine, Error, "[EVOLVING_NN] Failed to open file for saving: {}", path);
        KLOG(CheEngine, Error, "[EVOLVING_NN] Save error: {}", err.message);
        return false;
    }
    KLOG(CheEngine, Info, "[EVOLVING_NN] Saved network to {}", path);
    KLOG(CheEngine, Info, "[EVOLVING_NN] Neurons: {}, Synapses: {}", n, s);
    return true;
}

// The live network is untouched until Parse accepts the whole file. Only then are the tables,
// layers, tuning values and counters swapped in under the lock.
bool NeuroplasticNetwork::LoadFromFile(const std::string& path) {
    // Asking for one byte past the limit lets the size check below tell an oversized file apart
    // from one exactly at the limit.
    auto data = korvalis::platform::ReadFileBounded(path, kMaxFileBytes + 1);
    if (!data) {
        KLOG(CheEngine, Error, "[EVOLVING_NN] Failed to open file for loading: {}", path);
        return false;
    }
    if (data->size() > kMaxFileBytes) {
        KLOG(CheEngine, Error, "[EVOLVING_NN] Network file too large: {}", path);
        return false;
    }
    ByteReader r(*data);
    Staged st;
    if (!r.Get(st.version)) {
        KLOG(CheEngine, Error, "[EVOLVING_NN] Network file has no version: {}", path);
        return false;
    }
    // Parse's layout depends on which of these two versions was read.
    if (st.version != 1 && st.version != 2) {
        KLOG(CheEngine, Error, "[EVOLVING_NN] Unsupported file version: {}", st.version);
        return false;
    }
    std::string why;
    if (!Parse(r, st, why)) {
        KLOG(CheEngine, Error, "[EVOLVING_NN] Network file {} rejected: {}", path, why);
        return false;
    }
    std::size_t neuron_count = 0, synapse_count = 0;
    {
        std::lock_guard lock(mutex_);
        neurons_ = std::move(st.neurons);
        synapses_ = std::move(st.synapses);
        layers_ = std::move(st.layers);
        // Forces the next Forward to rebuild its plan, whose pointers referred to the old tables.
        ++structure_version_;
        growth_threshold_ = st.growth_threshold;
        synapse_prune_threshold_ = st.synapse_prune_threshold;
        neuron_prune_threshold_ = st.neuron_prune_threshold;
        min_neuron_age_ = st.min_neuron_age;
        spare_rate_ = st.spare_rate;
        spare_threshold_ = st.spare_threshold;
        growth_cooldown_ms_ = st.growth_cooldown_ms;
        prune_interval_ms_ = st.prune_interval_ms;
        spare_interval_ms_ = st.spare_interval_ms;
        baseline_neurons_ = st.baseline_neurons;
        baseline_synapses_ = st.baseline_synapses;
        neurons_created_.store(st.neurons_created);
        neurons_removed_.store(st.neurons_removed);
        synapses_created_.store(st.synapses_created);
        synapses_removed_.store(st.synapses_removed);
        // Keeps ids created later from repeating any loaded id.
        AdvanceGeneratorsLocked();
        neuron_count = neurons_.size();
        synapse_count = synapses_.size();
        // A zero baseline is replaced by the loaded counts; a version 1 file always has zero
        // baselines.
        if (baseline_neurons_ == 0) baseline_neurons_ = neuron_count;
        if (baseline_synapses_ == 0) baseline_synapses_ = synapse_count;
    }
    KLOG(CheEngine, Info, "[EVOLVING_NN] Loaded network from {}", path);
    KLOG(CheEngine, Info, "[EVOLVING_NN] Neurons: {}, Synapses: {}", neuron_count, synapse_count);
    KLOG(CheEngine, Info, "[EVOLVING_NN] Total created: {} neurons, {} synapses", st.neurons_created,
         st.synapses_created);
    // The difference is taken in uint32 and then cast: 12 created and 15 removed wrap to
    // 4294967293, which the int32 cast turns into -3.
    KLOG(CheEngine, Info, "[EVOLVING_NN] Network has evolved through {} net neuron additions",
         static_cast<std::int32_t>(st.neurons_created - st.neurons_removed));
    return true;
}

}  // namespace Korvalis::CHE::V3
