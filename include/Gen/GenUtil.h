// Small utilities of the foundation library: prime sizing of hash tables, a
// hex dump for log lines, two byte-key hash functions and the sample element
// types over which the container families' model instances are written, and
// the print forms of two shared-table heads.
#ifndef VORM_GENUTIL_H
#define VORM_GENUTIL_H

#include "GenType.h"

// Bucket count for a hash table asked to hold `in` buckets: the first prime
// at or above it (2 below 2; `in` itself where the search window would wrap).
xui32 genUtilGetPrimNum(xui32 in);

// Hex dump into a static 2048-byte buffer shared by every caller; the next
// call overwrites it. "NULL Input" for an empty pointer.
xc8* genUtilGetHexDump(const xuc8* str, xui32 len, Boolean dispLen);

xui32 genUtilLightKeyFn(void* key, xui32 keyLen, xui32 maxENum);
xui32 genUtilDefaultKeyFn(void* key, xui32 keyLen, xui32 maxENum);

class GenUInt {
  public:
    GenUInt(xui32 v = 0) : mVal(v) {}
    ~GenUInt() { mVal = 0; }
    xui32 mVal;
};

// Owns a heap copy of its text; copying copies the pointer only (the lists
// that hold GenString by value decide who releases the text).
class GenString {
  public:
    GenString(const xc8* s = nullptr);
    ~GenString();
    GenString(const GenString& o) = default;
    GenString& operator=(const GenString& o) = default;
    xc8* val;
};

class GenStr {
  public:
    GenStr() { mVal[0] = 0; }
    explicit GenStr(const xc8* s);
    ~GenStr() { mVal[0] = 0; }
    xc8 mVal[256];
};

Boolean genUtilUIntComp(GenUInt* src1, GenUInt* src2);
Boolean genUtilUIntSortFunc(GenUInt* src1, GenUInt* src2);

// Print forms of two shared-table heads (layouts in GenShmType.h): one line
// into buff or, when buff is null, a 512-byte static buffer that the next
// call overwrites. A caller's buff must hold 512 bytes (the longest texts
// are 245 and 332).
struct GenShmUId2Head;
struct GenShmHash2Head;
xc8* GenShmUId2Head2Str(GenShmUId2Head* pHead, xc8* buff);
xc8* GenShmHash2Head2Str(GenShmHash2Head* pHead, xc8* buff);

#endif
