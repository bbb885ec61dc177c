/*
 * Turns the command line into a program_options_t. Each option that takes a value maps to a small
 * parser closure that checks the text and writes straight into a local config or fault plan; bare
 * flags map to booleans. Arguments are read left to right, so a repeated option overwrites the
 * earlier one. After the loop, the collected words become enums, the single fault plan is copied
 * to the chosen streams, and Simulator::validate checks the whole config. The caller's output is
 * written only when everything passed.
 */
#include "board_sim/options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace board_sim
{
namespace
{
// Parses base-10 text into [lo, hi] and leaves *out unchanged on failure. Leading whitespace is
// refused because strtoll would silently skip it. Empty text, trailing characters and overflow are
// refused too. For example, "12x" leaves end on 'x' and fails, while "+7" passes as 7.
bool to_int64(const std::string& text, int64_t lo, int64_t hi, int64_t* out)
{
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
  {
    return false;
  }
  // strtoll sets errno only on failure, so it must be cleared beforehand for the ERANGE test to
  // mean anything.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi)
  {
    return false;
  }
  *out = v;
  return true;
}

// Follows the same rules as to_int64. The isfinite test is needed because strtod accepts "nan" and
// "inf", and the range comparisons alone would let nan through, since every comparison with it is
// false.
bool to_double(const std::string& text, double lo, double hi, double* out)
{
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
  {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi)
  {
    return false;
  }
  *out = v;
  return true;
}

// The largest 32-bit int, used to cap values stored in int fields so that the later
// static_cast<int> cannot overflow.
constexpr int64_t kIntMax = 2147483647;
}  // namespace

// Only --imu-type, --command-mode and --faults-on get their parenthesised defaults from this file,
// as the initial strings in parse_options; the other defaults are just text here.
std::string usage_text()
{
  return "usage: board_sim [options]\n"
         "The synchronisation board on 127.0.0.1 (sends and listens on the loopback address only).\n"
         "Streams:\n"
         "  --imu-type stim300|i300    IMU datagrams: 80-byte STIM300 or 70-byte i300 (stim300)\n"
         "  --imu-port PORT            UDP port of the IMU datagrams, 0 for none (6000)\n"
         "  --imu-rate HZ              IMU datagrams per second, up to 100000 (100)\n"
         "  --imu-count N              stop the IMU stream after N datagrams, 0 for no limit (0)\n"
         "  --trigger-port PORT        UDP port of the camera trigger datagrams, 0 for none (6001)\n"
         "  --trigger-rate HZ          trigger datagrams per second, up to 100000 (10)\n"
         "  --trigger-length BYTES     bytes of a trigger datagram: the header, then zeros (36)\n"
         "  --trigger-count N          stop the trigger stream after N datagrams, 0 for no limit (0)\n"
         "  --camera-pulse-ports P1,P2,...\n"
         "                             UDP ports, 1-65535, of up to 8 simulated cameras: each gets a pulse\n"
         "                             \"$PULSE,<seq>\" with every trigger datagram sent (none)\n"
         "  --sync-port PORT           UDP port of the sync datagrams, 1 per second, 0 for none (4001)\n"
         "  --stream-from-start        IMU and trigger streams run at once, without start frames\n"
         "  --serial-pty               write the serial text to a pseudo-terminal and print its path\n"
         "  --serial-link PATH         also make PATH (and its missing folders) a symbolic link to that\n"
         "                             pseudo-terminal; implies --serial-pty (none)\n"
         "  --gps-pty                  write a GPS receiver's GGA and RMC sentences, once a second, to\n"
         "                             another pseudo-terminal and print its path\n"
         "  --gps-link PATH            also make PATH a symbolic link to it; implies --gps-pty (none)\n"
         "  --gps-offset SECONDS       added to the computer's clock less 315964800 s (0)\n"
         "Commands:\n"
         "  --command-port PORT        TCP port of the command peer, 0 for none, \"any\" for one the\n"
         "                             kernel picks (printed: \"command peer on 127.0.0.1:PORT\") (4000)\n"
         "  --command-mode MODE        answer: echo every frame; close: close after the first frame\n"
         "                             without answering; silent: never answer (answer)\n"
         "Faults (datagrams N, 2N, 3N ... of a stream; 0 for none):\n"
         "  --faults-on imu|trigger|both  streams the fault options apply to (imu)\n"
         "  --bad-crc N                corrupt the CRC or sum (IMU datagrams only)\n"
         "  --wrong-length N[:BYTES]   send BYTES bytes instead of the datagram's length (one short)\n"
         "  --no-digits N              replace every digit of the header with '#'\n"
         "  --dup-seq N                repeat the previous sequence number\n"
         "  --skip-seq N               skip one sequence number\n"
         "  --pause SECONDS            fall silent once for SECONDS, up to 3600 (0)\n"
         "  --pause-after N            ... after N datagrams of the stream (100)\n"
         "Run:\n"
         "  --duration SECONDS         stop after SECONDS; 0 runs until SIGINT or SIGTERM (0)\n"
         "  --help                     print this text\n"
         "Arguments NAME:=VALUE (ROS remappings, as roslaunch adds them) are ignored.\n";
}

// Stops at the first bad argument and returns false, with the message in *error when error is
// non-null. Either pointer may be null.
bool parse_options(int argc, const char* const* argv, program_options_t* out, std::string* error)
{
  program_options_t o;
  fault_plan_t faults;
  std::string faults_on = "imu";
  // Set by whichever parser closure failed, then appended to the error message as what was
  // expected. All closures share it by reference.
  std::string why;

  // Each factory returns a closure bound to one destination field, so the table below needs one
  // call per option.
  auto port = [&why](int* dst)
  {
    return [dst, &why](const std::string& v)
    {
      int64_t n;
      if (!to_int64(v, 0, 65535, &n))
      {
        why = "a port 0-65535";
        return false;
      }
      *dst = static_cast<int>(n);
      return true;
    };
  };
  // Parses straight into an int64_t field, so no narrowing cast is needed.
  auto count = [&why](int64_t* dst)
  {
    return [dst, &why](const std::string& v)
    {
      if (!to_int64(v, 0, INT64_MAX, dst))
      {
        why = "a whole number of 0 or more";
        return false;
      }
      return true;
    };
  };
  // Works like count but for int fields, capped at kIntMax so the cast is exact. A value of 0
  // switches that fault off.
  auto every = [&why](int* dst)
  {
    return [dst, &why](const std::string& v)
    {
      int64_t n;
      if (!to_int64(v, 0, kIntMax, &n))
      {
        why = "a whole number of 0 or more";
        return false;
      }
      *dst = static_cast<int>(n);
      return true;
    };
  };
  // The inner closure copies dst, lo, hi and what, because the factory's parameters are gone once
  // it returns; what points at a string literal, so it stays valid.
  auto real = [&why](double* dst, double lo, double hi, const char* what)
  {
    return [=, &why](const std::string& v)
    {
      if (!to_double(v, lo, hi, dst))
      {
        why = what;
        return false;
      }
      return true;
    };
  };
  // The allowed list is copied into the closure. On a miss, why names every choice, for example
  // "one of imu trigger both".
  auto word = [&why](std::string* dst, std::vector<std::string> allowed)
  {
    return [=, &why](const std::string& v)
    {
      for (const std::string& a : allowed)
      {
        if (v == a)
        {
          *dst = v;
          return true;
        }
      }
      why = "one of";
      for (const std::string& a : allowed)
      {
        why += " " + a;
      }
      return false;
    };
  };

  // Rejects only an empty path; whether a link can actually be made there is found out when the
  // simulator opens.
  auto link = [&why](std::string* dst)
  {
    return [dst, &why](const std::string& v)
    {
      if (v.empty())
      {
        why = "a path";
        return false;
      }
      *dst = v;
      return true;
    };
  };

  // The closures write into c, which is o.config, as each option is read.
  sim_config_t& c = o.config;
  // Kept as words while parsing and turned into enums after the loop.
  std::string imu_type = "stim300", mode = "answer";
  const std::map<std::string, std::function<bool(const std::string&)>> with_value = {
      {"--imu-type", word(&imu_type, {"stim300", "i300"})},
      {"--imu-port", port(&c.imu_port)},
      {"--imu-rate", real(&c.imu_rate_hz, 1e-9, kMaxRateHz, "a rate above 0 and at most 100000 Hz")},
      {"--imu-count", count(&c.imu_count)},
      {"--trigger-port", port(&c.trigger_port)},
      {"--trigger-rate", real(&c.trigger_rate_hz, 1e-9, kMaxRateHz, "a rate above 0 and at most 100000 Hz")},
      {"--trigger-length",
       [&](const std::string& v)
       {
         int64_t n;
         if (!to_int64(v, 0, kMaxDatagramSize, &n))
         {
           why = "a length of 0-" + std::to_string(kMaxDatagramSize) + " bytes";
           return false;
         }
         c.trigger_length = static_cast<int>(n);
         return true;
       }},
      {"--trigger-count", count(&c.trigger_count)},
      {"--camera-pulse-ports",
       [&](const std::string& v)
       {
         // Splits the text on commas and builds a fresh list, which replaces any earlier one only
         // if every piece is good. An empty piece, as in "6002,,6003" or a trailing comma, fails
         // to_int64.
         std::vector<int> ports;
         size_t from = 0;
         for (;;)
         {
           const size_t comma = v.find(',', from);
           int64_t n;
           // The size test runs before the push, so the piece that follows kMaxPulsePorts good
           // ones makes the whole option fail.
           if (!to_int64(v.substr(from, comma == std::string::npos ? std::string::npos : comma - from), 1, 65535, &n) ||
               static_cast<int>(ports.size()) >= kMaxPulsePorts)
           {
             why = "a list of 1-" + std::to_string(kMaxPulsePorts) + " ports 1-65535, separated by commas";
             return false;
           }
           ports.push_back(static_cast<int>(n));
           if (comma == std::string::npos)
           {
             break;
           }
           from = comma + 1;
         }
         c.camera_pulse_ports = ports;
         return true;
       }},
      {"--sync-port", port(&c.sync_port)},
      {"--command-port",
       [&c, &why](const std::string& v)
       {
         int64_t n;
         // Tested before to_int64 because "any" is not a number. The engine later binds kAnyPort
         // as port 0, so the kernel picks the port.
         if (v == "any")
         {
           c.command_port = kAnyPort;
           return true;
         }
         if (!to_int64(v, 0, 65535, &n))
         {
           why = "a port 0-65535 or \"any\"";
           return false;
         }
         c.command_port = static_cast<int>(n);
         return true;
       }},
      {"--command-mode", word(&mode, {"answer", "close", "silent"})},
      {"--gps-offset", real(&c.gps_offset_s, -1e10, 1e10, "seconds within +-1e10")},
      {"--duration", real(&o.duration_s, 0, 1e9, "seconds of 0 or more")},
      {"--serial-link", link(&c.serial_link)},
      {"--gps-link", link(&c.gps_link)},
      {"--faults-on", word(&faults_on, {"imu", "trigger", "both"})},
      {"--bad-crc", every(&faults.bad_crc_every)},
      {"--wrong-length",
       [&](const std::string& v)
       {
         // N alone leaves bytes at -1, meaning one byte short; N:BYTES sets both. For example,
         // "5:20" sends 20 bytes in datagrams 5, 10, 15 and so on. Without a colon, substr(0,
         // npos) takes the whole text, and "5:" fails because its BYTES part is empty.
         const size_t colon = v.find(':');
         int64_t n, bytes = -1;
         if (!to_int64(v.substr(0, colon), 0, kIntMax, &n) ||
             (colon != std::string::npos && !to_int64(v.substr(colon + 1), 0, kMaxDatagramSize, &bytes)))
         {
           why = "N or N:BYTES (BYTES 0-" + std::to_string(kMaxDatagramSize) + ")";
           return false;
         }
         faults.wrong_length_every = static_cast<int>(n);
         faults.wrong_length = static_cast<int>(bytes);
         return true;
       }},
      {"--no-digits", every(&faults.no_digits_every)},
      {"--dup-seq", every(&faults.dup_seq_every)},
      {"--skip-seq", every(&faults.skip_seq_every)},
      {"--pause", real(&faults.pause_s, 0, 3600, "seconds 0-3600")},
      {"--pause-after", count(&faults.pause_after)},
  };
  // Options without a value. Seeing one sets its bool to true, and nothing here can clear it
  // again.
  const std::map<std::string, bool*> flags = {
      {"--stream-from-start", &c.stream_from_start},
      {"--serial-pty", &c.serial_pty},
      {"--gps-pty", &c.gps_pty},
      {"--help", &o.help},
  };

  auto fail = [error](const std::string& text)
  {
    if (error)
    {
      *error = text;
    }
    return false;
  };
  for (int i = 1; i < argc; ++i)
  {
    // A null argv entry is read as an empty string, which then fails as an unknown option.
    std::string arg = argv[i] ? argv[i] : "";
    // An argument counts as a remapping only if it does not start with '-' and contains ":=". So
    // "--x:=1" falls through and fails as the unknown option "--x:".
    if (arg.compare(0, 1, "-") != 0 && arg.find(":=") != std::string::npos)
    {
      continue;  // a ROS remapping (roslaunch adds __name:= and __log:=), nothing of ours
    }
    std::string value;
    bool inline_value = false;
    const size_t eq = arg.find('=');
    // Only long options take an inline value, split at the first '='. "--imu-rate=200" gives arg
    // "--imu-rate" and value "200", while "--pause==1" gives the value "=1", which fails.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos)
    {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    const auto flag = flags.find(arg);
    if (flag != flags.end())
    {
      // A flag written with '=', such as "--help=1", is refused rather than ignored.
      if (inline_value)
      {
        return fail(arg + " takes no value");
      }
      *flag->second = true;
      continue;
    }
    const auto opt = with_value.find(arg);
    if (opt == with_value.end())
    {
      return fail("unknown option '" + arg + "'");
    }
    if (!inline_value)
    {
      // The next argument is taken as the value even if it starts with "--". So "--imu-port
      // --help" fails as a bad port instead of setting help.
      if (i + 1 >= argc || !argv[i + 1])
      {
        return fail(arg + " needs a value");
      }
      value = argv[++i];
    }
    if (!opt->second(value))
    {
      // For example, this produces "--imu-port '70000': expected a port 0-65535".
      return fail(arg + " '" + value + "': expected " + why);
    }
  }

  // word() has already limited the choices, so any word other than the non-default one maps to the
  // default.
  c.imu_type = imu_type == "i300" ? ImuType::kI300 : ImuType::kStim300;
  c.command_mode = mode == "close"    ? CommandMode::kClose
                   : mode == "silent" ? CommandMode::kSilent
                                      : CommandMode::kAnswer;
  // faults_on selects which streams get the one plan: "imu" gives it to the IMU only, "trigger" to
  // the trigger only, and "both" gives each stream its own copy. The engine later zeroes the
  // trigger stream's bad-crc count.
  if (faults_on != "trigger")
  {
    c.imu_faults = faults;
  }
  if (faults_on != "imu")
  {
    c.trigger_faults = faults;
  }
  // Checks rules that no single option's parser can see, such as the serial and gps links naming
  // the same path.
  const std::string bad = Simulator::validate(c);
  if (!bad.empty())
  {
    return fail(bad);
  }
  if (out)
  {
    *out = o;
  }
  return true;
}

}  // namespace board_sim
