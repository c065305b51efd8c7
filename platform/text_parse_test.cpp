#include "platform/text_parse.h"

#include <gtest/gtest.h>

#include <clocale>

namespace korvalis::platform {
namespace {

// Only ASCII letters change case: UTF-8 sequences and Latin-1 bytes stay as they are, also under
// a locale whose tolower would map them.
TEST(AsciiCase, ChangesOnlyAsciiLetters) {
    const struct {
        std::string in, lower, upper;
    } cases[] = {
        {"", "", ""},
        {"Intel(R) Core i7-9700K @ 3.60GHz", "intel(r) core i7-9700k @ 3.60ghz",
         "INTEL(R) CORE I7-9700K @ 3.60GHZ"},
        {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
        {"\xCE\x91\xCE\xB2 \xC3\x84", "\xCE\x91\xCE\xB2 \xC3\x84", "\xCE\x91\xCE\xB2 \xC3\x84"},
        {"\xC4\xE4", "\xC4\xE4", "\xC4\xE4"},
    };
    const char* before = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = before != nullptr ? before : "C";
    std::setlocale(LC_CTYPE, "C.UTF-8");
    for (const auto& c : cases) {
        EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
        EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
        std::string in_place = c.in;
        AsciiLowerInPlace(in_place);
        EXPECT_EQ(in_place, c.lower);
    }
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(AsciiCase, ComparisonsIgnoreCaseOnly) {
    EXPECT_TRUE(EqualsNoCase("Installed-Size", "installed-size"));
    EXPECT_TRUE(EqualsNoCase("", ""));
    EXPECT_FALSE(EqualsNoCase("Package", "Packages"));
    EXPECT_FALSE(EqualsNoCase("\xC3\x84", "\xC3\xA4"));  // Ä and ä: not ASCII
    EXPECT_FALSE(EqualsNoCase("[", "{"));                // 0x5B and 0x7B differ by the case bit
    EXPECT_TRUE(StartsWithNoCase("HTTPS://x", "https://"));
    EXPECT_TRUE(StartsWithNoCase("http://", "http://"));
    EXPECT_FALSE(StartsWithNoCase("http", "http://"));
    EXPECT_FALSE(StartsWithNoCase("xhttp://", "http://"));
}

}  // namespace
}  // namespace korvalis::platform
