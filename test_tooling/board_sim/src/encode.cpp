/*
 * Builds every byte sequence the simulated board sends: the fixed-width text header, IMU frames
 * with their CRC-32 or 16-bit sum, trigger datagrams, text lines, NMEA sentences and CRC-16
 * command frames. Frame encoders assemble into a local array and copy to out only after every
 * check passed, so a failure leaves the caller's buffer untouched. The datagram encoders encode
 * the frame first, then have put_imu_datagram add the header and trailer around it.
 */
#include "board_sim/encode.h"

#include <common/time_util.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace board_sim
{
namespace
{
// Range of a 24-bit signed value, -8388608 to 8388607; the STIM300 encoder rejects values outside
// it rather than let put_be24 drop the high bits.
constexpr int32_t kMin24 = -(1 << 23);
constexpr int32_t kMax24 = (1 << 23) - 1;

// Writes the low 24 bits of the two's-complement value, most significant first: -1 gives FF FF FF,
// 0x123456 gives 12 34 56.
void put_be24(unsigned char* p, int32_t v)
{
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<unsigned char>(u >> 16);
  p[1] = static_cast<unsigned char>(u >> 8);
  p[2] = static_cast<unsigned char>(u);
}

void put_be16(unsigned char* p, uint16_t v)
{
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void put_be32(unsigned char* p, uint32_t v)
{
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void put_le32(unsigned char* p, uint32_t v)
{
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Feeds len bytes into a CRC-32/MPEG-2 register.
uint32_t crc32_mpeg2_update(uint32_t crc, const unsigned char* data, size_t len)
{
  for (size_t i = 0; i < len; ++i)
  {
    // Not reflected: each byte enters the top 8 bits and is shifted out from bit 31, XORing the
    // polynomial whenever a set bit falls out.
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int b = 0; b < 8; ++b)
    {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc;
}

// Triangle wave of period 400 samples between -100 and +100, shifted by phase samples.
int32_t triangle(uint64_t n, int phase)
{
  // Worked values with phase 0: n 0 gives -100, n 100 gives 0, n 200 gives +100, n 300 gives 0
  // again, and n 400 starts over.
  const int k = static_cast<int>((n + static_cast<uint64_t>(phase)) % 400);
  const int v = k < 200 ? k : 400 - k;
  return v - 100;
}

// Writes an IMU datagram: header, frame (already encoded into frame_len bytes), trailer.
int put_imu_datagram(const time_tag_t& tag, const unsigned char* frame, int frame_len, unsigned char* out, int cap)
{
  // 36 + 42 + 2 = 80 bytes for a STIM300 datagram, 36 + 32 + 2 = 70 for an i300 one.
  const int total = TIME_TAG_LEN + frame_len + IMU_TRAILER_LEN;
  if (!out || cap < total)
  {
    return 0;
  }
  unsigned char header[TIME_TAG_LEN];
  if (encode_time_tag(tag, header, TIME_TAG_LEN) != TIME_TAG_LEN)
  {
    return 0;
  }
  std::memcpy(out, header, TIME_TAG_LEN);
  std::memcpy(out + TIME_TAG_LEN, frame, static_cast<size_t>(frame_len));
  std::memcpy(out + TIME_TAG_LEN + frame_len, kImuTrailer, IMU_TRAILER_LEN);
  return total;
}
}  // namespace

const unsigned char kImuTrailer[IMU_TRAILER_LEN] = {'\r', '\n'};

int encode_time_tag(const time_tag_t& tag, unsigned char* out, int cap)
{
  if (!out || cap < TIME_TAG_LEN)
  {
    return 0;
  }
  // Each field is printed on its own so that a value too long for its slot is caught by its
  // own length, not by the total.
  char seq[32], week[16], sow[16], usec[16];
  // Slots are 10, 7, 7 and 7 bytes after the 5-byte "$MCS,", 36 in all; seq 1000000000 prints 11
  // characters and usec -100000 prints 8, so both are rejected.
  const int ls = snprintf(seq, sizeof(seq), "%9lld,", static_cast<long long>(tag.seq));
  const int lw = snprintf(week, sizeof(week), "%6d,", tag.week);
  const int lo = snprintf(sow, sizeof(sow), "%6d,", tag.sow);
  const int lu = snprintf(usec, sizeof(usec), "%6d,", tag.usec);
  if (ls != TIME_TAG_WEEK_POS - TIME_TAG_SEQ_POS || lw != TIME_TAG_SOW_POS - TIME_TAG_WEEK_POS ||
      lo != TIME_TAG_USEC_POS - TIME_TAG_SOW_POS || lu != TIME_TAG_LEN - TIME_TAG_USEC_POS)
  {
    return 0;
  }
  std::memcpy(out, "$MCS,", TIME_TAG_SEQ_POS);
  std::memcpy(out + TIME_TAG_SEQ_POS, seq, static_cast<size_t>(ls));
  std::memcpy(out + TIME_TAG_WEEK_POS, week, static_cast<size_t>(lw));
  std::memcpy(out + TIME_TAG_SOW_POS, sow, static_cast<size_t>(lo));
  std::memcpy(out + TIME_TAG_USEC_POS, usec, static_cast<size_t>(lu));
  return TIME_TAG_LEN;
}

void blank_time_tag_digits(unsigned char* header, int len)
{
  if (!header)
  {
    return;
  }
  // A len of 0 or below blanks nothing.
  const int n = len < TIME_TAG_LEN ? len : TIME_TAG_LEN;
  for (int i = 0; i < n; ++i)
  {
    if (header[i] >= '0' && header[i] <= '9')
    {
      header[i] = '#';
    }
  }
}

gps_time_t gps_time_from_usec(int64_t gps_usec)
{
  gps_time_t t = {0, 0, 0};
  if (gps_usec < 0)
  {
    return t;
  }
  // Example: 604801500000 us gives sec 604801, so usec 500000, week 1, sow 1 with a GPS week of
  // 604800 s.
  const int64_t sec = gps_usec / 1000000;
  t.usec = static_cast<int>(gps_usec % 1000000);
  t.week = static_cast<int>(sec / kGpsWeekSeconds);
  t.sow = static_cast<int>(sec % kGpsWeekSeconds);
  return t;
}

uint32_t crc32_mpeg2(const unsigned char* data, size_t len) { return crc32_mpeg2_update(0xFFFFFFFFu, data, len); }

uint32_t stim300_crc(const unsigned char* data, size_t len)
{
  static const unsigned char kZeros[3] = {0, 0, 0};
  // The register carries over, so the zero padding is fed after the data.
  return crc32_mpeg2_update(crc32_mpeg2_update(0xFFFFFFFFu, data, len), kZeros, (4 - len % 4) % 4);
}

int encode_stim300_0xA5(const stim300_sample_t& s, unsigned char* out, int cap)
{
  if (!out || cap < STIM300_0XA5_LEN)
  {
    return 0;
  }
  // All six increments are checked before any byte is written, so an out-of-range sample leaves
  // out unchanged.
  for (int i = 0; i < 3; ++i)
  {
    if (s.gyro[i] < kMin24 || s.gyro[i] > kMax24 || s.acc[i] < kMin24 || s.acc[i] > kMax24)
    {
      return 0;
    }
  }
  unsigned char f[STIM300_0XA5_LEN];
  f[0] = 0xA5;
  for (int i = 0; i < 3; ++i)
  {
    put_be24(f + STIM300_0XA5_GYRO_POS + 3 * i, s.gyro[i]);
    put_be24(f + STIM300_0XA5_ACC_POS + 3 * i, s.acc[i]);
    // The cast keeps a negative aux value's two's-complement bits, e.g. -1 is sent as FF FF.
    put_be16(f + STIM300_0XA5_AUX1_POS + 2 * i, static_cast<uint16_t>(s.aux1[i]));
    put_be16(f + STIM300_0XA5_AUX2_POS + 2 * i, static_cast<uint16_t>(s.aux2[i]));
  }
  f[STIM300_0XA5_GYRO_STATUS_POS] = s.gyro_status;
  f[STIM300_0XA5_ACC_STATUS_POS] = s.acc_status;
  f[STIM300_0XA5_AUX1_STATUS_POS] = s.aux1_status;
  f[STIM300_0XA5_AUX2_STATUS_POS] = s.aux2_status;
  f[STIM300_0XA5_COUNTER_POS] = s.counter;
  put_be16(f + STIM300_0XA5_LATENCY_POS, s.latency);
  // The CRC covers every byte before its own position, bytes 0-37, and is stored most significant
  // byte first.
  put_be32(f + STIM300_0XA5_CRC_POS, stim300_crc(f, STIM300_0XA5_CRC_POS));
  std::memcpy(out, f, sizeof(f));
  return STIM300_0XA5_LEN;
}

uint16_t sum16_le(const unsigned char* data, int nwords)
{
  uint16_t sum = 0;
  for (int i = 0; i < nwords; ++i)
  {
    // Little-endian words: bytes 0E A3 make 0xA30E; the uint16_t cast wraps the sum modulo 65536.
    sum = static_cast<uint16_t>(sum + (data[2 * i] | (data[2 * i + 1] << 8)));
  }
  return sum;
}

int encode_i300_0xA3(const i300_sample_t& s, unsigned char* out, int cap)
{
  if (!out || cap < I300_0XA3_LEN)
  {
    return 0;
  }
  unsigned char f[I300_0XA3_LEN];
  f[0] = 0x0E;
  f[1] = 0xA3;
  for (int i = 0; i < 3; ++i)
  {
    put_le32(f + I300_0XA3_ANGLE_POS + 4 * i, static_cast<uint32_t>(s.dangle[i]));
    put_le32(f + I300_0XA3_VELOCITY_POS + 4 * i, static_cast<uint32_t>(s.dvel[i]));
  }
  put_be32(f + I300_0XA3_STATUS_POS, s.status);
  // The sum covers the fifteen words before it, including the 0E A3 start, and is stored low byte
  // first.
  const uint16_t sum = sum16_le(f, I300_0XA3_SUM_POS / 2);
  f[I300_0XA3_SUM_POS] = static_cast<unsigned char>(sum);
  f[I300_0XA3_SUM_POS + 1] = static_cast<unsigned char>(sum >> 8);
  std::memcpy(out, f, sizeof(f));
  return I300_0XA3_LEN;
}

int encode_stim300_datagram(const time_tag_t& tag, const stim300_sample_t& sample, unsigned char* out, int cap)
{
  unsigned char frame[STIM300_0XA5_LEN];
  if (encode_stim300_0xA5(sample, frame, STIM300_0XA5_LEN) != STIM300_0XA5_LEN)
  {
    return 0;
  }
  return put_imu_datagram(tag, frame, STIM300_0XA5_LEN, out, cap);
}

int encode_i300_datagram(const time_tag_t& tag, const i300_sample_t& sample, unsigned char* out, int cap)
{
  unsigned char frame[I300_0XA3_LEN];
  if (encode_i300_0xA3(sample, frame, I300_0XA3_LEN) != I300_0XA3_LEN)
  {
    return 0;
  }
  return put_imu_datagram(tag, frame, I300_0XA3_LEN, out, cap);
}

int encode_trigger_datagram(const time_tag_t& tag, int length, unsigned char* out, int cap)
{
  // A length of 0 is accepted even with a null out and writes nothing.
  if (length < 0 || length > cap || (!out && length > 0))
  {
    return -1;
  }
  unsigned char header[TIME_TAG_LEN];
  if (encode_time_tag(tag, header, TIME_TAG_LEN) != TIME_TAG_LEN)
  {
    return -1;
  }
  // Length 20 keeps only the header's first 20 bytes; length 100 writes the 36-byte header then 64
  // zeros.
  const int head = length < TIME_TAG_LEN ? length : TIME_TAG_LEN;
  if (length > 0)
  {
    std::memcpy(out, header, static_cast<size_t>(head));
    std::memset(out + head, 0, static_cast<size_t>(length - head));
  }
  return length;
}

namespace
{
// snprintf into out, or an empty text and -1 when the result does not fit.
template <typename... Args>
int format_fitting(char* out, size_t cap, const char* fmt, Args... args)
{
  if (!out || cap == 0)
  {
    return -1;
  }
  const int n = snprintf(out, cap, fmt, args...);
  // snprintf returns the length the whole text would need, so n of cap or more means it was cut;
  // the partial text is cleared so no half line is left behind.
  if (n < 0 || static_cast<size_t>(n) >= cap)
  {
    out[0] = '\0';
    return -1;
  }
  return n;
}
}  // namespace

int format_sync_text(int64_t seq, const gps_time_t& t, char* out, size_t cap)
{
  return format_fitting(out, cap, "$MCSSYNC,%lld,%d,%d,%06d\r\n", static_cast<long long>(seq), t.week, t.sow, t.usec);
}

int format_serial_line(const gps_time_t& t, bool board_on, bool imu_on, bool cam_on, char* out, size_t cap)
{
  return format_fitting(out, cap, "$MCSST,%d,%d.%06d,board=%d,imu=%d,cam=%d\r\n", t.week, t.sow, t.usec,
                        board_on ? 1 : 0, imu_on ? 1 : 0, cam_on ? 1 : 0);
}

int format_pulse_text(int64_t seq, char* out, size_t cap)
{
  return format_fitting(out, cap, "$PULSE,%lld\r\n", static_cast<long long>(seq));
}

uint8_t nmea_checksum(const char* body, size_t len)
{
  uint8_t x = 0;
  for (size_t i = 0; i < len; ++i)
  {
    x ^= static_cast<uint8_t>(body[i]);
  }
  return x;
}

int format_gps_sentences(int64_t gps_usec, char* out, size_t cap)
{
  if (gps_usec < 0)
  {
    // With a null out or a cap of 0 the formatter touches nothing; otherwise it writes just the
    // terminating NUL.
    format_fitting(out, cap, "%s", "");  // leaves an empty text
    return -1;
  }
  // Adding the GPS origin's Unix seconds without a leap-second step makes the printed time of day
  // the GPS time itself.
  const time_t unix_s = static_cast<time_t>(gps_usec / 1000000 + kGpsOriginUnixSeconds);
  // Hundredths are truncated: a remainder of 123456 us prints as .12.
  const int centis = static_cast<int>(gps_usec % 1000000 / 10000);
  struct tm t;
  gmtime_r(&unix_s, &t);
  // Bodies without '$' and checksum; a fix 545.4 m up at 48 07.038 N, 11 31.000 E, standing still.
  char gga[96], rmc[96];
  const int ng = snprintf(gga, sizeof(gga), "GPGGA,%02d%02d%02d.%02d,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
                          t.tm_hour, t.tm_min, t.tm_sec, centis);
  const int nr = snprintf(rmc, sizeof(rmc), "GPRMC,%02d%02d%02d.%02d,A,4807.038,N,01131.000,E,0.0,0.0,%02d%02d%02d,,,A",
                          t.tm_hour, t.tm_min, t.tm_sec, centis, t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
  // A body that did not fit its 96-byte buffer would carry a checksum over cut text, so the whole
  // output is refused.
  if (ng < 0 || nr < 0 || static_cast<size_t>(ng) >= sizeof(gga) || static_cast<size_t>(nr) >= sizeof(rmc))
  {
    format_fitting(out, cap, "%s", "");
    return -1;
  }
  // Each checksum covers only its body, the characters between '$' and '*', printed as two
  // upper-case hex digits.
  return format_fitting(out, cap, "$%s*%02X\r\n$%s*%02X\r\n", gga,
                        static_cast<unsigned>(nmea_checksum(gga, static_cast<size_t>(ng))), rmc,
                        static_cast<unsigned>(nmea_checksum(rmc, static_cast<size_t>(nr))));
}

uint16_t crc16_modbus(const unsigned char* data, size_t len)
{
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; ++i)
  {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b)
    {
      // Reflected form: 0xA001 is 0x8005 with its bits reversed, and bits leave from the low end.
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

int encode_board_command(uint8_t group, uint8_t action, unsigned char* out)
{
  if (!out)
  {
    return 0;
  }
  out[0] = '$';
  out[1] = group;
  out[2] = action;
  out[3] = 0;
  // The CRC of the first four bytes, high byte first, is the order parse_board_command checks.
  put_be16(out + 4, crc16_modbus(out, 4));
  return MCS_CMD_LEN;
}

board_command_t parse_board_command(const unsigned char* frame)
{
  board_command_t c;
  std::memcpy(c.bytes, frame, MCS_CMD_LEN);
  c.group = frame[1];
  c.action = frame[2];
  // The mark and the CRC are judged separately: a frame with a valid CRC over a wrong mark still
  // has crc_ok true.
  c.mark_ok = frame[0] == '$' && frame[3] == 0;
  const uint16_t crc = crc16_modbus(frame, 4);
  c.crc_ok = frame[4] == (crc >> 8) && frame[5] == (crc & 0xFF);
  return c;
}

const char* board_command_name(int group, int action)
{
  // Any action other than start or stop gives "UNKNOWN" whatever the group.
  const bool start = action == MCS_ACTION_START;
  if (action != MCS_ACTION_START && action != MCS_ACTION_STOP)
  {
    return "UNKNOWN";
  }
  switch (group)
  {
    case MCS_GROUP_BOARD:
      return start ? "MCS_START" : "MCS_STOP";
    case MCS_GROUP_CAM:
      return start ? "CAM_START" : "CAM_STOP";
    case MCS_GROUP_IMU:
      return start ? "IMU_START" : "IMU_STOP";
    default:
      return "UNKNOWN";
  }
}

stim300_sample_t stim300_signal(uint64_t n)
{
  stim300_sample_t s{};
  for (int i = 0; i < 3; ++i)
  {
    // Gyro increments swing between -4000 and +4000, accelerations between -8000 and +8000, both
    // well inside 24 bits; the accelerations lag their gyro axis by an eighth of the period.
    s.gyro[i] = 40 * triangle(n, 100 * i);
    s.acc[i] = 80 * triangle(n, 100 * i + 50);
  }
  // The counter wraps: sample 256 sends 0 again.
  s.counter = static_cast<uint8_t>(n % 256);
  s.latency = 1000;
  return s;
}

i300_sample_t i300_signal(uint64_t n)
{
  i300_sample_t s{};
  for (int i = 0; i < 3; ++i)
  {
    // Angle increments swing between -100000 and +100000, velocity increments between -200000 and
    // +200000; the status stays 0 from the value-initialised struct.
    s.dangle[i] = 1000 * triangle(n, 100 * i);
    s.dvel[i] = 2000 * triangle(n, 100 * i + 50);
  }
  return s;
}

}  // namespace board_sim
