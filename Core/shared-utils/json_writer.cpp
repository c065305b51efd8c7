/*
 * Writes a JsonCpp document compactly, first turning every NaN or infinity, at any depth, into
 * null. The work is done on a copy, so the caller's document is not changed.
 */
#include "json_writer.h"

#include <json/writer.h>

#include <cmath>

namespace korvalis::util {

namespace {

// Replaces every non-finite number in `value` by null.
void NullNonFinite(Json::Value& value) {
    if (value.isArray() || value.isObject()) {
        for (Json::Value& member : value) NullNonFinite(member);
    } else if (value.isDouble() && !std::isfinite(value.asDouble())) {
        value = Json::Value();
    }
}

}  // namespace

std::string CompactJson(const Json::Value& value) {
    Json::Value copy = value;
    NullNonFinite(copy);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, copy);
}

}  // namespace korvalis::util
