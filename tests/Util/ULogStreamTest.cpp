// The log stream: head, appending, overflow into further lines, actions.
#include "ULogStream.h"
#include "ULogFixture.h"

#include <gmock/gmock.h>

#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Sends the output of the streams to the log file alone, where lines() reads it back. Tests
// compare what was written with what is still held in the stream's buffer.
class ULogStreamT : public ULogFixture {
  protected:
    void SetUp() override {
        ULogFixture::SetUp();
        g_logLev = LOG_FILE;
    }
    // The messages of the written lines, after the level tag.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(readFile(g_destFile));
        std::string l;
        // Cuts off everything through the first ") ", which closes the source position, so "...
        // (s.cpp         ,    5) INF ij" becomes "INF ij".
        while (std::getline(in, l))
            out.push_back(l.substr(l.find(") ") + 2));
        return out;
    }
};

TEST_F(ULogStreamT, OverflowWritesAFullLineAndKeepsTheRest) {
    LogStream s(8);
    // Ten characters meet a limit of 8: "abcdefgh" is written as a line of its own at once, and
    // "ij" waits for LS_put under the same level and position.
    s.head(LOG_INFO, "s.cpp", 5) << "abcdefghij";
    EXPECT_STREQ(s.cstr(), "ij");
    s << LS_put;
    EXPECT_THAT(lines(), ElementsAre("INF abcdefgh", "INF ij"));
    EXPECT_THAT(readFile(g_destFile), HasSubstr("(s.cpp         ,    5)"));
}

TEST_F(ULogStreamT, HeadKeepsTextOfAFreshStreamAndWritesUnderTheFirstHead) {
    LogStream s;
    s << "early ";
    s.head(LOG_WARN, "a.cpp", 1) << "text";
    EXPECT_TRUE(lines().empty());
    // A second head first writes the pending text with the level of the head before it, hence "WAR
    // early text"; the new level applies from here on.
    s.head(LOG_MIN, "b.cpp", 2) << "second";
    s << LS_put;
    EXPECT_THAT(lines(), ElementsAre("WAR early text", "MIN second"));
}

TEST_F(ULogStreamT, PutWithoutHeadUsesNotInit) {
    LogStream s;
    // The percent signs must come out unchanged, which shows that streamed text is not taken as a
    // format.
    s << "orphan %d %s";
    s << LS_put;
    std::string f = readFile(g_destFile);
    EXPECT_THAT(f, HasSubstr("(NOT INIT      ,    0) ??? orphan %d %s\n"));
    s << (LogStreamAction)7; // invalid action: nothing written, text kept
    EXPECT_EQ(readFile(g_destFile), f);
}

TEST_F(ULogStreamT, ValuesAndSlices) {
    LogStream s;
    s.head(LOG_INFO, "v.cpp", 1);
    s << -3 << ' ' << 4000000000u << ' ' << -5L << ' ' << 7UL << ' ' << 1.5 << ' ' << 2.25f << ' '
      << uTrue << ' ' << uFalse << ' ' << (Boolean)2 << ' ' << true << ' ' << false;
    EXPECT_STREQ(s.cstr(), "-3 4000000000 -5 7 1.500000 2.250000 True False True(2) true false");
    s.clearBuf();
    LogStrnBuf slice;
    slice.mBuf = (char*)"ab";
    // The length is longer than the text: the slice ends at the NUL after "ab", while
    // LogStrn("xyz", 2) ends at its count, giving "abxy".
    slice.mLen = 5;
    s << slice << LogStrn("xyz", 2) << LogHex(255);
    EXPECT_STREQ(s.cstr(), "abxy0xff");
    s.clearAll();
    EXPECT_EQ(s.mLevel, 0u);
    EXPECT_EQ(s.mOffset, 0);
}

TEST_F(ULogStreamT, ResizeEmptiesAndBoundsLines) {
    LogStream s;
    s.head(LOG_INFO, "r.cpp", 1) << "pending";
    // Resizing discards "pending" without writing it, so the file holds just the two lines that
    // follow, 100 + 50 characters.
    s.resize(100);
    EXPECT_EQ(s.mMaxSize, 100);
    EXPECT_EQ(s.mOffset, 0);
    s.head(LOG_INFO, "r.cpp", 1) << std::string(150, 'z').c_str() << LS_put;
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "INF " + std::string(100, 'z'));
    EXPECT_EQ(l[1], "INF " + std::string(50, 'z'));
}

TEST_F(ULogStreamT, PutKeepsTheBuffer) {
    LogStream s;
    s.head(LOG_INFO, "p.cpp", 1) << "same";
    // put() writes the line but does not empty the buffer, so LS_put writes the same text a second
    // time.
    EXPECT_EQ(s.put(), 1);
    s << LS_put;
    EXPECT_THAT(lines(), ElementsAre("INF same", "INF same"));
}

} // namespace
