/*
 * Reads the device manager's parameters through a chained ParamReader, with range checks on the
 * ports and on cam_num and imu_num. The data root is then produced by work_dir_from_home; when it
 * is relative it is joined to the current folder by absolute_dir, and the given value is kept in
 * work_dir_given so that print_options can show both.
 */
#include "rigwarden/options.h"

#include <common/device_status.h>
#include <common/node_runtime.h>
#include <ros/this_node.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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
  // The raw work_dir goes into a local, since the data root is produced from it by
  // work_dir_from_home rather than stored as given.
  params.get("work_dir", &work_dir_param, "/xxx")
      .get("mcs_ip", &opt->mcs_ip, def.mcs_ip)
      .get_port("boardctl_port", &opt->boardctl_port, def.boardctl_port)
      .get_port("mcs_udp_port", &opt->mcs_udp_port, def.mcs_udp_port)
      .get("cam_num", &opt->cam_num, def.cam_num, 0, MAX_CAM_NUM)
      .get("imu_num", &opt->imu_num, def.imu_num, 0, MAX_IMU_NUM)
      .get("gps_num", &opt->gps_num, def.gps_num)
      .get("lid_num", &opt->lid_num, def.lid_num)
      .get("leap_sec", &opt->leap_sec, def.leap_sec);
  if (!params.ok() || !work_dir_from_home(work_dir_param, &opt->work_dir))
  {
    return false;
  }
  // Cleared so that an absolute root prints without the "given as" note.
  opt->work_dir_given.clear();
  if (opt->work_dir[0] == '/')
  {
    return true;
  }
  // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles (4096, 8192,
  // ...) until the path fits; any other error ends the read.
  std::vector<char> cwd(4096);
  while (!getcwd(cwd.data(), cwd.size()))
  {
    if (errno != ERANGE)
    {
      fprintf(stderr, "%s error, work_dir \"%s\" is relative, but the current folder cannot be read: %s\n",
              ros::this_node::getName().c_str(), opt->work_dir.c_str(), strerror(errno));
      return false;
    }
    cwd.resize(cwd.size() * 2);
  }
  // Saved before it is overwritten by the absolute form.
  opt->work_dir_given = opt->work_dir;
  opt->work_dir = absolute_dir(opt->work_dir, cwd.data());
  return true;
}

std::string absolute_dir(const std::string& dir, const std::string& cwd)
{
  if (!dir.empty() && dir[0] == '/')
  {
    return dir;
  }
  std::string rest = dir;
  // Strips each leading "./" together with the slashes that follow it: ".//./data" becomes
  // "./data" and then "data"; a lone "./" becomes "".
  while (rest.compare(0, 2, "./") == 0)
  {
    const size_t next = rest.find_first_not_of('/', 2);
    rest = next == std::string::npos ? "" : rest.substr(next);
  }
  // "." names the current folder itself, so it resolves to cwd.
  if (rest == ".")
  {
    rest.clear();
  }
  if (rest.empty())
  {
    return cwd;
  }
  // Avoids a doubled slash when cwd is the root: "/" with "data" gives "/data".
  return cwd.back() == '/' ? cwd + rest : cwd + "/" + rest;
}

void print_options(const options_t& opt)
{
  if (opt.work_dir_given.empty())
  {
    fprintf(stdout, "work_dir     = %s\n", opt.work_dir.c_str());
  }
  else
  {
    fprintf(stdout, "work_dir     = %s (given as \"%s\", relative to the current folder)\n", opt.work_dir.c_str(),
            opt.work_dir_given.c_str());
  }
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
