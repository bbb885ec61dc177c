// Pixel work of the camera SDK stand-in: the Bayer to RGB conversion, the sequence number blocks
// of the simulated frames and the pulse datagram.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_sdk/camera_sdk.h"
#include "camera_sdk_standin/standin_testing.h"
#include "standin_detail.h"

namespace
{
enum Colour
{
  RED = 0,
  GREEN = 1,
  BLUE = 2
};

// Colour of the filter at (x, y) for a layout: cell[(y & 1) * 2 + (x & 1)].
bool cell_of(int32_t layout, Colour cell[4])
{
  static const Colour kCells[4][4] = {
      {BLUE, GREEN, GREEN, RED},  // STANDIN_LAYOUT_BG
      {GREEN, BLUE, RED, GREEN},  // STANDIN_LAYOUT_GB
      {GREEN, RED, BLUE, GREEN},  // STANDIN_LAYOUT_GR
      {RED, GREEN, GREEN, BLUE},  // STANDIN_LAYOUT_RG
  };
  if (layout < STANDIN_LAYOUT_BG || layout > STANDIN_LAYOUT_RG)
  {
    return false;
  }
  memcpy(cell, kCells[layout - STANDIN_LAYOUT_BG], sizeof(kCells[0]));
  return true;
}

// Mirrors an index that lies one step outside 0..n-1 back inside, keeping its parity.
inline uint32_t mirror(int64_t i, uint32_t n)
{
  if (i < 0)
  {
    return static_cast<uint32_t>(-i);
  }
  if (i >= n)
  {
    return static_cast<uint32_t>(2 * (static_cast<int64_t>(n) - 1) - i);
  }
  return static_cast<uint32_t>(i);
}

// Bilinear value of every colour at (x, y): the pixel's own colour as it is, the others as the
// mean of the same-coloured pixels of the 3 x 3 neighbourhood (mirrored at the borders).
void pixel_at(const uint8_t* raw, uint32_t w, uint32_t h, const Colour cell[4], uint32_t x, uint32_t y, uint8_t* out)
{
  unsigned sum[3] = {0, 0, 0};
  unsigned n[3] = {0, 0, 0};
  const Colour own = cell[(y & 1) * 2 + (x & 1)];
  for (int dy = -1; dy <= 1; ++dy)
  {
    const uint32_t yy = mirror(static_cast<int64_t>(y) + dy, h);
    for (int dx = -1; dx <= 1; ++dx)
    {
      const uint32_t xx = mirror(static_cast<int64_t>(x) + dx, w);
      const Colour c = cell[(yy & 1) * 2 + (xx & 1)];
      if (c != own)
      {
        sum[c] += raw[static_cast<size_t>(yy) * w + xx];
        ++n[c];
      }
    }
  }
  for (int c = 0; c < 3; ++c)
  {
    out[c] = c == own ? raw[static_cast<size_t>(y) * w + x] : static_cast<uint8_t>((sum[c] + n[c] / 2) / n[c]);
  }
}

const uint8_t kMarkHigh = 240;
const uint8_t kMarkLow = 16;
const uint8_t kBitOne = 200;
const uint8_t kBitZero = 56;
}  // namespace

extern "C" int32_t DxRaw8toRGB24(const void* raw_in, void* rgb_out, uint32_t width, uint32_t height, int32_t method,
                                 int32_t layout, bool flip)
{
  Colour cell[4];
  if (raw_in == nullptr || rgb_out == nullptr || width < 2 || height < 2 || width > 65536 || height > 65536 ||
      method != STANDIN_CONVERT_BILINEAR || !cell_of(layout, cell))
  {
    return STANDIN_CONVERT_BAD_ARGUMENT;
  }
  if (camera_sdk_standin::convert_fails())
  {
    return STANDIN_CONVERT_FAILED;
  }
  const uint8_t* raw = static_cast<const uint8_t*>(raw_in);
  uint8_t* rgb = static_cast<uint8_t*>(rgb_out);
  const size_t w = width;
  for (uint32_t y = 0; y < height; ++y)
  {
    uint8_t* row = rgb + (flip ? height - 1 - y : y) * w * 3;
    pixel_at(raw, width, height, cell, 0, y, row);
    pixel_at(raw, width, height, cell, width - 1, y, row + (w - 1) * 3);
    if (y == 0 || y == height - 1)
    {
      for (uint32_t x = 1; x + 1 < width; ++x)
      {
        pixel_at(raw, width, height, cell, x, y, row + x * 3);
      }
      continue;
    }
    // Inside the borders every neighbour exists: the usual bilinear cases by the pixel's colour.
    const uint8_t* up = raw + (y - 1) * w;
    const uint8_t* mid = raw + y * w;
    const uint8_t* down = raw + (y + 1) * w;
    for (uint32_t x = 1; x + 1 < width; ++x)
    {
      uint8_t* o = row + x * 3;
      const Colour own = cell[(y & 1) * 2 + (x & 1)];
      if (own == GREEN)
      {
        const Colour side = cell[(y & 1) * 2 + ((x + 1) & 1)];
        const uint8_t across = static_cast<uint8_t>((mid[x - 1] + mid[x + 1] + 1) / 2);
        const uint8_t vertical = static_cast<uint8_t>((up[x] + down[x] + 1) / 2);
        o[GREEN] = mid[x];
        o[side] = across;
        o[side == RED ? BLUE : RED] = vertical;
      }
      else
      {
        o[own] = mid[x];
        o[GREEN] = static_cast<uint8_t>((up[x] + down[x] + mid[x - 1] + mid[x + 1] + 2) / 4);
        o[own == RED ? BLUE : RED] = static_cast<uint8_t>((up[x - 1] + up[x + 1] + down[x - 1] + down[x + 1] + 2) / 4);
      }
    }
  }
  return STANDIN_CONVERT_OK;
}

namespace camera_sdk_standin
{
namespace
{
// Top-left corner of block i, or false when the image has no room for it.
bool block_at(uint32_t i, uint32_t width, uint32_t height, uint32_t* x, uint32_t* y)
{
  const uint32_t per_row = width / STANDIN_SEQ_BLOCK;
  if (per_row == 0)
  {
    return false;
  }
  *x = (i % per_row) * STANDIN_SEQ_BLOCK;
  *y = (i / per_row) * STANDIN_SEQ_BLOCK;
  return *y + STANDIN_SEQ_BLOCK <= height;
}
}  // namespace

void paint_frame(uint8_t* raw, uint32_t width, uint32_t height, uint32_t seq)
{
  // A soft vertical gradient, so that the frame is not flat.
  for (uint32_t y = 0; y < height; ++y)
  {
    memset(raw + static_cast<size_t>(y) * width, 64 + static_cast<int>((y * 128) / height), width);
  }
  uint32_t x0 = 0;
  uint32_t y0 = 0;
  if (!block_at(STANDIN_SEQ_BLOCKS - 1, width, height, &x0, &y0))
  {
    return;
  }
  for (uint32_t i = 0; i < STANDIN_SEQ_BLOCKS; ++i)
  {
    uint8_t level = kMarkHigh;
    if (i == 1)
    {
      level = kMarkLow;
    }
    else if (i >= 2)
    {
      level = (seq >> (31 - (i - 2))) & 1u ? kBitOne : kBitZero;
    }
    block_at(i, width, height, &x0, &y0);
    for (uint32_t y = y0; y < y0 + STANDIN_SEQ_BLOCK; ++y)
    {
      memset(raw + static_cast<size_t>(y) * width + x0, level, STANDIN_SEQ_BLOCK);
    }
  }
}
}  // namespace camera_sdk_standin

extern "C" int standin_decode_seq(const uint8_t* rgb, uint32_t width, uint32_t height, uint32_t step, uint32_t* seq)
{
  using camera_sdk_standin::block_at;
  uint32_t x = 0;
  uint32_t y = 0;
  if (rgb == nullptr || seq == nullptr || static_cast<uint64_t>(step) < 3ull * width ||
      !block_at(STANDIN_SEQ_BLOCKS - 1, width, height, &x, &y))
  {
    return 0;
  }
  // The centre of a block is far enough from its edges to keep the block's own level.
  auto level = [&](uint32_t i)
  {
    block_at(i, width, height, &x, &y);
    const uint8_t* p = rgb + static_cast<size_t>(y + STANDIN_SEQ_BLOCK / 2) * step + (x + STANDIN_SEQ_BLOCK / 2) * 3;
    return (p[0] + p[1] + p[2]) / 3;
  };
  if (level(0) < (kMarkHigh + kBitOne) / 2 || level(1) > (kMarkLow + kBitZero) / 2)
  {
    return 0;
  }
  uint32_t value = 0;
  for (uint32_t i = 2; i < STANDIN_SEQ_BLOCKS; ++i)
  {
    value = (value << 1) | (level(i) >= (kBitOne + kBitZero) / 2 ? 1u : 0u);
  }
  *seq = value;
  return 1;
}

extern "C" size_t standin_format_pulse(char* buf, size_t size, int64_t seq)
{
  if (buf == nullptr || size == 0)
  {
    return 0;
  }
  const int n = snprintf(buf, size, "$PULSE,%" PRId64 "\r\n", seq);
  if (n < 0 || static_cast<size_t>(n) >= size)
  {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n);
}

extern "C" int standin_parse_pulse(const char* data, size_t len, int64_t* seq)
{
  static const char kHead[] = "$PULSE,";
  const size_t head = sizeof(kHead) - 1;
  // Sequence digits plus the line end: a pulse is short.
  char text[40];
  if (data == nullptr || seq == nullptr || len <= head + 2 || len >= sizeof(text) || memcmp(data, kHead, head) != 0 ||
      data[len - 2] != '\r' || data[len - 1] != '\n')
  {
    return 0;
  }
  const size_t digits = len - head - 2;
  memcpy(text, data + head, digits);
  text[digits] = '\0';
  for (size_t i = 0; i < digits; ++i)
  {
    if (!(text[i] >= '0' && text[i] <= '9') && !(i == 0 && text[i] == '-' && digits > 1))
    {
      return 0;
    }
  }
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || end != text + digits)
  {
    return 0;
  }
  *seq = v;
  return 1;
}
