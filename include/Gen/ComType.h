// Fixed-width types and the truth type with which every record of the system
// is declared. Records that leave the process (shared memory, wire) use only
// these, so their layout is the same in every program that reads them.
#ifndef VORM_COMTYPE_H
#define VORM_COMTYPE_H

#include <cstddef>
#include <cstdint>

typedef char xc8;
typedef unsigned char xuc8;
typedef uint8_t xui8;
typedef int16_t xi16;
typedef uint16_t xui16;
typedef int32_t xi32;
typedef uint32_t xui32;
typedef int64_t xi64;
typedef uint64_t xui64;
typedef float xf32;
typedef double xf64;
typedef long xlong;
typedef unsigned long xulong;
typedef size_t xsize_t;
typedef ptrdiff_t xptrdiff_t;

// Four bytes on every platform: stored in shared records. Values other than
// 0 and 1 can be held (and are printed as uFalse).
enum Boolean : xi32 { uFalse = 0, uTrue = 1 };

static_assert(sizeof(Boolean) == 4, "Boolean is a 4-byte field of shared records");
static_assert(sizeof(xlong) == 8 && sizeof(xptrdiff_t) == 8, "64-bit target expected");
static_assert(sizeof(xf32) == 4 && sizeof(xf64) == 8, "IEEE floating point expected");

// Text of a flag as the libraries print it: only exactly 1 is true.
inline const xc8* boolStr(Boolean b) {
    return b == uTrue ? "uTrue" : "uFalse";
}

#endif
