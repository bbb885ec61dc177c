#include "sync_board/wireport.h"

#include <common/serial_capture.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using wireport::format_wireport_chunk;
using wireport::handle_wireport_chunk;

TEST(WireportChunk, PrefixesTheTextUpToItsFirstNul)
{
  struct Case
  {
    double t;
    std::string chunk;
    std::string want;
  };
  const Case cases[] = {
      {1600000000.25, "$MCSST,2123,44800.250000,board=1,imu=0,cam=0\r\n",
       "[1600000000.250] $MCSST,2123,44800.250000,board=1,imu=0,cam=0\r\n"},
      {1700000000.0004, "half a li", "[1700000000.000] half a li"},
      {1700000000.9996, std::string("abc\0def", 7), "[1700000001.000] abc"},
      {12.5, std::string("\0tail", 5), "[12.500] "},
      {0, "x", "[0.000] x"},
  };
  for (const Case& c : cases)
  {
    // The chunk alone on the heap, without a terminating NUL: AddressSanitizer sees a read past it.
    std::vector<unsigned char> chunk(c.chunk.begin(), c.chunk.end());
    EXPECT_EQ(format_wireport_chunk(c.t, chunk.data(), static_cast<int>(chunk.size())), c.want);
  }
}

// A read that fills the whole buffer leaves no room for a NUL: the chunk is taken by its length.
TEST(WireportChunk, AFullReadBufferIsTakenByItsLength)
{
  std::vector<unsigned char> full(SERIAL_READ_BUFFER_SIZE);
  for (size_t i = 0; i < full.size(); i++)
  {
    full[i] = static_cast<unsigned char>('a' + i % 26);
  }
  const std::string out = format_wireport_chunk(1.0, full.data(), static_cast<int>(full.size()));
  EXPECT_EQ(out, "[1.000] " + std::string(full.begin(), full.end()));
}

TEST(WireportChunk, HandleWritesTheChunkWithTheClockTime)
{
  char path[] = "/tmp/wireport_chunk.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  const unsigned char a[] = {'o', 'k', '\n'};
  const unsigned char b[] = {'n', 'o', 0, 'x'};
  handle_wireport_chunk(f, a, 3);
  handle_wireport_chunk(f, b, 4);
  handle_wireport_chunk(nullptr, a, 3);  // no log: nothing happens
  // Flushed after every chunk: the file holds both before it is closed.
  FILE* r = fopen(path, "r");
  char got[128] = "";
  const size_t n = fread(got, 1, sizeof(got) - 1, r);
  fclose(r);
  fclose(f);
  unlink(path);
  double t1 = 0, t2 = 0;
  char text1[8] = "", text2[8] = "";
  ASSERT_EQ(sscanf(got, "[%lf] %2s\n[%lf] %2s", &t1, text1, &t2, text2), 4) << got;
  EXPECT_STREQ(text1, "ok");
  EXPECT_STREQ(text2, "no");
  EXPECT_GT(t1, 1.5e9);
  EXPECT_LE(t1, t2);
  EXPECT_EQ(std::string(got, n).find('x'), std::string::npos);
}
