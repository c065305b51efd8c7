// JSON printing of protobuf messages in the one form every consumer of the telemetry API uses:
// compact, fields without presence always printed, enums by name, lowerCamelCase member names,
// 64-bit integers as quoted decimal strings.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <string>

namespace korvalis::proto {

// The print options behind MessageToJson (protobuf 3.21 names: add_whitespace = false,
// always_print_primitive_fields = true, always_print_enums_as_ints = false,
// preserve_proto_field_names = false).
google::protobuf::util::JsonPrintOptions ConsumerJsonPrintOptions();

// Prints `message` as JSON into `*json`, replacing what it held. On failure `*json` is left
// empty and the printer's status is returned (its message() explains the failure).
// Prints through reflection directly; messages with shapes it does not reproduce exactly
// (other well-known types, oneofs, extensions, malformed UTF-8, unknown fields...) go to
// LibraryMessageToJson, so the text is always the library's.
google::protobuf::util::Status MessageToJson(const google::protobuf::Message& message, std::string* json);

// The reflection printer alone: true with the text in `*json`, or false (and `*json` not to be
// used) for a message it leaves to the library.
bool PrintJsonDirect(const google::protobuf::Message& message, std::string* json);

// The same contract through protobuf's own printer (binary round trip and type resolver), the
// reference MessageToJson matches byte for byte.
google::protobuf::util::Status LibraryMessageToJson(const google::protobuf::Message& message,
                                                    std::string* json);

}  // namespace korvalis::proto
