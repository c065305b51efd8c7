#include "json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvalis::util {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Non-finite numbers are null in both ways of writing; everything else keeps its value.
TEST(JsonWriter, NonFiniteNumbersAreNullInBothWriters) {
    JsonWriter w;
    w.BeginObject()
        .Field("nan", kNaN)
        .Field("inf", kInf)
        .Field("minusInf", -kInf)
        .Field("third", 1.0 / 3)
        .Field("big", std::int64_t{9007199254740993})
        .OptField("absent", std::optional<double>())
        .Field("text", std::string("a\"b\n\x01"))
        .Key("list")
        .BeginArray()
        .Value(kNaN)
        .Value(2)
        .EndArray()
        .EndObject();
    EXPECT_EQ(w.Text(), R"({"nan":null,"inf":null,"minusInf":null,"third":0.333333,"big":9007199254740993,)"
                        R"("text":"a\"b\n\u0001","list":[null,2]})");

    Json::Value doc(Json::objectValue);
    doc["nan"] = kNaN;
    doc["inf"] = kInf;
    doc["nested"]["list"].append(-kInf);
    doc["nested"]["list"].append(1.5);
    doc["count"] = 3;
    EXPECT_EQ(CompactJson(doc), R"({"count":3,"inf":null,"nan":null,"nested":{"list":[null,1.5]}})");
}

// A part given as an empty text is missing, and reads as null: never as an empty object, which
// would say the part is there with nothing in it.
TEST(JsonWriter, AnEmptyRawPartIsNullNotAnEmptyObject) {
    JsonWriter w;
    w.BeginObject()
        .Key("part")
        .Raw("")
        .Key("given")
        .Raw(R"({"a":1})")
        .Key("list")
        .BeginArray()
        .Raw("")
        .EndArray();
    w.EndObject();
    EXPECT_EQ(w.Text(), R"({"part":null,"given":{"a":1},"list":[null]})");
}

// Every integer width is written exactly, unsigned ones past the signed range too.
TEST(JsonWriter, IntegersOfEveryWidth) {
    JsonWriter w;
    w.BeginArray()
        .Value(std::uint8_t{200})
        .Value(std::int16_t{-3})
        .Value(std::uint32_t{4000000000u})
        .Value(std::int64_t{-9007199254740993})
        .Value(std::uint64_t{18446744073709551615u})
        .Value(true)
        .EndArray();
    EXPECT_EQ(w.Text(), "[200,-3,4000000000,-9007199254740993,18446744073709551615,true]");
}

}  // namespace
}  // namespace korvalis::util
