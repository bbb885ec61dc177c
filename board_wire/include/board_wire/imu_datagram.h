// The board's IMU datagram: the time-tag header (time_tag.h), the IMU's frame right behind it (a
// STIM300 datagram 0xA5, stim300.h, or an i300 frame 0xA3, i300.h), then two trailer bytes that
// the receiver never reads.
//
// Constants only, no ROS: the board simulator builds its datagrams with them.
#ifndef BOARD_WIRE_IMU_DATAGRAM_H
#define BOARD_WIRE_IMU_DATAGRAM_H

#include "board_wire/i300.h"
#include "board_wire/stim300.h"
#include "board_wire/time_tag.h"

constexpr int IMU_TRAILER_LEN = 2;  // bytes after the IMU frame, not read
constexpr int IMU_STIM300_DATAGRAM_LEN = TIME_TAG_LEN + STIM300_0XA5_LEN + IMU_TRAILER_LEN;  // 80
constexpr int IMU_I300_DATAGRAM_LEN = TIME_TAG_LEN + I300_0XA3_LEN + IMU_TRAILER_LEN;        // 70

#endif  // BOARD_WIRE_IMU_DATAGRAM_H
