// The program's command line: every option reaches the configuration, bad values are refused.
#include "board_sim/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace board_sim;

namespace
{
// Builds a real argv for parse_options: the program name goes in first, then a pointer to each
// argument's characters. args is the helper's own copy and is not changed after the pointers are
// taken, so they stay valid through the call. Inserting the name afterwards could move the strings
// and leave the pointers dangling.
bool parse(std::vector<std::string> args, program_options_t* out, std::string* error = nullptr)
{
  args.insert(args.begin(), "board_sim");
  std::vector<const char*> argv;
  for (const std::string& a : args)
  {
    argv.push_back(a.c_str());
  }
  // Receives the reason when the caller passes no error string, so parse_options is always handed
  // one to write into.
  std::string ignored;
  return parse_options(static_cast<int>(argv.size()), argv.data(), out, error ? error : &ignored);
}
}  // namespace

// With no arguments at all, the configuration must carry the board's ports and rates, no pseudo
// terminals or links, no camera pulses, a run with no set duration, and no fault.
TEST(Options, DefaultsAreTheBoardsPortsAndNoFaults)
{
  program_options_t o;
  ASSERT_TRUE(parse({}, &o));
  const sim_config_t& c = o.config;
  EXPECT_EQ(c.imu_type, ImuType::kStim300);
  EXPECT_EQ(c.imu_port, 6000);
  EXPECT_EQ(c.imu_rate_hz, 100);
  EXPECT_EQ(c.trigger_port, 6001);
  EXPECT_EQ(c.trigger_rate_hz, 10);
  EXPECT_EQ(c.trigger_length, 36);
  EXPECT_EQ(c.sync_port, 4001);
  EXPECT_EQ(c.command_port, 4000);
  EXPECT_EQ(c.command_mode, CommandMode::kAnswer);
  EXPECT_FALSE(c.stream_from_start);
  EXPECT_FALSE(c.serial_pty);
  EXPECT_FALSE(c.gps_pty);
  EXPECT_TRUE(c.serial_link.empty() && c.gps_link.empty());
  EXPECT_EQ(c.gps_offset_s, 0);
  EXPECT_TRUE(c.camera_pulse_ports.empty());
  EXPECT_EQ(o.duration_s, 0);
  EXPECT_FALSE(o.help);
  // The five fault intervals are added up so that one check covers them all.
  EXPECT_EQ(c.imu_faults.bad_crc_every + c.imu_faults.wrong_length_every + c.imu_faults.no_digits_every +
                c.imu_faults.dup_seq_every + c.imu_faults.skip_seq_every,
            0);
  EXPECT_EQ(c.imu_faults.pause_s, 0);
}

// Each option appears once with a value that differs from its default, so a value that lands in
// the wrong field, or in none, shows up below. Both the spaced form and the --option=value form
// are used.
TEST(Options, EveryOptionReachesTheConfiguration)
{
  program_options_t o;
  std::string error;
  ASSERT_TRUE(parse({"--imu-type",
                     "i300",
                     "--imu-port",
                     "7000",
                     "--imu-rate",
                     "200.5",
                     "--imu-count",
                     "50",
                     "--trigger-port=7001",
                     "--trigger-rate",
                     "20",
                     "--trigger-length",
                     "40",
                     "--trigger-count",
                     "9",
                     "--sync-port",
                     "0",
                     "--command-port",
                     "7002",
                     "--command-mode",
                     "silent",
                     "--stream-from-start",
                     "--serial-pty",
                     "--gps-pty",
                     "--serial-link",
                     "/tmp/run/board_serial",
                     "--gps-link=/tmp/run/gps",
                     "--gps-offset",
                     "-18",
                     "--duration",
                     "2.5",
                     "--faults-on",
                     "both",
                     "--bad-crc",
                     "5",
                     "--wrong-length",
                     "7:20",
                     "--no-digits",
                     "11",
                     "--dup-seq",
                     "13",
                     "--skip-seq",
                     "17",
                     "--pause",
                     "1.5",
                     "--pause-after",
                     "30"},
                    &o, &error))
      << error;
  const sim_config_t& c = o.config;
  EXPECT_EQ(c.imu_type, ImuType::kI300);
  EXPECT_EQ(c.imu_port, 7000);
  // 200.5 is exact in binary, so the rate can be compared with EXPECT_EQ rather than within a
  // tolerance.
  EXPECT_EQ(c.imu_rate_hz, 200.5);
  EXPECT_EQ(c.imu_count, 50);
  EXPECT_EQ(c.trigger_port, 7001);
  EXPECT_EQ(c.trigger_rate_hz, 20);
  EXPECT_EQ(c.trigger_length, 40);
  EXPECT_EQ(c.trigger_count, 9);
  EXPECT_EQ(c.sync_port, 0);
  EXPECT_EQ(c.command_port, 7002);
  EXPECT_EQ(c.command_mode, CommandMode::kSilent);
  EXPECT_TRUE(c.stream_from_start);
  EXPECT_TRUE(c.serial_pty);
  EXPECT_TRUE(c.gps_pty);
  EXPECT_EQ(c.serial_link, "/tmp/run/board_serial");
  EXPECT_EQ(c.gps_link, "/tmp/run/gps");
  // -18 was taken as the value of --gps-offset rather than as an option, so a value may begin with
  // a dash.
  EXPECT_EQ(c.gps_offset_s, -18);
  EXPECT_EQ(o.duration_s, 2.5);
  // --faults-on both puts each fault option into both plans, so the two plans are checked against
  // the same numbers. 7:20 splits into the interval 7 and the byte count 20.
  for (const fault_plan_t* f : {&c.imu_faults, &c.trigger_faults})
  {
    EXPECT_EQ(f->bad_crc_every, 5);
    EXPECT_EQ(f->wrong_length_every, 7);
    EXPECT_EQ(f->wrong_length, 20);
    EXPECT_EQ(f->no_digits_every, 11);
    EXPECT_EQ(f->dup_seq_every, 13);
    EXPECT_EQ(f->skip_seq_every, 17);
    EXPECT_EQ(f->pause_s, 1.5);
    EXPECT_EQ(f->pause_after, 30);
  }
}

// Runs the same two fault options with no --faults-on and with each of its three values. The table
// says which plans must then hold the no-digits interval of 3; without the option, the IMU alone
// gets it.
TEST(Options, FaultsGoToTheChosenStreamsWhereverFaultsOnStands)
{
  struct
  {
    const char* on;
    bool imu, trigger;
  } cases[] = {{nullptr, true, false}, {"imu", true, false}, {"trigger", false, true}, {"both", true, true}};
  for (const auto& c : cases)
  {
    std::vector<std::string> args = {"--no-digits", "3", "--wrong-length", "4"};
    if (c.on)
    {
      args.insert(args.begin(), {"--faults-on", c.on});  // before the fault options
    }
    program_options_t o;
    ASSERT_TRUE(parse(args, &o)) << (c.on ? c.on : "default");
    EXPECT_EQ(o.config.imu_faults.no_digits_every, c.imu ? 3 : 0) << (c.on ? c.on : "default");
    EXPECT_EQ(o.config.trigger_faults.no_digits_every, c.trigger ? 3 : 0) << (c.on ? c.on : "default");
    // This is checked in every case, including when faults go to the trigger alone, so -1 is also
    // what an untouched IMU plan holds.
    EXPECT_EQ(o.config.imu_faults.wrong_length, -1) << "no byte count: one byte short";
  }
}

// Each list, from a single port up to eight and including the ends 1 and 65535, must come back as
// the same ports in the same order.
TEST(Options, CameraPulsePortsAreAListOfOneToEightPorts)
{
  const struct
  {
    const char* value;
    std::vector<int> ports;
  } cases[] = {
      {"6100", {6100}},
      {"6100,6101", {6100, 6101}},
      {"1,65535", {1, 65535}},
      {"1,2,3,4,5,6,7,8", {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases)
  {
    program_options_t o;
    std::string error;
    ASSERT_TRUE(parse({"--camera-pulse-ports", c.value}, &o, &error)) << c.value << ": " << error;
    EXPECT_EQ(o.config.camera_pulse_ports, c.ports) << c.value;
  }
}

// The word any maps to kAnyPort, while a numeric -1 is refused with a message that names both
// accepted forms.
TEST(Options, AnyCommandPortIsTheKernelsPick)
{
  program_options_t o;
  std::string error;
  ASSERT_TRUE(parse({"--command-port", "any"}, &o, &error)) << error;
  EXPECT_EQ(o.config.command_port, kAnyPort);
  EXPECT_FALSE(parse({"--command-port", "-1"}, &o, &error));
  EXPECT_NE(error.find("0-65535 or \"any\""), std::string::npos) << error;
}

// Arguments of the name:=value form are skipped where an option is expected. Placed right after
// --imu-port, the same text is read as the port and refused.
TEST(Options, RosRemappingsFromRoslaunchAreIgnored)
{
  program_options_t o;
  std::string error;
  ASSERT_TRUE(parse({"--imu-port", "7000", "__name:=board_sim", "__log:=/tmp/x/board_sim-1.log"}, &o, &error)) << error;
  EXPECT_EQ(o.config.imu_port, 7000);
  EXPECT_FALSE(parse({"--imu-port", "__name:=board_sim"}, &o, &error)) << "an option's value is never skipped";
}

// Each row is one bad command line and a piece of the text its refusal must contain. Among them
// are a port with a leading blank or no text, nan and inf rates, a twenty-digit count, a trigger
// length one above 65507, an empty item or a space in the port list, and nine camera ports.
TEST(Options, BadCommandLinesAreRefusedWithTheReason)
{
  struct
  {
    std::vector<std::string> args;
    const char* reason;  // part of the error text
  } cases[] = {
      {{"--ip", "10.0.0.1"}, "unknown option '--ip'"},  // there is no address option
      {{"imu"}, "unknown option"},
      {{"--imu-port"}, "needs a value"},
      {{"--imu-port", "65536"}, "0-65535"},
      {{"--imu-port", "-1"}, "0-65535"},
      {{"--imu-port", "60x"}, "0-65535"},
      {{"--imu-port", " 60"}, "0-65535"},
      {{"--imu-port", ""}, "0-65535"},
      {{"--imu-type", "stim"}, "stim300 i300"},
      {{"--imu-rate", "0"}, "above 0"},
      {{"--imu-rate", "100001"}, "above 0"},
      {{"--imu-rate", "nan"}, "above 0"},
      {{"--trigger-rate", "inf"}, "above 0"},
      {{"--imu-count", "-5"}, "0 or more"},
      {{"--imu-count", "99999999999999999999"}, "0 or more"},
      {{"--trigger-length", "65508"}, "0-65507"},
      {{"--command-mode", "ignore"}, "answer close silent"},
      {{"--faults-on", "sync"}, "imu trigger both"},
      {{"--wrong-length", "3:"}, "N:BYTES"},
      {{"--wrong-length", "3:70000"}, "N:BYTES"},
      {{"--wrong-length", ":5"}, "N:BYTES"},
      {{"--pause", "3601"}, "0-3600"},
      {{"--duration", "-1"}, "0 or more"},
      {{"--gps-offset", "1e11"}, "1e10"},
      {{"--serial-pty=yes"}, "takes no value"},
      {{"--gps-pty=yes"}, "takes no value"},
      {{"--serial-link", ""}, "a path"},
      {{"--gps-link"}, "needs a value"},
      {{"--serial-link", "/tmp/x", "--gps-link", "/tmp/x"}, "must be different"},
      {{"--bad-crc", "2.5"}, "whole number"},
      {{"--camera-pulse-ports"}, "needs a value"},
      {{"--camera-pulse-ports", ""}, "ports 1-65535"},
      {{"--camera-pulse-ports", "0"}, "ports 1-65535"},
      {{"--camera-pulse-ports", "65536"}, "ports 1-65535"},
      {{"--camera-pulse-ports", "6100,"}, "ports 1-65535"},
      {{"--camera-pulse-ports", ",6100"}, "ports 1-65535"},
      {{"--camera-pulse-ports", "6100,,6101"}, "ports 1-65535"},
      {{"--camera-pulse-ports", "6100, 6101"}, "ports 1-65535"},
      {{"--camera-pulse-ports", "6100;6101"}, "ports 1-65535"},
      {{"--camera-pulse-ports", "1,2,3,4,5,6,7,8,9"}, "1-8 ports"},
  };
  // Each row gets a fresh configuration and error string, so text left by an earlier row cannot
  // satisfy the find.
  for (const auto& c : cases)
  {
    program_options_t o;
    std::string error;
    EXPECT_FALSE(parse(c.args, &o, &error)) << c.args[0];
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.args[0] << ": " << error;
  }
}

// --help is accepted and only raises the help flag. The usage text must then mention every option
// name in the list, including those for terminals, links and camera pulses.
TEST(Options, HelpAndUsageNameEveryOption)
{
  program_options_t o;
  ASSERT_TRUE(parse({"--help"}, &o));
  EXPECT_TRUE(o.help);
  const std::string u = usage_text();
  for (const char* opt :
       {"--imu-type",     "--imu-port",       "--imu-rate",      "--imu-count",    "--trigger-port",
        "--trigger-rate", "--trigger-length", "--trigger-count", "--sync-port",    "--stream-from-start",
        "--serial-pty",   "--gps-offset",     "--command-port",  "--command-mode", "--faults-on",
        "--bad-crc",      "--wrong-length",   "--no-digits",     "--dup-seq",      "--skip-seq",
        "--pause",        "--pause-after",    "--duration",      "--help",         "--camera-pulse-ports",
        "--gps-pty",      "--serial-link",    "--gps-link"})
  {
    EXPECT_NE(u.find(opt), std::string::npos) << opt;
  }
}
