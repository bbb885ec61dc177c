/*
 * Decodes STIM300 binary datagrams into a raw_stim300_t. decode_stim300 picks a decoder by the
 * first byte. The 0xA5 decoder reads gyro incremental angles and accelerometer incremental
 * velocities as 24-bit signed fields scaled by powers of two. It keeps them only when a CRC over
 * the bytes before the CRC field matches the received one. The CRC is MSB-first with polynomial
 * 0x04C11DB7 and an all-ones start, with the data zero-padded to a multiple of 4 bytes.
 */
#include "sync_board/stim300.h"

#include <common/bit_util.h>

#include <cmath>
#include <cstdio>

namespace
{
// Three consecutive 24-bit signed fields at bit pos, each divided by 2^n.
int decode3(const unsigned char* data, int pos, double* x, double* y, double* z, int n)
{
  // Bad input returns 0 and leaves every output untouched.
  if (!data || pos < 0 || !x || !y || !z)
  {
    return 0;
  }
  *x = std::ldexp(static_cast<double>(getbits(data, pos, 24)), -n);
  *y = std::ldexp(static_cast<double>(getbits(data, pos + 24, 24)), -n);
  *z = std::ldexp(static_cast<double>(getbits(data, pos + 48, 24)), -n);
  // The scaling is exact for 24-bit values: a raw 1048576 (2^20) with n = 21 gives 0.5, and a raw
  // -1 gives -2^-21.
  return 1;
}

// One 24-bit signed field at bit pos divided by 2^n.
int decode1(const unsigned char* data, int pos, double* out, int n)
{
  if (!data || pos < 0 || !out)
  {
    return 0;
  }
  *out = std::ldexp(static_cast<double>(getbits(data, pos, 24)), -n);
  return 1;
}

// Exponent of the accelerometer divisor for range 1-5 (acceleration or velocity table), -1 for
// any other range.
int acc_exponent(int range, bool velocity)
{
  // Indexed by range - 1, and each velocity exponent is 3 above its acceleration one. With range
  // 3, a raw 524288 reads 1.0 as acceleration (2^19) and 0.125 as velocity (2^22).
  static const int kAcceleration[5] = {21, 20, 19, 18, 16};
  static const int kVelocity[5] = {24, 23, 22, 21, 19};
  if (range < 1 || range > 5)
  {
    return -1;
  }
  return velocity ? kVelocity[range - 1] : kAcceleration[range - 1];
}

int decode_acc(const char* name, const unsigned char* data, int pos, double* x, double* y, double* z, int range,
               bool velocity)
{
  if (!data || pos < 0 || !x || !y || !z)
  {
    return 0;
  }
  const int n = acc_exponent(range, velocity);
  if (n < 0)
  {
    // An unknown range is printed with the caller's name, and nothing is decoded.
    printf(" error in %s, invalid range = %d\n", name, range);
    return 0;
  }
  return decode3(data, pos, x, y, z, n);
}

uint32_t crc32_mpeg2_byte(uint32_t crc, unsigned char b)
{
  // The byte enters the top 8 bits and is shifted out one bit at a time, with the polynomial
  // applied whenever a 1 leaves bit 31.
  crc ^= static_cast<uint32_t>(b) << 24;
  for (int i = 0; i < 8; i++)
  {
    crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

uint32_t crc32_mpeg2_update(uint32_t crc, const unsigned char* data, int len)
{
  // A len of 0 or less returns crc unchanged.
  for (int i = 0; i < len; i++)
  {
    crc = crc32_mpeg2_byte(crc, data[i]);
  }
  return crc;
}
}  // namespace

int decode_stim300(const unsigned char* data, int len, raw_stim300_t* raw)
{
  if (!data || len < 1)
  {
    return 0;
  }
  // len >= 1 makes byte 0 readable. Each decoder checks its own full length again.
  switch (getbitu(data, 0, 8))
  {
    case 0xA5:
      return decode_stim300_0xA5(data, len, raw);
    case 0x90:
      return decode_stim300_0x90(data, len, raw);
    case 0x91:
      return decode_stim300_0x91(data, len, raw);
    case 0x92:
      return decode_stim300_0x92(data, len, raw);
    case 0x93:
      return decode_stim300_0x93(data, len, raw);
    case 0x94:
      return decode_stim300_0x94(data, len, raw);
    case 0x98:
      return decode_stim300_0x98(data, len, raw);
    case 0x99:
      return decode_stim300_0x99(data, len, raw);
    case 0x9A:
      return decode_stim300_0x9A(data, len, raw);
    case 0x9B:
      return decode_stim300_0x9B(data, len, raw);
    case 0x9C:
      return decode_stim300_0x9C(data, len, raw);
    case 0xA6:
      return decode_stim300_0xA6(data, len, raw);
    case 0xA7:
      return decode_stim300_0xA7(data, len, raw);
    case 0xAD:
      return decode_stim300_0xAD(data, len, raw);
    case 0xAE:
      return decode_stim300_0xAE(data, len, raw);
    case 0xAF:
      return decode_stim300_0xAF(data, len, raw);
    default:
      return 0;
  }
}

int decode_stim300_0xA5(const unsigned char* data, int len, raw_stim300_t* raw)
{
  // The length is checked before any field is read, so every position below lies inside data.
  if (!data || len < STIM300_0XA5_LEN || getbitu(data, 0, 8) != 0xA5)
  {
    return 0;
  }
  double gx = 0, gy = 0, gz = 0, ax = 0, ay = 0, az = 0;
  decode_Gyr_Incremental_Angle(data, STIM300_0XA5_GYRO_POS * 8, &gx, &gy, &gz);
  // Range 3 is passed, so the velocities are divided by 2^22.
  decode_Acc_Incremental_Velocity(data, STIM300_0XA5_ACC_POS * 8, &ax, &ay, &az, 3);
  // Status bytes, the six 16-bit values, counter and latency do not change the result;
  // stim300_status_word reads the status bytes for the text log.
  const uint32_t received = getbitu(data, STIM300_0XA5_CRC_POS * 8, 32);
  uint32_t computed = 0;
  // The CRC covers bytes 0 up to, but not including, the CRC field.
  CalcCRC32(data, STIM300_0XA5_CRC_POS, &computed);
  if (received != computed)
  {
    return 0;
  }
  // raw is written only after the CRC matches, so a corrupt datagram leaves it as it was. A null
  // raw makes the call a pure check.
  if (raw)
  {
    raw->DeltaAngleX = gx;
    raw->DeltaAngleY = gy;
    raw->DeltaAngleZ = gz;
    raw->DeltaVelocityX = ax;
    raw->DeltaVelocityY = ay;
    raw->DeltaVelocityZ = az;
  }
  return 1;
}

#define STIM300_STUB(id) \
  int decode_stim300_##id(const unsigned char*, int, raw_stim300_t*) { return 0; }
STIM300_STUB(0x90)
STIM300_STUB(0x91)
STIM300_STUB(0x92)
STIM300_STUB(0x93)
STIM300_STUB(0x94)
STIM300_STUB(0x98)
STIM300_STUB(0x99)
STIM300_STUB(0x9A)
STIM300_STUB(0x9B)
STIM300_STUB(0x9C)
STIM300_STUB(0xA6)
STIM300_STUB(0xA7)
STIM300_STUB(0xAD)
STIM300_STUB(0xAE)
STIM300_STUB(0xAF)
#undef STIM300_STUB

int decode_Gyr_Angular_Rate(const unsigned char* data, int pos, double* x, double* y, double* z)
{
  // Angular rates are divided by 2^14 and angles by 2^21.
  return decode3(data, pos, x, y, z, 14);
}

int decode_Gyr_Incremental_Angle(const unsigned char* data, int pos, double* x, double* y, double* z)
{
  return decode3(data, pos, x, y, z, 21);
}

int decode_Gyr_Average_Angular_Rate(const unsigned char* data, int pos, double* x, double* y, double* z)
{
  return decode3(data, pos, x, y, z, 14);
}

int decode_Gyr_Integrated_Angle(const unsigned char* data, int pos, double* x, double* y, double* z)
{
  return decode3(data, pos, x, y, z, 21);
}

int decode_Acc_Acceleration(const unsigned char* data, int pos, double* x, double* y, double* z, int range)
{
  return decode_acc("decode_Acc_Acceleration", data, pos, x, y, z, range, false);
}

int decode_Acc_Incremental_Velocity(const unsigned char* data, int pos, double* x, double* y, double* z, int range)
{
  return decode_acc("decode_Acc_Incremental_Velocity", data, pos, x, y, z, range, true);
}

int decode_Acc_Average_Acceleration(const unsigned char* data, int pos, double* x, double* y, double* z, int range)
{
  return decode_acc("decode_Acc_Average_Acceleration", data, pos, x, y, z, range, false);
}

int decode_Inclinometer_Acceleration(const unsigned char* data, int pos, double* out)
{
  return decode1(data, pos, out, 22);
}

int decode_Inclinometer_Incremental_Velocity(const unsigned char* data, int pos, double* out)
{
  // The inclinometer velocity takes 2^25, which is 3 above the 2^22 of its acceleration.
  return decode1(data, pos, out, 25);
}

int decode_Inclinometer_Average_Acceleration(const unsigned char* data, int pos, double* out)
{
  return decode1(data, pos, out, 22);
}

int CalcCRC32(const unsigned char* data, int len, uint32_t* crc)
{
  if (!data || !crc || len < 1)
  {
    // Here -1 means failure and 0 success, unlike the decoders, which return 1 on success.
    return -1;
  }
  // The same CRC as do_crc32_mpeg2 over a zero-filled copy of the next multiple of 4 bytes,
  // without making the copy.
  uint32_t c = crc32_mpeg2_update(0xFFFFFFFFu, data, len);
  // The pad is the count of zero bytes to the next multiple of 4: len 10 gives (4 - 2) % 4 = 2,
  // and len 12 gives 0.
  for (int pad = (4 - len % 4) % 4; pad > 0; pad--)
  {
    c = crc32_mpeg2_byte(c, 0);
  }
  *crc = c;
  return 0;
}

uint32_t do_crc32_mpeg2(const unsigned char* data, int len)
{
  // Only a positive multiple of 4 is hashed. Any other len returns the all-ones start value
  // without reading data.
  if (!data || len < 4 || len % 4 != 0)
  {
    return 0xFFFFFFFFu;
  }
  return crc32_mpeg2_update(0xFFFFFFFFu, data, len);
}

uint32_t stim300_status_word(const unsigned char* data)
{
  // The four status bytes are packed gyro, accelerometer, aux1, aux2 from the highest byte down.
  // Nothing is checked, so data must hold a full 0xA5 datagram.
  return getbitu(data, STIM300_0XA5_GYRO_STATUS_POS * 8, 8) << 24 |
         getbitu(data, STIM300_0XA5_ACC_STATUS_POS * 8, 8) << 16 |
         getbitu(data, STIM300_0XA5_AUX1_STATUS_POS * 8, 8) << 8 | getbitu(data, STIM300_0XA5_AUX2_STATUS_POS * 8, 8);
}
