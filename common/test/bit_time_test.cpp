#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/bit_util.h"
#include "common/time_util.h"

TEST(BitFields, ReadsStraightAcrossByteBoundaries)
{
  const unsigned char b[] = {0x80, 0x01, 0xFF, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct
  {
    int pos, len;
    uint32_t u;
    int32_t s;
  } cases[] = {
      {0, 16, 0x8001, static_cast<int32_t>(0xFFFF8001)},  // sign bit set in a 16-bit field
      {0, 1, 1, -1},
      {7, 2, 0, 0},  // last bit of byte 0 and first of byte 1
      {15, 1, 1, -1},
      {16, 24, 0xFFFE7F, -385},  // 24 bits over three bytes
      {24, 24, 0xFE7FFF, -98305},
      {32, 24, 0x7FFFFF, 8388607},  // positive 24-bit field stays positive
      {40, 32, 0xFFFFFFFF, -1},     // a whole 32-bit field is already two's complement
      {0, 0, 0, 0},
      {3, -4, 0, 0},
      {0, 40, 0x01FFFE7F, 0x01FFFE7F},  // longer than 32 bits: the last 32 bits remain
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(getbitu(b, c.pos, c.len), c.u) << "pos " << c.pos << " len " << c.len;
    EXPECT_EQ(getbits(b, c.pos, c.len), c.s) << "pos " << c.pos << " len " << c.len;
  }
  const unsigned char fe[] = {0xFF, 0xFF, 0xFE};
  EXPECT_EQ(getbits(fe, 0, 24), -2);
}

TEST(Epoch2Time, AcceptedRangeAndOutside)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct
  {
    epoch ep;
    time_t time;
    double frac;
  } cases[] = {
      {{1980, 1, 6, 0, 0, 0}, 315964800, 0.0},
      {{1970, 1, 1, 0, 0, 0}, 0, 0.0},
      {{2000, 3, 1, 0, 0, 0}, 951868800, 0.0},  // 29 February 2000 counted
      {{2000, 2, 29, 0, 0, 0}, 951782400, 0.0},
      {{2099, 12, 31, 23, 59, 59}, 4102444799, 0.0},
      {{2020, 9, 13, 12, 26, 59.75}, 1600000019, 0.75},
      {{2020, 9, 13, 12, 26, -0.5}, 1599999959, 0.5},  // sec -1, positive fraction
      {{1970.9, 1.9, 1.9, 0.9, 0.9, 0}, 0, 0.0},       // integer parts are truncated
      {{1969, 12, 31, 23, 59, 59}, 0, 0.0},
      {{2100, 1, 1, 0, 0, 0}, 0, 0.0},
      {{2020, 0, 1, 0, 0, 0}, 0, 0.0},
      {{2020, 13, 1, 0, 0, 0}, 0, 0.0},
      {{nan, 1, 1, 0, 0, 0}, 0, 0.0},  // not a number or out of int range: no undefined cast
      {{2020, 1, 1e300, 0, 0, 0}, 0, 0.0},
      {{2020, 1, 1, 0, 0, -1e30}, 0, 0.0},
  };
  for (const auto& c : cases)
  {
    gnsstime_t t = epoch2time(c.ep);
    EXPECT_EQ(t.time, c.time) << c.ep[0] << "-" << c.ep[1] << "-" << c.ep[2] << " " << c.ep[5];
    EXPECT_DOUBLE_EQ(t.frac, c.frac) << c.ep[0] << "-" << c.ep[1] << "-" << c.ep[2] << " " << c.ep[5];
  }
}

TEST(Epoch2Gpst, WeeksAroundTheOrigin)
{
  struct
  {
    epoch ep;
    int week;
    double sow;
  } cases[] = {
      {{1980, 1, 6, 0, 0, 0}, 0, 0.0},
      {{1980, 1, 13, 0, 0, 1.5}, 1, 1.5},
      {{2020, 9, 13, 12, 26, 40}, 2123, 44800.0},
      {{1980, 1, 5, 0, 0, 0}, 0, -86400.0},  // before the origin: truncation toward zero
      {{1979, 12, 30, 0, 0, 0}, -1, 0.0},
      {{1979, 12, 29, 0, 0, 0}, -1, -86400.0},
  };
  for (const auto& c : cases)
  {
    int week = 99999;
    double sow = -1;
    ASSERT_EQ(epoch2gpst(c.ep, &week, &sow), 1);
    EXPECT_EQ(week, c.week) << c.ep[0] << "-" << c.ep[1] << "-" << c.ep[2];
    EXPECT_DOUBLE_EQ(sow, c.sow) << c.ep[0] << "-" << c.ep[1] << "-" << c.ep[2];
  }

  epoch ep = {1980, 1, 13, 0, 0, 1.5};
  int week = 7;
  double sow = 7;
  EXPECT_EQ(epoch2gpst(nullptr, &week, &sow), 0);
  EXPECT_EQ(epoch2gpst(ep, nullptr, &sow), 0);
  EXPECT_EQ(epoch2gpst(ep, &week, nullptr), 0);
  EXPECT_EQ(week, 7);
  EXPECT_EQ(sow, 7);
  EXPECT_DOUBLE_EQ(time2gpst(epoch2time(ep), nullptr), 1.5);
  EXPECT_DOUBLE_EQ(epoch2utcsec(ep), 315964800.0 + 604800.0 + 1.5);
}

TEST(ClockReadings, AgreeWithEachOther)
{
  epoch ep = {0, 0, 0, 0, 0, 0};
  double before = timeget_syssec();
  timeget(ep);
  double after = timeget_syssec();
  EXPECT_GE(ep[0], 2020);
  EXPECT_GE(ep[1], 1);
  EXPECT_LE(ep[1], 12);
  EXPECT_LT(ep[5], 61);
  double now = epoch2utcsec(ep);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  timeget(nullptr);  // must not crash

  // UTC counted from the GPS origin: no leap seconds, whatever the date.
  for (int i = 0; i < 100; i++)
  {
    double gps = timeget_gpssec();
    double sys = timeget_syssec();
    double diff = gps - sys;
    EXPECT_GT(diff, -315964800.0 - 1.0);  // readings a moment apart
    EXPECT_LE(diff, -315964800.0 + 1e-5);
  }
}
