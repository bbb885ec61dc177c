// The synchronisation board on the loopback interface, for tests and for running the rig on a
// machine without the board.
//
// A Simulator sends IMU datagrams, camera trigger datagrams and board sync datagrams by UDP to
// 127.0.0.1, accepts command connections by TCP on 127.0.0.1, starts and stops its IMU and
// trigger streams on the command frames it receives, and can write the board's serial text to a
// pseudo-terminal. It never sends to or listens on any other address. Faults can be injected
// into the IMU and trigger streams; every stream counts what it sent.
//
// Everything runs on one thread of the simulator's own, between start() and stop(). The
// accessors may be called from any thread at any time. A datagram is counted before anyone can
// have received it, and a command frame is recorded (and the streams changed) before its answer
// can arrive, so a test that has seen either finds it in counts() and commands().
#ifndef BOARD_SIM_SIMULATOR_H
#define BOARD_SIM_SIMULATOR_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/encode.h"

namespace board_sim
{
enum class ImuType
{
  kStim300,  // 80-byte datagrams carrying a STIM300 datagram 0xA5
  kI300,     // 70-byte datagrams carrying an i300 frame 0xA3
};

// How the command peer treats a connection.
enum class CommandMode
{
  kAnswer,  // answers every frame with a copy of its six bytes (or of its first reply_bytes)
  kClose,   // reads the first frame, then closes the connection without answering
  kSilent,  // reads and records every frame, never answers, keeps the connection open
};

// Faults of one datagram stream. Every "every" value N (0: off) hits datagrams N, 2N, 3N, ...
// of the stream, counted from 1; several faults may hit one datagram.
struct fault_plan_t
{
  int bad_crc_every = 0;       // corrupt the CRC (STIM300) or the sum (i300); IMU datagrams only
  int wrong_length_every = 0;  // send the datagram with wrong_length bytes instead
  int wrong_length = -1;       // length of such a datagram, 0-65507; -1: one byte short
  int no_digits_every = 0;     // replace every digit of the header with '#'
  int dup_seq_every = 0;       // repeat the previous sequence number
  int skip_seq_every = 0;      // skip one sequence number
  double pause_s = 0.0;        // once, the stream falls silent for this long (0: never) ...
  int64_t pause_after = 100;   // ... after this many datagrams were sent
};

// Most simulated cameras the simulator sends trigger pulses to.
constexpr int kMaxPulsePorts = 8;

// Highest datagram rate of the IMU and trigger streams (datagrams per second).
constexpr double kMaxRateHz = 100000.0;
// sim_config_t::command_port: whatever port the kernel picks; Simulator::commandPort() tells which.
constexpr int kAnyPort = -1;

struct sim_config_t
{
  ImuType imu_type = ImuType::kStim300;
  int imu_port = 6000;                // UDP port of the IMU datagrams on 127.0.0.1; 0: no IMU stream
  double imu_rate_hz = 100;           // IMU datagrams per second, above 0 and at most kMaxRateHz
  int64_t imu_count = 0;              // stop the IMU stream after this many datagrams; 0: no limit
  int trigger_port = 6001;            // UDP port of the camera trigger datagrams; 0: no trigger stream
  double trigger_rate_hz = 10;        // trigger datagrams per second, above 0 and at most kMaxRateHz
  int trigger_length = TIME_TAG_LEN;  // bytes of a trigger datagram, 0-65507 (header, then zeros)
  int64_t trigger_count = 0;          // stop the trigger stream after this many datagrams; 0: no limit
  int sync_port = 4001;               // UDP port of the sync datagrams (1 per second); 0: none
  int command_port = 4000;            // TCP port of the command peer on 127.0.0.1; 0: no command peer;
                                      // kAnyPort: a free port of the kernel's picking (commandPort())
  CommandMode command_mode = CommandMode::kAnswer;
  int reply_bytes = 0;             // kAnswer: bytes of each answer, the frame's first ones, 0-6; 0: all six
  bool stream_from_start = false;  // IMU and trigger streams run from start(), without commands
  bool serial_pty = false;         // write the serial text (1 line per second) to a pseudo-terminal
  bool gps_pty = false;            // write a GPS receiver's GGA and RMC sentences (1 pair per second) to another one
  // Symbolic links made at these paths (their missing folders too) to the serial and GPS
  // pseudo-terminals, so that a configuration written beforehand can name the ports; "": none.
  // A link asks for its terminal. An existing symbolic link is replaced, anything else at the path
  // is refused; the links are removed at the stop while they still point to the terminals.
  std::string serial_link;
  std::string gps_link;
  double gps_offset_s = 0;      // added to the computer's clock less 315964800 s to give GPS time
  fault_plan_t imu_faults;      // faults of the IMU stream
  fault_plan_t trigger_faults;  // faults of the trigger stream (bad_crc_every has no effect)
  // UDP ports on 127.0.0.1 of simulated cameras (at most kMaxPulsePorts, each 1-65535): with every
  // trigger datagram sent, each gets a pulse datagram (format_pulse_text) with its sequence number.
  std::vector<int> camera_pulse_ports;
};

// What one datagram stream sent.
struct stream_counts_t
{
  int64_t sent = 0;          // datagrams handed to the network
  int64_t send_errors = 0;   // datagrams that could not be sent
  int64_t last_seq = -1;     // sequence number of the last datagram sent; -1 before the first
  int64_t bad_crc = 0;       // datagrams sent with a corrupted CRC or sum
  int64_t wrong_length = 0;  // datagrams sent with a wrong length
  int64_t no_digits = 0;     // datagrams whose header held no digits
  int64_t dup_seq = 0;       // datagrams that repeated the previous sequence number
  int64_t skip_seq = 0;      // datagrams that skipped a sequence number
  int64_t pauses = 0;        // pauses made (0 or 1)
};

struct sim_counts_t
{
  stream_counts_t imu;
  stream_counts_t trigger;
  stream_counts_t sync;
  int64_t pulses = 0;          // camera pulse datagrams sent (one per trigger sent and pulse port)
  int64_t pulse_errors = 0;    // camera pulse datagrams that could not be sent
  int64_t serial_lines = 0;    // serial lines written to the pseudo-terminal for its reader
  int64_t serial_dropped = 0;  // serial lines nobody heard: no reader had the terminal set up, or it read nothing
  int64_t gps_sentences = 0;   // GPS sentences written to the GPS pseudo-terminal (two per second)
  int64_t gps_dropped = 0;     // GPS sentences nobody heard (as serial_dropped)
  int64_t connections = 0;     // command connections accepted
  int64_t frames = 0;          // command frames received
  int64_t frames_bad = 0;      // of which with a wrong start mark, reserved byte or CRC
};

// One command frame received, with the connection it came on.
struct command_record_t
{
  board_command_t frame;  // the frame and its checks
  int64_t connection;     // number of the connection, counted from 1 in order of acceptance
  bool answered;          // a reply was sent
  int64_t received_ns;    // CLOCK_MONOTONIC (steady_clock) time it was taken in, before any reply
};

class Simulator
{
 public:
  // log receives one line per event (start, stream changes, frames, summary); null: no log.
  explicit Simulator(const sim_config_t& config, std::FILE* log = stdout);
  ~Simulator();  // stops the simulator
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Checks the configuration, opens the sockets and the pseudo-terminal and starts the thread.
  // False, with the reason in *error (when not null), when anything fails; nothing is left open
  // then. A simulator starts once.
  bool start(std::string* error);
  // Stops the thread and closes everything; logs the counts. Safe to call more than once.
  void stop();

  // The pseudo-terminals' slave paths (serial text, GPS sentences), empty without one.
  std::string ptyPath() const;
  std::string gpsPtyPath() const;
  sim_counts_t counts() const;
  std::vector<command_record_t> commands() const;
  // The command peer's port once started (the one the kernel picked for kAnyPort); 0 without one.
  int commandPort() const;
  bool imuStreaming() const;      // IMU datagrams flow now
  bool triggerStreaming() const;  // trigger datagrams flow now

  // Checks a configuration; "" when it is usable, otherwise the reason.
  static std::string validate(const sim_config_t& config);

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace board_sim

#endif  // BOARD_SIM_SIMULATOR_H
