// The layout of the time-tag header at the start of the board's IMU and camera trigger datagrams.
//
// 36 ASCII bytes: bytes 0-4 are not examined; the sequence number starts at byte 5, the GPS week
// at byte 15, the second of the week at byte 22 and the microseconds at byte 29. Each number is
// read from the first byte of its slot: leading white space (space, \t, \n, \v, \f, \r), at most
// one sign, then decimal digits up to the first byte that is not one. A number whose digits run
// on into the next slot keeps going there; the next slot is still read from its own start.
//
// Constants only, no ROS: the receivers parse it (sync_board/time_tag.h), the board simulator writes it.
#ifndef BOARD_WIRE_TIME_TAG_H
#define BOARD_WIRE_TIME_TAG_H

constexpr int TIME_TAG_LEN = 36;       // bytes of the header
constexpr int TIME_TAG_SEQ_POS = 5;    // start of the sequence number slot
constexpr int TIME_TAG_WEEK_POS = 15;  // start of the GPS week slot
constexpr int TIME_TAG_SOW_POS = 22;   // start of the second-of-week slot
constexpr int TIME_TAG_USEC_POS = 29;  // start of the microseconds slot

#endif  // BOARD_WIRE_TIME_TAG_H
