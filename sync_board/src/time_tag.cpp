#include "sync_board/time_tag.h"

#include <climits>

namespace
{
bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the number that starts at data[pos] within len bytes into *value, held within
// [lo, hi]. False when no digit was read.
bool read_number(const unsigned char* data, int len, int pos, long lo, long hi, long* value)
{
  int i = pos;
  while (i < len && is_blank(data[i]))
  {
    i++;
  }
  bool negative = false;
  if (i < len && (data[i] == '+' || data[i] == '-'))
  {
    negative = data[i] == '-';
    i++;
  }
  bool digits = false;
  long v = 0;  // accumulated toward the sign, so that the lowest value is reachable
  for (; i < len && data[i] >= '0' && data[i] <= '9'; i++)
  {
    digits = true;
    const int d = data[i] - '0';
    if (negative)
    {
      v = (v < (lo + d) / 10) ? lo : v * 10 - d;
    }
    else
    {
      v = (v > (hi - d) / 10) ? hi : v * 10 + d;
    }
  }
  *value = v;
  return digits;
}
}  // namespace

int parse_time_tag(const unsigned char* data, int len, long* seq, int* week, int* sow, int* usec)
{
  if (!data)
  {
    return 0;
  }
  long s = 0, w = 0, t = 0, u = 0;
  // Every field is read, also after one that holds no number.
  const bool ok_seq = read_number(data, len, TIME_TAG_SEQ_POS, LONG_MIN, LONG_MAX, &s);
  const bool ok_week = read_number(data, len, TIME_TAG_WEEK_POS, INT_MIN, INT_MAX, &w);
  const bool ok_sow = read_number(data, len, TIME_TAG_SOW_POS, INT_MIN, INT_MAX, &t);
  const bool ok_usec = read_number(data, len, TIME_TAG_USEC_POS, INT_MIN, INT_MAX, &u);
  if (!(ok_seq && ok_week && ok_sow && ok_usec))
  {
    return 0;
  }
  if (seq)
  {
    *seq = s;
  }
  if (week)
  {
    *week = static_cast<int>(w);
  }
  if (sow)
  {
    *sow = static_cast<int>(t);
  }
  if (usec)
  {
    *usec = static_cast<int>(u);
  }
  return 1;
}

double time_tag_gpssec(int week, int sow, int usec) { return (week * 604800.0 + sow) + (usec * 1e-6); }
