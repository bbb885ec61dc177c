#include "sync_board/pulse_scribe.h"

#include <common/device_status.h>
#include <common/device_status_ros_msg.h>
#include <common/log_file.h>
#include <common/node_runtime.h>
#include <common/run_flag.h>
#include <ros/ros.h>

#include <cstdio>
#include <cstring>

#include "sync_board/udp_listener.h"

namespace pulse_scribe
{
options_t opt;
std::string work_dir;
ros::Publisher pub_stat;
epoch ep0 = {0, 0, 0, 0, 0, 0};

namespace
{
// The raw log, opened with the first datagram; its name is printed before every attempt.
RawLog fp_log("mcs_udp", ".log", "wb", raw_log_reporter(false));
}  // namespace

bool read_options(const ros::NodeHandle& nh, options_t* o)
{
  const options_t def;
  ParamReader p(nh);
  p.get_port("listen_port", &o->listen_port, def.listen_port).get("mcs_ip", &o->mcs_ip, def.mcs_ip);
  return p.ok() && board_addr_param(nh, o->mcs_ip, &o->board_addr);
}

void print_options(const options_t& o, const std::string& dir)
{
  printf("work_dir    = %s\n", dir.c_str());
  printf("listen_port = %d\n", o.listen_port);
  print_board_addr(o.mcs_ip);
}

int echo_length(const unsigned char* data, int len)
{
  if (!data || len <= 0)
  {
    return 0;
  }
  const void* nul = memchr(data, '\0', static_cast<size_t>(len));
  return nul ? static_cast<int>(static_cast<const unsigned char*>(nul) - data) : len;
}

void echo_datagram(const unsigned char* data, int len)
{
  printf("%.*s\n", echo_length(data, len), reinterpret_cast<const char*>(data));
}

void udpHandler(const unsigned char* data, int len)
{
  common::device_status_ros_msg m;
  m.type = DEV_TYPE_MCS_UDP;
  m.id = 0;
  m.status = DEV_STAT_ACTIVE;
  pub_stat.publish(m);

  if (ep0[0] == 0)
  {
    timeget(ep0);  // the first datagram names the raw log
  }
  fp_log.write(work_dir, ep0, data, static_cast<size_t>(len));
}

namespace
{
// The steps of run up to the join; the exit status. The publisher is left to run.
int listen(ros::NodeHandle& nh)
{
  const int got = listener_work_dir("pulse_scribe", "pulse_scribe", "log", &work_dir);
  if (got <= 0)
  {
    return got < 0 ? 1 : 0;  // a failure, or stopped while waiting for the device manager
  }
  print_options(opt, work_dir);

  pub_stat = nh.advertise<common::device_status_ros_msg>("/device_status_ros_msg", 1);

  thread_udpsvr_arg arg;
  snprintf(arg.path, sizeof(arg.path), ":%d", opt.listen_port);
  arg.board_addr = opt.board_addr;
  arg.handler = udpHandler;
  arg.before_handler = echo_datagram;
  arg.pub_stat = pub_stat;
  arg.devices = {{DEV_TYPE_MCS_UDP, 0}};

  return run_udprcv_thread(&arg) ? 0 : 1;
}
}  // namespace

int run(ros::NodeHandle& nh, const options_t& o)
{
  opt = o;
  const int status = listen(nh);
  // The publisher leaves the graph before the ROS client library's own globals go.
  pub_stat.shutdown();
  return status;
}
}  // namespace pulse_scribe
