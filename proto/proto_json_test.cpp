// The JSON form that consumers of the telemetry API receive from MessageToJson.
#include "proto/proto_json.h"

#include <google/protobuf/stubs/common.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hardware_service.pb.h"
#include "telemetry.pb.h"

namespace korvalis {
namespace {

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

Json::Value PrintAndParse(const google::protobuf::Message& message) {
    std::string json;
    auto status = proto::MessageToJson(message, &json);
    EXPECT_TRUE(status.ok()) << status.ToString();
    return ParseJson(json);
}

std::set<std::string> Keys(const Json::Value& object) {
    std::set<std::string> keys;
    for (const auto& name : object.getMemberNames()) keys.insert(name);
    return keys;
}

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
        h->set_uptime_seconds(42);
        cases.push_back({"health serving", std::move(h),
                         R"({"status":"SERVING","version":"1.0.0","uptimeSeconds":"42"})"});
    }
    cases.push_back({"health default", std::make_unique<HealthCheckResponse>(),
                     R"({"status":"UNKNOWN","version":"","uptimeSeconds":"0"})"});
    cases.push_back(
        {"empty snapshot", std::make_unique<TelemetrySnapshot>(),
         R"({"gpus":[],"storageDevices":[],"networkAdapters":[],"topProcesses":[],"dataSources":{}})"});
    cases.push_back({"empty decision list", std::make_unique<ListDecisionRecordsResponse>(),
                     R"({"earlyWarnings":[],"alarms":[]})"});
    cases.push_back({"inventory answer without current inventory",
                     std::make_unique<GetHardwareInventoryResponse>(), R"({"historicalSnapshots":[]})"});
    cases.push_back({"empty inventory", std::make_unique<HardwareInventory>(), R"({"components":[]})"});
    {
        auto r = std::make_unique<GetCpuProcessesResponse>();
        r->set_timestamp_ms(1700000000123);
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string json;
        ASSERT_TRUE(proto::MessageToJson(*c.message, &json).ok());
        EXPECT_EQ(json, c.json);
    }
}

TEST(ProtoJsonTest, DefaultCpuSectionPrintsEveryField) {
    TelemetrySnapshot snapshot;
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
    EXPECT_TRUE(cpu["coreUsages"].isArray());
    EXPECT_EQ(cpu["coreUsages"].size(), 0u);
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
                                            "temperatureHistory"};
    ASSERT_EQ(expected.size(), 96u);

    const Json::Value json = PrintAndParse(StorageTelemetry());
    EXPECT_EQ(Keys(json), expected);
    for (const char* list :
         {"temperatureSensors", "temperatureSensorNames", "smartAttributes", "temperatureHistory"}) {
        EXPECT_TRUE(json[list].isArray()) << list;
        EXPECT_EQ(json[list].size(), 0u) << list;
    }
    // 64-bit counters print as strings, 32-bit ones and doubles as numbers.
    EXPECT_EQ(json["totalGb"], Json::Value("0"));
    EXPECT_EQ(json["dataUnitsRead"], Json::Value("0"));
    EXPECT_TRUE(json["powerOnHours"].isIntegral());
    EXPECT_TRUE(json["temperatureCelsius"].isNumeric());
}

TEST(ProtoJsonTest, SixtyFourBitIntegersPrintAsDecimalStrings) {
    RamTelemetry ram;
    ram.set_paged_pool_mb(-5);
    ram.set_total_mb(UINT64_MAX);
    ram.set_module_count(-2);
    Json::Value json = PrintAndParse(ram);
    EXPECT_EQ(json["availableMb"], Json::Value("0"));
    EXPECT_EQ(json["pagedPoolMb"], Json::Value("-5"));
    EXPECT_EQ(json["totalMb"], Json::Value("18446744073709551615"));
    EXPECT_TRUE(json["moduleCount"].isInt());
    EXPECT_EQ(json["moduleCount"].asInt(), -2);

    SmartAttribute attribute;
    attribute.set_id(5);
    attribute.set_raw_value(123456789012345ULL);
    json = PrintAndParse(attribute);
    EXPECT_EQ(json["rawValue"], Json::Value("123456789012345"));
    EXPECT_TRUE(json["id"].isIntegral());
    EXPECT_TRUE(json["currentValue"].isIntegral());
    EXPECT_TRUE(json["worstValue"].isIntegral());
    EXPECT_TRUE(json["threshold"].isIntegral());

    DecisionRecord record;
    json = PrintAndParse(record);
    EXPECT_EQ(json["firstDetectedMs"], Json::Value("0"));
    EXPECT_EQ(json["lastUpdatedMs"], Json::Value("0"));
}

TEST(ProtoJsonTest, MotherboardWithoutOptionalSectionsPrintsListsAndDefaults) {
    const Json::Value json = PrintAndParse(MotherboardTelemetry());
    EXPECT_FALSE(json.isMember("rgbStatus"));
    EXPECT_FALSE(json.isMember("msiFeatures"));
    for (const char* list : {"systemFans", "enhancedFans", "vrmSensors", "voltageSensors", "controlSensors",
                             "clockSensors", "dataSensors", "loadSensors", "batteries", "fanCapabilities"}) {
        EXPECT_TRUE(json[list].isArray()) << list;
        EXPECT_EQ(json[list].size(), 0u) << list;
    }
    EXPECT_EQ(json["superioChip"], Json::Value(""));
    EXPECT_EQ(json["chipsetTemperatureCelsius"].asDouble(), 0.0);
    EXPECT_EQ(json.size(), 33u - 2u);
}

TEST(ProtoJsonTest, TimestampAndNonFiniteNumbers) {
    TelemetrySnapshot snapshot;
    snapshot.mutable_timestamp()->set_seconds(1700000000);
    snapshot.mutable_timestamp()->set_nanos(5000000);
    auto* cpu = snapshot.mutable_cpu();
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
    std::string json = "stale text";
    ASSERT_TRUE(proto::MessageToJson(ListDecisionRecordsResponse(), &json).ok());
    EXPECT_EQ(json, R"({"earlyWarnings":[],"alarms":[]})");
}

// Text that slipped past the UTF-8 repair upstream must still leave a parseable document.
TEST(ProtoJsonTest, InvalidUtf8InTextStillGivesValidJson) {
    HardwareComponent component;
    component.set_model("GPU \xff\xfe \"quoted\"\n\x01");
    (*component.mutable_properties())["driver_status"] = std::string("\xc3", 1);
    std::string json;
    ASSERT_TRUE(proto::MessageToJson(component, &json).ok());
    EXPECT_TRUE(google::protobuf::internal::IsStructurallyValidUTF8(json));
    const Json::Value parsed = ParseJson(json);
    EXPECT_NE(parsed["model"].asString().find("\"quoted\"\n\x01"), std::string::npos);
    EXPECT_TRUE(parsed["properties"].isMember("driver_status"));
}

}  // namespace
}  // namespace korvalis
