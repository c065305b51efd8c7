/*
 * Table tests for the UTF-8 and JSON helpers. Repair cases must give the expected bytes, and each
 * repaired result must also pass IsValidUtf8. Escaping covers quotes, backslashes, NUL, control
 * bytes and DEL, and valid multibyte text must pass through. Numbers cover null for NaN and
 * infinity. AppendUtf8 is checked on both sides of each encoded-length boundary up to 0x10FFFF.
 */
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
        // Ties repair and validation to the same decoder: nothing MakeValidUtf8 returns may fail
        // IsValidUtf8.
        EXPECT_TRUE(IsValidUtf8(MakeValidUtf8(c.in)));
    }
}

TEST(TextUtils, JsonEscape) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {std::string("x\0y", 3), "x\\u0000y"},
        {"\x01\x1f\n\r\t\b\f", "\\u0001\\u001f\\n\\r\\t\\b\\f"},
        {"\x7f", "\\u007f"},
        {"\xCE\x91 \xCE\x98\xCE\xB5\xCF\x81\xCE\xBC",
         "\xCE\x91 \xCE\x98\xCE\xB5\xCF\x81\xCE\xBC"},  // UTF-8 kept
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeJsonString(c.in), c.out) << c.in;
    // Every byte below 0x20 comes out as printable text.
    std::string controls;
    // Bytes 1 to 0x1F; NUL is covered by the table above.
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    for (char ch : EscapeJsonString(controls)) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
    // A slash is not escaped, so the text passes through unchanged.
    EXPECT_EQ(QuoteJson("</script>"), "\"</script>\"");
    EXPECT_EQ(QuoteJson("a\"b"), R"("a\"b")");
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
        // Each encoding after the leading x must also decode, so encoder and decoder agree at
        // every boundary.
        EXPECT_TRUE(IsValidUtf8(out));
    }
}

}  // namespace korvalis::util
