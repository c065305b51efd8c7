// The dpkg status file parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "platform/installed_software.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = korvalis::platform::ParseDpkgStatus(korvalis::fuzz::AsText(data, size));
    for (const auto& p : parsed.packages) {
        // Installed packages have names; fields past the cap read as empty.
        if (p.name.size() >= korvalis::platform::kMaxDpkgFieldBytes) std::abort();
    }
    return 0;
}
