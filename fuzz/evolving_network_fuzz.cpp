// The learning engine's evolving network file: a V3 file (versions 1 and 2) read and checked in
// full, or an older v2 file migrated. A network that loaded must predict, learn and save. With
// KORVALIS_FUZZ_WRITE_SEED set the target only writes a valid V3 file there (with "v2" in
// KORVALIS_FUZZ_SEED_KIND, a v2 file) and ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/che/evolving/neural_migration.h"
#include "fuzz/fuzz_support.h"

using Korvalis::CHE::NeuralNetwork;
using Korvalis::CHE::V3::EvolvingNeuralNetwork;

namespace {

std::string V2File() {
    NeuralNetwork v2(20, 20, 5);
    v2.InitializeRandom(7);
    std::string out;
    const auto put = [&out](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
    for (std::uint64_t n : {std::uint64_t{20}, std::uint64_t{20}, std::uint64_t{5}}) put(&n, 8);
    for (const auto& row : v2.W1) put(row.data(), row.size() * 8);
    for (const auto& row : v2.W2) put(row.data(), row.size() * 8);
    put(v2.b1.data(), v2.b1.size() * 8);
    put(v2.b2.data(), v2.b2.size() * 8);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seed = std::getenv("KORVALIS_FUZZ_WRITE_SEED")) {
        const char* kind = std::getenv("KORVALIS_FUZZ_SEED_KIND");
        if (kind != nullptr && std::strcmp(kind, "v2") == 0) {
            korvalis::fuzz::WriteWholeFile(seed, V2File());
            std::exit(0);
        }
        EvolvingNeuralNetwork network(Korvalis::CHE::SystemClock(), 7);
        network.InitializeV2Compatible();
        std::exit(network.SaveToFile(seed) ? 0 : 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto folder = korvalis::fuzz::ScratchDir() / "network";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "che_v3_network.bin").string();
    korvalis::fuzz::WriteWholeFile(path, korvalis::fuzz::AsText(data, size));

    EvolvingNeuralNetwork network(Korvalis::CHE::SystemClock(), 7);
    network.InitializeV2Compatible();
    if (network.LoadWeights(path)) {
        const std::vector<double> input(20, 0.5);
        network.Predict(input);
        network.Train(input, std::vector<double>(5, 0.25), 0.01);
        if (!network.SaveToFile(path)) std::abort();
    }
    return 0;
}
