// The board command functions (library board_cmd, no ROS): start and stop the board, its camera
// stream and its IMU stream over the board's TCP command port. Shared by the board tool
// (boardctl), the board command node (boardlink) and the device manager's board stop (rigwarden).
//
// Each single command opens one TCP client connection to path (the board's address, a colon and
// the port), sends one or two six-byte command frames on it, reads one reply after each frame
// (any reply of at least one byte acknowledges the frame; its bytes are not examined), closes
// the connection and reports the outcome as one line on standard output. Every blocking step
// (connect, send, the wait for a reply) is bounded by the TCP client's 5-second limit, so no
// command is held for ever by a board that does not answer. Nothing is retried and no state is
// kept between calls, so the functions may run on several threads at once.
//
// An absent or empty path fails at once, with no output and no connection. Otherwise every
// failure prints exactly one line, with the function's word (stop_mcs reports as "stop_all"):
//   " <word> tcp client open failed, path = <path>, msg = <client text>"  the path is refused
//   " <word> writetcpcli failed, msg = <client text>"   a frame cannot be sent (this covers an
//                                                       address that cannot be resolved and a
//                                                       refused or timed-out connect)
//   " <word> readtcpcli failed, msg = <client text>"    no reply: error, time-out, or the board
//                                                       closed the connection (the text is then
//                                                       the address, left by the connect)
// and success prints the function's line after the connection is closed.
#ifndef COMMON_BOARD_CMD_H
#define COMMON_BOARD_CMD_H

#include <cstddef>
#include <functional>

// The exchange behind every command: sends the nframes six-byte frames in order on one connection
// to path, reading one reply after each (a frame is sent only once the previous one was
// answered). word names the command in the failure lines above; done is printed, with a line
// feed, after the connection is closed. go_on (when set) is asked before every frame after the
// first: when it says no (the caller was stopped meanwhile), " <word> stopped, next frame not sent"
// is printed, the connection closed and 0 returned. 1 when every frame was answered, 0 otherwise.
int send_cmd_frames(const char* path, const char* word, const unsigned char* const* frames, int nframes,
                    const char* done, const std::function<bool()>& go_on = nullptr);

// Sends MCS_START. Prints " start mcs successfully". 1 when the board answered, 0 otherwise.
int start_mcs(const char* path);

// Sends MCS_STOP, reporting as "stop_all". Prints " stop all successfully". 1 when the board
// answered, 0 otherwise.
int stop_mcs(const char* path);

// Sends IMU_START, then MCS_START on the same connection once the first reply has arrived.
// Prints " start imu successfully" after both replies. 1 when both were answered, 0 otherwise.
int start_imu(const char* path);
// The same; MCS_START goes out only when go_on still says yes once IMU_START was answered.
int start_imu(const char* path, const std::function<bool()>& go_on);

// Sends IMU_STOP. Prints " stop imu successfully". 1 when the board answered, 0 otherwise.
int stop_imu(const char* path);

// Sends CAM_START, then MCS_START on the same connection once the first reply has arrived.
// Prints " start cam successfully" after both replies. 1 when both were answered, 0 otherwise.
int start_cam(const char* path);
// The same; MCS_START goes out only when go_on still says yes once CAM_START was answered.
int start_cam(const char* path, const std::function<bool()>& go_on);

// Sends CAM_STOP. Prints " stop cam successfully". 1 when the board answered, 0 otherwise.
int stop_cam(const char* path);

// start_mcs, a pause of 1 s, start_cam, a pause of 1 s, start_imu: three connections, each call
// made whatever the outcome of the one before. 1 when all three were answered, 0 otherwise.
int start_all(const char* path);

// stop_cam, a pause of 1 s, stop_imu: two connections, the second call made whatever the outcome
// of the first. No board stop frame is sent. 1 when both were answered, 0 otherwise.
int stop_all(const char* path);

// Writes the command path "<ip>:<port>" into out, a buffer of size characters (NUL included).
// 1 when it fits; 0 when ip is null, out is null or size is 0, or the text does not fit (out
// then holds what fits).
int make_cmd_path(char* out, size_t size, const char* ip, int port);

#endif  // COMMON_BOARD_CMD_H
