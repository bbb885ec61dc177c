// Encoders for everything the synchronisation board puts on the wire: the time-tag header, the
// STIM300 datagram 0xA5 with its CRC-32, the i300 frame 0xA3 with its 16-bit sum, the whole IMU
// and camera trigger datagrams, the sync datagram text, and the 6-byte command frames with their
// CRC-16/MODBUS.
//
// Pure functions: no I/O, no clock, no allocation. Decoder tests build their inputs with them;
// the simulator sends what they produce. Every function that writes into a caller's buffer is
// given its capacity and writes nothing when the result would not fit.
//
// The sizes and the place of every field are the receivers' own, from the package board_wire: the
// time-tag header's in board_wire/time_tag.h, the IMU frames' and datagrams' in board_wire/stim300.h,
// i300.h and imu_datagram.h, the command frames' in board_wire/mcs_cmd.h.
#ifndef BOARD_SIM_ENCODE_H
#define BOARD_SIM_ENCODE_H

#include <board_wire/imu_datagram.h>
#include <board_wire/mcs_cmd.h>

#include <cstddef>
#include <cstdint>

namespace board_sim
{
constexpr int kMaxDatagramSize = 65507;  // largest UDP payload over IPv4, in bytes

// The values of one time-tag header.
struct time_tag_t
{
  int64_t seq;  // sequence number of the datagram (decimal text of at most 9 characters)
  int week;     // GPS week (at most 6 characters)
  int sow;      // second of the GPS week, normally 0-604799 (at most 6 characters)
  int usec;     // microseconds within the second, normally 0-999999 (at most 6 characters)
};

// Writes the 36-byte header into out: bytes 0-4 "$MCS,", then each number right-aligned with
// blanks in its slot and followed by a comma: "%9lld," "%6d," "%6d," "%6d,". Returns
// TIME_TAG_LEN, or 0 (nothing written) when out is null, cap is below 36 or a number's text is
// too long for its slot (a negative number's sign counts as a character).
int encode_time_tag(const time_tag_t& tag, unsigned char* out, int cap);

// Replaces every decimal digit among the first min(len, 36) bytes of a header with '#', so that
// no slot holds a number. A fault form for receiver tests; nothing happens for a null pointer.
void blank_time_tag_digits(unsigned char* header, int len);

// GPS time split into the header's three fields.
struct gps_time_t
{
  int week;  // GPS week
  int sow;   // whole seconds of the week, 0-604799
  int usec;  // microseconds within the second, 0-999999
};

// Splits microseconds since the GPS origin (1980-01-06 00:00:00, no leap seconds). A negative
// count gives week, second and microseconds of 0.
gps_time_t gps_time_from_usec(int64_t gps_usec);

// STIM300 datagram 0xA5: all fields as the integers on the wire (big-endian there).
struct stim300_sample_t
{
  int32_t gyro[3];      // angle increments X, Y, Z; 24-bit signed, units of 2^-21
  uint8_t gyro_status;  // gyro status byte
  int32_t acc[3];       // velocity increments X, Y, Z; 24-bit signed, units of 2^-22 (range 3)
  uint8_t acc_status;   // accelerometer status byte
  int16_t aux1[3];      // the three 16-bit values at bytes 21-26, units of 2^-8
  uint8_t aux1_status;  // status of aux1
  int16_t aux2[3];      // the three 16-bit values at bytes 28-33, units of 2^-8
  uint8_t aux2_status;  // status of aux2
  uint8_t counter;      // datagram counter of the IMU
  uint16_t latency;     // latency value of the IMU
};

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, not reflected, no final XOR) of
// len bytes. Its check value over "123456789" is 0x0376E6E7.
uint32_t crc32_mpeg2(const unsigned char* data, size_t len);

// The STIM300 CRC: crc32_mpeg2 of the data followed by zero bytes up to the next multiple of 4
// bytes. For a 0xA5 datagram it runs over bytes 0-37 and two zero bytes.
uint32_t stim300_crc(const unsigned char* data, size_t len);

// Writes the 42-byte datagram 0xA5 with its CRC (bytes 38-41, most significant byte first).
// Returns STIM300_0XA5_LEN, or 0 (nothing written) when out is null, cap is below 42 or a
// 24-bit increment lies outside -2^23 .. 2^23 - 1.
int encode_stim300_0xA5(const stim300_sample_t& sample, unsigned char* out, int cap);

// i300 frame 0xA3.
struct i300_sample_t
{
  int32_t dangle[3];  // angle increments X, Y, Z; units of 1.164153218269348e-10 (just below 2^-33)
  int32_t dvel[3];    // velocity increments X, Y, Z; units of 2.270936965942383e-09 (0.3048 x 2^-27)
  uint32_t status;    // status word, sent most significant byte first
};

// Wrapping (modulo 65536) sum of nwords little-endian 16-bit words; 0 for nwords of 0 or less.
uint16_t sum16_le(const unsigned char* data, int nwords);

// Writes the 32-byte frame: 0x0E, 0xA3, the six increments little-endian, the status word
// big-endian and the sum of the fifteen words before it, little-endian. Returns I300_0XA3_LEN,
// or 0 (nothing written) when out is null or cap is below 32.
int encode_i300_0xA3(const i300_sample_t& sample, unsigned char* out, int cap);

// The bytes that follow the IMU frame in an IMU datagram: CR LF.
extern const unsigned char kImuTrailer[IMU_TRAILER_LEN];

// A whole 80-byte STIM300 IMU datagram (header, datagram 0xA5, trailer). Returns its length, or
// 0 (nothing written) when it does not fit cap or a part cannot be encoded.
int encode_stim300_datagram(const time_tag_t& tag, const stim300_sample_t& sample, unsigned char* out, int cap);

// A whole 70-byte i300 IMU datagram (header, frame 0xA3, trailer); returns as above.
int encode_i300_datagram(const time_tag_t& tag, const i300_sample_t& sample, unsigned char* out, int cap);

// A camera trigger datagram of length bytes: the header followed by zero bytes, or the header
// cut short when length is below 36. Returns length, or -1 (nothing written) when length is
// negative or above cap, out is null while length is above 0, or the header cannot be encoded.
int encode_trigger_datagram(const time_tag_t& tag, int length, unsigned char* out, int cap);

// The text of a board sync datagram, "$MCSSYNC,<seq>,<week>,<sow>,<usec>\r\n" (usec with six
// digits), NUL-terminated. Returns the text's length, or -1 when it does not fit cap (out is
// then left as an empty text when cap is at least 1).
int format_sync_text(int64_t seq, const gps_time_t& t, char* out, size_t cap);

// One line of the board's serial text, "$MCSST,<week>,<sow>.<usec>,board=<0|1>,imu=<0|1>,cam=<0|1>\r\n",
// NUL-terminated; returns as format_sync_text.
int format_serial_line(const gps_time_t& t, bool board_on, bool imu_on, bool cam_on, char* out, size_t cap);

// The text of a camera pulse datagram, "$PULSE,<seq>\r\n" (seq in decimal), NUL-terminated: what
// a simulated camera of the camera SDK stand-in reads as one trigger pulse. Returns as
// format_sync_text.
int format_pulse_text(int64_t seq, char* out, size_t cap);

// The checksum of an NMEA sentence: the XOR of the len characters of its body (between '$' and '*').
uint8_t nmea_checksum(const char* body, size_t len);

// What the simulated GPS receiver writes once a second, for the instant gps_usec of the simulated
// clock (microseconds since 1980-01-06, no leap seconds, 0 or more): a GGA and an RMC sentence,
// "$GPGGA,hhmmss.ss,...*CS\r\n$GPRMC,hhmmss.ss,A,...,ddmmyy,,,A*CS\r\n", each with its checksum
// (two upper-case hex digits), a fix at a fixed position, the time of day and the date of that
// instant. NUL-terminated; returns as format_sync_text (-1 also for a negative gps_usec).
int format_gps_sentences(int64_t gps_usec, char* out, size_t cap);

// Board command frames (groups MCS_GROUP_*, actions MCS_ACTION_*: board_wire/mcs_cmd.h).
//
// CRC-16/MODBUS (polynomial 0x8005 reflected, initial 0xFFFF, reflected in and out, no final XOR).
uint16_t crc16_modbus(const unsigned char* data, size_t len);

// Writes the frame "$", group, action, 0, then the CRC-16/MODBUS of those four bytes, high byte
// first. Returns MCS_CMD_LEN, or 0 when out is null.
int encode_board_command(uint8_t group, uint8_t action, unsigned char* out);

// One received command frame, as the board sees it.
struct board_command_t
{
  unsigned char bytes[MCS_CMD_LEN];  // the frame as received
  int group;                         // byte 1
  int action;                        // byte 2
  bool mark_ok;                      // byte 0 is '$' and byte 3 is 0
  bool crc_ok;                       // bytes 4-5 hold the CRC of bytes 0-3, high byte first
};

// Reads six bytes as a command frame.
board_command_t parse_board_command(const unsigned char* frame);

// The name of a frame, "MCS_START", "MCS_STOP", "CAM_START", "CAM_STOP", "IMU_START" or
// "IMU_STOP", or "UNKNOWN" for any other group and action.
const char* board_command_name(int group, int action);

// The deterministic test signal the simulator sends: sample n of each IMU kind. Every field is a
// triangle wave of n (period 400 samples, a quarter period apart from axis to axis); the STIM300
// counter is n modulo 256 and its latency 1000; all status fields are 0.
stim300_sample_t stim300_signal(uint64_t n);
i300_sample_t i300_signal(uint64_t n);

}  // namespace board_sim

#endif  // BOARD_SIM_ENCODE_H
