// The encoders against the board's published byte vectors, and the layout of every field read
// back independently (bit-field readers, plain byte arithmetic).
#include "board_sim/encode.h"

#include <camera_sdk_standin/standin_testing.h>
#include <common/bit_util.h>
#include <common/time_util.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loopback.h"

using namespace board_sim;

namespace
{
// Copies n bytes into a vector so that EXPECT_EQ compares whole byte ranges and prints both sides
// when they differ.
std::vector<unsigned char> bytes(const unsigned char* p, int n) { return std::vector<unsigned char>(p, p + n); }

// Builds the string from an explicit length, so zero bytes inside the range stay in, and a buffer
// with no terminating NUL is still read correctly.
std::string text(const unsigned char* p, int n) { return std::string(reinterpret_cast<const char*>(p), n); }
}  // namespace

// Each CRC routine is checked against the digits "123456789". A zero-length input must return the
// initial register unchanged.
TEST(Crc, CheckValuesOfTheTwoAlgorithms)
{
  // The literal takes ten bytes with its NUL, and every call passes 9 or 8, so the NUL never
  // enters a CRC.
  const unsigned char digits[] = "123456789";
  EXPECT_EQ(crc32_mpeg2(digits, 9), 0x0376E6E7u);
  EXPECT_EQ(crc16_modbus(digits, 9), 0x4B37u);
  EXPECT_EQ(crc32_mpeg2(digits, 0), 0xFFFFFFFFu);  // the register as it starts
  // The STIM300 CRC pads with zeros to a multiple of four bytes; a multiple itself is not padded.
  const unsigned char padded[12] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 0};
  // Nine bytes round up to twelve, so three zero bytes are added. Eight bytes are already a
  // multiple of four, so both calls must agree.
  EXPECT_EQ(stim300_crc(digits, 9), crc32_mpeg2(padded, 12));
  EXPECT_EQ(stim300_crc(digits, 8), crc32_mpeg2(digits, 8));
}

TEST(Stim300, DatagramOfZerosCarriesThePublishedCrc)
{
  // Value-initialised, so every field is zero. Only the 0xA5 lead byte and the CRC in bytes 38-41
  // may then be nonzero.
  stim300_sample_t zero{};
  unsigned char out[STIM300_0XA5_LEN];
  ASSERT_EQ(encode_stim300_0xA5(zero, out, sizeof(out)), STIM300_0XA5_LEN);
  std::vector<unsigned char> want(STIM300_0XA5_LEN, 0);
  want[0] = 0xA5;
  want[38] = 0xF9;
  want[39] = 0x28;
  want[40] = 0xA9;
  want[41] = 0x89;
  EXPECT_EQ(bytes(out, STIM300_0XA5_LEN), want);
}

// Each field gets a distinct or extreme value, so a misplaced, shifted or byte-swapped field
// changes at least one read. The reads use the bit readers, not the encoder's own layout.
TEST(Stim300, EveryFieldLiesWhereTheDecoderReadsIt)
{
  stim300_sample_t s{};
  s.gyro[0] = 0x200000;  // 1.0 after division by 2^21: bytes 20 00 00
  s.gyro[1] = -1;        // FF FF FF
  // This is the most negative 24-bit two's-complement value, bytes 80 00 00, and the value just
  // below it must be refused.
  s.gyro[2] = -(1 << 23);
  s.gyro_status = 0x81;
  s.acc[0] = 0x400000;  // 1.0 after division by 2^22: bytes 40 00 00
  // This is the largest positive 24-bit value, bytes 7F FF FF.
  s.acc[1] = (1 << 23) - 1;
  s.acc[2] = -12345;
  s.acc_status = 0x7F;
  s.aux1[0] = 256;
  s.aux1[1] = -256;
  s.aux1[2] = 0x1234;
  s.aux1_status = 3;
  s.aux2[0] = -1;
  s.aux2[1] = 0x7FFF;
  s.aux2[2] = -0x8000;
  s.aux2_status = 0xFE;
  s.counter = 200;
  s.latency = 0xBEEF;
  // Four spare bytes past the datagram are filled with 0xEE. The return value must still be the
  // datagram length, not the buffer size.
  unsigned char f[STIM300_0XA5_LEN + 4];
  std::memset(f, 0xEE, sizeof(f));
  ASSERT_EQ(encode_stim300_0xA5(s, f, sizeof(f)), STIM300_0XA5_LEN);

  // Every offset is eight times a byte index. Gyro axes sit at bytes 1, 4 and 7, its status at 10,
  // and acc at 11, 14 and 17 with status at 20. Aux1 sits at 21, 23 and 25 with status at 27, aux2
  // at 28, 30 and 32 with status at 34, then the counter at 35, latency at 36-37 and the CRC at
  // 38-41.
  EXPECT_EQ(getbitu(f, 0, 8), 0xA5u);
  EXPECT_EQ(f[1], 0x20);
  EXPECT_EQ(f[2], 0x00);
  EXPECT_EQ(f[11], 0x40);
  // getbits sign-extends the 24 bits. 0x200000 divided by 2^21 is exactly 1.0, so comparing
  // doubles for equality is exact here.
  EXPECT_EQ(getbits(f, 8, 24) / double(1 << 21), 1.0);
  EXPECT_EQ(getbits(f, 32, 24), -1);
  EXPECT_EQ(getbits(f, 56, 24), -(1 << 23));
  EXPECT_EQ(getbitu(f, 80, 8), 0x81u);
  EXPECT_EQ(getbits(f, 88, 24) / double(1 << 22), 1.0);
  EXPECT_EQ(getbits(f, 112, 24), (1 << 23) - 1);
  EXPECT_EQ(getbits(f, 136, 24), -12345);
  EXPECT_EQ(getbitu(f, 160, 8), 0x7Fu);
  EXPECT_EQ(getbits(f, 168, 16), 256);
  EXPECT_EQ(getbits(f, 184, 16), -256);
  EXPECT_EQ(getbits(f, 200, 16), 0x1234);
  EXPECT_EQ(getbitu(f, 216, 8), 3u);
  EXPECT_EQ(getbits(f, 224, 16), -1);
  EXPECT_EQ(getbits(f, 240, 16), 0x7FFF);
  EXPECT_EQ(getbits(f, 256, 16), -0x8000);
  EXPECT_EQ(getbitu(f, 272, 8), 0xFEu);
  EXPECT_EQ(getbitu(f, 280, 8), 200u);
  EXPECT_EQ(getbitu(f, 288, 16), 0xBEEFu);
  // CRC of bytes 0-37 and two zero bytes, most significant byte first.
  unsigned char padded[40] = {};
  std::memcpy(padded, f, 38);
  // getbitu reads the most significant bit first, so a match proves the CRC is stored big-endian.
  EXPECT_EQ(getbitu(f, 304, 32), crc32_mpeg2(padded, 40));
  // f[42] is the first byte after the 42-byte datagram and must still hold the fill.
  EXPECT_EQ(f[42], 0xEE) << "written past the datagram";
}

TEST(Stim300, RefusesWhatCannotBeEncoded)
{
  unsigned char out[STIM300_0XA5_LEN];
  std::memset(out, 0x55, sizeof(out));
  stim300_sample_t s{};
  EXPECT_EQ(encode_stim300_0xA5(s, out, STIM300_0XA5_LEN - 1), 0);
  EXPECT_EQ(encode_stim300_0xA5(s, nullptr, STIM300_0XA5_LEN), 0);
  // These are one past each end of the 24-bit signed range: 8388608 and -8388609.
  const int32_t outside[] = {1 << 23, -(1 << 23) - 1};
  for (int32_t v : outside)
  {
    for (int field = 0; field < 6; ++field)
    {
      stim300_sample_t t{};
      (field < 3 ? t.gyro[field] : t.acc[field - 3]) = v;
      EXPECT_EQ(encode_stim300_0xA5(t, out, STIM300_0XA5_LEN), 0) << "field " << field << " value " << v;
    }
  }
  // The fill set before any call must survive the short buffer, the null buffer and all twelve
  // out-of-range samples.
  EXPECT_EQ(out[0], 0x55) << "a refused datagram wrote into the buffer";
}

TEST(I300, FrameOfZerosCarriesThePublishedSum)
{
  i300_sample_t zero{};
  unsigned char out[I300_0XA3_LEN];
  ASSERT_EQ(encode_i300_0xA3(zero, out, sizeof(out)), I300_0XA3_LEN);
  std::vector<unsigned char> want(I300_0XA3_LEN, 0);
  want[0] = 0x0E;
  want[1] = 0xA3;
  // With every other byte zero, the sum is just the header word 0x0E | 0xA3 << 8 = 0xA30E, stored
  // low byte first.
  want[30] = 0x0E;  // sum 0xA30E, low byte first
  want[31] = 0xA3;
  EXPECT_EQ(bytes(out, I300_0XA3_LEN), want);
}

// The increments are little-endian 32-bit words at bytes 2, 6 and 10 (dangle) and 14, 18 and 22
// (dvel). The status is big-endian at bytes 26-29.
TEST(I300, MixedByteOrderAndTheSumOfFifteenWords)
{
  i300_sample_t s{};
  s.dangle[0] = 1;
  // INT32_MIN encodes as 00 00 00 80, which checks that the sign bit lands in the last byte of a
  // little-endian word.
  s.dangle[1] = INT32_MIN;
  s.dangle[2] = -2;
  // 1 << 27 is 0x08000000, which encodes as 00 00 00 08.
  s.dvel[0] = 1 << 27;  // 0.3048 after scaling
  s.dvel[1] = 0x01020304;
  s.dvel[2] = -1;
  s.status = 0x12345678;
  unsigned char f[I300_0XA3_LEN];
  ASSERT_EQ(encode_i300_0xA3(s, f, sizeof(f)), I300_0XA3_LEN);
  const unsigned char want_body[] = {0x0E, 0xA3, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,
                                     0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x08, 0x04, 0x03,
                                     0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(bytes(f, 30), bytes(want_body, 30));
  // The reference sum adds the fifteen little-endian words of bytes 0-29 in an unsigned int and
  // masks to 16 bits only at the end. A wrapping 16-bit sum gives the same low bits.
  unsigned sum = 0;
  for (int i = 0; i < 30; i += 2)
  {
    sum += f[i] | (f[i + 1] << 8);
  }
  EXPECT_EQ(f[30] | (f[31] << 8), static_cast<int>(sum & 0xFFFF));
  // Bit 208 is byte 26, and the MSB-first read returning the value unchanged confirms the status
  // is big-endian.
  EXPECT_EQ(getbits(f, 208, 32), 0x12345678);

  EXPECT_EQ(encode_i300_0xA3(s, f, I300_0XA3_LEN - 1), 0);
  EXPECT_EQ(encode_i300_0xA3(s, nullptr, I300_0XA3_LEN), 0);
}

TEST(I300, Sum16WrapsAndIgnoresNoWords)
{
  // The buffer holds three little-endian words: 0xFFFF, 0x0002 and 0x1234. The count passed is in
  // words, not bytes.
  const unsigned char w[] = {0xFF, 0xFF, 0x02, 0x00, 0x34, 0x12};
  EXPECT_EQ(sum16_le(w, 0), 0);
  // A zero or negative word count adds nothing and returns 0.
  EXPECT_EQ(sum16_le(w, -3), 0);
  // 0xFFFF + 0x0002 = 0x10001, and only the low 16 bits, 0x0001, are kept.
  EXPECT_EQ(sum16_le(w, 2), 0x0001);  // 0xFFFF + 2 wraps
  // 0x0001 + 0x1234 = 0x1235.
  EXPECT_EQ(sum16_le(w, 3), 0x1235);
}

// Each frame is 0x24, the group, the action and 0x00, followed by a CRC-16/MODBUS over those four
// bytes. The encoder output, the constant the senders use and the listed bytes must all agree, and
// the parser must recover the group, action and name.
TEST(CommandFrames, TheSixFramesOfTheBoardAreTheSendersConstants)
{
  // want: the board's published bytes; sent: the constant the board tool and nodes send.
  struct
  {
    uint8_t group, action;
    unsigned char want[6];
    const unsigned char* sent;
    const char* name;
  } cases[] = {
      {MCS_GROUP_BOARD, MCS_ACTION_START, {0x24, 0x02, 0x01, 0x00, 0x84, 0xAA}, MCS_START, "MCS_START"},
      {MCS_GROUP_BOARD, MCS_ACTION_STOP, {0x24, 0x02, 0x02, 0x00, 0x74, 0xAA}, MCS_STOP, "MCS_STOP"},
      {MCS_GROUP_CAM, MCS_ACTION_START, {0x24, 0x03, 0x01, 0x00, 0x44, 0xFB}, CAM_START, "CAM_START"},
      {MCS_GROUP_CAM, MCS_ACTION_STOP, {0x24, 0x03, 0x02, 0x00, 0xB4, 0xFB}, CAM_STOP, "CAM_STOP"},
      {MCS_GROUP_IMU, MCS_ACTION_START, {0x24, 0x04, 0x01, 0x00, 0x85, 0x4A}, IMU_START, "IMU_START"},
      {MCS_GROUP_IMU, MCS_ACTION_STOP, {0x24, 0x04, 0x02, 0x00, 0x75, 0x4A}, IMU_STOP, "IMU_STOP"},
  };
  for (const auto& c : cases)
  {
    unsigned char out[6];
    // encode_board_command takes no length, so out must hold a whole frame.
    ASSERT_EQ(encode_board_command(c.group, c.action, out), MCS_CMD_LEN);
    EXPECT_EQ(bytes(out, 6), bytes(c.want, 6)) << c.name;
    EXPECT_EQ(bytes(c.sent, MCS_CMD_LEN), bytes(c.want, 6)) << c.name;
    // The CRC computed over bytes 0-3 must equal bytes 4 and 5 read high byte first.
    EXPECT_EQ(crc16_modbus(c.want, 4), (c.want[4] << 8) | c.want[5]) << c.name << ": CRC is high byte first";
    // The simulated board takes the sent frame for what it is.
    const board_command_t p = parse_board_command(c.sent);
    EXPECT_TRUE(p.mark_ok && p.crc_ok) << c.name;
    EXPECT_EQ(p.group, c.group);
    EXPECT_EQ(p.action, c.action);
    EXPECT_STREQ(board_command_name(p.group, p.action), c.name);
  }
  // A null output returns 0 even for the known board-start pair.
  EXPECT_EQ(encode_board_command(2, 1, nullptr), 0);
}

// Each case changes one byte of a valid IMU start frame and states which flags the parser must
// clear. The parser must also copy the damaged bytes through unchanged.
TEST(CommandFrames, ParseFlagsEveryKindOfDamage)
{
  const unsigned char good[6] = {0x24, 0x04, 0x01, 0x00, 0x85, 0x4A};
  struct
  {
    int index;
    unsigned char value;
    bool mark_ok, crc_ok;
  } cases[] = {
      {5, 0x85, true, false},  // low-byte-first order, as Modbus RTU would send it, is wrong here
      {4, 0x4A, true, false},  {0, '#', false, false},  // the CRC covers the mark too
      {3, 0x01, false, false}, {1, 0x05, true, false},
  };
  // A changed byte 3 clears mark_ok, so the mark check covers the 0x00 byte as well as the leading
  // 0x24. A changed group byte leaves the mark intact but breaks the CRC.
  for (const auto& c : cases)
  {
    unsigned char f[6];
    std::memcpy(f, good, 6);
    f[c.index] = c.value;
    const board_command_t p = parse_board_command(f);
    EXPECT_EQ(p.mark_ok, c.mark_ok) << "byte " << c.index;
    EXPECT_EQ(p.crc_ok, c.crc_ok) << "byte " << c.index;
    EXPECT_EQ(bytes(p.bytes, 6), bytes(f, 6));
  }
  // A frame with a correct CRC but a group or action the board does not know.
  unsigned char odd[6];
  // Group 7 gets a correct CRC, so crc_ok does not depend on the group being known.
  encode_board_command(7, 1, odd);
  EXPECT_TRUE(parse_board_command(odd).crc_ok);
  EXPECT_STREQ(board_command_name(7, 1), "UNKNOWN");
  // Group 2 is known but action 3 is not, so the name lookup needs both to match.
  EXPECT_STREQ(board_command_name(2, 3), "UNKNOWN");
}

// The header is "$MCS," and then four right-aligned, comma-terminated slots of 9, 6, 6 and 6
// characters, 36 bytes in all.
TEST(TimeTag, SlotsHoldRightAlignedNumbersThatEndInsideTheirSlot)
{
  unsigned char h[TIME_TAG_LEN + 1];
  h[TIME_TAG_LEN] = 0xEE;
  // The buffer is exactly one header long, and no NUL is written: the byte after it keeps its
  // 0xEE.
  ASSERT_EQ(encode_time_tag({1, 2000, 345600, 250000}, h, TIME_TAG_LEN), TIME_TAG_LEN);
  EXPECT_EQ(text(h, TIME_TAG_LEN), "$MCS,        1,  2000,345600,250000,");
  EXPECT_EQ(h[TIME_TAG_LEN], 0xEE);

  struct
  {
    time_tag_t tag;
  } cases[] = {
      {{0, 0, 0, 0}},
      {{999999999, 999999, 604799, 999999}},  // the widest numbers that fit
      {{-99999999, -99999, -99999, -99999}},  // a sign takes a character
      {{123456, 2345, 7, 5}},
  };
  for (const auto& c : cases)
  {
    ASSERT_EQ(encode_time_tag(c.tag, h, TIME_TAG_LEN), TIME_TAG_LEN) << c.tag.seq;
    // Read each slot as a receiver does, from its own start: the number must end before the
    // next slot begins, with a separator after it.
    const int starts[5] = {TIME_TAG_SEQ_POS, TIME_TAG_WEEK_POS, TIME_TAG_SOW_POS, TIME_TAG_USEC_POS, TIME_TAG_LEN};
    const long long want[4] = {c.tag.seq, c.tag.week, c.tag.sow, c.tag.usec};
    const std::string s = text(h, TIME_TAG_LEN);
    for (int i = 0; i < 4; ++i)
    {
      const char* begin = s.c_str() + starts[i];
      char* end = nullptr;
      // strtoll skips the leading spaces and stops at the comma. The end pointer must fall before
      // the next slot starts, which proves the number and its comma fit.
      EXPECT_EQ(strtoll(begin, &end, 10), want[i]) << "slot " << i;
      EXPECT_LT(end - s.c_str(), starts[i + 1]) << "slot " << i << " runs into the next";
    }
  }

  // Each value is one character too wide for its slot: ten characters for seq, or seven for week,
  // sow or usec, sign included.
  const time_tag_t too_long[] = {
      {1000000000, 1, 1, 1}, {-100000000, 1, 1, 1}, {1, 1000000, 1, 1},
      {1, 1, -100000, 1},    {1, 1, 1, 1000000},    {1, 1, 1, -100000},
  };
  std::memset(h, 0x55, sizeof(h));
  for (const auto& t : too_long)
  {
    EXPECT_EQ(encode_time_tag(t, h, TIME_TAG_LEN), 0) << t.seq << " " << t.week << " " << t.sow << " " << t.usec;
  }
  // The buffer is one byte short, so the call is refused even though every number fits.
  EXPECT_EQ(encode_time_tag({1, 1, 1, 1}, h, TIME_TAG_LEN - 1), 0);
  EXPECT_EQ(encode_time_tag({1, 1, 1, 1}, nullptr, TIME_TAG_LEN), 0);
  // The 0x55 fill must survive every refusal above.
  EXPECT_EQ(h[0], 0x55) << "a refused header wrote into the buffer";
}

TEST(TimeTag, BlankingLeavesNoNumberInAnySlot)
{
  // The 40-byte buffer is larger than the header, yet the encoder returns 36 and leaves bytes
  // 36-39 as '7'.
  unsigned char h[40];
  std::memset(h, '7', sizeof(h));
  ASSERT_EQ(encode_time_tag({123456789, 2345, 604799, 999999}, h, sizeof(h)), TIME_TAG_LEN);
  blank_time_tag_digits(h, sizeof(h));
  // After blanking, parse_tag must reject the header.
  const board_sim_test::ParsedTag t = board_sim_test::parse_tag(std::vector<unsigned char>(h, h + sizeof(h)));
  EXPECT_FALSE(t.valid);
  for (int i = 0; i < TIME_TAG_LEN; ++i)
  {
    EXPECT_FALSE(h[i] >= '0' && h[i] <= '9') << "byte " << i;
  }
  EXPECT_EQ(text(h, 5), "$MCS,");
  EXPECT_EQ(h[36], '7') << "bytes after the header are not the header's";

  unsigned char part[10];
  std::memcpy(part, "$MCS,12345", 10);
  // A length of 7 limits blanking to bytes 0-6, so only the digits at 5 and 6 become '#'.
  blank_time_tag_digits(part, 7);
  EXPECT_EQ(text(part, 10), "$MCS,##345");
  // Blanking a null buffer must simply return without touching memory.
  blank_time_tag_digits(nullptr, 36);
}

// Microseconds since the GPS origin are split into the week, the second of the week and the
// microsecond, with 604800 seconds to a week.
TEST(GpsTime, SplitIntoWeekSecondAndMicroseconds)
{
  struct
  {
    int64_t usec;
    int week, sow, us;
  } cases[] = {
      {0, 0, 0, 0},
      {(2000LL * 604800 + 345600) * 1000000 + 250000, 2000, 345600, 250000},
      {604800LL * 1000000 - 1, 0, 604799, 999999},  // last microsecond of week 0
      {604800LL * 1000000, 1, 0, 0},
      {-1, 0, 0, 0},
  };
  for (const auto& c : cases)
  {
    const gps_time_t g = gps_time_from_usec(c.usec);
    EXPECT_EQ(g.week, c.week) << c.usec;
    EXPECT_EQ(g.sow, c.sow) << c.usec;
    EXPECT_EQ(g.usec, c.us) << c.usec;
  }
}

// A STIM300 datagram is the 36-byte tag, the 42-byte frame and CR LF at bytes 78-79. An I300
// datagram puts its 32-byte frame after the tag and CR LF at bytes 68-69.
TEST(Datagrams, ImuDatagramsAreHeaderFrameAndTwoTrailingBytes)
{
  const time_tag_t tag = {42, 2300, 100, 5};
  unsigned char header[TIME_TAG_LEN];
  ASSERT_EQ(encode_time_tag(tag, header, TIME_TAG_LEN), TIME_TAG_LEN);

  unsigned char d[100];
  // stim300_signal is deterministic, so encoding the same sample separately must reproduce the
  // middle bytes.
  ASSERT_EQ(encode_stim300_datagram(tag, stim300_signal(7), d, sizeof(d)), IMU_STIM300_DATAGRAM_LEN);
  unsigned char frame[STIM300_0XA5_LEN];
  encode_stim300_0xA5(stim300_signal(7), frame, sizeof(frame));
  EXPECT_EQ(bytes(d, TIME_TAG_LEN), bytes(header, TIME_TAG_LEN));
  EXPECT_EQ(bytes(d + TIME_TAG_LEN, STIM300_0XA5_LEN), bytes(frame, STIM300_0XA5_LEN));
  EXPECT_EQ(text(d + 78, 2), "\r\n");
  EXPECT_EQ(encode_stim300_datagram(tag, stim300_signal(7), d, IMU_STIM300_DATAGRAM_LEN - 1), 0);

  ASSERT_EQ(encode_i300_datagram(tag, i300_signal(7), d, sizeof(d)), IMU_I300_DATAGRAM_LEN);
  unsigned char iframe[I300_0XA3_LEN];
  encode_i300_0xA3(i300_signal(7), iframe, sizeof(iframe));
  EXPECT_EQ(bytes(d, TIME_TAG_LEN), bytes(header, TIME_TAG_LEN));
  EXPECT_EQ(bytes(d + TIME_TAG_LEN, I300_0XA3_LEN), bytes(iframe, I300_0XA3_LEN));
  EXPECT_EQ(text(d + 68, 2), "\r\n");
  EXPECT_EQ(encode_i300_datagram(tag, i300_signal(7), d, IMU_I300_DATAGRAM_LEN - 1), 0);
  // A tag whose seq is too wide fails the whole datagram, not just the header.
  EXPECT_EQ(encode_i300_datagram({1000000000, 0, 0, 0}, i300_signal(7), d, sizeof(d)), 0);
}

TEST(Datagrams, TriggerDatagramOfAnyLength)
{
  const time_tag_t tag = {9, 2300, 100, 5};
  unsigned char header[TIME_TAG_LEN];
  encode_time_tag(tag, header, TIME_TAG_LEN);
  unsigned char d[64];
  for (int len : {0, 20, 36, 50})
  {
    std::memset(d, 0xEE, sizeof(d));
    ASSERT_EQ(encode_trigger_datagram(tag, len, d, sizeof(d)), len);
    // For a length of 20, the datagram holds the first 20 header bytes and no padding. For 50, it
    // holds the full 36-byte header and 14 zero bytes.
    const int head = len < TIME_TAG_LEN ? len : TIME_TAG_LEN;
    EXPECT_EQ(bytes(d, head), bytes(header, head)) << len;
    EXPECT_EQ(bytes(d + head, len - head), std::vector<unsigned char>(len - head, 0)) << len;
    EXPECT_EQ(d[len], 0xEE) << len << ": written past the datagram";
  }
  // A negative length, or one larger than the 64-byte buffer, returns -1.
  EXPECT_EQ(encode_trigger_datagram(tag, -1, d, sizeof(d)), -1);
  EXPECT_EQ(encode_trigger_datagram(tag, 65, d, sizeof(d)), -1);
  // A zero length with a null buffer writes nothing and succeeds with 0. A length of 1 with a null
  // buffer fails.
  EXPECT_EQ(encode_trigger_datagram(tag, 0, nullptr, 0), 0);
  EXPECT_EQ(encode_trigger_datagram(tag, 1, nullptr, 10), -1);
}

TEST(Datagrams, SyncAndSerialTextsAndTheirBounds)
{
  char out[64];
  // The microseconds are zero-padded to six digits. The 28 returned excludes the NUL, so the text
  // needs 29 bytes.
  ASSERT_EQ(format_sync_text(3, {2300, 100, 5}, out, sizeof(out)), 28);
  EXPECT_STREQ(out, "$MCSSYNC,3,2300,100,000005\r\n");
  EXPECT_EQ(format_sync_text(3, {2300, 100, 5}, out, 28), -1) << "no room for the NUL";
  // On failure the output is left as an empty string.
  EXPECT_STREQ(out, "");
  EXPECT_EQ(format_sync_text(3, {2300, 100, 5}, nullptr, 64), -1);

  // The flags print as 1 or 0 in board, imu, cam order, and the second of the week carries six
  // fractional digits.
  ASSERT_GT(format_serial_line({2300, 100, 5}, true, false, true, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "$MCSST,2300,100.000005,board=1,imu=0,cam=1\r\n");
  EXPECT_EQ(format_serial_line({2300, 100, 5}, true, false, true, out, 10), -1);
}

TEST(Datagrams, GpsSentencesCarryTheSimulatedTimeAndValidChecksums)
{
  // The checksum of the sentence every NMEA primer quotes.
  const char* gga = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
  // The checksum is taken over the characters between '$' and '*', the same range the loop below
  // passes.
  EXPECT_EQ(nmea_checksum(gga, strlen(gga)), 0x47);

  const struct
  {
    int64_t gps_usec;
    const char* time;  // hhmmss.ss
    const char* date;  // ddmmyy
  } cases[] = {
      {0, "000000.00", "060180"},                           // the GPS origin, 1980-01-06
      {1000000LL * 86399 + 990000, "235959.99", "060180"},  // the last hundredth of that day
      {(1230000000LL - kGpsOriginUnixSeconds) * 1000000 + 123456, "024000.12", "231208"},  // 2008-12-23 02:40:00
  };
  for (const auto& c : cases)
  {
    char out[256];
    const int len = format_gps_sentences(c.gps_usec, out, sizeof(out));
    ASSERT_GT(len, 0) << c.time;
    EXPECT_EQ(static_cast<size_t>(len), strlen(out));
    const std::string text(out);
    // split points just past the first CR LF. The rfind check requires the text to end in CR LF,
    // so exactly two sentences are compared.
    const size_t split = text.find("\r\n") + 2;
    ASSERT_EQ(text.size() - text.rfind("\r\n"), 2u) << text;
    for (const std::string& sentence : {text.substr(0, split), text.substr(split)})
    {
      ASSERT_EQ(sentence[0], '$') << sentence;
      const size_t star = sentence.find('*');
      // Each sentence must end in '*', two hex digits and CR LF, so its size is star + 5.
      ASSERT_EQ(sentence.size(), star + 5) << sentence;  // "*CS\r\n"
      char cs[3];
      snprintf(cs, sizeof(cs), "%02X", nmea_checksum(sentence.c_str() + 1, star - 1));
      EXPECT_EQ(sentence.substr(star + 1, 2), cs) << sentence;
      // Both "$GPGGA," and "$GPRMC," are seven characters long, so the nine-character time starts
      // at offset 7 in each.
      EXPECT_EQ(sentence.substr(7, 9), c.time) << sentence;
    }
    EXPECT_EQ(text.rfind("$GPGGA,", 0), 0u) << text;
    EXPECT_EQ(text.compare(split, 7, "$GPRMC,"), 0) << text;
    // The RMC sentence carries a fixed position, zero speed and course, and the date as ddmmyy.
    EXPECT_NE(text.find(std::string(",A,4807.038,N,01131.000,E,0.0,0.0,") + c.date + ",,,A*"), std::string::npos)
        << text;
    // A buffer exactly as long as the text leaves no room for the NUL, so the call fails and
    // empties the buffer.
    EXPECT_EQ(format_gps_sentences(c.gps_usec, out, static_cast<size_t>(len)), -1) << "no room for the NUL";
    EXPECT_STREQ(out, "");
  }
  char out[16] = "x";
  // A time before the GPS origin is refused, and the buffer is emptied.
  EXPECT_EQ(format_gps_sentences(-1, out, sizeof(out)), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(format_gps_sentences(0, nullptr, 256), -1);
}

TEST(Datagrams, PulseTextIsWhatTheCameraStandInReads)
{
  const struct
  {
    int64_t seq;
    const char* text;
  } cases[] = {{1, "$PULSE,1\r\n"}, {0, "$PULSE,0\r\n"}, {999999999, "$PULSE,999999999\r\n"}};
  for (const auto& c : cases)
  {
    char out[64];
    const int len = format_pulse_text(c.seq, out, sizeof(out));
    ASSERT_EQ(len, static_cast<int>(strlen(c.text))) << c.text;
    EXPECT_STREQ(out, c.text);
    int64_t seq = -1;
    EXPECT_EQ(standin_parse_pulse(out, static_cast<size_t>(len), &seq), 1) << c.text;
    EXPECT_EQ(seq, c.seq);
    char theirs[64];
    EXPECT_EQ(standin_format_pulse(theirs, sizeof(theirs), c.seq), static_cast<size_t>(len));
    EXPECT_STREQ(theirs, out) << "the stand-in's own formatter agrees";
    EXPECT_EQ(format_pulse_text(c.seq, out, static_cast<size_t>(len)), -1) << "no room for the NUL";
    EXPECT_STREQ(out, "");
  }
  EXPECT_EQ(format_pulse_text(1, nullptr, 64), -1);
}

// Every encode must succeed, which proves the generated values fit the 24-bit fields. Bytes 0-34
// must repeat after 400 samples, and the counter must equal n mod 256.
TEST(Signal, DeterministicPeriodicAndInsideTheFieldRanges)
{
  // The large n checks that the period and the counter hold far from zero.
  for (uint64_t n : {0ull, 1ull, 199ull, 200ull, 399ull, 123456789ull})
  {
    const stim300_sample_t s = stim300_signal(n), later = stim300_signal(n + 400);
    const i300_sample_t i = i300_signal(n), ilater = i300_signal(n + 400);
    unsigned char a[STIM300_0XA5_LEN], b[STIM300_0XA5_LEN], c[I300_0XA3_LEN], d[I300_0XA3_LEN];
    ASSERT_EQ(encode_stim300_0xA5(s, a, sizeof(a)), STIM300_0XA5_LEN) << n;
    ASSERT_EQ(encode_stim300_0xA5(later, b, sizeof(b)), STIM300_0XA5_LEN) << n;
    // Only bytes 0-34 are compared. The counter at byte 35 differs, since 400 mod 256 = 144, and
    // that difference also changes the CRC.
    EXPECT_EQ(bytes(a, 35), bytes(b, 35)) << n << ": increments repeat every 400 samples";
    EXPECT_EQ(s.counter, n % 256);
    ASSERT_EQ(encode_i300_0xA3(i, c, sizeof(c)), I300_0XA3_LEN);
    ASSERT_EQ(encode_i300_0xA3(ilater, d, sizeof(d)), I300_0XA3_LEN);
    // The whole I300 frame, sum included, repeats, so no I300 field changes with n outside the
    // 400-sample period.
    EXPECT_EQ(bytes(c, 32), bytes(d, 32)) << n;
  }
  // Not a constant: the axes differ and the values move from sample to sample.
  const stim300_sample_t s0 = stim300_signal(0), s1 = stim300_signal(1);
  EXPECT_NE(s0.gyro[0], s1.gyro[0]);
  EXPECT_NE(s0.gyro[0], s0.gyro[1]);
  EXPECT_NE(i300_signal(0).dvel[2], i300_signal(1).dvel[2]);
}
