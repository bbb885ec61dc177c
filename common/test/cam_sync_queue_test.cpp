// The camera-sync queues on real System V queues. The test works on keys of its own (derived
// from its PID) so that it never touches the queues of a rig on the same machine, and removes
// them at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/X_Define_Internal.h"

namespace
{
class CamSyncQueues : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    for (int i = 0; i < CAM_SYNC_MSG_QUE_NUM; i++)
    {
      keys_[i] = 0x5A000000 + (static_cast<int>(getpid()) & 0xFFFFF) * 16 + i;
      msgQueId[i] = -1;
    }
    nMsgQue = 0;
    cam_sync_detail::que_keys = keys_;
  }

  void TearDown() override
  {
    for (int key : keys_)
    {
      int id = msgget(key, 0);
      if (id >= 0)
      {
        msgctl(id, IPC_RMID, nullptr);
      }
    }
    cam_sync_detail::que_keys = CAM_SYNC_MSG_QUE_KRY;
  }

  static int queued(int cam)
  {
    struct msqid_ds ds;
    return msgctl(msgQueId[cam], IPC_STAT, &ds) == 0 ? static_cast<int>(ds.msg_qnum) : -1;
  }

  static CAM_SYNC_MSG record(int64_t seq)
  {
    CAM_SYNC_MSG m;
    m.seq = seq;
    m.systime = 1600000000.25;
    m.gpstime = 1284035218.5;
    return m;
  }

  int keys_[CAM_SYNC_MSG_QUE_NUM];
};

// Runs f with standard output and error captured into *out and *err.
template <typename F>
int captured(F f, std::string* out, std::string* err)
{
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int r = f();
  *out = ::testing::internal::GetCapturedStdout();
  *err = ::testing::internal::GetCapturedStderr();
  return r;
}
}  // namespace

TEST_F(CamSyncQueues, InvalidIdsAndCounts)
{
  std::string out, err;
  CAM_SYNC_MSG m = record(1);
  for (int id : {-1, 8})
  {
    EXPECT_EQ(captured([&] { return initCamSyncMsgQueByCamId(id); }, &out, &err), 0);
    EXPECT_EQ(out, "error in initCamSyncMsgQueByCamId, invalid CamId = " + std::to_string(id) + "\n");
    EXPECT_EQ(captured([&] { return sendCamSyncMsgQueById(id, m); }, &out, &err), 0);
    EXPECT_EQ(out, "error in sendCamSyncMsgQueById, invalid CamId = " + std::to_string(id) + "\n");
    EXPECT_EQ(captured([&] { return rcvCamSyncMsgQue(id, &m); }, &out, &err), 0);
    EXPECT_EQ(out, "error in rcvCamSyncMsgQue, invalid CamId = " + std::to_string(id) + "\n");
  }
  for (int n : {0, 9})
  {
    EXPECT_EQ(captured([&] { return initCamSyncMsgQueAll(n); }, &out, &err), 0);
    EXPECT_EQ(out, "error in initAllCamSyncMsgQue, invalid Number = " + std::to_string(n) + "\n");
    EXPECT_EQ(nMsgQue, 0);
  }
  for (int i = 0; i < CAM_SYNC_MSG_QUE_NUM; i++)
  {
    EXPECT_EQ(msgQueId[i], -1);
    EXPECT_LT(msgget(keys_[i], 0), 0) << "no queue was made for camera " << i;
  }
  EXPECT_EQ(err, "");
}

TEST_F(CamSyncQueues, RecordsReachEveryOpenedQueue)
{
  std::string out, err;
  // Before any open: nothing to send to, and that is a success.
  EXPECT_EQ(sendCamSyncMsgQueAll(record(1)), 1);
  EXPECT_EQ(sendCamSyncMsgQueById(5, record(1)), 0);  // never opened: silent
  EXPECT_EQ(captured([] { return rcvCamSyncMsgQue(5, nullptr); }, &out, &err), 0);
  EXPECT_EQ(out, "error in rcvCamSyncMsgQue, invalid msgQueId = -1\n");

  EXPECT_EQ(captured([] { return initCamSyncMsgQueAll(4); }, &out, &err), 1);
  EXPECT_EQ(nMsgQue, 4);
  EXPECT_NE(out.find(" initCamSyncMsgQueByCamId msgget success, CamId = 3, msgQueKey = " + std::to_string(keys_[3]) +
                     ", msgQueId = " + std::to_string(msgQueId[3]) + "\n"),
            std::string::npos)
      << out;

  // Zero times are never sent.
  CAM_SYNC_MSG no_sys = record(2), no_gps = record(3);
  no_sys.systime = 0;
  no_gps.gpstime = 0;
  EXPECT_EQ(captured([&] { return sendCamSyncMsgQueAll(no_sys) + sendCamSyncMsgQueById(0, no_gps); }, &out, &err), 0);
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(queued(0), 0);

  ASSERT_EQ(sendCamSyncMsgQueAll(record(123456789012LL)), 1);
  for (int cam = 0; cam < 4; cam++)
  {
    EXPECT_EQ(queued(cam), 1);
  }
  EXPECT_EQ(msgQueId[4], -1);

  // The payload as another process sees it: the key as message type, then 24 bytes.
  struct
  {
    long mtype;
    unsigned char payload[64];
  } raw;
  ASSERT_EQ(msgrcv(msgQueId[0], &raw, sizeof(raw.payload), 0, IPC_NOWAIT), CAM_SYNC_MSG_SIZE);
  EXPECT_EQ(raw.mtype, keys_[0]);
  int64_t seq;
  double sys, gps;
  memcpy(&seq, raw.payload, 8);
  memcpy(&sys, raw.payload + 8, 8);
  memcpy(&gps, raw.payload + 16, 8);
  EXPECT_EQ(seq, 123456789012LL);
  EXPECT_EQ(sys, 1600000000.25);
  EXPECT_EQ(gps, 1284035218.5);

  CAM_SYNC_MSG got;
  ASSERT_EQ(rcvCamSyncMsgQue(1, &got), 1);
  EXPECT_EQ(got.seq, 123456789012LL);
  EXPECT_EQ(got.systime, 1600000000.25);
  EXPECT_EQ(got.gpstime, 1284035218.5);

  // Without an output record the receive prints it.
  EXPECT_EQ(captured([] { return rcvCamSyncMsgQue(2, nullptr); }, &out, &err), 1);
  EXPECT_EQ(out.substr(0, 17), "rcvCamSyncMsgQue ");
  EXPECT_NE(out.find(" 123456789012 1600000000.250000 1284035218.500000\n"), std::string::npos) << out;
  EXPECT_EQ(queued(2), 0);
}

TEST_F(CamSyncQueues, FullQueueDropsSilently)
{
  ASSERT_EQ(initCamSyncMsgQueByCamId(6), 1);
  std::string out, err;
  int sent = 0;
  int r = captured(
      [&]
      {
        int last;
        while ((last = sendCamSyncMsgQueById(6, record(sent))) == 1 && sent < 1000000)
        {
          sent++;
        }
        return last;
      },
      &out, &err);
  EXPECT_EQ(r, 0);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(queued(6), sent);
  // The oldest record comes out first.
  CAM_SYNC_MSG got;
  ASSERT_EQ(rcvCamSyncMsgQue(6, &got), 1);
  EXPECT_EQ(got.seq, 0);
}
