#include "proto/proto_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace korvalis::proto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Messages nested deeper go to the library, whose own recursion limit (64) then decides.
constexpr int kMaxDepth = 32;

// Timestamp range the library accepts: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr int64_t kTimestampMinSeconds = -62135596800LL;
constexpr int64_t kTimestampMaxSeconds = 253402300799LL;

constexpr char kHex[] = "0123456789abcdef";

// Escapes of the ASCII range: empty where the byte is copied as is. '<' and '>' are escaped (the
// library's guard against the text being embedded in HTML), '&' and '\'' are not.
struct AsciiEscapes {
    std::array<std::array<char, 7>, 128> text{};
    std::array<uint8_t, 128> size{};

    constexpr AsciiEscapes() {
        for (int c = 0; c < 128; ++c) {
            if (c < 0x20 || c == 0x7f || c == '<' || c == '>') {
                text[c] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15], 0};
                size[c] = 6;
            }
        }
        const char shorts[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                  {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
        for (const auto& s : shorts) {
            text[static_cast<unsigned char>(s[0])] = {'\\', s[1], 0, 0, 0, 0, 0};
            size[static_cast<unsigned char>(s[0])] = 2;
        }
    }
};
constexpr AsciiEscapes kAsciiEscapes;

// Code points above ASCII that the library writes as \u escapes: C1 controls and the invisible
// formatting characters (soft hyphen, bidi marks, line/paragraph separators, BOM, tags...).
bool NeedsEscape(uint32_t cp) {
    if (cp < 0xa0) return true;
    if (cp < 0x600) return cp == 0xad;
    if (cp <= 0x70f) return cp <= 0x603 || cp == 0x6dd || cp == 0x70f;
    if (cp < 0x17b4) return false;
    if (cp <= 0x17b5) return true;
    if (cp < 0x200b) return false;
    if (cp <= 0x206f) {
        return cp <= 0x200f || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
               cp >= 0x206a;
    }
    if (cp < 0xfeff) return false;
    if (cp <= 0xfffb) return cp == 0xfeff || cp >= 0xfff9;
    if (cp < 0x1d173) return false;
    if (cp <= 0x1d17a) return true;
    return cp == 0xe0001 || (cp >= 0xe0020 && cp <= 0xe007f);
}

void AppendU16Escape(std::string* out, uint32_t unit) {
    const char text[6] = {
        '\\', 'u', kHex[unit >> 12], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out->append(text, 6);
}

// Decodes one well-formed UTF-8 sequence at text[i] (a lead byte >= 0x80). Returns its length, or 0
// for anything malformed: overlong forms, surrogates, values past U+10FFFF, truncated sequences.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto cont = [&](size_t k) { return k < text.size() && (byte(k) & 0xc0) == 0x80; };
    const unsigned char lead = byte(i);
    if (lead >= 0xc2 && lead <= 0xdf) {
        if (!cont(i + 1)) return 0;
        *cp = ((lead & 0x1fu) << 6) | (byte(i + 1) & 0x3fu);
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        *cp = ((lead & 0x0fu) << 12) | ((byte(i + 1) & 0x3fu) << 6) | (byte(i + 2) & 0x3fu);
        if (*cp < 0x800 || (*cp >= 0xd800 && *cp <= 0xdfff)) return 0;
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        *cp = ((lead & 0x07u) << 18) | ((byte(i + 1) & 0x3fu) << 12) | ((byte(i + 2) & 0x3fu) << 6) |
              (byte(i + 3) & 0x3fu);
        if (*cp < 0x10000 || *cp > 0x10ffff) return 0;
        return 4;
    }
    return 0;
}

// Writes `text` as a quoted JSON string. Returns false on malformed UTF-8: the library drops such
// bytes in its own way, so those messages go to it.
bool AppendString(std::string* out, std::string_view text) {
    out->push_back('"');
    size_t run = 0;  // start of the bytes not yet copied
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (kAsciiEscapes.size[c] == 0) {
                ++i;
                continue;
            }
            out->append(text.data() + run, i - run);
            out->append(kAsciiEscapes.text[c].data(), kAsciiEscapes.size[c]);
            run = ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t length = DecodeUtf8(text, i, &cp);
        if (length == 0) return false;
        if (NeedsEscape(cp)) {
            out->append(text.data() + run, i - run);
            if (cp < 0x10000) {
                AppendU16Escape(out, cp);
            } else {
                AppendU16Escape(out, 0xd800 + ((cp - 0x10000) >> 10));
                AppendU16Escape(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
            }
            run = i + length;
        }
        i += length;
    }
    out->append(text.data() + run, text.size() - run);
    out->push_back('"');
    return true;
}

template <typename T>
void AppendInteger(std::string* out, T value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out->append(buffer, result.ptr);
}

template <typename T>
void AppendQuotedInteger(std::string* out, T value) {
    out->push_back('"');
    AppendInteger(out, value);
    out->push_back('"');
}

// The library's number form: printf "%.15g" ("%.6g" for float), or "%.17g" ("%.9g") when the
// shorter text does not read back as the same value. to_chars with a precision is that printf
// format without the locale and at a fraction of the cost.
template <typename T>
void AppendFloating(std::string* out, T value) {
    if (!std::isfinite(value)) {
        out->append(std::isnan(value) ? "\"NaN\"" : value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
        return;
    }
    constexpr int kShort = std::is_same_v<T, float> ? 6 : 15;
    constexpr int kLong = std::is_same_v<T, float> ? 9 : 17;
    char buffer[40];
    char* end = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, kShort).ptr;
    T parsed{};
    const auto read = std::from_chars(buffer, end, parsed);
    // The library reads float text back with strtof and counts its underflow error as a miss, so
    // subnormal floats always take the long form.
    const bool subnormal = std::is_same_v<T, float> && std::fpclassify(value) == FP_SUBNORMAL;
    if (subnormal || read.ec != std::errc() || parsed != value) {
        end = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, kLong).ptr;
    }
    out->append(buffer, end);
}

void AppendBase64(std::string* out, std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out->push_back('"');
    size_t i = 0;
    const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        const char group[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                               kAlphabet[v & 63]};
        out->append(group, 4);
    }
    if (const size_t rest = bytes.size() - i; rest > 0) {
        const uint32_t v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
        const char group[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
                               rest == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
        out->append(group, 4);
    }
    out->push_back('"');
}

void AppendDigits(std::string* out, int64_t value, int width) {
    char buffer[12];
    for (int k = width - 1; k >= 0; --k) {
        buffer[k] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out->append(buffer, width);
}

// RFC 3339 in UTC with 0, 3, 6 or 9 fractional digits. False when out of range, where the library
// fails with its own message.
bool AppendTimestamp(std::string* out, int64_t seconds, int32_t nanos) {
    if (seconds < kTimestampMinSeconds || seconds > kTimestampMaxSeconds || nanos < 0 || nanos > 999999999) {
        return false;
    }
    int64_t days = seconds / 86400;
    int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian, 400-year eras).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t day_of_era = z - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    out->push_back('"');
    AppendDigits(out, year, 4);
    out->push_back('-');
    AppendDigits(out, month, 2);
    out->push_back('-');
    AppendDigits(out, day, 2);
    out->push_back('T');
    AppendDigits(out, second_of_day / 3600, 2);
    out->push_back(':');
    AppendDigits(out, second_of_day / 60 % 60, 2);
    out->push_back(':');
    AppendDigits(out, second_of_day % 60, 2);
    if (nanos != 0) {
        out->push_back('.');
        if (nanos % 1000000 == 0) {
            AppendDigits(out, nanos / 1000000, 3);
        } else if (nanos % 1000 == 0) {
            AppendDigits(out, nanos / 1000, 6);
        } else {
            AppendDigits(out, nanos, 9);
        }
    }
    out->append("Z\"");
    return true;
}

// Direct reflection printer. Every Print* returns false where the message needs something this
// printer does not reproduce exactly; the caller then prints the whole message with the library.
class FastPrinter {
  public:
    explicit FastPrinter(std::string* out) : out_(out) {}

    bool PrintMessage(const Message& message, int depth) {
        const Descriptor* descriptor = message.GetDescriptor();
        if (descriptor->well_known_type() == Descriptor::WELLKNOWNTYPE_TIMESTAMP) {
            return PrintTimestamp(message);
        }
        TypeLayout scratch;
        const TypeLayout& layout = LayoutFor(descriptor, &scratch);
        if (!layout.supported || depth > kMaxDepth) return false;
        const Reflection* reflection = message.GetReflection();
        // The library prints from the serialised bytes, where unknown fields can shadow known ones.
        if (!reflection->GetUnknownFields(message).empty()) return false;

        out_->push_back('{');
        bool first = true;
        for (const FieldLayout& entry : layout.fields) {
            const FieldDescriptor* field = entry.field;
            switch (entry.shape) {
                case Shape::kScalar:
                    PrintKey(entry.key, &first);
                    if (!PrintSingular(message, reflection, field, depth)) return false;
                    break;
                case Shape::kMessage:
                    if (!reflection->HasField(message, field)) break;
                    PrintKey(entry.key, &first);
                    if (!PrintMessage(reflection->GetMessage(message, field), depth + 1)) return false;
                    break;
                case Shape::kList:
                    PrintKey(entry.key, &first);
                    if (!PrintList(message, reflection, field, depth)) return false;
                    break;
                case Shape::kMap:
                    PrintKey(entry.key, &first);
                    if (!PrintMap(message, reflection, field, depth)) return false;
                    break;
                case Shape::kTimestamp:
                    break;
            }
        }
        // The library writes set Timestamp fields after all others, in field-number order.
        for (const FieldLayout* entry : layout.timestamps) {
            if (!reflection->HasField(message, entry->field)) continue;
            PrintKey(entry->key, &first);
            if (!PrintTimestamp(reflection->GetMessage(message, entry->field))) return false;
        }
        out_->push_back('}');
        return true;
    }

  private:
    enum class Shape : uint8_t { kScalar, kMessage, kTimestamp, kList, kMap };

    struct FieldLayout {
        const FieldDescriptor* field = nullptr;
        Shape shape = Shape::kScalar;
        std::string key;  // the quoted, escaped JSON name and its colon
    };

    // What printing a message type needs beyond its descriptor, worked out once per type.
    struct TypeLayout {
        // proto3 without oneofs (real or from `optional`), extensions or well-known types: the
        // shapes whose output has been checked against the library, byte for byte.
        bool supported = false;
        std::vector<FieldLayout> fields;             // declaration order
        std::vector<const FieldLayout*> timestamps;  // singular Timestamp fields by number
    };

    static void BuildLayout(const Descriptor* descriptor, TypeLayout* layout) {
        layout->supported = descriptor->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3 &&
                            descriptor->well_known_type() == Descriptor::WELLKNOWNTYPE_UNSPECIFIED &&
                            descriptor->oneof_decl_count() == 0 && descriptor->extension_range_count() == 0;
        if (!layout->supported) return;
        layout->fields.resize(descriptor->field_count());
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const FieldDescriptor* field = descriptor->field(i);
            FieldLayout& entry = layout->fields[i];
            entry.field = field;
            if (field->is_map()) {
                entry.shape = Shape::kMap;
            } else if (field->is_repeated()) {
                entry.shape = Shape::kList;
            } else if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
                entry.shape = Shape::kScalar;
            } else if (field->message_type()->well_known_type() == Descriptor::WELLKNOWNTYPE_TIMESTAMP) {
                entry.shape = Shape::kTimestamp;
            } else {
                entry.shape = Shape::kMessage;
            }
            if (!AppendString(&entry.key, field->json_name())) layout->supported = false;
            entry.key.push_back(':');
        }
        for (const FieldLayout& entry : layout->fields) {
            if (entry.shape == Shape::kTimestamp) layout->timestamps.push_back(&entry);
        }
        std::sort(layout->timestamps.begin(), layout->timestamps.end(),
                  [](const FieldLayout* a, const FieldLayout* b) {
                      return a->field->number() < b->field->number();
                  });
    }

    // Generated types live as long as the program, so their layouts are kept (per thread, so no
    // lock); a type from another pool may be freed and its address reused, so it gets a fresh one.
    static const TypeLayout& LayoutFor(const Descriptor* descriptor, TypeLayout* scratch) {
        if (descriptor->file()->pool() != google::protobuf::DescriptorPool::generated_pool()) {
            BuildLayout(descriptor, scratch);
            return *scratch;
        }
        thread_local std::unordered_map<const Descriptor*, TypeLayout> layouts;
        auto [it, added] = layouts.try_emplace(descriptor);
        if (added) BuildLayout(descriptor, &it->second);
        return it->second;
    }

    void PrintKey(const std::string& key, bool* first) {
        if (!*first) out_->push_back(',');
        *first = false;
        out_->append(key);
    }

    // Map keys are data, escaped on every print.
    bool PrintMapKey(const std::string& name, bool* first) {
        if (!*first) out_->push_back(',');
        *first = false;
        if (!AppendString(out_, name)) return false;
        out_->push_back(':');
        return true;
    }

    bool PrintTimestamp(const Message& timestamp) {
        const Descriptor* descriptor = timestamp.GetDescriptor();
        const Reflection* reflection = timestamp.GetReflection();
        const FieldDescriptor* seconds = descriptor->FindFieldByNumber(1);
        const FieldDescriptor* nanos = descriptor->FindFieldByNumber(2);
        if (seconds == nullptr || nanos == nullptr || !reflection->GetUnknownFields(timestamp).empty()) {
            return false;
        }
        return AppendTimestamp(out_, reflection->GetInt64(timestamp, seconds),
                               reflection->GetInt32(timestamp, nanos));
    }

    bool PrintEnum(const google::protobuf::EnumDescriptor* type, int number) {
        const google::protobuf::EnumValueDescriptor* value = type->FindValueByNumber(number);
        if (value == nullptr) {
            AppendInteger(out_, number);
            return true;
        }
        return AppendString(out_, value->name());
    }

    bool PrintSingular(const Message& message, const Reflection* reflection, const FieldDescriptor* field,
                       int depth) {
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                AppendInteger(out_, reflection->GetInt32(message, field));
                return true;
            case FieldDescriptor::CPPTYPE_UINT32:
                AppendInteger(out_, reflection->GetUInt32(message, field));
                return true;
            case FieldDescriptor::CPPTYPE_INT64:
                AppendQuotedInteger(out_, reflection->GetInt64(message, field));
                return true;
            case FieldDescriptor::CPPTYPE_UINT64:
                AppendQuotedInteger(out_, reflection->GetUInt64(message, field));
                return true;
            case FieldDescriptor::CPPTYPE_DOUBLE:
                AppendFloating(out_, reflection->GetDouble(message, field));
                return true;
            case FieldDescriptor::CPPTYPE_FLOAT:
                AppendFloating(out_, reflection->GetFloat(message, field));
                return true;
            case FieldDescriptor::CPPTYPE_BOOL:
                out_->append(reflection->GetBool(message, field) ? "true" : "false");
                return true;
            case FieldDescriptor::CPPTYPE_ENUM:
                return PrintEnum(field->enum_type(), reflection->GetEnumValue(message, field));
            case FieldDescriptor::CPPTYPE_STRING: {
                std::string scratch;
                const std::string& text = reflection->GetStringReference(message, field, &scratch);
                if (field->type() == FieldDescriptor::TYPE_BYTES) {
                    AppendBase64(out_, text);
                    return true;
                }
                return AppendString(out_, text);
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                return PrintMessage(reflection->GetMessage(message, field), depth + 1);
        }
        return false;
    }

    bool PrintElement(const Message& message, const Reflection* reflection, const FieldDescriptor* field,
                      int index, int depth) {
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                AppendInteger(out_, reflection->GetRepeatedInt32(message, field, index));
                return true;
            case FieldDescriptor::CPPTYPE_UINT32:
                AppendInteger(out_, reflection->GetRepeatedUInt32(message, field, index));
                return true;
            case FieldDescriptor::CPPTYPE_INT64:
                AppendQuotedInteger(out_, reflection->GetRepeatedInt64(message, field, index));
                return true;
            case FieldDescriptor::CPPTYPE_UINT64:
                AppendQuotedInteger(out_, reflection->GetRepeatedUInt64(message, field, index));
                return true;
            case FieldDescriptor::CPPTYPE_DOUBLE:
                AppendFloating(out_, reflection->GetRepeatedDouble(message, field, index));
                return true;
            case FieldDescriptor::CPPTYPE_FLOAT:
                AppendFloating(out_, reflection->GetRepeatedFloat(message, field, index));
                return true;
            case FieldDescriptor::CPPTYPE_BOOL:
                out_->append(reflection->GetRepeatedBool(message, field, index) ? "true" : "false");
                return true;
            case FieldDescriptor::CPPTYPE_ENUM:
                return PrintEnum(field->enum_type(), reflection->GetRepeatedEnumValue(message, field, index));
            case FieldDescriptor::CPPTYPE_STRING: {
                std::string scratch;
                const std::string& text =
                    reflection->GetRepeatedStringReference(message, field, index, &scratch);
                if (field->type() == FieldDescriptor::TYPE_BYTES) {
                    AppendBase64(out_, text);
                    return true;
                }
                return AppendString(out_, text);
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                return PrintMessage(reflection->GetRepeatedMessage(message, field, index), depth + 1);
        }
        return false;
    }

    bool PrintList(const Message& message, const Reflection* reflection, const FieldDescriptor* field,
                   int depth) {
        out_->push_back('[');
        const int size = reflection->FieldSize(message, field);
        for (int i = 0; i < size; ++i) {
            if (i > 0) out_->push_back(',');
            if (!PrintElement(message, reflection, field, i, depth)) return false;
        }
        out_->push_back(']');
        return true;
    }

    // The library serialises the message first, which walks the map in its hash order. Reading
    // the entries through reflection rebuilds them from the map in that same order whenever the
    // map was last changed through the map API (generated setters, parsing, merging), as in every
    // generated message this service builds. Dynamic messages fill their maps through the entry
    // list instead, so with more than one entry they go to the library.
    static bool IsGeneratedMessage(const Message& message) {
        const Message* prototype =
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(message.GetDescriptor());
        return prototype != nullptr && prototype->GetReflection() == message.GetReflection();
    }

    bool PrintMap(const Message& message, const Reflection* reflection, const FieldDescriptor* field,
                  int depth) {
        const Descriptor* entry = field->message_type();
        const FieldDescriptor* key = entry->map_key();
        const FieldDescriptor* value = entry->map_value();
        if (key->cpp_type() != FieldDescriptor::CPPTYPE_STRING ||
            value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            return false;
        }
        const int size = reflection->FieldSize(message, field);
        if (size > 1 && !IsGeneratedMessage(message)) return false;
        out_->push_back('{');
        bool first = true;
        for (int i = 0; i < size; ++i) {
            const Message& item = reflection->GetRepeatedMessage(message, field, i);
            const Reflection* item_reflection = item.GetReflection();
            std::string scratch;
            if (!PrintMapKey(item_reflection->GetStringReference(item, key, &scratch), &first)) return false;
            if (!PrintSingular(item, item_reflection, value, depth)) return false;
        }
        out_->push_back('}');
        return true;
    }

    std::string* out_;
};

}  // namespace

google::protobuf::util::JsonPrintOptions ConsumerJsonPrintOptions() {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = false;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = false;
    return options;
}

google::protobuf::util::Status LibraryMessageToJson(const google::protobuf::Message& message,
                                                    std::string* json) {
    // The library printer appends; callers expect the text of this message only.
    json->clear();
    google::protobuf::util::Status status =
        google::protobuf::util::MessageToJsonString(message, json, ConsumerJsonPrintOptions());
    if (!status.ok()) json->clear();
    return status;
}

bool PrintJsonDirect(const google::protobuf::Message& message, std::string* json) {
    json->clear();
    return FastPrinter(json).PrintMessage(message, 0);
}

google::protobuf::util::Status MessageToJson(const google::protobuf::Message& message, std::string* json) {
    if (PrintJsonDirect(message, json)) return google::protobuf::util::Status();
    return LibraryMessageToJson(message, json);
}

}  // namespace korvalis::proto
