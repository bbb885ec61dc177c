#include "sync_board/udp_listener.h"

#include <common/device_status_ros_msg.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <pthread.h>
#include <ros/console.h>
#include <ros/this_node.h>
#include <stream/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

thread_udpsvr_arg::thread_udpsvr_arg() : path{}, rcvbuf(0) {}

thread_udpsvr_arg::~thread_udpsvr_arg() = default;

namespace
{
constexpr int kAnnouncements = 3;           // sets of announcements
constexpr int kAnnouncementPauseMs = 1000;  // between two sets

// Publishes the sets of announcements, one pause apart. The pauses are kept also when a stop
// comes meanwhile: the sets are what a status subscriber that connected late sees, and they take
// two seconds in every case.
void announce(const thread_udpsvr_arg& arg)
{
  if (!arg.pub_stat)
  {
    return;
  }
  for (int i = 0; i < kAnnouncements; i++)
  {
    if (i > 0)
    {
      usleep(kAnnouncementPauseMs * 1000);
    }
    for (const udp_device_t& d : arg.devices)
    {
      common::device_status_ros_msg m;
      m.type = d.type;
      m.id = d.id;
      m.status = 1;
      arg.pub_stat.publish(m);
    }
  }
}

}  // namespace

void* thread_udprcv(void* argp)
{
  const thread_udpsvr_arg& arg = *static_cast<const thread_udpsvr_arg*>(argp);
  unsigned char buff[UDP_RCV_BUFF_SIZE] = {0};  // not cleared between datagrams
  char msg[4096] = {0};                         // the UDP server's error texts
  bool first = true;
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
    if (first)
    {
      announce(arg);
      first = false;
      running = read_run_flag();  // a stop during the announcements ends the thread without a receive
    }
    if (!svr)
    {
      // Without a pause a port that stays taken would fill the console as fast as it prints.
      running = sleep_while_running(UDP_OPEN_RETRY_PAUSE_MS);
      continue;
    }
    while (running)
    {
      const int n = readudpsvr(svr, buff, UDP_RCV_BUFF_SIZE, msg);
      if (n <= 0)
      {
        break;  // receive error, two seconds of silence or an empty datagram: reopen
      }
      if (arg.before_handler)
      {
        arg.before_handler(buff, n);
      }
      if (arg.handler)
      {
        arg.handler(buff, n);
      }
      running = read_run_flag();
    }
    closeudpsvr(svr);
    running = read_run_flag();
  }
  return nullptr;
}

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
