/*
 * Tests the outbound gate and the loopback parser it shares with the listener. With
 * KORVALIS_ALLOW_OUTSIDE_TRAFFIC unset, only loopback hosts pass, whether literal addresses or the
 * name localhost, and URLs are judged by their host alone. AddressHost splits the host from the
 * port in each address form. Tests that query the gate unset the variable first, and the test that
 * sets it unsets it again at the end.
 */
#include "platform/outside_traffic.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace korvalis::platform {

TEST(OutsideTraffic, GateClosedByDefault) {
    ::unsetenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC");
    struct Case {
        const char* target;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"::1", true},
        {"[::1]", true},
        {"localhost", true},
        {"LOCALHOST", true},
        {"8.8.8.8", false},
        {"192.168.1.1", false},
        {"10.0.0.1", false},
        {"example.com", false},
        {"::ffff:8.8.8.8", false},
        {"128.0.0.1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(OutboundAllowed(c.target, &err), c.allowed) << c.target;
        // Every refusal must also write the shared error text into err.
        if (!c.allowed) {
            EXPECT_NE(err.find("outside traffic disabled"), std::string::npos);
        }
    }
}

TEST(OutsideTraffic, UrlHosts) {
    ::unsetenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC");
    EXPECT_TRUE(OutboundUrlAllowed("http://127.0.0.1:8080/x"));
    EXPECT_TRUE(OutboundUrlAllowed("https://[::1]:443/manifest.pb"));
    // The userinfo before @ is not taken as the host.
    EXPECT_TRUE(OutboundUrlAllowed("http://user@localhost/a"));
    EXPECT_FALSE(OutboundUrlAllowed("https://updates.example.org/manifest.pb"));
    // A name that merely begins with a loopback address is an ordinary DNS name, so it is refused.
    EXPECT_FALSE(OutboundUrlAllowed("https://127.0.0.1.evil.org/"));
}

// The one loopback parser the gRPC listener and the outbound gate share.
TEST(OutsideTraffic, LoopbackAddressesWithAndWithoutPorts) {
    // Brackets stay in the returned host. An unclosed bracket is kept whole and refused, and in a
    // bare IPv6 address a trailing ":50051" is read as part of the address, not as a port.
    struct Case {
        const char* address;
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1:50051", "127.0.0.1", true},
        {"127.254.3.9:0", "127.254.3.9", true},
        {"::1", "::1", true},
        {"[::1]", "[::1]", true},
        {"[::1]:8123", "[::1]", true},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
        {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]", true},
        {"localhost", "localhost", true},
        {"LocalHost:50051", "LocalHost", true},
        {"localhost.:1", "localhost.", true},
        {"0.0.0.0:50051", "0.0.0.0", false},
        {"[::]:50051", "[::]", false},
        {"128.0.0.1:1", "128.0.0.1", false},
        {"[::ffff:8.8.8.8]:53", "[::ffff:8.8.8.8]", false},
        {"127.0.0.1.evil.org:80", "127.0.0.1.evil.org", false},
        {"[::1", "[::1", false},
        {"::1:50051", "::1:50051", false},
        {"not an address", "not an address", false},
        {":50051", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AddressHost(c.address), c.host) << c.address;
        EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
    }
}

TEST(OutsideTraffic, EnvironmentOpensGate) {
    ::setenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC", "1", 1);
    EXPECT_TRUE(OutboundAllowed("8.8.8.8"));
    ::setenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC", "yes", 1);
    // Only the exact value 1 opens the gate, so "yes" leaves it closed.
    EXPECT_FALSE(OutboundAllowed("8.8.8.8"));
    ::unsetenv("KORVALIS_ALLOW_OUTSIDE_TRAFFIC");
}

}  // namespace korvalis::platform
