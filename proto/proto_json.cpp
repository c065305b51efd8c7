#include "proto/proto_json.h"

namespace korvalis::proto {

google::protobuf::util::JsonPrintOptions ConsumerJsonPrintOptions() {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = false;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = false;
    return options;
}

google::protobuf::util::Status MessageToJson(const google::protobuf::Message& message, std::string* json) {
    // The library printer appends; callers expect the text of this message only.
    json->clear();
    google::protobuf::util::Status status =
        google::protobuf::util::MessageToJsonString(message, json, ConsumerJsonPrintOptions());
    if (!status.ok()) json->clear();
    return status;
}

}  // namespace korvalis::proto
