// Bit-field readers over big-endian byte buffers.
//
// Bit position 0 is the most significant bit of byte 0, position 7 its least significant bit,
// position 8 the most significant bit of byte 1, and so on. The caller keeps the positions
// pos .. pos + len - 1 inside its buffer; these functions do not check them.
#ifndef COMMON_BIT_UTIL_H
#define COMMON_BIT_UTIL_H

#include <cstdint>

// Unsigned field of len bits starting at bit pos. A field longer than 32 bits keeps only its
// last 32 bits; len 0 or negative yields 0.
uint32_t getbitu(const unsigned char* buff, int pos, int len);

// The same field read as a two's complement number and sign-extended to 32 bits.
int32_t getbits(const unsigned char* buff, int pos, int len);

#endif  // COMMON_BIT_UTIL_H
