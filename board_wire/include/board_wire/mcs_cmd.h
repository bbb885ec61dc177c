// The board's six command frames.
//
// A frame is six bytes sent as one write: '$', the device group (2 board, 3 cameras, 4 IMUs), the
// action (1 start, 2 stop), 0, and the CRC-16/MODBUS of the first four bytes, high byte first. The
// board answers each frame on the same connection; any reply of at least one byte acknowledges it.
// The CRCs are stored, never computed at run time.
#ifndef BOARD_WIRE_MCS_CMD_H
#define BOARD_WIRE_MCS_CMD_H

// The board's built-in address and command port, the defaults of every program that talks to it.
constexpr const char* MCS_DEFAULT_IP = "192.168.1.10";
constexpr int MCS_DEFAULT_PORT = 4000;

constexpr int MCS_CMD_LEN = 6;  // bytes of every command frame

// The device groups (byte 1 of a frame) and the actions (byte 2).
constexpr unsigned char MCS_GROUP_BOARD = 0x02;   // the board itself
constexpr unsigned char MCS_GROUP_CAM = 0x03;     // its camera trigger group
constexpr unsigned char MCS_GROUP_IMU = 0x04;     // its IMU group
constexpr unsigned char MCS_ACTION_START = 0x01;  // start
constexpr unsigned char MCS_ACTION_STOP = 0x02;   // stop

// Start and stop of the board (MCS_), of its camera group (CAM_) and of its IMU group (IMU_).
constexpr unsigned char MCS_START[MCS_CMD_LEN] = {0x24, MCS_GROUP_BOARD, MCS_ACTION_START, 0x00, 0x84, 0xAA};
constexpr unsigned char MCS_STOP[MCS_CMD_LEN] = {0x24, MCS_GROUP_BOARD, MCS_ACTION_STOP, 0x00, 0x74, 0xAA};
constexpr unsigned char CAM_START[MCS_CMD_LEN] = {0x24, MCS_GROUP_CAM, MCS_ACTION_START, 0x00, 0x44, 0xFB};
constexpr unsigned char CAM_STOP[MCS_CMD_LEN] = {0x24, MCS_GROUP_CAM, MCS_ACTION_STOP, 0x00, 0xB4, 0xFB};
constexpr unsigned char IMU_START[MCS_CMD_LEN] = {0x24, MCS_GROUP_IMU, MCS_ACTION_START, 0x00, 0x85, 0x4A};
constexpr unsigned char IMU_STOP[MCS_CMD_LEN] = {0x24, MCS_GROUP_IMU, MCS_ACTION_STOP, 0x00, 0x75, 0x4A};

#endif  // BOARD_WIRE_MCS_CMD_H
