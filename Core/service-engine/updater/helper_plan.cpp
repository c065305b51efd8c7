/*
 * Serializes an update plan into one byte string for the separate updater program: a magic tag,
 * the format version, the updates folder, an item count, then each item's fields in a fixed order.
 * Every integer goes through PutU32 and every string and list carries a length prefix, so a reader
 * can walk the buffer without delimiters. AppendServiceOnce keeps a service list free of repeats
 * before it is encoded.
 */
#include "helper_plan.h"

#include <algorithm>

namespace Korvalis {

namespace {

// Writes the low byte first, so 258 becomes the bytes 02 01 00 00.
void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutString(std::string& out, const std::string& s) {
    PutU32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}

void PutList(std::string& out, const std::vector<std::string>& list) {
    PutU32(out, static_cast<std::uint32_t>(list.size()));
    for (const auto& s : list) PutString(out, s);
}

}  // namespace

std::string EncodeHelperPlan(const std::string& updatesDirectory, const std::vector<HelperPlanItem>& items) {
    std::string out = "KVUP";
    PutU32(out, kHelperPlanFormatVersion);
    for (int i = 0; i < 3; ++i) PutString(out, updatesDirectory);
    PutU32(out, static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) {
        PutU32(out, item.component);
        // The unzip flag takes a single byte, 1 or 0, not a 32-bit field.
        out.push_back(item.unzip ? '\x01' : '\x00');
        PutString(out, item.package);
        PutString(out, item.target);
        PutString(out, item.digest);
        PutString(out, item.version);
        PutList(out, item.stopServices);
        PutList(out, item.startServices);
        PutList(out, item.processes);
    }
    return out;
}

void AppendServiceOnce(std::vector<std::string>& services, const std::string& name) {
    if (std::find(services.begin(), services.end(), name) == services.end()) services.push_back(name);
}

}  // namespace Korvalis
