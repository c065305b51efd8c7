// The one way the service writes JSON: compact, members in the order written, every string
// through the shared escaper, numbers in the shortest form with six significant digits and NaN
// and infinities as null.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/shared-utils/text_utils.h"

namespace korvalis::util {

class JsonWriter {
  public:
    static std::string Number(double v) { return korvalis::util::JsonNumber(v, 6); }

    JsonWriter& BeginObject() { return Open('{'); }
    JsonWriter& EndObject() { return Close('}'); }
    JsonWriter& BeginArray() { return Open('['); }
    JsonWriter& EndArray() { return Close(']'); }
    JsonWriter& Key(const std::string& key) {
        Separate();
        out_ += korvalis::util::QuoteJson(key);
        out_ += ':';
        after_key_ = true;
        return *this;
    }
    JsonWriter& Value(double v) { return Raw(Number(v)); }
    JsonWriter& Value(std::int64_t v) { return Raw(std::to_string(v)); }
    JsonWriter& Value(int v) { return Raw(std::to_string(v)); }
    JsonWriter& Value(bool v) { return Raw(v ? "true" : "false"); }
    JsonWriter& Value(const std::string& v) { return Raw(korvalis::util::QuoteJson(v)); }
    JsonWriter& Value(const char* v) { return Value(std::string(v)); }
    JsonWriter& Value(const std::vector<std::string>& v) {
        BeginArray();
        for (const auto& s : v) Value(s);
        return EndArray();
    }
    // A text that already is JSON, inserted as it is ({} when empty).
    JsonWriter& Raw(const std::string& json) {
        Separate();
        out_ += json.empty() ? "{}" : json;
        return *this;
    }
    template <typename T>
    JsonWriter& Field(const std::string& key, const T& v) {
        Key(key);
        return Value(v);
    }
    // Written only when there is a value.
    template <typename T>
    JsonWriter& OptField(const std::string& key, const std::optional<T>& v) {
        return v ? Field(key, *v) : *this;
    }
    const std::string& Text() const { return out_; }

  private:
    JsonWriter& Open(char c) {
        Separate();
        out_ += c;
        first_.push_back(true);
        return *this;
    }
    JsonWriter& Close(char c) {
        out_ += c;
        if (!first_.empty()) first_.pop_back();
        return *this;
    }
    void Separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back()) out_ += ',';
            first_.back() = false;
        }
    }

    std::string out_;
    std::vector<bool> first_;
    bool after_key_ = false;
};

// A JsonCpp document written compactly, with NaN and infinities as null like JsonWriter (the
// library would write infinities as 1e+9999).
std::string CompactJson(const Json::Value& value);

}  // namespace korvalis::util
