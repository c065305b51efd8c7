/*
 * Checks every local and UTC shape against two fixed instants, one of them before 1970. The
 * fixture pins the time zone so that the local texts are known in advance.
 */
#include "log_timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace Korvalis {
namespace {

using namespace std::chrono;

// Local texts in a fixed zone five hours behind UTC, without summer time.
class TimeFormatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old TZ value is kept in an optional, so TearDown can tell an unset variable from a
        // set one and either restore it or unset it again.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "EST5", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(TimeFormatTest, EveryShapeLocalAndUtc) {
    // 02:07:09.045 UTC on 2025-03-06 is 21:07:09.045 on 2025-03-05 in a zone five hours behind.
    const auto march = time_point_cast<system_clock::duration>(sys_days{year{2025} / 3 / 6} + hours{2} +
                                                               minutes{7} + seconds{9} + milliseconds{45});
    // Half a second before the epoch: a correct result needs the seconds floored to -1 with 500 ms
    // left over, giving ".500" and not a negative remainder.
    const auto before1970 = time_point_cast<system_clock::duration>(
        sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{500});
    const struct {
        system_clock::time_point tp;
        std::string local_iso, local_millis, day_first, file_stamp, utc_iso, utc_millis, utc_date;
    } cases[] = {
        // The local day is still the 5th while UTC has reached the 6th.
        {march, "2025-03-05 21:07:09", "2025-03-05 21:07:09.045", "05.03.2025 21:07:09.045",
         "05032025-210709", "2025-03-06T02:07:09Z", "2025-03-06T02:07:09.045Z", "20250306"},
        {before1970, "1969-12-31 18:59:59", "1969-12-31 18:59:59.500", "31.12.1969 18:59:59.500",
         "31121969-185959", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500Z", "19691231"},
    };
    // Each case runs through all seven shapes, so a wrong row in either shape table shows up as a
    // mismatched string.
    for (const auto& c : cases) {
        EXPECT_EQ(FormatLocalTime(c.tp, LocalTimeFormat::kIso), c.local_iso);
        EXPECT_EQ(FormatLocalTime(c.tp, LocalTimeFormat::kIsoMillis), c.local_millis);
        EXPECT_EQ(FormatLocalTime(c.tp, LocalTimeFormat::kDayFirstMillis), c.day_first);
        EXPECT_EQ(FormatLocalTime(c.tp, LocalTimeFormat::kFileStamp), c.file_stamp);
        EXPECT_EQ(FormatUtcTime(c.tp, UtcTimeFormat::kIso), c.utc_iso);
        EXPECT_EQ(FormatUtcTime(c.tp, UtcTimeFormat::kIsoMillis), c.utc_millis);
        EXPECT_EQ(FormatUtcTime(c.tp, UtcTimeFormat::kDate), c.utc_date);
    }
}

}  // namespace
}  // namespace Korvalis
