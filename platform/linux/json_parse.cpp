#include "platform/json_parse.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace korvalis::platform {

namespace {

std::unique_ptr<Json::CharReader> NewReader(bool refuse_trailing_text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = refuse_trailing_text;
    // The reader counts the document itself as a level.
    builder["stackLimit"] = kMaxJsonDepth + 1;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

}  // namespace

bool ParseJson(std::string_view text, Json::Value& out, std::string* error, const JsonParseOptions& options) {
    if (text.size() > options.max_bytes) {
        if (error != nullptr) *error = "longer than " + std::to_string(options.max_bytes) + " bytes";
        return false;
    }
    // A reader is built from a settings document of its own: one per thread and kind, not one
    // per parse.
    thread_local std::unique_ptr<Json::CharReader> readers[2];
    std::unique_ptr<Json::CharReader>& reader = readers[options.refuse_trailing_text ? 1 : 0];
    Json::Value value;
    std::string errors;
    try {
        if (!reader) reader = NewReader(options.refuse_trailing_text);
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
            if (error != nullptr) *error = errors.empty() ? std::string("not JSON") : errors;
            return false;
        }
    } catch (const Json::RuntimeError&) {
        // The reader's one run-time error: nesting past its stack limit throws rather than failing.
        if (error != nullptr) *error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    } catch (const std::exception& e) {
        if (error != nullptr) *error = e.what();
        return false;
    }
    out = std::move(value);
    return true;
}

}  // namespace korvalis::platform
