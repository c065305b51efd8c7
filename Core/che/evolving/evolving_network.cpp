/*
 * Runs and reshapes a layered network whose neurons and synapses sit in tables keyed by text id,
 * with each neuron also listing the ids of its input and output neighbours. The creation and
 * removal helpers keep those neighbour lists in step and take no lock, so the caller must already
 * hold mutex_. Forward, Neurogenesis and the pruning passes lock the mutex and call their Locked
 * twins. Every change to the tables or layers bumps structure_version_, and Forward rebuilds its
 * cached pointer plan whenever that number has moved. Forward counts synapse use, which
 * SynapticPruning reads and then resets.
 */
#include "evolving_network.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "Core/shared-utils/logger.h"

namespace Korvalis::CHE::V3 {

namespace {

// A float64 as an output stream writes it by default (six significant digits).
std::string StreamNumber(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

void EraseAll(std::vector<std::string>& list, const std::string& id) {
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace

double Activate(std::int32_t type, double x) {
    switch (type) {
        case 0:
            return 1.0 / (1.0 + std::exp(-x));
        case 1:
            return std::tanh(x);
        case 2:
            return x > 0 ? x : 0.0;
        case 3:
            return x > 0 ? x : 0.01 * x;
        case 4:
            return x > 0 ? x : std::exp(x) - 1.0;
        case 5:
            return x / (1.0 + std::exp(-x));
        case 6:
            return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
        default:
            return std::tanh(x);
    }
}

// n == UINT64_MAX is ignored because n + 1 would wrap to 0. On failure compare_exchange_weak
// reloads cur, so the loop retries until another thread has already moved the counter past n or
// the swap succeeds; the counter never moves backwards. Example: counter 5 and n = 9 gives 10;
// counter 12 and n = 9 stays at 12.
void IdGenerator::AdvancePast(std::uint64_t n) {
    if (n == UINT64_MAX) return;
    std::uint64_t cur = counter_.load();
    while (cur <= n && !counter_.compare_exchange_weak(cur, n + 1)) {
    }
}

// Only the prefix, an underscore and at least one decimal digit are accepted. For prefix net_N,
// "net_N_42" gives 42, while "net_N_", "net_N_4x" and "other_3" give nothing. The bound is tested
// before each digit is added, so the multiply-add cannot overflow.
std::optional<std::uint64_t> IdGenerator::NumberOf(const std::string& id) const {
    const std::string head = prefix_ + "_";
    if (id.size() <= head.size() || id.compare(0, head.size(), head) != 0) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = head.size(); i < id.size(); ++i) {
        const char c = id[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// A null clock falls back to SystemClock(). InitializeMinimal draws from rng_, so a fixed seed
// reproduces the initial biases, weights and activation types. Without a seed the draws differ
// from run to run.
NeuroplasticNetwork::NeuroplasticNetwork(const std::string& name, std::shared_ptr<const Clock> clock,
                                         std::optional<std::uint32_t> seed)
    : clock_(clock ? std::move(clock) : SystemClock()), neuron_ids_(name + "_N"), synapse_ids_(name + "_S") {
    rng_.seed(
        seed ? *seed
             : static_cast<std::uint32_t>(static_cast<std::uint64_t>(clock_->SteadyNanos()) & 0xffffffffu));
    InitializeMinimal();
}

// The retry loop skips any generated id that is already in the table. The activation type is
// |trunc(3 x normal)| mod 7: a draw of -1.2 gives -3.6, which truncates to -3 and gives type 3.
// Callers may overwrite the type afterwards.
Neuron* NeuroplasticNetwork::CreateNeuron() {
    auto n = std::make_unique<Neuron>();
    do {
        n->id = neuron_ids_.Next();
    } while (neurons_.count(n->id) != 0);
    n->bias = 0.1 * normal_(rng_);
    n->aux_a = 1.0;
    n->aux_b = 1.0;
    const double t = std::trunc(3.0 * normal_(rng_));
    n->activation_type = static_cast<std::int32_t>(static_cast<long long>(std::fabs(t)) % 7);
    Neuron* raw = n.get();
    neurons_[raw->id] = std::move(n);
    // Without this bump, ForwardLocked would keep using a plan that lacks the new neuron.
    ++structure_version_;
    neurons_created_.fetch_add(1);
    return raw;
}

// Neither end is checked: the synapse is stored anyway, and only ends present in the neuron table
// get the other end appended to their lists. Calling this twice for one pair stores two synapses
// and two list entries.
Synapse* NeuroplasticNetwork::CreateSynapse(const std::string& source, const std::string& target,
                                            double weight) {
    auto s = std::make_unique<Synapse>();
    do {
        s->id = synapse_ids_.Next();
    } while (synapses_.count(s->id) != 0);
    s->source = source;
    s->target = target;
    s->strength = 1.0;
    s->weight = weight == 0.0 ? 0.5 * normal_(rng_) : weight;
    if (auto it = neurons_.find(source); it != neurons_.end()) it->second->outputs.push_back(target);
    if (auto it = neurons_.find(target); it != neurons_.end()) it->second->inputs.push_back(source);
    Synapse* raw = s.get();
    synapses_[raw->id] = std::move(s);
    ++structure_version_;
    synapses_created_.fetch_add(1);
    return raw;
}

// Joins every neuron of one layer to every neuron of the other, so the 5-3-2 birth network gets 5
// x 3 + 3 x 2 = 21 synapses. An out-of-range index does nothing.
void NeuroplasticNetwork::ConnectLayers(std::uint64_t from, std::uint64_t to) {
    if (from >= layers_.size() || to >= layers_.size()) return;
    const auto sources = layers_[from];
    const auto targets = layers_[to];
    for (const auto& s : sources)
        for (const auto& t : targets) CreateSynapse(s, t, 0.5 * normal_(rng_));
}

void NeuroplasticNetwork::AppendToLayer(std::size_t layer, const std::string& id) {
    if (layers_.size() <= layer) layers_.resize(layer + 1);
    layers_[layer].push_back(id);
    ++structure_version_;
}

// Locks mutex_, which is not recursive, so a thread already holding it must not call this. Input
// neurons keep their drawn activation type but never use it, because ForwardLocked writes their
// activation straight from the input.
void NeuroplasticNetwork::InitializeMinimal() {
    std::lock_guard lock(mutex_);
    layers_.assign(3, {});
    ++structure_version_;
    for (int i = 0; i < 5; ++i) {
        Neuron* n = CreateNeuron();
        n->name = "input_" + std::to_string(i);
        layers_[0].push_back(n->id);
    }
    for (int i = 0; i < 3; ++i) {
        Neuron* n = CreateNeuron();
        n->name = "hidden_" + std::to_string(i);
        n->activation_type = static_cast<std::int32_t>(ActivationType::Swish);
        layers_[1].push_back(n->id);
    }
    for (int j = 0; j < 2; ++j) {
        Neuron* n = CreateNeuron();
        n->name = "output_" + std::to_string(j);
        n->activation_type = static_cast<std::int32_t>(ActivationType::Sigmoid);
        layers_[2].push_back(n->id);
    }
    ConnectLayers(0, 1);
    ConnectLayers(1, 2);
    KLOG(ServiceMain, Debug, "[BIRTH] Network born with {} neurons and {} synapses", neurons_.size(),
         synapses_.size());
}

// The NUL separator keeps pairs such as (ab, c) and (a, bc) apart; plain concatenation would merge
// them.
std::string NeuroplasticNetwork::PairKey(const std::string& source, const std::string& target) {
    std::string key;
    key.reserve(source.size() + target.size() + 1);
    key.append(source).push_back('\0');
    key.append(target);
    return key;
}

std::unordered_map<std::string, Synapse*> NeuroplasticNetwork::SynapseIndexLocked() const {
    std::unordered_map<std::string, Synapse*> index;
    index.reserve(synapses_.size());
    for (const auto& [id, s] : synapses_) index.emplace(PairKey(s->source, s->target), s.get());
    return index;
}

// Nodes cover layer 1 onward in layer order, so earlier layers are already computed when a neuron
// reads them. An input from the same layer carries this pass's value only if that neuron comes
// earlier in the layer; otherwise it carries 0. An input with no matching synapse or neuron is
// left out. The plan holds raw pointers into the tables.
void NeuroplasticNetwork::BuildPlanLocked() {
    plan_ = ForwardPlan{};
    auto neuron = [&](const std::string& id) -> Neuron* {
        auto it = neurons_.find(id);
        return it == neurons_.end() ? nullptr : it->second.get();
    };
    if (!layers_.empty()) {
        for (const auto& id : layers_[0]) plan_.first_layer.push_back(neuron(id));
        for (const auto& id : layers_.back()) plan_.last_layer.push_back(neuron(id));
    }
    const auto index = SynapseIndexLocked();
    for (std::size_t l = 1; l < layers_.size(); ++l) {
        for (const auto& qid : layers_[l]) {
            Neuron* q = neuron(qid);
            if (!q) continue;
            ForwardPlan::Node node{q, {}};
            for (const auto& rid : q->inputs) {
                auto sit = index.find(PairKey(rid, q->id));
                if (sit == index.end()) continue;
                Neuron* r = neuron(rid);
                if (!r) continue;
                node.inputs.emplace_back(r, sit->second);
            }
            plan_.nodes.push_back(std::move(node));
        }
    }
    plan_.version = structure_version_;
}

// The plan starts with version all ones, so the first call always builds it. Extra inputs are
// ignored, and input neurons without a value stay at 0: 3 values for 5 input neurons set only the
// first three. Every hidden and output neuron counts as fired on each pass whatever its value.
// last_fired_age records the age before this pass's increment.
std::vector<double> NeuroplasticNetwork::ForwardLocked(const std::vector<double>& input) {
    if (plan_.version != structure_version_) BuildPlanLocked();
    for (auto& [id, n] : neurons_) n->activation = 0;
    for (std::size_t i = 0; i < plan_.first_layer.size() && i < input.size(); ++i)
        if (Neuron* n = plan_.first_layer[i]) n->activation = input[i];
    for (const auto& node : plan_.nodes) {
        Neuron& q = *node.neuron;
        double sum = q.bias;
        for (const auto& [r, synapse] : node.inputs) {
            sum += r->activation * synapse->weight;
            synapse->use_count += 1;
        }
        q.activation = Activate(q.activation_type, sum);
        q.fire_count += 1;
        q.last_fired_age = q.age;
    }
    for (auto& [id, n] : neurons_) n->age += 1;
    std::vector<double> out;
    out.reserve(plan_.last_layer.size());
    for (Neuron* n : plan_.last_layer) out.push_back(n ? n->activation : 0.0);
    return out;
}

std::vector<double> NeuroplasticNetwork::Forward(const std::vector<double>& input) {
    std::lock_guard lock(mutex_);
    return ForwardLocked(input);
}

// A negative layer means layer 1, and an out-of-range layer only logs. In a fresh network the
// first grown neuron is named adaptive_11, because CreateNeuron has already raised the counter
// from the 10 born neurons. Each neuron of the previous and next layer is joined with chance 0.3,
// plus one random fallback, so a non-empty neighbour layer always gives a link; 5 previous neurons
// give 1.5 incoming on average. Lateral links, at chance 0.05 each, are not counted.
void NeuroplasticNetwork::NeurogenesisLocked(double error, std::int32_t layer) {
    if (error < growth_threshold_) return;
    if (layer < 0) layer = 1;
    if (static_cast<std::size_t>(layer) >= layers_.size()) {
        KLOG(ServiceMain, Warn, "[NEUROGENESIS] Requested layer {} but only {} layers exist", layer,
             layers_.size());
        return;
    }
    const std::size_t l = static_cast<std::size_t>(layer);
    if (layers_[l].size() >= kMaxLayerNeurons) {
        capped_growths_.fetch_add(1);
        return;
    }
    Neuron* n = CreateNeuron();
    n->name = "adaptive_" + std::to_string(neurons_created_.load());
    n->adaptive = true;
    n->aux_a = 2.0;
    const std::string new_id = n->id;
    layers_[l].push_back(new_id);
    ++structure_version_;

    int incoming = 0, outgoing = 0;
    if (l >= 1 && !layers_[l - 1].empty()) {
        const auto prev = layers_[l - 1];
        for (const auto& p : prev) {
            if (uniform_(rng_) < 0.3) {
                CreateSynapse(p, new_id, 0);
                ++incoming;
            }
        }
        if (incoming == 0) {
            std::uniform_int_distribution<std::size_t> pick(0, prev.size() - 1);
            CreateSynapse(prev[pick(rng_)], new_id, 0);
            ++incoming;
        }
    }
    if (l + 1 < layers_.size() && !layers_[l + 1].empty()) {
        const auto next = layers_[l + 1];
        for (const auto& t : next) {
            if (uniform_(rng_) < 0.3) {
                CreateSynapse(new_id, t, 0);
                ++outgoing;
            }
        }
        if (outgoing == 0) {
            std::uniform_int_distribution<std::size_t> pick(0, next.size() - 1);
            CreateSynapse(new_id, next[pick(rng_)], 0);
            ++outgoing;
        }
    }
    if (layers_[l].size() >= 2) {
        const auto same = layers_[l];
        for (const auto& m : same) {
            if (m == new_id) continue;
            if (uniform_(rng_) < 0.05) CreateSynapse(new_id, m, 0);
        }
    }
    KLOG(ServiceMain, Info, "[NEUROGENESIS] Added neuron {} in layer {} (error={}, incoming={}, outgoing={})",
         new_id, layer, StreamNumber(error), incoming, outgoing);
}

void NeuroplasticNetwork::Neurogenesis(double error, std::int32_t layer) {
    std::lock_guard lock(mutex_);
    NeurogenesisLocked(error, layer);
}

// Decay comes before the test, so an unused synapse just above the threshold can go in the same
// call. A weight of 0.0105 becomes 0.009975, which is under the default 0.01, so with prune_guard
// 0 it is removed. Ids are collected first because RemoveSynapse erases from the table being
// scanned.
void NeuroplasticNetwork::SynapticPruningLocked() {
    std::vector<std::string> doomed;
    for (auto& [id, s] : synapses_) {
        if (s->use_count == 0) s->weight *= 0.95;
        if (std::fabs(s->weight) < synapse_prune_threshold_ && s->prune_guard < 0.1) doomed.push_back(id);
        s->use_count = 0;
    }
    for (const auto& id : doomed) RemoveSynapse(id);
    if (!doomed.empty()) {
        prune_cycles_.fetch_add(1);
        pruned_synapses_.fetch_add(doomed.size());
        KLOG(ServiceMain, Info, "[PRUNING] Removed {} weak synapses", doomed.size());
    }
}

void NeuroplasticNetwork::SynapticPruning() {
    std::lock_guard lock(mutex_);
    SynapticPruningLocked();
}

// Importance is clamped to [0, 1], and the negated comparisons map NaN to 0. It is stored on every
// neuron, pruned or not. Only neurons with no links can go, so their link term is 0. Example: age
// 200, fire_count 0 and last_fired_age 0 give 0.2 / 201, about 0.001, which is below the default
// 0.1.
void NeuroplasticNetwork::NeuronalPruningLocked() {
    std::vector<std::string> doomed;
    for (auto& [id, n] : neurons_) {
        double importance =
            0.5 * static_cast<double>(n->fire_count) / (static_cast<double>(n->age) + 1.0) +
            0.3 * static_cast<double>(n->inputs.size() + n->outputs.size()) +
            0.2 / (static_cast<double>(n->age) - static_cast<double>(n->last_fired_age) + 1.0);
        if (!(importance > 0)) importance = 0;
        if (!(importance < 1)) importance = 1;
        n->importance = importance;
        if (n->age >= min_neuron_age_ && !n->pinned && n->importance < neuron_prune_threshold_ &&
            n->inputs.empty() && n->outputs.empty()) {
            doomed.push_back(id);
        }
    }
    for (const auto& id : doomed) RemoveNeuron(id);
    if (!doomed.empty()) {
        prune_cycles_.fetch_add(1);
        pruned_neurons_.fetch_add(doomed.size());
        KLOG(ServiceMain, Info, "[APOPTOSIS] {} neurons removed", doomed.size());
    }
}

void NeuroplasticNetwork::NeuronalPruning() {
    std::lock_guard lock(mutex_);
    NeuronalPruningLocked();
}

void NeuroplasticNetwork::RemoveSynapse(const std::string& id) {
    auto it = synapses_.find(id);
    if (it == synapses_.end()) return;
    const std::string source = it->second->source, target = it->second->target;
    if (auto s = neurons_.find(source); s != neurons_.end()) EraseAll(s->second->outputs, target);
    if (auto t = neurons_.find(target); t != neurons_.end()) EraseAll(t->second->inputs, source);
    synapses_.erase(it);
    ++structure_version_;
    synapses_removed_.fetch_add(1);
}

// Touching synapse ids are gathered before any removal, because RemoveSynapse erases from the
// table being scanned. Each removal also cleans the neighbours' lists, and then the id leaves
// every layer. An unknown id is a no-op.
void NeuroplasticNetwork::RemoveNeuron(const std::string& id) {
    if (neurons_.find(id) == neurons_.end()) return;
    std::vector<std::string> touching;
    for (const auto& [sid, s] : synapses_)
        if (s->source == id || s->target == id) touching.push_back(sid);
    for (const auto& sid : touching) RemoveSynapse(sid);
    for (auto& layer : layers_) EraseAll(layer, id);
    neurons_.erase(id);
    ++structure_version_;
    neurons_removed_.fetch_add(1);
}

// Returns early when predictions == 0, which avoids a division by zero. Errors are stored as
// integers in millionths, so a sum of 2500000 over 10 predictions prints avg_err 0.2500. The
// maximum is printed to four significant digits. The method reads only atomics and takes no lock.
void NeuroplasticNetwork::EmitEvolutionSnapshot(const char* tag, std::uint64_t predictions) const {
    const LogLevel level = Logger::GetInstance().GetGlobalLevel();
    if (!(level == LogLevel::Debug || level == LogLevel::Trace) || predictions == 0) return;
    const double avg =
        static_cast<double>(error_sum_micro_.load()) / static_cast<double>(predictions) / 1000000.0;
    const double max = static_cast<double>(error_max_micro_.load()) / 1000000.0;
    std::ostringstream m;
    m.precision(4);
    m << max;
    KLOG(ServiceMain, Debug,
         "[CHE EVOLUTION][{}] preds={} avg_err={:.4f} max_err={} growth={}/{} cooldown_skips={} "
         "prune_cycles={} "
         "pruned_synapses={} pruned_neurons={} reinforcement_updates={} specialists={}",
         tag ? tag : "", predictions, avg, m.str(), growth_events_.load(), growth_attempts_.load(),
         cooldown_skips_.load(), prune_cycles_.load(), pruned_synapses_.load(), pruned_neurons_.load(),
         reinforcement_updates_.load(), specialists_.load());
}

// Ids with another prefix or a non-numeric tail are skipped. If the loaded neuron ids end in _3
// and _41, the neuron generator ends at 42 or above.
void NeuroplasticNetwork::AdvanceGeneratorsLocked() {
    for (const auto& [id, n] : neurons_)
        if (auto k = neuron_ids_.NumberOf(id)) neuron_ids_.AdvancePast(*k);
    for (const auto& [id, s] : synapses_)
        if (auto k = synapse_ids_.NumberOf(id)) synapse_ids_.AdvancePast(*k);
}

// scoped_lock takes both mutexes with deadlock avoidance. Clearing other guarantees it ends empty,
// because moved-from maps are only valid, not necessarily empty. Both versions are bumped because
// each plan pointed into the moved tables. Advancing the generators keeps later ids from colliding
// with the taken ones.
void NeuroplasticNetwork::TakeStructureFrom(NeuroplasticNetwork& other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    neurons_ = std::move(other.neurons_);
    synapses_ = std::move(other.synapses_);
    layers_ = std::move(other.layers_);
    other.neurons_.clear();
    other.synapses_.clear();
    other.layers_.clear();
    ++structure_version_;
    ++other.structure_version_;
    AdvanceGeneratorsLocked();
}

std::size_t NeuroplasticNetwork::NeuronCount() const {
    std::lock_guard lock(mutex_);
    return neurons_.size();
}

std::size_t NeuroplasticNetwork::SynapseCount() const {
    std::lock_guard lock(mutex_);
    return synapses_.size();
}

std::vector<std::vector<std::string>> NeuroplasticNetwork::Layers() const {
    std::lock_guard lock(mutex_);
    return layers_;
}

std::vector<Neuron> NeuroplasticNetwork::Neurons() const {
    std::lock_guard lock(mutex_);
    std::vector<Neuron> out;
    for (const auto& [id, n] : neurons_) out.push_back(*n);
    return out;
}

std::vector<Synapse> NeuroplasticNetwork::Synapses() const {
    std::lock_guard lock(mutex_);
    std::vector<Synapse> out;
    for (const auto& [id, s] : synapses_) out.push_back(*s);
    return out;
}

std::optional<Neuron> NeuroplasticNetwork::GetNeuron(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = neurons_.find(id);
    if (it == neurons_.end()) return std::nullopt;
    return *it->second;
}

std::optional<Synapse> NeuroplasticNetwork::FindSynapse(const std::string& source,
                                                        const std::string& target) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, s] : synapses_)
        if (s->source == source && s->target == target) return *s;
    return std::nullopt;
}

NeuroplasticNetwork::Tuning NeuroplasticNetwork::GetTuning() const {
    std::lock_guard lock(mutex_);
    return {growth_threshold_,  synapse_prune_threshold_, neuron_prune_threshold_, min_neuron_age_,
            spare_rate_,        spare_threshold_,         growth_cooldown_ms_,     prune_interval_ms_,
            spare_interval_ms_, baseline_neurons_,        baseline_synapses_};
}

}  // namespace Korvalis::CHE::V3
