// The configuration segment's manager against a real segment (under ns-run,
// so key 0x5001 is private): layout of a created segment, the application
// open and its layout check, the look-ups, system parameters and block
// statuses, and the bounds kept on what is copied out.
#include "CfgSHMMng.h"
#include "ULog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Clears padding as well as fields, after the default constructor has run. Use it for plain
// records alone: a type that owns memory or has virtual functions would be broken by the memset.
template <class T> T zero() {
    T t;
    memset(static_cast<void*>(&t), 0, sizeof(t));
    return t;
}

// W is deduced from the field. A text shorter than W ends in a NUL because the field is cleared
// first; one of W bytes or more is cut and fills the field without any NUL.
template <size_t W> void put(xc8 (&f)[W], const std::string& s) {
    memset(f, 0, W);
    memcpy(f, s.data(), s.size() < W ? s.size() : W);
}

std::string myHostName() {
    // The last byte stays out of gethostname's reach, so a name cut at the buffer's end is still
    // terminated.
    xc8 h[256] = {0};
    gethostname(h, sizeof(h) - 1);
    return h;
}

HostInfo host(xui8 id, const std::string& name) {
    HostInfo h = zero<HostInfo>();
    h.mID = id;
    put(h.mName, name);
    h.mSts = HOST_STS_NORM;
    return h;
}

SysParam param(const std::string& n, const std::string& v) {
    SysParam p = zero<SysParam>();
    put(p.mName, n);
    put(p.mValue, v);
    return p;
}

// The three id bytes also read as one number, ipcid_i, with the host highest: host 2, block 8,
// instance 0 is 0x00020800. The log texts and expectations below use that form.
BlkSts blkSts(xui8 h, xui8 b, xui8 i, pid_t pid, SCFG_BLK_STS st = BLK_NORM_STS) {
    BlkSts s = zero<BlkSts>();
    s.mIpcID.ipcid_s.mHostID = h;
    s.mIpcID.ipcid_s.mBlkID = b;
    s.mIpcID.ipcid_s.mInstID = i;
    put(s.mName, "SLD");
    s.mPid = pid;
    s.mBlkSts = st;
    return s;
}

// Collects the log lines of a call (TTY destination, every level and module).
struct LogCapture {
    // The previous level and mask are kept in the object, and there is no destructor to put them
    // back, so each capture needs one call of stop(). Two captures must not overlap, since gtest
    // allows one stdout capture at a time.
    LogCapture() {
        oldLev = g_logLev;
        oldMask = g_procMask;
        g_logLev = 0x3F1F00 | LOG_TTY;
        g_procMask = 0xFFFFFFFF;
        testing::internal::CaptureStdout();
    }
    // Ends the capture and puts the log settings back. Call it before checking the text: a failure
    // message printed earlier would go into the captured output.
    std::string stop() {
        std::string s = testing::internal::GetCapturedStdout();
        g_logLev = oldLev;
        g_procMask = oldMask;
        return s;
    }
    xui32 oldLev, oldMask;
};

// text is expanded once, which is why callers may pass cap.stop() directly. part appears twice, so
// keep it free of side effects.
#define EXPECT_HAS(text, part)                                                                     \
    EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part)

// The supervisor's side (a manager of its own in the supervisor's mode) and
// this process's gShmMng attached in the application mode.
class CfgSeg : public ::testing::Test {
  protected:
    // The supervisor's open creates the segment and must come first, as an application open
    // without a segment fails. Logging is off, so lines appear just where a LogCapture turns it
    // on.
    void SetUp() override {
        g_logLev = 0;
        ASSERT_TRUE(roda.mOpenSHM(CFGDA_RODA_MODE));
    }
    // gShmMng is a global that outlives the test, so it is closed here or the next test would
    // start attached. The supervisor closes last, which removes the segment. The mIsOpen checks
    // are for tests that have closed a side themselves.
    void TearDown() override {
        if (gShmMng.mIsOpen())
            gShmMng.mCloseSHM();
        if (roda.mIsOpen())
            roda.mCloseSHM();
    }
    // Tests call this when the supervisor's data is in place, because the list heads are checked
    // at attach. A failed ASSERT here leaves this helper but not the calling test.
    void attach() { ASSERT_TRUE(gShmMng.mOpenSHM(CFGDA_APP_MODE)); }
    // The base of the supervisor's mapping. gShmMng maps the same segment a second time at an
    // address of its own, so positions are compared as offsets from the matching base.
    xc8* seg() { return static_cast<xc8*>(roda.sBSPtr); }
    CfgSHMMng roda;
};

} // namespace

TEST_F(CfgSeg, CreatedSegmentLayout) {
    xc8* base = seg();
    // Each list starts at the first 1024-byte boundary after the end of the one before. The host
    // list ends at 0x800 + 0x20C4A8 = 0x20CCA8, so the next starts at 0x20D000. A change to any
    // record size or capacity moves all the lists that follow, and applications built with the old
    // layout no longer fit.
    struct {
        const void* head;
        xptrdiff_t off;
        xsize_t dataSize;
        xsize_t reqSize;
    } lists[] = {
        {roda.mHIList, 0x800, 0x20C4A8, HostInfoList::mGetRequiredSize(128)},
        {roda.mShmKeyList, 0x20D000, 0x16A8, ShmKeyList::mGetRequiredSize(64)},
        {roda.mSemKeyList, 0x20E800, 0x16A8, SemKeyList::mGetRequiredSize(64)},
        {roda.mSIList, 0x210000, 0x158A8, SubsysInfoList::mGetRequiredSize(256)},
        {roda.mBIList, 0x225C00, 0x2B0A8, BlkInfoList::mGetRequiredSize(256)},
        {roda.mBFPList, 0x251000, 0x28A8, BFPList::mGetRequiredSize(256)},
        {roda.mBIIList, 0x253C00, 0x418A8, BIIList::mGetRequiredSize(256)},
        {roda.mVCList, 0x295800, 0x140A8, VClusInfoList::mGetRequiredSize(512)},
        {roda.mVCIPList, 0x2A9C00, 0x1380A8, VClusIPList::mGetRequiredSize(1024)},
        {roda.mLSList, 0x3E2000, 0x780A8, LinkSetList::mGetRequiredSize(512)},
        {roda.mSPList, 0x45A400, 0x120A8, SysParamShmHash::mGetRequiredSize(512)},
        {roda.mVSList, 0x46C800, 0x1E0A8, VServInfoList::mGetRequiredSize(1024)},
        {roda.mBSList, 0x48AC00, 0x5680A8, BlkStsList::mGetRequiredSize(4096)},
    };
    for (auto& l : lists) {
        EXPECT_EQ(static_cast<const xc8*>(l.head) - base, l.off);
        EXPECT_EQ(l.reqSize, l.dataSize) << std::hex << l.off;
        const BFPList* h =
            static_cast<const BFPList*>(l.head); // the head is the same for every instance
        // A list takes its whole buffer when it is created: the offset stands at the end and
        // nothing is left free, so it cannot grow later.
        EXPECT_EQ(h->mShmMat.mBuffSize, l.dataSize);
        EXPECT_EQ((xsize_t)h->mShmMat.mCurOffset, l.dataSize);
        EXPECT_EQ(h->mShmMat.mFreeSize, 0u);
        EXPECT_EQ(h->mArrayOffset, 168);
        // mMaxEleId is one past the highest used slot, and it starts at 1 rather than 0 in a fresh
        // list.
        EXPECT_EQ(h->mMaxEleId, 1u);
        EXPECT_EQ(h->mUserArg, 0x5001u);
        EXPECT_TRUE(h->mIsValid);
        // The lists lock with the mutex in their head, not with a semaphore set. An attach relies
        // on this pair of flags and refuses a head that says otherwise.
        EXPECT_TRUE(h->mMutex.mIsValid);
        EXPECT_FALSE(h->mSem.mIsValid);
    }
    EXPECT_EQ(static_cast<const xc8*>(static_cast<void*>(roda.mRodaInfo)) - base, 0x400);
    xsize_t calc = 0;
    ASSERT_TRUE(roda.mCalcCfgSize(&calc));
    // The last list ends at 0x48AC00 + 0x5680A8 = 0x9F2CA8, which goes up to the next 1024-byte
    // step, 0x9F3000. The same number stands in mRSize, which an application compares with its
    // own.
    EXPECT_EQ(calc, 0x9F3000u);
    const LibInfo* li = reinterpret_cast<const LibInfo*>(base);
    EXPECT_EQ(li->mVersion, 3u);
    EXPECT_STREQ(li->mVersionStr, "0.0.3");
    EXPECT_EQ(li->mRSize, 0x9F3000u);
    EXPECT_EQ(strlen(li->mCrtTimeStr), 20u);

    const BlkStsList* bs = roda.mBSList;
    // The head takes 168 bytes and is followed by a table of 4096 offsets of 8 bytes: 168 + 32768
    // = 32936 is where the first record starts. Records are 34312 - 32936 = 1376 bytes apart, 16
    // more than mSizeOfGenBase, and 32936 + 4096 * 1376 gives the list's size, 0x5680A8.
    EXPECT_EQ(bs->mObjOffset, 32936);
    const xptrdiff_t* tbl =
        reinterpret_cast<const xptrdiff_t*>(reinterpret_cast<const xc8*>(bs) + 168);
    EXPECT_EQ(tbl[0], 32936);
    EXPECT_EQ(tbl[1], 34312);
    EXPECT_EQ(bs->mSizeOfGenBase, 1360u);
    EXPECT_EQ(bs->mMaxEleNum, 4096u);

    // The application's view finds the same lists.
    attach();
    EXPECT_EQ(reinterpret_cast<xc8*>(gShmMng.mBSList) - static_cast<xc8*>(gShmMng.sBSPtr),
              0x48AC00);
    EXPECT_EQ(reinterpret_cast<xc8*>(gShmMng.mSPList) - static_cast<xc8*>(gShmMng.sBSPtr),
              0x45A400);
    xui32 maxId = 0;
    ASSERT_TRUE(gShmMng.mGetMaxEleID(CFGSHM_HOST_INFO, &maxId));
    EXPECT_EQ(maxId, 1u);
    // This kind has no list behind it, so the call fails instead of giving a number.
    EXPECT_FALSE(gShmMng.mGetMaxEleID(CFGSHM_BLKARG, &maxId));
}

// The step goes past the end of the data, not just up to a boundary: a size of 1024 gives 2048,
// and a size of 0 still moves on by 1024. Neighbouring areas thus never share a step. A null start
// stays null.
TEST_F(CfgSeg, PageStep) {
    xc8* base = seg(); // attached on a page boundary
    EXPECT_EQ(rodaGetNextShmPage(base, 0), base + 1024);
    EXPECT_EQ(rodaGetNextShmPage(base, 1024), base + 2048);
    EXPECT_EQ(rodaGetNextShmPage(base, 0x401), base + 0x800);
    EXPECT_EQ(rodaGetNextShmPage(base, 0x3FF), base + 0x400);
    EXPECT_EQ(rodaGetNextShmPage(nullptr, 0), nullptr);
}

TEST_F(CfgSeg, WrongLayoutSizeRefused) {
    LibInfo* li = reinterpret_cast<LibInfo*>(seg());
    // The sizes must be equal; one byte more is refused just like zero. The bad value is written
    // through the supervisor's mapping, and every open reads it afresh.
    for (xui32 bad : {0u, 0x9F3001u}) {
        li->mRSize = bad;
        LogCapture cap;
        EXPECT_FALSE(gShmMng.mOpenSHM(CFGDA_APP_MODE));
        std::string log = cap.stop();
        xc8 line[160];
        snprintf(line, sizeof line,
                 "[ERR][mIsRightScfgLib][DIFF DATA SIZE][RODA SCFG DATA SIZE: 0x%08x][APP SCFG "
                 "DATA SIZE: 0x009f3000]",
                 bad);
        EXPECT_HAS(log, line);
        EXPECT_HAS(log,
                   "[ERR][mIsRightScfgLib][RODA SCFG VERSION: 0.0.3][APP SCFG VERSION: 0.0.3]");
        EXPECT_HAS(log, "[ERR][mIsRightScfgLib][RODA SCFG CREATE TIME: ");
        EXPECT_HAS(
            log,
            "[ERR][mOpenSHM]This Scfg Lib is not supported version(0.0.3) by the running RODA!!!!");
        // A refused open must leave the manager as if it had never been opened, or later calls
        // would use a layout that does not fit.
        EXPECT_FALSE(gShmMng.mIsOpen());
        EXPECT_EQ(gShmMng.sShmMode, CFGDA_UNKOWN_MODE);
    }
    // Right size, other version: only a warning.
    li->mRSize = 0x9F3000;
    // Only the number changes, not mVersionStr, so the warning shows 0.0.3 on both sides although
    // the versions differ.
    li->mVersion = 2;
    LogCapture cap;
    EXPECT_TRUE(gShmMng.mOpenSHM(CFGDA_APP_MODE));
    EXPECT_HAS(
        cap.stop(),
        "[SETUP][mIsRightScfgLib][WARN][DIFF VERISON][RODA VERSION: 0.0.3][SCFG VERSION: 0.0.3]");
}

TEST_F(CfgSeg, OpenModesAndClose) {
    // Opens are not counted. Further opens succeed without effect, even one that asks for the
    // supervisor's mode, and the first mode stays. Bad modes are refused without closing anything,
    // and a single close is enough to end it all.
    attach();
    EXPECT_TRUE(gShmMng.mOpenSHM(CFGDA_APP_MODE));
    EXPECT_TRUE(gShmMng.mOpenSHM(CFGDA_RODA_MODE));
    EXPECT_EQ(gShmMng.sShmMode, CFGDA_APP_MODE);
    EXPECT_FALSE(gShmMng.mOpenSHM(CFGDA_UNKOWN_MODE));
    EXPECT_FALSE(gShmMng.mOpenSHM(CFGDA_MODE_MAX));
    EXPECT_TRUE(gShmMng.mIsOpen());
    EXPECT_TRUE(gShmMng.mCloseSHM());
    LogCapture cap;
    EXPECT_FALSE(gShmMng.mCloseSHM());
    LibInfo li;
    EXPECT_FALSE(gShmMng.mGetLibInfo(&li));
    std::string log = cap.stop();
    EXPECT_HAS(log, "[ERR][mCloseSHM]invailed scfg access mode (0)");
    EXPECT_HAS(log, "[mGetLibInfo]cfg manager is not inited!!!");
    // The segment goes on existing after the application's close.
    attach();
    ASSERT_TRUE(gShmMng.mGetLibInfo(&li));
    EXPECT_STREQ(li.mVersionStr, "0.0.3");
}

// Uses no fixture, so no supervisor has made a segment. It relies on the other tests removing
// theirs in TearDown.
TEST(CfgSegMissing, ApplicationOpenWithoutSegment) {
    LogCapture cap;
    EXPECT_FALSE(gShmMng.mOpenSHM(CFGDA_APP_MODE));
    EXPECT_HAS(cap.stop(), "[ERR][mOpenSHM]fail uShmAttach() \n");
    EXPECT_FALSE(gShmMng.mIsOpen());
}

TEST_F(CfgSeg, LookupsBoundsNamesAndLowestSlot) {
    // A host is stored in the slot of its own id, so ids 1, 2 and 5 leave gaps, and the highest
    // slot plus one gives the 6 expected at the end.
    for (xui8 id : {1, 2, 5}) {
        HostInfo h = host(id, "host" + std::to_string(id));
        ASSERT_TRUE(roda.mSetHostInfo(h, uFalse));
    }
    ShmKeyInfo k = zero<ShmKeyInfo>();
    // Same name twice, in slots 3 and 7, beside near misses.
    const char* names[] = {"ABC", "abc ", "x", "abc", "y", "z", "w", "abc"};
    // Keys have no id and go into the lowest free slot, here 0 to 7 in order. The key value 0x100
    // + i therefore tells which slot a look-up has hit.
    for (xui32 i = 0; i < 8; ++i) {
        put(k.mName, names[i]);
        k.mKey = 0x100 + i;
        ASSERT_TRUE(roda.mSetShmKeyInfo(k, uFalse));
    }
    attach();

    HostInfo h;
    // The calls run while the table is being built, and the loop below compares the results. The
    // cast to xHostID picks the look-up by id rather than the one by name. Ids up to 127 are in
    // range, and a name must match as a whole, so "host" does not find "host2".
    struct {
        const char* what;
        Boolean got;
        Boolean want;
    } cases[] = {
        {"host 200 over bound", gShmMng.mGetHostInfo((xHostID)200, &h), uFalse},
        {"host 128 over bound", gShmMng.mGetHostInfo((xHostID)128, &h), uFalse},
        {"host 3 free", gShmMng.mGetHostInfo((xHostID)3, &h), uFalse},
        {"host 5", gShmMng.mGetHostInfo((xHostID)5, &h), uTrue},
        {"host by name", gShmMng.mGetHostInfo("host2", &h), uTrue},
        {"host by prefix", gShmMng.mGetHostInfo("host", &h), uFalse},
        {"empty name", gShmMng.mGetHostInfo("", &h), uFalse},
        {"null out", gShmMng.mGetHostInfo((xHostID)1, nullptr), uFalse},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;

    LogCapture cap;
    LinkSet ls;
    VClusIP vip;
    EXPECT_FALSE(gShmMng.mGetHostInfo((xHostID)200, &h));
    // Each index here except host 200 equals its list's capacity, the first value out of range.
    // The log's MAX is that capacity, not the highest valid index.
    EXPECT_FALSE(gShmMng.mGetLinkSet((xLinkSetID)512, &ls));
    EXPECT_FALSE(gShmMng.mGetVClusIP((xVClustIPID)1024, &vip));
    EXPECT_FALSE(gShmMng.mGetShmKeyInfo(64u, &k));
    std::string log = cap.stop();
    EXPECT_HAS(log, "[ERR][mGetHostInfo]INVAILD IDX: 200 (MAX: 128)");
    EXPECT_HAS(log, "[ERR][mGetLinkSet]INVAILD IDX: 512 (MAX: 512)");
    EXPECT_HAS(log, "[ERR][mGetVClusIP]INVAILD IDX: 1024 (MAX: 1024)");
    EXPECT_HAS(log, "[ERR][mGetShmKeyInfo]INVAILD IDX: 64 (MAX: 64)");

    ShmKeyInfo got = zero<ShmKeyInfo>();
    ASSERT_TRUE(gShmMng.mGetShmKeyInfo("abc", &got));
    EXPECT_EQ(got.mKey, 0x103u); // slot 3, not 7
    ASSERT_TRUE(gShmMng.mGetShmKeyInfo("ABC", &got));
    EXPECT_EQ(got.mKey, 0x100u);
    // A marker value: the failed look-up by "Abc", which differs from the stored names in case
    // alone, must leave it as it is.
    got.mKey = 7;
    EXPECT_FALSE(gShmMng.mGetShmKeyInfo("Abc", &got));
    EXPECT_EQ(got.mKey, 7u); // untouched on failure

    HostIDList none;
    (void)none;
    xui32 maxId = 0;
    ASSERT_TRUE(gShmMng.mGetMaxEleID(CFGSHM_HOST_INFO, &maxId));
    EXPECT_EQ(maxId, 6u);
    // mGetMaxHoldNum counts the stored entries, while mGetMaxEleID above gives a limit for slots:
    // three hosts are held there, yet the limit is 6.
    ASSERT_TRUE(gShmMng.mGetMaxHoldNum(CFGSHM_SHMKEY_INFO, &maxId));
    EXPECT_EQ(maxId, 8u);
}

// The second argument of the setters decides about an entry that already exists: uFalse refuses
// it, uTrue replaces it in place, so mHoldNum stays 1. An array that is full refuses a new entry
// and gives the reason in errorData.
TEST_F(CfgSeg, SetterRules) {
    VClusInfo v = zero<VClusInfo>();
    v.mID = 5;
    put(v.mName, "vc5");
    ASSERT_TRUE(roda.mSetVClusInfo(v, uFalse));
    LogCapture cap;
    EXPECT_FALSE(roda.mSetVClusInfo(v, uFalse));
    std::string log = cap.stop();
    EXPECT_HAS(log, "[WARN][mSetVClusInfo]>> Already Used idx(5)");
    EXPECT_HAS(log, "[WARN][mSetVClusInfo][FAIL][ID 5(0x00000005) VCLUSTER INFO SET]");
    put(v.mName, "vc5b");
    EXPECT_TRUE(roda.mSetVClusInfo(v, uTrue));
    EXPECT_EQ(roda.mVCList->mHoldNum, 1u);
    VClusInfo got;
    ASSERT_TRUE(roda.mGetVClusInfo((xVClustID)5, &got));
    EXPECT_STREQ(got.mName, "vc5b");

    ShmKeyInfo k = zero<ShmKeyInfo>();
    for (xui32 i = 0; i < 64; ++i) {
        put(k.mName, "K" + std::to_string(i));
        ASSERT_TRUE(roda.mSetShmKeyInfo(k, uFalse));
    }
    LogCapture cap2;
    // k still holds the name K63, but it is the full array that refuses it: this list takes equal
    // names, as the look-up test shows.
    EXPECT_FALSE(roda.mSetShmKeyInfo(k, uFalse));
    EXPECT_HAS(cap2.stop(), "[WARN][mSetShmKeyInfo][FAIL][SET][SHM KEY INFO]");
    EXPECT_STREQ(errorData.string, "Array is Full. mMinEmptyId(64)==mMaxEleNum(64)");

    BIInfo b = zero<BIInfo>();
    // The list has 256 places, so 300 cannot be a slot number. The entry is found by comparing
    // ids, and a second store with the same id still counts as a duplicate.
    b.mID = 300;
    put(b.mArg, "-a 1");
    ASSERT_TRUE(roda.mSetBII(b, uFalse));
    EXPECT_FALSE(roda.mSetBII(b, uFalse));
    put(b.mArg, "-a 2");
    ASSERT_TRUE(roda.mSetBII(b, uTrue));
    BIInfo gb;
    ASSERT_TRUE(roda.mGetBII(300, &gb));
    EXPECT_STREQ(gb.mArg, "-a 2");
    EXPECT_EQ(roda.mBIIList->mHoldNum, 1u);

    // No test step has stored this record: the default is there from the creation of the segment.
    BFProc def;
    ASSERT_TRUE(roda.mGetDefBFP(&def));
    EXPECT_EQ(def.mAct, BFP_SWITCH_OVER);
    EXPECT_EQ(def.mStbyAlone, BFP_SYSTEM_DOWN);
}

TEST_F(CfgSeg, SystemParameters) {
    // The name field has 64 bytes with its NUL, so 63 characters is the longest usable name and 64
    // the first one refused.
    const std::string n63(63, 'N'), n64(64, 'N');
    ASSERT_TRUE(roda.mSetSysParam(param("P0", "zero"), uFalse));
    ASSERT_TRUE(roda.mSetSysParam(param(n63, "long"), uFalse));
    ASSERT_TRUE(roda.mSetSysParam(param("TEN", "0123456789"), uFalse));
    ASSERT_TRUE(roda.mSetSysParam(param("EMPTY", ""), uFalse));
    ASSERT_TRUE(roda.mSetSysParam(param("DUP", "first"), uFalse));
    // Unlike an entry with an id, a second parameter of the same name is accepted even with
    // uFalse. It takes a slot of its own behind the first, and a look-up by name goes on finding
    // the first.
    ASSERT_TRUE(roda.mSetSysParam(param("DUP", "second"), uFalse));
    ASSERT_TRUE(roda.mSetSysParam(param("DB_USER_PASSWD", "s3cret"), uFalse));
    EXPECT_FALSE(roda.mSetSysParam(param("", "x"), uFalse));
    attach();

    xc8 v[64];
    ASSERT_TRUE(gShmMng.mGetSysParam(n63.c_str(), v, sizeof v));
    EXPECT_STREQ(v, "long");
    {
        LogCapture cap;
        // Text to recognise afterwards: a refused name must not touch the caller's buffer.
        strcpy(v, "keep");
        EXPECT_FALSE(gShmMng.mGetSysParam(n64.c_str(), v, sizeof v));
        EXPECT_HAS(cap.stop(), "[ERR][mGetSysParam][SYSPARAM NAME/VAULE LEN][MAX: 64][LEN: 64]");
        EXPECT_STREQ(v, "keep");
    }
    ASSERT_TRUE(gShmMng.mGetSysParam("DUP", v, sizeof v));
    EXPECT_STREQ(v, "first");
    EXPECT_FALSE(gShmMng.mGetSysParam("dup", v, sizeof v));
    EXPECT_STREQ(v, "first");
    ASSERT_TRUE(gShmMng.mGetSysParam("EMPTY", v, sizeof v));
    EXPECT_STREQ(v, "");

    // The sized form refuses a buffer without room for the NUL.
    xc8 small[11];
    memset(small, 'x', sizeof small);
    // The value has 10 characters and needs 11 bytes. With 10 the call fails and writes nothing,
    // rather than handing back a cut value.
    EXPECT_FALSE(gShmMng.mGetSysParam("TEN", small, 10));
    EXPECT_EQ(small[0], 'x');
    ASSERT_TRUE(gShmMng.mGetSysParam("TEN", small, 11));
    EXPECT_STREQ(small, "0123456789");

    SysParam p;
    EXPECT_FALSE(gShmMng.mGetSysParam(512u, &p));
    // The suffix u matters: a plain 0 would fit the index and the name pointer equally well, and
    // the call would be ambiguous.
    ASSERT_TRUE(gShmMng.mGetSysParam(0u, &p));
    EXPECT_STREQ(p.mName, "P0");

    // A password never reaches a DUMP line.
    LogCapture cap;
    // Both ways of reading are covered, by name and by slot. Slot 6 follows from the order of the
    // stores above, so another parameter put in before it would shift the number. The caller gets
    // the real value; the mask is for the log.
    ASSERT_TRUE(gShmMng.mGetSysParam("DB_USER_PASSWD", v, sizeof v));
    ASSERT_TRUE(gShmMng.mGetSysParam(6u, &p));
    std::string log = cap.stop();
    EXPECT_STREQ(v, "s3cret");
    EXPECT_HAS(log, "[DUMP][mGetSysParam][name:DB_USER_PASSWD][value:****]");
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(CfgSeg, CopiesAreBoundedAndTerminated) {
    HostInfo h = host(3, "h3");
    ASSERT_TRUE(roda.mSetHostInfo(h, uFalse));
    SubsysInfo s = zero<SubsysInfo>();
    s.mID = 1;
    put(s.mName, "sub");
    ASSERT_TRUE(roda.mSetSubsysInfo(s, uFalse));
    ASSERT_TRUE(roda.mSetSysParam(param("P", "v"), uFalse));
    for (xui8 id = 1; id <= 3; ++id) {
        VServInfo vs = zero<VServInfo>();
        vs.mID = id;
        vs.mHostID = 3;
        ASSERT_TRUE(roda.mSetVServInfo(vs, uFalse));
    }
    // The supervisor's bytes turn bad: unterminated texts, counts past capacity.
    HostInfo* seg = nullptr;
    SysParam* sp = nullptr;
    SubsysInfo* ss = nullptr;
    // mFind hands out pointers into the segment itself, so the writes below change the shared
    // records in place and get round the setters.
    ASSERT_TRUE(roda.mHIList->mFind(3, &seg));
    ASSERT_TRUE(roda.mSPList->mFind(0, &sp));
    ASSERT_TRUE(roda.mSIList->mFind(1, &ss));
    memset(seg->mName, 'H', sizeof seg->mName);
    // Each count is one its array cannot hold. The copies must cut them to the capacities, 5000 to
    // 4096, 33 to 32 and 100000 to 256, or a reader looping up to mCnt would leave the array.
    seg->mIpcIDList.mCnt = 5000;
    seg->mSubsysIDList.mCnt = 33;
    memset(sp->mValue, 'V', sizeof sp->mValue);
    ss->mBlkIDList.mCnt = 100000;
    // The attach succeeds because it checks the list heads, not the records. Bad records have to
    // be caught at each copy.
    attach();

    HostInfo got;
    ASSERT_TRUE(gShmMng.mGetHostInfo((xHostID)3, &got));
    // The field is 64 bytes of 'H' without a NUL. The copy gives up the last one for the
    // terminator, which leaves 63.
    EXPECT_EQ(strlen(got.mName), 63u);
    EXPECT_EQ(got.mIpcIDList.mCnt, 4096u);
    EXPECT_EQ(got.mSubsysIDList.mCnt, 32u);
    // An unterminated name matches no look-up.
    EXPECT_FALSE(gShmMng.mGetHostInfo(std::string(64, 'H').c_str(), &got));

    xc8 v[64];
    ASSERT_TRUE(gShmMng.mGetSysParam("P", v, sizeof v));
    EXPECT_EQ(strlen(v), 63u);

    SubsysInfo gs;
    EXPECT_FALSE(gShmMng.mGetSubsysInfoByBlock(9, &gs)); // scans at most 256 entries
    ASSERT_TRUE(gShmMng.mGetSubsysInfo((xSubID)1, &gs));
    EXPECT_EQ(gs.mBlkIDList.mCnt, 256u);

    // A host with three virtual servers: the two-entry list keeps the first two.
    VServIDList vl;
    // Fills the list with a pattern, so that the count and both ids can be right only if the call
    // wrote them.
    memset(&vl, 0xEE, sizeof vl);
    ASSERT_TRUE(gShmMng.mGetHostVservIDList(3, &vl));
    EXPECT_EQ(vl.mCnt, 2u);
    EXPECT_EQ(vl.mList[0], 1);
    EXPECT_EQ(vl.mList[1], 2);
}

TEST_F(CfgSeg, HostLinkSetsAndMyHost) {
    // The supervisor stores this machine's own name under id 2. mGetMyHostID finds its answer
    // through that name.
    HostInfo me = host(2, myHostName());
    ASSERT_TRUE(roda.mSetHostInfo(me, uFalse));
    for (xui16 id : {0, 1, 4, 9}) {
        LinkSet ls = zero<LinkSet>();
        ls.mID = id;
        // Link set 4 goes to host 1 and the others to host 2, so 4 has to be missing from host 2's
        // list.
        ls.mHostID = id == 4 ? 1 : 2;
        ASSERT_TRUE(roda.mSetLinkSet(ls, uFalse));
    }
    attach();
    xHostID my = 0;
    ASSERT_TRUE(gShmMng.mGetMyHostID(&my));
    EXPECT_EQ(my, 2);
    LinkSetIDList l;
    // A stale count: the call has to start again from zero instead of appending to what the caller
    // passes in.
    l.mCnt = 77;
    ASSERT_TRUE(gShmMng.mGetHostLinkSetIDList(2, &l));
    ASSERT_EQ(l.mCnt, 2u); // slot 0 never listed
    EXPECT_EQ(l.mList[0], 1);
    EXPECT_EQ(l.mList[1], 9);
    // Host 7 was never stored, yet the call succeeds with an empty list. Failure is for an id out
    // of range, and 128 is the first of those.
    ASSERT_TRUE(gShmMng.mGetHostLinkSetIDList(7, &l));
    EXPECT_EQ(l.mCnt, 0u);
    EXPECT_FALSE(gShmMng.mGetHostLinkSetIDList(128, &l));
}

TEST_F(CfgSeg, BlockStatusRecords) {
    ASSERT_TRUE(roda.mSetHostInfo(host(2, myHostName()), uFalse));
    // The records fill slots 0 to 5 in order, with pids 1000 to 1005. The last is on host 3, the
    // others on host 2, which bears this machine's name.
    for (xui8 i = 0; i < 6; ++i)
        ASSERT_TRUE(roda.mSetBlkSts(blkSts(i == 5 ? 3 : 2, 7, i, 1000 + i), uFalse));
    attach();

    BlkSts b = blkSts(2, 7, 5, 0);
    // Now the id is 0x00030705, the one held in slot 5. That makes the first store a duplicate to
    // be refused and the second an overwrite that leaves the count at 6.
    b.mIpcID.ipcid_s.mHostID = 3;
    put(b.mVersion, "new");
    {
        LogCapture cap;
        EXPECT_FALSE(gShmMng.mSetBlkSts(b, uFalse));
        EXPECT_HAS(cap.stop(), "[ERR][mSetBlkSts][FAIL][ID 0x00030705 SET]");
        EXPECT_STREQ(errorData.string, "Already Used idx(5)");
    }
    ASSERT_TRUE(gShmMng.mSetBlkSts(b, uTrue));
    EXPECT_EQ(gShmMng.mBSList->mHoldNum, 6u);
    BlkSts got;
    ASSERT_TRUE(gShmMng.mGetBlkSts(b.mIpcID, &got));
    EXPECT_STREQ(got.mVersion, "new");

    // A new instance lands in the lowest free slot.
    ASSERT_TRUE(gShmMng.mSetBlkSts(blkSts(2, 8, 0, 55), uFalse));
    // Slots 0 to 5 are taken, so the new record must be in slot 6. The index, pid and IpcID forms
    // of mGetBlkSts differ by argument type alone, hence the suffix and the casts.
    ASSERT_TRUE(gShmMng.mGetBlkSts(6u, &got));
    EXPECT_EQ(got.mIpcID.ipcid_i, 0x00020800u);

    // By process id: this host only.
    ASSERT_TRUE(gShmMng.mGetBlkSts((pid_t)1002, &got));
    EXPECT_EQ(got.mIpcID.ipcid_i, 0x00020702u);
    EXPECT_FALSE(gShmMng.mGetBlkSts((pid_t)0, &got));    // "pid is 0"
    EXPECT_FALSE(gShmMng.mGetBlkSts((pid_t)1005, &got)); // on host 3

    LogCapture cap;
    // Slot 6 is the highest in use, so the limit is 7 and index 7 is already out of range. Slot 3
    // lies below the limit but has been emptied, which gives a different message.
    EXPECT_FALSE(gShmMng.mGetBlkSts(7u, &got));
    ASSERT_TRUE(gShmMng.mBSList->mReset(3));
    EXPECT_FALSE(gShmMng.mGetBlkSts(3u, &got));
    IpcID none;
    // The log prints this id in decimal: 9 * 65536 + 9 * 256 + 9 = 592137.
    none.ipcid_i = 0x00090909;
    EXPECT_FALSE(gShmMng.mGetBlkSts(none, &got));
    std::string log = cap.stop();
    EXPECT_HAS(log, "[ERR][mGetBlkSts]array idx(7) is invailed (max:7)");
    EXPECT_HAS(log, "[ERR][mGetBlkSts][IDX: 3][ DON'T FIND]");
    EXPECT_HAS(log, "[WARN][mGetBlkSts][FAIL][BLOCK STS][592137 is not exsit!!]");
}

// A list head spoiled in the segment is refused at attach with one line: the
// list reads as empty, the others as before, and nothing follows the offset.
TEST_F(CfgSeg, CorruptedListHeadReadsAsEmpty) {
    BlkInfo b = zero<BlkInfo>();
    b.mID = 3;
    put(b.mName, "SLD");
    ASSERT_TRUE(roda.mSetBlkInfo(b, uFalse));
    ASSERT_TRUE(roda.mSetSysParam(param("A", "1"), uFalse));
    // The table normally starts at 168. This offset lies far beyond the segment's 0x9F3000 bytes,
    // so following it would read memory outside the mapping. It has to be set before attach(),
    // where the head is checked.
    roda.mBIList->mArrayOffset = 0x40000000;

    LogCapture cap;
    attach();
    BlkInfo out = zero<BlkInfo>();
    EXPECT_FALSE(gShmMng.mGetBlkInfo(3, &out));
    EXPECT_FALSE(gShmMng.mGetBlkInfo("SLD", &out));
    // The call succeeds for a refused list and must replace this 99 by 0.
    xui32 held = 99;
    EXPECT_TRUE(gShmMng.mGetMaxHoldNum(CFGSHM_BLK_INFO, &held));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(gShmMng.mSetBlkInfo(b, uTrue)) << "a refused list takes no stores";
    SysParam p = zero<SysParam>();
    EXPECT_TRUE(gShmMng.mGetSysParam("A", &p));
    std::string out2 = cap.stop();
    EXPECT_HAS(out2, "[ERR][mBuildCfgShm]segment key(0x5001) list BlkInfoList head refused: "
                     "<BlkInfoList> offsets table(0x40000000)");
    EXPECT_HAS(out2, "the list counts as empty");
    // Several calls have used the refused list by now, so searching on behind the first hit shows
    // that the refusal is logged at attach and not again for each call.
    size_t first = out2.find("head refused");
    EXPECT_EQ(out2.find("head refused", first + 1), std::string::npos) << "one line";
}

// A head that makes a semaphore set the lock is refused at attach: these
// lists lock with their mutex, and a set of the head's choosing (here one
// whose lock is never free) would hold every writer and heartbeat.
TEST_F(CfgSeg, ListHeadNamingASemaphoreSetIsRefused) {
    // Linux starts new semaphores at zero and nothing here raises them, so a process trying to
    // take one would wait.
    const int set = semget(IPC_PRIVATE, 3, 0600);
    ASSERT_GE(set, 0);
    // Both flags are turned round and the id is a real one, so the head is consistent in itself.
    // It has to be refused for its kind of lock, not for a bad id.
    roda.mBSList->mMutex.mIsValid = uFalse;
    roda.mBSList->mSem.mIsValid = uTrue;
    roda.mBSList->mSem.mId = set;

    LogCapture cap;
    attach();
    // The store runs in a child, so that a wait without end stops the child and not the test run.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        alarm(5); // a writer sent to the set would wait here for good
        // _exit skips the fixture's TearDown and gtest's own exit work, which belong to the
        // parent. The code is 0 when the store is refused, as it should be, and 1 when it is
        // accepted.
        _exit(gShmMng.mSetBlkSts(blkSts(1, 7, 40, 1040), uFalse) ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(writer, &st, 0), writer);
    std::string out = cap.stop();
    // A semaphore set outlives the process, so it is removed before the assertions below can leave
    // the test.
    semctl(set, 0, IPC_RMID);
    // If the alarm ends the child, it dies by a signal and WIFEXITED is false. That tells a
    // blocked writer from one that returned the wrong result.
    ASSERT_TRUE(WIFEXITED(st)) << "the writer waited on the head's semaphore set";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "a refused list takes no stores";
    EXPECT_HAS(out, "list BlkStsList head refused: <BlkStsList> lock is not the head's mutex: "
                    "mMutex.mIsValid(0) mSem.mIsValid(1)");
}

// The supervisor's close detaches what it attached, not only removes it.
TEST_F(CfgSeg, SupervisorCloseDetaches) {
    struct shmid_ds ds;
    // The id and, further down, the address are saved before the close, because both are needed to
    // look for what remains after it.
    const int id = roda.sShmID;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    // Just the supervisor is attached, as this test never calls attach(). With a second attachment
    // the segment would outlast the close, and the check below would prove nothing.
    EXPECT_EQ(ds.shm_nattch, 1u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u) << "segments are not world-accessible";
    void* at = roda.sBSPtr;
    ASSERT_TRUE(roda.mCloseSHM());
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "gone once the last attach is gone";
    // Asks the kernel about the old address without touching it, since reading an unmapped page
    // would crash the test. msync fails when the page is not mapped; it needs a page-aligned
    // address, hence the mask.
    EXPECT_NE(msync(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~(uintptr_t)4095),
                    4096, MS_ASYNC),
              0);
}
