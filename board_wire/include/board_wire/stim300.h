// The STIM300 datagram 0xA5 as the board sends it behind the time-tag header.
//
// Constants only, no ROS: the decoders read it (sync_board/stim300.h), the board simulator writes it.
//
// Datagram 0xA5 (42 bytes, every multi-byte field big-endian; bit position = byte offset x 8):
//   0       identifier 0xA5
//   1-9     gyro X, Y, Z angle increments, 24 bits signed each, / 2^21
//   10      gyro status
//   11-19   accelerometer X, Y, Z velocity increments, 24 bits signed each, / 2^22 (range 3)
//   20      accelerometer status
//   21-26   three 16-bit signed values (/ 2^8), 27 their status
//   28-33   three further 16-bit signed values (/ 2^8), 34 their status
//   35      counter
//   36-37   latency
//   38-41   CRC-32/MPEG-2 of bytes 0-37 followed by two zero bytes
#ifndef BOARD_WIRE_STIM300_H
#define BOARD_WIRE_STIM300_H

constexpr int STIM300_0XA5_LEN = 42;  // bytes of a datagram 0xA5, CRC included

// Where each field of a datagram 0xA5 starts (byte offset; its bit position is 8 times that).
constexpr int STIM300_0XA5_GYRO_POS = 1;          // gyro X, Y, Z, 3 bytes each
constexpr int STIM300_0XA5_GYRO_STATUS_POS = 10;  // gyro status byte
constexpr int STIM300_0XA5_ACC_POS = 11;          // accelerometer X, Y, Z, 3 bytes each
constexpr int STIM300_0XA5_ACC_STATUS_POS = 20;   // accelerometer status byte
constexpr int STIM300_0XA5_AUX1_POS = 21;         // the first three 16-bit values
constexpr int STIM300_0XA5_AUX1_STATUS_POS = 27;  // their status byte
constexpr int STIM300_0XA5_AUX2_POS = 28;         // the further three 16-bit values
constexpr int STIM300_0XA5_AUX2_STATUS_POS = 34;  // their status byte
constexpr int STIM300_0XA5_COUNTER_POS = 35;      // counter byte
constexpr int STIM300_0XA5_LATENCY_POS = 36;      // latency, 2 bytes
constexpr int STIM300_0XA5_CRC_POS = 38;          // CRC, 4 bytes; it covers the bytes before it

#endif  // BOARD_WIRE_STIM300_H
