/*
 * Gives each test process its own set of System V message-queue keys, derived from its PID so that
 * parallel tests do not meet. Queues under these keys are removed both when the object is built
 * and when it is destroyed. setting and env give the key base in the form that
 * RIG_TEST_QUEUE_KEY_BASE takes, and drain reads out a queue without blocking.
 */
#include "common/testing/test_queues.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdio>

namespace common_testing
{
namespace
{
constexpr int kFirstBase = 0x52000000;
constexpr int kPidBits = 22;  // the kernel's PIDs stay below 2^22
}  // namespace

int testQueueKeyBase(pid_t pid)
{
  // Each PID below 2^22 gets its own run of CAM_SYNC_MSG_QUE_NUM consecutive keys, so the runs of
  // two different PIDs never overlap.
  return kFirstBase + static_cast<int>(pid & ((1 << kPidBits) - 1)) * CAM_SYNC_MSG_QUE_NUM;
}

TestQueues::TestQueues()
{
  const int base = testQueueKeyBase(getpid());
  for (int i = 0; i < CAM_SYNC_MSG_QUE_NUM; i++)
  {
    keys_[i] = base + i;
  }
  // Removing the queues at start clears any left behind by an earlier process that had the same
  // PID.
  remove();
}

TestQueues::~TestQueues() { remove(); }

std::string TestQueues::setting() const
{
  char text[16];
  snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(base()));
  return text;
}

std::map<std::string, std::string> TestQueues::env() const { return {{CAM_SYNC_TEST_KEY_BASE_ENV, setting()}}; }

std::vector<CAM_SYNC_MSG> TestQueues::drain(int cam) const
{
  std::vector<CAM_SYNC_MSG> out;
  // A flag of 0 only looks a queue up; a queue that does not exist gives an empty result and is
  // not created.
  const int id = msgget(keys_[cam], 0);
  CAM_SYNC_MSG_QUE q;
  // IPC_NOWAIT with type 0 takes the oldest message first and stops at the first empty or short
  // read.
  while (id >= 0 && msgrcv(id, &q, CAM_SYNC_MSG_SIZE, 0, IPC_NOWAIT) == CAM_SYNC_MSG_SIZE)
  {
    out.push_back(q.sync_msg);
  }
  return out;
}

bool TestQueues::exists(int cam) const { return msgget(keys_[cam], 0) >= 0; }

void TestQueues::remove() const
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
