#include "board_sim/simulator.h"

#include <arpa/inet.h>
#include <common/time_util.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>

namespace board_sim
{
namespace
{
constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kSeqModulus = 1000000000;  // the header's sequence slot holds 9 digits
constexpr int kMaxConnections = 64;
constexpr double kMaxPauseS = 3600.0;
constexpr int64_t kMaxLateNs = kNsPerSec;             // a stream further behind its schedule starts afresh
constexpr int64_t kMaxPtyCatchUpNs = 10 * kNsPerSec;  // the serial lines' catch-up after a hold-up
constexpr int kMaxBurst = 1000;                       // datagrams one stream sends in one pass at most

int64_t mono_ns()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

// The computer's clock as microseconds since the GPS origin (no leap seconds), plus offset_s.
int64_t gps_usec_now(double offset_s)
{
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (static_cast<int64_t>(tv.tv_sec) - kGpsOriginUnixSeconds) * 1000000 + tv.tv_usec +
         std::llround(offset_s * 1e6);
}

void close_fd(int* fd)
{
  if (*fd >= 0)
  {
    close(*fd);
    *fd = -1;
  }
}

sockaddr_in loopback(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

const char* mode_name(CommandMode m)
{
  switch (m)
  {
    case CommandMode::kClose:
      return "close";
    case CommandMode::kSilent:
      return "silent";
    default:
      return "answer";
  }
}

// The faults of a stream in words, "" when there are none.
std::string describe_faults(const fault_plan_t& f, bool has_crc)
{
  std::string d;
  auto add = [&d](const char* what, int every)
  {
    if (every > 0)
    {
      d += std::string(d.empty() ? "" : ", ") + what + " every " + std::to_string(every);
    }
  };
  add("bad crc", has_crc ? f.bad_crc_every : 0);
  add(("wrong length (" +
       (f.wrong_length < 0 ? std::string("one byte short") : std::to_string(f.wrong_length) + " bytes") + ")")
          .c_str(),
      f.wrong_length_every);
  add("no digits", f.no_digits_every);
  add("repeated seq", f.dup_seq_every);
  add("skipped seq", f.skip_seq_every);
  if (f.pause_s > 0)
  {
    char p[96];
    snprintf(p, sizeof(p), "%spause of %g s after %lld datagrams", d.empty() ? "" : ", ", f.pause_s,
             static_cast<long long>(f.pause_after));
    d += p;
  }
  return d;
}

std::string check_faults(const char* stream, const fault_plan_t& f)
{
  const std::string s = std::string(stream) + " faults: ";
  if (f.bad_crc_every < 0 || f.wrong_length_every < 0 || f.no_digits_every < 0 || f.dup_seq_every < 0 ||
      f.skip_seq_every < 0)
  {
    return s + "an 'every' count is negative";
  }
  if (f.wrong_length < -1 || f.wrong_length > kMaxDatagramSize)
  {
    return s + "wrong length must be -1 or 0-" + std::to_string(kMaxDatagramSize);
  }
  if (!(f.pause_s >= 0.0 && f.pause_s <= kMaxPauseS))
  {
    return s + "pause must be 0-" + std::to_string(static_cast<int>(kMaxPauseS)) + " s";
  }
  if (f.pause_after < 0)
  {
    return s + "pause-after is negative";
  }
  return "";
}

// A pseudo-terminal written like a serial line, with the symbolic link to it that was asked for.
// A serial line holds nothing for a reader that has not opened the port yet, and a reader sets its
// port up by throwing away what waits in it (tcflush); a terminal would keep a line written before
// the open for the reader, which would then throw it away although the line was counted as sent.
// So a line is written only while a reader has the terminal open and has set it up: its flush was
// seen (packet mode tells the master of it), or a second has passed since it opened the terminal.
struct Pty
{
  int master = -1;
  std::string path;
  std::string link;     // made by makeLink, removed by close
  int64_t next_ns = 0;  // monotonic time of the next write
  bool reader = false;  // a reader has the terminal open
  bool reader_set_up = false;
  int64_t reader_since_ns = 0;  // monotonic time the reader was first seen

  bool open(std::string* why)
  {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0)
    {
      *why = errno_text("posix_openpt");
      return false;
    }
    char name[128];
    int packets = 1;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof(name)) != 0 ||
        ioctl(master, TIOCPKT, &packets) != 0)
    {
      *why = errno_text("pseudo-terminal setup");
      return false;
    }
    path = name;
    // Raw, so the terminal does not echo the text back nor edit it, like a serial line. The
    // setting stays with the terminal; closing the slave again lets the master see (POLLHUP)
    // whether a reader has it open.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0)
    {
      *why = errno_text("pseudo-terminal slave");
      return false;
    }
    struct termios t;
    if (tcgetattr(slave, &t) == 0)
    {
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
    return true;
  }

  // True when a line written at now reaches a reader: one has the terminal open and has set it up.
  bool heard(int64_t now)
  {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 0) < 0 || (p.revents & POLLHUP))
    {
      reader = false;
      return false;
    }
    if (!reader)
    {
      reader = true;
      reader_set_up = false;
      reader_since_ns = now;
    }
    // Packets from the terminal: its flushes; nothing else should come back from a raw terminal.
    unsigned char packet[256];
    ssize_t n;
    while ((n = read(master, packet, sizeof(packet))) > 0)
    {
      if (packet[0] & TIOCPKT_FLUSHREAD)
      {
        reader_set_up = true;
      }
    }
    if (!reader_set_up && now - reader_since_ns >= kNsPerSec)
    {
      reader_set_up = true;
    }
    return reader_set_up;
  }

  // Makes at where (and its missing folders, mode 0775) a symbolic link to the terminal. An
  // existing symbolic link is replaced at once (rename), anything else there is left alone.
  bool makeLink(const std::string& where, std::string* why)
  {
    struct stat st;
    if (lstat(where.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    {
      *why = "link " + where + ": exists and is not a symbolic link, left alone";
      return false;
    }
    for (size_t slash = where.find('/', 1); slash != std::string::npos; slash = where.find('/', slash + 1))
    {
      const std::string dir = where.substr(0, slash);
      if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST)
      {
        *why = errno_text(("link folder " + dir).c_str());
        return false;
      }
    }
    const std::string fresh = where + ".new" + std::to_string(getpid());
    unlink(fresh.c_str());
    if (symlink(path.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), where.c_str()) != 0)
    {
      *why = errno_text(("link " + where).c_str());
      unlink(fresh.c_str());
      return false;
    }
    link = where;
    return true;
  }

  // Writes text at now; true when a reader has the terminal set up and it took the text (a reader
  // that does not read fills the terminal up, which then takes nothing).
  bool write(const char* text, int len, int64_t now)
  {
    return heard(now) && len > 0 && ::write(master, text, static_cast<size_t>(len)) > 0;
  }

  void close()
  {
    if (!link.empty())
    {
      // Only our own link: another run may have taken the path meanwhile.
      char target[256];
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n >= 0 && std::string(target, static_cast<size_t>(n)) == path)
      {
        unlink(link.c_str());
      }
      link.clear();
    }
    close_fd(&master);
  }
};
}  // namespace

struct Simulator::Engine
{
  // One UDP datagram stream.
  struct Stream
  {
    explicit Stream(const char* n) : name(n) {}
    const char* name;
    int port = 0;
    int64_t period_ns = kNsPerSec;
    int64_t limit = 0;  // datagrams to send at most; 0: no limit
    fault_plan_t faults;
    bool running = false;  // datagrams flow
    bool limit_logged = false;
    bool pause_done = false;
    int64_t next_due = 0;  // monotonic time of the next datagram
    int64_t index = 0;     // datagrams made so far
    int64_t sent = 0;      // datagrams sent so far (mirror of the count)
    int64_t prev_seq = 0;  // sequence number of the previous datagram
    stream_counts_t* counts = nullptr;
  };

  // One command connection.
  struct Conn
  {
    int fd;
    int64_t id;
    std::vector<unsigned char> buf;  // bytes received and not yet part of a frame
  };

  Engine(const sim_config_t& c, std::FILE* l) : cfg(c), log(l) {}
  ~Engine() { closeAll(); }

  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool open(std::string* error);
  void closeAll();
  void run();
  void wake();

  void setStreams(int64_t now);
  void setRunning(Stream& s, bool on, int64_t now);
  void pump(Stream& s, int64_t now);
  void sendImuOrTrigger(Stream& s, int64_t due);
  void sendSync(Stream& s, int64_t due);
  // Sends one datagram of s and counts it, with the faults it carries (hit's fault fields). A trigger
  // datagram that was sent is followed by its pulse to every camera pulse port.
  void sendCounted(Stream& s, const void* data, int len, int64_t seq, const stream_counts_t& hit);
  void writeSerial(int64_t now);
  void writeGps(int64_t now);
  void acceptConnections();
  bool readConnection(Conn& c);  // false when the connection is done
  bool handleFrame(Conn& c, const unsigned char* bytes);
  int64_t gpsUsecAt(int64_t mono) const { return gps_anchor_usec + (mono - mono_anchor_ns) / 1000; }

  const sim_config_t cfg;
  std::FILE* const log;

  mutable std::mutex mu;  // guards the fields below up to the line
  sim_counts_t counts;
  std::vector<command_record_t> commands;
  bool board_on = false, imu_on = false, cam_on = false;
  bool imu_flowing = false, trigger_flowing = false;
  // ---

  std::atomic<bool> quit{false};
  int wake_pipe[2] = {-1, -1};
  int udp_fd = -1;
  int listen_fd = -1;
  int command_port = 0;  // the command peer's bound port
  Pty serial_pty, gps_pty;
  int64_t gps_anchor_usec = 0;  // GPS time at mono_anchor_ns
  int64_t mono_anchor_ns = 0;
  Stream imu{"imu"}, trigger{"trigger"}, sync{"sync"};
  std::vector<Conn> conns;
  int64_t conn_seq = 0;
  std::vector<unsigned char> scratch = std::vector<unsigned char>(kMaxDatagramSize);
};

void Simulator::Engine::logf(const char* fmt, ...)
{
  if (!log)
  {
    return;
  }
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  std::fprintf(log, "board_sim: %s\n", line);
  std::fflush(log);
}

bool Simulator::Engine::open(std::string* error)
{
  auto fail = [&](const std::string& why)
  {
    if (error)
    {
      *error = why;
    }
    closeAll();
    return false;
  };
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
  {
    return fail(errno_text("pipe"));
  }
  // One socket sends every datagram; bound to the loopback address so that nothing can leave
  // through another interface.
  udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (udp_fd < 0)
  {
    return fail(errno_text("udp socket"));
  }
  sockaddr_in src = loopback(0);
  if (bind(udp_fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0)
  {
    return fail(errno_text("udp bind 127.0.0.1"));
  }
  int sndbuf = 1 << 20;
  setsockopt(udp_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

  if (cfg.command_port != 0)
  {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0)
    {
      return fail(errno_text("tcp socket"));
    }
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const int want = cfg.command_port == kAnyPort ? 0 : cfg.command_port;
    sockaddr_in a = loopback(want);
    socklen_t len = sizeof(a);
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
      return fail(errno_text(("tcp bind 127.0.0.1:" + std::to_string(want)).c_str()));
    }
    command_port = ntohs(a.sin_port);
    if (listen(listen_fd, 16) != 0)
    {
      return fail(errno_text("tcp listen"));
    }
  }

  for (const auto& want : {std::make_tuple(cfg.serial_pty || !cfg.serial_link.empty(), &serial_pty, &cfg.serial_link),
                           std::make_tuple(cfg.gps_pty || !cfg.gps_link.empty(), &gps_pty, &cfg.gps_link)})
  {
    Pty& pty = *std::get<1>(want);
    const std::string& link = *std::get<2>(want);
    std::string why;
    if (std::get<0>(want) && (!pty.open(&why) || (!link.empty() && !pty.makeLink(link, &why))))
    {
      return fail(why);
    }
  }

  mono_anchor_ns = mono_ns();
  gps_anchor_usec = gps_usec_now(cfg.gps_offset_s);
  if (gps_anchor_usec < 0)
  {
    return fail("gps offset puts the simulated clock before the GPS origin (1980-01-06)");
  }

  imu.port = cfg.imu_port;
  imu.period_ns = std::llround(1e9 / cfg.imu_rate_hz);
  imu.limit = cfg.imu_count;
  imu.faults = cfg.imu_faults;
  imu.counts = &counts.imu;
  trigger.port = cfg.trigger_port;
  trigger.period_ns = std::llround(1e9 / cfg.trigger_rate_hz);
  trigger.limit = cfg.trigger_count;
  trigger.faults = cfg.trigger_faults;
  trigger.faults.bad_crc_every = 0;  // a trigger datagram has no CRC
  trigger.counts = &counts.trigger;
  sync.port = cfg.sync_port;
  sync.counts = &counts.sync;
  return true;
}

void Simulator::Engine::closeAll()
{
  for (Conn& c : conns)
  {
    close(c.fd);
  }
  conns.clear();
  close_fd(&listen_fd);
  close_fd(&udp_fd);
  serial_pty.close();
  gps_pty.close();
  close_fd(&wake_pipe[0]);
  close_fd(&wake_pipe[1]);
}

void Simulator::Engine::wake()
{
  const char b = 1;
  if (write(wake_pipe[1], &b, 1) < 0)
  {
    // The pipe is full, so the thread is woken already.
  }
}

void Simulator::Engine::setRunning(Stream& s, bool on, int64_t now)
{
  if (s.port <= 0 || s.running == on)
  {
    return;
  }
  s.running = on;
  if (on)
  {
    s.next_due = now;
  }
  logf("%s stream %s (%lld sent)", s.name, on ? "on" : "off", static_cast<long long>(s.sent));
}

void Simulator::Engine::setStreams(int64_t now)
{
  bool imu_flow, trig_flow;
  {
    std::lock_guard<std::mutex> lock(mu);
    imu_flow = board_on && imu_on;
    trig_flow = board_on && cam_on;
  }
  setRunning(imu, imu_flow, now);
  setRunning(trigger, trig_flow, now);
  std::lock_guard<std::mutex> lock(mu);
  imu_flowing = imu.running;
  trigger_flowing = trigger.running;
}

void Simulator::Engine::pump(Stream& s, int64_t now)
{
  if (!s.running)
  {
    return;
  }
  if (now - s.next_due > kMaxLateNs)
  {
    s.next_due = now;  // the process was held up: resume instead of sending a flood
  }
  for (int burst = 0; burst < kMaxBurst && s.next_due <= now; ++burst)
  {
    if (s.limit > 0 && s.index >= s.limit)
    {
      if (!s.limit_logged)
      {
        logf("%s stream reached its count of %lld datagrams", s.name, static_cast<long long>(s.limit));
        s.limit_logged = true;
      }
      return;
    }
    if (s.faults.pause_s > 0 && !s.pause_done && s.sent >= s.faults.pause_after)
    {
      s.pause_done = true;
      s.next_due += std::llround(s.faults.pause_s * 1e9);
      {
        std::lock_guard<std::mutex> lock(mu);
        s.counts->pauses = 1;
      }
      logf("%s stream pauses for %.3f s after %lld datagrams", s.name, s.faults.pause_s,
           static_cast<long long>(s.sent));
      continue;
    }
    if (&s == &sync)
    {
      sendSync(s, s.next_due);
    }
    else
    {
      sendImuOrTrigger(s, s.next_due);
    }
    s.next_due += s.period_ns;
  }
}

void Simulator::Engine::sendImuOrTrigger(Stream& s, int64_t due)
{
  const int64_t k = ++s.index;
  const fault_plan_t& f = s.faults;
  auto hits = [k](int every) { return every > 0 && k % every == 0; };

  const bool dup = hits(f.dup_seq_every);
  const bool skip = !dup && hits(f.skip_seq_every);
  const int64_t seq = dup ? s.prev_seq : (s.prev_seq + (skip ? 2 : 1)) % kSeqModulus;
  s.prev_seq = seq;

  const gps_time_t g = gps_time_from_usec(gpsUsecAt(due));
  const time_tag_t tag = {seq, g.week, g.sow, g.usec};
  unsigned char* buf = scratch.data();
  const int cap = static_cast<int>(scratch.size());
  int len;
  int check_byte = -1;  // last byte of the CRC or sum
  if (&s == &imu)
  {
    const uint64_t n = static_cast<uint64_t>(k - 1);
    if (cfg.imu_type == ImuType::kStim300)
    {
      len = encode_stim300_datagram(tag, stim300_signal(n), buf, cap);
      check_byte = TIME_TAG_LEN + STIM300_0XA5_LEN - 1;
    }
    else
    {
      len = encode_i300_datagram(tag, i300_signal(n), buf, cap);
      check_byte = TIME_TAG_LEN + I300_0XA3_LEN - 1;
    }
  }
  else
  {
    len = encode_trigger_datagram(tag, cfg.trigger_length, buf, cap);
  }
  if (len < 0)
  {
    len = 0;
  }

  const bool bad_crc = check_byte >= 0 && hits(f.bad_crc_every);
  if (bad_crc)
  {
    buf[check_byte] ^= 0xFF;
  }
  const bool no_digits = hits(f.no_digits_every);
  if (no_digits)
  {
    blank_time_tag_digits(buf, len);
  }
  const bool wrong_length = hits(f.wrong_length_every);
  if (wrong_length)
  {
    const int want = f.wrong_length < 0 ? std::max(len - 1, 0) : f.wrong_length;
    if (want > len)
    {
      std::memset(buf + len, 0, static_cast<size_t>(want - len));
    }
    len = want;
  }

  stream_counts_t hit;
  hit.bad_crc = bad_crc;
  hit.no_digits = no_digits;
  hit.wrong_length = wrong_length;
  hit.dup_seq = dup;
  hit.skip_seq = skip;
  sendCounted(s, buf, len, seq, hit);
}

void Simulator::Engine::sendSync(Stream& s, int64_t due)
{
  const int64_t seq = (s.prev_seq + 1) % kSeqModulus;
  s.prev_seq = seq;
  ++s.index;
  char text[128];
  const int len = format_sync_text(seq, gps_time_from_usec(gpsUsecAt(due)), text, sizeof(text));
  sendCounted(s, text, len, seq, stream_counts_t());
}

void Simulator::Engine::sendCounted(Stream& s, const void* data, int len, int64_t seq, const stream_counts_t& hit)
{
  const sockaddr_in dest = loopback(s.port);
  // Sent under the lock: whoever has received the datagram finds it counted.
  std::lock_guard<std::mutex> lock(mu);
  if (len < 0 ||
      sendto(udp_fd, data, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof(dest)) != len)
  {
    ++s.counts->send_errors;
    return;
  }
  ++s.sent;
  if (&s == &trigger)
  {
    // The cameras' pulses of this trigger, at the same instant and with the same sequence number.
    char pulse[64];
    const int plen = format_pulse_text(seq, pulse, sizeof(pulse));
    for (int port : cfg.camera_pulse_ports)
    {
      const sockaddr_in to = loopback(port);
      const bool sent = plen > 0 && sendto(udp_fd, pulse, static_cast<size_t>(plen), 0,
                                           reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == plen;
      ++(sent ? counts.pulses : counts.pulse_errors);
    }
  }
  stream_counts_t& n = *s.counts;
  ++n.sent;
  n.last_seq = seq;
  n.bad_crc += hit.bad_crc;
  n.no_digits += hit.no_digits;
  n.wrong_length += hit.wrong_length;
  n.dup_seq += hit.dup_seq;
  n.skip_seq += hit.skip_seq;
}

namespace
{
// True when a once-a-second write of pty is due at now; *due is its time on the schedule, and the
// next one is scheduled. A write held up by a few seconds is still made, with its own time, so the
// lines stay one second apart; a process held up longer resumes the schedule from now.
bool second_due(Pty& pty, int64_t now, int64_t* due)
{
  if (pty.master < 0 || now < pty.next_ns)
  {
    return false;
  }
  if (now - pty.next_ns > kMaxPtyCatchUpNs)
  {
    pty.next_ns = now;
  }
  *due = pty.next_ns;
  pty.next_ns += kNsPerSec;
  return true;
}
}  // namespace

void Simulator::Engine::writeGps(int64_t now)
{
  int64_t due = 0;
  if (!second_due(gps_pty, now, &due))
  {
    return;
  }
  char text[256];
  const bool ok = gps_pty.write(text, format_gps_sentences(gpsUsecAt(due), text, sizeof(text)), now);
  std::lock_guard<std::mutex> lock(mu);
  (ok ? counts.gps_sentences : counts.gps_dropped) += 2;
}

void Simulator::Engine::writeSerial(int64_t now)
{
  int64_t due = 0;
  if (!second_due(serial_pty, now, &due))
  {
    return;
  }
  bool b, i, c;
  {
    std::lock_guard<std::mutex> lock(mu);
    b = board_on;
    i = imu_on;
    c = cam_on;
  }
  char line[128];
  const int len = format_serial_line(gps_time_from_usec(gpsUsecAt(due)), b, i, c, line, sizeof(line));
  const bool ok = serial_pty.write(line, len, now);
  std::lock_guard<std::mutex> lock(mu);
  ++(ok ? counts.serial_lines : counts.serial_dropped);
}

void Simulator::Engine::acceptConnections()
{
  for (;;)
  {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
    {
      return;  // no more waiting (or a connection that went away before it was taken)
    }
    const int64_t id = ++conn_seq;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++counts.connections;
    }
    if (static_cast<int>(conns.size()) >= kMaxConnections)
    {
      logf("connection #%lld refused: %d connections are open", static_cast<long long>(id), kMaxConnections);
      close(fd);
      continue;
    }
    logf("connection #%lld accepted", static_cast<long long>(id));
    conns.push_back(Conn{fd, id, {}});
  }
}

bool Simulator::Engine::readConnection(Conn& c)
{
  unsigned char tmp[4096];
  for (;;)
  {
    const ssize_t n = recv(c.fd, tmp, sizeof(tmp), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
    {
      if (!c.buf.empty())
      {
        logf("connection #%lld: %zu bytes left over, not a whole frame", static_cast<long long>(c.id), c.buf.size());
      }
      logf("connection #%lld closed by the client", static_cast<long long>(c.id));
      return false;
    }
    if (n < 0)
    {
      return true;
    }
    c.buf.insert(c.buf.end(), tmp, tmp + n);
    size_t used = 0;
    bool keep = true;
    while (keep && c.buf.size() - used >= MCS_CMD_LEN)
    {
      keep = handleFrame(c, c.buf.data() + used);
      used += MCS_CMD_LEN;
    }
    c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(used));
    if (!keep)
    {
      logf("connection #%lld closed without an answer", static_cast<long long>(c.id));
      return false;
    }
  }
}

bool Simulator::Engine::handleFrame(Conn& c, const unsigned char* bytes)
{
  const board_command_t f = parse_board_command(bytes);
  const bool valid = f.mark_ok && f.crc_ok;
  if (valid && (f.action == MCS_ACTION_START || f.action == MCS_ACTION_STOP))
  {
    std::lock_guard<std::mutex> lock(mu);
    const bool start = f.action == MCS_ACTION_START;
    if (f.group == MCS_GROUP_BOARD)
    {
      board_on = start;
      if (!start)
      {
        imu_on = cam_on = false;  // a board stop stops every stream
      }
    }
    else if (f.group == MCS_GROUP_IMU)
    {
      imu_on = start;
    }
    else if (f.group == MCS_GROUP_CAM)
    {
      cam_on = start;
    }
  }
  const int64_t received_ns = mono_ns();
  setStreams(received_ns);
  bool answered = false;
  int64_t number;
  {
    // The answer goes out under the lock, so whoever has seen it finds the frame recorded and
    // the streams already changed.
    std::lock_guard<std::mutex> lock(mu);
    if (cfg.command_mode == CommandMode::kAnswer)
    {
      const ssize_t len = cfg.reply_bytes > 0 ? cfg.reply_bytes : MCS_CMD_LEN;
      answered = send(c.fd, bytes, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT) == len;
    }
    commands.push_back(command_record_t{f, c.id, answered, received_ns});
    number = ++counts.frames;
    counts.frames_bad += !valid;
  }
  logf("frame #%lld on connection #%lld: %02X %02X %02X %02X %02X %02X %s, %s, %s", static_cast<long long>(number),
       static_cast<long long>(c.id), bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
       board_command_name(f.group, f.action), valid ? "crc ok" : (f.crc_ok ? "bad mark" : "bad crc"),
       answered ? "answered" : "not answered");
  return cfg.command_mode != CommandMode::kClose;
}

void Simulator::Engine::run()
{
  const int64_t start = mono_ns();
  sync.running = sync.port > 0;
  sync.next_due = start;
  serial_pty.next_ns = start;
  gps_pty.next_ns = start;
  setStreams(start);
  while (!quit.load())
  {
    const int64_t now = mono_ns();
    pump(imu, now);
    pump(trigger, now);
    pump(sync, now);
    writeSerial(now);
    writeGps(now);

    int64_t next = now + kNsPerSec / 5;
    for (const Stream* s : {&imu, &trigger, &sync})
    {
      if (s->running && !(s->limit > 0 && s->index >= s->limit))
      {
        next = std::min(next, s->next_due);
      }
    }
    for (const Pty* pty : {&serial_pty, &gps_pty})
    {
      if (pty->master >= 0)
      {
        next = std::min(next, pty->next_ns);
      }
    }

    std::vector<pollfd> fds;
    fds.push_back({wake_pipe[0], POLLIN, 0});
    if (listen_fd >= 0)
    {
      fds.push_back({listen_fd, POLLIN, 0});
    }
    for (const Conn& c : conns)
    {
      fds.push_back({c.fd, POLLIN, 0});
    }
    const int64_t wait = std::max<int64_t>(next - mono_ns(), 0);
    struct timespec ts = {static_cast<time_t>(wait / kNsPerSec), static_cast<long>(wait % kNsPerSec)};
    if (ppoll(fds.data(), fds.size(), &ts, nullptr) <= 0)
    {
      continue;
    }
    size_t i = 1;
    if (listen_fd >= 0)
    {
      if (fds[i].revents)
      {
        acceptConnections();
      }
      ++i;
    }
    // Connections accepted just now are not in fds; they are read on the next pass.
    std::vector<Conn> keep;
    const size_t polled = fds.size() - i;
    for (size_t j = 0; j < conns.size(); ++j)
    {
      Conn& c = conns[j];
      if (j < polled && fds[i + j].revents && !readConnection(c))
      {
        close(c.fd);
        continue;
      }
      keep.push_back(std::move(c));
    }
    conns.swap(keep);
    if (fds[0].revents)
    {
      char drain[64];
      while (read(wake_pipe[0], drain, sizeof(drain)) > 0)
      {
      }
    }
  }
}

Simulator::Simulator(const sim_config_t& config, std::FILE* log) : engine_(new Engine(config, log)) {}

Simulator::~Simulator() { stop(); }

std::string Simulator::validate(const sim_config_t& c)
{
  for (int port : {c.imu_port, c.trigger_port, c.sync_port, c.command_port == kAnyPort ? 0 : c.command_port})
  {
    if (port < 0 || port > 65535)
    {
      return "port " + std::to_string(port) + " is not 0-65535";
    }
  }
  if (!(c.imu_rate_hz > 0 && c.imu_rate_hz <= kMaxRateHz) ||
      !(c.trigger_rate_hz > 0 && c.trigger_rate_hz <= kMaxRateHz))
  {
    return "rates must be above 0 and at most " + std::to_string(static_cast<int>(kMaxRateHz)) + " Hz";
  }
  if (c.imu_count < 0 || c.trigger_count < 0)
  {
    return "counts must not be negative";
  }
  if (c.trigger_length < 0 || c.trigger_length > kMaxDatagramSize)
  {
    return "trigger length must be 0-" + std::to_string(kMaxDatagramSize);
  }
  if (c.camera_pulse_ports.size() > static_cast<size_t>(kMaxPulsePorts))
  {
    return "at most " + std::to_string(kMaxPulsePorts) + " camera pulse ports";
  }
  for (int port : c.camera_pulse_ports)
  {
    if (port < 1 || port > 65535)
    {
      return "camera pulse port " + std::to_string(port) + " is not 1-65535";
    }
  }
  if (!c.serial_link.empty() && c.serial_link == c.gps_link)
  {
    return "the serial and gps links must be different paths";
  }
  if (c.reply_bytes < 0 || c.reply_bytes > MCS_CMD_LEN)
  {
    return "reply bytes must be 0-" + std::to_string(MCS_CMD_LEN);
  }
  if (!std::isfinite(c.gps_offset_s) || std::fabs(c.gps_offset_s) > 1e10)
  {
    return "gps offset must be a number of seconds within +-1e10";
  }
  std::string f = check_faults("imu", c.imu_faults);
  return f.empty() ? check_faults("trigger", c.trigger_faults) : f;
}

bool Simulator::start(std::string* error)
{
  if (started_)
  {
    if (error)
    {
      *error = "the simulator was started before";
    }
    return false;
  }
  const std::string bad = validate(engine_->cfg);
  if (!bad.empty())
  {
    if (error)
    {
      *error = bad;
    }
    return false;
  }
  if (!engine_->open(error))
  {
    return false;
  }
  started_ = true;
  Engine& e = *engine_;
  const sim_config_t& c = e.cfg;
  {
    std::lock_guard<std::mutex> lock(e.mu);
    e.board_on = e.imu_on = e.cam_on = c.stream_from_start;
  }
  const char* wait_note = c.stream_from_start ? "from the start" : "after the start frames";
  if (c.imu_port > 0)
  {
    e.logf("imu %s datagrams to 127.0.0.1:%d at %g Hz, %s", c.imu_type == ImuType::kStim300 ? "stim300" : "i300",
           c.imu_port, c.imu_rate_hz, wait_note);
  }
  if (c.trigger_port > 0)
  {
    e.logf("trigger datagrams of %d bytes to 127.0.0.1:%d at %g Hz, %s", c.trigger_length, c.trigger_port,
           c.trigger_rate_hz, wait_note);
  }
  if (c.trigger_port > 0 && !c.camera_pulse_ports.empty())
  {
    std::string ports;
    for (int port : c.camera_pulse_ports)
    {
      ports += (ports.empty() ? "" : ",") + std::to_string(port);
    }
    e.logf("camera pulses with every trigger to 127.0.0.1 ports %s", ports.c_str());
  }
  for (const auto& s : {std::make_pair("imu", c.imu_port > 0 ? describe_faults(c.imu_faults, true) : ""),
                        std::make_pair("trigger", c.trigger_port > 0 ? describe_faults(c.trigger_faults, false) : "")})
  {
    if (!s.second.empty())
    {
      e.logf("%s faults: %s", s.first, s.second.c_str());
    }
  }
  if (c.sync_port > 0)
  {
    e.logf("sync datagrams to 127.0.0.1:%d at 1 Hz", c.sync_port);
  }
  if (c.command_port != 0)
  {
    e.logf("command peer on 127.0.0.1:%d, mode %s", e.command_port, mode_name(c.command_mode));
  }
  if (c.command_port == 0 && !c.stream_from_start && (c.imu_port > 0 || c.trigger_port > 0))
  {
    e.logf("no command peer and no --stream-from-start: the imu and trigger streams stay off");
  }
  for (const auto& pty : {std::make_pair("serial", &e.serial_pty), std::make_pair("gps", &e.gps_pty)})
  {
    if (!pty.second->path.empty())
    {
      e.logf("%s pty %s", pty.first, pty.second->path.c_str());
    }
    if (!pty.second->link.empty())
    {
      e.logf("%s link %s -> %s", pty.first, pty.second->link.c_str(), pty.second->path.c_str());
    }
  }
  const gps_time_t g = gps_time_from_usec(e.gps_anchor_usec);
  e.logf("gps time week %d sow %d.%06d", g.week, g.sow, g.usec);
  thread_ = std::thread([this] { engine_->run(); });
  e.logf("ready");
  return true;
}

void Simulator::stop()
{
  if (!started_)
  {
    return;
  }
  started_ = false;
  Engine& e = *engine_;
  e.quit.store(true);
  e.wake();
  if (thread_.joinable())
  {
    thread_.join();
  }
  e.closeAll();
  const sim_counts_t c = counts();
  e.logf("sent imu=%lld trigger=%lld sync=%lld serial=%lld pulse=%lld", static_cast<long long>(c.imu.sent),
         static_cast<long long>(c.trigger.sent), static_cast<long long>(c.sync.sent),
         static_cast<long long>(c.serial_lines), static_cast<long long>(c.pulses));
  for (const auto& s : {std::make_pair("imu", c.imu), std::make_pair("trigger", c.trigger)})
  {
    const stream_counts_t& n = s.second;
    e.logf(
        "%s last_seq=%lld send_errors=%lld bad_crc=%lld wrong_length=%lld no_digits=%lld dup_seq=%lld "
        "skip_seq=%lld pauses=%lld",
        s.first, static_cast<long long>(n.last_seq), static_cast<long long>(n.send_errors),
        static_cast<long long>(n.bad_crc), static_cast<long long>(n.wrong_length), static_cast<long long>(n.no_digits),
        static_cast<long long>(n.dup_seq), static_cast<long long>(n.skip_seq), static_cast<long long>(n.pauses));
  }
  e.logf("commands connections=%lld frames=%lld bad=%lld", static_cast<long long>(c.connections),
         static_cast<long long>(c.frames), static_cast<long long>(c.frames_bad));
  e.logf("gps sentences=%lld dropped=%lld", static_cast<long long>(c.gps_sentences),
         static_cast<long long>(c.gps_dropped));
}

std::string Simulator::ptyPath() const { return engine_->serial_pty.path; }

std::string Simulator::gpsPtyPath() const { return engine_->gps_pty.path; }

sim_counts_t Simulator::counts() const
{
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->counts;
}

std::vector<command_record_t> Simulator::commands() const
{
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->commands;
}

int Simulator::commandPort() const
{
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->command_port;
}

bool Simulator::imuStreaming() const
{
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->imu_flowing;
}

bool Simulator::triggerStreaming() const
{
  std::lock_guard<std::mutex> lock(engine_->mu);
  return engine_->trigger_flowing;
}

}  // namespace board_sim
