// libFuzzer target: the time-tag header parse and both IMU decoders on arbitrary datagrams, with
// the properties every input must keep: nothing is read beyond the input (AddressSanitizer), no
// undefined behaviour (UndefinedBehaviorSanitizer), a refused frame leaves the record untouched,
// a decoded one holds values within the range of its fixed-point fields.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "sync_board/i300.h"
#include "sync_board/stim300.h"
#include "sync_board/time_tag.h"

namespace
{
void check(bool ok)
{
  if (!ok)
  {
    abort();
  }
}

bool within(double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

template <class Rec>
void decode_frame(int (*decode)(const unsigned char*, int, Rec*), const unsigned char* d, int len, double angle_max,
                  double velocity_max)
{
  Rec r;
  memset(&r, 0x5A, sizeof(r));
  Rec before;
  memcpy(&before, &r, sizeof(r));
  if (!decode(d, len, &r))
  {
    check(memcmp(&r, &before, sizeof(r)) == 0);
    return;
  }
  check(r.week == before.week && r.sow == before.sow && r.usec == before.usec && r.seq == before.seq);
  check(within(r.DeltaAngleX, angle_max) && within(r.DeltaAngleY, angle_max) && within(r.DeltaAngleZ, angle_max));
  check(within(r.DeltaVelocityX, velocity_max) && within(r.DeltaVelocityY, velocity_max) &&
        within(r.DeltaVelocityZ, velocity_max));
  check(decode(d, len, nullptr) == 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 4096)
  {
    return 0;  // the receive thread hands on at most 4096 bytes
  }
  const int len = static_cast<int>(size);

  long seq = 1;
  int week = 2, sow = 3, usec = 4;
  if (parse_time_tag(data, len, &seq, &week, &sow, &usec))
  {
    check(std::isfinite(time_tag_gpssec(week, sow, usec)));
  }
  else
  {
    check(seq == 1 && week == 2 && sow == 3 && usec == 4);
  }

  // The decoders on the whole input and on what follows a header, as the handlers call them.
  for (int off : {0, TIME_TAG_LEN})
  {
    if (len < off)
    {
      continue;
    }
    decode_frame(decode_stim300, data + off, len - off, 4.0, 2.0);
    decode_frame(decode_raw_hw_i300_OXA3, data + off, len - off, 0.25, 4.9);
  }

  uint32_t crc = 0;
  check(CalcCRC32(data, len, &crc) == (len >= 1 ? 0 : -1));
  (void)do_crc32_mpeg2(data, len);
  (void)get_u16_checksum(data, len);
  if (len >= STIM300_0XA5_LEN)
  {
    (void)stim300_status_word(data);
  }

  // The field decoders at bit positions near the start whose fields lie inside the input.
  const int range = len > 0 ? 1 + data[0] % 5 : 3;
  for (int pos = 0; pos + 72 <= len * 8 && pos < 96; pos += 5)
  {
    double x, y, z, v;
    check(decode_Gyr_Angular_Rate(data, pos, &x, &y, &z) == 1 && within(x, 512.0));
    check(decode_Gyr_Incremental_Angle(data, pos, &x, &y, &z) == 1 && within(y, 4.0));
    check(decode_Gyr_Average_Angular_Rate(data, pos, &x, &y, &z) == 1);
    check(decode_Gyr_Integrated_Angle(data, pos, &x, &y, &z) == 1);
    check(decode_Acc_Acceleration(data, pos, &x, &y, &z, range) == 1 && within(z, 128.0));
    check(decode_Acc_Incremental_Velocity(data, pos, &x, &y, &z, range) == 1 && within(z, 16.0));
    check(decode_Acc_Average_Acceleration(data, pos, &x, &y, &z, range) == 1);
    check(decode_Inclinometer_Acceleration(data, pos, &v) == 1 && within(v, 2.0));
    check(decode_Inclinometer_Incremental_Velocity(data, pos, &v) == 1);
    check(decode_Inclinometer_Average_Acceleration(data, pos, &v) == 1);
  }
  return 0;
}
