/*
 * Checks the smartctl pipeline in three layers. ParseSmartctlJson turns fixture and inline JSON
 * into SmartData. InterpretRun decides from an exit status, the timeout and truncation flags and
 * the output text whether a run succeeded. SmartMonitor drives a fake runner through discovery,
 * per-device queries and volume lookups. Fixtures are read from disk and parsed with jsoncpp
 * before reaching the parser, so a missing fixture shows up as a parse failure. The last group
 * runs real shell scripts in a temporary directory through the platform runner to check deadlines,
 * output caps, argument passing without a shell and the executable trust check.
 */
#include "Core/hardware-monitoring/inventory/smart_monitor.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/inventory/hardware_info.h"
#include "Core/hardware-monitoring/inventory/storage_info.h"
#include "platform/fake/fake_smartctl_runner.h"
#include "platform/files.h"

namespace korvalis::hardware {
namespace {

// Built from a compile-time fixtures directory; the trailing slash lets Fixture append bare file
// names.
const std::string kSmartctl = std::string(KORVALIS_FIXTURES_DIR) + "/inventory/smartctl/";

// Returns the empty string when the file cannot be read, so a missing fixture surfaces as a failed
// expectation in Parse rather than as an exception.
std::string Fixture(const std::string& name) {
    return platform::ReadFileBounded(kSmartctl + name).value_or("");
}

// Uses a fresh jsoncpp reader each time. A parse failure is recorded as a non-fatal expectation
// carrying the reader's messages, and a null value is returned, so the calling test keeps running
// and fails on its own checks.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
    return v;
}

TEST(SmartctlJson, AtaSolidStateDrive) {
    const SmartData s = SmartMonitor::ParseSmartctlJson(Parse(Fixture("ata_ssd.json")));
    EXPECT_EQ(s.device_name, "/dev/sda");
    EXPECT_EQ(s.model_family, "Samsung based SSDs");
    EXPECT_EQ(s.model, "Samsung SSD 860 EVO 1TB");
    EXPECT_EQ(s.serial_number, "S3Z9NB0K123456A");
    EXPECT_EQ(s.firmware_version, "RVT04B6Q");
    EXPECT_EQ(s.capacity_bytes, 1000204886016u);
    EXPECT_EQ(s.logical_block_size, 512u);
    EXPECT_EQ(s.rotation_rate_rpm, 0);
    EXPECT_EQ(s.form_factor, "2.5 inches");
    EXPECT_TRUE(s.smart_supported);
    EXPECT_TRUE(s.smart_passed);
    EXPECT_FALSE(s.is_nvme);
    // Attribute 194 packs current, minimum and maximum into its raw value.
    EXPECT_EQ(s.temperature_celsius, 35);
    EXPECT_EQ(s.min_temperature, 20);
    EXPECT_EQ(s.max_temperature, 58);
    EXPECT_EQ(s.power_on_hours, 12345);
    EXPECT_EQ(s.power_cycles, 1500u);
    EXPECT_EQ(s.crc_errors, 2u);  // low 32 bits of 4294967298
    EXPECT_EQ(s.total_lbas_written, 60129542144u);
    // Each object in ata_smart_attributes.table becomes one attribute in table order, so the
    // indexes here follow the fixture.
    ASSERT_EQ(s.attributes.size(), 8u);
    EXPECT_EQ(s.attributes[0].name, "Reallocated_Sector_Ct");
    EXPECT_EQ(s.attributes[0].status, "OK");
    EXPECT_EQ(s.attributes[0].threshold, 10u);
    // For a non-NVMe drive the power state comes from ata_sct_status.device_state.string.
    EXPECT_EQ(s.current_power_state, "Active");
    EXPECT_TRUE(s.temperature_history.empty());  // the history table holds plain numbers
    EXPECT_EQ(s.background_scan_status, "Not supported");
    EXPECT_EQ(s.seek_error_rate, 100u);
}

TEST(SmartctlJson, NvmeDrive) {
    // The health log is read only because the fixture marks the device as NVMe; the ATA attribute
    // list stays empty.
    const SmartData s = SmartMonitor::ParseSmartctlJson(Parse(Fixture("nvme.json")));
    EXPECT_TRUE(s.is_nvme);
    EXPECT_TRUE(s.smart_supported);
    EXPECT_TRUE(s.smart_passed);
    EXPECT_EQ(s.model, "WDC WDS100T2B0C-00PXH0");
    EXPECT_EQ(s.critical_warning, 0);
    EXPECT_EQ(s.available_spare_percent, 100);
    EXPECT_EQ(s.available_spare_threshold, 10);
    EXPECT_EQ(s.percentage_used, 3);
    EXPECT_EQ(s.data_units_read, 21187392u);
    EXPECT_EQ(s.data_units_written, 33087125u);
    EXPECT_EQ(s.host_write_commands, 389230455u);
    EXPECT_EQ(s.power_on_hours, 5311);
    EXPECT_EQ(s.unsafe_shutdowns, 67u);
    EXPECT_EQ(s.warning_temperature_minutes, 2u);
    EXPECT_EQ(s.temperature_celsius, 41);
    // Data units written divided by host writes in thousands: 33087125 / (389230455 / 1000) is
    // about 85, inside the accepted range below 100.
    EXPECT_NEAR(s.write_amplification, 33087125.0 / 389230.455, 1e-9);
    EXPECT_TRUE(s.attributes.empty());
}

TEST(SmartctlJson, FailingDisk) {
    const std::string text = Fixture("failing_hdd.json");
    // The failing fixture goes through InterpretRun first, with exit status 88 = 64 + 16 + 8 and
    // none of bits 0 to 2 set; the JSON it returns is what ParseSmartctlJson reads.
    const SmartctlResult run = SmartMonitor::InterpretRun(88, false, false, text, "");
    ASSERT_TRUE(run.success) << run.error;  // bits 3, 4 and 6 describe the disk, they are not errors
    const SmartData s = SmartMonitor::ParseSmartctlJson(run.output);
    EXPECT_TRUE(s.smart_supported);
    // smart_status.passed is false here; its being a boolean at all is what sets smart_supported.
    EXPECT_FALSE(s.smart_passed);
    EXPECT_EQ(s.model, "ST2000DM001-1CH164");
    EXPECT_EQ(s.rotation_rate_rpm, 7200);
    EXPECT_EQ(s.seek_error_rate, 71u);  // normalised value, not the raw one
    EXPECT_EQ(s.command_timeouts, 131074u);
    EXPECT_EQ(s.pending_sectors, 128u);
    EXPECT_EQ(s.uncorrectable_errors, 1324u);
    EXPECT_EQ(s.reallocated_sectors, 77u);  // the element with id 261 counts as attribute 5
    EXPECT_EQ(s.temperature_celsius, 45);
    EXPECT_EQ(s.max_temperature, 60);  // (value - worst) + current without a lifetime maximum
    ASSERT_EQ(s.attributes.size(), 11u);
    // Status follows when_failed: failing_now gives Critical, in_the_past gives Warning, and any
    // other text gives OK.
    EXPECT_EQ(s.attributes[1].status, "Critical");
    EXPECT_EQ(s.attributes[4].status, "Warning");
    EXPECT_EQ(s.attributes[8].status, "Unknown");  // no "when_failed" member
    EXPECT_EQ(s.attributes[10].id, 5);

    // ApplySmartData copies the parsed result into the inventory record, where a failed verdict
    // must surface as Critical.
    DiskInfo disk;
    ApplySmartData(disk, s);
    EXPECT_EQ(disk.smart_status, "Critical");
    EXPECT_EQ(disk.model, "ST2000DM001-1CH164");
    EXPECT_EQ(disk.rotation_rate_rpm, 7200u);
    EXPECT_EQ(disk.smart_attributes.size(), 11u);
}

TEST(SmartctlJson, MalformedMembersAreSkippedNotThrown) {
    // Each member has the wrong JSON type for its field, or an out-of-range value. The parse must
    // not throw and must leave such fields at their defaults.
    const Json::Value v = Parse(R"({
        "model_name": {"a": 1}, "serial_number": 12345, "temperature": "hot",
        "smart_status": {"passed": "yes"}, "user_capacity": [1], "power_on_time": {"hours": -5},
        "device": "sda", "smartctl": {"messages": "x"},
        "nvme_smart_health_information_log": [1, 2],
        "ata_smart_attributes": {"table": [5, {"id": -3, "raw": "x"}, {"id": 194, "raw": {"value": 150}}]},
        "ata_sct_temperature_history": {"table": [{"interval": 1, "temperature": {"current": 30}, "minutes_valid": 2}, 7]},
        "ata_device_statistics": {"pages": [{"name": "Solid State Device Statistics", "table": [{"name": "Write Amplification", "value": 1.5}]}]}
    })");
    SmartData s;
    ASSERT_NO_THROW(s = SmartMonitor::ParseSmartctlJson(v));
    EXPECT_EQ(s.model, "");
    // A number is accepted where text is expected and converted to its decimal form.
    EXPECT_EQ(s.serial_number, "12345");
    EXPECT_FALSE(s.smart_supported);
    EXPECT_EQ(s.capacity_bytes, 0u);
    EXPECT_EQ(s.power_on_hours, 0);
    // Of the three table entries, the bare 5 is skipped as a non-object. The other two are kept
    // even though their id or raw value is unusable.
    ASSERT_EQ(s.attributes.size(), 2u);
    // -3 is not unsigned, so the id keeps its default of 0.
    EXPECT_EQ(s.attributes[0].id, 0);
    EXPECT_EQ(s.temperature_celsius, 130.0);  // raw 150 clamped
    // The trailing 7 in the history table is not an object and is dropped.
    ASSERT_EQ(s.temperature_history.size(), 1u);
    EXPECT_EQ(s.temperature_history[0].temperature_celsius, 30);
    // Found under the exact entry name Write Amplification in the device statistics pages.
    EXPECT_EQ(s.write_amplification, 1.5);
    // A non-object root returns a default SmartData at once.
    EXPECT_EQ(SmartMonitor::ParseSmartctlJson(Parse("[1, 2]")).model, "");
}

TEST(SmartctlJson, HealthAndWearRules) {
    auto parse = [](const std::string& json) { return SmartMonitor::ParseSmartctlJson(Parse(json)); };
    // A boolean smart_status.passed marks SMART as supported even when it is false.
    EXPECT_TRUE(parse(R"({"smart_status": {"passed": false}})").smart_supported);
    // With NVMe protocol and no smart_status, support falls back to the health log being present,
    // and passing means critical_warning is 0.
    const auto ok = parse(
        R"({"device": {"protocol": "NVMe"}, "nvme_smart_health_information_log": {"critical_warning": 0}})");
    EXPECT_TRUE(ok.smart_supported && ok.smart_passed);
    const auto warn = parse(
        R"({"device": {"protocol": "NVMe"}, "nvme_smart_health_information_log": {"critical_warning": 4}})");
    EXPECT_TRUE(warn.smart_supported);
    EXPECT_FALSE(warn.smart_passed);
    // 2000 / (1000000 / 1000) = 2.0, inside the accepted open range from 0 to 100.
    EXPECT_EQ(
        parse(
            R"({"device": {"type": "nvme"}, "nvme_smart_health_information_log": {"data_units_written": 2000, "host_writes": 1000000}})")
            .write_amplification,
        2.0);
    // Fewer than 1000 host writes: computed in floating point, the quotient 4000 is discarded.
    EXPECT_EQ(
        parse(
            R"({"device": {"type": "nvme"}, "nvme_smart_health_information_log": {"data_units_written": 2000, "host_writes": 500}})")
            .write_amplification,
        0.0);
    // A vendor-specific factor overrides any value computed from device statistics or the NVMe
    // log.
    EXPECT_EQ(
        parse(R"({"vendor_specific": {"samsung": {"write_amplification_factor": 1.2}}})").write_amplification,
        1.2);
    // 25 blocks from cache out of 100 sent gives a 25 percent hit rate.
    EXPECT_EQ(
        parse(
            R"({"scsi_cache_statistics": {"cache_statistics": {"Blocks read from cache": 25, "Blocks sent to initiator": 100}}})")
            .cache_hit_rate,
        25.0);
    // A support message in smartctl.messages is enough to mark SMART as supported.
    EXPECT_TRUE(
        parse(
            R"({"smartctl": {"messages": [{"string": "SMART support is: Available - device has SMART capability."}]}})")
            .smart_supported);
    struct Temp {
        std::uint64_t raw;
        int value, worst;
        double now, min, max;
    };
    // Cases: a plain raw 40; a packed raw 40 + 15*256 + 58*65536 = 3804968, above 200 so it is
    // unpacked into 40, 15 and 58; raw 45 with value 55 and worst 40, giving max (55 - 40) + 45 =
    // 60; raw 150, clamped to 130.
    for (const Temp& t : {Temp{40, 0, 0, 40, 0, 0}, Temp{40 | (15 << 8) | (58 << 16), 0, 0, 40, 15, 58},
                          Temp{45, 55, 40, 45, 0, 60}, Temp{150, 0, 0, 130, 0, 0}}) {
        // Builds a one-attribute table for id 194 with the case's value, worst and raw.
        const auto s = parse(R"({"ata_smart_attributes": {"table": [{"id": 194, "value": )" +
                             std::to_string(t.value) + ", \"worst\": " + std::to_string(t.worst) +
                             R"(, "raw": {"value": )" + std::to_string(t.raw) + "}}]}}");
        EXPECT_EQ(s.temperature_celsius, t.now) << t.raw;
        EXPECT_EQ(s.min_temperature, t.min) << t.raw;
        EXPECT_EQ(s.max_temperature, t.max) << t.raw;
    }
    // Attribute 7 reports its normalised value of 100, not the large raw counter.
    EXPECT_EQ(
        parse(
            R"({"ata_smart_attributes": {"table": [{"id": 7, "value": 100, "raw": {"value": 98765432109}}]}})")
            .seek_error_rate,
        100u);
    // nvme_detected_from_text short-circuits parsing: every other member is ignored, and the model
    // falls back to NVMe SSD.
    const auto stub = parse(R"({"nvme_detected_from_text": true, "device": {"name": "/dev/nvme0"}})");
    EXPECT_TRUE(stub.is_nvme && stub.smart_supported && stub.smart_passed);
    EXPECT_EQ(stub.model, "NVMe SSD");
    EXPECT_EQ(stub.device_name, "/dev/nvme0");
}

// The drive's own temperature marks: of each kind the first plausible one, 0 where there is none.
TEST(SmartctlJson, DriveTemperatureMarks) {
    struct Case {
        const char* name;
        std::string json;
        std::int32_t warning, critical;
    };
    // Each case gives the expected warning and critical marks. Fixtures cover real reply layouts;
    // inline JSON covers source order, the range bounds and wrong types.
    const std::vector<Case> cases = {
        {"NVMe WCTEMP/CCTEMP", Fixture("nvme_thresholds.json"), 82, 85},
        {"NVMe without", Fixture("nvme.json"), 0, 0},
        {"ATA SCT, one figure for both", Fixture("ata_ssd.json"), 70, 70},
        {"SAS trip", Fixture("scsi_sas_hdd.json"), 0, 68},
        {"SCSI trip where older smartctl puts it", R"({"temperature": {"current": 30, "drive_trip": 60}})", 0,
         60},
        {"ATA SCT",
         R"({"ata_sct_temperature_history": {"temperature":
             {"op_limit_min": 0, "op_limit_max": 60, "limit_min": -40, "limit_max": 70}}})",
         60, 70},
        {"NVMe marks only in temperature",
         R"({"temperature": {"op_limit_max": 75, "critical_limit_max": 80}})", 75, 80},
        {"zero or garbage falls through to the next source",
         R"({"nvme_composite_temperature_threshold": {"warning": 0, "critical": 65535},
             "temperature": {"op_limit_max": 75, "critical_limit_max": 80}})",
         75, 80},
        {"zero, negative", R"({"nvme_composite_temperature_threshold": {"warning": 0, "critical": -5}})", 0,
         0},
        {"above 150", R"({"nvme_composite_temperature_threshold": {"warning": 151, "critical": 255}})", 0, 0},
        {"150 is still a mark",
         R"({"nvme_composite_temperature_threshold": {"warning": 140, "critical": 150}})", 140, 150},
        {"not numbers", R"({"nvme_composite_temperature_threshold": {"warning": "70", "critical": true}})", 0,
         0},
        {"wrong shapes",
         R"({"nvme_composite_temperature_threshold": [70, 80], "ata_sct_temperature_history": {"temperature": 7},
             "temperature": 45, "scsi_temperature": null})",
         0, 0},
    };
    // SCOPED_TRACE labels any failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SmartData s = SmartMonitor::ParseSmartctlJson(Parse(c.json));
        EXPECT_EQ(s.temperature_warning_threshold, c.warning);
        EXPECT_EQ(s.temperature_critical_threshold, c.critical);
    }
}

TEST(SmartctlRun, ExitStatusAndOutputRules) {
    struct Case {
        int exit;
        std::string output;
        bool success;
        std::string error_prefix;
    };
    // A reply template whose smartctl.exit_status json() fills in, so the embedded status can
    // match the process status in each case.
    const std::string ok = R"({"smartctl": {"exit_status": %d}, "model_name": "X"})";
    auto json = [&](int status) {
        std::string s = ok;
        s.replace(s.find("%d"), 2, std::to_string(status));
        return s;
    };
    // Only statuses with bit 0, 1 or 2 set fail here; 36 = 32 + 4 and 100 = 64 + 32 + 4 succeed.
    // Non-JSON text succeeds with status 0 but not with an error status, and empty output fails
    // even with status 0.
    const std::vector<Case> cases = {
        {0, json(0), true, ""},
        {4, json(4), true, ""},
        {8, json(8), true, ""},
        {16, json(16), true, ""},
        {36, json(36), true, ""},
        {64, json(64), true, ""},
        {100, json(100), true, ""},
        {1, json(1), false, "smartctl returned error status: 1"},
        {2, json(2), false, "smartctl returned error status: 2"},
        {3, json(3), false, "smartctl returned error status: 3"},
        {0, R"({"model_name": "no smartctl member"})", true, ""},
        {2, R"({"model_name": "no smartctl member"})", false, "smartctl returned error status: 2"},
        {0, R"({"smartctl": {"exit_status": "x"}})", true, ""},
        {0, "\n\n  {\"smartctl\": {\"exit_status\": 0}}", true, ""},
        {0, "plain text reply", true, ""},
        {2, "plain text reply", false, "Output is not JSON format"},
        {0, "", false, "Output is not JSON format"},
        {0, "{ broken", false, "Failed to parse JSON: "},
        // Nesting past the reader's depth limit (found by fuzzing: the reader throws).
        {0, "{\"version\":" + std::string(2000, '['), false, "Failed to parse JSON: "},
    };
    for (const auto& c : cases) {
        const auto r = SmartMonitor::InterpretRun(c.exit, false, false, c.output, "");
        EXPECT_EQ(r.success, c.success) << c.exit << " " << c.output;
        // rfind at position 0 checks that the error starts with the expected prefix; an empty
        // prefix accepts any error text.
        EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u) << r.error;
    }
    // Non-JSON output is kept as a raw_output member rather than dropped.
    EXPECT_EQ(SmartMonitor::InterpretRun(0, false, false, "plain", "").output["raw_output"].asString(),
              "plain");
    // The timeout and size flags win over a clean JSON reply, and a failed start reports the
    // runner's error text.
    EXPECT_EQ(SmartMonitor::InterpretRun(-1, true, false, json(0), "").error, "smartctl timed out");
    EXPECT_EQ(SmartMonitor::InterpretRun(0, false, true, json(0), "").error, "smartctl output too large");
    EXPECT_EQ(SmartMonitor::InterpretRun(-1, false, false, "", "No such file").error,
              "Failed to execute smartctl: No such file");
}

// Test rig: a fake runner with one existing, trusted smartctl path that answers the scan probe,
// plus the disk name the volume resolver returns.
struct Monitor {
    std::shared_ptr<platform::FakeSmartctlRunner> runner = std::make_shared<platform::FakeSmartctlRunner>();
    std::string disk = "sda";

    Monitor() {
        runner->existing = {"/usr/sbin/smartctl"};
        runner->trusted = {"/usr/sbin/smartctl"};
        runner->Reply("--scan --json", 0, Fixture("scan.json"));
    }
    std::unique_ptr<SmartMonitor> Make() {
        // The resolver lambda captures this, so the Monitor must outlive the SmartMonitor, and
        // changing disk after Make still changes what later lookups see.
        return std::make_unique<SmartMonitor>(runner, [this](const std::string&) { return disk; });
    }
};

TEST(SmartMonitorFind, OnlyTrustedCandidatesThatAnswer) {
    {
        Monitor m;
        // Present but not in the trusted set, so construction must neither choose nor run it.
        m.runner->existing.insert("/opt/korvalis/external/smartctl");  // present, not trusted
        auto mon = m.Make();
        EXPECT_TRUE(mon->smartctl_available);
        EXPECT_EQ(mon->smartctl_path, "/usr/sbin/smartctl");
        // Construction runs only the scan probe, against the single trusted path.
        ASSERT_EQ(m.runner->calls.size(), 1u);
        EXPECT_EQ(m.runner->calls[0], "/usr/sbin/smartctl --scan --json");
    }
    {
        Monitor m;
        m.runner->existing.clear();
        auto mon = m.Make();
        EXPECT_FALSE(mon->smartctl_available);
        EXPECT_EQ(mon->last_error, "No working smartctl found");
        // With no path chosen, RunSmartctl fails before touching the runner.
        EXPECT_EQ(mon->RunSmartctl({"-a"}).error, "smartctl path not set");
        EXPECT_TRUE(m.runner->calls.empty());
    }
    {
        Monitor m;
        // A scan probe that exits with status 1 rejects the only candidate.
        m.runner->Reply("--scan --json", 1, "");
        auto mon = m.Make();
        EXPECT_FALSE(mon->smartctl_available);
    }
}

TEST(SmartMonitorQuery, BridgeTypesForScsiNames) {
    Monitor m;
    m.runner->Reply("-a -j -d sat /dev/sda", 0, Fixture("ata_ssd.json"));
    auto mon = m.Make();
    // Discards the construction-time scan so only the query's own calls are compared.
    m.runner->calls.clear();
    const SmartData s = mon->QueryDevice("/dev/sda");
    EXPECT_EQ(s.model, "Samsung SSD 860 EVO 1TB");
    // The order tried is plain, then -i, then NVMe with both forms, then two bridge types; the
    // list ends at sat, the first attempt the fake answers.
    const std::vector<std::string> expected = {"/usr/sbin/smartctl -a -j /dev/sda",
                                               "/usr/sbin/smartctl -i -j /dev/sda",
                                               "/usr/sbin/smartctl -a -j -d nvme /dev/sda",
                                               "/usr/sbin/smartctl -i -j -d nvme /dev/sda",
                                               "/usr/sbin/smartctl -a -j -d sntjmicron /dev/sda",
                                               "/usr/sbin/smartctl -a -j -d sat /dev/sda"};
    EXPECT_EQ(m.runner->calls, expected);

    m.runner->calls.clear();
    // A virtual disk name gets only two attempts, and the result keeps the device name with SMART
    // unsupported.
    const SmartData none = mon->QueryDevice("/dev/vda");
    EXPECT_EQ(none.device_name, "/dev/vda");
    EXPECT_FALSE(none.smart_supported);
    EXPECT_EQ(m.runner->calls.size(), 2u);
}

TEST(SmartMonitorQuery, NvmeFallbacks) {
    {
        Monitor m;
        m.runner->Reply(
            "/dev/nvme0n1 -d nvme -j", 0,
            R"({"smartctl": {"exit_status": 0}, "device": {"name": "/dev/nvme0n1", "type": "nvme"},
                            "model_name": "Fast Disk 1TB"})");
        auto mon = m.Make();
        const SmartData s = mon->QueryDevice("/dev/nvme0n1");
        EXPECT_TRUE(s.is_nvme);
        EXPECT_EQ(s.model, "Fast Disk 1TB");  // the real model is kept, not replaced by a placeholder
    }
    {
        Monitor m;
        m.runner->Reply(
            "-j /dev/nvme0n1", 0,
            R"({"smartctl": {"exit_status": 0}, "device": {"name": "/dev/nvme0n1", "protocol": "NVMe"}})");
        auto mon = m.Make();
        // With NVMe protocol but no model_name, the placeholder model is filled in.
        EXPECT_EQ(mon->QueryDevice("/dev/nvme0n1").model, "NVMe SSD");
    }
    struct Text {
        std::string file;
        std::string model;
    };
    // Plain-text replies to -a, with LF and with CRLF line ends, must both yield the model, and
    // the CRLF one must come out without a trailing carriage return.
    for (const Text& t : {Text{"nvme_text.txt", "WDC WDS100T2B0C-00PXH0"},
                          Text{"nvme_text_crlf.txt", "Samsung SSD 980 PRO 1TB"}}) {
        Monitor m;
        m.runner->Reply("-a /dev/nvme0n1", 0, Fixture(t.file));
        auto mon = m.Make();
        const SmartData s = mon->QueryDevice("/dev/nvme0n1");
        EXPECT_TRUE(s.is_nvme);
        EXPECT_TRUE(s.smart_supported);
        EXPECT_EQ(s.model, t.model);
        EXPECT_EQ(s.device_name, "/dev/nvme0n1");
    }
    {
        Monitor m;
        // A Model Number line with no line end after it is not taken, so the placeholder model is
        // reported.
        m.runner->Reply("-a /dev/nvme0n1", 0, "header line\nModel Number:   No Line End");
        auto mon = m.Make();
        EXPECT_EQ(mon->QueryDevice("/dev/nvme0n1").model, "NVMe SSD");
    }
}

TEST(SmartMonitorGet, CandidatesAndNames) {
    {
        Monitor m;
        // An empty disk name from the resolver means no smartctl call at all.
        m.disk = "";
        auto mon = m.Make();
        m.runner->calls.clear();
        const SmartData s = mon->GetSmartData("/");
        EXPECT_EQ(s.device_name, "/");
        EXPECT_TRUE(m.runner->calls.empty());
    }
    {
        Monitor m;
        m.disk = "nvme0n1";
        // The namespace answers with a model only; the controller has the health data.
        m.runner->Reply("-a -j /dev/nvme0n1", 0,
                        R"({"smartctl": {"exit_status": 0}, "model_name": "Namespace Only"})");
        // The controller name is the namespace name without its n1 suffix; its full health data
        // replaces the namespace's model-only answer.
        m.runner->Reply("-a -j /dev/nvme0", 0, Fixture("nvme.json"));
        auto mon = m.Make();
        const SmartData s = mon->GetSmartData("/");
        EXPECT_TRUE(s.smart_supported);
        EXPECT_EQ(s.model, "WDC WDS100T2B0C-00PXH0");
        EXPECT_EQ(s.device_name, "/");  // "/dev/..." names become the volume asked for
    }
    {
        Monitor m;
        m.disk = "nvme0n1";
        m.runner->Reply("-a -j /dev/nvme0n1", 0,
                        R"({"smartctl": {"exit_status": 0}, "model_name": "Namespace Only"})");
        auto mon = m.Make();
        const SmartData s = mon->GetSmartData("/");
        // With no controller reply, the namespace answer is returned as is, still without SMART
        // support.
        EXPECT_FALSE(s.smart_supported);
        EXPECT_EQ(s.model, "Namespace Only");  // the provisional result survives
    }
}

// Runs of a real child process: deadline, size cap, exit statuses, no shell.
class SmartctlChild : public ::testing::Test {
  protected:
    // mkdtemp creates a unique directory for each test, so scripts and the x marker file never
    // collide between runs.
    void SetUp() override {
        char tmpl[] = "/tmp/korvalis-smartctl-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The error_code overload keeps cleanup from throwing during teardown.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Writes a /bin/sh script. The ofstream temporary is flushed and closed at the end of its
    // statement, before chmod sets the mode.
    std::string Script(const std::string& name, const std::string& body, unsigned mode = 0755) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST_F(SmartctlChild, HangingChildIsKilledAtTheDeadline) {
    // 300 ms deadline with the default output cap.
    auto runner = platform::MakeSmartctlRunner(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    // exec replaces the shell with sleep, so the started process itself is the one that hangs for
    // 30 s.
    const auto run = runner->Run(Script("hang", "exec sleep 30"), {});
    // Far below the 30 s sleep, so the child must have been killed rather than waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(
        SmartMonitor::InterpretRun(run.exit_status, run.timed_out, run.truncated, run.output, "").success);
}

TEST_F(SmartctlChild, HugeOutputIsCappedAndRejected) {
    // 10 s deadline and a 4 MiB output cap.
    auto runner = platform::MakeSmartctlRunner(std::chrono::milliseconds(10000), 4 * 1024 * 1024);
    // Writes 52428800 bytes (50 MiB) of x, far past the cap.
    const auto run = runner->Run(Script("big", "head -c 52428800 /dev/zero | tr '\\000' x"), {});
    EXPECT_TRUE(run.truncated);
    EXPECT_LE(run.output.size(), 4u * 1024 * 1024);
    EXPECT_EQ(SmartMonitor::InterpretRun(run.exit_status, run.timed_out, run.truncated, run.output, "").error,
              "smartctl output too large");
}

TEST_F(SmartctlChild, ExitStatusesAndArguments) {
    auto runner = platform::MakeSmartctlRunner(std::chrono::milliseconds(10000));
    // The script prints its first argument as exit_status and its second as model_name, then exits
    // with the first.
    const std::string script = Script(
        "echo",
        "printf '{\"smartctl\": {\"exit_status\": %s}, \"model_name\": \"%s\"}' \"$1\" \"$2\"; exit \"$1\"");
    for (int status : {0, 4, 8, 64}) {
        // The second argument holds a space, a semicolon and a command substitution that a shell
        // would run.
        const auto run = runner->Run(script, {std::to_string(status), "a b; $(touch x)"});
        EXPECT_EQ(run.exit_status, status);
        const auto r =
            SmartMonitor::InterpretRun(run.exit_status, run.timed_out, run.truncated, run.output, run.error);
        ASSERT_TRUE(r.success) << status << " " << r.error;
        EXPECT_EQ(r.output["model_name"].asString(), "a b; $(touch x)");  // passed as one argument, no shell
    }
    // No file x means the substitution was never executed.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
    const auto fail = runner->Run(script, {"2", "m"});
    EXPECT_FALSE(SmartMonitor::InterpretRun(fail.exit_status, false, false, fail.output, "").success);
    const auto text = runner->Run(Script("text", "echo 'not json'; exit 0"), {});
    EXPECT_TRUE(SmartMonitor::InterpretRun(text.exit_status, false, false, text.output, "").success);
    // A missing executable must not look like a clean run: either it never starts or its status is
    // non-zero.
    const auto missing = runner->Run(dir_ + "/missing", {});
    EXPECT_FALSE(missing.started && missing.exit_status == 0);
}

TEST_F(SmartctlChild, TrustRequiresRootOwnershipAndNoForeignWrites) {
    std::string why;
    // A relative name is refused, with a reason that names the absolute-path rule.
    EXPECT_FALSE(platform::IsTrustedExecutable("smartctl", &why));
    EXPECT_NE(why.find("not an absolute path"), std::string::npos);
    EXPECT_FALSE(platform::IsTrustedExecutable(dir_ + "/missing", &why));
    // A 0777 script is writable by group and others, which the trust check must reject.
    const std::string loose = Script("loose", "exit 0", 0777);
    ::chmod(loose.c_str(), 0777);
    EXPECT_FALSE(platform::IsTrustedExecutable(loose, &why));
    struct stat st {};
    // /bin/sh is expected to pass only where it is root-owned and not group- or other-writable, so
    // the test holds on hosts set up differently.
    if (::stat("/bin/sh", &st) == 0 && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH))) {
        EXPECT_TRUE(platform::IsTrustedExecutable("/bin/sh", &why)) << why;
    }
    // A directory is refused even though it exists.
    EXPECT_FALSE(platform::IsTrustedExecutable("/tmp", &why));
}

}  // namespace
}  // namespace korvalis::hardware
