"""The rig's wire and key constants for its Python code, each written here once.

Copies of the C++ headers, no ROS: the board's command frames and its time-tag header
(board_wire/mcs_cmd.h, board_wire/time_tag.h) and the camera trigger queues' keys and record
(common/X_Define_Internal.h, common/testing/test_queues.h). The names are the headers' own.
common's test wire_constants_test reads those headers and fails on any constant that differs.

The main job (rig_bringup/scripts) and the test harness both import it; it lives in board_wire,
the package that depends on nothing, so that the test harness can use it too.
"""

import re

# --- board_wire/mcs_cmd.h: the six command frames, 6 bytes each ---
MCS_CMD_LEN = 6
MCS_START = bytes([0x24, 0x02, 0x01, 0x00, 0x84, 0xAA])
MCS_STOP = bytes([0x24, 0x02, 0x02, 0x00, 0x74, 0xAA])
CAM_START = bytes([0x24, 0x03, 0x01, 0x00, 0x44, 0xFB])
CAM_STOP = bytes([0x24, 0x03, 0x02, 0x00, 0xB4, 0xFB])
IMU_START = bytes([0x24, 0x04, 0x01, 0x00, 0x85, 0x4A])
IMU_STOP = bytes([0x24, 0x04, 0x02, 0x00, 0x75, 0x4A])

# --- board_wire/time_tag.h: the time-tag header of IMU and camera trigger datagrams ---
TIME_TAG_LEN = 36
TIME_TAG_SEQ_POS = 5
TIME_TAG_WEEK_POS = 15
TIME_TAG_SOW_POS = 22
TIME_TAG_USEC_POS = 29
# The board's first five bytes (the receivers do not examine them), before the sequence number.
TIME_TAG_MARK = b"$MCS,"


def _slot(start, end):
    """A number's slot, right-aligned in spaces, up to the comma that ends it at end - 1."""
    return rb"([ 0-9]{%d})," % (end - 1 - start)


# A datagram's time tag as the listeners log it: sequence number, GPS week, second of week and
# microseconds, each the group of its slot.
TIME_TAG = re.compile(re.escape(TIME_TAG_MARK) + _slot(TIME_TAG_SEQ_POS, TIME_TAG_WEEK_POS) +
                      _slot(TIME_TAG_WEEK_POS, TIME_TAG_SOW_POS) + _slot(TIME_TAG_SOW_POS, TIME_TAG_USEC_POS) +
                      _slot(TIME_TAG_USEC_POS, TIME_TAG_LEN))

# --- common/X_Define_Internal.h: the camera trigger queues ---
CAM_SYNC_MSG_QUE_NUM = 8  # cameras 0 to 7
CAM_SYNC_MSG_QUE_KRY = (0xBBC7, 0xABE6, 0x9B85, 0x8BA4, 0xFB43, 0xEB62, 0xDB01, 0xCB20)  # by camera id
CAM_SYNC_MSG_SIZE = 24  # a record: seq (int64), systime, gpstime (double), in the machine's byte order
CAM_SYNC_TEST_KEY_BASE_ENV = "RIG_TEST_QUEUE_KEY_BASE"  # gives a program test keys instead

# --- common/testing/test_queues.h: a test's own keys, base 0x52000000 + 8 x PID ---
TEST_QUEUES_FIRST_BASE = 0x52000000  # test_queues_detail::kFirstBase
TEST_QUEUES_PID_BITS = 22  # test_queues_detail::kPidBits
