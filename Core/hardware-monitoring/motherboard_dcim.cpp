/*
 * Reads a board maker's management provider and turns its rows into fan, temperature and voltage
 * records appended to the caller's lists. The three GetWmi readers convert one row property into a
 * string, integer or double, with kWmiMissingInt64 or NaN meaning absent or unusable.
 * SupplementDcimSensors decides whether to run, connects the provider, and issues up to three
 * queries through DcimSensorContext::ParseDcimSensors, which sorts each row by the class name in
 * __CLASS. The context holds references to the caller's lists, so records land directly in them,
 * and the supplement reports whether fans or temperatures grew.
 */
#include "Core/hardware-monitoring/motherboard_dcim.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "Core/hardware-monitoring/motherboard_classify.h"
#include "Core/shared-utils/logger.h"

namespace korvalis::hardware {

namespace {

using Kind = platform::VendorValue::Kind;

// True when any word equals any candidate exactly; matching is case-sensitive, so the candidates
// are lower-case and the words come lower-cased from LowerCaseWords.
bool HasWord(const std::vector<std::string>& words, std::initializer_list<const char*> any) {
    for (const auto& w : words) {
        for (const char* a : any) {
            if (w == a) return true;
        }
    }
    return false;
}

}  // namespace

std::string GetWmiString(const platform::VendorSensorRow& row, std::string_view property) {
    platform::VendorValue v = row.Get(property);
    // Only a string-typed value counts; an Int32 property yields an empty string rather than its
    // digits.
    return v.kind == Kind::String ? v.text : std::string();
}

std::int64_t GetWmiInt64(const platform::VendorSensorRow& row, std::string_view property) {
    platform::VendorValue v = row.Get(property);
    // Integer kinds are returned from the value's integer field unchanged. Float, Double, Null,
    // UInt8 and every other kind fall to the default and count as missing.
    switch (v.kind) {
        case Kind::Int32:
        case Kind::UInt32:
        case Kind::Int64:
            return v.integer;
        case Kind::String: {
            // Leading blanks and a sign allowed; parsing stops at the first non-digit.
            std::string_view s = v.text;
            std::size_t i = 0;
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            // std::from_chars rejects a leading '+', so it is skipped here; a '-' is left for
            // from_chars to read.
            if (i < s.size() && s[i] == '+') ++i;
            std::int64_t value = 0;
            auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), value);
            // Trailing text is ignored, so " 42abc" gives 42. No digits, or a number beyond the
            // int64 range, gives kWmiMissingInt64.
            return ec == std::errc() ? value : kWmiMissingInt64;
        }
        default:
            return kWmiMissingInt64;
    }
}

double GetWmiDouble(const platform::VendorSensorRow& row, std::string_view property) {
    platform::VendorValue v = row.Get(property);
    switch (v.kind) {
        case Kind::Int32:
        case Kind::UInt32:
        case Kind::Int64:
            // Integers widen to double, so a sensor reporting 38 as Int32 reads as 38.0.
            return static_cast<double>(v.integer);
        case Kind::Float:
        case Kind::Double:
            return v.real;
        case Kind::String: {
            const char* begin = v.text.c_str();
            char* end = nullptr;
            // errno is cleared first so that a stale ERANGE from an earlier call does not reject
            // this parse.
            errno = 0;
            double d = std::strtod(begin, &end);
            // strtod skips leading blanks and stops at the first unusable character, so " 42abc"
            // gives 42.0; an empty or non-numeric string leaves end at begin and yields NaN, as
            // does an out-of-range result.
            if (end == begin || errno == ERANGE) return std::nan("");
            return d;
        }
        default:
            return std::nan("");
    }
}

void DcimSensorContext::ParseDcimSensors(const std::string& query) {
    // Each row is handled as it arrives. The display name falls back from Name to ElementName to
    // Caption, and a kind-specific default is used when all three are empty.
    provider.Query(query, [this](const platform::VendorSensorRow& row) {
        std::string cls = GetWmiString(row, "__CLASS");
        std::string name = GetWmiString(row, "Name");
        if (name.empty()) name = GetWmiString(row, "ElementName");
        if (name.empty()) name = GetWmiString(row, "Caption");

        // Readings are truncated toward zero to whole RPM, so 900.7 becomes 900; max_rpm keeps its
        // default.
        auto add_fan = [&](double reading) {
            FanSensorInfo fan;
            fan.name = name.empty() ? "Fan" : name;
            fan.rpm = static_cast<std::int32_t>(reading);
            fan.is_valid = true;
            fan.location = "Motherboard";
            fans.push_back(fan);
        };
        auto add_temperature = [&](double reading) {
            temperatures.push_back({name.empty() ? "Temperature" : name, reading});
        };

        // The class is matched by substring, so any class name containing DCIM_Fan takes this
        // branch, whichever query produced the row.
        if (cls.find("DCIM_Fan") != std::string::npos) {
            std::int64_t reading = kWmiMissingInt64;
            // The first of Reading, CurrentReading and Speed that converts to an integer wins, so
            // a string "1800" in CurrentReading is used when Reading is absent.
            for (const char* p : {"Reading", "CurrentReading", "Speed"}) {
                reading = GetWmiInt64(row, p);
                if (reading != kWmiMissingInt64) break;
            }
            // The accepted range is 0 to 99999 RPM; -1 and 100000 are both dropped.
            if (reading != kWmiMissingInt64 && reading >= 0 && reading < 100000)
                add_fan(static_cast<double>(reading));
        } else if (cls.find("DCIM_NumericSensor") != std::string::npos) {
            std::string units = GetWmiString(row, "BaseUnits");
            if (units.empty()) units = GetWmiString(row, "Units");
            // A double CurrentReading is preferred. When it is absent or unparsable, the integer
            // Reading is tried, and a row with neither is skipped entirely.
            double reading = GetWmiDouble(row, "CurrentReading");
            if (std::isnan(reading)) {
                std::int64_t r = GetWmiInt64(row, "Reading");
                if (r == kWmiMissingInt64) return;
                reading = static_cast<double>(r);
            }
            // Units are matched as whole words: "Percent" is no temperature.
            const auto words = LowerCaseWords(units);
            // The unit checks run in this order, so a unit string naming both rpm and c is treated
            // as a fan. Units matching none of the lists, such as Percent, drop the row.
            if (HasWord(words, {"rpm"})) {
                if (reading >= 0 && reading < 100000) add_fan(reading);
            } else if (HasWord(words, {"c", "celsius", "degc"})) {
                // The bounds are exclusive: 140 is dropped, as is anything at or below -40.
                if (reading > -40 && reading < 130) add_temperature(reading);
            } else if (HasWord(words, {"v", "volt", "volts"})) {
                if (reading > -0.5 && reading < 20) {
                    VoltageSensorInfo v;
                    v.name = name.empty() ? "Voltage" : name;
                    v.rail = v.name;
                    // The row provides a single reading, so current, minimum, maximum and nominal
                    // all take it.
                    v.voltage = v.min_voltage = v.max_voltage = v.nominal_voltage = reading;
                    v.is_valid = true;
                    v.data_source = DataSource::PDH;
                    voltages.push_back(v);
                }
            }
        } else {
            // Temperature probes and any other class land here. Readings are taken as whole
            // degrees without scaling, so a probe reporting 450 falls outside the range and is
            // dropped rather than divided.
            std::int64_t reading = GetWmiInt64(row, "CurrentReading");
            if (reading == kWmiMissingInt64) reading = GetWmiInt64(row, "Reading");
            if (reading != kWmiMissingInt64 && reading > -40 && reading < 130)
                add_temperature(static_cast<double>(reading));
        }
    });
}

bool SupplementDcimSensors(platform::VendorSensorProvider& provider, bool is_dell,
                           std::vector<FanSensorInfo>& fans, std::vector<TemperatureSensorInfo>& temperatures,
                           std::vector<VoltageSensorInfo>& voltages) {
    // Three early exits leave the lists untouched and return false: a non-Dell board, fan and
    // temperature lists that both already have entries (empty voltages alone do not start a run),
    // and a failed connect.
    if (!is_dell) return false;
    if (!fans.empty() && !temperatures.empty()) return false;
    if (!provider.Connect("ROOT\\dcim\\sysman")) return false;  // no provider: silently nothing
    DcimSensorContext ctx{provider, fans, temperatures, voltages};
    // The sizes before the queries are the baseline for deciding whether anything was contributed.
    const std::size_t fan_count = fans.size();
    const std::size_t temperature_count = temperatures.size();
    if (fans.empty()) ctx.ParseDcimSensors("SELECT * FROM DCIM_Fan");
    if (temperatures.empty()) ctx.ParseDcimSensors("SELECT * FROM DCIM_TemperatureProbe");
    // Emptiness is checked after the earlier queries, so the numeric query is skipped only when
    // all three lists have entries by now; with voltages empty it runs even if fans and
    // temperatures were just filled.
    if (fans.empty() || temperatures.empty() || voltages.empty())
        ctx.ParseDcimSensors("SELECT * FROM DCIM_NumericSensor");
    // Only fan or temperature growth counts. Voltages added alone still leave the result false,
    // though they stay in the list.
    if (fans.size() > fan_count || temperatures.size() > temperature_count) {
        KLOG(Sensors, Info, "DCM (root\\dcim\\sysman) contributed additional motherboard sensors");
        return true;
    }
    KLOG(Sensors, Debug, "DCM WMI provider found no additional sensors for this model");
    return false;
}

}  // namespace korvalis::hardware
