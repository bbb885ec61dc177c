// The board's six command frames.
//
// A frame is six bytes sent as one write: '$', the device group (2 board, 3 cameras, 4 IMUs), the
// action (1 start, 2 stop), 0, and the CRC-16/MODBUS of the first four bytes, high byte first. The
// board answers each frame on the same connection; any reply of at least one byte acknowledges it.
// The CRCs are stored, never computed at run time.
#ifndef COMMON_MCS_CMD_H
#define COMMON_MCS_CMD_H

// The board's built-in address and command port, the defaults of every program that talks to it.
constexpr const char* MCS_DEFAULT_IP = "192.168.1.10";
constexpr int MCS_DEFAULT_PORT = 4000;

constexpr int MCS_CMD_LEN = 6;  // bytes of every command frame

constexpr unsigned char MCS_START[MCS_CMD_LEN] = {0x24, 0x02, 0x01, 0x00, 0x84, 0xAA};  // start the board
constexpr unsigned char MCS_STOP[MCS_CMD_LEN] = {0x24, 0x02, 0x02, 0x00, 0x74, 0xAA};   // stop the board
constexpr unsigned char CAM_START[MCS_CMD_LEN] = {0x24, 0x03, 0x01, 0x00, 0x44, 0xFB};  // start the camera group
constexpr unsigned char CAM_STOP[MCS_CMD_LEN] = {0x24, 0x03, 0x02, 0x00, 0xB4, 0xFB};   // stop the camera group
constexpr unsigned char IMU_START[MCS_CMD_LEN] = {0x24, 0x04, 0x01, 0x00, 0x85, 0x4A};  // start the IMU group
constexpr unsigned char IMU_STOP[MCS_CMD_LEN] = {0x24, 0x04, 0x02, 0x00, 0x75, 0x4A};   // stop the IMU group

#endif  // COMMON_MCS_CMD_H
