/*
 * Checks three parts of the resolver: which names IsValidDnsName accepts, how ParseDnsAReply reads
 * hand-built replies (including cut-off ones), and how the system resolver behaves with the
 * outside-traffic gate closed. The parse tests build their input with Reply, so only the gate test
 * makes a real resolver.
 */
#include "platform/resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace korvalis::platform {
namespace {

TEST(Resolver, NameValidity) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"example.com", true},
        {"example.com.", true},
        {label63 + ".zone", true},
        {label64 + ".zone", false},  // a SHA-256 in hex does not fit in one label
        {"a..b", false},
        {".a", false},
        {"", false},
        {"bad name.com", false},
        {"x_y.example", true},
        {std::string(254, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidDnsName(c.name), c.valid) << c.name;
}

// A reply to a query for "h.z" with `answers` A records (compressed names).
std::vector<unsigned char> Reply(unsigned rcode, std::vector<std::array<unsigned char, 4>> answers) {
    // The twelve-byte header carries the rcode in the low bits of its fourth byte and the answer
    // count in its eighth byte alone, so more than 255 answers would wrap.
    std::vector<unsigned char> m = {0x12, 0x34, 0x81, static_cast<unsigned char>(0x80 | rcode),
                                    0,    1,    0,    static_cast<unsigned char>(answers.size()),
                                    0,    0,    0,    0};
    const unsigned char q[] = {1, 'h', 1, 'z', 0, 0, 1, 0, 1};
    m.insert(m.end(), std::begin(q), std::end(q));
    for (const auto& a : answers) {
        // 0xC0 12 is a compression pointer to offset 12, the question name just after the header;
        // each record ends with its 4-byte address.
        const unsigned char rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a[0], a[1], a[2], a[3]};
        m.insert(m.end(), std::begin(rr), std::end(rr));
    }
    return m;
}

TEST(Resolver, ParsesReplies) {
    auto ok = Reply(0, {{127, 0, 0, 2}, {10, 1, 2, 3}});
    DnsResult r = ParseDnsAReply(ok.data(), ok.size());
    EXPECT_EQ(r.status, DnsStatus::Answered);
    ASSERT_EQ(r.addresses.size(), 2u);
    EXPECT_EQ(r.addresses[0], (std::array<std::uint8_t, 4>{127, 0, 0, 2}));

    auto nx = Reply(3, {});
    EXPECT_EQ(ParseDnsAReply(nx.data(), nx.size()).status, DnsStatus::NameNotFound);
    auto servfail = Reply(2, {});
    EXPECT_EQ(ParseDnsAReply(servfail.data(), servfail.size()).status, DnsStatus::Failed);

    // The question spans bytes 12 to 20, so a length of 20 stops one byte short of it. A length of
    // 5 stops inside the header and size minus 3 inside the last address; each must give Failed
    // with no partial addresses.
    for (std::size_t cut : {std::size_t{5}, ok.size() - 3, std::size_t{20}}) {
        DnsResult t = ParseDnsAReply(ok.data(), cut);
        EXPECT_EQ(t.status, DnsStatus::Failed) << cut;
        EXPECT_TRUE(t.addresses.empty());
    }
    EXPECT_EQ(ParseDnsAReply(nullptr, 0).status, DnsStatus::Failed);
}

TEST(Resolver, GateRefusesOutsideNames) {
    ::unsetenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC");
    // With the variable unset the gate is closed for this resolver.
    auto resolver = CreateSystemResolver(std::chrono::milliseconds(500));
    DnsResult r = resolver->QueryA("0123.hash.example.org");
    EXPECT_EQ(r.status, DnsStatus::Refused);
    EXPECT_NE(r.error.find("outside traffic disabled"), std::string::npos);
    // The name check wins over the gate: a 64-byte label reports InvalidName, not Refused.
    EXPECT_EQ(resolver->QueryA(std::string(64, 'a') + ".example.org").status, DnsStatus::InvalidName);
    // localhost is answered with the gate closed, as the one address 127.0.0.1.
    DnsResult local = resolver->QueryA("localhost");
    EXPECT_EQ(local.status, DnsStatus::Answered);
    ASSERT_EQ(local.addresses.size(), 1u);
    EXPECT_EQ(local.addresses[0], (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
}

}  // namespace
}  // namespace korvalis::platform
