// The decoder and header cases, shared by the decoder tests and the fuzz target's seed corpus.
// Inputs are built with the board simulator's encoders.
#ifndef SYNC_BOARD_TEST_IMU_CASES_H
#define SYNC_BOARD_TEST_IMU_CASES_H

#include <board_sim/encode.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace imu_cases
{
using bytes_t = std::vector<unsigned char>;

// A STIM300 datagram 0xA5 and the six increments it decodes to.
struct stim300_case_t
{
  const char* name;
  board_sim::stim300_sample_t sample;
  double expect[6];  // DeltaAngleX..Z, DeltaVelocityX..Z
};

inline std::vector<stim300_case_t> stim300_cases()
{
  board_sim::stim300_sample_t zero = {};
  board_sim::stim300_sample_t scale = {};
  scale.gyro[0] = 0x200000;  // 2^21
  scale.gyro[1] = -1;        // bytes FF FF FF
  scale.gyro[2] = -0x800000;
  scale.acc[0] = 0x400000;  // 2^22
  scale.acc[1] = 0x7FFFFF;
  scale.acc[2] = -3;
  // Status bytes, the six further values, counter and latency do not change the result.
  board_sim::stim300_sample_t busy = scale;
  busy.gyro_status = 0x81;
  busy.acc_status = 0x42;
  busy.aux1[0] = -1;
  busy.aux1[1] = 0x7FFF;
  busy.aux1[2] = 0x1234;
  busy.aux1_status = 0x24;
  busy.aux2[0] = -0x8000;
  busy.aux2[1] = 1;
  busy.aux2[2] = 2;
  busy.aux2_status = 0x18;
  busy.counter = 0xFF;
  busy.latency = 0xFFFF;
  const double s1[6] = {1.0, -1.0 / (1 << 21), -4.0, 1.0, 8388607.0 / (1 << 22), -3.0 / (1 << 22)};
  return {
      {"zero", zero, {0, 0, 0, 0, 0, 0}},
      {"scale", scale, {s1[0], s1[1], s1[2], s1[3], s1[4], s1[5]}},
      {"status_counter_latency_ignored", busy, {s1[0], s1[1], s1[2], s1[3], s1[4], s1[5]}},
  };
}

// An i300 frame 0xA3 and what it decodes to.
struct i300_case_t
{
  const char* name;
  board_sim::i300_sample_t sample;
  double expect[6];  // DeltaAngleX..Z, DeltaVelocityX..Z
  int status;
};

inline std::vector<i300_case_t> i300_cases()
{
  board_sim::i300_sample_t zero = {};
  board_sim::i300_sample_t scale = {};
  scale.dangle[0] = 1;
  scale.dangle[1] = INT32_MIN;  // bytes 00 00 00 80
  scale.dangle[2] = -1;
  scale.dvel[0] = 1 << 27;
  scale.dvel[1] = INT32_MAX;
  scale.dvel[2] = -(1 << 27);
  scale.status = 0x12345678;
  board_sim::i300_sample_t negative_status = zero;
  negative_status.status = 0xFFFFFFFE;
  return {
      {"zero", zero, {0, 0, 0, 0, 0, 0}, 0},
      {"scale",
       scale,
       {1.164153218269348e-10, -0.24999999999999997, -1.164153218269348e-10, 0.3048, INT32_MAX * 2.270936965942383e-09,
        -0.3048},
       0x12345678},
      {"negative_status", negative_status, {0, 0, 0, 0, 0, 0}, -2},
  };
}

// A time-tag header as bytes and what the parse makes of it.
struct time_tag_case_t
{
  const char* name;
  std::string bytes;
  int valid;
  long seq;
  int week;
  int sow;
  int usec;
};

// The encoder's header of the given values, cut to len bytes (len < 0: whole).
inline std::string encoded_tag(const board_sim::time_tag_t& tag, int len = -1)
{
  unsigned char b[TIME_TAG_LEN];
  board_sim::encode_time_tag(tag, b, sizeof(b));
  return std::string(reinterpret_cast<const char*>(b), len < 0 ? sizeof(b) : static_cast<size_t>(len));
}

inline std::vector<time_tag_case_t> time_tag_cases()
{
  // Slot starts: 5, 15, 22, 29.
  std::string blanks_of_every_kind = encoded_tag({7, 2000, 1, 2});
  blanks_of_every_kind.replace(15, 6, " \t\n\v\f\r");
  blanks_of_every_kind[21] = '9';  // week 9, its digit right before the next slot
  // Slots written out: "$MCS," then the 10-, 7-, 7- and 7-byte slots.
  const std::string signs = std::string("$MCS,") + "+00000012," + "    -3," + "    +0," + "   -45,";
  const std::string run_on = std::string("$MCS,") + "1234567890" + "567890," + "345600," + "250000,";
  const std::string overflow = "$MCS," + std::string(40, '9');
  const std::string underflow = "$MCS,-" + std::string(23, '9') + "-" + std::string(15, '9');
  std::string no_digits = encoded_tag({7, 2000, 345600, 250000});
  board_sim::blank_time_tag_digits(reinterpret_cast<unsigned char*>(&no_digits[0]), TIME_TAG_LEN);
  std::string sign_only = encoded_tag({7, 2000, 345600, 250000});
  sign_only.replace(22, 7, "     -,");
  std::string nul_separated = encoded_tag({7, 2000, 345600, 250000});
  nul_separated[14] = '\0';
  return {
      {"plain", encoded_tag({1, 2000, 345600, 250000}), 1, 1, 2000, 345600, 250000},
      {"zeros", encoded_tag({0, 0, 0, 0}), 1, 0, 0, 0, 0},
      {"widest_numbers", encoded_tag({999999999, 999999, 604799, 999999}), 1, 999999999, 999999, 604799, 999999},
      {"negative_numbers", encoded_tag({-99999999, -99999, -99999, -99999}), 1, -99999999, -99999, -99999, -99999},
      {"blanks_of_every_kind", blanks_of_every_kind, 1, 7, 9, 1, 2},
      {"signs", signs, 1, 12, -3, 0, -45},
      // The sequence number runs on through the week slot; the week is still read from byte 15.
      {"digits_run_into_next_slot", run_on, 1, 1234567890567890, 567890, 345600, 250000},
      {"above_range_held_at_limit", overflow, 1, LONG_MAX, INT_MAX, INT_MAX, INT_MAX},
      // The week and second run on from the sequence number's digits; a sign stops them.
      {"below_range_held_at_limit", underflow, 1, LONG_MIN, INT_MAX, 9999999, INT_MIN},
      {"nul_ends_a_slot", nul_separated, 1, 7, 2000, 345600, 250000},
      {"no_digits", no_digits, 0, 0, 0, 0, 0},
      {"sign_without_digits", sign_only, 0, 0, 0, 0, 0},
      // Datagrams that end inside or before a slot: the number is what was received of it.
      {"ends_inside_usec_digits", encoded_tag({1, 2000, 345600, 250000}, 31), 1, 1, 2000, 345600, 25},
      {"ends_in_usec_blanks", encoded_tag({1, 2000, 345600, 5}, 33), 0, 0, 0, 0, 0},
      {"ends_before_usec_slot", encoded_tag({1, 2000, 345600, 250000}, 29), 0, 0, 0, 0, 0},
      {"ends_before_week_slot", encoded_tag({1, 2000, 345600, 250000}, 15), 0, 0, 0, 0, 0},
      {"empty", std::string(), 0, 0, 0, 0, 0},
  };
}

// Every case's input as bytes: the frames alone and inside whole IMU datagrams, and the headers.
inline std::vector<bytes_t> seed_inputs()
{
  std::vector<bytes_t> seeds;
  const board_sim::time_tag_t tag = {1, 2000, 345600, 250000};
  for (const stim300_case_t& c : stim300_cases())
  {
    bytes_t f(STIM300_0XA5_LEN), d(IMU_STIM300_DATAGRAM_LEN);
    board_sim::encode_stim300_0xA5(c.sample, f.data(), static_cast<int>(f.size()));
    board_sim::encode_stim300_datagram(tag, c.sample, d.data(), static_cast<int>(d.size()));
    seeds.push_back(f);
    seeds.push_back(d);
  }
  for (const i300_case_t& c : i300_cases())
  {
    bytes_t f(I300_0XA3_LEN), d(IMU_I300_DATAGRAM_LEN);
    board_sim::encode_i300_0xA3(c.sample, f.data(), static_cast<int>(f.size()));
    board_sim::encode_i300_datagram(tag, c.sample, d.data(), static_cast<int>(d.size()));
    seeds.push_back(f);
    seeds.push_back(d);
  }
  for (const time_tag_case_t& c : time_tag_cases())
  {
    seeds.emplace_back(c.bytes.begin(), c.bytes.end());
  }
  return seeds;
}
}  // namespace imu_cases

#endif  // SYNC_BOARD_TEST_IMU_CASES_H
