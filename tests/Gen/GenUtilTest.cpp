/*
 * Checks the small helpers used by shared-memory tables: rounding a size up to a prime, hex dumps,
 * key hashing, comparators, string elements and the printed form of table heads. Each test calls
 * the helpers directly and compares the result with a fixed value, so the tests share no fixture
 * and can run in any order. Several expected values pin limits, such as where a dump or a copied
 * string is cut.
 */
#include "GenUtil.h"
#include "GenShmType.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(GenUtil, PrimeSizing) {
    // Primes map to themselves and other inputs to the next prime, such as 50 to 53. The last two
    // rows come back unchanged although neither is prime: one is even, the other divisible by 5.
    struct {
        xui32 in, out;
    } cases[] = {{0, 2},
                 {1, 2},
                 {2, 2},
                 {3, 3},
                 {4, 5},
                 {50, 53},
                 {128, 131},
                 {1250000, 1250003},
                 {4194967296u, 4194967296u},
                 {4294967295u, 4294967295u}};
    for (auto& c : cases)
        EXPECT_EQ(genUtilGetPrimNum(c.in), c.out) << c.in;
}

TEST(GenUtil, HexDumpGroupsAndLines) {
    xuc8 b[24];
    for (int i = 0; i < 24; ++i)
        b[i] = (xuc8)i;
    // Four bytes form a group and five groups a line, so 24 bytes fill one line of 20 and leave 4.
    // A full line keeps the space before its newline; the last group has none.
    const std::string body = "00010203 04050607 08090a0b 0c0d0e0f 10111213 \n14151617";
    EXPECT_EQ(std::string(genUtilGetHexDump(b, 24, uFalse)), body);
    EXPECT_EQ(std::string(genUtilGetHexDump(b, 24, uTrue)), "Hex Len (24)\n" + body);
    EXPECT_EQ(std::string(genUtilGetHexDump(b, 0, uTrue)), "Hex Len (0)\n");
    EXPECT_EQ(std::string(genUtilGetHexDump(b, 0, uFalse)), "");
    EXPECT_STREQ(genUtilGetHexDump(nullptr, 3, uTrue), "NULL Input");
}

TEST(GenUtil, HexDumpIsCutWithoutMark) {
    std::vector<xuc8> b(5000, 0xab);
    std::string t = genUtilGetHexDump(b.data(), 5000, uFalse);
    size_t digits = 0;
    for (char c : t)
        digits += (c == 'a' || c == 'b');
    // A full line takes 46 characters for 20 bytes. 44 lines take 2024, and 9 more bytes with two
    // spaces take 20, so 889 bytes end at 2044, within the limit of 2046.
    EXPECT_EQ(digits / 2, 889u);
    EXPECT_LE(t.size(), 2046u);
    std::string h = genUtilGetHexDump(b.data(), 5000, uTrue);
    EXPECT_LE(h.size(), 2046u);
}

TEST(GenUtil, KeyFunctions) {
    char abc[] = "abc";
    xuc8 ff01[] = {0xFF, 0x01};
    char a[] = "a";
    EXPECT_EQ(genUtilLightKeyFn(abc, 3, 13), 291u % 13);
    EXPECT_EQ(genUtilLightKeyFn(ff01, 2, 13), 8u);
    EXPECT_EQ(genUtilDefaultKeyFn(abc, 3, 1000), 463u);
    // A slot can't be converted between table sizes: 463 % 13 is 8, yet the same key gives 1 here.
    EXPECT_EQ(genUtilDefaultKeyFn(abc, 3, 13), 1u);
    EXPECT_EQ(genUtilDefaultKeyFn(a, 1, 1000), 97u);
    EXPECT_EQ(genUtilLightKeyFn(abc, 0, 13), 0u);
    EXPECT_EQ(genUtilDefaultKeyFn(abc, 0, 13), 0u);
}

TEST(GenUtil, UIntComparators) {
    GenUInt big(4294967295u), one(1), one2(1);
    // The comparison must be unsigned: read as signed, 4294967295 would be -1 and sort before 1.
    EXPECT_EQ(genUtilUIntSortFunc(&big, &one), uFalse);
    EXPECT_EQ(genUtilUIntSortFunc(&one, &big), uTrue);
    EXPECT_EQ(genUtilUIntComp(&one, &one2), uTrue);
    EXPECT_EQ(genUtilUIntComp(&one, &big), uFalse);
}

TEST(GenUtil, BooleanHoldsOtherValues) {
    Boolean b = static_cast<Boolean>(2);
    EXPECT_EQ((int)b, 2);
    // Only uTrue itself prints as "uTrue", so 2 counts as set in a plain non-zero test but prints
    // as "uFalse".
    EXPECT_STREQ(boolStr(b), "uFalse");
    EXPECT_STREQ(boolStr(uTrue), "uTrue");
}

TEST(GenUtil, StringElementsOwnTheirText) {
    char src[] = "hello";
    GenString s(src);
    // Changing the source after construction shows that the element holds a copy.
    src[0] = 'j';
    EXPECT_STREQ(s.val, "hello");
    GenString none;
    EXPECT_EQ(none.val, nullptr);
    std::string longText(400, 'x');
    GenStr g(longText.c_str());
    EXPECT_EQ(strlen(g.mVal), 255u);
}

// The widest values give the longest texts, which must fit the 512-byte
// buffer a caller is asked for.
TEST(GenUtil, HeadPrintFormsLongestText) {
    GenShmUId2Head u;
    memset(&u, 0xFF, sizeof u);
    // All-ones bytes read as -1 in a signed field, just two characters, so these fields get
    // -2147483648, which takes eleven.
    u.mMinEleIndex = u.mMaxEleIndex = INT32_MIN;
    u.mNeedRebuild = (Boolean)2;
    EXPECT_EQ(strlen(GenShmUId2Head2Str(&u, nullptr)), 245u);

    GenShmHash2Head h;
    memset(&h, 0xFF, sizeof h);
    h.mMethodChoice = (GenKeyMethodChoice)INT32_MIN;
    h.mNeedRebuild = (Boolean)2;
    char buf[512];
    EXPECT_EQ(GenShmHash2Head2Str(&h, buf), buf);
    EXPECT_EQ(strlen(buf), 332u);
}
