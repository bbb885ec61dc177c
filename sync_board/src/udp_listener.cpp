#include "sync_board/udp_listener.h"

#include <arpa/inet.h>
#include <common/device_status_ros_msg.h>
#include <common/line_throttle.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <common/time_util.h>
#include <pthread.h>
#include <ros/console.h>
#include <ros/node_handle.h>
#include <ros/this_node.h>
#include <stream/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

thread_udpsvr_arg::thread_udpsvr_arg() : path{}, rcvbuf(0), board_addr(htonl(INADDR_ANY)) {}

thread_udpsvr_arg::~thread_udpsvr_arg() = default;

namespace
{
using Clock = std::chrono::steady_clock;

// The arrival time of the datagram in hand on this receive thread; held while the step and the
// handler run.
thread_local bool t_in_hand = false;
thread_local double t_arrival = 0.0;

constexpr std::chrono::milliseconds kAnnouncementPause(1000);  // between two sets of announcements
constexpr std::chrono::milliseconds kSilence(2000);            // silence that reopens the server

// Whole milliseconds from now until t, rounded up; 0 when t has come.
int ms_until(Clock::time_point t)
{
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The announcements of the program's devices: a first set right after the first attempt to open
// the server, then a set once a second until the first datagram arrives, so that a status
// subscriber that joins late (boardlink, which starts a stream only after its listener's status 1)
// still sees the devices started, whatever the order in which the nodes came up. They begin again
// when the server is opened anew after a silence: a stream that ran before boardlink stopped the
// board (the recorder's board start can come first) is then started again by boardlink.
class Announcer
{
 public:
  explicit Announcer(const thread_udpsvr_arg& arg) : arg_(arg) {}

  // Publishes the first set; the next ones come while on() holds.
  void start()
  {
    on_ = arg_.pub_stat && !arg_.devices.empty();
    next_ = Clock::now();
    publishDue();
  }

  bool on() const { return on_; }

  // The first datagram arrived: no more sets.
  void stop() { on_ = false; }

  // Publishes a set when one is due; the time of the next one.
  Clock::time_point publishDue()
  {
    const Clock::time_point now = Clock::now();
    if (on_ && now >= next_)
    {
      for (const udp_device_t& d : arg_.devices)
      {
        common::device_status_ros_msg m;
        m.type = d.type;
        m.id = d.id;
        m.status = 1;
        arg_.pub_stat.publish(m);
      }
      // One second after the set that was due; at least half a second after this one when it came late.
      next_ = std::max(next_ + kAnnouncementPause, now + kAnnouncementPause / 2);
    }
    return next_;
  }

 private:
  const thread_udpsvr_arg& arg_;
  bool on_ = false;
  Clock::time_point next_;
};

// The datagrams from senders other than the board: each said (at most one line a second, with the
// count of those held back) and counted; the count in all at the end.
class Refusals
{
 public:
  explicit Refusals(in_addr_t board)
      : board_(board), line_(" " + ros::this_node::getName() + ": datagrams from senders other than the board")
  {
  }

  // True when the datagram last read by svr came from another sender than the board: it is counted
  // and said, and is to be handed to nobody.
  bool refuse(const udp_t& svr)
  {
    if (board_ == htonl(INADDR_ANY) || svr.from.sin_addr.s_addr == board_)
    {
      return false;
    }
    count_++;
    char from[INET_ADDRSTRLEN] = "?", board[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &svr.from.sin_addr, from, sizeof(from));
    inet_ntop(AF_INET, &board_, board, sizeof(board));
    line_.say(" %s: datagram from %s:%d refused: not the board's address %s (not decoded, not logged)\n",
              ros::this_node::getName().c_str(), from, ntohs(svr.from.sin_port), board);
    return true;
  }

  // The end of the thread: what was held back, and the count in all.
  void finish()
  {
    line_.finish();
    if (count_ > 0)
    {
      char board[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &board_, board, sizeof(board));
      printf(" %s: datagrams from senders other than the board (%s) refused in all: %ld\n",
             ros::this_node::getName().c_str(), board, count_);
    }
  }

 private:
  in_addr_t board_;
  ThrottledLine line_;
  long count_ = 0;
};

// Hands every datagram of svr to the program's step and handler until a receive fails, two
// seconds pass without a datagram or the program stops; returns the run flag. An empty datagram
// is no data: it is handed to nobody and does not end the reading (the datagrams queued behind
// it stay in the socket). While the announcements go on, the thread waits for a datagram only
// until the next set is due.
bool read_until_silence(const thread_udpsvr_arg& arg, udp_t* svr, Announcer* ann, Refusals* refusals,
                        unsigned char* buff, char* msg)
{
  bool running = read_run_flag();
  Clock::time_point quiet_until = Clock::now() + kSilence;
  while (running)
  {
    if (ann->on())
    {
      const Clock::time_point next_set = ann->publishDue();
      if (Clock::now() >= quiet_until)
      {
        break;  // two seconds of silence: reopen
      }
      if (!wait_while_running(svr->sock, ms_until(std::min(next_set, quiet_until))))
      {
        running = read_run_flag();  // a set is due, the silence has run out, or a stop
        continue;
      }
    }
    const int n = readudpsvr(svr, buff, UDP_RCV_BUFF_SIZE, msg);
    if (n < 0 && errno == EINTR)
    {
      // A signal: a stop request, or the process stopped and continued (SIGSTOP and SIGCONT, a
      // debugger, a frozen cgroup). The socket keeps what waits in it: read on unless stopping.
      running = read_run_flag();
      continue;
    }
    if (n < 0)
    {
      break;  // receive error or two seconds of silence: reopen
    }
    if (n > 0 && refusals->refuse(*svr))
    {
      running = read_run_flag();  // not the board's: no data, no end of the silence
      continue;
    }
    quiet_until = Clock::now() + kSilence;
    if (n > 0)
    {
      ann->stop();
      t_arrival = svr->rcvtime;
      t_in_hand = true;
      if (arg.before_handler)
      {
        arg.before_handler(buff, n);
      }
      if (arg.handler)
      {
        arg.handler(buff, n);
      }
      t_in_hand = false;
    }
    running = read_run_flag();
  }
  return running;
}

}  // namespace

void* thread_udprcv(void* argp)
{
  const thread_udpsvr_arg& arg = *static_cast<const thread_udpsvr_arg*>(argp);
  unsigned char buff[UDP_RCV_BUFF_SIZE] = {0};  // not cleared between datagrams
  char msg[4096] = {0};                         // the UDP server's error texts
  Announcer ann(arg);
  Refusals refusals(arg.board_addr);
  bool announce_anew = true;  // the first open, and every open after datagrams came
  bool running = read_run_flag();
  while (running)
  {
    udp_t* svr = openudpsvr(arg.path, msg);
    if (!svr)
    {
      printf(" udp server open failed, path = %s, msg = %s\n", arg.path, msg);
    }
    else if (arg.rcvbuf > 0)
    {
      // Best effort: a smaller buffer than asked for is what the kernel allows.
      setsockopt(svr->sock, SOL_SOCKET, SO_RCVBUF, &arg.rcvbuf, sizeof(arg.rcvbuf));
    }
    if (announce_anew)
    {
      ann.start();
      announce_anew = false;
    }
    else
    {
      ann.publishDue();
    }
    if (!svr)
    {
      // Without a pause a port that stays taken would fill the console as fast as it prints.
      running = sleep_while_running(UDP_OPEN_RETRY_PAUSE_MS);
      continue;
    }
    running = read_until_silence(arg, svr, &ann, &refusals, buff, msg);
    closeudpsvr(svr);
    announce_anew = !ann.on();
    running = read_run_flag();
  }
  refusals.finish();
  return nullptr;
}

bool board_addr_param(const ros::NodeHandle& nh, const std::string& text, in_addr_t* addr)
{
  struct in_addr a = {};
  if (text.empty())
  {
    *addr = htonl(INADDR_ANY);
    return true;
  }
  if (inet_pton(AF_INET, text.c_str(), &a) == 1 && a.s_addr != htonl(INADDR_ANY))
  {
    *addr = a.s_addr;
    return true;
  }
  fprintf(stderr, "%s error, parameter %s must be the board's IPv4 address (a.b.c.d) or empty, but it is \"%s\"\n",
          ros::this_node::getName().c_str(), nh.resolveName("mcs_ip").c_str(), text.c_str());
  return false;
}

void print_board_addr(const std::string& mcs_ip)
{
  if (!mcs_ip.empty())
  {
    printf("mcs_ip      = %s\n", mcs_ip.c_str());
  }
}

double udp_datagram_arrival() { return t_in_hand ? t_arrival : timeget_syssec(); }

int run_udprcv_thread(thread_udpsvr_arg* arg)
{
  pthread_t thread_id;
  if (pthread_create(&thread_id, nullptr, thread_udprcv, arg) != 0)
  {
    printf(" thread create error\n");
    return 0;
  }
  pthread_join(thread_id, nullptr);
  return 1;
}

int listener_work_dir(const char* requester, const char* what, const char* folder, std::string* work_dir)
{
  std::string save_path;
  switch (get_save_path(requester, &save_path))
  {
    case SAVE_PATH_STOPPED:
      return 0;
    case SAVE_PATH_FAILED:
      ROS_ERROR("%s get save path failed !!!", what);
      return -1;
    case SAVE_PATH_OK:
      break;
  }
  *work_dir = save_path + "/" + folder;
  return 1;
}

RawLog::Reporter raw_log_reporter(bool node_name)
{
  return [node_name](RawLog::Event event, const std::string& text)
  {
    const std::string who = node_name ? " " + ros::this_node::getName() : "";
    if (event == RawLog::OPENING)
    {
      printf("%s fileName = %s\n", who.c_str(), text.c_str());
    }
    else if (event == RawLog::NAME_TOO_LONG)
    {
      printf("%s raw log not written: its name in %s is longer than %d characters\n", who.c_str(), text.c_str(),
             LOG_FILE_NAME_SIZE - 1);
    }
  };
}
