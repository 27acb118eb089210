/*
 * Pins the bucket numbers, hash values and digests of the key functions to fixed results, so that
 * a change in their output shows as a failure. The key functions share one signature of key,
 * length and bucket count, and are called through hashStr or from an array of function pointers.
 * Digests come back as bytes, which hex turns into text for comparison. Other tests check that the
 * inline Murmur form agrees with the plain one and that a key's address does not influence its
 * bucket.
 */
#include "GenKeyFn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static xui32 hashStr(GenKeyMethodFn fn, const std::string& s, xui32 buckets) {
    // The length is passed explicitly, so no terminator is needed and an empty string is a key of
    // length 0.
    return fn((void*)s.data(), (xui32)s.size(), buckets);
}

static std::string hex(const xuc8* d, int n) {
    std::string s;
    // Two hex digits and the terminator.
    char b[3];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// Shared tables are filled by one process and searched by others: these
// values are the format.
TEST(GenKeyFn, BucketVectors) {
    struct {
        const char* key;
        xui32 buckets, light, below16, over16;
    } cases[] = {
        {"abc", 1009, 291, 276, 866},
        {"abc", 1000, 291, 234, 873},
        {"", 1009, 0, 357, 562},
    };
    for (auto& c : cases) {
        EXPECT_EQ(hashStr(genKeyFnLight, c.key, c.buckets), c.light) << c.key << "/" << c.buckets;
        EXPECT_EQ(hashStr(genKeyFnDefBelow16Byte, c.key, c.buckets), c.below16) << c.key;
        EXPECT_EQ(hashStr(genKeyFnDefOver16Byte, c.key, c.buckets), c.over16) << c.key;
    }
    // Keys of 17 and 20 bytes, just past the 16-byte mark.
    EXPECT_EQ(hashStr(genKeyFnDefOver16Byte, "0123456789abcdefg", 1009), 183u);
    EXPECT_EQ(hashStr(genKeyFnDefOver16Byte, "0123456789abcdef0123", 1009), 309u);
}

TEST(GenKeyFn, PrimitiveVectors) {
    EXPECT_EQ(genEvaHash((const xuc8*)"abc", 3, 0x12345678), 0x4648DCCAu);
    EXPECT_EQ(MurmurHash64A("abc", 3, 0x12345678), 0x7DEB7C9038E82CA1ull);
}

// SMHasher's verification: hash keys {}, {0}, {0,1}, ... with seed 256 - i,
// then hash the concatenated results with seed 0.
static xui32 smhasherVerify(uint64_t (*fn)(const void*, int, unsigned int)) {
    xuc8 key[256];
    xuc8 hashes[8 * 256];
    memset(key, 0, sizeof key);
    for (int i = 0; i < 256; ++i) {
        key[i] = (xuc8)i;
        // Hashes the first i bytes only: key[i], set just above, first counts in the next round.
        // Round 0 hashes an empty key with seed 256.
        uint64_t h = fn(key, i, 256 - i);
        // Results are laid out in the machine's own byte order, so the expected values suppose a
        // little-endian one.
        memcpy(&hashes[i * 8], &h, 8);
    }
    uint64_t f = fn(hashes, sizeof hashes, 0);
    return (xui32)f;
}

TEST(GenKeyFn, MurmurPublishedVerification) {
    EXPECT_EQ(smhasherVerify(MurmurHash64A), 0x1F0D3804u);
    EXPECT_EQ(smhasherVerify(MurmurHash64B), 0xDD537C05u);
    // The same value as for MurmurHash64A, since the inline form must compute the same function;
    // MurmurHash64B is a different one.
    EXPECT_EQ(smhasherVerify(MurmurHash64AInline), 0x1F0D3804u);
}

// The inline form reads its tail in whole words: the same value as the
// byte-wise one at every length and alignment, and no byte read outside the
// key (each key is its own allocation of exactly its length).
TEST(GenKeyFn, MurmurInlineIsMurmurAtEveryLengthAndAlignment) {
    // A fixed start makes the generated bytes the same on each run, so a failure can be repeated.
    xui32 seed = 0x9e3779b9u;
    for (int len = 0; len <= 300; ++len) {
        for (int at = 0; at < 8; ++at) {
            // The buffer ends with the key's last byte, so a memory checker can notice a read
            // beyond it. For example, at 3 and len 5 give 8 bytes.
            std::vector<xuc8> buf((size_t)(at + len));
            for (xuc8& b : buf) {
                seed = seed * 1664525u + 1013904223u;
                // Takes the top byte because the low bits of such a generator repeat after short
                // periods.
                b = (xuc8)(seed >> 24);
            }
            const xuc8* key = buf.data() + at;
            for (unsigned s : {0u, 0x12345678u, 0xffffffffu})
                ASSERT_EQ(MurmurHash64AInline(key, len, s), MurmurHash64A(key, len, s))
                    << "len " << len << " at " << at << " seed " << s;
        }
    }
}

TEST(GenKeyFn, DigestVectors) {
    const std::string msg = "abc";
    // 56 bytes leave no room for the SHA-1 padding and length in the first 64-byte block, so a
    // second block is needed.
    const std::string longMsg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    xuc8 md[20];
    EXPECT_EQ(hex(genMD5((const xuc8*)"", 0, md), 16), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(genMD5((const xuc8*)msg.data(), 3, md), 16), "900150983cd24fb0d6963f7d28e17f72");
    // 80 bytes, more than one 64-byte MD5 block. The null output pointer below is allowed: the
    // digest is still returned.
    std::string alnum =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    EXPECT_EQ(hex(genMD5((const xuc8*)alnum.data(), (xui32)alnum.size(), nullptr), 16),
              "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(hex(genSHA1((const xuc8*)msg.data(), 3, md), 20),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(genSHA1((const xuc8*)longMsg.data(), (xui32)longMsg.size(), nullptr), 20),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    std::string million(1000000, 'a');
    EXPECT_EQ(hex(genSHA1((const xuc8*)million.data(), (xui32)million.size(), md), 20),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

    // First four digest bytes of "abc", little-endian: 0x363e99a9.
    EXPECT_EQ(hashStr(genKeyFnSHA1, "abc", 1000003), 0x363e99a9u % 1000003);
}

TEST(GenKeyFn, SignedBytesBucketOneAndUnaligned) {
    // 0xFF is -1 as a signed byte and 255 as an unsigned one, so the result can depend on how
    // bytes are widened.
    xuc8 two[] = {0xFF, 0x01};
    EXPECT_EQ(genKeyFnLight(two, 2, 13), 8u);
    EXPECT_EQ(genKeyFnDefaultOld((void*)"abc", 3, 1000), 463u);
    EXPECT_EQ(genKeyFnDefaultOld((void*)"a", 1, 1000), 97u);

    GenKeyMethodFn fns[] = {genKeyFnLight, genKeyFnDefBelow16Byte, genKeyFnDefOver16Byte,
                            genKeyFnSHA1, genKeyFnDefaultOld};
    for (auto fn : fns) {
        // With a single bucket, 0 is the only valid answer.
        EXPECT_EQ(hashStr(fn, "any key at all", 1), 0u);
        EXPECT_EQ(hashStr(fn, "abc", 0), 0u); // outside the domain: no trap
    }

    // A key need not be aligned: every offset gives the same bucket.
    const std::string k = "sip:user-0001@example.org;tag=1234567";
    // Eight spare bytes leave room for the key at each offset from 0 to 7.
    std::vector<char> buf(k.size() + 8);
    for (int off = 0; off < 8; ++off) {
        memcpy(buf.data() + off, k.data(), k.size());
        for (auto fn : fns)
            EXPECT_EQ(fn(buf.data() + off, (xui32)k.size(), 65537), hashStr(fn, k, 65537));
    }
}

TEST(GenKeyFn, MethodNumbers) {
    EXPECT_EQ(genKeyFnOfChoice(genKeyMethodChoiceLightKey), &genKeyFnLight);
    EXPECT_EQ(genKeyFnOfChoice(genKeyMethodChoiceDefOver16Byte), &genKeyFnDefOver16Byte);
    EXPECT_EQ(genKeyFnOfChoice(genKeyMethodChoiceDefBelow16Byte), &genKeyFnDefBelow16Byte);
    EXPECT_EQ(genKeyFnOfChoice(genKeyMethodChoiceUnDetermined), &genKeyFnDefBelow16Byte);
    // A number outside the known choices gets the same function as the undetermined choice.
    EXPECT_EQ(genKeyFnOfChoice(77), &genKeyFnDefBelow16Byte);
}
