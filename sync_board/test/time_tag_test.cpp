// The time-tag header parse and its GPS seconds.
#include "sync_board/time_tag.h"

#include <gtest/gtest.h>

#include <vector>

#include "imu_cases.h"

namespace
{
TEST(TimeTag, CasesParseToTheirFields)
{
  for (const auto& c : imu_cases::time_tag_cases())
  {
    SCOPED_TRACE(c.name);
    // Exactly the datagram's bytes on the heap: a read past them is caught by AddressSanitizer.
    std::vector<unsigned char> d(c.bytes.begin(), c.bytes.end());
    long seq = -7;
    int week = -7, sow = -7, usec = -7;
    ASSERT_EQ(parse_time_tag(d.data(), static_cast<int>(d.size()), &seq, &week, &sow, &usec), c.valid);
    if (c.valid)
    {
      EXPECT_EQ(seq, c.seq);
      EXPECT_EQ(week, c.week);
      EXPECT_EQ(sow, c.sow);
      EXPECT_EQ(usec, c.usec);
    }
    else
    {
      // Nothing is stored from a header that is not valid.
      EXPECT_EQ(seq, -7);
      EXPECT_EQ(week, -7);
      EXPECT_EQ(sow, -7);
      EXPECT_EQ(usec, -7);
    }
  }
}

TEST(TimeTag, OnlyTheBytesOfTheDatagramAreRead)
{
  // A valid header in a larger buffer: each length that ends before a slot's digits is invalid,
  // whatever follows in memory.
  const std::string h = imu_cases::encoded_tag({123456789, 2000, 345600, 250000});
  for (int len = 0; len <= 36; len++)
  {
    const int valid =
        parse_time_tag(reinterpret_cast<const unsigned char*>(h.data()), len, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(valid, len >= 30 ? 1 : 0) << len;  // the usec slot's first digit is byte 29
  }
  EXPECT_EQ(parse_time_tag(nullptr, 36, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(parse_time_tag(reinterpret_cast<const unsigned char*>(h.data()), -1, nullptr, nullptr, nullptr, nullptr),
            0);
}

TEST(TimeTag, GpsSeconds)
{
  EXPECT_EQ(time_tag_gpssec(2000, 345600, 250000), 1209945600.25);
  EXPECT_EQ(time_tag_gpssec(0, 0, 0), 0.0);
  EXPECT_EQ(time_tag_gpssec(0, 0, 1), 1e-6);
  EXPECT_EQ(time_tag_gpssec(1, -1, 0), 604799.0);
  // The order of evaluation: (week x 604800 + sow) + usec x 1e-6.
  EXPECT_EQ(time_tag_gpssec(2200, 604799, 999999), (2200 * 604800.0 + 604799) + 999999 * 1e-6);
}
}  // namespace
