/*
 * Forwards incoming device-status messages to devStatusHandler and, on a second thread, reports
 * the status of all devices about once a second. run_status_threads starts the report thread and
 * rosSpinThread, then waits for both. The loop ends when the shared run flag is cleared.
 */
#include "common/status_monitor.h"

#include <pthread.h>

#include <cstdio>

#include "common/device_status.h"
#include "common/device_status_report.h"
#include "common/node_runtime.h"
#include "common/run_flag.h"

namespace
{
constexpr int kReportPeriodMs = 1000;
}  // namespace

void statusHandler(const common::device_status_ros_msg::ConstPtr& msg)
{
  devStatusHandler(DEVICE_STATUS_MSG{msg->type, msg->id, msg->status});
}

void* thread_report_status(void* arg)
{
  // arg points at the caller's counts, which stay valid because run_status_threads joins this
  // thread before it returns.
  const report_counts_t& c = *static_cast<const report_counts_t*>(arg);
  while (read_run_flag())
  {
    report_all_device_status(c.cam_num, c.imu_num, c.gps_num, c.lid_num);
    sleep_while_running(kReportPeriodMs);
  }
  return nullptr;
}

bool run_status_threads(const report_counts_t& counts)
{
  pthread_t thread_status_report_id, thread_ros_spin_id;
  if (pthread_create(&thread_status_report_id, nullptr, thread_report_status, const_cast<report_counts_t*>(&counts)) !=
      0)
  {
    printf(" report status thread create error\n");
    return false;
  }
  if (pthread_create(&thread_ros_spin_id, nullptr, rosSpinThread, nullptr) != 0)
  {
    printf("rosSpinThread thread create error\n");
    // Clearing the run flag ends the report loop, so the join below returns.
    clear_run_flag();
    pthread_join(thread_status_report_id, nullptr);
    return false;
  }
  pthread_join(thread_status_report_id, nullptr);
  pthread_join(thread_ros_spin_id, nullptr);
  return true;
}
