// DOS date and time from and to Unix time, in local time.
#include <stdlib.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "sys/dos_time.h"

namespace sfx::sys {
namespace {

// Sets TZ for one test and puts the old value back.
class ZoneTest : public ::testing::Test {
 protected:
  // getenv returns a pointer into the environment, which a later setenv may overwrite, so the text
  // is copied into a string here, before Use changes TZ.
  void SetUp() override {
    const char* old = getenv("TZ");
    hadZone_ = old != nullptr;
    if (hadZone_) oldZone_ = old;
  }
  // An unset TZ and an empty one are different settings, so the flag decides between setenv and
  // unsetenv. tzset then makes the C library read the restored value, or later tests would run in
  // this test's zone.
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", oldZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // The overwrite argument 1 matters in the loops over zones: with 0, the first zone would stay in
  // force.
  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool hadZone_ = false;
  // Meaningful only while hadZone_ is true.
  std::string oldZone_;
};

// Packs years since 1980 from bit 9, the month from bit 5 and the day below. Date(2107, 12, 31) is
// 0xFE00 | 0x180 | 0x1F = 0xFF9F. Nothing is range-checked, so a test can build day 0 or month 0.
constexpr uint16_t Date(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// Seconds are stored halved, so 58 and 59 both become 29.
constexpr uint16_t Time(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

constexpr time_t Epoch1980 = 315532800;  // 1980-01-01 00:00:00 UTC

TEST_F(ZoneTest, KnownMomentsUnderUtc) {
  Use("UTC0");
  struct Case {
    time_t t;
    uint16_t date, time;
  };
  const Case cases[] = {
      {Epoch1980, Date(1980, 1, 1), Time(0, 0, 0)},
      {Epoch1980 + 1, Date(1980, 1, 1), Time(0, 0, 0)},  // odd seconds round down
      {Epoch1980 + 3, Date(1980, 1, 1), Time(0, 0, 2)},
      {951782400, Date(2000, 2, 29), Time(0, 0, 0)},
      {1234567890, Date(2009, 2, 13), Time(23, 31, 30)},
      {4354819199, Date(2107, 12, 31), Time(23, 59, 58)},  // 23:59:59, rounded down
  };
  for (const Case& c : cases) {
    const DosDateTime d = DosDateTimeFromUnix(c.t);
    EXPECT_EQ(d.date, c.date) << c.t;
    EXPECT_EQ(d.time, c.time) << c.t;
  }
  // The way back is exact only because 30 is an even second.
  time_t back = 0;
  ASSERT_TRUE(UnixFromDosDateTime(Date(2009, 2, 13), Time(23, 31, 30), back));
  EXPECT_EQ(back, 1234567890);
}

TEST_F(ZoneTest, ClampsIntoWhatDosHolds) {
  const uint16_t firstDate = Date(1980, 1, 1), firstTime = 0;
  const uint16_t lastDate = Date(2107, 12, 31), lastTime = Time(23, 59, 58);
  EXPECT_EQ(lastDate, 0xFF9F);
  EXPECT_EQ(lastTime, 0xBF7D);
  for (const char* zone : {"UTC0", "XST-5:30", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    Use(zone);
    struct Case {
      time_t t;
      bool early;
    };
    // The finite moments near the limits lie a whole day outside the range, more than any offset
    // used here, so local time cannot bring them back in.
    const Case cases[] = {
        {0, true},
        {-1, true},
        {Epoch1980 - 86400, true},
        {std::numeric_limits<time_t>::min(), true},
        {4354819200 + 86400, false},  // 2108-01-02
        {time_t{1} << 40, false},
        {std::numeric_limits<time_t>::max(), false},
    };
    for (const Case& c : cases) {
      const DosDateTime d = DosDateTimeFromUnix(c.t);
      EXPECT_EQ(d.date, c.early ? firstDate : lastDate) << zone << " " << c.t;
      EXPECT_EQ(d.time, c.early ? firstTime : lastTime) << zone << " " << c.t;
    }
  }
}

TEST_F(ZoneTest, LocalTimeOfAFixedZone) {
  Use("XST-5:30");  // 5 h 30 min east of UTC, no daylight saving
  const DosDateTime d = DosDateTimeFromUnix(Epoch1980);
  EXPECT_EQ(d.date, Date(1980, 1, 1));
  EXPECT_EQ(d.time, Time(5, 30, 0));
  time_t back = 0;
  ASSERT_TRUE(UnixFromDosDateTime(Date(1980, 1, 1), Time(0, 0, 0), back));
  // Local midnight comes 19800 seconds before UTC midnight, so a valid DOS date can give a moment
  // below Epoch1980.
  EXPECT_EQ(back, Epoch1980 - 5 * 3600 - 30 * 60);
}

TEST_F(ZoneTest, RoundTripsInSeveralZones) {
  // None of these dates is a clock-change day in the CET rule, so each local time exists exactly
  // once. In the eastern zones the first date at midnight precedes Epoch1980 and must still come
  // back unchanged.
  const uint16_t dates[] = {Date(1980, 1, 1),  Date(1999, 12, 31), Date(2000, 2, 29),
                            Date(2024, 7, 15), Date(2038, 1, 19),  Date(2107, 12, 31)};
  const uint16_t times[] = {Time(0, 0, 0), Time(12, 34, 56), Time(23, 59, 58), Time(3, 0, 0)};
  for (const char* zone : {"UTC0", "XST-5:30", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    Use(zone);
    for (uint16_t date : dates) {
      for (uint16_t time : times) {
        time_t t = 0;
        ASSERT_TRUE(UnixFromDosDateTime(date, time, t)) << zone;
        const DosDateTime d = DosDateTimeFromUnix(t);
        EXPECT_EQ(d.date, date) << zone << " " << std::hex << date << " " << time;
        EXPECT_EQ(d.time, time) << zone << " " << std::hex << date << " " << time;
      }
    }
  }
}

// DOS fields carry no daylight-saving flag, so the same noon must come out one hour apart in UTC
// by the zone's rule alone.
TEST_F(ZoneTest, DaylightSavingIsTakenFromTheZone) {
  Use("CET-1CEST,M3.5.0,M10.5.0/3");
  time_t winter = 0, summer = 0;
  ASSERT_TRUE(UnixFromDosDateTime(Date(2024, 1, 15), Time(12, 0, 0), winter));
  ASSERT_TRUE(UnixFromDosDateTime(Date(2024, 7, 15), Time(12, 0, 0), summer));
  EXPECT_EQ(winter, 1705316400);  // 11:00 UTC
  EXPECT_EQ(summer, 1721037600);  // 10:00 UTC
}

TEST_F(ZoneTest, OutOfRangeFieldsAreNormalised) {
  Use("UTC0");
  time_t dayZero = 0, lastOfFebruary = 0;
  // 1980 is a leap year, so day 0 of March is 29 February.
  ASSERT_TRUE(UnixFromDosDateTime(Date(1980, 3, 0), 0, dayZero));
  ASSERT_TRUE(UnixFromDosDateTime(Date(1980, 2, 29), 0, lastOfFebruary));
  EXPECT_EQ(dayZero, lastOfFebruary);
  time_t monthZero = 0;
  ASSERT_TRUE(UnixFromDosDateTime(Date(1980, 0, 1), 0, monthZero));
  EXPECT_EQ(monthZero, Epoch1980 - 31 * 86400) << "month 0 is December before";
  time_t late = 0;  // 31:63:62 on 2107-15-31: everything at its field's top
  // Month 15 of 2107 carries into March 2108, and 31:63:62 carries into the next day, giving
  // 2108-04-01 08:04:02.
  ASSERT_TRUE(UnixFromDosDateTime(0xFFFF, 0xFFFF, late));
  EXPECT_GT(late, 4354819199);
}

}  // namespace
}  // namespace sfx::sys
