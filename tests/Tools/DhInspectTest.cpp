// vorm-dh as an operator calls it: options checked whole (a bad value is
// said and ends it with status 2, never read as something else), and a
// plain look that reads the heads only, so it answers at once on a segment
// of any size and even where an entry is damaged.
#include "DhTestKit.h"
#include "TestCommand.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>

using namespace dhtest;

namespace {

using ToolRun = gentest::CommandRun;

ToolRun tool(const std::string& args) {
    return gentest::runCommand(std::string(VORM_TEST_BINARY_DIR) + "/tools/vorm-dh " + args);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class DhInspect : public ::testing::Test {
  protected:
    void SetUp() override {
        removeSeg();
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
        mDh = hub(1000, 100);
        SldPrcAddr loc = {1, 1};
        for (int i = 0; i < 51; i++) {
            SldTblKeyInfo k;
            memset(&k, 0, sizeof(k));
            snprintf(k.mKey, sizeof(k.mKey), "key-%04d", i);
            ASSERT_EQ(mDh->mInsertLoc(&k, &loc, uFalse), uTrue) << i;
        }
    }
    void TearDown() override {
        mDh.reset();
        removeSeg();
    }
    std::unique_ptr<DhEntity> mDh;
};

TEST_F(DhInspect, BadOptionsAreSaidAndEndIt) {
    const struct {
        const char* args;
        const char* said;
    } cases[] = {
        {"-k 0x5d01 -t uid -n abc", "-n takes a count of entries (0 or more), not \"abc\""},
        {"-k 0x5d01 -t uid -n -1", "-n takes a count of entries (0 or more), not \"-1\""},
        {"-k 0x5d01 -t uid -n 5x", "not \"5x\""},
        {"-k 0x5d01 -t uid -n ''", "not \"\""},
        {"-k 0x5d01x", "-k takes a segment key such as 0x7101, not \"0x5d01x\""},
        {"-k 0", "not \"0\""},
        {"-k 0x100000000", "not \"0x100000000\""},
        {"-k ' 0x5d01'", "not \" 0x5d01\""},
        {"-k 0x5d01 -t users", "-t takes one of trsp, tcm, uid, uidwc, white, bcm, not \"users\""},
        {"-k", "-k needs a value"},
        {"-k 0x5d01 -q", "unknown option -q"},
        {"-k 0x5d01 uid", "unexpected argument \"uid\""},
        {"-j", "-k key is needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.out.compare(0, 9, "vorm-dh: "), 0) << r.out;
        EXPECT_TRUE(has(r.out, c.said)) << r.out;
        EXPECT_FALSE(has(r.out, "entries of")) << "nothing shown after a bad option";
    }
}

TEST_F(DhInspect, CountsAndKeysAreTakenAsWritten) {
    // Decimal, hex and octal keys name the same segment.
    for (const char* k : {"0x5d01", "23809", "056401"}) {
        const ToolRun r = tool(std::string("-k ") + k + " -j");
        EXPECT_EQ(r.status, 0) << k << ": " << r.out;
        EXPECT_TRUE(has(r.out, "\"name\":\"SldUidHash\"")) << k;
    }
    const struct {
        const char* n;
        int listed;
        const char* tail;
    } cases[] = {{"0", 0, "  (none)\n"},
                 {"10", 10, "  (10 listed of 51: -n sets how many)\n"},
                 {"51", 51, ""},
                 {"100000000", 51, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const ToolRun r = tool(std::string("-k 0x5d01 -t uid -n ") + c.n);
        ASSERT_EQ(r.status, 0) << r.out;
        int listed = 0;
        for (size_t at = r.out.find("key=\"key-"); at != std::string::npos;
             at = r.out.find("key=\"key-", at + 1))
            listed++;
        EXPECT_EQ(listed, c.listed);
        if (*c.tail != 0) {
            EXPECT_TRUE(has(r.out, c.tail)) << r.out;
        }
    }
}

// The plain look reads each table's head and nothing of its entries: an
// entry out of place (which binding the table refuses) leaves its counts
// shown, and only a listing of that table says it cannot go on.
TEST_F(DhInspect, PlainLookReadsTheHeadsOnly) {
    auto* v = mDh->mGetUidHash()->mShmVC[0];
    ASSERT_NE(v, nullptr);
    const xptrdiff_t kept = v->mGetEntry(7)->mKeyOffset;
    v->mGetEntry(7)->mKeyOffset = kept + 8;
    ToolRun r = tool("-k 0x5d01");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "table SldUidHash")) << r.out;
    EXPECT_TRUE(has(r.out, "holdNum=51 needRebuild=0")) << r.out;
    EXPECT_FALSE(has(r.out, "not usable")) << r.out;
    r = tool("-k 0x5d01 -j");
    EXPECT_TRUE(has(r.out, "\"holdNum\":51,")) << r.out;
    r = tool("-k 0x5d01 -t uid");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "entries not shown: the region's entries do not match its head"))
        << r.out;
    EXPECT_FALSE(has(r.out, "key=\"key-")) << "no entry followed";
    v->mGetEntry(7)->mKeyOffset = kept;
}

} // namespace
