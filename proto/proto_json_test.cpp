// The JSON form that consumers of the telemetry API receive from MessageToJson.
#include "proto/proto_json.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Core/shared-utils/text_utils.h"
#include "hardware_service.pb.h"
#include "telemetry.pb.h"
#include "update_manifest.pb.h"

namespace korvalis {
namespace {

// Parses `text` with jsoncpp. A parse failure is recorded through EXPECT rather than ASSERT, so
// the test keeps running; the reader's errors and the offending text go into the failure message,
// and the returned value stays null.
Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

// Runs the production printer and hands back the parsed document. Tests that only care about keys
// and value kinds use this instead of exact text, so member order and spacing do not matter to
// them.
Json::Value PrintAndParse(const google::protobuf::Message& message) {
    std::string json;
    auto status = proto::MessageToJson(message, &json);
    EXPECT_TRUE(status.ok()) << status.ToString();
    return ParseJson(json);
}

// Collects member names into a std::set so that key lists compare regardless of the order jsoncpp
// or the printer produced them in.
std::set<std::string> Keys(const Json::Value& object) {
    std::set<std::string> keys;
    for (const auto& name : object.getMemberNames()) keys.insert(name);
    return keys;
}

// Compares whole strings, so member order, missing whitespace, key casing and quoting are all
// pinned here.
TEST(ProtoJsonTest, ExactTextOfSmallMessages) {
    struct Case {
        const char* name;
        std::unique_ptr<google::protobuf::Message> message;
        std::string json;
    };
    std::vector<Case> cases;
    {
        auto h = std::make_unique<HealthCheckResponse>();
        h->set_status(HealthCheckResponse::SERVING);
        h->set_version("1.0.0");
        // uptime_seconds is expected as "42" in quotes, which marks it as a 64-bit field; status
        // prints by name.
        h->set_uptime_seconds(42);
        cases.push_back({"health serving", std::move(h),
                         R"({"status":"SERVING","version":"1.0.0","uptimeSeconds":"42"})"});
    }
    // A default message still prints every field: the zero enum as its name "UNKNOWN", the empty
    // string and the 64-bit zero as "0".
    cases.push_back({"health default", std::make_unique<HealthCheckResponse>(),
                     R"({"status":"UNKNOWN","version":"","uptimeSeconds":"0"})"});
    // Repeated and map fields print as [] and {} when empty. Message-typed fields that were never
    // set, such as cpu and timestamp, are left out.
    cases.push_back(
        {"empty snapshot", std::make_unique<TelemetrySnapshot>(),
         R"({"gpus":[],"storageDevices":[],"networkAdapters":[],"topProcesses":[],"dataSources":{}})"});
    cases.push_back({"empty decision list", std::make_unique<ListDecisionRecordsResponse>(),
                     R"({"earlyWarnings":[],"alarms":[]})"});
    // Only the list appears; the unset message field has no member at all.
    cases.push_back({"inventory answer without current inventory",
                     std::make_unique<GetHardwareInventoryResponse>(), R"({"historicalSnapshots":[]})"});
    cases.push_back({"empty inventory", std::make_unique<HardwareInventory>(), R"({"components":[]})"});
    {
        auto r = std::make_unique<GetCpuProcessesResponse>();
        r->set_timestamp_ms(1700000000123);
        // The 64-bit millisecond timestamp comes out quoted, after the empty list, in declaration
        // order.
        cases.push_back({"process list", std::move(r), R"({"processes":[],"timestampMs":"1700000000123"})"});
    }
    {
        auto c = std::make_unique<HardwareComponent>();
        c->set_component_type("CPU");
        (*c->mutable_properties())["l1Cache"] = "512";
        cases.push_back(
            {"component", std::move(c),
             R"({"componentType":"CPU","manufacturer":"","model":"","serialNumber":"","properties":{"l1Cache":"512"}})"});
    }
    // SCOPED_TRACE labels each failure with the case name, since all cases share one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string json;
        ASSERT_TRUE(proto::MessageToJson(*c.message, &json).ok());
        EXPECT_EQ(json, c.json);
    }
}

TEST(ProtoJsonTest, DefaultCpuSectionPrintsEveryField) {
    TelemetrySnapshot snapshot;
    // mutable_cpu() marks the section present with every value left at its default, so all of its
    // fields must be printed.
    snapshot.mutable_cpu();
    const Json::Value json = PrintAndParse(snapshot);
    EXPECT_EQ(Keys(json), (std::set<std::string>{"cpu", "gpus", "storageDevices", "networkAdapters",
                                                 "topProcesses", "dataSources"}));
    const Json::Value& cpu = json["cpu"];
    EXPECT_EQ(Keys(cpu), (std::set<std::string>{
                             "utilizationPercent", "temperatureCelsius", "frequencyGhz", "voltageVolts",
                             "coreUsages", "coreFrequencies", "coreTemperatures", "fanRpm", "powerWatts",
                             "socketDesignation", "manufacturingProcess", "stepping", "cStates", "pStates",
                             "turboBoostEnabled", "turboBoostStatus"}));
    // Empty repeated scalars still appear, as empty arrays.
    EXPECT_TRUE(cpu["coreUsages"].isArray());
    EXPECT_EQ(cpu["coreUsages"].size(), 0u);
    // fanRpm is expected as a JSON number rather than a string, which puts it among the 32-bit
    // fields.
    EXPECT_TRUE(cpu["fanRpm"].isIntegral());
    EXPECT_EQ(cpu["fanRpm"].asInt(), 0);
    EXPECT_EQ(cpu["socketDesignation"], Json::Value(""));
    EXPECT_EQ(cpu["turboBoostEnabled"], Json::Value(false));
}

TEST(ProtoJsonTest, EmptyStorageDevicePrintsAllItsKeys) {
    const std::set<std::string> expected = {"deviceId",
                                            "deviceType",
                                            "ioThroughputMbps",
                                            "readSpeedMbps",
                                            "writeSpeedMbps",
                                            "smartStatus",
                                            "utilizationPercent",
                                            "totalGb",
                                            "usedGb",
                                            "freeGb",
                                            "usagePercent",
                                            "temperatureCelsius",
                                            "modelFamily",
                                            "model",
                                            "serialNumber",
                                            "firmwareVersion",
                                            "interfaceType",
                                            "interfaceSpeed",
                                            "formFactor",
                                            "rotationRateRpm",
                                            "temperatureSensors",
                                            "temperatureSensorNames",
                                            "availableSparePercent",
                                            "availableSpareThreshold",
                                            "percentageUsed",
                                            "dataUnitsRead",
                                            "dataUnitsWritten",
                                            "hostReadCommands",
                                            "hostWriteCommands",
                                            "controllerBusyTimeMinutes",
                                            "criticalWarning",
                                            "powerCycles",
                                            "powerOnHours",
                                            "unsafeShutdowns",
                                            "mediaErrors",
                                            "reallocatedSectors",
                                            "pendingSectors",
                                            "minTemperature",
                                            "maxTemperature",
                                            "timeAbove60cMinutes",
                                            "timeAbove70cMinutes",
                                            "timeAbove80cMinutes",
                                            "activeTimePercent",
                                            "averageResponseTimeMs",
                                            "queueLength",
                                            "readIops",
                                            "writeIops",
                                            "readLatencyMs",
                                            "writeLatencyMs",
                                            "thermalThrottlingActive",
                                            "smartAttributes",
                                            "totalBytesWritten",
                                            "totalBytesRead",
                                            "estimatedRemainingLifeDays",
                                            "wearLevelingCount",
                                            "thermalState",
                                            "performanceCalculating",
                                            "bytesPerSector",
                                            "physicalBytesPerSector",
                                            "isRemovable",
                                            "supportsTrim",
                                            "writeCacheEnabled",
                                            "commandQueuingEnabled",
                                            "maxQueueDepth",
                                            "predictiveFailure",
                                            "badSectorCount",
                                            "pendingSectorCount",
                                            "uncorrectableSectorCount",
                                            "temperatureWarningThreshold",
                                            "temperatureCriticalThreshold",
                                            "powerConsumptionWatts",
                                            "supportsPowerManagement",
                                            "currentPowerState",
                                            "supportsEncryption",
                                            "encryptionEnabled",
                                            "supportsSecureErase",
                                            "wearLevelingIndicator",
                                            "programEraseCycles",
                                            "reserveBlockCount",
                                            "controllerTemperatureCelsius",
                                            "pcieLinkErrors",
                                            "seekErrorRate",
                                            "commandTimeouts",
                                            "interfaceErrors",
                                            "crcErrors",
                                            "cacheHitRate",
                                            "writeAmplification",
                                            "queueFullEvents",
                                            "dailyTimeouts",
                                            "loadCycleCount",
                                            "gSenseErrorRate",
                                            "hardwareEccRecovered",
                                            "backgroundScanStatus",
                                            "backgroundScanProgress",
                                            "backgroundScanErrors",
                                            "temperatureHistory",
                                            "totalBytes",
                                            "usedBytes",
                                            "freeBytes"};
    // The std::set silently drops duplicates, so this count check catches a name typed twice in
    // the list above.
    ASSERT_EQ(expected.size(), 99u);

    // A default-constructed StorageTelemetry, so every one of the 99 keys comes from the
    // always-print rule.
    const Json::Value json = PrintAndParse(StorageTelemetry());
    EXPECT_EQ(Keys(json), expected);
    for (const char* list :
         {"temperatureSensors", "temperatureSensorNames", "smartAttributes", "temperatureHistory"}) {
        EXPECT_TRUE(json[list].isArray()) << list;
        EXPECT_EQ(json[list].size(), 0u) << list;
    }
    // 64-bit counters print as strings, 32-bit ones and doubles as numbers.
    EXPECT_EQ(json["totalGb"], Json::Value("0"));
    // A zero 64-bit counter is still a quoted string, "0".
    EXPECT_EQ(json["dataUnitsRead"], Json::Value("0"));
    // isIntegral accepts numbers only, so this also proves the value was not quoted.
    EXPECT_TRUE(json["powerOnHours"].isIntegral());
    EXPECT_TRUE(json["temperatureCelsius"].isNumeric());
}

TEST(ProtoJsonTest, SixtyFourBitIntegersPrintAsDecimalStrings) {
    RamTelemetry ram;
    // A negative 64-bit value keeps its sign inside the quotes: "-5".
    ram.set_paged_pool_mb(-5);
    // UINT64_MAX is written out in full as decimal digits; no sign and no exponent.
    ram.set_total_mb(UINT64_MAX);
    // A negative 32-bit value stays a plain JSON number, -2.
    ram.set_module_count(-2);
    Json::Value json = PrintAndParse(ram);
    EXPECT_EQ(json["availableMb"], Json::Value("0"));
    EXPECT_EQ(json["pagedPoolMb"], Json::Value("-5"));
    EXPECT_EQ(json["totalMb"], Json::Value("18446744073709551615"));
    EXPECT_TRUE(json["moduleCount"].isInt());
    EXPECT_EQ(json["moduleCount"].asInt(), -2);

    SmartAttribute attribute;
    attribute.set_id(5);
    // 123456789012345 is larger than any 32-bit value and is expected quoted, while the 32-bit
    // members beside it remain numbers.
    attribute.set_raw_value(123456789012345ULL);
    json = PrintAndParse(attribute);
    EXPECT_EQ(json["rawValue"], Json::Value("123456789012345"));
    EXPECT_TRUE(json["id"].isIntegral());
    EXPECT_TRUE(json["currentValue"].isIntegral());
    EXPECT_TRUE(json["worstValue"].isIntegral());
    EXPECT_TRUE(json["threshold"].isIntegral());

    // A default DecisionRecord: its two millisecond fields must still print, as "0".
    DecisionRecord record;
    json = PrintAndParse(record);
    EXPECT_EQ(json["firstDetectedMs"], Json::Value("0"));
    EXPECT_EQ(json["lastUpdatedMs"], Json::Value("0"));
}

TEST(ProtoJsonTest, MotherboardWithoutOptionalSectionsPrintsListsAndDefaults) {
    const Json::Value json = PrintAndParse(MotherboardTelemetry());
    // Optional message sections that were never touched are absent, unlike the repeated lists
    // checked next.
    EXPECT_FALSE(json.isMember("rgbStatus"));
    EXPECT_FALSE(json.isMember("msiFeatures"));
    for (const char* list : {"systemFans", "enhancedFans", "vrmSensors", "voltageSensors", "controlSensors",
                             "clockSensors", "dataSensors", "loadSensors", "batteries", "fanCapabilities"}) {
        EXPECT_TRUE(json[list].isArray()) << list;
        EXPECT_EQ(json[list].size(), 0u) << list;
    }
    EXPECT_EQ(json["superioChip"], Json::Value(""));
    EXPECT_EQ(json["chipsetTemperatureCelsius"].asDouble(), 0.0);
    // 31 members, written as 33 less the two absent sections checked above.
    EXPECT_EQ(json.size(), 33u - 2u);
}

TEST(ProtoJsonTest, TimestampAndNonFiniteNumbers) {
    TelemetrySnapshot snapshot;
    // 1700000000 s plus 5000000 ns prints as ".005Z": the nanos are shown with three fractional
    // digits.
    snapshot.mutable_timestamp()->set_seconds(1700000000);
    snapshot.mutable_timestamp()->set_nanos(5000000);
    auto* cpu = snapshot.mutable_cpu();
    // Non-finite doubles print as the quoted strings "NaN", "Infinity" and "-Infinity", because
    // JSON has no literal for them.
    cpu->set_utilization_percent(std::numeric_limits<double>::quiet_NaN());
    cpu->set_temperature_celsius(std::numeric_limits<double>::infinity());
    cpu->set_frequency_ghz(-std::numeric_limits<double>::infinity());
    const Json::Value json = PrintAndParse(snapshot);
    EXPECT_EQ(json["timestamp"], Json::Value("2023-11-14T22:13:20.005Z"));
    EXPECT_EQ(json["cpu"]["utilizationPercent"], Json::Value("NaN"));
    EXPECT_EQ(json["cpu"]["temperatureCelsius"], Json::Value("Infinity"));
    EXPECT_EQ(json["cpu"]["frequencyGhz"], Json::Value("-Infinity"));
}

TEST(ProtoJsonTest, OutputReplacesWhatTheStringHeld) {
    // Prefilled so that leftover text would show if the printer appended instead of replacing.
    std::string json = "stale text";
    ASSERT_TRUE(proto::MessageToJson(ListDecisionRecordsResponse(), &json).ok());
    EXPECT_EQ(json, R"({"earlyWarnings":[],"alarms":[]})");
}

// Text that slipped past the UTF-8 repair upstream must still leave a parseable document.
TEST(ProtoJsonTest, InvalidUtf8InTextStillGivesValidJson) {
    HardwareComponent component;
    // Mixes bytes that are not UTF-8 with a quote, a newline and a control byte. The checks below
    // need the output to stay valid UTF-8 and the escapable characters to survive a round trip.
    component.set_model("GPU \xff\xfe \"quoted\"\n\x01");
    (*component.mutable_properties())["driver_status"] = std::string("\xc3", 1);
    std::string json;
    ASSERT_TRUE(proto::MessageToJson(component, &json).ok());
    // Checks the whole output text, not only the offending member.
    EXPECT_TRUE(google::protobuf::internal::IsStructurallyValidUTF8(json));
    const Json::Value parsed = ParseJson(json);
    // The quote, newline and \x01 must come back unchanged after the JSON escaping is parsed.
    EXPECT_NE(parsed["model"].asString().find("\"quoted\"\n\x01"), std::string::npos);
    // The key survives even though its value held only an invalid byte.
    EXPECT_TRUE(parsed["properties"].isMember("driver_status"));
}

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Both printers on one message: the same status, and on success the same bytes.
void ExpectSameAsLibrary(const Message& message) {
    // Both outputs start as "stale", so a path that fails to overwrite, or fails to clear on
    // error, shows up as a difference.
    std::string fast = "stale";
    std::string library = "stale";
    const auto fast_status = proto::MessageToJson(message, &fast);
    const auto library_status = proto::LibraryMessageToJson(message, &library);
    // ASSERT stops here when only one side succeeded, since comparing the texts would then say
    // nothing.
    ASSERT_EQ(fast_status.ok(), library_status.ok()) << library_status.ToString();
    // Error texts must also be identical, because MessageToJson returns the library's status on
    // failure.
    EXPECT_EQ(fast_status.ToString(), library_status.ToString());
    // The type name and a short dump of the message are attached, so a random message that fails
    // can be identified.
    EXPECT_EQ(fast, library) << message.GetTypeName() << "\n" << message.ShortDebugString();
}

// Returns a single code point as UTF-8 bytes, built by AppendUtf8 into an empty string.
std::string Utf8(uint32_t cp) {
    std::string s;
    korvalis::util::AppendUtf8(cp, s);
    return s;
}

// A function-local static, built once and shared by reference. It gathers signed zeros, points
// where the library switches to exponent form (1e21, 1e-7), subnormals, the extremes, integers too
// large to hold exactly, and the non-finite values.
const std::vector<double>& EdgeDoubles() {
    static const std::vector<double> values = {
        0.0,
        -0.0,
        0.1,
        0.30000000000000004,
        1e21,
        1e-7,
        1e15,
        1e16,
        123456789.123,
        1.5,
        -273.15,
        100,
        1e-5,
        0.0001,
        4.9e-324,
        1e-310,
        2.2250738585072009e-308,
        2.2250738585072014e-308,
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(),
        123456789012345678.0,
        9007199254740993.0,
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
    };
    return values;
}

// Float counterparts: the float limits, subnormals and values whose shortest float text differs
// from their widened double text.
const std::vector<float>& EdgeFloats() {
    static const std::vector<float> values = {
        0.0f,
        -0.0f,
        0.1f,
        1e21f,
        1e-7f,
        123.456f,
        16777217.0f,
        3.4028235e38f,
        1.4e-45f,
        1e-40f,
        1.17549421e-38f,
        1.17549435e-38f,
        99.99f,
        std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
    };
    return values;
}

// Text that stresses escaping: quotes, backslash and slash, an embedded NUL kept by the explicit
// length 12, control bytes, HTML characters, multibyte sequences and a long run of characters that
// need escaping.
const std::vector<std::string>& HostileStrings() {
    static const std::vector<std::string> values = {
        "",
        "plain",
        "quote \" backslash \\ slash / ",
        std::string("nul \0 inside", 12),
        "\b\f\n\r\t\x01\x1f\x7f",
        "<script>&amp;</script> 'single'",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 emoji",
        "line\xe2\x80\xa8sep\xe2\x80\xa9para",
        "soft\xc2\xadhyphen \xef\xbb\xbf bom \xc2\x85 nel \xe2\x80\x8b zwsp",
        "tag \xf3\xa0\x80\x81 \xf0\x9d\x85\xb3 music",
        std::string(300, 'x') + "\"" + std::string(300, '\n'),
    };
    return values;
}

// Bytes that are not UTF-8: the library drops them in its own way.
const std::vector<std::string>& MalformedStrings() {
    // Each entry sits at a different spot in the text (start, end, middle), so the library's
    // handling is compared in each position.
    static const std::vector<std::string> values = {
        "\xff invalid lead", "truncated \xc3",         "\xc3( swallowed",
        "overlong \xc0\x80", "surrogate \xed\xa0\x80", "past max \xf4\x90\x80\x80",
        "\xe2\x80\xa8\xff",
    };
    return values;
}

// Sets every field of a message from a seeded generator: edge numbers, hostile text, unknown
// enum numbers, nested messages, lists of 0, 1 or many, maps with several keys. With `malformed`
// it also writes text that is not UTF-8 and Timestamps out of range, which the library handles
// (or fails on) itself.
class RandomFiller {
  public:
    // The Mersenne Twister is seeded deterministically, so the same seed rebuilds the same
    // messages when a failure needs reproducing.
    explicit RandomFiller(uint64_t seed) : random_(seed) {}

    // Switched per round by the tests. It affects Text() and FillTimestamp() only.
    void AllowMalformed(bool malformed) { malformed_ = malformed; }

    // Walks the message's own descriptor through reflection, so the same filler works for
    // generated and dynamic messages of any type. `depth` counts nesting and limits recursion.
    void Fill(Message* message, int depth) {
        const Descriptor* descriptor = message->GetDescriptor();
        const Reflection* reflection = message->GetReflection();
        // Timestamps skip the field loop: random bits in seconds or nanos would nearly always land
        // out of range, so they get values from chosen tables instead.
        if (descriptor->well_known_type() == Descriptor::WELLKNOWNTYPE_TIMESTAMP) {
            FillTimestamp(message);
            return;
        }
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const FieldDescriptor* field = descriptor->field(i);
            // One field in four keeps its default, so the always-print rule is compared alongside
            // set values.
            if (Chance(4)) continue;  // leave some fields at their defaults
            if (field->is_repeated()) {
                // One third of repeated fields get no elements, one third get exactly one, and the
                // rest get 2 to 7, or 2 to 13 for maps so that key order is exercised.
                const int count = Chance(3) ? 0 : Chance(2) ? 1 : Below(field->is_map() ? 12 : 6) + 2;
                for (int k = 0; k < count; ++k) AddElement(message, reflection, field, depth);
            } else {
                SetSingular(message, reflection, field, depth);
            }
        }
    }

    // True with probability 1/one_in; for example Chance(4) is true about a quarter of the time.
    bool Chance(int one_in) { return Below(one_in) == 0; }
    // Modulo of a 64-bit draw gives a value in [0, n). `n` must be positive, since zero would
    // divide by zero.
    int Below(int n) { return static_cast<int>(random_() % static_cast<uint64_t>(n)); }

    // When malformed text is allowed, one call in four returns a malformed string. Otherwise half
    // the calls pick a hostile string, and the rest build 0 to 23 pieces from the table below.
    std::string Text() {
        if (malformed_ && Chance(4))
            return MalformedStrings()[Below(static_cast<int>(MalformedStrings().size()))];
        if (Chance(2)) return HostileStrings()[Below(static_cast<int>(HostileStrings().size()))];
        static const uint32_t kPieces[] = {'a',    'Z',    '0',     ' ',     '"',    '\\',   '<',    '>',
                                           '&',    '\n',   0x1f,    0x7f,    0x9f,   0xa0,   0xad,   0xe9,
                                           0x600,  0x6dd,  0x17b4,  0x200e,  0x2028, 0x202f, 0x2063, 0xfeff,
                                           0xfffa, 0xfffd, 0x1f600, 0x1d173, 0xe0041};
        std::string text;
        const int length = Below(24);
        // Each piece is one code point from kPieces, appended as UTF-8.
        for (int k = 0; k < length; ++k) text += Utf8(kPieces[Below(static_cast<int>(std::size(kPieces)))]);
        if (malformed_ && Chance(4))
            text.insert(Below(static_cast<int>(text.size()) + 1), 1, static_cast<char>(0x80 + Below(0x80)));
        return text;
    }

    // 0 to 11 bytes of any value. Bytes fields print as base64, so any byte value is printable
    // here.
    std::string Bytes() {
        std::string bytes(Below(12), '\0');
        for (char& c : bytes) c = static_cast<char>(random_());
        return bytes;
    }

    double Double() {
        if (Chance(2)) return EdgeDoubles()[Below(static_cast<int>(EdgeDoubles().size()))];
        // Two-decimal values from -1000.00 to 1000.00. For example a draw of 150123 gives (150123
        // - 100000) / 100 = 500.23.
        if (Chance(2)) return static_cast<double>(static_cast<int64_t>(random_() % 200001) - 100000) / 100.0;
        // A uniform value in (-1e6, 1e6), scaled by a power of ten from 1e-20 to 1e19, so
        // magnitudes cover a wide range of exponents.
        return std::uniform_real_distribution<double>(-1e6, 1e6)(random_) * std::pow(10.0, Below(40) - 20);
    }

    float Float() {
        if (Chance(2)) return EdgeFloats()[Below(static_cast<int>(EdgeFloats().size()))];
        // Narrowing a double can overflow to infinity or round to zero. Both results are valid
        // float inputs for the comparison.
        return static_cast<float>(Double());
    }

    uint64_t Bits() {
        static const uint64_t kEdges[] = {0,
                                          1,
                                          127,
                                          128,
                                          0x7fffffff,
                                          0x80000000,
                                          0xffffffff,
                                          0x7fffffffffffffff,
                                          0x8000000000000000,
                                          0xffffffffffffffff};
        // Half the draws are integer edge values. The rest shift a 64-bit draw right by 0 to 63
        // bits, so small and large magnitudes come up about equally often.
        return Chance(2) ? kEdges[Below(static_cast<int>(std::size(kEdges)))] : random_() >> Below(64);
    }

    int EnumNumber(const google::protobuf::EnumDescriptor* type) {
        // One time in six the enum gets a truncated random number rather than a declared value, so
        // the numeric fallback for unknown values is compared too.
        if (Chance(6)) return static_cast<int>(Bits());  // a number from a newer schema
        // Otherwise one of the declared values is picked uniformly. value_count() is at least 1
        // for a valid enum, so Below never gets zero.
        return type->value(Below(type->value_count()))->number();
    }

  private:
    // Sets seconds and nanos by field name through reflection. This works on generated and dynamic
    // Timestamp messages alike.
    void FillTimestamp(Message* message) {
        const Reflection* reflection = message->GetReflection();
        const Descriptor* descriptor = message->GetDescriptor();
        static const int64_t kSeconds[] = {
            0, 1, -1, 1700000000, 951782400, -62135596800, 253402300799, -62135596801, 253402300800};
        static const int32_t kNanos[] = {0, 5000000, 123000, 1, 999999999, 500, -1, 1000000000};
        // Without `malformed`, the last two entries of each table are excluded from the index
        // range. Those are the seconds and nanos that TimestampsInRangeAndOutOfRange expects to
        // fail.
        int64_t seconds = Chance(2)
                              ? kSeconds[Below(static_cast<int>(std::size(kSeconds)) - (malformed_ ? 0 : 2))]
                              : static_cast<int64_t>(random_() % 253402300799ULL) - 62135596800LL / 2;
        int32_t nanos = Chance(2) ? kNanos[Below(static_cast<int>(std::size(kNanos)) - (malformed_ ? 0 : 2))]
                                  : static_cast<int32_t>(random_() % 1000000000);
        reflection->SetInt64(message, descriptor->FindFieldByName("seconds"), seconds);
        reflection->SetInt32(message, descriptor->FindFieldByName("nanos"), nanos);
    }

    // Sets one non-repeated field from the generator suited to its C++ type. Bytes and string
    // share CPPTYPE_STRING and are told apart by type().
    void SetSingular(Message* message, const Reflection* reflection, const FieldDescriptor* field,
                     int depth) {
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                // Integers come from Bits() and are truncated to the field's width, so 32-bit
                // fields also see edge values such as 0x80000000 reinterpreted.
                return reflection->SetInt32(message, field, static_cast<int32_t>(Bits()));
            case FieldDescriptor::CPPTYPE_UINT32:
                return reflection->SetUInt32(message, field, static_cast<uint32_t>(Bits()));
            case FieldDescriptor::CPPTYPE_INT64:
                return reflection->SetInt64(message, field, static_cast<int64_t>(Bits()));
            case FieldDescriptor::CPPTYPE_UINT64:
                return reflection->SetUInt64(message, field, Bits());
            case FieldDescriptor::CPPTYPE_DOUBLE:
                return reflection->SetDouble(message, field, Double());
            case FieldDescriptor::CPPTYPE_FLOAT:
                return reflection->SetFloat(message, field, Float());
            case FieldDescriptor::CPPTYPE_BOOL:
                return reflection->SetBool(message, field, Chance(2));
            case FieldDescriptor::CPPTYPE_ENUM:
                return reflection->SetEnumValue(message, field, EnumNumber(field->enum_type()));
            case FieldDescriptor::CPPTYPE_STRING:
                return reflection->SetString(message, field,
                                             field->type() == FieldDescriptor::TYPE_BYTES ? Bytes() : Text());
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // Below depth 4 the submessage is created and filled. From depth 4 on the field is
                // left unset, which keeps recursive types finite.
                if (depth < 4) Fill(reflection->MutableMessage(message, field), depth + 1);
                return;
        }
    }

    // Adds one element to a repeated field. It mirrors SetSingular, except that message elements
    // are always added, even past the depth limit, and stay empty there.
    void AddElement(Message* message, const Reflection* reflection, const FieldDescriptor* field, int depth) {
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                return reflection->AddInt32(message, field, static_cast<int32_t>(Bits()));
            case FieldDescriptor::CPPTYPE_UINT32:
                return reflection->AddUInt32(message, field, static_cast<uint32_t>(Bits()));
            case FieldDescriptor::CPPTYPE_INT64:
                return reflection->AddInt64(message, field, static_cast<int64_t>(Bits()));
            case FieldDescriptor::CPPTYPE_UINT64:
                return reflection->AddUInt64(message, field, Bits());
            case FieldDescriptor::CPPTYPE_DOUBLE:
                return reflection->AddDouble(message, field, Double());
            case FieldDescriptor::CPPTYPE_FLOAT:
                return reflection->AddFloat(message, field, Float());
            case FieldDescriptor::CPPTYPE_BOOL:
                return reflection->AddBool(message, field, Chance(2));
            case FieldDescriptor::CPPTYPE_ENUM:
                return reflection->AddEnumValue(message, field, EnumNumber(field->enum_type()));
            case FieldDescriptor::CPPTYPE_STRING:
                return reflection->AddString(message, field,
                                             field->type() == FieldDescriptor::TYPE_BYTES ? Bytes() : Text());
            case FieldDescriptor::CPPTYPE_MESSAGE: {
                Message* element = reflection->AddMessage(message, field);
                // A map element is an entry message. Its key and value are set directly, since
                // entries have no further fields to fill.
                if (field->is_map()) {
                    // Distinct keys most of the time, a repeated one now and then.
                    const Reflection* entry = element->GetReflection();
                    const FieldDescriptor* key = field->message_type()->map_key();
                    if (key->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
                        // Two times in three the key comes from only 40 names ("key0" to "key39"),
                        // so repeats happen. The rest use arbitrary text, which may also be
                        // malformed.
                        entry->SetString(element, key,
                                         Chance(3) ? Text() : "key" + std::to_string(Below(40)));
                    } else {
                        // Non-string keys (integers, bool) come from the same generators as
                        // ordinary fields.
                        SetSingular(element, entry, key, depth);
                    }
                    // The map value goes through SetSingular, so a message value is filled only
                    // while depth < 4.
                    SetSingular(element, entry, field->message_type()->map_value(), depth);
                } else if (depth < 4) {
                    Fill(element, depth + 1);
                }
                return;
            }
        }
    }

    // The single generator behind every random choice; the fill order therefore decides the
    // message.
    std::mt19937_64 random_;
    // Off until AllowMalformed(true).
    bool malformed_ = false;
};

// Gathers every message type declared in the three schema files: top-level types first, then
// nested ones, using an explicit stack.
std::vector<const Descriptor*> SchemaMessageTypes() {
    std::vector<const Descriptor*> types;
    std::vector<const Descriptor*> pending;
    for (const google::protobuf::FileDescriptor* file :
         {TelemetrySnapshot::descriptor()->file(), HealthCheckResponse::descriptor()->file(),
          update::Manifest::descriptor()->file()}) {
        for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
    }
    while (!pending.empty()) {
        const Descriptor* type = pending.back();
        pending.pop_back();
        // Map entry types are skipped; they are printed only as maps inside their parent and are
        // reached there.
        if (type->options().map_entry()) continue;
        types.push_back(type);
        // Pushing nested types here extends the walk to any depth of nesting.
        for (int i = 0; i < type->nested_type_count(); ++i) pending.push_back(type->nested_type(i));
    }
    return types;
}

// The library prints text with malformed UTF-8 (and logs about it); keep the test output quiet.
class ProtoJsonDifferentialTest : public ::testing::Test {
  protected:
    // The silencer lives as long as the fixture, so library log output is suppressed for the whole
    // test body.
    google::protobuf::LogSilencer silence_;
};

// Same silencing under a separate fixture name, which groups the edge-case tests apart from the
// random ones.
class ProtoJsonEdgeTest : public ProtoJsonDifferentialTest {};

TEST_F(ProtoJsonDifferentialTest, RandomMessagesOfEverySchemaTypeMatchTheLibrary) {
    const std::vector<const Descriptor*> types = SchemaMessageTypes();
    // A floor on the number of types found, which shows the walk actually reached the schema
    // files' contents.
    ASSERT_GE(types.size(), 40u);
    int checked = 0;
    int direct = 0;  // messages the library printer was not needed for
    for (size_t t = 0; t < types.size(); ++t) {
        const Descriptor* type = types[t];
        SCOPED_TRACE(type->full_name());
        // The generated factory's prototype, so the messages are of the compiled classes that the
        // service uses.
        const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
        ASSERT_NE(prototype, nullptr);
        // One seed per type, so a failure can be rebuilt by type alone.
        RandomFiller filler(0x5eed0000 + t);
        for (int round = 0; round < 200; ++round) {
            std::unique_ptr<Message> message(prototype->New());
            // Rounds 4, 9, 14 and so on (40 of 200) allow malformed text and out-of-range
            // timestamps.
            filler.AllowMalformed(round % 5 == 4);
            // Round 0 leaves the message empty, so each type's all-defaults output is compared
            // once.
            if (round > 0) filler.Fill(message.get(), 0);
            // Compare the message as the service holds it: maps filled through the map API, as
            // generated setters and parsing do. Text that is not UTF-8 does not parse back; the
            // filled message itself is compared then.
            std::unique_ptr<Message> parsed(prototype->New());
            const Message& subject =
                parsed->ParseFromString(message->SerializeAsString()) ? *parsed : *message;
            ExpectSameAsLibrary(subject);
            std::string json;
            ++checked;
            // The bool adds 0 or 1, counting the messages that the direct printer handled on its
            // own.
            direct += proto::PrintJsonDirect(subject, &json);
            // Stops at the first failing message rather than repeating similar failures across all
            // remaining rounds.
            if (HasFailure()) return;
        }
    }
    // Malformed rounds aside, messages must not lean on the library.
    EXPECT_GT(direct, checked * 7 / 10) << direct << " of " << checked << " printed directly";
}

// Messages the service builds must take the direct path and still match the library.
void ExpectDirectAndSame(const Message& message) {
    std::string direct;
    // EXPECT rather than ASSERT, so the byte comparison with the library still runs when this
    // fails.
    EXPECT_TRUE(proto::PrintJsonDirect(message, &direct)) << message.ShortDebugString();
    ExpectSameAsLibrary(message);
}

TEST_F(ProtoJsonEdgeTest, NumbersMatchTheLibrary) {
    for (double value : EdgeDoubles()) {
        SCOPED_TRACE(value);
        CpuTelemetry cpu;
        cpu.set_utilization_percent(value);
        // The negated copy covers the opposite sign inside a repeated field as well.
        cpu.add_core_usages(value);
        cpu.add_core_usages(-value);
        ExpectDirectAndSame(cpu);
    }
    for (float value : EdgeFloats()) {
        SCOPED_TRACE(value);
        BatteryInfo battery;
        battery.set_charge_percent(value);
        // The voltage is set to the negated value, so both signs of every float edge case are
        // checked in one message.
        battery.set_voltage(-value);
        ExpectDirectAndSame(battery);
    }
    for (int64_t value : {int64_t{0}, int64_t{-1}, int64_t{1}, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max(), int64_t{9007199254740993}}) {
        SCOPED_TRACE(value);
        RamTelemetry ram;
        ram.set_paged_pool_mb(value);
        ram.set_total_mb(static_cast<uint64_t>(value));
        ram.set_module_count(static_cast<int32_t>(value));
        ram.set_memory_errors(static_cast<uint32_t>(value));
        ExpectDirectAndSame(ram);
    }
}

TEST_F(ProtoJsonEdgeTest, NumberTextInTheLibrarysForms) {
    struct Case {
        double value;
        const char* text;
    };
    // Expected spellings: exponent form with a sign and at least two exponent digits (1e+21,
    // 1e-07), negative zero as -0, and shortest round-trip digits such as 0.30000000000000004.
    const Case cases[] = {{0.1, "0.1"},
                          {1e21, "1e+21"},
                          {1e-7, "1e-07"},
                          {123456789.123, "123456789.123"},
                          {-0.0, "-0"},
                          {0.30000000000000004, "0.30000000000000004"},
                          {std::numeric_limits<double>::quiet_NaN(), "\"NaN\""},
                          {-std::numeric_limits<double>::infinity(), "\"-Infinity\""}};
    for (const Case& c : cases) {
        CpuTelemetry cpu;
        cpu.set_utilization_percent(c.value);
        std::string json;
        ASSERT_TRUE(proto::PrintJsonDirect(cpu, &json));
        // utilizationPercent is printed first, so the text before the first comma is exactly that
        // member.
        EXPECT_EQ(json.substr(0, json.find(',')), std::string("{\"utilizationPercent\":") + c.text);
    }
    BatteryInfo battery;
    battery.set_charge_percent(0.1f);
    std::string json;
    ASSERT_TRUE(proto::PrintJsonDirect(battery, &json));
    // The float 0.1f must print as 0.1, from float precision, and not as the digits of its widened
    // double value.
    EXPECT_NE(json.find("\"chargePercent\":0.1,"), std::string::npos) << json;
}

TEST_F(ProtoJsonEdgeTest, TextBytesAndEnumsMatchTheLibrary) {
    std::vector<std::string> texts = HostileStrings();
    // Malformed strings are included here and compared with ExpectSameAsLibrary only, since that
    // case is allowed to go to the library.
    texts.insert(texts.end(), MalformedStrings().begin(), MalformedStrings().end());
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        HardwareComponent component;
        component.set_model(text);
        (*component.mutable_properties())[text] = text;
        ExpectSameAsLibrary(component);
    }
    // Prefixes of 0 to 5 bytes of a pattern that includes NUL and high bytes. These lengths cover
    // every base64 padding case.
    for (size_t length = 0; length <= 5; ++length) {
        update::Component component;
        component.set_sha256(std::string("\x00\xff\xfe\x80\x7f", length));
        ExpectDirectAndSame(component);
    }
    // Runs from the default 0 through negative and large numbers, so both named and unnamed values
    // are compared.
    for (int status : {0, 1, 2, 3, -1, 1000}) {
        HealthCheckResponse health;
        health.set_status(static_cast<HealthCheckResponse::ServingStatus>(status));
        ExpectDirectAndSame(health);
    }
}

// Every Unicode scalar value, one plane to a string, so each escape rule is checked once.
TEST_F(ProtoJsonEdgeTest, EveryCodePointEscapesAsTheLibraryDoes) {
    DecisionRecord record;
    for (uint32_t plane = 0; plane <= 0x10; ++plane) {
        std::string* text = record.add_reason_codes();
        // Each plane spans 0x10000 code points. For example plane 1 runs from 0x10000 up to but
        // not including 0x20000.
        for (uint32_t cp = plane << 16; cp < ((plane + 1) << 16); ++cp) {
            // Surrogates 0xD800 to 0xDFFF are not scalar values and have no UTF-8 form, so they
            // are skipped.
            if (cp < 0xd800 || cp > 0xdfff) *text += Utf8(cp);
        }
    }
    ExpectDirectAndSame(record);
}

TEST_F(ProtoJsonEdgeTest, TimestampsInRangeAndOutOfRange) {
    struct Case {
        int64_t seconds;
        int32_t nanos;
        bool ok;
    };
    // The last four cases go out of range: seconds one step past each end of the accepted span,
    // and nanos outside 0 to 999999999.
    const Case cases[] = {
        {0, 0, true},
        {-1, 999999999, true},
        {951782400, 5000000, true},  // 2000-02-29
        {4107542400, 120000, true},  // 2100-03-01
        {1700000000, 1, true},
        {-62135596800, 0, true},
        {253402300799, 999999999, true},
        {-62135596801, 0, false},
        {253402300800, 0, false},
        {0, -1, false},
        {0, 1000000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << "s " << c.nanos << "ns");
        HardwareInventory inventory;
        inventory.mutable_timestamp()->set_seconds(c.seconds);
        inventory.mutable_timestamp()->set_nanos(c.nanos);
        // A component sits beside the timestamp, so a failure must also discard text already
        // produced for it.
        inventory.add_components()->set_model("m");
        ExpectSameAsLibrary(inventory);
        std::string json = "stale";
        const auto status = proto::MessageToJson(inventory, &json);
        EXPECT_EQ(status.ok(), c.ok);
        if (!c.ok) {
            // On failure the output must be empty, even though it held "stale".
            EXPECT_TRUE(json.empty());
            // The error must name the Timestamp, checked through the library's status message.
            EXPECT_NE(std::string(status.message()).find("Timestamp"), std::string::npos)
                << status.ToString();
        }
        // The Timestamp alone as the top-level message, compared on the same terms.
        ExpectSameAsLibrary(inventory.timestamp());
    }
}

TEST_F(ProtoJsonEdgeTest, SetTimestampPrintsAfterTheOtherFields) {
    TelemetrySnapshot snapshot;
    snapshot.mutable_timestamp()->set_seconds(1700000000);
    // The cpu section is set so that some member precedes the timestamp.
    snapshot.mutable_cpu();
    std::string json;
    ASSERT_TRUE(proto::PrintJsonDirect(snapshot, &json));
    // The 36-character tail `,"timestamp":"2023-11-14T22:13:20Z"}` must end the text, which places
    // the timestamp after every other member.
    EXPECT_EQ(json.rfind(R"(,"timestamp":"2023-11-14T22:13:20Z"})"), json.size() - 36) << json;
    ExpectSameAsLibrary(snapshot);
}

TEST_F(ProtoJsonEdgeTest, MapsWithManyKeysKeepTheLibrarysOrder) {
    TelemetrySnapshot snapshot;
    HardwareComponent component;
    // 40 keys per map. The component keys are multiples of 7919 written as decimal strings, so
    // their order differs from both insertion order and numeric order.
    for (int i = 0; i < 40; ++i) {
        (*snapshot.mutable_data_sources())["source" + std::to_string(i)] = "reader" + std::to_string(i % 3);
        (*component.mutable_properties())[std::to_string(i * 7919)] = "";
    }
    ExpectDirectAndSame(snapshot);
    ExpectDirectAndSame(component);
    // Erasing one key and adding another after the first prints checks that the order still
    // matches once the map has changed.
    snapshot.mutable_data_sources()->erase("source7");
    (*snapshot.mutable_data_sources())["late"] = "x";
    ExpectDirectAndSame(snapshot);
}

// Shapes the direct printer leaves to the library still print exactly as before.
TEST_F(ProtoJsonDifferentialTest, MessagesLeftToTheLibrary) {
    std::vector<std::unique_ptr<Message>> messages;
    auto duration = std::make_unique<google::protobuf::Duration>();
    duration->set_seconds(-3);
    duration->set_nanos(-500);
    messages.push_back(std::move(duration));
    auto structure = std::make_unique<google::protobuf::Struct>();
    (*structure->mutable_fields())["a"].set_number_value(1.5);
    (*structure->mutable_fields())["b"].mutable_list_value()->add_values()->set_string_value("<x>");
    messages.push_back(std::move(structure));
    auto any = std::make_unique<google::protobuf::Any>();
    HealthCheckResponse health;
    health.set_status(HealthCheckResponse::SERVING);
    any->PackFrom(health);
    messages.push_back(std::move(any));
    auto wrapper = std::make_unique<google::protobuf::BoolValue>();
    wrapper->set_value(true);
    messages.push_back(std::move(wrapper));
    auto unknown = std::make_unique<CpuTelemetry>();
    unknown->set_fan_rpm(900);
    // Unknown fields: a varint for number 1 and a length-delimited value for number 100, next to a
    // field that is set.
    unknown->GetReflection()->MutableUnknownFields(unknown.get())->AddVarint(1, 5);
    unknown->GetReflection()->MutableUnknownFields(unknown.get())->AddLengthDelimited(100, "x");
    messages.push_back(std::move(unknown));
    auto invalid = std::make_unique<GpuTelemetry>();
    // A vendor name that is not UTF-8, on an otherwise ordinary message.
    invalid->set_vendor_name("bad \xc3( byte");
    messages.push_back(std::move(invalid));
    for (const auto& message : messages) {
        SCOPED_TRACE(message->GetTypeName());
        std::string json;
        // Every shape in the list must be refused by the direct printer; the byte comparison then
        // checks the library's output.
        EXPECT_FALSE(proto::PrintJsonDirect(*message, &json));
        ExpectSameAsLibrary(*message);
    }
}

// A dynamic message keeps a map filled through reflection in entry order, while the library
// prints it in hash order; such maps must go to the library.
TEST_F(ProtoJsonDifferentialTest, DynamicMessageOfASchemaTypeWithAMap) {
    google::protobuf::DynamicMessageFactory factory;
    // The schema type, built through a DynamicMessageFactory rather than as the compiled class.
    std::unique_ptr<Message> component(factory.GetPrototype(HardwareComponent::descriptor())->New());
    const FieldDescriptor* properties = HardwareComponent::descriptor()->FindFieldByName("properties");
    for (int i = 0; i < 30; ++i) {
        // Entries are added through reflection with only the key set, so each value stays empty.
        Message* entry = component->GetReflection()->AddMessage(component.get(), properties);
        entry->GetReflection()->SetString(entry, entry->GetDescriptor()->map_key(),
                                          "key" + std::to_string(i));
    }
    std::string json;
    EXPECT_FALSE(proto::PrintJsonDirect(*component, &json));
    ExpectSameAsLibrary(*component);
}

// Field kinds and shapes the service's schema does not use yet (zigzag and fixed-width integers,
// bytes and enum lists, custom JSON names, several and repeated Timestamps, oneofs, `optional`,
// maps with other keys and message values), built at run time and checked the same way.
class ProtoJsonShapesTest : public ProtoJsonDifferentialTest {
  protected:
    using FieldProto = google::protobuf::FieldDescriptorProto;

    // Appends a field to `message` and returns it, so callers can go on to set a JSON name or a
    // oneof index.
    static FieldProto* Add(google::protobuf::DescriptorProto* message, const std::string& name, int number,
                           FieldProto::Type type, const std::string& type_name = "",
                           FieldProto::Label label = FieldProto::LABEL_OPTIONAL) {
        FieldProto* field = message->add_field();
        field->set_name(name);
        field->set_number(number);
        field->set_type(type);
        field->set_label(label);
        if (!type_name.empty()) field->set_type_name(type_name);
        return field;
    }

    // Declares a map the way a descriptor expresses one: a nested entry type with key field 1 and
    // value field 2, plus a repeated field of that type.
    static void AddMap(google::protobuf::DescriptorProto* message, const std::string& name, int number,
                       FieldProto::Type key, FieldProto::Type value,
                       const std::string& value_type_name = "") {
        // For example, "signed_by_name" becomes "SignedByNameEntry".
        std::string entry_name;  // the name protoc gives it: CamelCase of the field, then "Entry"
        bool upper = true;
        for (char c : name) {
            if (c == '_') {
                upper = true;
                continue;
            }
            entry_name += upper ? static_cast<char>(std::toupper(c)) : c;
            upper = false;
        }
        entry_name += "Entry";
        google::protobuf::DescriptorProto* entry = message->add_nested_type();
        entry->set_name(entry_name);
        // The map_entry option is what turns the repeated entry field into a map.
        entry->mutable_options()->set_map_entry(true);
        Add(entry, "key", 1, key);
        Add(entry, "value", 2, value, value_type_name);
        // The entry's type name is relative, resolved against the enclosing message, where the
        // entry is nested.
        Add(message, name, number, FieldProto::TYPE_MESSAGE, entry_name, FieldProto::LABEL_REPEATED);
    }

    // The private pool has no fallback database, so timestamp.proto and duration.proto are copied
    // in and built before shapes.proto can depend on them.
    void SetUp() override {
        for (const Descriptor* known :
             {google::protobuf::Timestamp::descriptor(), google::protobuf::Duration::descriptor()}) {
            google::protobuf::FileDescriptorProto file;
            known->file()->CopyTo(&file);
            ASSERT_NE(pool_.BuildFile(file), nullptr);
        }
        google::protobuf::FileDescriptorProto file;
        file.set_name("shapes.proto");
        file.set_package("shapes");
        file.set_syntax("proto3");
        file.add_dependency("google/protobuf/timestamp.proto");
        file.add_dependency("google/protobuf/duration.proto");
        auto* tone = file.add_enum_type();
        tone->set_name("Tone");
        // Tone includes the negative number -2 and starts at 0, as proto3 enums require.
        for (const auto& [name, number] : {std::pair{"TONE_NONE", 0}, {"TONE_LOW", 1}, {"TONE_HIGH", -2}}) {
            auto* value = tone->add_value();
            value->set_name(name);
            value->set_number(number);
        }
        const std::string kTimestamp = ".google.protobuf.Timestamp";

        auto* inner = file.add_message_type();
        inner->set_name("Inner");
        Add(inner, "label", 1, FieldProto::TYPE_STRING);
        Add(inner, "when", 2, FieldProto::TYPE_MESSAGE, kTimestamp);

        auto* kinds = file.add_message_type();
        kinds->set_name("Kinds");
        Add(kinds, "zig32", 1, FieldProto::TYPE_SINT32);
        Add(kinds, "zig64", 2, FieldProto::TYPE_SINT64);
        Add(kinds, "fixed_32", 3, FieldProto::TYPE_FIXED32);
        Add(kinds, "fixed_64", 4, FieldProto::TYPE_FIXED64);
        Add(kinds, "sfixed_32", 5, FieldProto::TYPE_SFIXED32);
        Add(kinds, "sfixed_64", 6, FieldProto::TYPE_SFIXED64);
        Add(kinds, "ratio", 7, FieldProto::TYPE_FLOAT);
        Add(kinds, "blob", 8, FieldProto::TYPE_BYTES);
        Add(kinds, "tone", 9, FieldProto::TYPE_ENUM, ".shapes.Tone");
        // late_b (number 31) is declared before late_a (number 30), so declaration order and
        // number order disagree for the timestamp ordering test.
        Add(kinds, "late_b", 31, FieldProto::TYPE_MESSAGE, kTimestamp);
        Add(kinds, "zigs", 10, FieldProto::TYPE_SINT64, "", FieldProto::LABEL_REPEATED);
        Add(kinds, "fixeds", 11, FieldProto::TYPE_FIXED64, "", FieldProto::LABEL_REPEATED);
        Add(kinds, "ratios", 12, FieldProto::TYPE_FLOAT, "", FieldProto::LABEL_REPEATED);
        Add(kinds, "blobs", 13, FieldProto::TYPE_BYTES, "", FieldProto::LABEL_REPEATED);
        Add(kinds, "tones", 14, FieldProto::TYPE_ENUM, ".shapes.Tone", FieldProto::LABEL_REPEATED);
        Add(kinds, "times", 15, FieldProto::TYPE_MESSAGE, kTimestamp, FieldProto::LABEL_REPEATED);
        Add(kinds, "late_a", 30, FieldProto::TYPE_MESSAGE, kTimestamp);
        Add(kinds, "inner", 16, FieldProto::TYPE_MESSAGE, ".shapes.Inner");
        Add(kinds, "inners", 17, FieldProto::TYPE_MESSAGE, ".shapes.Inner", FieldProto::LABEL_REPEATED);
        // The custom JSON name contains characters that must be escaped inside a key.
        Add(kinds, "custom", 18, FieldProto::TYPE_STRING)->set_json_name("x<y>\"z\xe2\x80\xa8");
        Add(kinds, "flags", 19, FieldProto::TYPE_BOOL, "", FieldProto::LABEL_REPEATED);
        AddMap(kinds, "signed_by_name", 20, FieldProto::TYPE_STRING, FieldProto::TYPE_SFIXED64);
        AddMap(kinds, "tone_by_name", 21, FieldProto::TYPE_STRING, FieldProto::TYPE_ENUM, ".shapes.Tone");
        AddMap(kinds, "blob_by_name", 22, FieldProto::TYPE_STRING, FieldProto::TYPE_BYTES);

        auto* choices = file.add_message_type();
        choices->set_name("Choices");
        // The oneof "pick" holds four members of different kinds, including a message and a
        // Timestamp.
        choices->add_oneof_decl()->set_name("pick");
        for (auto* field : {Add(choices, "pick_text", 1, FieldProto::TYPE_STRING),
                            Add(choices, "pick_number", 2, FieldProto::TYPE_INT64),
                            Add(choices, "pick_inner", 3, FieldProto::TYPE_MESSAGE, ".shapes.Inner"),
                            Add(choices, "pick_time", 4, FieldProto::TYPE_MESSAGE, kTimestamp)}) {
            field->set_oneof_index(0);
        }
        Add(choices, "plain", 5, FieldProto::TYPE_STRING);
        // The synthetic oneof for the proto3 `optional` field is declared after the real oneof,
        // since synthetic oneofs must come last.
        choices->add_oneof_decl()->set_name("_maybe");
        auto* maybe = Add(choices, "maybe", 6, FieldProto::TYPE_INT32);
        maybe->set_proto3_optional(true);
        maybe->set_oneof_index(1);

        auto* keyed = file.add_message_type();
        keyed->set_name("Keyed");
        AddMap(keyed, "by_int", 1, FieldProto::TYPE_INT32, FieldProto::TYPE_STRING);
        AddMap(keyed, "by_flag", 2, FieldProto::TYPE_BOOL, FieldProto::TYPE_DOUBLE);
        AddMap(keyed, "by_name", 3, FieldProto::TYPE_STRING, FieldProto::TYPE_MESSAGE, ".shapes.Inner");
        AddMap(keyed, "by_id", 4, FieldProto::TYPE_UINT64, FieldProto::TYPE_ENUM, ".shapes.Tone");

        auto* spans = file.add_message_type();
        spans->set_name("Spans");
        Add(spans, "span", 1, FieldProto::TYPE_MESSAGE, ".google.protobuf.Duration");
        Add(spans, "name", 2, FieldProto::TYPE_STRING);

        // Collects each build error as one line, so the assertion message explains a rejected
        // descriptor.
        struct Errors : google::protobuf::DescriptorPool::ErrorCollector {
            void AddError(const std::string& filename, const std::string& element, const Message*,
                          ErrorLocation, const std::string& message) override {
                text += filename + " " + element + ": " + message + "\n";
            }
            std::string text;
        } errors;
        // Returns null when the file does not build; the collected errors are then printed.
        file_ = pool_.BuildFileCollectingErrors(file, &errors);
        ASSERT_NE(file_, nullptr) << errors.text;
    }

    google::protobuf::DescriptorPool pool_;
    // Declared after pool_, so it is constructed after the pool it refers to and destroyed before
    // it.
    google::protobuf::DynamicMessageFactory factory_{&pool_};
    const google::protobuf::FileDescriptor* file_ = nullptr;
};

TEST_F(ProtoJsonShapesTest, RandomMessagesMatchTheLibrary) {
    int direct = 0;
    // Covers each of the five message types built in SetUp, in their declaration order.
    for (int t = 0; t < file_->message_type_count(); ++t) {
        const Descriptor* type = file_->message_type(t);
        SCOPED_TRACE(type->full_name());
        // A seed base of its own, separate from the schema test's.
        RandomFiller filler(0x5a9e0000 + t);
        for (int round = 0; round < 200; ++round) {
            std::unique_ptr<Message> message(factory_.GetPrototype(type)->New());
            filler.AllowMalformed(round % 5 == 4);
            if (round > 0) filler.Fill(message.get(), 0);
            // No serialize-and-parse step here: the filled dynamic message is compared as it
            // stands.
            ExpectSameAsLibrary(*message);
            std::string json;
            // Only Kinds messages count toward the direct total, since it is the type this test
            // expects the direct printer to take.
            direct += type->name() == "Kinds" && proto::PrintJsonDirect(*message, &json);
            if (HasFailure()) return;
        }
    }
    // More than 50 of Kinds' 200 rounds must print directly.
    EXPECT_GT(direct, 50);
}

TEST_F(ProtoJsonShapesTest, SetTimestampsFollowTheOtherFieldsByNumber) {
    std::unique_ptr<Message> kinds(factory_.GetPrototype(pool_.FindMessageTypeByName("shapes.Kinds"))->New());
    const Descriptor* descriptor = kinds->GetDescriptor();
    const Reflection* reflection = kinds->GetReflection();
    for (const char* name : {"late_b", "late_a"}) {
        Message* timestamp = reflection->MutableMessage(kinds.get(), descriptor->FindFieldByName(name));
        // Index 5 is the letter after "late_": late_a gets 60 seconds and late_b gets 120.
        timestamp->GetReflection()->SetInt64(
            timestamp, timestamp->GetDescriptor()->FindFieldByName("seconds"), name[5] == 'a' ? 60 : 120);
    }
    std::string json;
    ASSERT_TRUE(proto::PrintJsonDirect(*kinds, &json));
    // lateA (number 30) must come before lateB (number 31), both at the end after an object-valued
    // member, whatever order they were declared in.
    EXPECT_NE(json.find(R"(},"lateA":"1970-01-01T00:01:00Z","lateB":"1970-01-01T00:02:00Z"})"),
              std::string::npos)
        << json;
    ExpectSameAsLibrary(*kinds);
}

}  // namespace
}  // namespace korvalis
