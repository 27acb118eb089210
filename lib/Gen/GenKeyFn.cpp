/*
 * Turns a byte key into a bucket index below maxENum and implements the hashes this needs: a
 * lookup2-style mix, two 64-bit MurmurHash2 variants, MD5 and SHA-1. genKeyFnOfChoice selects
 * among three of the bucket functions; the others are called directly. Each bucket function
 * returns 0 for a bucket count of 0. The digest functions write to the caller's buffer or, given
 * null, to a static one that the next such call overwrites. The MD5 code stands apart from the
 * bucket functions.
 */
#include "GenKeyFn.h"
#include "GenUtil.h"

#include <cstring>

// A bucket count of 0 has no remainder; give bucket 0 rather than trap.
static inline xui32 genKeyMod(xui32 h, xui32 maxENum) {
    return maxENum == 0 ? 0 : h % maxENum;
}

// The count goes to the helper instead of through genKeyMod, so zero is handled before the call.
xui32 genKeyFnLight(void* key, xui32 keyLen, xui32 maxENum) {
    if (maxENum == 0)
        return 0;
    return genUtilLightKeyFn(key, keyLen, maxENum);
}

xui32 genKeyFnDefaultOld(void* key, xui32 keyLen, xui32 maxENum) {
    if (maxENum == 0)
        return 0;
    return genUtilDefaultKeyFn(key, keyLen, maxENum);
}

// Accepts a key of any length, since genEvaHash does; the size in the name is not enforced. The
// seed is fixed, and changing it would move existing keys to other buckets.
xui32 genKeyFnDefBelow16Byte(void* key, xui32 keyLen, xui32 maxENum) {
    return genKeyMod(genEvaHash(static_cast<const xuc8*>(key), keyLen, 0x12345678), maxENum);
}

xui32 genKeyFnDefOver16Byte(void* key, xui32 keyLen, xui32 maxENum) {
    // The cast keeps the low 32 bits of the 64-bit hash, and the remainder is taken from those.
    return genKeyMod((xui32)MurmurHash64A(key, (int)keyLen, 0x12345678), maxENum);
}

// Results for callers that pass no buffer. They are shared by the whole process, so a returned
// pointer holds its digest just until the next use.
static xuc8 s_sha1Md[20];
static xuc8 s_md5Md[16];

// Uses the first four digest bytes, lowest first: 01 02 03 04 become 0x04030201, which with 16
// buckets gives bucket 1. Each call overwrites s_sha1Md, including a digest that genSHA1 left
// there for a caller who passed null.
xui32 genKeyFnSHA1(void* key, xui32 keyLen, xui32 maxENum) {
    const xuc8* d = genSHA1(static_cast<const xuc8*>(key), keyLen, s_sha1Md);
    xui32 h = (xui32)d[0] | ((xui32)d[1] << 8) | ((xui32)d[2] << 16) | ((xui32)d[3] << 24);
    return genKeyMod(h, maxENum);
}

// A choice that matches neither test gets genKeyFnDefBelow16Byte, so the result is not null.
GenKeyMethodFn genKeyFnOfChoice(xi32 choice) {
    if (choice == genKeyMethodChoiceLightKey)
        return genKeyFnLight;
    if (choice == genKeyMethodChoiceDefOver16Byte)
        return genKeyFnDefOver16Byte;
    return genKeyFnDefBelow16Byte;
}

// ---- lookup2 ----

#define GEN_EVA_MIX(a, b, c)                                                                       \
    do {                                                                                           \
        a -= b;                                                                                    \
        a -= c;                                                                                    \
        a ^= (c >> 13);                                                                            \
        b -= c;                                                                                    \
        b -= a;                                                                                    \
        b ^= (a << 8);                                                                             \
        c -= a;                                                                                    \
        c -= b;                                                                                    \
        c ^= (b >> 13);                                                                            \
        a -= b;                                                                                    \
        a -= c;                                                                                    \
        a ^= (c >> 12);                                                                            \
        b -= c;                                                                                    \
        b -= a;                                                                                    \
        b ^= (a << 16);                                                                            \
        c -= a;                                                                                    \
        c -= b;                                                                                    \
        c ^= (b >> 5);                                                                             \
        a -= b;                                                                                    \
        a -= c;                                                                                    \
        a ^= (c >> 3);                                                                             \
        b -= c;                                                                                    \
        b -= a;                                                                                    \
        b ^= (a << 10);                                                                            \
        c -= a;                                                                                    \
        c -= b;                                                                                    \
        c ^= (b >> 15);                                                                            \
    } while (0)

// Builds the word byte by byte, so neither the alignment of p nor the byte order of the machine
// affects the result.
static inline xui32 le32(const xuc8* p) {
    return (xui32)p[0] | ((xui32)p[1] << 8) | ((xui32)p[2] << 16) | ((xui32)p[3] << 24);
}

// Takes the key 12 bytes at a time, then adds the 0 to 11 bytes left over. A 14-byte key gets one
// round in the loop, after which case 2 adds its last two bytes to a.
xui32 genEvaHash(const xuc8* k, xui32 length, xui32 initial) {
    xui32 a = 0x9e3779b9, b = 0x9e3779b9, c = initial;
    xui32 len = length;
    while (len >= 12) {
        a += le32(k);
        b += le32(k + 4);
        c += le32(k + 8);
        GEN_EVA_MIX(a, b, c);
        k += 12;
        len -= 12;
    }
    // Adds the full length, not the remainder in len. One zero byte and two zero bytes leave a and
    // b the same, and this is what tells them apart. The tail bytes of c start at bit 8 to leave
    // room for it.
    c += length;
    switch (len) { // every case falls through; c's low byte is the length
    case 11:
        c += (xui32)k[10] << 24;
        [[fallthrough]];
    case 10:
        c += (xui32)k[9] << 16;
        [[fallthrough]];
    case 9:
        c += (xui32)k[8] << 8;
        [[fallthrough]];
    case 8:
        b += (xui32)k[7] << 24;
        [[fallthrough]];
    case 7:
        b += (xui32)k[6] << 16;
        [[fallthrough]];
    case 6:
        b += (xui32)k[5] << 8;
        [[fallthrough]];
    case 5:
        b += k[4];
        [[fallthrough]];
    case 4:
        a += (xui32)k[3] << 24;
        [[fallthrough]];
    case 3:
        a += (xui32)k[2] << 16;
        [[fallthrough]];
    case 2:
        a += (xui32)k[1] << 8;
        [[fallthrough]];
    case 1:
        a += k[0];
        break;
    default:
        break;
    }
    // Runs even with no tail, so a 12-byte key is mixed twice and an empty key once.
    GEN_EVA_MIX(a, b, c);
    return c;
}

// ---- MurmurHash2 64-bit ----

uint64_t MurmurHash64A(const void* key, int len, unsigned int seed) {
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    uint64_t h = (uint64_t)seed ^ ((uint64_t)(int64_t)len * m);
    const xuc8* data = static_cast<const xuc8*>(key);
    int nblocks = len / 8;
    for (int i = 0; i < nblocks; ++i) {
        uint64_t k;
        memcpy(&k, data + 8 * i, 8); // x86-64: little-endian, unaligned load
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    // Points just past the last whole block, at data + 16 for a 20-byte key. It stays null when
    // there is no tail, and then the switch does not read it.
    const xuc8* t = (len & 7) ? data + 8 * (nblocks > 0 ? nblocks : 0) : nullptr;
    switch (len & 7) {
    case 7:
        h ^= (uint64_t)t[6] << 48;
        [[fallthrough]];
    case 6:
        h ^= (uint64_t)t[5] << 40;
        [[fallthrough]];
    case 5:
        h ^= (uint64_t)t[4] << 32;
        [[fallthrough]];
    case 4:
        h ^= (uint64_t)t[3] << 24;
        [[fallthrough]];
    case 3:
        h ^= (uint64_t)t[2] << 16;
        [[fallthrough]];
    case 2:
        h ^= (uint64_t)t[1] << 8;
        [[fallthrough]];
    case 1:
        h ^= (uint64_t)t[0];
        // This multiply belongs to the tail and is skipped when the length is a multiple of 8.
        h *= m;
        break;
    default:
        break;
    }
    // Folds the high bits into the low ones, which matters to genKeyFnDefOver16Byte because it
    // keeps the low half alone.
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// Reaches 64 bits with 32-bit arithmetic by running two halves side by side. Bytes are read
// through le32, so the result does not depend on the byte order of the machine.
uint64_t MurmurHash64B(const void* key, int len, unsigned int seed) {
    const xui32 m = 0x5bd1e995;
    const int r = 24;
    uint64_t seed64 = seed;
    xui32 h1 = (xui32)seed64 ^ (xui32)len;
    // With a 32-bit unsigned int the upper half of seed64 is zero, so h2 starts at 0 and the seed
    // enters through h1.
    xui32 h2 = (xui32)(seed64 >> 32);
    const xuc8* data = static_cast<const xuc8*>(key);
    // Each pass feeds the first four bytes to h1 and the next four to h2. For 15 bytes there is
    // one pass, then a further word goes to h1 and the last 3 bytes go to h2.
    while (len >= 8) {
        xui32 k1 = le32(data);
        data += 4;
        k1 *= m;
        k1 ^= k1 >> r;
        k1 *= m;
        h1 *= m;
        h1 ^= k1;
        len -= 4;
        xui32 k2 = le32(data);
        data += 4;
        k2 *= m;
        k2 ^= k2 >> r;
        k2 *= m;
        h2 *= m;
        h2 ^= k2;
        len -= 4;
    }
    if (len >= 4) {
        xui32 k1 = le32(data);
        data += 4;
        k1 *= m;
        k1 ^= k1 >> r;
        k1 *= m;
        h1 *= m;
        h1 ^= k1;
        len -= 4;
    }
    switch (len) {
    case 3:
        h2 ^= (xui32)data[2] << 16;
        [[fallthrough]];
    case 2:
        h2 ^= (xui32)data[1] << 8;
        [[fallthrough]];
    case 1:
        h2 ^= data[0];
        h2 *= m;
        break;
    default:
        break;
    }
    // Up to here the halves have not influenced each other. Each step uses the value the other
    // half has just been given, so the order can't change.
    h1 ^= h2 >> 18;
    h1 *= m;
    h2 ^= h1 >> 22;
    h2 *= m;
    h1 ^= h2 >> 17;
    h1 *= m;
    h2 ^= h1 >> 19;
    h2 *= m;
    return ((uint64_t)h1 << 32) | h2;
}

// ---- MD5 (RFC 1321) ----

static inline xui32 rotl(xui32 x, int n) {
    // n must be from 1 to 31, because a shift by 32 is undefined. The calls here pass 1, 5, 30 or
    // an entry of S, all within that range.
    return (x << n) | (x >> (32 - n));
}

// Mixes one 64-byte block into the running state. p may be the caller's data or the state's own
// buffer, as it is read just once, into X.
static void genMD5block(GenMD5state_st* c, const xuc8* p) {
    static const xui32 K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    xui32 X[16];
    for (int i = 0; i < 16; ++i)
        X[i] = le32(p + 4 * i);
    xui32 a = c->A, b = c->B, cc = c->C, d = c->D;
    for (int i = 0; i < 64; ++i) {
        xui32 f;
        int g;
        if (i < 16) {
            f = (b & cc) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & cc);
            // Each group of 16 steps reads the words in another order: here step 16 takes word 1
            // and step 17 takes word 6. The mask keeps the index within X.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ cc ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = cc ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // The old d is held in t because d is overwritten next, and it becomes a for the following
        // step.
        xui32 t = d;
        d = cc;
        cc = b;
        b = b + rotl(a + f + K[i] + X[g], S[i]);
        a = t;
    }
    // The result is added to the earlier state instead of replacing it, which chains the blocks
    // together.
    c->A += a;
    c->B += b;
    c->C += cc;
    c->D += d;
}

// md needs room for 16 bytes; null selects the shared buffer. The returned pointer is whichever of
// the two was used.
xuc8* genMD5(const xuc8* data, xui32 data_len, xuc8* md) {
    if (md == nullptr)
        md = s_md5Md;
    GenMD5state_st c;
    memset(&c, 0, sizeof(c));
    c.A = 0x67452301;
    c.B = 0xefcdab89;
    c.C = 0x98badcfe;
    c.D = 0x10325476;
    // Widened before the multiply, since 0x20000000 bytes already make 2^32 bits: Nh is then 1 and
    // Nl is 0.
    xui64 bits = (xui64)data_len * 8;
    c.Nl = (xui32)bits;
    c.Nh = (xui32)(bits >> 32);
    xuc8* blk = reinterpret_cast<xuc8*>(c.data);
    xui32 n = data_len;
    // Whole blocks are hashed straight from the caller's data. At most 63 bytes remain, so the
    // buffer has room for the 0x80 marker.
    while (n >= 64) {
        genMD5block(&c, data);
        data += 64;
        n -= 64;
    }
    if (n > 0)
        memcpy(blk, data, n);
    c.num = (xi32)n;
    blk[c.num++] = 0x80;
    // The last 8 bytes of the final block hold the length. With 55 bytes left over, the marker
    // brings num to 56 and one block is enough; with 56 it reaches 57, so this block is filled
    // with zeros and hashed, and the length goes into another.
    if (c.num > 56) {
        memset(blk + c.num, 0, 64 - c.num);
        genMD5block(&c, blk);
        c.num = 0;
    }
    memset(blk + c.num, 0, 56 - c.num);
    for (int i = 0; i < 4; ++i) {
        // MD5 stores the length low word first and low byte first, the reverse of genSHA1Final.
        blk[56 + i] = (xuc8)(c.Nl >> (8 * i));
        blk[60 + i] = (xuc8)(c.Nh >> (8 * i));
    }
    genMD5block(&c, blk);
    const xui32 out[4] = {c.A, c.B, c.C, c.D};
    for (int i = 0; i < 16; ++i)
        md[i] = (xuc8)(out[i / 4] >> (8 * (i % 4)));
    return md;
}

// ---- SHA-1 (FIPS 180-1) ----

static inline xui32 be32(const xuc8* p) {
    // SHA-1 reads its words high byte first, so le32 can't be used in its place.
    return ((xui32)p[0] << 24) | ((xui32)p[1] << 16) | ((xui32)p[2] << 8) | (xui32)p[3];
}

static void genSHA1block(GenSHAstate_st* c, const xuc8* p) {
    xui32 W[80];
    for (int i = 0; i < 16; ++i)
        W[i] = be32(p + 4 * i);
    // Stretches the 16 message words to 80, each built from four earlier ones: word 16 comes from
    // words 13, 8, 2 and 0. They must be filled in rising order.
    for (int i = 16; i < 80; ++i)
        W[i] = rotl(W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16], 1);
    xui32 a = c->h0, b = c->h1, cc = c->h2, d = c->h3, e = c->h4;
    for (int i = 0; i < 80; ++i) {
        xui32 f, k;
        if (i < 20) {
            f = (b & cc) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ cc ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & cc) | (b & d) | (cc & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ cc ^ d;
            k = 0xca62c1d6;
        }
        // Computed before the registers shift along, since it needs the old values of a and e.
        xui32 t = rotl(a, 5) + f + e + k + W[i];
        e = d;
        d = cc;
        cc = rotl(b, 30);
        b = a;
        a = t;
    }
    c->h0 += a;
    c->h1 += b;
    c->h2 += cc;
    c->h3 += d;
    c->h4 += e;
}

// Gathers input in the state's buffer and hashes it whenever 64 bytes are there. For 100 bytes,
// one block is hashed and 36 stay behind. On return num is below 64, which genSHA1Final needs to
// place its marker, and input may be split over several calls.
static void genSHA1Update(GenSHAstate_st* c, const xuc8* data, xui32 len) {
    xuc8* blk = reinterpret_cast<xuc8*>(c->data);
    // The bit count is joined into 64 bits for the addition, so a carry out of Nl reaches Nh.
    xui64 bits = ((xui64)c->Nh << 32 | c->Nl) + (xui64)len * 8;
    c->Nl = (xui32)bits;
    c->Nh = (xui32)(bits >> 32);
    while (len > 0) {
        xui32 take = 64 - (xui32)c->num;
        if (take > len)
            take = len;
        memcpy(blk + c->num, data, take);
        c->num += (xi32)take;
        data += take;
        len -= take;
        if (c->num == 64) {
            genSHA1block(c, blk);
            c->num = 0;
        }
    }
}

// Pads as genMD5 does, with a second block if more than 55 bytes are waiting, then writes 20 bytes
// to md. The state is used up by this and needs fresh starting values before another message.
static void genSHA1Final(GenSHAstate_st* c, xuc8* md) {
    xuc8* blk = reinterpret_cast<xuc8*>(c->data);
    blk[c->num++] = 0x80;
    if (c->num > 56) {
        memset(blk + c->num, 0, 64 - c->num);
        genSHA1block(c, blk);
        c->num = 0;
    }
    memset(blk + c->num, 0, 56 - c->num);
    for (int i = 0; i < 4; ++i) {
        // The length goes in high word first, each word high byte first.
        blk[56 + i] = (xuc8)(c->Nh >> (24 - 8 * i));
        blk[60 + i] = (xuc8)(c->Nl >> (24 - 8 * i));
    }
    genSHA1block(c, blk);
    const xui32 out[5] = {c->h0, c->h1, c->h2, c->h3, c->h4};
    for (int i = 0; i < 20; ++i)
        md[i] = (xuc8)(out[i / 4] >> (24 - 8 * (i % 4)));
}

// md needs room for 20 bytes. With null the digest lands in s_sha1Md, which genKeyFnSHA1 also
// overwrites, so copy it before either runs again. A length of 0 reads nothing from data and gives
// the digest of the empty message.
xuc8* genSHA1(const xuc8* data, xui32 data_len, xuc8* md) {
    if (md == nullptr)
        md = s_sha1Md;
    GenSHAstate_st c;
    memset(&c, 0, sizeof(c));
    c.h0 = 0x67452301;
    c.h1 = 0xefcdab89;
    c.h2 = 0x98badcfe;
    c.h3 = 0x10325476;
    c.h4 = 0xc3d2e1f0;
    genSHA1Update(&c, data, data_len);
    genSHA1Final(&c, md);
    return md;
}
