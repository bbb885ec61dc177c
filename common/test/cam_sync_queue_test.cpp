// The camera-sync queues on real System V queues. The test works on keys of its own (derived
// from its PID, common_testing::TestQueues) so that it never touches the queues of a rig or of
// another test on the same machine, and removes them at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/X_Define_Internal.h"
#include "common/testing/test_queues.h"

namespace
{
class CamSyncQueues : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    for (int i = 0; i < CAM_SYNC_MSG_QUE_NUM; i++)
    {
      msgQueId[i] = -1;
    }
    nMsgQue = 0;
    cam_sync_detail::que_keys = keys_;
  }

  void TearDown() override { cam_sync_detail::que_keys = nullptr; }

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

  common_testing::TestQueues queues_;
  const int* keys_ = queues_.keys();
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
    EXPECT_FALSE(queues_.exists(i)) << "no queue was made for camera " << i;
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

// RIG_TEST_QUEUE_KEY_BASE: the values taken (with the keys they give and the one line that says
// so) and those refused (with the reason, and no keys at all rather than the fixed ones).
TEST(TestKeyBase, AcceptedAndRefusedValues)
{
  const std::string not_a_number = "not a whole number (decimal or 0x hex)";
  const std::string fixed = "its keys would meet the rig's fixed keys 0x8BA4 to 0xFB43";
  const std::string too_big = "its keys would reach INT_MAX";
  struct Case
  {
    const char* text;
    int base;            // 0: refused
    std::string reason;  // when refused
  };
  const Case cases[] = {
      {"1", 1, ""},
      {"0x52a40000", 0x52a40000, ""},
      {"0X52A4000f", 0x52a4000f, ""},
      {"007", 7, ""},                   // decimal, not octal
      {"35740", 0x8BA4 - 8, ""},        // its last key just below the fixed ones
      {"0xFB44", 0xFB44, ""},           // just above them
      {"2147483639", INT_MAX - 8, ""},  // its last key INT_MAX - 1
      {"", 0, not_a_number},
      {"abc", 0, not_a_number},
      {"12abc", 0, not_a_number},
      {" 12", 0, not_a_number},
      {"12 ", 0, not_a_number},
      {"-5", 0, not_a_number},
      {"+5", 0, not_a_number},
      {"1.5", 0, not_a_number},
      {"0x", 0, not_a_number},
      {"0x12g", 0, not_a_number},
      {"0", 0, "not above 0"},
      {"0x0", 0, "not above 0"},
      {"0x8B9D", 0, fixed},  // its last key is the lowest fixed key
      {"48071", 0, fixed},   // camera 0's fixed key
      {"0xFB43", 0, fixed},  // the highest fixed key
      {"2147483640", 0, too_big},
      {"99999999999999999999999", 0, too_big},
      {"0xFFFFFFFFFFFFFFFFFF", 0, too_big},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string("value \"") + c.text + "\"");
    int table[CAM_SYNC_MSG_QUE_NUM] = {};
    const int* keys = nullptr;
    std::string out, err;
    captured(
        [&]
        {
          keys = cam_sync_detail::choose_keys(c.text, table);
          return 0;
        },
        &out, &err);
    if (c.base == 0)
    {
      EXPECT_EQ(keys, nullptr);
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, std::string("trigger queues: RIG_TEST_QUEUE_KEY_BASE=\"") + c.text + "\" refused, " + c.reason +
                         ": no queue is opened\n");
      continue;
    }
    ASSERT_EQ(keys, table);
    for (int i = 0; i < CAM_SYNC_MSG_QUE_NUM; i++)
    {
      EXPECT_EQ(keys[i], c.base + i);
    }
    char range[64];
    snprintf(range, sizeof range, "(0x%x to 0x%x)\n", static_cast<unsigned>(c.base), static_cast<unsigned>(c.base + 7));
    EXPECT_EQ(out, std::string("trigger queues: test keys from RIG_TEST_QUEUE_KEY_BASE=") + c.text +
                       ", not the rig's " + range);
    EXPECT_EQ(err, "");
  }

  // Unset: the fixed table, silently.
  int table[CAM_SYNC_MSG_QUE_NUM] = {};
  std::string out, err;
  const int* keys = nullptr;
  captured(
      [&]
      {
        keys = cam_sync_detail::choose_keys(nullptr, table);
        return 0;
      },
      &out, &err);
  EXPECT_EQ(keys, CAM_SYNC_MSG_QUE_KRY);
  EXPECT_EQ(out + err, "");
}

// The test harness's keys: one set per process, from its PID, clear of the fixed keys and taken
// by the queue module as a valid setting.
TEST(TestKeyBase, HarnessKeysAreValidAndPerProcess)
{
  common_testing::TestQueues queues;
  EXPECT_EQ(queues.base(), common_testing::test_queue_key_base(getpid()));
  for (pid_t pid : {1, 4194303})  // the lowest and highest PIDs the kernel hands out
  {
    int base = 0;
    const char* why = "";
    EXPECT_TRUE(cam_sync_detail::parse_test_key_base(std::to_string(common_testing::test_queue_key_base(pid)).c_str(),
                                                     &base, &why))
        << why;
  }
  int base = 0;
  const char* why = "";
  ASSERT_TRUE(cam_sync_detail::parse_test_key_base(queues.setting().c_str(), &base, &why)) << why;
  EXPECT_EQ(base, queues.base());
  EXPECT_EQ(queues.env().at("RIG_TEST_QUEUE_KEY_BASE"), queues.setting());
}
