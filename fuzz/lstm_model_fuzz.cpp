// The learning engine's LSTM model file: read into a staging copy and checked against the
// model's shape before it replaces anything. With KORVALIS_FUZZ_WRITE_SEED set the target only
// writes a valid file of its shape there (the seed) and ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Core/che/sequence/lstm_autoencoder.h"
#include "fuzz/fuzz_support.h"

using Korvalis::CHE::LSTMAutoencoder;
using Korvalis::CHE::LSTMConfig;

namespace {

// A small model, as the model file tests use, so inputs stay small and runs fast.
LSTMConfig SmallConfig() {
    LSTMConfig c;
    c.input_size = 14;
    c.hidden_size = 6;
    c.encoding_size = 3;
    c.num_layers = 2;
    c.sequence_length = 3;
    c.batch_size = 4;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seed = std::getenv("KORVALIS_FUZZ_WRITE_SEED")) {
        LSTMAutoencoder model(SmallConfig());
        std::exit(model.Save(seed) ? 0 : 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = (korvalis::fuzz::ScratchDir() / "lstm_model.bin").string();
    static LSTMAutoencoder model(SmallConfig());
    korvalis::fuzz::WriteWholeFile(path, korvalis::fuzz::AsText(data, size));
    if (model.Load(path)) {
        // A model that loaded is usable and saves again.
        model.ComputeThreshold();
        if (!model.Save(path)) std::abort();
    }
    return 0;
}
