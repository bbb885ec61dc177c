// Camera trigger records passed from the trigger listener to the camera processes through System V
// message queues, one queue per camera id 0 to 7, each found through a fixed key.
//
// The queue-id table and the counter belong to the program that includes this header (one set per
// program); what processes share is only the kernel's queues. A queue outlives its users: records
// nobody received wait there for the next reader. A program opens its queues before it starts the
// one thread that sends or receives; the operations take no lock.
//
// Every message's payload is the 24-byte record below in the machine's byte order; its message
// type is the key of the queue that carries it.
//
// Tests give a program queues of their own through the environment variable
// RIG_TEST_QUEUE_KEY_BASE (a whole number, decimal or 0x hex): with it the program's keys are
// BASE + 0 to BASE + 7 for cameras 0 to 7 instead of the fixed table, which it says once on
// standard output. A value that is not such a number, is not above 0, puts a key at INT_MAX or
// meets the range of the fixed keys is refused with one line on standard error, and no queue is
// opened. Without the variable the keys are the fixed table.
#ifndef COMMON_X_DEFINE_INTERNAL_H
#define COMMON_X_DEFINE_INTERNAL_H

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/time_util.h"

// One camera trigger record.
struct CAM_SYNC_MSG
{
  int64_t seq = 0;       // the trigger's sequence number from the board's trigger datagram
  double systime = 0.0;  // the computer's clock (s since 1970-01-01) when the datagram was received
  double gpstime = 0.0;  // the trigger's GPS time (s since 1980-01-06) from the datagram's header
};

// The message-queue envelope of one record.
struct CAM_SYNC_MSG_QUE
{
  long mtype = -1;        // System V message type: the key of the camera's queue, set before every send
  CAM_SYNC_MSG sync_msg;  // the record
};

// The payload is a wire format between processes: 24 bytes, seq, systime, gpstime.
static_assert(sizeof(long) == 8, "the message type is a 64-bit integer");
static_assert(sizeof(CAM_SYNC_MSG) == 24, "the record is 24 bytes");
static_assert(offsetof(CAM_SYNC_MSG, seq) == 0, "seq at bytes 0-7");
static_assert(offsetof(CAM_SYNC_MSG, systime) == 8, "systime at bytes 8-15");
static_assert(offsetof(CAM_SYNC_MSG, gpstime) == 16, "gpstime at bytes 16-23");
static_assert(offsetof(CAM_SYNC_MSG_QUE, sync_msg) == sizeof(long), "the record follows the message type");

constexpr int CAM_SYNC_MSG_SIZE = 24;    // payload bytes given to msgsnd and msgrcv
constexpr int CAM_SYNC_MSG_QUE_NUM = 8;  // cameras 0 to 7

// The queue key of each camera id.
inline constexpr int CAM_SYNC_MSG_QUE_KRY[CAM_SYNC_MSG_QUE_NUM] = {0xBBC7, 0xABE6, 0x9B85, 0x8BA4,
                                                                   0xFB43, 0xEB62, 0xDB01, 0xCB20};

// Queue ids by camera id: -1 until opened (and after a failed open).
inline int msgQueId[CAM_SYNC_MSG_QUE_NUM] = {-1, -1, -1, -1, -1, -1, -1, -1};
// Number of queues initCamSyncMsgQueAll was asked to open (cameras 0 to nMsgQue - 1).
inline int nMsgQue = 0;

// The environment variable that gives a program's queues test keys (see the top of this file).
constexpr char CAM_SYNC_TEST_KEY_BASE_ENV[] = "RIG_TEST_QUEUE_KEY_BASE";

namespace cam_sync_detail
{
// The lowest and highest of the fixed keys: no test key may lie between them.
constexpr int kFixedKeyLow = 0x8BA4;
constexpr int kFixedKeyHigh = 0xFB43;
constexpr bool fixed_keys_within(int low, int high)
{
  for (int key : CAM_SYNC_MSG_QUE_KRY)
  {
    if (key < low || key > high)
    {
      return false;
    }
  }
  return true;
}
static_assert(fixed_keys_within(kFixedKeyLow, kFixedKeyHigh), "the fixed keys lie in their range");

// Reads a value of RIG_TEST_QUEUE_KEY_BASE: true with the base in *base when text is a whole
// number (decimal digits, or 0x / 0X and hex digits, nothing else) above 0 whose keys base to
// base + 7 reach neither INT_MAX nor the range of the fixed keys; otherwise false with the reason
// in *why.
inline bool parse_test_key_base(const char* text, int* base, const char** why)
{
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* p = hex ? text + 2 : text;
  const int radix = hex ? 16 : 10;
  if (*p == '\0')
  {
    *why = "not a whole number (decimal or 0x hex)";
    return false;
  }
  long long v = 0;
  for (; *p != '\0'; ++p)
  {
    int digit = -1;
    if (*p >= '0' && *p <= '9')
    {
      digit = *p - '0';
    }
    else if (hex && *p >= 'a' && *p <= 'f')
    {
      digit = *p - 'a' + 10;
    }
    else if (hex && *p >= 'A' && *p <= 'F')
    {
      digit = *p - 'A' + 10;
    }
    if (digit < 0)
    {
      *why = "not a whole number (decimal or 0x hex)";
      return false;
    }
    v = v * radix + digit;
    if (v > INT_MAX)
    {
      v = INT_MAX;  // too big in any case; the remaining digits are still checked
    }
  }
  if (v <= 0)
  {
    *why = "not above 0";
    return false;
  }
  if (v > INT_MAX - CAM_SYNC_MSG_QUE_NUM)
  {
    *why = "its keys would reach INT_MAX";
    return false;
  }
  if (v <= kFixedKeyHigh && v + CAM_SYNC_MSG_QUE_NUM - 1 >= kFixedKeyLow)
  {
    *why = "its keys would meet the rig's fixed keys 0x8BA4 to 0xFB43";
    return false;
  }
  *base = static_cast<int>(v);
  return true;
}

// The keys a program uses, given the value of RIG_TEST_QUEUE_KEY_BASE (null when unset): the fixed
// table without it; with a valid one, base + 0 to base + 7 written into table, and a line on
// standard output that says so; with an invalid one null, and a line on standard error that says
// why.
inline const int* choose_keys(const char* setting, int table[CAM_SYNC_MSG_QUE_NUM])
{
  if (!setting)
  {
    return CAM_SYNC_MSG_QUE_KRY;
  }
  int base = 0;
  const char* why = "";
  if (!parse_test_key_base(setting, &base, &why))
  {
    fprintf(stderr, "trigger queues: %s=\"%s\" refused, %s: no queue is opened\n", CAM_SYNC_TEST_KEY_BASE_ENV, setting,
            why);
    return nullptr;
  }
  for (int i = 0; i < CAM_SYNC_MSG_QUE_NUM; i++)
  {
    table[i] = base + i;
  }
  printf("trigger queues: test keys from %s=%s, not the rig's (0x%x to 0x%x)\n", CAM_SYNC_TEST_KEY_BASE_ENV, setting,
         static_cast<unsigned>(base), static_cast<unsigned>(base + CAM_SYNC_MSG_QUE_NUM - 1));
  fflush(stdout);
  return table;
}

// The program's keys: RIG_TEST_QUEUE_KEY_BASE is read once, at the first call (the first open).
inline const int* program_keys()
{
  static int table[CAM_SYNC_MSG_QUE_NUM];
  static const int* const keys = choose_keys(getenv(CAM_SYNC_TEST_KEY_BASE_ENV), table);
  return keys;
}

// Tests that open queues in their own process point this at a table of their own (and back to
// null at the end); null means the program's keys.
inline const int* que_keys = nullptr;

// The keys in use: null after a refused RIG_TEST_QUEUE_KEY_BASE.
inline const int* keys() { return que_keys ? que_keys : program_keys(); }
}  // namespace cam_sync_detail

// Opens (creating if needed, mode 0600) the queue of one camera. 1 on success.
inline int initCamSyncMsgQueByCamId(int CamId)
{
  if (CamId < 0 || CamId >= CAM_SYNC_MSG_QUE_NUM)
  {
    printf("error in initCamSyncMsgQueByCamId, invalid CamId = %d\n", CamId);
    return 0;
  }
  const int* keys = cam_sync_detail::keys();
  if (!keys)
  {
    return 0;  // the refused setting was said when the keys were chosen
  }
  int key = keys[CamId];
  msgQueId[CamId] = msgget(static_cast<key_t>(key), IPC_CREAT | 0600);
  if (msgQueId[CamId] < 0)
  {
    const int err = errno;
    fprintf(stderr, "initCamSyncMsgQueByCamId msgget failed with error: %d (%s), msgQueKey = %d\n", err, strerror(err),
            key);
    return 0;
  }
  printf(" initCamSyncMsgQueByCamId msgget success, CamId = %d, msgQueKey = %d, msgQueId = %d\n", CamId, key,
         msgQueId[CamId]);
  return 1;
}

// Opens the queues of cameras 0 to n - 1 (n from 1 to 8). 1 only if every queue opened.
inline int initCamSyncMsgQueAll(int n)
{
  if (n < 1 || n > CAM_SYNC_MSG_QUE_NUM)
  {
    printf("error in initAllCamSyncMsgQue, invalid Number = %d\n", n);
    return 0;
  }
  nMsgQue = n;
  int ok = 1;
  for (int i = 0; i < n; i++)
  {
    ok &= initCamSyncMsgQueByCamId(i);
  }
  return ok;
}

// Sends the record to one camera's queue without ever blocking. 1 when the kernel took it; 0 for a
// record with a zero time, an unopened queue or a full queue (silently) and other failures.
inline int sendCamSyncMsgQueById(int CamId, CAM_SYNC_MSG msg)
{
  if (CamId < 0 || CamId >= CAM_SYNC_MSG_QUE_NUM)
  {
    printf("error in sendCamSyncMsgQueById, invalid CamId = %d\n", CamId);
    return 0;
  }
  if (msg.systime == 0 || msg.gpstime == 0 || msgQueId[CamId] < 0)
  {
    return 0;
  }
  const int* keys = cam_sync_detail::keys();
  if (!keys)
  {
    return 0;
  }
  CAM_SYNC_MSG_QUE que;
  que.mtype = keys[CamId];
  que.sync_msg = msg;
  if (msgsnd(msgQueId[CamId], &que, CAM_SYNC_MSG_SIZE, IPC_NOWAIT) != 0)
  {
    if (errno != EAGAIN)
    {
      const int err = errno;
      printf("msgsnd failed with error: %d (%s), msgQueId = %d\n", err, strerror(err), msgQueId[CamId]);
    }
    return 0;
  }
  return 1;
}

// Sends the record to every queue opened by initCamSyncMsgQueAll. 0 at once for a record with a zero
// time; otherwise 1 only if every send succeeded (1 with no queue opened).
inline int sendCamSyncMsgQueAll(CAM_SYNC_MSG msg)
{
  if (msg.systime == 0 || msg.gpstime == 0)
  {
    return 0;
  }
  int ok = 1;
  for (int i = 0; i < nMsgQue; i++)
  {
    ok &= sendCamSyncMsgQueById(i, msg);
  }
  return ok;
}

// Waits for the next record on one camera's queue and copies it to *out, or prints it when out is
// null. 1 on success.
inline int rcvCamSyncMsgQue(int CamId, CAM_SYNC_MSG* out)
{
  if (CamId < 0 || CamId >= CAM_SYNC_MSG_QUE_NUM)
  {
    printf("error in rcvCamSyncMsgQue, invalid CamId = %d\n", CamId);
    return 0;
  }
  if (msgQueId[CamId] < 0)
  {
    printf("error in rcvCamSyncMsgQue, invalid msgQueId = %d\n", msgQueId[CamId]);
    return 0;
  }
  const int* keys = cam_sync_detail::keys();
  if (!keys)
  {
    return 0;
  }
  CAM_SYNC_MSG_QUE que;
  if (msgrcv(msgQueId[CamId], &que, CAM_SYNC_MSG_SIZE, keys[CamId], 0) < 0)
  {
    const int err = errno;
    fprintf(stderr, "msgrcv failed with errno: %d (%s)\xEF\xBC\x8CmsgQueId = %d\n", err, strerror(err),
            msgQueId[CamId]);
    return 0;
  }
  if (out)
  {
    *out = que.sync_msg;
  }
  else
  {
    printf("rcvCamSyncMsgQue %.6lf %09ld %.6lf %.6lf\n", timeget_gpssec(), static_cast<long>(que.sync_msg.seq),
           que.sync_msg.systime, que.sync_msg.gpstime);
  }
  return 1;
}

#endif  // COMMON_X_DEFINE_INTERNAL_H
