#include "URegExpr.h"

#include <gtest/gtest.h>

#include <string>

TEST(Wildcard, Match) {
    struct {
        const char* wild;
        const char* src;
        bool match;
        xi32 count;
    } cases[] = {
        {"!abc!", "abc", true, 3},
        {"!abc!", "abcdef", true, 3}, // a prefix counts
        {"!abc!", "xabc", false, 0},  // anchored at the start
        {"!.*!", "sip:alice@x.org", true, 15},
        {"!a*!", "bcd", false, 0}, // a zero-length match is refused
        {"!!", "", true, 0},
        {"!a*!", "", true, 0},
        {"x!ab!y", "xaby", true, 4}, // only the first and last '!' go
        {"!a!b!", "a!b", true, 3},
        {"abc", "abc", false, 0},
        {"!abc", "abc", false, 0},
        {"!a(b!", "ab", false, 0}, // does not compile
        {"!1[0-9]{3}!", "1234", true, 4},
        {"!(a|b)+c!", "ababcz", true, 5},
    };
    for (auto& c : cases) {
        xi32 count = -7;
        EXPECT_EQ(wildcardMatch(c.wild, c.src, &count), c.match ? uTrue : uFalse)
            << c.wild << " / " << c.src;
        if (c.match)
            EXPECT_EQ(count, c.count) << c.wild << " / " << c.src;
        else
            EXPECT_EQ(count, -7);
    }
    EXPECT_EQ(wildcardMatch(nullptr, "a", nullptr), uFalse);
    EXPECT_EQ(wildcardMatch("!a!", nullptr, nullptr), uFalse);
    EXPECT_EQ(wildcardMatch("!a!", "a", nullptr), uTrue);
}

// The expression buffer holds 127 characters: a longer one matches nothing
// and is never copied past the buffer.
TEST(Wildcard, ExpressionLengthIsBounded) {
    std::string fits = "!" + std::string(126, 'a') + "b!";
    std::string tooLong = "!" + std::string(127, 'a') + "b!";
    std::string src(200, 'a');
    EXPECT_EQ(wildcardMatch(fits.c_str(), (std::string(126, 'a') + "b").c_str(), nullptr), uTrue);
    EXPECT_EQ(wildcardMatch(tooLong.c_str(), (std::string(127, 'a') + "b").c_str(), nullptr),
              uFalse);
    std::string huge = "!" + std::string(5000, '.') + "!";
    EXPECT_EQ(wildcardMatch(huge.c_str(), src.c_str(), nullptr), uFalse);

    URegExpr re;
    EXPECT_EQ(re.mMakePattern(tooLong.c_str()), uFalse);
    EXPECT_EQ(re.mRtnPattern, uFalse);
    EXPECT_EQ(re.mMakePattern(fits.c_str()), uTrue);
}

TEST(Wildcard, IsStored) {
    EXPECT_EQ(wildcardIsStored(""), uFalse);
    EXPECT_EQ(wildcardIsStored("!"), uFalse);
    EXPECT_EQ(wildcardIsStored("abc"), uFalse);
    EXPECT_EQ(wildcardIsStored(nullptr), uFalse);
    EXPECT_EQ(wildcardIsStored("!a!"), uTrue);
    EXPECT_EQ(wildcardIsStored("x!!"), uTrue);
}

TEST(URegExpr, MakeMatchFreeAndErrors) {
    URegExpr re;
    EXPECT_EQ(re.mMatchPattern("abc", 0), uFalse); // nothing held
    EXPECT_EQ(re.mMakePattern(nullptr), uFalse);

    ASSERT_EQ(re.mMakePattern("!b+!"), uTrue);
    EXPECT_EQ(re.mErrorInfo.mErrorNum, 0);
    EXPECT_EQ(re.mMatchPattern("abbc", 1), uTrue); // searched anywhere
    EXPECT_EQ(re.mMatchCnt, 0);
    EXPECT_EQ(re.mRegex_size, 3);
    EXPECT_EQ(re.mMatchPattern("xyz", 0), uFalse);
    EXPECT_EQ(re.mMatchCnt, 1);
    EXPECT_STREQ(re.mErrorInfo.mErrorString, "No match");

    EXPECT_EQ(re.mMakePattern("abc"), uFalse);
    EXPECT_EQ(re.mErrorInfo.mErrorNum, -3);
    EXPECT_STREQ(re.mError2Str(), "ErroNum : -3, ErrorReason : No match");

    EXPECT_EQ(re.mCreatePattern("a(b"), uFalse);
    EXPECT_EQ(re.mErrorInfo.mErrorNum, 1);
    EXPECT_STREQ(re.mErrorInfo.mErrorString, "a(b:No match\n");
    EXPECT_EQ(re.mRtnPattern, uFalse);
    EXPECT_EQ(re.mMatchPattern("ab", 0), uFalse);

    // A long expression's error text is cut to the field.
    std::string longBad = std::string(300, 'x') + "(";
    EXPECT_EQ(re.mCreatePattern(longBad.c_str()), uFalse);
    EXPECT_EQ(std::string(re.mErrorInfo.mErrorString).size(), 124u);

    // After mFree nothing stale is held: no search runs on the emptied record.
    ASSERT_EQ(re.mCreatePattern("q"), uTrue);
    ASSERT_EQ(re.mCreatePattern("z"), uTrue); // the first one is released
    re.mFree();
    EXPECT_EQ(re.mRtnPattern, uFalse);
    EXPECT_EQ(re.mMatchPattern("anything", 0), uFalse);
    re.mFree(); // twice is harmless
}
