// String helpers.
#include "UStr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// An index below zero counts as 0, two adjacent separators enclose an empty field, and an index
// past the last field gives null. An empty field and a missing one thus stay distinguishable.
TEST(UStr, NthField) {
    const char* src = "a,b,,c";
    const std::pair<int, const char*> cases[] = {{-1, "a"}, {0, "a"},     {1, "b"},    {2, ""},
                                                 {3, "c"},  {4, nullptr}, {9, nullptr}};
    for (const auto& c : cases) {
        char* got = uStrGetNth(src, c.first);
        if (c.second)
            EXPECT_STREQ(got, c.second) << c.first;
        else
            EXPECT_EQ(got, nullptr) << c.first;
    }
    EXPECT_STREQ(uStrGetNthSep("x:y|z", ":|", 1), "y|z"); // only the first character counts
    // A field longer than the buffer is cut, not overrun.
    std::string big(3000, 'f');
    EXPECT_EQ(strlen(uStrGetNthSep(big.c_str(), ",", 0)), 1023u);
}

// The position is kept between calls: a null source continues with the copy taken by the last call
// that had text. An empty source continues as well, so after "x" from "x,y;z" the next result is
// "y".
TEST(UStr, TokenizerWorksOnItsCopy) {
    char src[] = "  a  b ";
    EXPECT_STREQ(uStrTok(src, " "), "a");
    EXPECT_STREQ(uStrTok(nullptr, " "), "b");
    EXPECT_EQ(uStrTok(nullptr, " "), nullptr);
    EXPECT_STREQ(src, "  a  b ");
    EXPECT_STREQ(uStrTok("x,y z", ""), "x,y z");
    EXPECT_STREQ(uStrTok("x,y;z", ",;"), "x");
    EXPECT_STREQ(uStrTok("", ",;"), "y");
    EXPECT_EQ(uStrTokFind(';', ",;"), uTrue);
    EXPECT_EQ(uStrTokFind('a', ",;"), uFalse);
    // The terminator of the separator string does not count as a separator, unlike with strchr.
    EXPECT_EQ(uStrTokFind(0, ",;"), uFalse);
    std::string big(10000, 't');
    EXPECT_EQ(strlen(uStrTok(big.c_str(), " ")), 8191u);
}

// Only spaces are cut, not tabs, and the first character always stays: three spaces become one.
TEST(UStr, CutEndSpaceAndCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"ab  ", "ab"}, {"   ", " "}, {"ab\t", "ab\t"}, {"", ""}, {"a b", "a b"}};
    for (const auto& c : cases) {
        std::string s = c.first;
        uStrCutEndSpace(s.data());
        EXPECT_STREQ(s.c_str(), c.second) << '"' << c.first << '"';
    }
    char t[] = "MiXed_9";
    uStrUpper(t);
    EXPECT_STREQ(t, "MIXED_9");
    uStrLower(t);
    EXPECT_STREQ(t, "mixed_9");
}

TEST(UStr, ArgumentVector) {
    xc8* argv[3];
    char buf[64];
    EXPECT_EQ(_uGetToken("x y  z w", argv, 3, buf, " "), 3);
    EXPECT_STREQ(argv[0], "x");
    EXPECT_STREQ(argv[1], "y");
    EXPECT_STREQ(argv[2], "z");
    // Slots beyond the count are set to an empty string, so "y" and "z" from the call above do not
    // linger.
    EXPECT_EQ(_uGetToken("x", argv, 3, nullptr, " "), 1);
    EXPECT_STREQ(argv[0], "x");
    EXPECT_STREQ(argv[1], "");
    EXPECT_STREQ(argv[2], "");
    EXPECT_EQ(_uGetToken("", argv, 3, nullptr, " "), 0);
}

TEST(UStr, TrimBoth) {
    char buf[64];
    // Outer spaces go first, then a single pair of quotes; quotes further inside stay, as the
    // doubled ones in the next line show.
    EXPECT_STREQ(uStrTrimBoth("  \"a \"b\" c\"  ", " ", "\"", buf), "a \"b\" c");
    EXPECT_STREQ(uStrTrimBoth("  \"\"word\"\"  ", " ", "\"", nullptr), "\"word\"");
    EXPECT_STREQ(uStrTrimBoth("--x--", "-", nullptr, nullptr), "x");
    EXPECT_STREQ(uStrTrimBoth("----", "-", nullptr, nullptr), "");

    // 4095 characters are refused, and the message comes back in place of the result. 4094 still
    // pass: 1 + 4092 + 1, trimmed to 4092.
    std::string t4095(4095, 'q');
    EXPECT_STREQ(uStrTrimBoth(t4095.c_str(), " ", nullptr, nullptr), "Internal Buffer Is 4096");
    std::string t4094 = " " + std::string(4092, 'q') + " ";
    EXPECT_EQ(std::string(uStrTrimBoth(t4094.c_str(), " ", nullptr, nullptr)),
              std::string(4092, 'q'));
}

TEST(UStr, ExpandEnvironment) {
    char d[64];
    setenv("HOME", "/h", 1);
    EXPECT_EQ(uStrExpendEnv("$HOME/x", sizeof d, d), uTrue);
    EXPECT_STREQ(d, "/h/x");
    EXPECT_EQ(uStrExpendEnv("${HOME}y$(HOME)", sizeof d, d), uTrue);
    EXPECT_STREQ(d, "/hy/h");
    unsetenv("HOME");
    // An unset variable stops the expansion with uFalse, and the output keeps what was written
    // before it: nothing here, "ab" in the next case.
    EXPECT_EQ(uStrExpendEnv("$HOME/x", sizeof d, d), uFalse);
    EXPECT_STREQ(d, "");
    unsetenv("X");
    EXPECT_EQ(uStrExpendEnv("ab$(X)cd", sizeof d, d), uFalse);
    EXPECT_STREQ(d, "ab");
    // Plain text that is too long is cut to the room, 4 characters plus the terminator, and still
    // counts as success. A variable's value that does not fit is left out whole and fails.
    EXPECT_EQ(uStrExpendEnv("abcdefgh", 5, d), uTrue);
    EXPECT_STREQ(d, "abcd");
    setenv("LONGV", "123456", 1);
    EXPECT_EQ(uStrExpendEnv("a$LONGV", 5, d), uFalse); // value longer than the room
    EXPECT_STREQ(d, "a");
    std::string huge = "${" + std::string(1000, 'N') + "}";
    EXPECT_EQ(uStrExpendEnv(huge.c_str(), sizeof d, d), uFalse);
}

} // namespace
