// The data-house segment: its layout for the default capacities, the hub's
// creation and reuse across every end of a hub, instance 1's attachment and
// its failures, its attachment anew to a segment the hub made since, a
// segment left unpublished by a dead hub, and the BCM-call options from the
// system parameters.
#include "DhTestKit.h"
#include "GssTestKit.h"
#include "ScfgTestSeg.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

using namespace dhtest;
using scfgtest::LogCapture;

namespace {

// A System V segment outlives the process that made it, so it is removed before each test as well
// as after. A run that broke off therefore can't hand its segment to the next one.
class DhSegment : public ::testing::Test {
  protected:
    void SetUp() override {
        removeSeg();
        g_logLev = 0;
        g_procMask = 0xFFFFFFFF;
    }
    void TearDown() override {
        removeSeg();
        g_logLev = 0;
    }
};

// Where the last table ends: 252870768 + 1291600 = 254162368. The kernel's figure is 32 bytes
// more, 254162400, because the UShmHead stands in front of the data.
const xsize_t kDefaultData = 254162368;

TEST(DhSegmentLayout, DefaultCapacitiesGiveTheFrozenOffsets) {
    DhShmLayout lay;
    DhEntity::sComputeLayout(1250000, 125000, 720, uTrue, &lay);
    // The first table starts behind the three fixed parts, 544 + 56 + 72 = 672, and each later one
    // where the previous ends, for example 672 + 21328 = 22000. Processes sharing a segment must
    // agree on these numbers.
    const xsize_t off[6] = {672, 22000, 265056, 215271696, 252775744, 252870768};
    const xsize_t size[6] = {21328, 243056, 215006640, 37504048, 95024, 1291600};
    ASSERT_EQ(lay.mTblNum, 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(lay.mOffset[i], off[i]) << DhEntity::sTblName(i);
        EXPECT_EQ(lay.mRegSize[i], size[i]) << DhEntity::sTblName(i);
    }
    EXPECT_EQ(lay.mDataSize, kDefaultData);
    // Without the BCM-call table the data ends where that table would have begun, at 252870768, so
    // the first five offsets don't depend on it.
    DhEntity::sComputeLayout(1250000, 125000, 0, uFalse, &lay);
    EXPECT_EQ(lay.mTblNum, 5u);
    EXPECT_EQ(lay.mDataSize, 252870768u);
}

TEST_F(DhSegment, HubCreatesTheFullSizeSegment) {
    LogCapture cap(LOG_MAJ | LOG_INFO | LOG_CRIT, LOG_APP);
    auto h = hub(1250000, 125000);
    std::string log = cap.stop();
    EXPECT_EQ(segSize(), 254162400u);
    EXPECT_HAS(log, "SHM SIZE : DhShmHead(544) LdParams(56) SldTrafStatus(72) SldTrspHash(21328) "
                    "SldTcmHash(243056) SldUidHash(215006640) SldUidWcHash(37504048) "
                    "SldWhiteHash(95024) SldBcmCallHash(1291600) => total(254162368)");
    EXPECT_HAS(log, "BcmCallOpt Cps=1, AHT=1, DelDiffTime=60, ChkTermTime=10, MaxNum=720");
    EXPECT_HAS(log, "datahouse shm [key=0x5D01][size=254162368]");
    EXPECT_EQ(h->mGetShmHead()->mTotShmSize, kDefaultData);
    EXPECT_EQ(h->mGetShmHead()->mMaxUidNum, 1250000u);
    EXPECT_EQ(h->mGetShmHead()->mMaxUidWcNum, 125000u);
    EXPECT_EQ(h->mGetShmHead()->mMaxBcmCallNum, 720u);
    EXPECT_EQ(h->mGetSidBase(), 0xEEC6D620u + kVc);
    // The ids of the synchronised tables are counted from the id base: the UID hash has base + 1,
    // and the BCM-call table, in the ZOZU test below, base + 3.
    EXPECT_EQ(h->mGetUidHash()->mHead->mTblId, h->mGetSidBase() + 1);
    EXPECT_EQ(h->mGetBcmCallHash()->mGetMaxEleNum(), 2908u);
    EXPECT_EQ(h->mGetLocTablesRows().mLocCapacity(false), 1250036u);
    EXPECT_EQ(h->mGetTrspHash()->mHead->mTblId, 0xFFFFFFFFu);
    // The handle started at zero, so its open bounded its waits by 10.
    EXPECT_EQ(h->mGetShm().mMaxRetryCnt, 10u);

    // What an operator sees with ipcs.
    FILE* p = popen("ipcs -m 2>/dev/null", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr)
        out += buf;
    pclose(p);
    // The shell drops the error text, so a machine without ipcs gives empty output and the check
    // is passed over instead of failing.
    if (!out.empty()) {
        EXPECT_HAS(out, "254162400");
    }
}

TEST_F(DhSegment, HubWithoutOptionsEndsTheStart) {
    // The constructor ends the whole process when the options are missing, so it runs in a child
    // whose exit status and log can be looked at.
    Child c = runChild([] {
        DhInfo i = info(0);
        new DhEntity(DhMode_Hub, &i, nullptr);
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_HAS(c.log, "invalid DhHubOpt 0");
    EXPECT_EQ(segSize(), 0u);
}

// A hub filled by a child that then ends by a signal; the next hub with the
// same capacities finds everything as it was.
class DhSegmentRestart : public DhSegment, public ::testing::WithParamInterface<int> {};

// Runs the exit handlers and the destructors of static objects. The child's hub is a released
// pointer, so its destructor doesn't run and the segment stays.
void onSignalExit(int) {
    exit(0);
}

TEST_P(DhSegmentRestart, SegmentSurvivesTheHubAndIsReusedUnchanged) {
    const int sig = GetParam();
    // Carries one byte from the child once its hub is filled, so the parent doesn't send the
    // signal while the tables are still being written.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        g_logLev = 0;
        // As the event world does: SIGINT and SIGHUP end the process cleanly.
        signal(SIGINT, onSignalExit);
        signal(SIGHUP, onSignalExit);
        // Released from its owner, so nothing in the child deletes the hub before the signal
        // comes.
        DhEntity* h = hub().release();
        bool ok = h->mInsertWhiteList((xc8*)"10.0.0.7") == uTrue;
        SldTpAddr src = tpAddr("10.1.1.1", 5060), dst = tpAddr("10.2.2.2", 5070);
        TrspServiceInfo si = {Trsp_Class_Trunk, uFalse};
        ok = ok && h->mInsertTcm(sldTpProtUDP, bkIPvModeV4, &src, &dst, nullptr, 4, &si, uFalse,
                                 nullptr) == uTrue;
        ok = ok && h->mInsertBcmCall((xc8*)"call-1", 6, (xc8*)"tag-1", 5, 3, 2, 1234) == uTrue;
        ok = ok && h->mSetDomain((xc8*)"ims.example.net") == uTrue;
        h->mGetTraf()->mRegCnt = 77;
        h->mGetTraf()->mThreshold.mREGLimit = 500;
        // A failed check in the child wouldn't reach the parent's test result, so the outcome of
        // the calls is sent as a letter.
        char c = ok ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        for (;;)
            pause();
    }
    // With the parent's own write end closed, a child that dies early makes the read return 0 and
    // the assertion fail. Left open, the read would block for good.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    // SIGKILL can't be caught, so the child is reported as ended by a signal. The other two go
    // through onSignalExit and give exit status 0.
    if (sig == SIGKILL)
        EXPECT_TRUE(WIFSIGNALED(st));
    else
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_NE(segSize(), 0u) << "the segment outlives its hub";

    // The head as the dead hub left it.
    int id = shmget((key_t)kKey, 0, 0);
    // Attached read-only and copied out before the next hub starts, so the comparisons below are
    // against a snapshot. The UShmHead lies first and the DhShmHead directly behind it.
    void* p = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(p, (void*)-1);
    UShmHead uh;
    DhShmHead dh;
    memcpy(&uh, p, sizeof(uh));
    memcpy(&dh, static_cast<xc8*>(p) + sizeof(UShmHead), sizeof(dh));
    shmdt(p);

    auto h = hub();
    // The segment was found, not made, and both heads are the same byte for byte: a reusing hub
    // writes nothing into them.
    EXPECT_EQ(h->mGetShm().mIsCreated, uFalse);
    EXPECT_EQ(memcmp(h->mGetShm().mShmHead, &uh, sizeof(uh)), 0);
    EXPECT_EQ(memcmp(h->mGetShmHead(), &dh, sizeof(dh)), 0);
    EXPECT_EQ(h->mSearchWhiteList((xc8*)"10.0.0.7"), uTrue);
    SldTpAddr dst = tpAddr("10.2.2.2", 5070);
    SldTcm* tcm = nullptr;
    ASSERT_EQ(h->mSearchTcm(sldTpProtUDP, &dst, &tcm), uTrue);
    EXPECT_EQ(tcm->mInst, 4u);
    SldBcmCall* call = nullptr;
    ASSERT_EQ(h->mSearchBcmCall((xc8*)"call-1", 6, (xc8*)"tag-1", 5, &call), uTrue);
    EXPECT_EQ(call->mTimeStamp, 1234u);
    EXPECT_STREQ(h->mGetLdParams()->mDomain, "ims.example.net");
    EXPECT_EQ(h->mGetTraf()->mRegCnt, 77u);
    EXPECT_EQ(h->mGetTraf()->mThreshold.mREGLimit, 500u);
    EXPECT_EQ(h->mGetLocTablesRows().mLocHeld(false), 0u);
    // The reused tables take changes as before.
    EXPECT_EQ(h->mInsertWhiteList((xc8*)"10.0.0.8"), uTrue);
    EXPECT_EQ(h->mGetWhiteHash()->mGetHoldEleNum(kVc), 2u);
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, DhSegmentRestart, ::testing::Values(SIGINT, SIGHUP, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == SIGINT   ? "SIGINT"
                                                : i.param == SIGHUP ? "SIGHUP"
                                                                    : "SIGKILL");
                         });

DhEntity* gKept = nullptr; // a child's hub, left as a dead hub leaves it

TEST_F(DhSegment, ReusedTableWhoseHeadNoLongerMatchesIsLeftUnbound) {
    Child c = runChild([] {
        gKept = hub().release();
        // Changes the table's head in the shared segment itself, so the next hub meets a value
        // that differs from its own settings.
        gKept->mGetWhiteHash()->mHead->mVClusterCnt = 2;
    });
    ASSERT_EQ(c.status, 0) << c.log;
    LogCapture cap(LOG_MIN, LOG_APP);
    auto h = hub();
    std::string log = cap.stop();
    EXPECT_HAS(log, "FAIL! whiteHash mChgNtfyUser() [");
    EXPECT_HASNT(log, "FAIL! tcmHash mChgNtfyUser()");
    // Only the table that failed to bind refuses changes. The hub itself starts, and its BCM-call
    // table works as usual.
    EXPECT_EQ(h->mInsertWhiteList((xc8*)"10.0.0.1"), uFalse);
    EXPECT_EQ(h->mInsertBcmCall((xc8*)"c", 1, (xc8*)"t", 1, 1, 1, 1), uTrue);
}

TEST_F(DhSegment, HubWithOtherCapacitiesEndsAndLeavesTheSegment) {
    auto h = hub(100, 10);
    ASSERT_EQ(h->mInsertWhiteList((xc8*)"10.9.9.9"), uTrue);
    const size_t before = segSize();
    // 10000 users need a larger segment than the 100 it was made for, so the open itself fails,
    // before any size mark is compared.
    Child c = runChild([] { hub(10000, 10).release(); });
    EXPECT_EQ(c.status, 1);
    EXPECT_HAS(c.log, "FAIL! mShm.mOpen [shmKey=0x5D01]");
    EXPECT_EQ(segSize(), before);
    EXPECT_EQ(h->mSearchWhiteList((xc8*)"10.9.9.9"), uTrue);
}

TEST_F(DhSegment, ReusedSegmentWithAnotherSizeMarkEndsTheStart) {
    auto h = hub();
    const xui64 mark = h->mGetShmHead()->mTotShmSize;
    // The segment keeps its real size and only the mark in its head is 8 too high. The open
    // therefore succeeds and it is the comparison of the marks that ends the start, logged as
    // expected size, then found size.
    shmHead(h.get())->mTotShmSize = mark + 8;
    Child c = runChild([] { hub().release(); });
    EXPECT_EQ(c.status, 1);
    EXPECT_HAS(c.log, "different shm. size [" + std::to_string(mark) + ":" +
                          std::to_string(mark + 8) + "]");
    EXPECT_EQ(segSize(), mark + sizeof(UShmHead)) << "the segment stays";
    EXPECT_EQ(h->mGetShmHead()->mTotShmSize, mark + 8);
}

// Segments that exist in this IPC namespace.
int segCount() {
    struct shm_info si;
    memset(&si, 0, sizeof(si));
    // SHM_INFO is a Linux call that fills a shm_info through the shmid_ds pointer, hence the cast.
    // used_ids is the number of existing segments.
    if (shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&si)) < 0)
        return -1;
    return si.used_ids;
}

TEST_F(DhSegment, KeyZeroMakesNoPrivateSegment) {
    // Key 0 is IPC_PRIVATE: an open by it would leave segments nobody finds.
    const int before = segCount();
    ASSERT_GE(before, 0);
    // A segment made under key 0 couldn't be looked up by key afterwards, so the test compares the
    // count of segments before and after instead of calling segSize.
    Child c = runChild([] {
        DhInfo i = info(0);
        i.mShmKey = 0;
        DhHubOpt o = {100, 10, uFalse};
        new DhEntity(DhMode_Hub, &i, &o);
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_HAS(c.log, "FAIL! mShm.mOpen [shmKey=0x0]");
    c = runChild([] {
        // Set inside the child, so the parent's wait time isn't touched.
        DhEntity::sPublishWaitMs = 40;
        DhInfo i = info(1);
        i.mShmKey = 0;
        new DhEntity(DhMode_Spoke, &i, nullptr);
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_HAS(c.log, "FAIL! uShmAttach [shmKey=0x0");
    EXPECT_EQ(segCount(), before);
}

TEST_F(DhSegment, InstanceOneWithoutHubEndsAfterElevenTries) {
    Child c = runChild([] { spoke().release(); });
    EXPECT_EQ(c.status, 1);
    EXPECT_HAS(c.log, "FAIL! uShmAttach [retry=11]");
    // Eleven tries a second apart would take over ten seconds; a loaded
    // machine may stretch the child's start by a few.
    EXPECT_LT(c.ms, 5000) << "eleven tries 1 ms apart, not the handle's second-long waits";
}

TEST_F(DhSegment, InstanceOneBindsTheHubsTables) {
    auto h = hub();
    ASSERT_EQ(h->mInsertWhiteList((xc8*)"192.168.1.1"), uTrue);
    ASSERT_EQ(h->mInsertBcmCall((xc8*)"c", 1, (xc8*)"t", 1, 1, 1, 99), uTrue);
    LogCapture cap(LOG_INFO | LOG_CRIT | LOG_MIN, LOG_APP);
    auto s = spoke();
    std::string log = cap.stop();
    // The hub published its head before its constructor returned, so instance 1 has nothing to
    // wait for.
    EXPECT_HASNT(log, "waiting ");
    EXPECT_EQ(s->mGetShm().mIsMaster, uFalse);
    EXPECT_EQ(s->mGetShmHead()->mTotShmSize, h->mGetShmHead()->mTotShmSize);
    EXPECT_EQ(s->mSearchWhiteList((xc8*)"192.168.1.1"), uTrue);
    SldBcmCall* call = nullptr;
    EXPECT_EQ(s->mSearchBcmCall((xc8*)"c", 1, (xc8*)"t", 1, &call), uTrue);
    // Changes of one side are seen by the other.
    ASSERT_EQ(s->mInsertWhiteList((xc8*)"192.168.1.2"), uTrue);
    EXPECT_EQ(h->mSearchWhiteList((xc8*)"192.168.1.2"), uTrue);
    // Instance 1 is made without hub options and its own BCM-call option stays zero. The size of
    // that table comes from the capacities in the segment's head.
    EXPECT_EQ(s->mGetBcmCallOpt().mHashMaxNum, 0u);
    // Instance 1 leaving detaches only.
    s.reset();
    EXPECT_NE(segSize(), 0u);
    EXPECT_EQ(h->mSearchWhiteList((xc8*)"192.168.1.2"), uTrue);
}

TEST_F(DhSegment, InstanceOneWaitForPublicationIsBounded) {
    DhShmLayout lay;
    DhEntity::sComputeLayout(100, 10, 720, uTrue, &lay);
    // The segment has the right size but its head carries no size mark, so the attachment succeeds
    // and the wait for the mark is what runs out, after 40 ms in this child.
    ASSERT_TRUE(makeUnpublished(lay.mDataSize));
    Child c = runChild([] {
        DhEntity::sPublishWaitMs = 40;
        spoke().release();
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_HAS(c.log, "FAIL! wait DhShmHead published [");
}

TEST_F(DhSegment, InstanceOneRefusesCapacitiesThatDoNotGiveTheSize) {
    auto h = hub();
    // Instance 1 works out the layout from the capacities in the head and compares it with the
    // segment's size. 5000 users don't give the size of a segment laid out for 100.
    shmHead(h.get())->mMaxUidNum = 5000;
    Child c = runChild([] { spoke().release(); });
    EXPECT_EQ(c.status, 1);
    EXPECT_HAS(c.log, "FAIL! DhShmHead [uid=5000]");
    shmHead(h.get())->mMaxBcmCallNum = 0xFFFFFFF0u; // no prime search over a hostile count
    // The user count is put right again so that the BCM-call count is the one wrong value left.
    shmHead(h.get())->mMaxUidNum = 100;
    c = runChild([] { spoke().release(); });
    EXPECT_EQ(c.status, 1);
    EXPECT_LT(c.ms, 2000);
    shmHead(h.get())->mMaxBcmCallNum = 720;
    // With both counts restored the same segment is accepted, so the two refusals changed nothing
    // in it.
    c = runChild([] { spoke(); });
    EXPECT_EQ(c.status, 0) << c.log;
}

TEST_F(DhSegment, UnpublishedSegmentIsInitialisedAsNew) {
    DhShmLayout lay;
    DhEntity::sComputeLayout(100, 10, 720, uTrue, &lay);
    // Called without its last argument, this leaves a segment whose creator is gone. That is what
    // allows the next hub to lay it out again.
    ASSERT_TRUE(makeUnpublished(lay.mDataSize));
    LogCapture cap(LOG_MAJ | LOG_CRIT, LOG_APP);
    auto h = hub();
    std::string log = cap.stop();
    EXPECT_HAS(log, "initialised as new");
    // A mark of zero from a dead creator must not be taken for a segment of another size, which
    // would end the start.
    EXPECT_HASNT(log, "different shm. size");
    EXPECT_EQ(h->mGetShmHead()->mTotShmSize, lay.mDataSize);
    EXPECT_EQ(h->mGetShmHead()->mMaxUidNum, 100u);
    // The segment isn't handed over zeroed, as the test with a live creator finds 0xAB in its last
    // byte. Empty parameters, counters and tables are therefore the hub's own work.
    EXPECT_EQ(h->mGetLdParams()->mDomain[0], 0);
    EXPECT_EQ(h->mGetTraf()->mRegCnt, 0u);
    EXPECT_EQ(h->mGetWhiteHash()->mGetHoldEleNum(kVc), 0u);
    EXPECT_EQ(h->mInsertWhiteList((xc8*)"1.2.3.4"), uTrue);
    auto s = spoke();
    EXPECT_EQ(s->mSearchWhiteList((xc8*)"1.2.3.4"), uTrue);
}

// A hub whose creator still lives is laying the segment out right now: a
// second hub started meanwhile must not wipe it but end as for any other
// size, and the segment stays as it was.
TEST_F(DhSegment, UnpublishedSegmentOfALiveCreatorIsLeftAlone) {
    DhShmLayout lay;
    DhEntity::sComputeLayout(100, 10, 720, uTrue, &lay);
    // The last argument keeps the creator alive. Everything else matches the test before, so the
    // different outcome rests on that alone.
    ASSERT_TRUE(makeUnpublished(lay.mDataSize, true));
    Child c = runChild([] { hub().release(); });
    EXPECT_EQ(c.status, 1);
    EXPECT_HAS(c.log, "different shm. size [" + std::to_string(lay.mDataSize) + ":0]");
    EXPECT_HASNT(c.log, "initialised as new");
    void* p = nullptr;
    // The size asked for covers the UShmHead as well as the data, as the segment was made with
    // both.
    ASSERT_NE(uShmAttach((key_t)kKey, sizeof(UShmHead) + lay.mDataSize, &p), USHM_FAIL);
    const xc8* data = static_cast<xc8*>(p) + sizeof(UShmHead);
    // The filling is still in the last data byte and the mark is still zero, so the refused hub
    // wrote neither at the end nor in the head.
    EXPECT_EQ((xuc8)data[lay.mDataSize - 1], 0xABu);
    EXPECT_EQ(reinterpret_cast<const DhShmHead*>(data)->mTotShmSize, 0u);
    shmdt(p);
}

TEST_F(DhSegment, FiveTableFormsLeaveOutTheBcmCallTable) {
    const xui32 key2 = kKey + 1;
    removeSeg(key2);
    auto h = hub();
    // Entities whose handles are opened again on another key.
    auto a = spoke();
    // The entity is still attached to the hub's segment here. The new key takes effect with the
    // mShmCreate below, which opens its handle again.
    a->mSetShmKey(key2);
    LogCapture cap(LOG_MAJ | LOG_INFO, LOG_APP);
    ASSERT_EQ(a->mShmCreate(100, 10), uTrue);
    std::string log = cap.stop();
    EXPECT_HASNT(log, "SHM SIZE");
    DhShmLayout lay;
    DhEntity::sComputeLayout(100, 10, 0, uFalse, &lay);
    EXPECT_HAS(log, "datahouse shm [key=0x5D02][size=" + std::to_string(lay.mDataSize) + "]");
    EXPECT_EQ(segSize(key2), lay.mDataSize + sizeof(UShmHead));
    EXPECT_EQ(a->mGetBcmCallHash(), nullptr);
    // mShmCreate leaves the head's capacities and size mark to its caller. An attaching entity
    // takes the mark as the sign that the head is ready, so the capacities go in first and the
    // mark last.
    shmHead(a.get())->mMaxUidNum = 100;
    shmHead(a.get())->mMaxUidWcNum = 10;
    shmHead(a.get())->mTotShmSize = lay.mDataSize;
    EXPECT_EQ(a->mInsertWhiteList((xc8*)"1.1.1.1"), uTrue);
    EXPECT_EQ(a->mInsertBcmCall((xc8*)"c", 1, (xc8*)"t", 1, 1, 1, 1), uFalse);

    auto b = spoke();
    b->mSetShmKey(key2);
    ASSERT_EQ(b->mShmAttatch(), uTrue);
    EXPECT_EQ(b->mSearchWhiteList((xc8*)"1.1.1.1"), uTrue);
    EXPECT_EQ(b->mGetBcmCallHash(), nullptr);
    // The attached entity goes first and merely detaches. The creating one follows, and its handle
    // takes the segment away.
    b.reset();
    a.reset();
    EXPECT_EQ(segSize(key2), 0u) << "a master handle removes its segment";
    // The entry went into the segment of the second key, so the hub's own white list must not know
    // it.
    EXPECT_EQ(h->mSearchWhiteList((xc8*)"1.1.1.1"), uFalse);
}

// ---------------------------------------------------------------- attached anew

SldTblKeyInfo locKey(const std::string& k) {
    SldTblKeyInfo r;
    memset(&r, 0, sizeof r);
    // A name longer than mKey is cut to its size, and a shorter one keeps the zero bytes behind
    // it.
    memcpy(r.mKey, k.data(), std::min(k.size(), sizeof r.mKey));
    return r;
}

// Tells whether the entity finds the location in the segment it is attached to at this moment. The
// address found is dropped.
bool holds(DhEntity* dh, const std::string& k) {
    SldTblKeyInfo key = locKey(k);
    SldPrcAddr at{0, 0};
    return dh->mSearchLoc(&key, &at) == uTrue;
}

// Adds a location through the entity, not as a replace, and gives false when the insert fails, as
// it does without a segment.
bool put(DhEntity* dh, const std::string& k) {
    SldTblKeyInfo key = locKey(k);
    SldPrcAddr at{kVc, 4};
    return dh->mInsertLoc(&key, &at, uFalse) == uTrue;
}

// A hub started again over a removed segment makes a new one under the
// key, of its capacities then: instance 1 finds the one it holds stale,
// attaches the new one, and its changes land where the hub reads them. Of
// the same size, or of another (the tables after the first then lie at
// other offsets).
class DhSegmentAnew : public DhSegment, public ::testing::WithParamInterface<xui32> {};

TEST_P(DhSegmentAnew, InstanceOneAttachesTheSegmentMadeUnderItsKeySince) {
    auto h1 = hub(100, 10);
    auto s = spoke();
    ASSERT_TRUE(put(s.get(), "sip:before"));
    const xc8* why = nullptr;
    EXPECT_EQ(s->mSegCurrent(&why), uTrue);
    EXPECT_EQ(why, nullptr);

    // Removing a segment frees its key at once, but the memory stays until the last process
    // detaches. The first hub and instance 1 therefore go on with the old one while a new one is
    // made under the same key.
    removeSeg();
    auto h2 = hub(GetParam(), 10);
    // The segment's id tells old from new here. The key is the same for both, and in one of the
    // two cases so is the size.
    ASSERT_NE(h2->mGetShm().mShmID, h1->mGetShm().mShmID);
    EXPECT_EQ(s->mSegCurrent(&why), uFalse);
    EXPECT_HAS(std::string(why), "its key names another segment");
    // Still on the old one: what it writes now nobody else reads.
    ASSERT_TRUE(put(s.get(), "sip:stale"));
    EXPECT_FALSE(holds(h2.get(), "sip:stale"));

    LogCapture cap(LOG_MAJ | LOG_CRIT, LOG_APP);
    ASSERT_EQ(s->mReattach(&why), uTrue) << why;
    std::string log = cap.stop();
    EXPECT_HAS(log, "datahouse shm attached anew [key=0x5D01][shmId=" +
                        std::to_string(h2->mGetShm().mShmID) + ", was " +
                        std::to_string(h1->mGetShm().mShmID) + "]");
    EXPECT_EQ(s->mSegCurrent(&why), uTrue);
    EXPECT_EQ(s->mGetShm().mShmID, h2->mGetShm().mShmID);
    EXPECT_EQ(s->mGetShmHead()->mMaxUidNum, GetParam());
    // The capacity is read through the table objects, so this shows that they were bound again and
    // not just the head pointer.
    EXPECT_EQ(s->mGetLocTablesRows().mLocCapacity(false),
              h2->mGetLocTablesRows().mLocCapacity(false));
    EXPECT_FALSE(holds(s.get(), "sip:before"));
    ASSERT_TRUE(put(s.get(), "sip:after"));
    EXPECT_TRUE(holds(h2.get(), "sip:after"));
    // The first hub still holds the old segment, so a change that went astray would be found
    // there.
    EXPECT_FALSE(holds(h1.get(), "sip:after"));
    // Every table object is the new segment's, the last one included.
    ASSERT_EQ(s->mInsertBcmCall((xc8*)"c", 1, (xc8*)"t", 1, 1, 1, 7), uTrue);
    SldBcmCall* call = nullptr;
    EXPECT_EQ(h2->mSearchBcmCall((xc8*)"c", 1, (xc8*)"t", 1, &call), uTrue);
    ASSERT_EQ(h2->mInsertWhiteList((xc8*)"10.0.0.9"), uTrue);
    EXPECT_EQ(s->mSearchWhiteList((xc8*)"10.0.0.9"), uTrue);
}

INSTANTIATE_TEST_SUITE_P(Capacities, DhSegmentAnew, ::testing::Values(100u, 3000u),
                         [](const ::testing::TestParamInfo<xui32>& i) {
                             return i.param == 100u ? std::string("SameSize")
                                                    : std::string("AnotherSize");
                         });

// An attach anew that fails leaves instance 1 without a segment: nothing is
// logged (its owner says the cause once), every table operation fails, and
// the next attach once the segment is fit succeeds.
struct AnewFail {
    // Also the ending of the test's name, so it may hold letters, digits and underscores only.
    const char* name;
    std::function<std::unique_ptr<DhEntity>()> breakIt; // the hub of the broken state, if any
    // The exact text that mReattach must give back as the reason.
    const char* cause;
    // Gets the hub pointer by reference, so it can either start a hub or mend the one that breakIt
    // returned.
    std::function<void(std::unique_ptr<DhEntity>&)> fixIt;
};

// GoogleTest finds this by the argument's type and uses it for the parameter in its messages.
// Without it the struct would be printed as raw bytes.
void PrintTo(const AnewFail& c, std::ostream* os) {
    *os << c.name;
}

class DhSegmentAnewFails : public DhSegment, public ::testing::WithParamInterface<AnewFail> {
  protected:
    void TearDown() override {
        // The wait is a static shared by the whole process, and the test below shortens it. Left
        // at 40 ms it would carry over into later tests.
        DhEntity::sPublishWaitMs = 60000;
        DhSegment::TearDown();
    }
};

TEST_P(DhSegmentAnewFails, LeavesNoSegmentAndNothingWritableUntilItIsFit) {
    const AnewFail& k = GetParam();
    auto h1 = hub();
    auto s = spoke();
    removeSeg();
    // Shortened only after the first hub and instance 1 are up, so that the case without
    // publication fails quickly.
    DhEntity::sPublishWaitMs = 40;
    std::unique_ptr<DhEntity> h2 = k.breakIt();
    LogCapture cap(LOG_CRIT | LOG_MAJ | LOG_MIN, LOG_APP);
    const xc8* why = nullptr;
    ASSERT_EQ(s->mReattach(&why), uFalse);
    std::string log = cap.stop();
    EXPECT_STREQ(why, k.cause);
    EXPECT_HASNT(log, "FAIL!");
    // The failed attach has already let go of the old segment, so the entity holds neither the old
    // nor the new one and a write can't land in a stale table.
    EXPECT_EQ(s->mGetShmHead(), nullptr);
    EXPECT_EQ(s->mGetUidHash(), nullptr);
    EXPECT_EQ(s->mGetShm().mShmPtr, nullptr);
    EXPECT_EQ(s->mSegCurrent(&why), uFalse);
    EXPECT_STREQ(why, "no segment attached");
    EXPECT_FALSE(put(s.get(), "sip:lost"));
    EXPECT_FALSE(holds(s.get(), "sip:lost"));
    EXPECT_EQ(s->mInsertWhiteList((xc8*)"10.0.0.1"), uFalse);
    EXPECT_EQ(s->mGetLocTablesRows().mLocCapacity(false), 0u);

    k.fixIt(h2);
    // The same entity recovers. A failed attach must leave it in a state from which mReattach can
    // simply be called again.
    ASSERT_EQ(s->mReattach(&why), uTrue) << why;
    ASSERT_TRUE(put(s.get(), "sip:after"));
    EXPECT_TRUE(holds(h2.get(), "sip:after"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DhSegmentAnewFails,
    ::testing::Values(
        AnewFail{"NoSegment", [] { return std::unique_ptr<DhEntity>(); }, "no segment of its key",
                 [](std::unique_ptr<DhEntity>& h) { h = hub(); }},
        AnewFail{"Unpublished",
                 [] {
                     DhShmLayout lay;
                     DhEntity::sComputeLayout(100, 10, 720, uTrue, &lay);
                     // An EXPECT, because a failing ASSERT returns without a value and wouldn't
                     // compile in a lambda that returns one.
                     EXPECT_TRUE(makeUnpublished(lay.mDataSize));
                     return std::unique_ptr<DhEntity>();
                 },
                 "the segment was not published in time",
                 [](std::unique_ptr<DhEntity>& h) {
                     // A hub that starts over it lays it out afresh.
                     h = hub();
                 }},
        AnewFail{"HeadDoesNotGiveTheSize",
                 [] {
                     auto h = hub();
                     // The hub is alive and has published. Only the capacity in its head is wrong,
                     // and fixIt puts the 100 back through the same hub.
                     shmHead(h.get())->mMaxUidNum = 5000;
                     return h;
                 },
                 "the segment's head does not match its size",
                 [](std::unique_ptr<DhEntity>& h) { shmHead(h.get())->mMaxUidNum = 100; }}),
    [](const ::testing::TestParamInfo<AnewFail>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- options

struct CpsCase {
    const char* value; // null: the parameter is absent
    xui32 cps;
    xui32 maxNum;
};

class DhBcmCallOpt : public scfgtest::ScfgSeg, public ::testing::WithParamInterface<CpsCase> {};

TEST_P(DhBcmCallOpt, RateGivesTheBuckets) {
    const CpsCase& k = GetParam();
    // A missing parameter and the text "0" differ: the first gives a rate of 1, the second a rate
    // of 0.
    if (k.value != nullptr)
        addParam("MSCS_CALL_CPS", k.value);
    open();
    LogCapture cap(LOG_MAJ, LOG_APP);
    SldBcmCallOpt o;
    DhEntity::sReadBcmCallOpt(&o);
    std::string log = cap.stop();
    EXPECT_EQ(o.mCps, k.cps);
    EXPECT_EQ(o.mAht, 1u);
    EXPECT_EQ(o.mHashMaxNum, k.maxNum);
    char line[160];
    snprintf(line, sizeof(line),
             "BcmCallOpt Cps=%u, AHT=1, DelDiffTime=60, ChkTermTime=10, MaxNum=%u", k.cps,
             k.maxNum);
    EXPECT_HAS(log, line);
}

// The table's size is the rate times 720, so " 12x" is read as 12 and gives 8640. The rate is kept
// to 16 bits: 70000 - 65536 = 4464, and 4464 * 720 = 3214080. Text without a leading number counts
// as 0.
INSTANTIATE_TEST_SUITE_P(Values, DhBcmCallOpt,
                         ::testing::Values(CpsCase{nullptr, 1, 720}, CpsCase{"0", 0, 0},
                                           CpsCase{"abc", 0, 0}, CpsCase{"70000", 4464, 3214080},
                                           CpsCase{" 12x", 12, 8640}));

class DhBcmCallOptHub : public scfgtest::ScfgSeg {
  protected:
    void TearDown() override {
        removeSeg();
        ScfgSeg::TearDown();
    }
};

TEST_F(DhBcmCallOptHub, ZeroRateGivesTheSmallestTable) {
    removeSeg();
    addParam("MSCS_CALL_CPS", "0");
    open();
    auto h = hub();
    EXPECT_EQ(h->mGetBcmCallOpt().mHashMaxNum, 0u);
    EXPECT_EQ(h->mGetShmHead()->mMaxBcmCallNum, 0u);
    // A rate of 0 doesn't leave the table out. It is still made, with room for 8 elements.
    EXPECT_EQ(h->mGetBcmCallHash()->mGetMaxEleNum(), 8u);
}

// ---------------------------------------------------------------- ZOZU

class DhZozu : public gsstest::GssSeg {
  protected:
    void TearDown() override {
        // The entities go before the segment is removed and before the base fixture ends, since
        // members would otherwise live on until after TearDown.
        mWorker.reset();
        mHub2.reset();
        mHub.reset();
        removeSeg();
        GssSeg::TearDown();
    }
    std::unique_ptr<DhEntity> mHub;
    std::unique_ptr<DhEntity> mHub2;   // a hub's segment made anew
    std::unique_ptr<DhEntity> mWorker; // instance 1
};

TEST_F(DhZozu, StandInSeesTheThreeRegistrations) {
    removeSeg();
    const int port = 30302;
    configure(port);
    ASSERT_TRUE(mZozu.start(port));
    open();
    mHub = hub(1250000, 125000, gsstest::world());
    ASSERT_NE(mHub->mGetGss(), nullptr);
    std::set<long long> offsets;
    bool seen = gsstest::pumpUntil([&] {
        // Each poll reads the received messages again from the first, so the set is built anew. It
        // also folds repeated offsets into one.
        offsets.clear();
        for (const gsstest::Line& l : mZozu.messages("TBL_INFO")) {
            for (long long o : l.all("tblOffset"))
                offsets.insert(o);
            for (long long s : l.all("shmSize"))
                EXPECT_EQ(s, (long long)kDefaultData);
            for (long long k : l.all("shmKey"))
                EXPECT_EQ(k, (long long)kKey);
        }
        return offsets.size() >= 3;
    });
    ASSERT_TRUE(seen);
    // The offsets are those of the UID, UID wildcard and BCM-call tables in the default layout.
    // The other three tables are not registered.
    EXPECT_EQ(offsets, (std::set<long long>{265056, 215271696, 252870768}));

    // A BCM call's change reaches ZOZU under the table's id.
    ASSERT_EQ(mHub->mInsertBcmCall((xc8*)"c-1", 3, (xc8*)"t-1", 3, 3, 1, 5), uTrue);
    // Sends the change made above. The wait below depends on it.
    mHub->mCommitSync();
    const long long bcmId = (long long)(mHub->mGetSidBase() + 3);
    bool changed = gsstest::pumpUntil([&] {
        for (const gsstest::Line& l : mZozu.messages("CHG_INFO")) {
            std::vector<long long> ids = l.all("tblId"), ops = l.all("op");
            for (size_t i = 0; i < ids.size() && i < ops.size(); ++i)
                if (ids[i] == bcmId && ops[i] == genShmOp_Set)
                    return true;
        }
        return false;
    });
    EXPECT_TRUE(changed);
}

// Instance 1 attached anew registers the new segment's three tables in
// place of the old ones (also of a layout whose offsets moved), and ZOZU
// is told them with the new size.
TEST_F(DhZozu, ASegmentAttachedAnewLeavesOneRegistrationOfEachTable) {
    removeSeg();
    const int port = 30303;
    configure(port);
    ASSERT_TRUE(mZozu.start(port));
    open();
    mHub = hub(100, 10, gsstest::world());
    DhInfo i = info(1, gsstest::world());
    mWorker.reset(new DhEntity(DhMode_Spoke, &i, nullptr));
    const GssEntity* gss = mWorker->mGetGss();
    ASSERT_NE(gss, nullptr);
    ASSERT_TRUE(gsstest::pumpUntil([&] { return !mZozu.messages("TBL_INFO").empty(); }));

    removeSeg();
    mHub2 = hub(3000, 10, gsstest::world());
    const xc8* why = nullptr;
    ASSERT_EQ(mWorker->mReattach(&why), uTrue) << why;
    DhShmLayout lay;
    DhEntity::sComputeLayout(3000, 10, 720, uTrue, &lay);
    std::set<long long> want = {(long long)lay.mOffset[dhTblUid],
                                (long long)lay.mOffset[dhTblUidWc],
                                (long long)lay.mOffset[dhTblBcmCall]};
    // Three and not six: attaching anew has dropped the registrations of the old segment.
    EXPECT_EQ(gss->mInfoUId->mHoldBucket, 3u);
    bool told = gsstest::pumpUntil([&] {
        const std::vector<gsstest::Line> t = mZozu.messages("TBL_INFO");
        if (t.empty())
            return false;
        // Looks at the last message only, as earlier ones may still name the old layout. The count
        // is checked besides the set, because a set would hide a table that is listed twice.
        const std::vector<long long> offs = t.back().all("tblOffset");
        const std::vector<long long> sizes = t.back().all("shmSize");
        return std::set<long long>(offs.begin(), offs.end()) == want && offs.size() == 3 &&
               std::set<long long>(sizes.begin(), sizes.end()) ==
                   std::set<long long>{(long long)lay.mDataSize};
    });
    EXPECT_TRUE(told) << mZozu.messages("TBL_INFO").back().raw;
}

TEST_F(DhSegment, WithoutSynchronisationEachRegistrationIsLogged) {
    LogCapture cap(LOG_MIN, LOG_APP);
    // No event world is passed, so the synchronisation can't start. The hub is built all the same,
    // and its failed registrations show up in the log alone.
    auto h = hub();
    std::string log = cap.stop();
    EXPECT_HAS(log, "FAIL! gssAppInit()");
    EXPECT_HAS(log, "FAIL! gssAppAddTbl() [GssEntity=0x0][offset=265056]");
    EXPECT_HAS(log, "FAIL! gssAppAddTbl() [GssEntity=0x0][offset=");
    EXPECT_EQ(h->mGetGss(), nullptr);
}

} // namespace
