// The sensor sidecar's batch reply as the service's client reads it: six tagged JSON sections.
// A section in the sidecar's own layout is read by a direct reader; whatever it accepts, the
// general JSON reader must read to the same sensors.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "LHMService/integration/lhm_service_loader.h"
#include "fuzz/fuzz_support.h"

namespace h = korvalis::hardware;

namespace {

bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool Same(const h::LHMSensorData& a, const h::LHMSensorData& b) {
    return a.Name == b.Name && a.Identifier == b.Identifier && a.Hardware == b.Hardware && a.Type == b.Type &&
           SameNumber(a.Value, b.Value) && SameNumber(a.Min, b.Min) && SameNumber(a.Max, b.Max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = korvalis::fuzz::AsText(data, size);
    h::ParseBatchReply(text);

    const std::string json(text);
    std::vector<h::LHMSensorData> direct;
    if (h::ReadSensorListDirect(json, direct)) {
        std::vector<h::LHMSensorData> general;
        h::ParseSensorDataJsonGeneric(json, general);
        if (general.size() != direct.size()) std::abort();
        for (std::size_t i = 0; i < direct.size(); ++i) {
            if (!Same(direct[i], general[i])) std::abort();
        }
    }
    std::vector<h::LHMSensorData> out;
    h::ParseSensorDataJson(json, out);
    return 0;
}
