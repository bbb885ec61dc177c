// The i300 frame 0xA3 as the board sends it behind the time-tag header.
//
// Constants only, no ROS: the decoder reads it (sync_board/i300.h), the board simulator writes it.
//
// Frame 0xA3 (32 bytes, mixed byte order):
//   0       0x0E
//   1       identifier 0xA3
//   2-13    angle increments X, Y, Z: 32-bit signed little-endian, x 1.164153218269348e-10
//   14-25   velocity increments X, Y, Z: 32-bit signed little-endian, x 2.270936965942383e-09
//   26-29   status word, big-endian
//   30-31   wrapping 16-bit sum of the fifteen little-endian words at bytes 0-29, little-endian
#ifndef BOARD_WIRE_I300_H
#define BOARD_WIRE_I300_H

constexpr int I300_0XA3_LEN = 32;  // bytes of a frame 0xA3, sum included

// Where each field of a frame 0xA3 starts (byte offset).
constexpr int I300_0XA3_ANGLE_POS = 2;      // angle increments X, Y, Z, 4 bytes each
constexpr int I300_0XA3_VELOCITY_POS = 14;  // velocity increments X, Y, Z, 4 bytes each
constexpr int I300_0XA3_STATUS_POS = 26;    // status word, 4 bytes
constexpr int I300_0XA3_SUM_POS = 30;       // sum, 2 bytes; it covers the words before it

#endif  // BOARD_WIRE_I300_H
