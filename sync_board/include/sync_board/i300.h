// i300 frame decoder: frame 0xA3 (angle and velocity increments, status word, 16-bit sum).
//
// Pure functions: no allocation, no I/O, no clock, no ROS.
//
// The frame 0xA3's layout: board_wire/i300.h.
#ifndef SYNC_BOARD_I300_H
#define SYNC_BOARD_I300_H

#include <board_wire/i300.h>

#include <cstdint>

// One decoded i300 sample.
struct raw_hw_i300_t
{
  int week;               // GPS week, from the time-tag header (set by the caller)
  int sow;                // second of the GPS week (set by the caller)
  int usec;               // microseconds within the second (set by the caller)
  int status;             // the frame's status word, bits as received
  long seq;               // sequence number of the board datagram (set by the caller)
  double DeltaAngleX;     // angle increment X, raw x 1.164153218269348e-10
  double DeltaAngleY;     // angle increment Y
  double DeltaAngleZ;     // angle increment Z
  double DeltaVelocityX;  // velocity increment X, raw x 2.270936965942383e-09
  double DeltaVelocityY;  // velocity increment Y
  double DeltaVelocityZ;  // velocity increment Z
};

// Frame 0xA3: 1 when len is at least 32, bytes 0-1 are 0x0E 0xA3 and the sum matches; then the
// six increments and the status word are stored into rawImu (when not null) and nothing else.
// 0 otherwise, rawImu untouched. Bytes from 32 on are never read.
int decode_raw_hw_i300_OXA3(const unsigned char* buff, int len, raw_hw_i300_t* rawImu);

// Wrapping sum of the first (len - 2) / 2 little-endian 16-bit words of buff; 0 when that count is
// 0 or less or buff is null.
uint16_t get_u16_checksum(const unsigned char* buff, int len);

// The other frame identifiers and the general entry: each returns 0 without storing anything.
int decode_raw_hw_i300_OXA1(const unsigned char* buff, int len);
int decode_raw_hw_i300_OXA2(const unsigned char* buff, int len);
int decode_raw_hw_i300_OXAC(const unsigned char* buff, int len);
int decode_raw_hw_i300_OXAD(const unsigned char* buff, int len);
int decode_raw_hw_i300_OXAE(const unsigned char* buff, int len);
int decode_raw_hw_i300(const unsigned char* buff, int len);

#endif  // SYNC_BOARD_I300_H
