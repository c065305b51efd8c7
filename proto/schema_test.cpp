// Shape of the two schema files as the generated descriptors see them, and the wire contract
// that follows from it (field numbers, gaps, declaration order, presence).
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hardware_service.grpc.pb.h"
#include "hardware_service.pb.h"
#include "telemetry.pb.h"

namespace korvalis {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Builds the type column of a signature line. Every map field prints as the fixed text
// "map<string, string>", whatever its real key and value types. Message and enum types print their
// full name minus a leading "korvalis." prefix, so "korvalis.FanSpeed" becomes "FanSpeed" while
// "google.protobuf.Timestamp" stays whole. Scalar types print protobuf's own type name, such as
// "double".
std::string TypeText(const FieldDescriptor* field) {
    if (field->is_map()) return "map<string, string>";
    std::string name;
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
        name = field->message_type()->full_name();
    } else if (field->type() == FieldDescriptor::TYPE_ENUM) {
        name = field->enum_type()->full_name();
    } else {
        return field->type_name();
    }
    const std::string package = "korvalis.";
    // rfind with start position 0 only matches at index 0, so this is a prefix test rather than a
    // search.
    return name.rfind(package, 0) == 0 ? name.substr(package.size()) : name;
}

std::string LabelText(const FieldDescriptor* field) {
    // The map check has to come first: protobuf models a map as a repeated entry message, so
    // is_repeated() is also true for maps.
    if (field->is_map()) return "map";
    return field->is_repeated() ? "repeated" : "singular";
}

// Renders both files in the format of the signature fixture.
std::string RenderSignature() {
    // Writes the telemetry file before the service file. Inside each file, top-level messages and
    // their fields follow declaration order, not field-number order, so reordering a .proto
    // changes the output even when the wire numbers stay the same. Nested message types are not
    // listed.
    std::ostringstream out;
    for (const FileDescriptor* file :
         {TelemetrySnapshot::descriptor()->file(), HealthCheckResponse::descriptor()->file()}) {
        out << "file " << file->name() << "\n";
        for (int m = 0; m < file->message_type_count(); ++m) {
            const Descriptor* message = file->message_type(m);
            out << "message " << message->name() << "\n";
            for (int f = 0; f < message->field_count(); ++f) {
                const FieldDescriptor* field = message->field(f);
                // Each field line is two spaces, then the number, name, type text and label,
                // separated by single spaces.
                out << "  " << field->number() << " " << field->name() << " " << TypeText(field) << " "
                    << LabelText(field) << "\n";
            }
        }
    }
    return out.str();
}

std::string ReadSignatureFixture() {
    // If the fixture cannot be opened, the loop reads nothing and the function returns an empty
    // string.
    std::ifstream in(std::string(KORVALIS_FIXTURES_DIR) + "/proto/schema_signature.txt");
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        // Drops empty lines and lines whose first character is '#'. A '#' after leading whitespace
        // is kept and compared.
        if (!line.empty() && line[0] != '#') out << line << "\n";
    }
    return out.str();
}

TEST(SchemaTest, FieldsMatchTheWireContractInDeclarationOrder) {
    const std::string expected = ReadSignatureFixture();
    // Stops early on a missing or comment-only fixture, so that case is not reported as a
    // confusing whole-text mismatch.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(RenderSignature(), expected);
}

TEST(SchemaTest, FileLevelFacts) {
    const FileDescriptor* telemetry = TelemetrySnapshot::descriptor()->file();
    EXPECT_EQ(telemetry->name(), "telemetry.proto");
    EXPECT_EQ(telemetry->package(), "korvalis");
    EXPECT_EQ(telemetry->syntax(), FileDescriptor::SYNTAX_PROTO3);
    ASSERT_EQ(telemetry->dependency_count(), 1);
    EXPECT_EQ(telemetry->dependency(0)->name(), "google/protobuf/timestamp.proto");
    // These counts cover top-level declarations only. Nested messages and enums are not included.
    EXPECT_EQ(telemetry->message_type_count(), 27);
    EXPECT_EQ(telemetry->enum_type_count(), 0);
    EXPECT_EQ(telemetry->service_count(), 0);
    EXPECT_EQ(telemetry->extension_count(), 0);

    const FileDescriptor* service = HealthCheckResponse::descriptor()->file();
    EXPECT_EQ(service->name(), "hardware_service.proto");
    EXPECT_EQ(service->package(), "korvalis");
    EXPECT_EQ(service->syntax(), FileDescriptor::SYNTAX_PROTO3);
    ASSERT_EQ(service->dependency_count(), 1);
    EXPECT_EQ(service->dependency(0)->name(), "telemetry.proto");
    EXPECT_EQ(service->message_type_count(), 22);
    EXPECT_EQ(service->enum_type_count(), 0);
    EXPECT_EQ(service->service_count(), 1);

    // The one enum of the schema is nested, so its values are scoped by the message.
    const auto* status = HealthCheckResponse::ServingStatus_descriptor();
    // The nested enum is the reason the top-level enum_type_count checks above expect zero.
    EXPECT_EQ(status->full_name(), "korvalis.HealthCheckResponse.ServingStatus");
    ASSERT_EQ(status->value_count(), 3);
    EXPECT_EQ(HealthCheckResponse::UNKNOWN, 0);
    EXPECT_EQ(HealthCheckResponse::SERVING, 1);
    EXPECT_EQ(HealthCheckResponse::NOT_SERVING, 2);
    EXPECT_EQ(status->value(0)->name(), "UNKNOWN");
    EXPECT_EQ(status->value(1)->name(), "SERVING");
    EXPECT_EQ(status->value(2)->name(), "NOT_SERVING");
}

// Proto3 presence: only singular message fields track presence; nothing is optional or in a oneof.
TEST(SchemaTest, PresenceOnlyOnSingularMessageFields) {
    for (const FileDescriptor* file :
         {TelemetrySnapshot::descriptor()->file(), HealthCheckResponse::descriptor()->file()}) {
        for (int m = 0; m < file->message_type_count(); ++m) {
            const Descriptor* message = file->message_type(m);
            // With no oneofs and no reserved ranges or names, the number gaps checked in
            // FieldNumberGapsAreFree are unused numbers, not reserved ones.
            EXPECT_EQ(message->oneof_decl_count(), 0) << message->name();
            EXPECT_EQ(message->reserved_range_count(), 0) << message->name();
            EXPECT_EQ(message->reserved_name_count(), 0) << message->name();
            for (int f = 0; f < message->field_count(); ++f) {
                const FieldDescriptor* field = message->field(f);
                EXPECT_FALSE(field->has_optional_keyword()) << field->full_name();
                const bool message_singular =
                    !field->is_repeated() && field->type() == FieldDescriptor::TYPE_MESSAGE;
                // For example, a singular Timestamp field must report presence, while a singular
                // double or a repeated message must not.
                EXPECT_EQ(field->has_presence(), message_singular) << field->full_name();
            }
        }
    }
}

// One expected numbering for a message: its field count, its highest field number, and numbers
// that no field may use.
struct NumberingCase {
    const Descriptor* message;
    int field_count;
    int highest;
    std::vector<int> free_numbers;
};

TEST(SchemaTest, FieldNumberGapsAreFree) {
    const std::vector<NumberingCase> cases = {
        {GpuTelemetry::descriptor(), 27, 28, {7}},
        {StorageTelemetry::descriptor(), 99, 100, {87}},
        {MotherboardTelemetry::descriptor(), 33, 34, {12}},
        {FanSpeed::descriptor(), 9, 15, {4, 5, 6, 7, 8, 9}},
        {MotherboardFanSensor::descriptor(), 12, 14, {8, 9}},
    };
    // The three checks together fix the exact set of numbers used. For FanSpeed, the numbers 1
    // through 15 give 15 slots; removing the 6 free ones leaves 9, which equals field_count, so
    // the fields must occupy exactly 1–3 and 10–15. Every case here balances the same way, for
    // example GpuTelemetry: 28 − 1 = 27.
    for (const auto& c : cases) {
        EXPECT_EQ(c.message->field_count(), c.field_count) << c.message->name();
        // Starting at 0 is safe because protobuf field numbers are at least 1.
        int highest = 0;
        for (int f = 0; f < c.message->field_count(); ++f)
            highest = std::max(highest, c.message->field(f)->number());
        EXPECT_EQ(highest, c.highest) << c.message->name();
        // FindFieldByNumber returns nullptr when no field has that number.
        for (int n : c.free_numbers) EXPECT_EQ(c.message->FindFieldByNumber(n), nullptr) << n;
    }
}

TEST(SchemaTest, ServiceMethodsAndPaths) {
    const auto* service =
        HealthCheckResponse::descriptor()->file()->FindServiceByName("HardwareMonitorService");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->full_name(), "korvalis.HardwareMonitorService");
    struct Method {
        const char* name;
        const char* request;
        const char* response;
    };
    const std::vector<Method> expected = {
        {"StreamTelemetry", "StreamTelemetryRequest", "TelemetrySnapshot"},
        {"GetHardwareInventory", "GetHardwareInventoryRequest", "GetHardwareInventoryResponse"},
        {"GetHistoricalTelemetry", "GetHistoricalTelemetryRequest", "GetHistoricalTelemetryResponse"},
        {"HealthCheck", "HealthCheckRequest", "HealthCheckResponse"},
        {"GetCpuProcesses", "GetCpuProcessesRequest", "GetCpuProcessesResponse"},
        {"GetMemoryProcesses", "GetMemoryProcessesRequest", "GetMemoryProcessesResponse"},
        {"GetGpuProcesses", "GetGpuProcessesRequest", "GetGpuProcessesResponse"},
        {"GetDiskProcesses", "GetDiskProcessesRequest", "GetDiskProcessesResponse"},
        {"GetNetworkProcesses", "GetNetworkProcessesRequest", "GetNetworkProcessesResponse"},
        {"SetActiveView", "SetActiveViewRequest", "SetActiveViewResponse"},
        {"GetDecisionRecords", "ListDecisionRecordsRequest", "ListDecisionRecordsResponse"},
    };
    // Asserted, not expected, because the loop indexes expected[i] by the service's method count
    // and must not run past the table.
    ASSERT_EQ(service->method_count(), static_cast<int>(expected.size()));
    for (int i = 0; i < service->method_count(); ++i) {
        const auto* method = service->method(i);
        EXPECT_EQ(method->name(), expected[i].name);
        // Compares short message names, so the GetDecisionRecords row must name the List* request
        // and response messages explicitly.
        EXPECT_EQ(method->input_type()->name(), expected[i].request);
        EXPECT_EQ(method->output_type()->name(), expected[i].response);
        EXPECT_FALSE(method->client_streaming()) << method->name();
        // Only the first method, StreamTelemetry, is server-streaming. No method is
        // client-streaming.
        EXPECT_EQ(method->server_streaming(), i == 0) << method->name();
    }
}

}  // namespace
}  // namespace korvalis
