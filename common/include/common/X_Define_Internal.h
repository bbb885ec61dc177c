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
#ifndef COMMON_X_DEFINE_INTERNAL_H
#define COMMON_X_DEFINE_INTERNAL_H

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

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

namespace cam_sync_detail
{
// The keys in use. Tests point this at a table of their own so that they never touch the queues of
// a rig running on the same machine; programs always use CAM_SYNC_MSG_QUE_KRY.
inline const int* que_keys = CAM_SYNC_MSG_QUE_KRY;
}  // namespace cam_sync_detail

// Opens (creating if needed, mode 0600) the queue of one camera. 1 on success.
inline int initCamSyncMsgQueByCamId(int CamId)
{
  if (CamId < 0 || CamId >= CAM_SYNC_MSG_QUE_NUM)
  {
    printf("error in initCamSyncMsgQueByCamId, invalid CamId = %d\n", CamId);
    return 0;
  }
  int key = cam_sync_detail::que_keys[CamId];
  msgQueId[CamId] = msgget(static_cast<key_t>(key), IPC_CREAT | 0600);
  if (msgQueId[CamId] < 0)
  {
    fprintf(stderr, "initCamSyncMsgQueByCamId msgget failed with error: %d, msgQueKey = %d\n", errno, key);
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
  CAM_SYNC_MSG_QUE que;
  que.mtype = cam_sync_detail::que_keys[CamId];
  que.sync_msg = msg;
  if (msgsnd(msgQueId[CamId], &que, CAM_SYNC_MSG_SIZE, IPC_NOWAIT) != 0)
  {
    if (errno != EAGAIN)
    {
      printf("msgsnd failed with error: %d, msgQueId = %d\n", errno, msgQueId[CamId]);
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
  CAM_SYNC_MSG_QUE que;
  if (msgrcv(msgQueId[CamId], &que, CAM_SYNC_MSG_SIZE, cam_sync_detail::que_keys[CamId], 0) < 0)
  {
    fprintf(stderr, "msgrcv failed with errno: %d\xEF\xBC\x8CmsgQueId = %d\n", errno, msgQueId[CamId]);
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
