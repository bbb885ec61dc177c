#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stream_detail.h"

namespace
{
// The bit rates a path may ask for and the matching terminal speed codes.
const int br[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};
const speed_t bs[] = {B300, B600, B1200, B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400, B460800};
static_assert(sizeof(br) / sizeof(br[0]) == sizeof(bs) / sizeof(bs[0]), "one speed code per bit rate");

const char* const spaces = " \t\n\v\f\r";  // what ends a word read with "%s"
}  // namespace

int decodeserialpath(const char* path, char* dev, int* brate, int* bsize, char* parity, int* stopb, char* fctr,
                     char* msg)
{
  *fctr = '\0';
  const char* settings = strchr(path, ':');
  size_t devlen = settings ? static_cast<size_t>(settings - path) : strlen(path);
  if (!copytext(dev, path, devlen, SERIAL_DEVSIZE, "device path", msg))
  {
    return 0;
  }
  if (settings)
  {
    // Settings in order as far as the text matches; fctr is the first word after the fourth.
    int wordat = -1;
    if (sscanf(settings, ":%d:%d:%c:%d:%n", brate, bsize, parity, stopb, &wordat) == 4 && wordat >= 0)
    {
      const char* word = settings + wordat;
      word += strspn(word, spaces);
      if (!copytext(fctr, word, strcspn(word, spaces), SERIAL_FCTRSIZE, "flow control", msg))
      {
        return 0;
      }
    }
  }
  *parity = static_cast<char>(toupper(static_cast<unsigned char>(*parity)));
  return 1;
}

tcflag_t serialcflag(tcflag_t cflag, int bsize, char parity, int stopb, const char* fctr)
{
  // Clear what the path decides, so that flags left on by an earlier user do not change the framing.
  cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  cflag |= CREAD | CLOCAL;
  cflag |= bsize == 7 ? CS7 : CS8;
  if (parity == 'O')
  {
    cflag |= PARENB | PARODD;
  }
  else if (parity == 'E')
  {
    cflag |= PARENB;
  }
  if (stopb == 2)
  {
    cflag |= CSTOPB;
  }
  if (!strcmp(fctr, "rts"))
  {
    cflag |= CRTSCTS;
  }
  return cflag;
}

serial_t* openserial(const char* path, int mode, char* msg)
{
  int brate = 9600, bsize = 8, stopb = 1;
  char parity = 'N';
  char dev[SERIAL_DEVSIZE], fctr[SERIAL_FCTRSIZE];

  serial_t* serial = static_cast<serial_t*>(calloc(1, sizeof(serial_t)));
  if (!serial)
  {
    return nullptr;
  }
  if (!decodeserialpath(path, dev, &brate, &bsize, &parity, &stopb, fctr, msg))
  {
    free(serial);
    return nullptr;
  }
  size_t i = 0;
  while (i < sizeof(br) / sizeof(br[0]) && br[i] != brate)
  {
    ++i;
  }
  if (i == sizeof(br) / sizeof(br[0]))
  {
    snprintf(msg, STREAM_MSGSIZE, "bitrate error (%d)", brate);
    free(serial);
    return nullptr;
  }
  int rw = (mode & SERIAL_MODE_READ) && (mode & SERIAL_MODE_WRITE) ? O_RDWR
           : (mode & SERIAL_MODE_WRITE)                            ? O_WRONLY
                                                                   : O_RDONLY;
  if ((serial->dev = open(dev, rw | O_NOCTTY | O_NONBLOCK)) < 0)
  {
    const int err = errno;
    snprintf(msg, STREAM_MSGSIZE, "device open error (%d: %s)", err, strerror(err));
    free(serial);
    return nullptr;
  }
  serial->error = 0;

  // Raw, non-blocking port; the results of reading, applying and discarding are not looked at.
  struct termios ios;
  memset(&ios, 0, sizeof(ios));
  tcgetattr(serial->dev, &ios);
  ios.c_iflag = 0;
  ios.c_oflag = 0;
  ios.c_lflag = 0;
  ios.c_cc[VMIN] = 0;
  ios.c_cc[VTIME] = 0;
  cfsetospeed(&ios, bs[i]);
  cfsetispeed(&ios, bs[i]);
  ios.c_cflag = serialcflag(ios.c_cflag, bsize, parity, stopb, fctr);
  tcsetattr(serial->dev, TCSANOW, &ios);
  tcflush(serial->dev, TCIOFLUSH);
  return serial;
}

int readserial(serial_t* serial, unsigned char* buff, int n, char* /*msg*/)
{
  if (!serial || n < 0)
  {
    return 0;
  }
  ssize_t nr;
  do
  {
    nr = read(serial->dev, buff, static_cast<size_t>(n));
  } while (nr < 0 && errno == EINTR);  // interrupted by a signal: nothing was read, read again
  return nr < 0 ? 0 : static_cast<int>(nr);
}

void closeserial(serial_t* serial)
{
  if (!serial)
  {
    return;
  }
  close(serial->dev);
  free(serial);
}
