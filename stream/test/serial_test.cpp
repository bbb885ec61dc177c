#include "stream/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <test_harness/ros_graph.h>
#include <test_harness/temp_dir.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stream_detail.h"

namespace
{
using common_testing::open_descriptors;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct SerialCloser
{
  void operator()(serial_t* s) const { closeserial(s); }
};
using SerialPtr = std::unique_ptr<serial_t, SerialCloser>;

// A pseudo-terminal standing in for a serial device: the test writes on the master side, the
// module opens the slave by its path. The slave stays open here so the pair lives as long as
// the test.
class Pty : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    char name[128];
    ASSERT_EQ(ttyname_r(slave_, name, sizeof(name)), 0);
    dev_ = name;
  }
  void TearDown() override
  {
    close(master_);
    close(slave_);
  }

  // Leaves the device as an earlier user might have: odd parity, two stop bits, RTS/CTS flow
  // control, modem lines honoured, canonical input with CR translation.
  void leaveOtherFlags()
  {
    struct termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    t.c_cflag |= PARENB | PARODD | CSTOPB | CRTSCTS;
    t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    cfsetspeed(&t, B1200);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
  }

  int master_ = -1, slave_ = -1;
  std::string dev_;
};
}  // namespace

// Settings are read in order as far as the text matches; what is missing or does not match keeps
// its default, and so does everything after it.
TEST(SerialPath, ReadsTheSettingsInOrder)
{
  struct Case
  {
    const char* path;
    const char* dev;
    int brate, bsize;
    char parity;
    int stopb;
    const char* fctr;
  } cases[] = {
      {"/dev/ttyS0", "/dev/ttyS0", 9600, 8, 'N', 1, ""},
      {"/dev/ttyS0:115200:8:N:1", "/dev/ttyS0", 115200, 8, 'N', 1, ""},
      {"/dev/ttyS0:57600:7:e:2:rts", "/dev/ttyS0", 57600, 7, 'E', 2, "rts"},
      {"/dev/ttyS0:460800", "/dev/ttyS0", 460800, 8, 'N', 1, ""},
      {"/dev/ttyS0:abc", "/dev/ttyS0", 9600, 8, 'N', 1, ""},
      {"/dev/ttyS0:19200:x:O:2", "/dev/ttyS0", 19200, 8, 'N', 1, ""},
      {"/dev/ttyS0:4800:7:o", "/dev/ttyS0", 4800, 7, 'O', 1, ""},
      {"/dev/ttyS0:9600:8:N:1: rts more", "/dev/ttyS0", 9600, 8, 'N', 1, "rts"},
      {"/dev/ttyS0:9601", "/dev/ttyS0", 9601, 8, 'N', 1, ""},
      {":9600", "", 9600, 8, 'N', 1, ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.path);
    int brate = 9600, bsize = 8, stopb = 1;
    char parity = 'N';
    std::unique_ptr<char[]> dev(new char[SERIAL_DEVSIZE]), fctr(new char[SERIAL_FCTRSIZE]);
    char msg[STREAM_MSGSIZE] = "";
    ASSERT_EQ(decodeserialpath(c.path, dev.get(), &brate, &bsize, &parity, &stopb, fctr.get(), msg), 1);
    EXPECT_STREQ(dev.get(), c.dev);
    EXPECT_EQ(brate, c.brate);
    EXPECT_EQ(bsize, c.bsize);
    EXPECT_EQ(parity, c.parity);
    EXPECT_EQ(stopb, c.stopb);
    EXPECT_STREQ(fctr.get(), c.fctr);
    EXPECT_STREQ(msg, "");
  }
}

// The device path holds 127 characters and fctr 63; longer ones are refused, and the buffers
// are exactly that large so a write past them is caught.
TEST(SerialPath, RefusesOverLongDeviceAndFlowControl)
{
  struct Case
  {
    std::string path;
    int result;
    const char* msg;
  } cases[] = {
      {"/" + std::string(126, 'd'), 1, ""},
      {"/" + std::string(127, 'd'), 0, "device path too long (more than 127 characters)"},
      {"/" + std::string(127, 'd') + ":9600", 0, "device path too long (more than 127 characters)"},
      {"/dev/x:9600:8:N:1:" + std::string(63, 'r'), 1, ""},
      {"/dev/x:9600:8:N:1:" + std::string(64, 'r'), 0, "flow control too long (more than 63 characters)"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.path.size());
    int brate = 9600, bsize = 8, stopb = 1;
    char parity = 'N';
    std::unique_ptr<char[]> dev(new char[SERIAL_DEVSIZE]), fctr(new char[SERIAL_FCTRSIZE]);
    char msg[STREAM_MSGSIZE] = "";
    EXPECT_EQ(decodeserialpath(c.path.c_str(), dev.get(), &brate, &bsize, &parity, &stopb, fctr.get(), msg), c.result);
    EXPECT_STREQ(msg, c.msg);
  }
  char msg[4096] = "";
  EXPECT_EQ(openserial(("/" + std::string(300, 'd')).c_str(), 3, msg), nullptr);
  EXPECT_STREQ(msg, "device path too long (more than 127 characters)");
}

// The framing is exactly what the path asks, whatever flags the device held before; other
// control flags (here HUPCL) are kept.
TEST(SerialFraming, ClearsWhatThePathDoesNotAsk)
{
  const tcflag_t dirty = CS8 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
  struct Case
  {
    const char* name;
    tcflag_t before;
    int bsize;
    char parity;
    int stopb;
    const char* fctr;
    tcflag_t after;  // besides CREAD | CLOCAL
  } cases[] = {
      {"defaults on a clean port", 0, 8, 'N', 1, "", CS8},
      {"defaults on a port left framed otherwise", dirty, 8, 'N', 1, "", CS8 | HUPCL},
      {"seven bits on a port left at eight", CS8, 7, 'N', 1, "", CS7},
      {"even parity on a port left at odd", CS8 | PARENB | PARODD, 8, 'E', 1, "", CS8 | PARENB},
      {"odd parity", 0, 8, 'O', 1, "", CS8 | PARENB | PARODD},
      {"57600:7:e:2:rts on a port left otherwise", dirty, 7, 'E', 2, "rts", CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL},
      {"stop bits other than 2 are one", CSTOPB, 8, 'N', 3, "", CS8},
      {"flow control only for rts", CRTSCTS, 8, 'N', 1, "RTS", CS8},
      {"character sizes other than 7 are eight", CS7, 5, 'N', 1, "", CS8},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialcflag(c.before, c.bsize, c.parity, c.stopb, c.fctr), c.after | CREAD | CLOCAL);
  }
}

// The port that openserial sets up, as the terminal driver reports it. A pseudo-terminal keeps
// the speed, stop bits, odd parity, flow control and modem-line flags it is given; it always
// reports eight bits without parity, so character size and parity enable are shown above.
TEST_F(Pty, SettingsFromThePathReachThePort)
{
  struct Case
  {
    const char* settings;
    speed_t speed;
    bool cstopb, crtscts;
  } cases[] = {
      {"", B9600, false, false},
      {":115200:8:N:1", B115200, false, false},
      {":57600:7:e:2:rts", B57600, true, true},
      {":460800", B460800, false, false},
      {":abc", B9600, false, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.settings);
    leaveOtherFlags();
    char msg[4096] = "";
    SerialPtr port(openserial((dev_ + c.settings).c_str(), SERIAL_MODE_READ | SERIAL_MODE_WRITE, msg));
    ASSERT_TRUE(port) << msg;
    EXPECT_STREQ(msg, "");
    EXPECT_EQ(port->error, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(port->dev, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ(t.c_cflag & PARODD, 0u);  // left on by the earlier user, asked by no path here
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_NE(fcntl(port->dev, F_GETFL) & O_NONBLOCK, 0);
  }
  leaveOtherFlags();
  char msg[4096] = "";
  SerialPtr odd(openserial((dev_ + ":9600:8:O:1").c_str(), 3, msg));
  ASSERT_TRUE(odd) << msg;
  struct termios t;
  ASSERT_EQ(tcgetattr(odd->dev, &t), 0);
  EXPECT_NE(t.c_cflag & PARODD, 0u);
  EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
}

TEST_F(Pty, ModeBitsChooseTheAccessMode)
{
  struct Case
  {
    int mode, access;
  } cases[] = {{0, O_RDONLY},
               {SERIAL_MODE_READ, O_RDONLY},
               {SERIAL_MODE_WRITE, O_WRONLY},
               {SERIAL_MODE_READ | SERIAL_MODE_WRITE, O_RDWR}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.mode);
    char msg[4096] = "";
    SerialPtr port(openserial(dev_.c_str(), c.mode, msg));
    ASSERT_TRUE(port) << msg;
    EXPECT_EQ(fcntl(port->dev, F_GETFL) & O_ACCMODE, c.access);
  }
}

// Failed opens leave nothing allocated and no descriptor open.
TEST_F(Pty, OpenFailures)
{
  const common_testing::TempDir dir("serial_test");
  struct Case
  {
    std::string path;
    const char* msg;
  } cases[] = {
      {dev_ + ":9601", "bitrate error (9601)"},
      {dev_ + ":250000:8:N:1", "bitrate error (250000)"},
      {dir.path() + "/missing:9600", "device open error (2: No such file or directory)"},
      {":9600", "device open error (2: No such file or directory)"},
  };
  const int fds = open_descriptors();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.path);
    char msg[4096] = "";
    EXPECT_EQ(openserial(c.path.c_str(), 3, msg), nullptr);
    EXPECT_STREQ(msg, c.msg);
    EXPECT_EQ(open_descriptors(), fds);
  }
}

TEST_F(Pty, ReadWithNothingPendingReturnsZeroAtOnce)
{
  char msg[4096] = "";
  SerialPtr port(openserial(dev_.c_str(), 3, msg));
  ASSERT_TRUE(port) << msg;
  unsigned char buff[4096];
  Clock::time_point start = Clock::now();
  EXPECT_EQ(readserial(port.get(), buff, sizeof(buff), msg), 0);
  EXPECT_EQ(readserial(port.get(), buff, sizeof(buff), msg), 0);
  EXPECT_LT(Clock::now() - start, 5s);  // generous: a blocking read would never return
  EXPECT_EQ(readserial(nullptr, buff, sizeof(buff), msg), 0);
  closeserial(nullptr);
}

// Every byte value written on the far side arrives unchanged: no CR/NL translation, no echo, no
// special characters. The read buffer is smaller than what is waiting, and exactly its size.
TEST_F(Pty, BytesArriveUnchanged)
{
  char msg[4096] = "";
  SerialPtr port(openserial((dev_ + ":115200:8:N:1").c_str(), 3, msg));
  ASSERT_TRUE(port) << msg;
  std::vector<unsigned char> sent;
  for (int round = 0; round < 4; ++round)
  {
    for (int b = 0; b < 256; ++b)
    {
      sent.push_back(static_cast<unsigned char>(b));
    }
  }
  ASSERT_EQ(write(master_, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

  std::vector<unsigned char> got;
  std::unique_ptr<unsigned char[]> buff(new unsigned char[100]);
  for (Clock::time_point end = Clock::now() + 20s; got.size() < sent.size() && Clock::now() < end;)
  {
    int n = readserial(port.get(), buff.get(), 100, msg);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 100);
    got.insert(got.end(), buff.get(), buff.get() + n);
    if (n == 0)
    {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(got, sent);
  // Nothing was echoed back to the far side.
  unsigned char echo[16];
  int flags = fcntl(master_, F_GETFL);
  fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  EXPECT_EQ(read(master_, echo, sizeof(echo)), -1);
}
