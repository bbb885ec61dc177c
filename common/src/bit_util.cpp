/*
 * Reads fields of len bits from bit pos of a byte buffer, most significant bit first; getbits also
 * sign-extends them.
 */
#include "common/bit_util.h"

uint32_t getbitu(const unsigned char* buff, int pos, int len)
{
  uint32_t bits = 0;
  for (int i = pos; i < pos + len; i++)
  {
    bits = (bits << 1) + ((buff[i / 8] >> (7 - i % 8)) & 1u);
  }
  return bits;
}

int32_t getbits(const unsigned char* buff, int pos, int len)
{
  uint32_t bits = getbitu(buff, pos, len);
  if (len <= 0 || len >= 32 || !(bits & (1u << (len - 1))))
  {
    return static_cast<int32_t>(bits);
  }
  // For len 3 and bits 101, this ORs in all-ones above bit 2, giving -3.
  return static_cast<int32_t>(bits | (~0u << len));
}
