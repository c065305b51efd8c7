// smartctl --json output: the run's interpretation (JSON or not, exit status bits) and the
// SMART record read from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/hardware-monitoring/inventory/smart_monitor.h"
#include "fuzz/fuzz_support.h"

using korvalis::hardware::SmartMonitor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(korvalis::fuzz::AsText(data, size));
    const auto result = SmartMonitor::InterpretRun(4, false, false, output, {});
    if (result.output.isObject()) SmartMonitor::ParseSmartctlJson(result.output);
    return 0;
}
