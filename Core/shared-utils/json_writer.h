// The one way the service writes JSON: compact, members in the order written, every string
// through the shared escaper, numbers in the shortest form with six significant digits and NaN
// and infinities as null.
#pragma once

#include <json/value.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    JsonWriter& Key(std::string_view key) {
        Separate();
        out_ += korvalis::util::QuoteJson(key);
        out_ += ':';
        after_key_ = true;
        return *this;
    }
    JsonWriter& Value(double v) { return Raw(Number(v)); }
    template <std::integral Int>
    requires(!std::same_as<Int, bool>) JsonWriter& Value(Int v) { return Raw(std::to_string(v)); }
    JsonWriter& Value(bool v) { return Raw(v ? "true" : "false"); }
    JsonWriter& Value(const std::string& v) { return Raw(korvalis::util::QuoteJson(v)); }
    JsonWriter& Value(const char* v) { return Value(std::string(v)); }
    JsonWriter& Value(const std::vector<std::string>& v) {
        BeginArray();
        for (const auto& s : v) Value(s);
        return EndArray();
    }
    // A text that already is JSON, inserted as it is. An empty text is no document: it is null, so
    // a part that is missing never reads as an empty one.
    JsonWriter& Raw(std::string_view json) {
        Separate();
        if (json.empty())
            out_ += "null";
        else
            out_ += json;
        return *this;
    }
    template <typename T>
    JsonWriter& Field(std::string_view key, const T& v) {
        Key(key);
        return Value(v);
    }
    // Written only when there is a value.
    template <typename T>
    JsonWriter& OptField(std::string_view key, const std::optional<T>& v) {
        return v ? Field(key, *v) : *this;
    }
    const std::string& Text() const { return out_; }
    std::string Take() && { return std::move(out_); }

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
