// Camera trigger queues of a test's own.
//
// The programs' trigger queues have fixed keys that every process of the machine shares: a rig
// running on it, and every other test that starts shutter_clock or a camera node. A test gives the
// programs it starts keys of its own through RIG_TEST_QUEUE_KEY_BASE (see
// common/X_Define_Internal.h): TestQueues picks a base from the test's PID, so no two running tests
// have the same, and removes those queues when it is made (a dead test of the same PID may have
// left them) and when it goes. An in-process test points cam_sync_detail::que_keys at keys().
//
// The base is 0x52000000 + 8 x PID: PIDs are below 2^22, so every base lies from 0x52000000 to
// 0x53FFFFF8, far from the fixed keys. common/python/trigger_queues.py computes the same.
#ifndef COMMON_TESTING_TEST_QUEUES_H
#define COMMON_TESTING_TEST_QUEUES_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "common/X_Define_Internal.h"

namespace common_testing
{
// The base of the test keys of process pid.
int testQueueKeyBase(pid_t pid);

class TestQueues
{
 public:
  // This process's keys; removes any queue already on them.
  TestQueues();
  // Removes the queues.
  ~TestQueues();
  TestQueues(const TestQueues&) = delete;
  TestQueues& operator=(const TestQueues&) = delete;

  int base() const { return keys_[0]; }
  // The keys of cameras 0 to 7.
  const int* keys() const { return keys_; }
  // RIG_TEST_QUEUE_KEY_BASE's value, in hex ("0x52001f40").
  std::string setting() const;
  // {RIG_TEST_QUEUE_KEY_BASE: setting()}, for RosGraph::start's extra_env.
  std::map<std::string, std::string> env() const;

  // The records waiting in camera cam's queue, taken without waiting (none when it has no queue).
  std::vector<CAM_SYNC_MSG> drain(int cam) const;
  // True when camera cam's queue exists.
  bool exists(int cam) const;
  // Removes the queues that exist.
  void remove() const;

 private:
  int keys_[CAM_SYNC_MSG_QUE_NUM];
};
}  // namespace common_testing

#endif  // COMMON_TESTING_TEST_QUEUES_H
