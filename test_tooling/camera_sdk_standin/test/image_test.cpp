// The pure pixel work of the stand-in: Bayer conversion, the sequence number blocks, the pulse
// datagram and the configuration text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera_sdk/camera_sdk.h"
#include "camera_sdk_standin/standin_testing.h"
#include "standin_detail.h"

namespace
{
// A raw frame of a flat colour scene: every red site r, green g, blue b, for the given layout.
std::vector<uint8_t> flat_scene(int layout, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b)
{
  // Colour of the top-left site and of its right neighbour in the first row.
  const char* cells[] = {"BGGR", "GBRG", "GRBG", "RGGB"};
  const char* cell = cells[layout - STANDIN_LAYOUT_BG];
  std::vector<uint8_t> raw(w * h);
  for (uint32_t y = 0; y < h; ++y)
  {
    for (uint32_t x = 0; x < w; ++x)
    {
      const char c = cell[(y & 1) * 2 + (x & 1)];
      raw[y * w + x] = c == 'R' ? r : c == 'G' ? g : b;
    }
  }
  return raw;
}

TEST(StandinConvert, FlatSceneGivesItsColourEverywhereForEveryLayout)
{
  for (int layout : {STANDIN_LAYOUT_BG, STANDIN_LAYOUT_GB, STANDIN_LAYOUT_GR, STANDIN_LAYOUT_RG})
  {
    for (bool flip : {false, true})
    {
      SCOPED_TRACE("layout " + std::to_string(layout) + (flip ? " flipped" : ""));
      const uint32_t w = 6;
      const uint32_t h = 4;
      const std::vector<uint8_t> raw = flat_scene(layout, w, h, 200, 100, 30);
      std::vector<uint8_t> rgb(w * h * 3, 0);
      ASSERT_EQ(STANDIN_CONVERT_OK,
                DxRaw8toRGB24(raw.data(), rgb.data(), w, h, STANDIN_CONVERT_BILINEAR, layout, flip));
      for (uint32_t i = 0; i < w * h; ++i)
      {
        ASSERT_EQ(200, rgb[i * 3 + 0]) << "pixel " << i;
        ASSERT_EQ(100, rgb[i * 3 + 1]) << "pixel " << i;
        ASSERT_EQ(30, rgb[i * 3 + 2]) << "pixel " << i;
      }
    }
  }
}

TEST(StandinConvert, KnownRggbPatternInterpolatesBilinearly)
{
  // R G R G
  // G B G B
  // R G R G
  // G B G B   with every value distinct, so that each mean is checked by hand.
  const uint8_t raw[16] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160};
  uint8_t rgb[16 * 3];
  ASSERT_EQ(STANDIN_CONVERT_OK, DxRaw8toRGB24(raw, rgb, 4, 4, STANDIN_CONVERT_BILINEAR, STANDIN_LAYOUT_RG, false));
  auto px = [&](int x, int y) {
    return std::vector<int>{rgb[(y * 4 + x) * 3], rgb[(y * 4 + x) * 3 + 1], rgb[(y * 4 + x) * 3 + 2]};
  };
  // (1,1) blue site: red from the diagonals, green from the cross.
  EXPECT_EQ((std::vector<int>{(10 + 30 + 90 + 110 + 2) / 4, (20 + 50 + 70 + 100 + 2) / 4, 60}), px(1, 1));
  // (2,1) green site in a blue row: blue left/right, red up/down.
  EXPECT_EQ((std::vector<int>{(30 + 110 + 1) / 2, 70, (60 + 80 + 1) / 2}), px(2, 1));
  // (1,2) green site in a red row: red left/right, blue up/down.
  EXPECT_EQ((std::vector<int>{(90 + 110 + 1) / 2, 100, (60 + 140 + 1) / 2}), px(1, 2));
  // (0,0) red corner, mirrored: green from (1,0) and (0,1) twice each, blue from (1,1) four times.
  EXPECT_EQ((std::vector<int>{10, (20 + 50 + 1) / 2, 60}), px(0, 0));
  // Flipped: the first output row is the last one of the unflipped image.
  uint8_t flipped[16 * 3];
  ASSERT_EQ(STANDIN_CONVERT_OK, DxRaw8toRGB24(raw, flipped, 4, 4, STANDIN_CONVERT_BILINEAR, STANDIN_LAYOUT_RG, true));
  EXPECT_EQ(0, memcmp(flipped, rgb + 3 * 4 * 3, 4 * 3));
}

TEST(StandinConvert, RefusesWhatItCannotConvert)
{
  uint8_t raw[16] = {};
  uint8_t rgb[16 * 3] = {};
  struct Case
  {
    const char* what;
    const void* raw;
    void* rgb;
    uint32_t w, h;
    int32_t method, layout;
  } cases[] = {
      {"null raw", nullptr, rgb, 4, 4, 0, STANDIN_LAYOUT_RG},
      {"null rgb", raw, nullptr, 4, 4, 0, STANDIN_LAYOUT_RG},
      {"width 1", raw, rgb, 1, 4, 0, STANDIN_LAYOUT_RG},
      {"height 1", raw, rgb, 4, 1, 0, STANDIN_LAYOUT_RG},
      {"method 1", raw, rgb, 4, 4, 1, STANDIN_LAYOUT_RG},
      {"layout 0", raw, rgb, 4, 4, 0, 0},
      {"layout 5", raw, rgb, 4, 4, 0, 5},
  };
  for (const Case& c : cases)
  {
    EXPECT_EQ(STANDIN_CONVERT_BAD_ARGUMENT, DxRaw8toRGB24(c.raw, c.rgb, c.w, c.h, c.method, c.layout, false)) << c.what;
  }
}

TEST(StandinSeqBlocks, SequenceNumberSurvivesTheConversion)
{
  struct Case
  {
    uint32_t w, h, seq;
  } cases[] = {
      {272, 8, 0},            // one row of blocks, exactly
      {272, 8, 0xFFFFFFFFu},  // every bit set
      {64, 40, 0x80000001u},  // eight blocks a row, wrapped over five rows
      {320, 24, 123456789u}, {1920, 1200, 42u},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " seq " + std::to_string(c.seq));
    std::vector<uint8_t> raw(c.w * c.h);
    camera_sdk_standin::paint_frame(raw.data(), c.w, c.h, c.seq);
    const uint32_t step = c.w * 3 + 6;  // rows longer than the pixels
    std::vector<uint8_t> packed(c.w * c.h * 3);
    ASSERT_EQ(STANDIN_CONVERT_OK,
              DxRaw8toRGB24(raw.data(), packed.data(), c.w, c.h, STANDIN_CONVERT_BILINEAR, STANDIN_LAYOUT_RG, false));
    std::vector<uint8_t> rgb(step * c.h, 0);
    for (uint32_t y = 0; y < c.h; ++y)
    {
      memcpy(&rgb[y * step], &packed[y * c.w * 3], c.w * 3);
    }
    uint32_t seq = 1;
    ASSERT_EQ(1, standin_decode_seq(rgb.data(), c.w, c.h, step, &seq));
    EXPECT_EQ(c.seq, seq);
  }
}

TEST(StandinSeqBlocks, DecoderRefusesImagesWithoutBlocks)
{
  std::vector<uint8_t> rgb(272 * 16 * 3, 128);
  uint32_t seq = 0;
  EXPECT_EQ(0, standin_decode_seq(rgb.data(), 272, 16, 272 * 3, &seq)) << "no markers";
  EXPECT_EQ(0, standin_decode_seq(rgb.data(), 264, 8, 264 * 3, &seq)) << "room for 33 blocks only";
  EXPECT_EQ(0, standin_decode_seq(rgb.data(), 272, 16, 272 * 3 - 1, &seq)) << "step below 3 x width";
  EXPECT_EQ(0, standin_decode_seq(nullptr, 272, 16, 272 * 3, &seq));
}

TEST(StandinPulse, FormatAndParse)
{
  char buf[32];
  ASSERT_EQ(strlen("$PULSE,1234\r\n"), standin_format_pulse(buf, sizeof(buf), 1234));
  EXPECT_STREQ("$PULSE,1234\r\n", buf);
  EXPECT_EQ(0u, standin_format_pulse(buf, 8, 1234)) << "does not fit";

  struct Case
  {
    std::string text;
    int ok;
    int64_t seq;
  } cases[] = {
      {"$PULSE,0\r\n", 1, 0},   {"$PULSE,9223372036854775807\r\n", 1, INT64_MAX},
      {"$PULSE,-3\r\n", 1, -3}, {"$PULSE,\r\n", 0, 0},
      {"$PULSE,12\n", 0, 0},    {"$PULSE,1x\r\n", 0, 0},
      {"$PULSE,-\r\n", 0, 0},   {"$PULSE,99999999999999999999\r\n", 0, 0},
      {"$TRIG,12\r\n", 0, 0},   {std::string("$PULSE,1\0\r\n", 11), 0, 0},
  };
  for (const Case& c : cases)
  {
    int64_t seq = 0;
    EXPECT_EQ(c.ok, standin_parse_pulse(c.text.data(), c.text.size(), &seq)) << c.text;
    if (c.ok)
    {
      EXPECT_EQ(c.seq, seq) << c.text;
    }
  }
}

TEST(StandinConfig, ParsesEntriesAndRefusesMalformedLines)
{
  camera_sdk_standin::Config config;
  std::string error;
  ASSERT_TRUE(
      camera_sdk_standin::parse_config("# rig\n"
                                       "library fail=DxRaw8toRGB24\n"
                                       "camera A1 pulse_port=7001 delay_ms=55 jitter_ms=5 seed=9 "
                                       "bad_status_every=4 miss_pulse_every=3 sensor_width=640 "
                                       "sensor_height=480 fail=GXSetInt:0x100003EE,GXStreamOn  # note\n"
                                       "\n"
                                       "camera B2\n",
                                       &config, &error))
      << error;
  ASSERT_EQ(2u, config.cameras.size());
  ASSERT_EQ(std::vector<std::string>{"DxRaw8toRGB24"}, config.library_fails);
  const camera_sdk_standin::CameraConfig& a = config.cameras[0];
  EXPECT_EQ("A1", a.serial);
  EXPECT_EQ(7001, a.pulse_port);
  EXPECT_EQ(55, a.delay_ms);
  EXPECT_EQ(5, a.jitter_ms);
  EXPECT_EQ(9u, a.seed);
  EXPECT_EQ(4u, a.bad_status_every);
  EXPECT_EQ(3u, a.miss_pulse_every);
  EXPECT_EQ(640, a.sensor_width);
  EXPECT_EQ(480, a.sensor_height);
  ASSERT_EQ(2u, a.fails.size());
  EXPECT_EQ("GXSetInt", a.fails[0].first);
  EXPECT_EQ(0x100003EE, a.fails[0].second);
  EXPECT_EQ("GXStreamOn", a.fails[1].first);
  EXPECT_EQ(-1, a.fails[1].second);
  const camera_sdk_standin::CameraConfig& b = config.cameras[1];
  EXPECT_EQ(0, b.pulse_port);
  EXPECT_EQ(40, b.delay_ms);
  EXPECT_EQ(1920, b.sensor_width);
  EXPECT_EQ(1200, b.sensor_height);

  const char* bad[] = {
      "camera\n",
      "camera A pulse_port=70000\n",
      "camera A delay_ms=-1\n",
      "camera A delay_ms=4x\n",
      "camera A sensor_width=1\n",
      "camera A colour=red\n",
      "camera A fail=GXSetIt\n",
      "camera A fail=GXInitLib\n",
      "camera A fail=\n",
      "camera A fail=GXSetInt:zz\n",
      "camera A pulse_port\n",
      "camera A\ncamera A\n",
      "camera 01234567890123456789012345678901234567890123456789012345678901234\n",
      "library fail=GXOpenDevice\n",
      "library fail=GXInitLib:0x1\n",
      "lens A\n",
  };
  for (const char* text : bad)
  {
    EXPECT_FALSE(camera_sdk_standin::parse_config(text, &config, &error)) << text;
    EXPECT_EQ(0u, error.find("line ")) << error;
  }
}
}  // namespace
