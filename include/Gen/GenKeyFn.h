// Hash key functions: byte keys to bucket indexes. Shared-memory hash tables
// keep a method number (GenKeyMethodChoice) in their heads, because no
// function address can live in a segment, and every process that attaches
// the segment hashes with the same function; so each function must give the
// same bucket for the same key and bucket count in every program, bit for bit.
// The published primitives below them (lookup2, MurmurHash64A/B, MD5, SHA-1)
// follow their published definitions.
#ifndef VORM_GENKEYFN_H
#define VORM_GENKEYFN_H

#include "GenType.h"

#include <cstdint>

// Stored in the heads of shared hash tables: the values are a format.
enum GenKeyMethodChoice : xi32 {
    genKeyMethodChoiceUnDetermined = 0,
    genKeyMethodChoiceLightKey = 1,
    genKeyMethodChoiceDefBelow16Byte = 2,
    genKeyMethodChoiceDefOver16Byte = 3
};
static_assert(sizeof(GenKeyMethodChoice) == 4, "kept in shared table heads");

// Key functions (GenKeyMethodFn); maxENum must be at least 1 (0 gives 0).
xui32 genKeyFnLight(void* key, xui32 keyLen, xui32 maxENum);          // method 1
xui32 genKeyFnDefBelow16Byte(void* key, xui32 keyLen, xui32 maxENum); // method 2: lookup2
xui32 genKeyFnDefOver16Byte(void* key, xui32 keyLen, xui32 maxENum);  // method 3: MurmurHash64A
xui32 genKeyFnSHA1(void* key, xui32 keyLen, xui32 maxENum);
xui32 genKeyFnDefaultOld(void* key, xui32 keyLen, xui32 maxENum);

// The function a shared table of stored method `choice` hashes with:
// 1 light, 3 MurmurHash64A, anything else lookup2.
GenKeyMethodFn genKeyFnOfChoice(xi32 choice);

// Bob Jenkins' lookup2 (1996); returns the third word.
xui32 genEvaHash(const xuc8* k, xui32 len, xui32 initial);
// MurmurHash2, 64-bit variant for 64-bit platforms.
uint64_t MurmurHash64A(const void* key, int len, unsigned int seed);
// MurmurHash2, 64-bit variant for 32-bit platforms (first half high).
uint64_t MurmurHash64B(const void* key, int len, unsigned int seed);

// MurmurHash64A inline, for the look-ups of the shared tables: the same value
// for every key, with the tail of 1 to 7 bytes read in one or two loads that
// stay inside the key instead of byte by byte.
inline uint64_t MurmurHash64AInline(const void* key, int len, unsigned int seed) {
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    uint64_t h = (uint64_t)seed ^ ((uint64_t)(int64_t)len * m);
    const xuc8* data = static_cast<const xuc8*>(key);
    const int nblocks = len > 0 ? len / 8 : 0;
    for (int i = 0; i < nblocks; ++i) {
        uint64_t k;
        __builtin_memcpy(&k, data + 8 * i, 8); // x86-64: little-endian, unaligned load
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const int rest = len & 7;
    if (rest != 0) {
        // The rest as a little-endian number: its bytes, in order, from bit 0.
        uint64_t t;
        if (nblocks > 0) {
            __builtin_memcpy(&t, data + len - 8, 8);
            t >>= 8 * (8 - rest);
        } else if (rest >= 4) {
            uint32_t lo, hi;
            __builtin_memcpy(&lo, data, 4);
            __builtin_memcpy(&hi, data + rest - 4, 4);
            t = (uint64_t)lo | ((uint64_t)hi << (8 * (rest - 4)));
        } else {
            t = (uint64_t)data[0] | ((uint64_t)data[rest >> 1] << (8 * (rest >> 1))) |
                ((uint64_t)data[rest - 1] << (8 * (rest - 1)));
        }
        h ^= t;
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

struct GenMD5state_st {
    xui32 A, B, C, D;
    xui32 Nl, Nh; // message length in bits, low and high word
    xui32 data[16];
    xi32 num; // bytes in the current block
};

struct GenSHAstate_st {
    xui32 h0, h1, h2, h3, h4;
    xui32 Nl, Nh;
    xui32 data[16];
    xi32 num;
};

// Digest of the data into md, or into a static buffer (16 / 20 bytes) that
// the next call without md overwrites. genKeyFnSHA1 shares the SHA-1 buffer.
xuc8* genMD5(const xuc8* data, xui32 data_len, xuc8* md);
xuc8* genSHA1(const xuc8* data, xui32 data_len, xuc8* md);

#endif
