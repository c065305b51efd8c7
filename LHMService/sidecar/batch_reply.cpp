/*
 * Builds the reply to a batch request as six lines, one per sensor group in the fixed order cpu,
 * gpu, memory, storage, motherboard, battery, followed by the protocol's reply terminator. Each
 * line is the group's tag and then a JSON object whose "Sensors" array is written by hand, with
 * strings passed through util::QuoteJson and values through AppendNumber.
 */
#include "LHMService/sidecar/batch_reply.h"

#include <charconv>
#include <cmath>

#include "Core/shared-utils/text_utils.h"
#include "LHMService/integration/lhm_protocol.h"

namespace korvalis::sidecar {

namespace {

// Shortest text that reads back as the same double; null for NaN and infinities.
void AppendNumber(std::string& out, double v) {
    // NaN and infinities have no JSON number form, so they become null rather than text a parser
    // would reject.
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, ec == std::errc() ? end : buf);
}

void AppendSection(std::string& out, std::string_view tag,
                   const std::vector<hardware::LHMSensorData>& sensors) {
    out.append(tag);
    out.append("{\"Sensors\":[");
    // The flag puts a comma before every entry but the first, so an empty group gives "[]".
    bool first = true;
    for (const auto& s : sensors) {
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"Type\":").append(util::QuoteJson(s.Type));
        out.append(",\"Name\":").append(util::QuoteJson(s.Name));
        out.append(",\"Value\":");
        AppendNumber(out, s.Value);
        out.append(",\"Hardware\":").append(util::QuoteJson(s.Hardware));
        out.append(",\"Identifier\":").append(util::QuoteJson(s.Identifier));
        out.push_back('}');
    }
    // The newline ends each group's line, so a machine with no sensors still yields six lines such
    // as "CPU:{\"Sensors\":[]}".
    out.append("]}\n");
}

}  // namespace

std::string BuildBatchReply(const hardware::AllSensorData& sensors) {
    namespace p = hardware::lhm_protocol;
    std::string out;
    std::size_t count = sensors.cpu.size() + sensors.gpu.size() + sensors.memory.size() +
                        sensors.storage.size() + sensors.motherboard.size() + sensors.battery.size();
    // This is a size hint only: with 10 sensors it reserves 128 + 10 * 128 = 1408 bytes, and the
    // string still grows if the text is longer.
    out.reserve(128 + count * 128);
    // The groups go out in the order of kSectionTags indices 0 to 5, and that order is part of the
    // reply.
    AppendSection(out, p::kSectionTags[0], sensors.cpu);
    AppendSection(out, p::kSectionTags[1], sensors.gpu);
    AppendSection(out, p::kSectionTags[2], sensors.memory);
    AppendSection(out, p::kSectionTags[3], sensors.storage);
    AppendSection(out, p::kSectionTags[4], sensors.motherboard);
    AppendSection(out, p::kSectionTags[5], sensors.battery);
    out.append(p::kReplyTerminator);
    return out;
}

}  // namespace korvalis::sidecar
