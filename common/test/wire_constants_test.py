#!/usr/bin/python3
"""board_wire's Python module wire_constants against the C++ headers it copies: every constant of
the module has the value its header gives, read from the header's text."""
import os
import re
import unittest

import wire_constants as w

BOARD_WIRE_INCLUDE = os.environ["BOARD_WIRE_INCLUDE"]
COMMON_INCLUDE = os.environ["COMMON_INCLUDE"]

# constexpr [inline] <type> NAME[ [N] ] = value; (a number, a name, a string or a { list }).
_CONSTEXPR = re.compile(r"constexpr\s+[\w\s*]*?\b(\w+)\s*(\[[^\]]*\])?\s*=\s*(\{[^}]*\}|\"[^\"]*\"|[^;{]+);")


def header_constants(path):
    """{name: value} of the constexpr constants of a header: a whole number, a string, or a tuple
    of whole numbers, names of earlier constants resolved."""
    with open(path) as f:
        text = re.sub(r"//[^\n]*", "", f.read())
    found = {}

    def number(token):
        token = token.strip()
        return found[token] if token in found else int(token, 0)

    for name, _, value in _CONSTEXPR.findall(text):
        value = value.strip()
        if value.startswith("{"):
            found[name] = tuple(number(v) for v in value[1:-1].split(",") if v.strip())
        elif value.startswith('"'):
            found[name] = value[1:-1]
        else:
            found[name] = number(value)
    return found


# (header, module name, the header's name): a name of None is the module's own.
CONSTANTS = [
    ("board_wire/mcs_cmd.h", "MCS_CMD_LEN", None),
    ("board_wire/mcs_cmd.h", "MCS_START", None),
    ("board_wire/mcs_cmd.h", "MCS_STOP", None),
    ("board_wire/mcs_cmd.h", "CAM_START", None),
    ("board_wire/mcs_cmd.h", "CAM_STOP", None),
    ("board_wire/mcs_cmd.h", "IMU_START", None),
    ("board_wire/mcs_cmd.h", "IMU_STOP", None),
    ("board_wire/time_tag.h", "TIME_TAG_LEN", None),
    ("board_wire/time_tag.h", "TIME_TAG_SEQ_POS", None),
    ("board_wire/time_tag.h", "TIME_TAG_WEEK_POS", None),
    ("board_wire/time_tag.h", "TIME_TAG_SOW_POS", None),
    ("board_wire/time_tag.h", "TIME_TAG_USEC_POS", None),
    ("common/X_Define_Internal.h", "CAM_SYNC_MSG_QUE_NUM", None),
    ("common/X_Define_Internal.h", "CAM_SYNC_MSG_QUE_KRY", None),
    ("common/X_Define_Internal.h", "CAM_SYNC_MSG_SIZE", None),
    ("common/X_Define_Internal.h", "CAM_SYNC_TEST_KEY_BASE_ENV", None),
    ("common/testing/test_queues.h", "TEST_QUEUES_FIRST_BASE", "kFirstBase"),
    ("common/testing/test_queues.h", "TEST_QUEUES_PID_BITS", "kPidBits"),
]


def header_path(header):
    root = BOARD_WIRE_INCLUDE if header.startswith("board_wire/") else COMMON_INCLUDE
    return os.path.join(root, header)


class WireConstantsTest(unittest.TestCase):
    def test_every_constant_is_its_headers(self):
        headers = {h: header_constants(header_path(h)) for h in {c[0] for c in CONSTANTS}}
        for header, name, theirs in CONSTANTS:
            with self.subTest(name=name):
                mine = getattr(w, name)
                expected = headers[header][theirs or name]
                if isinstance(mine, bytes):
                    mine = tuple(mine)
                self.assertEqual(mine, expected, "%s differs from %s" % (name, header))

    def test_every_upper_case_name_of_the_module_is_compared(self):
        # A constant added to the module without a row above would go unchecked. The pattern and
        # the mark are derived from the checked slots (the next test).
        derived = {"TIME_TAG", "TIME_TAG_MARK"}
        names = {n for n in dir(w) if n.isupper()} - derived
        self.assertEqual(names, {c[1] for c in CONSTANTS})

    def test_time_tag_pattern_reads_a_header_as_the_board_writes_it(self):
        # "$MCS," before the sequence number's slot; each number right-aligned in its slot, a comma
        # after each. The pattern takes the slots' widths from the checked positions.
        self.assertEqual(len(w.TIME_TAG_MARK), w.TIME_TAG_SEQ_POS)
        header = b"$MCS,%9d,%6d,%6d,%6d," % (123456789, 2345, 604799, 5)
        self.assertEqual(len(header), w.TIME_TAG_LEN)
        m = w.TIME_TAG.match(header + b"\0" * 10)
        self.assertIsNotNone(m)
        self.assertEqual([int(g) for g in m.groups()], [123456789, 2345, 604799, 5])
        self.assertEqual([m.start(i) for i in range(1, 5)],
                         [w.TIME_TAG_SEQ_POS, w.TIME_TAG_WEEK_POS, w.TIME_TAG_SOW_POS, w.TIME_TAG_USEC_POS])
        self.assertIsNone(w.TIME_TAG.match(b"$MCS,%9d,%6d," % (1, 2)))  # cut off


if __name__ == "__main__":
    unittest.main()
