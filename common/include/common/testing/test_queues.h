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
// 0x53FFFFF8, far from the fixed keys. The test harness's trigger_queues.py computes the same.
//
// Header-only beside the queues' record format (common/X_Define_Internal.h): the test harness
// package cannot hold it, since it builds before common (stream's tests use the harness).
#ifndef COMMON_TESTING_TEST_QUEUES_H
#define COMMON_TESTING_TEST_QUEUES_H

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/X_Define_Internal.h"

namespace common_testing
{
// The base of the test keys of process pid.
int test_queue_key_base(pid_t pid);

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

namespace test_queues_detail
{
constexpr int kFirstBase = 0x52000000;
constexpr int kPidBits = 22;  // the kernel's PIDs stay below 2^22
}  // namespace test_queues_detail

inline int test_queue_key_base(pid_t pid)
{
  using namespace test_queues_detail;
  return kFirstBase + static_cast<int>(pid & ((1 << kPidBits) - 1)) * CAM_SYNC_MSG_QUE_NUM;
}

inline TestQueues::TestQueues()
{
  const int base = test_queue_key_base(getpid());
  for (int i = 0; i < CAM_SYNC_MSG_QUE_NUM; i++)
  {
    keys_[i] = base + i;
  }
  remove();
}

inline TestQueues::~TestQueues() { remove(); }

inline std::string TestQueues::setting() const
{
  char text[16];
  snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(base()));
  return text;
}

inline std::map<std::string, std::string> TestQueues::env() const { return {{CAM_SYNC_TEST_KEY_BASE_ENV, setting()}}; }

inline std::vector<CAM_SYNC_MSG> TestQueues::drain(int cam) const
{
  std::vector<CAM_SYNC_MSG> out;
  const int id = msgget(keys_[cam], 0);
  CAM_SYNC_MSG_QUE q;
  while (id >= 0 && msgrcv(id, &q, CAM_SYNC_MSG_SIZE, 0, IPC_NOWAIT) == CAM_SYNC_MSG_SIZE)
  {
    out.push_back(q.sync_msg);
  }
  return out;
}

inline bool TestQueues::exists(int cam) const { return msgget(keys_[cam], 0) >= 0; }

inline void TestQueues::remove() const
{
  for (int key : keys_)
  {
    const int id = msgget(key, 0);
    if (id >= 0)
    {
      msgctl(id, IPC_RMID, nullptr);
    }
  }
}
}  // namespace common_testing

#endif  // COMMON_TESTING_TEST_QUEUES_H
