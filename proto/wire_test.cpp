// Binary encoding of the telemetry messages: golden bytes, field order on the wire, unknown
// fields, UTF-8 checks and a full round trip through both the binary and the JSON form.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "hardware_service.pb.h"
#include "proto/proto_json.h"
#include "telemetry.pb.h"

namespace korvalis {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Builds a byte string from integer values, casting each to char so values from 0x80 to 0xff
// become raw bytes. Zero bytes stay in the result, so Bytes({0x12, 0x00}) has length two.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

// Renders each byte as two lowercase hex digits and a space, so a failed EXPECT_EQ shows a
// readable byte dump. The loop reads unsigned char so high bytes index the table correctly: 0xb0
// gives "b0 ". Empty input gives an empty string.
std::string Hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        out.push_back(' ');
    }
    return out;
}

// Field numbers of the top-level fields of an encoded message, in wire order.
std::vector<int> WireFieldNumbers(const std::string& encoded) {
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()),
                                              static_cast<int>(encoded.size()));
    std::vector<int> numbers;
    // ReadTag returns 0 at the end of the buffer, which ends the loop.
    while (uint32_t tag = in.ReadTag()) {
        // A field that occurs several times on the wire is listed once per occurrence, so callers
        // collapse adjacent repeats themselves.
        numbers.push_back(
            static_cast<int>(google::protobuf::internal::WireFormatLite::GetTagFieldNumber(tag)));
        // SkipField moves past the value so the next tag can be read. If it fails, the numbers
        // read so far are returned.
        if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) break;
    }
    return numbers;
}

// Sets every field of `message` and of every sub-message to a distinct non-default value:
// repeated fields get several entries, maps two keys, signed fields negative values, 64-bit
// fields values beyond the exact range of a double.
void Populate(Message* message, int* seed) {
    const Descriptor* d = message->GetDescriptor();
    const Reflection* r = message->GetReflection();
    // Timestamps get a plausible time instead of the generic values. The generic branch would set
    // seconds below -2^60 and nanos negative, which a Timestamp's JSON form cannot hold.
    if (d->full_name() == "google.protobuf.Timestamp") {
        auto* ts = static_cast<google::protobuf::Timestamp*>(message);
        ts->set_seconds(1700000000 + ++*seed);
        ts->set_nanos(123456789);
        return;
    }
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        // One counter is shared across the whole tree, including recursive calls, so every field
        // gets its own n. The first field of a top-level message gets n = 1.
        const int n = ++*seed;
        if (f->is_map()) {
            // Each map gets two entries. Entry fields 1 and 2 are set as strings, so this branch
            // only handles maps whose keys and values are strings.
            for (int k = 0; k < 2; ++k) {
                Message* entry = r->AddMessage(message, f);
                const Reflection* er = entry->GetReflection();
                er->SetString(entry, entry->GetDescriptor()->FindFieldByNumber(1),
                              "key " + std::to_string(n) + "_" + std::to_string(k));
                // The quotes and the non-ASCII sign in the value exercise JSON escaping and UTF-8
                // handling.
                er->SetString(entry, entry->GetDescriptor()->FindFieldByNumber(2),
                              "value \"°C\" " + std::to_string(k));
            }
            continue;
        }
        // Repeated fields get three entries, enough to show that order and count survive a round
        // trip.
        const int copies = f->is_repeated() ? 3 : 1;
        for (int k = 0; k < copies; ++k) {
            // Distinct per field and per entry. For example, n = 4 and k = 2 give v = 42.
            const int v = n * 10 + k;
            switch (f->cpp_type()) {
                case FieldDescriptor::CPPTYPE_INT32:
                    // Negative values rule out the zero default and test the sign on the wire.
                    f->is_repeated() ? r->AddInt32(message, f, -v) : r->SetInt32(message, f, -v);
                    break;
                case FieldDescriptor::CPPTYPE_INT64:
                    // 2^60 is above 2^53, so any path that carries these values through a double
                    // loses the low digits. With v = 10 this gives -1152921504606846986.
                    f->is_repeated() ? r->AddInt64(message, f, -(int64_t{1} << 60) - v)
                                     : r->SetInt64(message, f, -(int64_t{1} << 60) - v);
                    break;
                case FieldDescriptor::CPPTYPE_UINT32:
                    // Above INT32_MAX, so any signed conversion of a uint32 would change the
                    // value.
                    f->is_repeated() ? r->AddUInt32(message, f, 4000000000u + v)
                                     : r->SetUInt32(message, f, 4000000000u + v);
                    break;
                case FieldDescriptor::CPPTYPE_UINT64:
                    // Above INT64_MAX: 2^63 + 10 is 9223372036854775818, which does not fit a
                    // signed 64-bit integer.
                    f->is_repeated() ? r->AddUInt64(message, f, (uint64_t{1} << 63) + v)
                                     : r->SetUInt64(message, f, (uint64_t{1} << 63) + v);
                    break;
                case FieldDescriptor::CPPTYPE_DOUBLE:
                    // The fractional part makes a truncation to an integer show up as a
                    // difference.
                    f->is_repeated() ? r->AddDouble(message, f, v + 0.1) : r->SetDouble(message, f, v + 0.1);
                    break;
                case FieldDescriptor::CPPTYPE_FLOAT:
                    f->is_repeated() ? r->AddFloat(message, f, v + 0.3f) : r->SetFloat(message, f, v + 0.3f);
                    break;
                case FieldDescriptor::CPPTYPE_BOOL:
                    // Always true, since false is the default and would not count as set.
                    f->is_repeated() ? r->AddBool(message, f, true) : r->SetBool(message, f, true);
                    break;
                case FieldDescriptor::CPPTYPE_ENUM: {
                    const auto* e = f->enum_type();
                    // Takes the last declared enum value rather than the first.
                    f->is_repeated() ? r->AddEnum(message, f, e->value(e->value_count() - 1))
                                     : r->SetEnum(message, f, e->value(e->value_count() - 1));
                    break;
                }
                case FieldDescriptor::CPPTYPE_STRING: {
                    // Quotes, a backslash and Greek letters test string escaping in JSON and the
                    // UTF-8 check in the binary parser.
                    const std::string s = "text " + std::to_string(v) + " \"Ωμέγα\" \\ ";
                    f->is_repeated() ? r->AddString(message, f, s) : r->SetString(message, f, s);
                    break;
                }
                case FieldDescriptor::CPPTYPE_MESSAGE:
                    // A repeated message field gets three sub-messages, each filled recursively
                    // with the same counter.
                    Populate(f->is_repeated() ? r->AddMessage(message, f) : r->MutableMessage(message, f),
                             seed);
                    break;
            }
        }
    }
}

// Names the first field, at any depth, that holds its default; empty when every field is set.
std::string FirstUnsetField(const Message& message) {
    const Descriptor* d = message.GetDescriptor();
    const Reflection* r = message.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        // A repeated field counts as unset when it is empty. For a proto3 scalar, HasField is
        // false when the value equals its default, so a value filled as zero is caught here too.
        if (f->is_repeated() ? r->FieldSize(message, f) == 0 : !r->HasField(message, f))
            return f->full_name();
        // Only message fields can hide deeper unset fields, so only they are searched further.
        if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
        const int count = f->is_repeated() ? r->FieldSize(message, f) : 1;
        for (int k = 0; k < count; ++k) {
            const Message& sub =
                f->is_repeated() ? r->GetRepeatedMessage(message, f, k) : r->GetMessage(message, f);
            std::string unset = FirstUnsetField(sub);
            // Returns the first gap in traversal order, so a failure names exactly one field.
            if (!unset.empty()) return unset;
        }
    }
    return "";
}

// Starts the counter from 0 each time, so every call produces identical values.
TelemetrySnapshot FullSnapshot() {
    TelemetrySnapshot snapshot;
    int seed = 0;
    Populate(&snapshot, &seed);
    return snapshot;
}

// One encoding check: a label for the failure trace, a factory for the message and the exact bytes
// expected.
struct GoldenCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
    std::string bytes;
};

TEST(WireTest, GoldenEncodings) {
    const std::vector<GoldenCase> cases = {
        {"empty snapshot", [] { return std::make_unique<TelemetrySnapshot>(); }, ""},
        {"snapshot with default cpu present",
         [] {
             auto s = std::make_unique<TelemetrySnapshot>();
             // Calling mutable_cpu marks the sub-message as present, so it is written even though
             // none of its fields are set.
             s->mutable_cpu();
             return s;
         },
         Bytes({0x12, 0x00})},
        {"fan speed rpm 1200",
         [] {
             auto f = std::make_unique<FanSpeed>();
             f->set_rpm(1200);
             return f;
         },
         Bytes({0x10, 0xb0, 0x09})},
        {"packed core usages",
         [] {
             auto c = std::make_unique<CpuTelemetry>();
             c->add_core_usages(1.0);
             c->add_core_usages(2.0);
             return c;
         },
         Bytes({0x2a, 0x10, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0x40})},
        {"negative zero double is written",
         [] {
             auto c = std::make_unique<CpuTelemetry>();
             // -0.0 has a different bit pattern from 0.0, so it is written although it compares
             // equal to zero.
             c->set_utilization_percent(-0.0);
             return c;
         },
         Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0x80})},
        {"negative int32 as ten-byte varint",
         [] {
             auto s = std::make_unique<StorageTelemetry>();
             s->set_temperature_warning_threshold(-1);
             return s;
         },
         Bytes({0x88, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"float field as fixed32",
         [] {
             auto b = std::make_unique<BatteryInfo>();
             b->set_charge_percent(99.9f);
             return b;
         },
         Bytes({0x15, 0xcd, 0xcc, 0xc7, 0x42})},
        {"data source map entry",
         [] {
             auto s = std::make_unique<TelemetrySnapshot>();
             (*s->mutable_data_sources())["CPU"] = "LHM";
             return s;
         },
         Bytes({0x4a, 0x0a, 0x0a, 0x03, 'C', 'P', 'U', 0x12, 0x03, 'L', 'H', 'M'})},
        {"health check unknown status", [] { return std::make_unique<HealthCheckResponse>(); }, ""},
        {"health check serving",
         [] {
             auto h = std::make_unique<HealthCheckResponse>();
             h->set_status(HealthCheckResponse::SERVING);
             return h;
         },
         Bytes({0x08, 0x01})},
        {"stream request interval 0",
         [] {
             auto r = std::make_unique<StreamTelemetryRequest>();
             // A zero scalar is not written, as the empty expected bytes show. Setting it
             // explicitly encodes the same as leaving it unset.
             r->set_interval_ms(0);
             return r;
         },
         ""},
        {"process request limit 0",
         [] {
             auto r = std::make_unique<GetCpuProcessesRequest>();
             r->set_limit(0);
             return r;
         },
         ""},
        {"unknown view answer carries only the message",
         [] {
             auto r = std::make_unique<SetActiveViewResponse>();
             // false is the default, so only the message string reaches the wire.
             r->set_success(false);
             r->set_message("Unknown view: x");
             return r;
         },
         Bytes({0x12, 0x0f, 'U', 'n', 'k', 'n', 'o', 'w', 'n', ' ', 'v', 'i', 'e', 'w', ':', ' ', 'x'})},
        {"empty storage device", [] { return std::make_unique<StorageTelemetry>(); }, ""},
        {"empty inventory", [] { return std::make_unique<HardwareInventory>(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = c.make();
        std::string encoded;
        ASSERT_TRUE(message->SerializeToString(&encoded));
        // Comparing hex dumps shows a mismatch byte by byte instead of as raw characters.
        EXPECT_EQ(Hex(encoded), Hex(c.bytes));

        // The reverse direction: a fresh instance of the same type parses the golden bytes and
        // must equal the built message. This proves the bytes decode, not only that encoding is
        // stable.
        auto parsed = std::unique_ptr<Message>(message->New());
        ASSERT_TRUE(parsed->ParseFromString(c.bytes));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *message));
    }
}

TEST(WireTest, FloatFieldKeepsFloatPrecision) {
    BatteryInfo battery;
    battery.set_charge_percent(99.9f);
    BatteryInfo back;
    ASSERT_TRUE(back.ParseFromString(battery.SerializeAsString()));
    // The value round-trips exactly as a float.
    EXPECT_EQ(back.charge_percent(), 99.9f);
    // Widened to double it is not 99.9, which shows the field keeps 32-bit precision.
    EXPECT_NE(static_cast<double>(back.charge_percent()), 99.9);
}

TEST(WireTest, FieldsTravelInNumberOrderWhateverTheirDeclarationOrder) {
    TelemetrySnapshot full = FullSnapshot();

    std::vector<int> gpu_expected;
    // Field numbers 1 to 28, except 7.
    for (int n = 1; n <= 28; ++n)
        if (n != 7) gpu_expected.push_back(n);
    std::vector<int> gpu_numbers;
    // Adjacent repeats come from repeated or map fields written once per element. Collapsing them
    // leaves one entry per field.
    for (int n : WireFieldNumbers(full.gpus(0).SerializeAsString()))
        if (gpu_numbers.empty() || gpu_numbers.back() != n) gpu_numbers.push_back(n);
    EXPECT_EQ(gpu_numbers, gpu_expected);

    std::vector<int> storage_numbers;
    for (int n : WireFieldNumbers(full.storage_devices(0).SerializeAsString()))
        if (storage_numbers.empty() || storage_numbers.back() != n) storage_numbers.push_back(n);
    std::vector<int> storage_expected;
    // Field numbers 1 to 100, except 87.
    for (int n = 1; n <= 100; ++n)
        if (n != 87) storage_expected.push_back(n);
    EXPECT_EQ(storage_numbers, storage_expected);  // model_family (90) between 89 and 91
}

struct ReencodeCase {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
    std::string input;
    std::string output;
};

// Parsing then re-encoding shows which unknown bytes survive. The first two cases keep them, and
// the second shows they move after the known fields. Unknown data inside a map entry is dropped,
// and the entry's length shrinks with it.
TEST(WireTest, UnknownFieldsAreCarriedExceptInsideMapEntries) {
    const std::vector<ReencodeCase> cases = {
        {"unknown varint after known fields", [] { return std::make_unique<FanSpeed>(); },
         Bytes({0x10, 0xb0, 0x09, 0x28, 0x07}), Bytes({0x10, 0xb0, 0x09, 0x28, 0x07})},
        {"unknown fields 4 to 9 before known ones", [] { return std::make_unique<FanSpeed>(); },
         Bytes({0x20, 0x01, 0x4a, 0x01, 'z', 0x10, 0xb0, 0x09}),
         Bytes({0x10, 0xb0, 0x09, 0x20, 0x01, 0x4a, 0x01, 'z'})},
        {"unknown field inside a map entry", [] { return std::make_unique<TelemetrySnapshot>(); },
         Bytes({0x4a, 0x0c, 0x0a, 0x03, 'C', 'P', 'U', 0x12, 0x03, 'L', 'H', 'M', 0x18, 0x01}),
         Bytes({0x4a, 0x0a, 0x0a, 0x03, 'C', 'P', 'U', 0x12, 0x03, 'L', 'H', 'M'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = c.make();
        ASSERT_TRUE(message->ParseFromString(c.input));
        EXPECT_EQ(Hex(message->SerializeAsString()), Hex(c.output));
    }
}

TEST(WireTest, ParserRefusesStringsThatAreNotUtf8) {
    CpuTelemetry cpu;
    // An invalid UTF-8 sequence in a string field makes the whole parse fail rather than being
    // stored.
    EXPECT_FALSE(cpu.ParseFromString(Bytes({0x52, 0x02, 0xc3, 0x28})));  // socket_designation
    TelemetrySnapshot snapshot;
    // The same check applies to a map key.
    EXPECT_FALSE(snapshot.ParseFromString(Bytes({0x4a, 0x05, 0x0a, 0x01, 0xff, 0x12, 0x00})));  // map key
    // A valid two-byte sequence is accepted and kept byte for byte.
    EXPECT_TRUE(cpu.ParseFromString(Bytes({0x52, 0x02, 0xc3, 0xa9})));                          // "é"
    EXPECT_EQ(cpu.socket_designation(), "\xc3\xa9");
}

TEST(WireTest, RepeatedMapKeyKeepsTheLaterValue) {
    TelemetrySnapshot snapshot;
    (*snapshot.mutable_data_sources())["CPU"] = "PDH";
    (*snapshot.mutable_data_sources())["CPU"] = "LHM";
    // A second assignment to a key replaces the first value; it does not add an entry.
    ASSERT_EQ(snapshot.data_sources_size(), 1);
    EXPECT_EQ(snapshot.data_sources().at("CPU"), "LHM");

    // Two entries of one key on the wire: the later one wins too.
    TelemetrySnapshot parsed;
    ASSERT_TRUE(
        parsed.ParseFromString(Bytes({0x4a, 0x0a, 0x0a, 0x03, 'C', 'P', 'U', 0x12, 0x03, 'P', 'D', 'H',
                                      0x4a, 0x0a, 0x0a, 0x03, 'C', 'P', 'U', 0x12, 0x03, 'L', 'H', 'M'})));
    ASSERT_EQ(parsed.data_sources_size(), 1);
    EXPECT_EQ(parsed.data_sources().at("CPU"), "LHM");
}

// Two repeated fields of different lengths must not be padded or truncated to match each other.
TEST(WireTest, ListsOfDifferentLengthsAreKept) {
    FanCurve curve;
    for (double t : {30.0, 50.0, 70.0}) curve.add_temperature_points(t);
    for (double s : {20.0, 60.0}) curve.add_speed_points(s);
    FanCurve back;
    ASSERT_TRUE(back.ParseFromString(curve.SerializeAsString()));
    EXPECT_EQ(back.temperature_points_size(), 3);
    EXPECT_EQ(back.speed_points_size(), 2);
}

TEST(WireTest, FullSnapshotRoundTripsThroughBinaryAndJson) {
    const TelemetrySnapshot full = FullSnapshot();
    // Checks that Populate reached every field. Without this, a field left at its default would
    // pass the round trip unchecked.
    ASSERT_EQ(FirstUnsetField(full), "");

    std::string encoded;
    ASSERT_TRUE(full.SerializeToString(&encoded));
    TelemetrySnapshot from_binary;
    ASSERT_TRUE(from_binary.ParseFromString(encoded));
    std::string diff;
    google::protobuf::util::MessageDifferencer differ;
    // The differencer writes its differences into diff, which is printed when a comparison fails.
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(full, from_binary)) << diff;

    std::string json;
    // Writes JSON with the project's helper and reads it back with the library parser, so both
    // sides must agree on the format.
    ASSERT_TRUE(proto::MessageToJson(full, &json).ok());
    TelemetrySnapshot from_json;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &from_json).ok());
    // Cleared so a failure in the JSON comparison shows only its own differences.
    diff.clear();
    EXPECT_TRUE(differ.Compare(full, from_json)) << diff;
}

TEST(WireTest, ServiceMessagesRoundTripThroughBinaryAndJson) {
    std::vector<std::unique_ptr<Message>> messages;
    messages.push_back(std::make_unique<GetHardwareInventoryResponse>());
    messages.push_back(std::make_unique<GetHistoricalTelemetryResponse>());
    messages.push_back(std::make_unique<HealthCheckResponse>());
    messages.push_back(std::make_unique<GetNetworkProcessesResponse>());
    messages.push_back(std::make_unique<ListDecisionRecordsResponse>());
    messages.push_back(std::make_unique<SetActiveViewResponse>());
    for (auto& message : messages) {
        SCOPED_TRACE(message->GetTypeName());
        // The counter restarts for each message, so each is filled on its own.
        int seed = 0;
        Populate(message.get(), &seed);
        ASSERT_EQ(FirstUnsetField(*message), "");

        auto from_binary = std::unique_ptr<Message>(message->New());
        // A fresh instance of the same dynamic type parses the encoding, so one loop covers all
        // the response types.
        ASSERT_TRUE(from_binary->ParseFromString(message->SerializeAsString()));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*message, *from_binary));

        std::string json;
        ASSERT_TRUE(proto::MessageToJson(*message, &json).ok());
        auto from_json = std::unique_ptr<Message>(message->New());
        ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, from_json.get()).ok());
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*message, *from_json));
    }
}

TEST(WireTest, NonFiniteDoublesSurviveJson) {
    CpuTelemetry cpu;
    // NaN and both infinities have no JSON number form, so this checks they survive the JSON round
    // trip.
    cpu.set_utilization_percent(std::numeric_limits<double>::quiet_NaN());
    cpu.set_temperature_celsius(std::numeric_limits<double>::infinity());
    cpu.set_frequency_ghz(-std::numeric_limits<double>::infinity());
    std::string json;
    ASSERT_TRUE(proto::MessageToJson(cpu, &json).ok());
    CpuTelemetry back;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &back).ok());
    // NaN never equals itself, so it is checked with isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(back.utilization_percent()));
    EXPECT_EQ(back.temperature_celsius(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(back.frequency_ghz(), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace korvalis
