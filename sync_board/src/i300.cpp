/*
 * Decodes an i300 0xA3 frame by checking its header bytes and length, then scaling three
 * little-endian signed 32-bit delta angles and three delta velocities to doubles. The frame is
 * accepted only when its 16-bit word sum matches the stored one.
 */
#include "sync_board/i300.h"

#include <common/bit_util.h>

namespace
{
constexpr double kAngleScale = 1.164153218269348e-10;     // the largest double below 2^-33
constexpr double kVelocityScale = 2.270936965942383e-09;  // 0.3048 x 2^-27

uint32_t u32_le(const unsigned char* p)
{
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The int32_t cast reads the word as two's complement, so bytes FF FF FF FF give -1 times scale.
double scaled_le(const unsigned char* p, double scale) { return static_cast<int32_t>(u32_le(p)) * scale; }
}  // namespace

int decode_raw_hw_i300_OXA3(const unsigned char* buff, int len, raw_hw_i300_t* rawImu)
{
  // Any other input returns 0 and leaves *rawImu untouched.
  if (!buff || len < I300_0XA3_LEN || buff[0] != 0x0E || buff[1] != 0xA3)
  {
    return 0;
  }
  const unsigned char* angle = buff + I300_0XA3_ANGLE_POS;
  const unsigned char* velocity = buff + I300_0XA3_VELOCITY_POS;
  const double ax = scaled_le(angle, kAngleScale);
  const double ay = scaled_le(angle + 4, kAngleScale);
  const double az = scaled_le(angle + 8, kAngleScale);
  const double vx = scaled_le(velocity, kVelocityScale);
  const double vy = scaled_le(velocity + 4, kVelocityScale);
  const double vz = scaled_le(velocity + 8, kVelocityScale);
  const int status = getbits(buff, I300_0XA3_STATUS_POS * 8, 32);
  const uint16_t stored = static_cast<uint16_t>(buff[I300_0XA3_SUM_POS] | buff[I300_0XA3_SUM_POS + 1] << 8);
  // On a mismatch every decoded value is dropped.
  if (stored != get_u16_checksum(buff, I300_0XA3_LEN))
  {
    return 0;
  }
  // A null rawImu still gets the full check, so callers can validate without output.
  if (rawImu)
  {
    rawImu->DeltaAngleX = ax;
    rawImu->DeltaAngleY = ay;
    rawImu->DeltaAngleZ = az;
    rawImu->DeltaVelocityX = vx;
    rawImu->DeltaVelocityY = vy;
    rawImu->DeltaVelocityZ = vz;
    rawImu->status = status;
  }
  return 1;
}

uint16_t get_u16_checksum(const unsigned char* buff, int len)
{
  uint16_t sum = 0;
  if (!buff)
  {
    return sum;
  }
  // Sums whole words before the last two bytes, wrapping mod 65536; len 10 sums bytes 0 to 7, and
  // len below 2 gives 0.
  const int words = (len - 2) / 2;
  for (int i = 0; i < words; i++)
  {
    sum = static_cast<uint16_t>(sum + (buff[2 * i] | buff[2 * i + 1] << 8));
  }
  return sum;
}

int decode_raw_hw_i300_OXA1(const unsigned char*, int) { return 0; }
int decode_raw_hw_i300_OXA2(const unsigned char*, int) { return 0; }
int decode_raw_hw_i300_OXAC(const unsigned char*, int) { return 0; }
int decode_raw_hw_i300_OXAD(const unsigned char*, int) { return 0; }
int decode_raw_hw_i300_OXAE(const unsigned char*, int) { return 0; }
int decode_raw_hw_i300(const unsigned char*, int) { return 0; }
