"""Camera trigger queues of a test's own.

The programs' trigger queues (System V message queues) have fixed keys that every process of the
machine shares: a rig running on it, and every other test that starts shutter_clock or a camera
node. A test gives the programs it starts keys of its own through the environment variable
RIG_TEST_QUEUE_KEY_BASE (common/X_Define_Internal.h): TestQueues picks a base from the test's PID,
so no two running tests have the same, and removes those queues when it is made (a dead test of
the same PID may have left them) and on remove()::

    queues = TestQueues()
    self.addCleanup(queues.remove)
    node = self.graph.start([SHUTTER_CLOCK, ...], queues.env)

The base is 0x52000000 + 8 x PID: PIDs are below 2^22, so every base lies from 0x52000000 to
0x53FFFFF8, far from the fixed keys. common/testing/test_queues.h (package common) computes the same.
"""

import ctypes
import os
import struct

import wire_constants as _wire  # the keys' constants, board_wire's copy of the C++ headers

ENV = _wire.CAM_SYNC_TEST_KEY_BASE_ENV
CAMERAS = _wire.CAM_SYNC_MSG_QUE_NUM
RECORD_SIZE = _wire.CAM_SYNC_MSG_SIZE  # seq (int64), systime, gpstime (double), in the machine's byte order
_FIRST_BASE = _wire.TEST_QUEUES_FIRST_BASE
_PID_BITS = _wire.TEST_QUEUES_PID_BITS
_IPC_RMID = 0
_IPC_NOWAIT = 0o4000

_libc = ctypes.CDLL(None, use_errno=True)
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
_libc.msgrcv.restype = ctypes.c_ssize_t
_libc.msgctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]


def key_base(pid):
    """The base of the test keys of process pid."""
    return _FIRST_BASE + (pid & ((1 << _PID_BITS) - 1)) * CAMERAS


class TestQueues:
    __test__ = False  # not a test case

    def __init__(self):
        self.base = key_base(os.getpid())
        self.keys = [self.base + i for i in range(CAMERAS)]
        self.setting = "0x%x" % self.base
        self.env = {ENV: self.setting}  # for RosGraph.start's extra_env
        self.remove()

    def exists(self, camera):
        """True when the camera's queue exists."""
        return _libc.msgget(self.keys[camera], 0) >= 0

    def drain(self, camera):
        """The records (seq, systime, gpstime) waiting in the camera's queue, taken without waiting."""
        qid = _libc.msgget(self.keys[camera], 0)
        buf = ctypes.create_string_buffer(8 + RECORD_SIZE)
        records = []
        while qid >= 0 and _libc.msgrcv(qid, buf, RECORD_SIZE, 0, _IPC_NOWAIT) == RECORD_SIZE:
            records.append(struct.unpack("=qdd", buf.raw[8:8 + RECORD_SIZE]))
        return records

    def remove(self):
        """Removes the queues that exist."""
        for key in self.keys:
            qid = _libc.msgget(key, 0)
            if qid >= 0:
                _libc.msgctl(qid, _IPC_RMID, None)
