/*
 * Checks that the generated Manifest parser accepts, rejects or skips hand-built protobuf wire
 * bytes as each case expects. It also checks that random bytes only produce a result, and that a
 * 10000-component manifest survives a serialize-and-parse round trip. Varint, Field and IntField
 * build the bytes one field at a time, so every case spells out its exact encoding.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "update_manifest.pb.h"

namespace {

using korvalis::update::Component;
using korvalis::update::Manifest;

// Base-128 varint: low seven bits first, with the high bit set on every byte but the last; 300
// gives 0xAC then 0x02.
std::string Varint(std::uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
}
std::string Field(int number, const std::string& bytes) {
    // The tag is number << 3 with wire type 2 (length-delimited), followed by the length as a
    // varint; Field(3, x) starts with byte 0x1A.
    return Varint(static_cast<std::uint64_t>(number) << 3 | 2) + Varint(bytes.size()) + bytes;
}
std::string IntField(int number, std::uint64_t v) {
    return Varint(static_cast<std::uint64_t>(number) << 3) + Varint(v);
}

TEST(UpdateManifestTest, DecodesWireForms) {
    // 13 bytes: 2 for the varint name, 7 for the version text and 4 for the raw two-byte field.
    const std::string component = IntField(1, 9) + Field(2, "1.0.0") + Field(4, std::string("\xff\xfe", 2));
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    };
    // Cutting the 15-byte Field(3, component) to 5 bytes keeps the tag, the length 13 and only 3
    // body bytes, so parsing fails. Name 9 lies beyond the enum's members, yet that parse
    // succeeds.
    const Case cases[] = {
        {"empty document", "", true},
        {"unknown enum number stays", Field(3, component), true},
        {"invalid UTF-8 in a string", Field(1, "\xff\xfe"), false},
        {"truncated length", Field(3, component).substr(0, 5), false},
        {"unknown field skipped", IntField(99, 1) + Field(1, "stable"), true},
        {"component without install", Field(3, IntField(1, 2)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Manifest m;
        EXPECT_EQ(m.ParseFromString(c.bytes), c.ok);
    }
    Manifest m;
    ASSERT_TRUE(m.ParseFromString(Field(3, component)));
    EXPECT_EQ(static_cast<int>(m.components(0).name()), 9);
    EXPECT_EQ(m.components(0).sha256(), std::string("\xff\xfe", 2));
    // With no install field, has_install is false while install() still returns default values.
    ASSERT_TRUE(m.ParseFromString(Field(3, IntField(1, 2))));
    EXPECT_FALSE(m.components(0).has_install());
    EXPECT_TRUE(m.components(0).install().target().empty());
    EXPECT_FALSE(m.components(0).install().reload_ui());
}

TEST(UpdateManifestTest, RandomBytesNeverCrashAndLargeManifestsDecode) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        std::string junk(static_cast<std::size_t>(rng() % 512), '\0');
        for (auto& ch : junk) ch = static_cast<char>(rng());
        Manifest m;
        (void)m.ParseFromString(junk);
    }
    Manifest big;
    for (int i = 0; i < 10000; ++i) {
        auto* c = big.add_components();
        c->set_name(korvalis::update::DLLS);
        c->set_version("1.0." + std::to_string(i));
    }
    Manifest back;
    ASSERT_TRUE(back.ParseFromString(big.SerializeAsString()));
    EXPECT_EQ(back.components_size(), 10000);
}

}  // namespace
