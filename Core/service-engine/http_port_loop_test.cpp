#include "http_port_loop.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace {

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
    for (int p = 1000; p < 10000; ++p) all.insert(p);
    std::vector<int> from8139 = {8139, 8140};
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

}  // namespace
