/*
 * Checks ParseJson against a table of texts, each expected to read or not, then checks exact error
 * texts, the trailing-text option and the byte bound. Every case starts `out` at a marker value,
 * so a failure is seen to leave it as it was and a success to replace it.
 */
#include "platform/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalis::platform {
namespace {

// Wraps `inner` in `depth` brackets, so Nested(2) is "[[1]]". Nested(kMaxJsonDepth - 1, "{}")
// reaches the same 64 levels with an object innermost.
std::string Nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJson, ReadsDocumentsAndSaysWhyOthersAreNot) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"a":[1,2,{"b":"c"}]})", true},
        {"  [true, null]\n", true},
        {R"("text")", true},
        {R"({"a":1} and more)", true},  // text after the document is ignored unless refused
        {R"({"a":)", false},
        {"", false},
        {"{'a':1}", false},
        {Nested(kMaxJsonDepth), true},
        {Nested(kMaxJsonDepth - 1, "{}"), true},
        {Nested(kMaxJsonDepth + 1), false},
        {Nested(100000), false},  // would throw out of the reader, or exhaust the stack
        {std::string(100000, '{'), false},
    };
    for (const auto& c : cases) {
        Json::Value v("untouched");
        std::string error;
        EXPECT_EQ(ParseJson(c.text, v, &error), c.ok) << c.text.substr(0, 80);
        if (c.ok) {
            EXPECT_TRUE(error.empty()) << error;
            EXPECT_NE(v, Json::Value("untouched"));
        } else {
            EXPECT_FALSE(error.empty()) << c.text.substr(0, 80);
            EXPECT_EQ(v, Json::Value("untouched"));
        }
    }
    std::string error;
    Json::Value v;
    EXPECT_FALSE(ParseJson(Nested(kMaxJsonDepth + 1), v, &error));
    EXPECT_EQ(error, "nested deeper than 64 levels");
    EXPECT_FALSE(ParseJson(R"({"a":1} and more)", v, &error, {.refuse_trailing_text = true}));
    EXPECT_TRUE(ParseJson("{\"a\":1}  \n", v, &error, {.refuse_trailing_text = true}));
    EXPECT_EQ(v["a"].asInt(), 1);
}

// A text over the bound is refused before the reader allocates anything for it.
TEST(ParseJson, RefusesTextLongerThanTheBound) {
    // Two brackets and two quotes plus 100 letters make 104 bytes: a bound of 103 refuses the text
    // and a bound of 104 reads it.
    const std::string text = "[\"" + std::string(100, 'x') + "\"]";
    Json::Value v("untouched");
    std::string error;
    EXPECT_FALSE(ParseJson(text, v, &error, {.max_bytes = text.size() - 1}));
    EXPECT_EQ(error, "longer than " + std::to_string(text.size() - 1) + " bytes");
    EXPECT_EQ(v, Json::Value("untouched"));
    EXPECT_TRUE(ParseJson(text, v, &error, {.max_bytes = text.size()}));
    // The default bound applies even to text that is all white space.
    EXPECT_FALSE(ParseJson(std::string(kMaxJsonBytes + 1, ' '), v, &error));
}

}  // namespace
}  // namespace korvalis::platform
