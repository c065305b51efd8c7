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

}  // namespace
}  // namespace korvalis::util
