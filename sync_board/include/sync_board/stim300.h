// STIM300 datagram decoder: the dispatcher over the datagram identifier, the 0xA5 decoder, the
// fixed-point field decoders and the CRC-32/MPEG-2 over a zero-filled copy.
//
// Pure functions: no allocation, no clock, no ROS. The only output is the message of a
// range-dependent field decoder given a range outside 1-5 (standard output).
//
// The datagram 0xA5's layout: board_wire/stim300.h.
#ifndef SYNC_BOARD_STIM300_H
#define SYNC_BOARD_STIM300_H

#include <board_wire/stim300.h>

#include <cstdint>

// One decoded STIM300 sample; same fields, order and types as raw_hw_i300_t.
struct raw_stim300_t
{
  int week;               // GPS week, from the time-tag header (set by the caller)
  int sow;                // second of the GPS week (set by the caller)
  int usec;               // microseconds within the second (set by the caller)
  int status;             // not written by the decoders; the IMU handler sets it
  long seq;               // sequence number of the board datagram (set by the caller)
  double DeltaAngleX;     // gyro X angle increment, raw / 2^21
  double DeltaAngleY;     // gyro Y angle increment, raw / 2^21
  double DeltaAngleZ;     // gyro Z angle increment, raw / 2^21
  double DeltaVelocityX;  // accelerometer X velocity increment, raw / 2^22
  double DeltaVelocityY;  // accelerometer Y velocity increment, raw / 2^22
  double DeltaVelocityZ;  // accelerometer Z velocity increment, raw / 2^22
};

// Dispatches on the identifier (byte 0). 1 when the datagram was decoded (and, with raw not null,
// its six increments stored), 0 otherwise; 0 also for a null data or a length below 1.
int decode_stim300(const unsigned char* data, int len, raw_stim300_t* raw);

// Datagram 0xA5: 1 when len is at least 42, byte 0 is 0xA5 and the CRC matches; then the six
// increments are stored into raw (when not null) and nothing else. 0 otherwise, raw untouched.
// Bytes from 42 on are never read.
int decode_stim300_0xA5(const unsigned char* data, int len, raw_stim300_t* raw);

// The other identifiers known to the dispatcher: each returns 0 without looking at the data.
int decode_stim300_0x90(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0x91(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0x92(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0x93(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0x94(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0x98(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0x99(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0x9A(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0x9B(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0x9C(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0xA6(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0xA7(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0xAD(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0xAE(const unsigned char* data, int len, raw_stim300_t* raw);
int decode_stim300_0xAF(const unsigned char* data, int len, raw_stim300_t* raw);

// Field decoders. Each reads 24-bit signed fields starting at bit pos (X, Y and Z 24 bits apart)
// and divides them by a power of two. The caller keeps bits pos .. pos + 71 (pos + 23 for the
// one-value decoders) inside its buffer. 1 after storing; 0 without storing anything when data or
// an output pointer is null or pos is negative.
int decode_Gyr_Angular_Rate(const unsigned char* data, int pos, double* x, double* y, double* z);  // / 2^14
int decode_Gyr_Incremental_Angle(const unsigned char* data, int pos, double* x, double* y,
                                 double* z);  // / 2^21
int decode_Gyr_Average_Angular_Rate(const unsigned char* data, int pos, double* x, double* y,
                                    double* z);                                                        // / 2^14
int decode_Gyr_Integrated_Angle(const unsigned char* data, int pos, double* x, double* y, double* z);  // / 2^21

// Range-dependent accelerometer decoders; a range outside 1-5 prints
// " error in <decoder>, invalid range = <range>" to standard output and yields 0.
// Divisors by range 1..5: 2^21, 2^20, 2^19, 2^18, 2^16.
int decode_Acc_Acceleration(const unsigned char* data, int pos, double* x, double* y, double* z, int range);
// Divisors by range 1..5: 2^24, 2^23, 2^22, 2^21, 2^19.
int decode_Acc_Incremental_Velocity(const unsigned char* data, int pos, double* x, double* y, double* z, int range);
// Divisors as decode_Acc_Acceleration.
int decode_Acc_Average_Acceleration(const unsigned char* data, int pos, double* x, double* y, double* z, int range);

int decode_Inclinometer_Acceleration(const unsigned char* data, int pos, double* out);          // / 2^22
int decode_Inclinometer_Incremental_Velocity(const unsigned char* data, int pos, double* out);  // / 2^25
int decode_Inclinometer_Average_Acceleration(const unsigned char* data, int pos, double* out);  // / 2^22

// CRC of data followed by zero bytes up to the next multiple of 4: 0 after storing it in *crc,
// -1 (nothing stored) when data or crc is null or len is below 1.
int CalcCRC32(const unsigned char* data, int len, uint32_t* crc);

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, not reflected, no final XOR) of a
// buffer whose length is a positive multiple of 4; 0xFFFFFFFF for any other length or null data.
uint32_t do_crc32_mpeg2(const unsigned char* data, int len);

// The four status bytes of a datagram 0xA5 packed one byte each: gyro status (byte 10) in the
// most significant byte, then accelerometer status (byte 20), then the statuses at bytes 27 and
// 34. The caller keeps 42 bytes valid.
uint32_t stim300_status_word(const unsigned char* data);

#endif  // SYNC_BOARD_STIM300_H
