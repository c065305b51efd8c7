/*
 * Table tests for the fields ParseVersion fills and for the order CompareVersions gives, with the
 * order checked in both directions.
 */
#include "update_version.h"

#include <gtest/gtest.h>

namespace Korvalis {
namespace {

TEST(UpdateVersionTest, ParsesNumbersBuildAndCore) {
    struct Case {
        const char* text;
        int major, minor, patch, build;
        const char* core;
    };
    // "v1.2.3" gives major 0 because its first segment starts with a letter; segments after the
    // third appear in the core but set no number.
    const Case cases[] = {
        {"1.2.3", 1, 2, 3, 0, "1.2.3"},
        {"1.2.3+45", 1, 2, 3, 45, "1.2.3"},
        {"1.2.3+", 1, 2, 3, 0, "1.2.3"},
        {"1.2.3-rc1", 1, 2, 3, 0, "1.2.3-rc1"},
        {"1.2.3-beta+7", 1, 2, 3, 7, "1.2.3-beta"},
        {"-1.0.0", -1, 0, 0, 0, "-1.0.0"},
        {"", 0, 0, 0, 0, ""},
        {"v1.2.3", 0, 2, 3, 0, "v1.2.3"},
        {"99999999999.1.1", 0, 1, 1, 0, "99999999999.1.1"},  // does not fit 32 bits
        {"1.2.3.4.5", 1, 2, 3, 0, "1.2.3.4.5"},
        {"1..3", 1, 0, 3, 0, "1..3"},
        {"-.-.-", 0, 0, 0, 0, "-.-.-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = ParseVersion(c.text);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.patch, c.patch);
        EXPECT_EQ(v.build, c.build);
        EXPECT_EQ(v.core, c.core);
    }
}

TEST(UpdateVersionTest, OrdersVersions) {
    struct Case {
        const char* offered;
        const char* installed;
        int sign;  // of CompareVersions(offered, installed)
    };
    // "01.2.3" ties on numbers with "1.2.3" and then loses on text because '0' sorts before '1'; a
    // core text with a byte above 0x7f sorts after 'z'.
    const Case cases[] = {
        {"1.2.10", "1.2.9", 1},  // numbers, not text
        {"1.2.3", "1.2.3", 0},
        {"1.2.3+1", "1.2.3", 1},
        {"1.2.3+1", "1.2.3+2", -1},
        {"1.2.3-beta", "1.2.3", 1},  // text order once the numbers tie
        {"1.2.3", "1.2.3-beta", -1},
        {"1.2.3.4", "1.2.3", 1},
        {"01.2.3", "1.2.3", -1},
        {"0.0.1", "", 1},
        {"0.0.0", "", 1},  // "0.0.0" is longer than ""
        {"", "", 0},
        {"-1.0.0", "", -1},
        {"2.0.0", "10.0.0", -1},
        {"1.2.3+build", "1.2.3", 0},       // a build without digits counts as 0
        {"1.2.3-\xc3\xa9", "1.2.3-z", 1},  // bytes compare unsigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.offered) + " vs " + c.installed);
        int r = CompareVersions(ParseVersion(c.offered), ParseVersion(c.installed));
        // Reduces the result to -1, 0 or 1, since only its sign is specified.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        int back = CompareVersions(ParseVersion(c.installed), ParseVersion(c.offered));
        // Swapping the arguments must give the opposite sign, so every case also checks that the
        // order is antisymmetric.
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
}

}  // namespace
}  // namespace Korvalis
