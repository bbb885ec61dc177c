// The STIM300 and i300 decoders on frames and whole IMU datagrams built with the board
// simulator's encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board_wire/imu_datagram.h"
#include "imu_cases.h"
#include "sync_board/i300.h"
#include "sync_board/stim300.h"
#include "sync_board/time_tag.h"

namespace
{
using imu_cases::bytes_t;

bytes_t stim300_frame(const board_sim::stim300_sample_t& s)
{
  // The buffer is exactly the frame's length, so a decoder handed it has no spare bytes after the
  // frame.
  bytes_t f(STIM300_0XA5_LEN);
  EXPECT_EQ(board_sim::encode_stim300_0xA5(s, f.data(), static_cast<int>(f.size())), STIM300_0XA5_LEN);
  return f;
}

bytes_t i300_frame(const board_sim::i300_sample_t& s)
{
  bytes_t f(I300_0XA3_LEN);
  EXPECT_EQ(board_sim::encode_i300_0xA3(s, f.data(), static_cast<int>(f.size())), I300_0XA3_LEN);
  return f;
}

// A whole IMU datagram of the simulator, len bytes, whose header parses back to tag; what the
// handler hands to the decoder, the frame and the trailer behind the header, is returned.
template <class Sample>
bytes_t datagram_after_header(int (*encode)(const board_sim::time_tag_t&, const Sample&, unsigned char*, int),
                              const Sample& s, int len)
{
  // Every field of the tag holds a different value, so a parse that swaps or drops a field fails
  // one of the checks below.
  const board_sim::time_tag_t tag = {123456789, 2345, 604799, 999999};
  bytes_t d(static_cast<size_t>(len));
  EXPECT_EQ(encode(tag, s, d.data(), len), len);
  long seq = 0;
  int week = 0, sow = 0, usec = 0;
  EXPECT_EQ(parse_time_tag(d.data(), len, &seq, &week, &sow, &usec), 1);
  EXPECT_EQ(seq, tag.seq);
  EXPECT_EQ(week, tag.week);
  EXPECT_EQ(sow, tag.sow);
  EXPECT_EQ(usec, tag.usec);
  // Whenever the datagram carries bytes after the frame, the decoder gets a buffer longer than the
  // frame, as it does from the handler.
  return bytes_t(d.begin() + TIME_TAG_LEN, d.end());
}

// A record whose every field holds a value no decoder writes.
template <class Rec>
Rec sentinel()
{
  Rec r;
  r.week = 2222;
  r.sow = 333333;
  r.usec = 444444;
  r.status = 0x5A5A5A5A;
  r.seq = 987654321;
  r.DeltaAngleX = r.DeltaAngleY = r.DeltaAngleZ = 7.5;
  r.DeltaVelocityX = r.DeltaVelocityY = r.DeltaVelocityZ = -7.5;
  return r;
}

template <class Rec>
void expect_untouched(const Rec& r)
{
  // A fresh sentinel and the decoded record are compared as raw memory, so a write to any field,
  // status included, is caught.
  const Rec s = sentinel<Rec>();
  EXPECT_EQ(std::memcmp(&r, &s, sizeof(Rec)), 0);
}

template <class Rec>
void expect_increments(const Rec& r, const double (&e)[6])
{
  // Doubles are compared exactly, with no tolerance: the decoded scaling must give each expected
  // increment bit for bit.
  EXPECT_EQ(r.DeltaAngleX, e[0]);
  EXPECT_EQ(r.DeltaAngleY, e[1]);
  EXPECT_EQ(r.DeltaAngleZ, e[2]);
  EXPECT_EQ(r.DeltaVelocityX, e[3]);
  EXPECT_EQ(r.DeltaVelocityY, e[4]);
  EXPECT_EQ(r.DeltaVelocityZ, e[5]);
  // The caller's fields stay as they were.
  EXPECT_EQ(r.week, 2222);
  EXPECT_EQ(r.sow, 333333);
  EXPECT_EQ(r.usec, 444444);
  // status is left to the callers, because the STIM300 decoders keep the caller's value while the
  // i300 decoder fills it.
  EXPECT_EQ(r.seq, 987654321);
}

TEST(Stim300Decode, CasesDecodeToTheirIncrementsAndLeaveTheOtherFields)
{
  for (const auto& c : imu_cases::stim300_cases())
  {
    SCOPED_TRACE(c.name);
    // The frame alone, and what follows the header of a whole datagram.
    for (const bytes_t& f : {stim300_frame(c.sample), datagram_after_header(board_sim::encode_stim300_datagram,
                                                                            c.sample, IMU_STIM300_DATAGRAM_LEN)})
    {
      // Both entry points must agree on every case and on both buffers, the bare frame and the
      // datagram tail.
      for (auto decode : {decode_stim300, decode_stim300_0xA5})
      {
        raw_stim300_t r = sentinel<raw_stim300_t>();
        // ASSERT ends the test at once, so expect_increments never runs on a record that was not
        // decoded.
        ASSERT_EQ(decode(f.data(), static_cast<int>(f.size()), &r), 1);
        expect_increments(r, c.expect);
        EXPECT_EQ(r.status, 0x5A5A5A5A);  // not the decoder's
      }
    }
  }
}

TEST(Stim300Decode, ZeroDatagramHasThePublishedCrc)
{
  // The all-zero sample gives a 42-byte frame: the identifier byte, 37 zero bytes, then four check
  // bytes.
  const bytes_t f = stim300_frame({});
  EXPECT_EQ(f[0], 0xA5);
  EXPECT_EQ(bytes_t(f.begin() + 1, f.begin() + 38), bytes_t(37, 0));
  EXPECT_EQ(bytes_t(f.begin() + 38, f.end()), (bytes_t{0xF9, 0x28, 0xA9, 0x89}));
}

// Every other value of every byte of the frame: refused, the record untouched.
template <class Rec>
void expect_every_single_byte_change_refused(const char* name, const bytes_t& good,
                                             int (*decode)(const unsigned char*, int, Rec*))
{
  // For a 42-byte frame this is 42 × 255 = 10710 decode calls per case. Every position, the
  // identifier and the check bytes included, must be covered by some check that refuses the frame.
  for (size_t i = 0; i < good.size(); i++)
  {
    for (int v = 0; v < 256; v++)
    {
      if (v == good[i])
      {
        continue;
      }
      bytes_t f = good;
      f[i] = static_cast<unsigned char>(v);
      Rec r = sentinel<Rec>();
      // ASSERT stops at the first accepted change rather than reporting thousands.
      ASSERT_EQ(decode(f.data(), static_cast<int>(f.size()), &r), 0) << name << " byte " << i << " = " << v;
      expect_untouched(r);
    }
  }
}

TEST(Stim300Decode, EverySingleByteChangeIsRejectedAndLeavesTheRecord)
{
  for (const auto& c : imu_cases::stim300_cases())
  {
    expect_every_single_byte_change_refused(c.name, stim300_frame(c.sample), decode_stim300);
  }
}

TEST(Stim300Decode, ShortLengthsWrongIdentifiersAndNullsYieldZero)
{
  const bytes_t good = stim300_frame(imu_cases::stim300_cases()[1].sample);
  // -1 and 0 give an empty buffer, 1 holds only the identifier, and 41 is one byte short of the
  // 42-byte frame.
  for (int len : {-1, 0, 1, 41})
  {
    bytes_t f(good.begin(), good.begin() + std::max(len, 0));  // exactly len bytes: nothing beyond may be read
    raw_stim300_t r = sentinel<raw_stim300_t>();
    EXPECT_EQ(decode_stim300(f.data(), len, &r), 0) << len;
    EXPECT_EQ(decode_stim300_0xA5(f.data(), len, &r), 0) << len;
    expect_untouched(r);
  }
  // This list only sizes the stub table below: there must be one stub for each identifier.
  const int known[] = {0x90, 0x91, 0x92, 0x93, 0x94, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0xA6, 0xA7, 0xAD, 0xAE, 0xAF};
  // 0x90, 0xA6 and 0xAF are among the known identifiers, yet a frame starting with one of them is
  // refused by both 0xA5 decoders, just as 0x00, 0xA4 and 0xFF are.
  for (int id : {0x00, 0xA4, 0xFF, 0x90, 0xA6, 0xAF})
  {
    bytes_t f = good;
    f[0] = static_cast<unsigned char>(id);
    raw_stim300_t r = sentinel<raw_stim300_t>();
    EXPECT_EQ(decode_stim300(f.data(), static_cast<int>(f.size()), &r), 0) << id;
    EXPECT_EQ(decode_stim300_0xA5(f.data(), static_cast<int>(f.size()), &r), 0) << id;
    expect_untouched(r);
  }
  // The known identifiers' decoders return 0 without looking at anything.
  int (*const stubs[])(const unsigned char*, int, raw_stim300_t*) = {
      decode_stim300_0x90, decode_stim300_0x91, decode_stim300_0x92, decode_stim300_0x93, decode_stim300_0x94,
      decode_stim300_0x98, decode_stim300_0x99, decode_stim300_0x9A, decode_stim300_0x9B, decode_stim300_0x9C,
      decode_stim300_0xA6, decode_stim300_0xA7, decode_stim300_0xAD, decode_stim300_0xAE, decode_stim300_0xAF};
  ASSERT_EQ(sizeof(stubs) / sizeof(stubs[0]), sizeof(known) / sizeof(known[0]));
  for (auto stub : stubs)
  {
    EXPECT_EQ(stub(nullptr, 0, nullptr), 0);
  }
  // A null buffer is refused even when the length is a full frame.
  EXPECT_EQ(decode_stim300(nullptr, 42, nullptr), 0);
  EXPECT_EQ(decode_stim300_0xA5(nullptr, 42, nullptr), 0);
  // A valid datagram with a null record: decoded, nothing written; longer buffers are fine.
  bytes_t longer = good;
  longer.push_back(0x0D);
  longer.push_back(0x0A);
  EXPECT_EQ(decode_stim300(good.data(), 42, nullptr), 1);
  // The two bytes after the frame do not stop the decode.
  EXPECT_EQ(decode_stim300(longer.data(), 44, nullptr), 1);
}

TEST(Stim300Decode, StatusWordPacksTheFourStatusBytes)
{
  // The counter and latency are set to all ones to show they stay out of the word. The word takes
  // the gyro, accelerometer, aux1 and aux2 status bytes from most to least significant: 0x81,
  // 0x42, 0x24, 0x18.
  board_sim::stim300_sample_t s = {};
  s.gyro_status = 0x81;
  s.acc_status = 0x42;
  s.aux1_status = 0x24;
  s.aux2_status = 0x18;
  s.counter = 0xFF;
  s.latency = 0xFFFF;
  EXPECT_EQ(stim300_status_word(stim300_frame(s).data()), 0x81422418u);
  EXPECT_EQ(stim300_status_word(stim300_frame({}).data()), 0u);
}

TEST(Stim300FieldDecoders, DivisorsAndRefusals)
{
  // 24-bit fields 0x000001, 0xFFFFFF (-1), 0x400000 (2^22) at bit 8.
  const unsigned char d[] = {0xEE, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x40, 0x00, 0x00};
  struct
  {
    int (*decode)(const unsigned char*, int, double*, double*, double*);
    int exponent;
  } gyros[] = {{decode_Gyr_Angular_Rate, 14},
               {decode_Gyr_Incremental_Angle, 21},
               {decode_Gyr_Average_Angular_Rate, 14},
               {decode_Gyr_Integrated_Angle, 21}};
  for (const auto& g : gyros)
  {
    double x = 9, y = 9, z = 9;
    // The second argument is a bit position, and 8 skips the 0xEE byte. Raw 1 becomes 2^-exponent:
    // for the angular rate, 2^-14. 0xFFFFFF becomes -2^-14 and 0x400000 becomes 2^(22-14) = 256.
    ASSERT_EQ(g.decode(d, 8, &x, &y, &z), 1);
    EXPECT_EQ(x, std::ldexp(1.0, -g.exponent));
    EXPECT_EQ(y, -std::ldexp(1.0, -g.exponent));
    EXPECT_EQ(z, std::ldexp(1.0, 22 - g.exponent));
    // A negative bit position and each null pointer are refused in turn.
    EXPECT_EQ(g.decode(d, -1, &x, &y, &z), 0);
    EXPECT_EQ(g.decode(d, 8, nullptr, &y, &z), 0);
    EXPECT_EQ(g.decode(d, 8, &x, nullptr, &z), 0);
    EXPECT_EQ(g.decode(d, 8, &x, &y, nullptr), 0);
    EXPECT_EQ(g.decode(nullptr, 8, &x, &y, &z), 0);
    EXPECT_EQ(x, std::ldexp(1.0, -g.exponent));  // nothing stored by a refusal
  }

  struct
  {
    int (*decode)(const unsigned char*, int, double*, double*, double*, int);
    const char* name;
    int exponents[5];
  } accs[] = {{decode_Acc_Acceleration, "decode_Acc_Acceleration", {21, 20, 19, 18, 16}},
              {decode_Acc_Incremental_Velocity, "decode_Acc_Incremental_Velocity", {24, 23, 22, 21, 19}},
              {decode_Acc_Average_Acceleration, "decode_Acc_Average_Acceleration", {21, 20, 19, 18, 16}}};
  for (const auto& a : accs)
  {
    SCOPED_TRACE(a.name);
    // Each range from 1 to 5 picks its own exponent. For example, range 3 of the acceleration
    // decodes raw 1 as 2^-19 and 0x400000 as 2^3.
    for (int range = 1; range <= 5; range++)
    {
      double x = 9, y = 9, z = 9;
      ASSERT_EQ(a.decode(d, 8, &x, &y, &z, range), 1);
      EXPECT_EQ(x, std::ldexp(1.0, -a.exponents[range - 1]));
      EXPECT_EQ(y, -std::ldexp(1.0, -a.exponents[range - 1]));
      EXPECT_EQ(z, std::ldexp(1.0, 22 - a.exponents[range - 1]));
    }
    // A range outside 1 to 5 is refused, prints the decoder's name and the range, and leaves x at
    // 9.
    for (int range : {0, 6, -1})
    {
      double x = 9, y = 9, z = 9;
      testing::internal::CaptureStdout();
      EXPECT_EQ(a.decode(d, 8, &x, &y, &z, range), 0);
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                std::string(" error in ") + a.name + ", invalid range = " + std::to_string(range) + "\n");
      EXPECT_EQ(x, 9);
    }
    double x = 9;
    testing::internal::CaptureStdout();
    EXPECT_EQ(a.decode(d, 8, &x, nullptr, &x, 0), 0);  // pointers are checked before the range
    // A negative bit position is refused without a message; the capture must stay empty across
    // both calls.
    EXPECT_EQ(a.decode(d, -8, &x, &x, &x, 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }

  struct
  {
    int (*decode)(const unsigned char*, int, double*);
    int exponent;
  } incs[] = {{decode_Inclinometer_Acceleration, 22},
              {decode_Inclinometer_Incremental_Velocity, 25},
              {decode_Inclinometer_Average_Acceleration, 22}};
  for (const auto& i : incs)
  {
    double v = 9;
    // Bit 56 is byte 7, where 0x400000 starts, so the inclinometer value is 2^(22-exponent). For
    // acceleration that is 2^0 = 1.
    ASSERT_EQ(i.decode(d, 56, &v), 1);
    EXPECT_EQ(v, std::ldexp(1.0, 22 - i.exponent));
    EXPECT_EQ(i.decode(nullptr, 56, &v), 0);
    EXPECT_EQ(i.decode(d, -1, &v), 0);
    EXPECT_EQ(i.decode(d, 56, nullptr), 0);
  }
}

TEST(Stim300Crc, CheckValuePaddingAndRefusals)
{
  const unsigned char digits[] = "123456789";
  const unsigned char padded[12] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 0};
  uint32_t crc = 0;
  ASSERT_EQ(CalcCRC32(digits, 9, &crc), 0);
  EXPECT_EQ(crc, do_crc32_mpeg2(padded, 12));  // nine bytes and three zero bytes
  EXPECT_EQ(crc, board_sim::stim300_crc(digits, 9));
  // do_crc32_mpeg2 and the simulator's byte-wise crc32_mpeg2 agree over 8 bytes, a length that
  // do_crc32_mpeg2 accepts.
  EXPECT_EQ(do_crc32_mpeg2(padded, 8), board_sim::crc32_mpeg2(padded, 8));
  // The published check value of CRC-32/MPEG-2 over "123456789", by the byte-wise route.
  EXPECT_EQ(board_sim::crc32_mpeg2(digits, 9), 0x0376E6E7u);
  // Lengths that are zero, negative, or not a multiple of four give 0xFFFFFFFF, and so does a null
  // buffer.
  for (int len : {0, 3, 5, 9, -4})
  {
    EXPECT_EQ(do_crc32_mpeg2(padded, len), 0xFFFFFFFFu) << len;
  }
  EXPECT_EQ(do_crc32_mpeg2(nullptr, 4), 0xFFFFFFFFu);
  // crc is set to 77 to show that the failing calls store nothing.
  crc = 77;
  EXPECT_EQ(CalcCRC32(nullptr, 4, &crc), -1);
  EXPECT_EQ(CalcCRC32(digits, 0, &crc), -1);
  EXPECT_EQ(CalcCRC32(digits, 4, nullptr), -1);
  EXPECT_EQ(crc, 77u);
}

TEST(I300Decode, CasesDecodeToTheirIncrementsAndStatus)
{
  for (const auto& c : imu_cases::i300_cases())
  {
    SCOPED_TRACE(c.name);
    for (const bytes_t& f : {i300_frame(c.sample),
                             datagram_after_header(board_sim::encode_i300_datagram, c.sample, IMU_I300_DATAGRAM_LEN)})
    {
      raw_hw_i300_t r = sentinel<raw_hw_i300_t>();
      ASSERT_EQ(decode_raw_hw_i300_OXA3(f.data(), static_cast<int>(f.size()), &r), 1);
      expect_increments(r, c.expect);
      // Unlike the STIM300 decoders, the i300 decoder writes status, taken from the frame.
      EXPECT_EQ(r.status, c.status);
    }
  }
}

TEST(I300Decode, ByteOrderOfTheFrame)
{
  // The zero frame: 0E A3, 28 zero bytes, sum 0xA30E little-endian.
  bytes_t zero(32, 0);
  zero[0] = 0x0E;
  zero[1] = 0xA3;
  zero[30] = 0x0E;
  zero[31] = 0xA3;
  // Only the first word, 0xA30E read little-endian, is non-zero, so the sum stored in the last two
  // bytes equals it.
  EXPECT_EQ(i300_frame({}), zero);
  // Increments little-endian, status word most significant byte first.
  const bytes_t f = i300_frame(imu_cases::i300_cases()[1].sample);
  EXPECT_EQ(bytes_t(f.begin() + 2, f.begin() + 10), (bytes_t{1, 0, 0, 0, 0, 0, 0, 0x80}));
  EXPECT_EQ(bytes_t(f.begin() + 26, f.begin() + 30), (bytes_t{0x12, 0x34, 0x56, 0x78}));
  char hex[16];
  // Written as unsigned hex, the status of case 2 has every bit set except the lowest.
  snprintf(hex, sizeof(hex), "%X", static_cast<unsigned>(imu_cases::i300_cases()[2].status));
  EXPECT_STREQ(hex, "FFFFFFFE");
}

TEST(I300Decode, EverySingleByteChangeIsRejectedAndLeavesTheRecord)
{
  for (const auto& c : imu_cases::i300_cases())
  {
    expect_every_single_byte_change_refused(c.name, i300_frame(c.sample), decode_raw_hw_i300_OXA3);
  }
}

TEST(I300Decode, ShortLengthsHeaderBytesNullsAndLongerBuffers)
{
  const bytes_t good = i300_frame(imu_cases::i300_cases()[1].sample);
  // -1, 0 and 2 end before or at the end of the two header bytes; 31 drops the last byte of the
  // sum.
  for (int len : {-1, 0, 2, 31})
  {
    bytes_t f(good.begin(), good.begin() + std::max(len, 0));
    raw_hw_i300_t r = sentinel<raw_hw_i300_t>();
    EXPECT_EQ(decode_raw_hw_i300_OXA3(f.data(), len, &r), 0) << len;
    expect_untouched(r);
  }
  bytes_t first = good, second = good;
  // Each header byte changed on its own is refused, even with a null record.
  first[0] = 0x0F;
  second[1] = 0xA2;
  for (const bytes_t& f : {first, second})
  {
    EXPECT_EQ(decode_raw_hw_i300_OXA3(f.data(), 32, nullptr), 0);
  }
  EXPECT_EQ(decode_raw_hw_i300_OXA3(nullptr, 32, nullptr), 0);
  EXPECT_EQ(decode_raw_hw_i300_OXA3(good.data(), 32, nullptr), 1);
  bytes_t longer = good;
  // With eight 0xEE bytes after the frame, the decode still succeeds and takes status from the
  // frame itself.
  longer.resize(40, 0xEE);
  raw_hw_i300_t r = sentinel<raw_hw_i300_t>();
  EXPECT_EQ(decode_raw_hw_i300_OXA3(longer.data(), 40, &r), 1);
  EXPECT_EQ(r.status, 0x12345678);
  // These entry points take no record and return 0 even on a good 0xA3 frame.
  for (auto stub : {decode_raw_hw_i300_OXA1, decode_raw_hw_i300_OXA2, decode_raw_hw_i300_OXAC, decode_raw_hw_i300_OXAD,
                    decode_raw_hw_i300_OXAE, decode_raw_hw_i300})
  {
    EXPECT_EQ(stub(good.data(), 32), 0);
  }
}

TEST(I300Checksum, WordCountFromTheLength)
{
  const bytes_t f = i300_frame(imu_cases::i300_cases()[1].sample);
  // The stored sum is the last two bytes, low byte first.
  const uint16_t stored = static_cast<uint16_t>(f[30] | f[31] << 8);
  EXPECT_EQ(get_u16_checksum(f.data(), 32), stored);
  EXPECT_EQ(get_u16_checksum(f.data(), 33), stored);  // still fifteen words
  EXPECT_EQ(get_u16_checksum(f.data(), 32), board_sim::sum16_le(f.data(), 15));
  // The sum covers len/2 - 1 little-endian words, which leaves out the stored sum: 32 or 33 bytes
  // give 15 words, and 4 bytes give one word. 2 bytes or fewer give no words and a result of 0.
  for (int len : {2, 1, 0, -1, -5})
  {
    EXPECT_EQ(get_u16_checksum(f.data(), len), 0) << len;
  }
  EXPECT_EQ(get_u16_checksum(f.data(), 4), f[0] | f[1] << 8);
  // A null buffer gives 0, the same as an empty sum.
  EXPECT_EQ(get_u16_checksum(nullptr, 32), 0);
}
}  // namespace
