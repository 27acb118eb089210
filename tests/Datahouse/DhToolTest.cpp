// vorm-dh against segments made here: what a hub put in is what the
// inspector prints, as text and as JSON; a segment it cannot trust is shown
// no further than its head.
#include "BkClock.h"
#include "DhLocState.h"
#include "DhTestKit.h"
#include "ScfgTestSeg.h"
#include "TestCommand.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace dhtest;

namespace {

using ToolRun = gentest::CommandRun;

// Runs the built vorm-dh as a process of its own and returns its exit status and output. The tool
// can therefore see just what lies in the shared segment, so each test first shapes that segment
// through a hub object or directly, then searches the printed text. The -k argument has to name
// the segment the test made.
ToolRun tool(const std::string& args) {
    return gentest::runCommand(std::string(VORM_TEST_BINARY_DIR) + "/tools/vorm-dh " + args);
}

// The segment outlives a process, so it is removed before each test as well, in case an aborted
// run left one behind.
class DhTool : public ::testing::Test {
  protected:
    void SetUp() override {
        removeSeg();
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
    }
    void TearDown() override {
        // The hub object goes first because it still uses the segment that is removed next.
        mDh.reset();
        removeSeg();
    }
    // Puts known entries into the tables and sets a domain and a counter for the tests to look
    // for. A failed ASSERT leaves this helper only, and the calling test goes on, so look at the
    // first failure reported.
    void fill() {
        mDh = hub();
        ASSERT_EQ(mDh->mInsertWhiteList((xc8*)"10.20.30.40"), uTrue);
        ASSERT_EQ(mDh->mInsertWhiteList((xc8*)"2001:db8::7"), uTrue);
        SldTpAddr a = tpAddr("192.0.2.1", 5060), d = tpAddr("192.0.2.2", 5070);
        TrspServiceInfo si = {Trsp_Class_Trunk, uTrue};
        ASSERT_EQ(mDh->mInsertTrsp(sldTpProtUDP, bkIPvModeV4, &a, nullptr, &si, uTrue, nullptr),
                  uTrue);
        ASSERT_EQ(
            mDh->mInsertTcm(sldTpProtUDP, bkIPvModeV4, &a, &d, nullptr, 3, &si, uFalse, nullptr),
            uTrue);
        // The quote inside the call id is there for the JSON test, which needs a character that
        // must be escaped. The lengths 7 and 5 count the characters without a terminator.
        ASSERT_EQ(mDh->mInsertBcmCall((xc8*)"a\"quote", 7, (xc8*)"tag-9", 5, 3, 4, 4242), uTrue);
        ASSERT_EQ(mDh->mSetDomain((xc8*)"ims.test"), uTrue);
        mDh->mGetTraf()->mRegCnt = 12;
    }
    std::unique_ptr<DhEntity> mDh;
};

TEST_F(DhTool, TextShowsHeadTablesAndEntries) {
    fill();
    ToolRun r = tool("-k 0x5d01 -t white");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_HAS(r.out, "dataSize=" + std::to_string(mDh->mGetShmHead()->mTotShmSize));
    EXPECT_HAS(r.out, "mMaxUidNum=100 mMaxUidWcNum=10 mMaxBcmCallNum=720");
    EXPECT_HAS(r.out, "mDomain=\"ims.test\"");
    EXPECT_HAS(r.out, "mRegCnt=12");
    EXPECT_HAS(r.out, "table SldWhiteHash    offset=");
    EXPECT_HAS(r.out, "maxEleNum=1028 keyLen=46 holdNum=2");
    // These figures are written out on purpose: a change in the segment's layout shows up here.
    EXPECT_HAS(r.out, "table SldTrspHash     offset=672 size=21328");
    EXPECT_HAS(r.out, "ip=\"10.20.30.40\"");
    EXPECT_HAS(r.out, "ip=\"2001:db8::7\"");
    r = tool("-k 0x5d01 -t tcm");
    // class=2 and sigComp=1 are the trunk class and the uTrue flag from fill(), and inst=3 is the
    // instance given to mInsertTcm.
    EXPECT_HAS(r.out, "src=\"192.0.2.1:5060\" dest=\"192.0.2.2:5070\" inst=3 class=2 sigComp=1");
}

TEST_F(DhTool, JsonForScripts) {
    fill();
    ToolRun r = tool("-k 0x5d01 -t bcm -j");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.front(), '{');
    EXPECT_HAS(r.out,
               "\"head\":{\"totShmSize\":" + std::to_string(mDh->mGetShmHead()->mTotShmSize));
    EXPECT_HAS(r.out, "\"name\":\"SldBcmCallHash\"");
    EXPECT_HAS(r.out, "\"entries\":{\"table\":\"SldBcmCallHash\",\"list\":[{\"idx\":");
    // In the output itself the call id reads a\"quote, with one backslash, which keeps the string
    // valid JSON.
    EXPECT_HAS(r.out, "\"callId\":\"a\\\"quote\",\"fromTag\":\"tag-9\",\"vc\":3,\"inst\":4,"
                      "\"timeStamp\":4242}");
    r = tool("-k 0x5d01 -t trsp -j");
    // Enumerations are printed as numbers, so scripts depend on their values: here 1 is UDP, the 2
    // after ipver is IPv4 and the 2 after class is the trunk class.
    EXPECT_HAS(r.out, "\"prot\":1,\"ipver\":2,\"addr\":\"192.0.2.1:5060\",\"class\":2,"
                      "\"sigComp\":1,\"allow\":1}");
}

// The location tables' marks as the hub set them, in both forms: what an
// operator reads to tell why a delete is refused, and how many locations a
// load in doubt holds set aside (both tables' counts together, and each
// table's on its line).
TEST_F(DhTool, ShowsTheLocationTablesMarks) {
    fill();
    DhEntity* dh = mDh.get();
    // The cases run in order on one hub and build on each other. The marker set as owed in the
    // third case is still expected in the fourth and fifth, so moving a case changes what the
    // later ones must show.
    const struct {
        const char* name;
        std::function<void()> set;
        const char* text;
        const char* json;
    } cases[] = {
        {"fresh", [] {},
         "location tables complete=0 whole=0 load=none setAside=0 markerOwed=0 "
         "judgedNotWhole=none",
         "\"locMarks\":{\"complete\":0,\"whole\":0,\"load\":\"none\",\"setAside\":0,"
         "\"markerOwed\":0,\"judgedAgoMs\":-1}"},
        {"whole and complete",
         [&] {
             dhSetLocWhole(dh, uTrue);
             dhSetLocComplete(dh, uTrue);
         },
         "complete=1 whole=1 load=none setAside=0 markerOwed=0", "\"complete\":1,\"whole\":1"},
        {"kept, a marker owed",
         [&] {
             dhSetLocWhole(dh, uFalse);
             dhtest::putLocState(dh, dhLocLoadKeeping);
             dhSetLocMarkerOwed(dh, uTrue);
         },
         "whole=0 load=keeping setAside=0 markerOwed=1",
         "\"load\":\"keeping\",\"setAside\":0,\"markerOwed\":1"},
        {"undecided, owed kept", [&] { dhtest::putLocState(dh, dhLocLoadUndecided); },
         "load=undecided setAside=0 markerOwed=1",
         "\"load\":\"undecided\",\"setAside\":0,\"markerOwed\":1"},
        {"in doubt, rows set aside in both tables",
         [&] {
             dhtest::putLocState(dh, dhLocLoadSetAside);
             // The flag selects the table. The head adds the two counts, 39990 + 7 = 39997, while
             // each table's own line shows its share.
             dh->mGetLocTablesRows().mSetLocAside(false, 39990);
             dh->mGetLocTablesRows().mSetLocAside(true, 7);
         },
         "load=set-aside setAside=39997 markerOwed=1",
         "\"load\":\"set-aside\",\"setAside\":39997,\"markerOwed\":1"},
        {"running", [&] { dhtest::putLocState(dh, dhLocLoadRunning); }, "load=running",
         "\"load\":\"running\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        EXPECT_HAS(tool("-k 0x5d01").out, c.text);
        EXPECT_HAS(tool("-k 0x5d01 -j").out, c.json);
    }
    const std::string lines = tool("-k 0x5d01").out;
    EXPECT_HAS(lines, "keptRows=0 setAsideRows=39990");
    EXPECT_HAS(lines, "keptRows=0 setAsideRows=7");
    EXPECT_HAS(tool("-k 0x5d01 -j").out, "\"keptRows\":0,\"setAsideRows\":7");
    // Judged not whole 5 s ago on this host's monotonic clock.
    dhSetLocJudged(dh, bkClockRealMs() - 5000);
    const std::string out = tool("-k 0x5d01 -j").out;
    const size_t at = out.find("\"judgedAgoMs\":");
    ASSERT_NE(at, std::string::npos) << out;
    // The search text "judgedAgoMs": is 14 characters long with its quotes and colon, so the
    // number starts right behind it.
    const long ago = strtol(out.c_str() + at + 14, nullptr, 10);
    // The tool runs a little after the mark is set, so the age is 5000 ms or slightly more. The
    // lower bound leaves 200 ms of slack and the wide upper bound allows for a slow machine.
    EXPECT_GE(ago, 4800) << out;
    EXPECT_LT(ago, 60000) << out;
    EXPECT_HAS(tool("-k 0x5d01").out, " s ago");
}

TEST_F(DhTool, UntrustedSegmentsShowTheirHeadOnly) {
    // Exit status 1 means that nothing usable could be read. An unpublished segment or a single
    // unusable table still gives 0, with a note in the output.
    EXPECT_EQ(tool("-k 0x5d01").status, 1) << "no segment";
    DhShmLayout lay;
    // The size is computed from proper capacities, so being unpublished is what keeps the tables
    // from being shown.
    DhEntity::sComputeLayout(100, 10, 720, uTrue, &lay);
    ASSERT_TRUE(makeUnpublished(lay.mDataSize));
    ToolRun r = tool("-k 0x5d01");
    EXPECT_EQ(r.status, 0);
    EXPECT_HAS(r.out, "tables not shown: segment not published");
    removeSeg();
    // Capacities that do not give the segment's size.
    fill();
    // Writes straight into the shared head that the tool reads. The value must go back to 10
    // before the next step, or the tool would stop at this check and not reach the table heads.
    shmHead(mDh.get())->mMaxUidWcNum = 99999;
    r = tool("-k 0x5d01 -t white -j");
    EXPECT_EQ(r.status, 1);
    EXPECT_HAS(r.out, "\"error\":\"capacities in the head do not give the segment's data size\"");
    shmHead(mDh.get())->mMaxUidWcNum = 10;
    // A table head that claims more regions than its own is not followed.
    mDh->mGetWhiteHash()->mHead->mVClusterCnt = 2;
    r = tool("-k 0x5d01 -t white");
    EXPECT_EQ(r.status, 0);
    EXPECT_HAS(r.out, "(not usable: incomplete or not matching its region)");
    // Restored so that the hub object is torn down with a table head that matches its region.
    mDh->mGetWhiteHash()->mHead->mVClusterCnt = 1;
}

// Every entry of a table is listed, not only the first bucket chains: a
// script that checks for a key must find it.
TEST_F(DhTool, ListsEveryEntryOfATable) {
    // Larger capacities than the default, so that all 600 keys fit. Many keys also mean that a
    // listing which stops early is noticed.
    mDh = hub(1000, 100);
    SldPrcAddr loc = {1, 1};
    const int n = 600;
    for (int i = 0; i < n; i++) {
        SldTblKeyInfo k;
        memset(&k, 0, sizeof(k));
        snprintf(k.mKey, sizeof(k.mKey), "key-%04d", i);
        ASSERT_EQ(mDh->mInsertLoc(&k, &loc, uFalse), uTrue) << i;
    }
    // The limit given with -n is far above 600, so it cannot be what shortens the list.
    ToolRun r = tool("-k 0x5d01 -t uid -j -n 100000");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 500);
    size_t listed = 0;
    // Counts the keys by their common start. Going on from at + 1 keeps the same match from being
    // counted twice.
    for (size_t at = r.out.find("\"key\":\"key-"); at != std::string::npos;
         at = r.out.find("\"key\":\"key-", at + 1))
        listed++;
    EXPECT_EQ(listed, (size_t)n);
    EXPECT_HAS(r.out, "\"holdNum\":" + std::to_string(n));
    // The document must end by closing the list, the entries object and the outer object, which
    // output cut off midway would lack.
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "]}}\n") << "the JSON document is not whole";
}

} // namespace
