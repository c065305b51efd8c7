// The settings file: read into raw values and the typed settings record, then rewritten in
// canonical order. The canonical file is a fixed point: read and rewritten again it must come
// out byte for byte the same, or a rewrite would change the user's settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "Core/shared-utils/config_manager.h"
#include "fuzz/fuzz_support.h"
#include "platform/files.h"

// With KORVALIS_FUZZ_WRITE_SEED set, writes the file the manager creates on first start there
// (the seed) and ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seed = std::getenv("KORVALIS_FUZZ_WRITE_SEED")) {
        static Korvalis::ConfigManager first = Korvalis::ConfigManager::CreateForTesting();
        first.Initialize(korvalis::fuzz::ScratchDir());
        const auto text = korvalis::platform::ReadFileBounded(first.GetConfigPath(), 1 << 20);
        if (!text) std::exit(1);
        korvalis::fuzz::WriteWholeFile(seed, *text);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path dir = [] {
        auto d = korvalis::fuzz::ScratchDir() / "config";
        std::filesystem::create_directories(d);
        return d;
    }();
    static Korvalis::ConfigManager manager = Korvalis::ConfigManager::CreateForTesting();
    static const bool initialized = (manager.Initialize(dir), true);
    (void)initialized;
    korvalis::fuzz::WriteWholeFile(manager.GetConfigPath(), korvalis::fuzz::AsText(data, size));
    if (!manager.Reload()) return 0;
    manager.GetSettings();
    manager.GetInt("HARDWARE_POLL_MS");
    manager.TakeWarnings();

    if (!manager.WriteCanonicalConfig({})) std::abort();
    const auto first = korvalis::platform::ReadFileBounded(manager.GetConfigPath(), 1 << 20);
    if (!first || !manager.Reload() || !manager.WriteCanonicalConfig({})) std::abort();
    const auto second = korvalis::platform::ReadFileBounded(manager.GetConfigPath(), 1 << 20);
    if (!second || *first != *second) std::abort();
    manager.TakeWarnings();
    return 0;
}
