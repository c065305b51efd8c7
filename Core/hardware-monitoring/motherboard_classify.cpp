/*
 * Gives meaning to free-text board sensor names: a voltage rail with nominal value and tolerance,
 * a fan location, and a lower-cased word list for whole-word matching. Rail classification first
 * tries VoltageRailTable, matching the upper-cased names when either contains the other, and only
 * then falls back to windows on the reading. Fan location is a first-hit scan of ordered substring
 * rules.
 */
#include "Core/hardware-monitoring/motherboard_classify.h"

#include <cctype>
#include <string_view>

#include "platform/text_parse.h"

namespace korvalis::hardware {

namespace {

using korvalis::platform::AsciiLower;
using korvalis::platform::AsciiUpper;

bool Contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// Order matters because the first row matching by containment wins; for example "+3.3V" is listed
// before "+3V". Low and high tolerance are equal in every row.
const std::array<VoltageRailInfo, 31> VoltageRailTable = {{
    {"+12V", 12.0, 0.6, 0.6},       {"+5V", 5.0, 0.25, 0.25},     {"+3.3V", 3.3, 0.165, 0.165},
    {"+3V", 3.0, 0.15, 0.15},       {"3VSB", 3.3, 0.165, 0.165},  {"5VSB", 5.0, 0.25, 0.25},
    {"-12V", -12.0, 1.2, 1.2},      {"AVCC", 3.3, 0.165, 0.165},  {"CPU_CORE", 1.2, 0.1, 0.1},
    {"VCORE", 1.2, 0.1, 0.1},       {"DRAM", 1.35, 0.1, 0.1},     {"DIMM", 1.35, 0.1, 0.1},
    {"MEMORY", 1.35, 0.1, 0.1},     {"VBAT", 3.0, 0.3, 0.3},      {"VTT", 0.675, 0.05, 0.05},
    {"VCCIO", 1.05, 0.05, 0.05},    {"VCCSA", 1.05, 0.05, 0.05},  {"VCCST", 1.05, 0.05, 0.05},
    {"VCCGT", 1.2, 0.1, 0.1},       {"SOC", 1.1, 0.1, 0.1},       {"VDDIO", 1.1, 0.1, 0.1},
    {"VDDCR", 1.2, 0.1, 0.1},       {"VDDG", 1.0, 0.1, 0.1},      {"VDDP", 0.95, 0.05, 0.05},
    {"VIN0", 1.0, 0.1, 0.1},        {"VIN1", 1.0, 0.1, 0.1},      {"VIN2", 1.0, 0.1, 0.1},
    {"CPU SA", 1.05, 0.05, 0.05},   {"CPU IO", 1.05, 0.05, 0.05}, {"PCH CORE", 1.05, 0.05, 0.05},
    {"GENERIC_LOW", 1.0, 0.1, 0.1},
}};

VoltageRailInfo ClassifyVoltageRail(const LHMSensorData& sensor, double x) {
    const std::string name = AsciiUpper(sensor.Name);
    for (const VoltageRailInfo& row : VoltageRailTable) {
        const std::string pattern = AsciiUpper(row.rail_name);
        // A row matches when either upper-cased text contains the other, so a short name matches a
        // longer row. "V" hits "+12V", "VIN" hits "VIN0", and an empty name matches the first row.
        if (pattern.size() <= name.size() && (pattern.empty() || Contains(name, pattern))) return row;
        if (name.size() <= pattern.size() && (name.empty() || Contains(pattern, name))) return row;
    }
    // Windows are tried in order and the first fit wins. Because 3.0–3.6 comes first, VBAT takes
    // only readings above 2.5 up to 3.0, and because 0.8–1.8 comes first, the NVMe window gets
    // only 1.8 up to 2.0.
    if (x > 11 && x < 13) return {"+12V", 12.0, 0.6, 0.6};
    if (x > 4.5 && x < 5.5) return {"+5V", 5.0, 0.25, 0.25};
    if (x > 3.0 && x < 3.6) return {"+3.3V", 3.3, 0.165, 0.165};
    if (x > 0.8 && x < 1.8) {
        if (Contains(name, "CPU") || Contains(name, "CORE")) return {"CPU_CORE", 1.2, 0.1, 0.1};
        if (Contains(name, "DRAM") || Contains(name, "MEM")) return {"DRAM", 1.35, 0.1, 0.1};
        return {"GENERIC_LOW", 1.0, 0.1, 0.1};
    }
    if (x > 2.5 && x < 3.5) return {"VBAT", 3.0, 0.3, 0.3};
    if (x > 1.6 && x < 2.0 && (Contains(name, "NVME") || Contains(name, "M.2")))
        return {"NVME_1V8", 1.8, 0.09, 0.09};
    // Outside every window, a name containing a V with a reading between 0 and 5 keeps the reading
    // itself as nominal, with a tolerance of a tenth of it: "Voltage #2" at 1.9 gives 1.9 ± 0.19.
    // Anything else gets the same as GENERIC, and a negative reading gives a negative tolerance,
    // so -5 gives -0.5.
    if (Contains(name, "V") && x > 0 && x < 5) return {"GENERIC_LOW", x, 0.1 * x, 0.1 * x};
    return {"GENERIC", x, 0.1 * x, 0.1 * x};
}

std::string ClassifyFanLocation(const FanSensorInfo& fan) {
    // The rules are checked in order against the lower-cased name, so a named location beats the
    // "#1" and "#2" rules: "System Fan #2" is Case while "Fan #2" is CPU. No hit gives "Case".
    static const std::pair<const char*, const char*> kRules[] = {
        {"cpu", "CPU"},         {"processor", "CPU"},     {"case", "Case"},    {"chassis", "Case"},
        {"system", "Case"},     {"radiator", "Radiator"}, {"aio", "Radiator"}, {"liquid", "Radiator"},
        {"chipset", "Chipset"}, {"pch", "Chipset"},       {"#1", "CPU"},       {"#2", "CPU"},
    };
    const std::string name = AsciiLower(fan.name);
    for (const auto& [text, result] : kRules) {
        if (Contains(name, text)) return result;
    }
    return "Case";
}

// Each character that is not a letter or digit ends the current word, and repeated separators add
// no empty words. The last word is flushed after the loop.
std::vector<std::string> LowerCaseWords(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            current.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

}  // namespace korvalis::hardware
