/*
 * Table tests for the port search and its log note. Each loop case turns a set of taken ports into
 * the try_start callback and checks both the bound port and the exact order of attempts. Each note
 * case checks the full sentence built from a configured value, an attempts list and a result.
 */
#include "http_port_loop.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>

namespace {

// Inclusive at both ends: Range(2000, 2017) holds 18 ports, one per attempt.
std::vector<int> Range(int first, int last) {
    std::vector<int> v(last - first + 1);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(HttpPortLoop, TriesUpToEighteenPortsWrappingAbove8140) {
    struct Case {
        const char* name;
        int start;
        std::set<int> taken;
        std::optional<int> bound;
        std::vector<int> attempts;
    };
    std::set<int> all;
    // Every port from 1000 to 9999 is taken, so no attempt in the cases that use this set can
    // succeed, and all 18 attempts are recorded.
    for (int p = 1000; p < 10000; ++p) all.insert(p);
    std::vector<int> from8139 = {8139, 8140};
    // The expected wrap order from 8139 is 8139, 8140, then 8123 to 8138, which makes 18 ports in
    // all.
    for (int p : Range(8123, 8138)) from8139.push_back(p);
    const std::vector<Case> cases = {
        {"free start port", 8123, {}, 8123, {8123}},
        {"8123 taken binds 8124", 8123, {8123}, 8124, {8123, 8124}},
        {"all taken from 8139 wraps", 8139, all, std::nullopt, from8139},
        {"above 8140 starts at 8123", 9000, {}, 8123, {8123}},
        {"65535 starts at 8123", 65535, {}, 8123, {8123}},
        {"low range runs upward", 2000, all, std::nullopt, Range(2000, 2017)},
        {"8140 taken wraps to 8123", 8140, {8140}, 8123, {8140, 8123}},
    };
    for (const Case& c : cases) {
        std::vector<int> attempts;
        auto bound = RunHttpPortLoop(
            c.start, [&](int port) { return c.taken.count(port) == 0; }, &attempts);
        EXPECT_EQ(bound, c.bound) << c.name;
        EXPECT_EQ(attempts, c.attempts) << c.name;
    }
}

// A configured port that is not used is never replaced in silence: the note says why and where
// the server listens instead.
TEST(HttpPortLoop, ANoteSaysWhyTheConfiguredPortIsNotUsed) {
    struct Case {
        std::optional<std::string> configured;
        std::vector<int> attempts;
        std::optional<int> bound;
        std::string note;
    };
    // Each attempts list is one that RunHttpPortLoop could produce. An out-of-range or unparsable
    // HTTP_PORT starts the list at 8123, and when a port is bound it is the last entry.
    const std::vector<Case> cases = {
        {"8123", {8123}, 8123, ""},
        {std::nullopt, {8123}, 8123, ""},
        {"2000", {2000}, 2000, ""},
        {"8200",
         {8123},
         8123,
         "HTTP_PORT=8200 is above 8140, the highest port the HTTP server takes, so the search starts at "
         "8123; listening on 8123 and HTTP_PORT is set to 8123"},
        {"8123",
         {8123, 8124},
         8124,
         "port 8123 could not be bound (in use by another program); listening on 8124 and HTTP_PORT is set "
         "to 8124"},
        {std::nullopt,
         {8123, 8124, 8125},
         8125,
         "ports 8123, 8124 could not be bound (in use by another program); listening on 8125 and HTTP_PORT "
         "is set to 8125"},
        {"65535",
         {8123, 8124},
         8124,
         "HTTP_PORT=65535 is above 8140, the highest port the HTTP server takes, so the search starts at "
         "8123; port 8123 could not be bound (in use by another program); listening on 8124 and HTTP_PORT "
         "is set to 8124"},
        {"80",
         {8123},
         8123,
         "HTTP_PORT=80 is not a port from 1024 to 8140, so the search starts at 8123; listening on 8123 and "
         "HTTP_PORT is set to 8123"},
        {"web",
         {8123},
         8123,
         "HTTP_PORT=web is not a port from 1024 to 8140, so the search starts at 8123; listening on 8123 "
         "and HTTP_PORT is set to 8123"},
        {"9000", Range(8123, 8140), std::nullopt, ""},  // nothing bound: the start-up error says so
    };
    for (const Case& c : cases) {
        // When HTTP_PORT is unset, a failure message labels the case "unset".
        EXPECT_EQ(HttpPortNote(c.configured, c.attempts, c.bound), c.note) << c.configured.value_or("unset");
    }
    // The loop's own attempts, end to end: 8123 taken.
    std::vector<int> attempts;
    auto bound = RunHttpPortLoop(
        9000, [](int port) { return port != 8123; }, &attempts);
    EXPECT_NE(HttpPortNote("9000", attempts, bound).find("listening on 8124"), std::string::npos);
}

}  // namespace
