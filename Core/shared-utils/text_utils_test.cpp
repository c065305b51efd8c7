#include "text_utils.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvalis::util {

TEST(TextUtils, Utf8Repair) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\xCE\x91\xCE\xB2", "\xCE\x91\xCE\xB2"},                    // Greek kept
        {"mm\xB2", "mm\xEF\xBF\xBD"},                                // lone Latin-1 byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // surrogate
        {"a\xF0\x9F\x98", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated 4-byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeValidUtf8(c.in), c.out);
        EXPECT_TRUE(IsValidUtf8(MakeValidUtf8(c.in)));
    }
}

TEST(TextUtils, JsonEscape) {
    EXPECT_EQ(EscapeJsonString("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(EscapeJsonString(std::string("x\0y", 3)), "x\\u0000y");
    EXPECT_EQ(EscapeJsonString("\x01\x1f\n\r\t"), "\\u0001\\u001f\\n\\r\\t");
    EXPECT_EQ(EscapeJsonString("\xCE\x91"), "\xCE\x91");
    EXPECT_EQ(EscapeJsonString("\xFF"), "\xEF\xBF\xBD");
    EXPECT_EQ(QuoteJson("</script>"), "\"</script>\"");
}

TEST(TextUtils, JsonNumbers) {
    EXPECT_EQ(JsonNumber(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(JsonNumber(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(JsonNumber(1.5), "1.5");
    EXPECT_EQ(JsonNumber(-2), "-2");
}

TEST(TextUtils, AppendUtf8AtEveryLengthBoundary) {
    const struct {
        char32_t cp;
        std::string_view bytes;
    } cases[] = {{U'A', "A"},
                 {0x7F, "\x7F"},
                 {0x80, "\xC2\x80"},
                 {0x7FF, "\xDF\xBF"},
                 {0x800, "\xE0\xA0\x80"},
                 {0xFFFD, "\xEF\xBF\xBD"},
                 {0x10000, "\xF0\x90\x80\x80"},
                 {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
    for (const auto& c : cases) {
        std::string out = "x";
        AppendUtf8(c.cp, out);
        EXPECT_EQ(out, "x" + std::string(c.bytes)) << static_cast<std::uint32_t>(c.cp);
        EXPECT_TRUE(IsValidUtf8(out));
    }
}

}  // namespace korvalis::util
