// The parse of the time-tag header at the start of the board's IMU and camera trigger datagrams
// (its layout: board_wire/time_tag.h).
//
// 36 ASCII bytes: bytes 0-4 are not examined; the sequence number starts at byte 5, the GPS week
// at byte 15, the second of the week at byte 22 and the microseconds at byte 29. Each number is
// read from the first byte of its slot: leading white space (space, \t, \n, \v, \f, \r), at most
// one sign, then decimal digits up to the first byte that is not one. A number whose digits run
// on into the next slot keeps going there; the next slot is still read from its own start.
//
// Pure functions: no allocation, no I/O, no clock, no ROS.
#ifndef SYNC_BOARD_TIME_TAG_H
#define SYNC_BOARD_TIME_TAG_H

#include <board_wire/time_tag.h>

// Reads the four numbers of the header of a datagram of len bytes, never reading beyond
// data[len - 1]. 1 when every field holds at least one digit: then the values are stored through
// the pointers that are not null. 0 otherwise (also for null data), and nothing is stored.
// A number beyond the range of its type is held at the type's nearest limit.
int parse_time_tag(const unsigned char* data, int len, long* seq, int* week, int* sow, int* usec);

// GPS seconds of the header's time: (week x 604800.0 + sow) + (usec x 1e-6), in double, counted
// from 1980-01-06 00:00:00 without leap seconds.
double time_tag_gpssec(int week, int sow, int usec);

#endif  // SYNC_BOARD_TIME_TAG_H
