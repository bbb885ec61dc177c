#include "rigwarden/options.h"

#include <common/node_runtime.h>

#include <cstdio>

namespace rigwarden
{
report_counts_t options_t::counts() const
{
  report_counts_t c;
  c.cam_num = cam_num;
  c.imu_num = imu_num;
  c.gps_num = gps_num;
  c.lid_num = lid_num;
  return c;
}

bool read_options(const ros::NodeHandle& nh, options_t* opt)
{
  const options_t def;
  std::string work_dir_param;
  ParamReader params(nh);
  params.get("work_dir", &work_dir_param, "/xxx")
      .get("mcs_ip", &opt->mcs_ip, def.mcs_ip)
      .get("boardctl_port", &opt->boardctl_port, def.boardctl_port)
      .get("mcs_udp_port", &opt->mcs_udp_port, def.mcs_udp_port)
      .get("cam_num", &opt->cam_num, def.cam_num)
      .get("imu_num", &opt->imu_num, def.imu_num)
      .get("gps_num", &opt->gps_num, def.gps_num)
      .get("lid_num", &opt->lid_num, def.lid_num)
      .get("leap_sec", &opt->leap_sec, def.leap_sec);
  return params.ok() && work_dir_from_home(work_dir_param, &opt->work_dir);
}

void print_options(const options_t& opt)
{
  fprintf(stdout, "work_dir     = %s\n", opt.work_dir.c_str());
  fprintf(stdout, "mcs_ip       = %s\n", opt.mcs_ip.c_str());
  fprintf(stdout, "boardctl_port = %d\n", opt.boardctl_port);
  fprintf(stdout, "mcs_udp_port = %d\n", opt.mcs_udp_port);
  fprintf(stdout, "cam_num      = %d\n", opt.cam_num);
  fprintf(stdout, "imu_num      = %d\n", opt.imu_num);
  fprintf(stdout, "gps_num      = %d\n", opt.gps_num);
  fprintf(stdout, "lid_num      = %d\n", opt.lid_num);
  fprintf(stdout, "leap_sec     = %d\n", opt.leap_sec);
}
}  // namespace rigwarden
