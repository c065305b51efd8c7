// Helpers of the evolving-network tests: a structural fingerprint of a network.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>

#include "Core/che/common/che_test_support.h"
#include "evolving_network.h"

namespace Korvalis::CHE::V3::testing {

using Korvalis::CHE::testing::ReadAll;
using Korvalis::CHE::testing::TempDir;
using Korvalis::CHE::testing::WriteAll;

// Every neuron, synapse and layer, in id order, with exact values (hex floats).
inline std::string Fingerprint(const NeuroplasticNetwork& net) {
    // The copies are sorted by id, so the fingerprint does not depend on the order the network
    // stores them in.
    auto neurons = net.Neurons();
    auto synapses = net.Synapses();
    std::sort(neurons.begin(), neurons.end(), [](const Neuron& a, const Neuron& b) { return a.id < b.id; });
    std::sort(synapses.begin(), synapses.end(),
              [](const Synapse& a, const Synapse& b) { return a.id < b.id; });
    std::ostringstream out;
    // Hex floats print every bit of each floating field, so any change in value alters the
    // fingerprint.
    out << std::hexfloat;
    for (const auto& n : neurons) {
        out << n.id << ' ' << n.bias << ' ' << n.aux_a << ' ' << n.aux_b << ' ' << n.importance << ' '
            << n.age << ' ' << n.fire_count << ' ' << n.pinned << n.adaptive << ' ' << n.activation_type
            << ' ' << n.name << '|' << n.specialization << '|';
        // Inputs and outputs keep their stored order, so reordering them changes the fingerprint.
        for (const auto& i : n.inputs) out << i << ',';
        out << '/';
        for (const auto& o : n.outputs) out << o << ',';
        out << '\n';
    }
    for (const auto& s : synapses)
        out << s.id << ' ' << s.source << ' ' << s.target << ' ' << s.weight << ' ' << s.strength << ' '
            << s.prune_guard << ' ' << s.reserved_count << ' ' << s.use_count << '\n';
    // Layers are printed in the network's own order and are not sorted, so layer order is part of
    // the fingerprint.
    for (const auto& layer : net.Layers()) {
        for (const auto& id : layer) out << id << ',';
        out << '\n';
    }
    return out.str();
}

}  // namespace Korvalis::CHE::V3::testing
