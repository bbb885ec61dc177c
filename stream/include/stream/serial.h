// Serial port stream: opens a serial device with the bit rate and framing written in its path,
// in raw, non-blocking mode, and reads whatever bytes have arrived.
//
// Serial path: device[:brate[:bsize[:parity[:stopb[:fctr]]]]], read with the pattern
// ":%d:%d:%c:%d:%s" from the first colon on; a setting that is missing or does not match ends
// the reading and keeps its default and the later ones theirs. Defaults 9600, 8, N, 1, no flow
// control. brate is one of 300 600 1200 2400 4800 9600 19200 38400 57600 115200 230400 460800;
// bsize 7 gives seven data bits, any other eight; parity O or E (either case), anything else
// none; stopb 2 gives two stop bits, any other one; fctr "rts" turns on RTS/CTS flow control.
// The device path holds at most 127 characters and fctr at most 63; a longer one is refused.
//
// The framing of the port is exactly what the path says: flags left on the device by an earlier
// user (parity, two stop bits, a character size, flow control) are cleared first.
//
// Failures are reported as a text written into msg, a buffer of at least 272 characters supplied
// by the caller (the callers pass 4096).
#ifndef STREAM_SERIAL_H
#define STREAM_SERIAL_H

constexpr int SERIAL_MODE_READ = 1;   // mode bit: open for reading
constexpr int SERIAL_MODE_WRITE = 2;  // mode bit: open for writing

// The port record, allocated by openserial and released by closeserial.
struct serial_t
{
  int dev;    // descriptor of the opened device
  int error;  // error state of the port: 0 at open; no operation sets or reads it
};

// Opens and sets up the device of path; mode is SERIAL_MODE_READ and/or SERIAL_MODE_WRITE
// (neither: read only). Returns the new record, or null with "bitrate error (%d)", "device open
// error (%d: %s)" (the error number and its text) or a "... too long" text in msg; null without a
// text when memory runs out.
serial_t* openserial(const char* path, int mode, char* msg);

// Reads at most n bytes into buff without waiting. Returns the count read, or 0 when nothing is
// waiting, the read fails, serial is null or n is below 0. msg is neither read nor written.
int readserial(serial_t* serial, unsigned char* buff, int n, char* msg);

// Closes the device and releases the record; null is ignored.
void closeserial(serial_t* serial);

#endif  // STREAM_SERIAL_H
