// The IPC segment: key and size, the manager's formatting at the fixed
// offsets, opening by other entities and other processes, checked reads of
// values from the segment, and the printers.
#include "IpcShm.h"
#include "IpcUtil.h"
#include "ScfgTestSeg.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using scfgtest::LogCapture;

// Size 0 with no flags makes shmget look the key up without creating a segment, so a missing key
// is simply ignored. IPC_RMID lets attached processes keep their mapping; the memory goes away
// after the last detach.
void removeSegment(key_t key) {
    const int id = shmget(key, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
}

// Returns 0 both for a key with no segment and for a failed stat, which lets a test use 0 to mean
// that nothing was created under a key.
size_t segmentSize(key_t key) {
    const int id = shmget(key, 0, 0);
    struct shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0)
        return 0;
    // This is the byte count asked for at creation, not rounded up to whole pages, so tests can
    // compare it exactly with 8203872.
    return ds.shm_segsz;
}

// Builds an ACTIVE local-block record. Whatever is not set from the arguments stays zero,
// including the relay channel states, so a test sets just the channels it wants to see printed.
IpcLBlkInfo lblk(xui8 host, xui8 blk, xui8 inst, xui16 port) {
    IpcLBlkInfo r;
    memset(static_cast<void*>(&r), 0, sizeof(r));
    r.mPhID.u.mHostID = host;
    r.mPhID.u.mBlkID = blk;
    r.mPhID.u.mInstID = inst;
    r.mPort = port;
    r.mState = IpcBlkState_ACTIVE;
    return r;
}

// System V segments outlive the process that made them, so the default key is cleared both before
// and after each test. The tests share that one key on the host, so they must not run at the same
// time as each other.
class IpcSeg : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logLev = 0;
        // An aborted run never reaches TearDown; without this a test could attach to a segment
        // still holding old records.
        removeSegment(IPC_SHM_DEFAULT_KEY);
    }
    void TearDown() override {
        removeSegment(IPC_SHM_DEFAULT_KEY);
        g_logLev = 0;
    }
};

TEST_F(IpcSeg, ManagerFormatsTheRegionsAtTheirOffsets) {
    // The capture has to start before the object is built, because the messages checked below are
    // logged by the constructor.
    LogCapture cap;
    IpcShm sm(nullptr, IpcEntityChoice_IPCSM, 3);
    const std::string out = cap.stop();
    ASSERT_EQ(sm.mIsValid, uTrue) << out;
    EXPECT_HAS(out, "<IpcShm::mReadShmKeys> ipcUtilReadShmKey(IPC_SHMKEY) Fail");
    EXPECT_HAS(out, "<IpcShm::mReadShmKeys> Using Default SHMKEY(61441)");
    EXPECT_HAS(out, "<IpcShm::mCreateShms> uShmCreate(mKeyInfo,0xf001,8203872)=");
    EXPECT_HAS(out, "<IpcShm::mInitHostInfoArray> mShmHostInfoArray->mInit(42672,253) OK");
    EXPECT_HAS(out, "<IpcShm::mInitRdmInfoArray> mShmRdmInfoArray->mInit(273768,15) OK");
    EXPECT_HAS(out, "<IpcShm::mInitLBlkInfoHash> mShmLBlkInfoHash->mInit(49800,2,65,4) 1/2 OK");
    EXPECT_HAS(out, "<IpcShm::mInitGBlkInfoHash> mShmGBlkInfoHash->mInit(7837632,4,16193,4)OK");

    EXPECT_EQ(sm.mKey, 61441u);
    EXPECT_EQ(sm.mTotalShmSize, 8203872u);
    // The total is the sum of the four regions: 42672 + 273768 + 49800 + 7837632 = 8203872.
    EXPECT_EQ(segmentSize(IPC_SHM_DEFAULT_KEY), 8203872u);
    const xc8* base = sm.mShm;
    EXPECT_EQ(reinterpret_cast<xc8*>(sm.mShmHostInfoArray) - base, 0);
    // Each region starts where the one before it ends: 42672, then 42672 + 273768 = 316440, then
    // 316440 + 49800 = 366240. Changing the size of one region moves all those after it.
    EXPECT_EQ(reinterpret_cast<xc8*>(sm.mShmRdmInfoArray) - base, 42672);
    EXPECT_EQ(reinterpret_cast<xc8*>(sm.mShmLBlkInfoHash) - base, 316440);
    EXPECT_EQ(reinterpret_cast<xc8*>(sm.mShmGBlkInfoHash) - base, 366240);

    // Host slots begin at 2,192 of their region, relay slots at 288.
    const xptrdiff_t* hostTbl = reinterpret_cast<const xptrdiff_t*>(base + 168);
    // The offset table starts at byte 168 with 8 bytes per slot, so the first host slot is at 168
    // + 253 * 8 = 2192. Offsets count from the start of the region, not of the segment, so they
    // hold wherever a process maps it.
    EXPECT_EQ(hostTbl[0], 2192);
    EXPECT_EQ(hostTbl[252], 2192 + 252 * 160);
    const xptrdiff_t* rdmTbl = reinterpret_cast<const xptrdiff_t*>(base + 42672 + 168);
    EXPECT_EQ(rdmTbl[0], 288);
    // The last relay slot ends exactly at the region's end: 288 + 15 * 18232 = 273768.
    EXPECT_EQ(rdmTbl[14], 288 + 14 * 18232);

    // Every host slot free; the manager's host INIT, every other NULL.
    IpcHostInfoShmArray* hosts = sm.mShmHostInfoArray;
    EXPECT_EQ(hosts->mHoldNum, 0u);
    EXPECT_EQ(hosts->mMaxEleNum, 253u);
    for (xui32 k = 0; k < 253; ++k) {
        ASSERT_EQ(hosts->mEle(k)->mIsUsed, uFalse);
        // Host 3 is the host number given to the constructor. Its state is INIT while its slot is
        // still marked unused, so state and use are separate facts.
        ASSERT_EQ(hosts->mEle(k)->mObj.mState, k == 3 ? IpcHostState_INIT : IpcHostState_NULL);
    }
    IpcHostInfo* hi = nullptr;
    // The lookup goes by the used flag, not the state, so the manager's own host is not found
    // until a record is stored with mISet.
    EXPECT_FALSE(sm.mFindHostInfo(3, &hi));
    EXPECT_STREQ(errorData.string, "mArray[3] is not used");

    // The local table was asked for 65 buckets but holds 67, and its capacity follows the real
    // count: 67 * 4 = 268. The global table keeps its 16193, giving 16193 * 4 = 64772.
    EXPECT_EQ(sm.mShmLBlkInfoHash->mNumBuckets, 67u);
    EXPECT_EQ(sm.mShmLBlkInfoHash->mMaxEleNum, 268u);
    EXPECT_EQ(sm.mShmGBlkInfoHash->mNumBuckets, 16193u);
    EXPECT_EQ(sm.mShmGBlkInfoHash->mMaxEleNum, 64772u);
    EXPECT_EQ(sm.mShmLBlkInfoHash->mHoldNum, 0u);
    EXPECT_EQ(sm.mShmLBlkInfoHash->mMethodChoice, genKeyMethodChoiceLightKey);
    EXPECT_EQ(sm.mShmGBlkInfoHash->mMethodChoice, genKeyMethodChoiceLightKey);
    // The bucket heads of the global table, one 32-bit entry index per bucket, with -1 for an
    // empty bucket. Zero could not serve as the empty mark because it is a valid index.
    const xi32* gb = reinterpret_cast<const xi32*>(base + 366240 + 1036568);
    for (xui32 b = 0; b < 16193; ++b)
        ASSERT_EQ(gb[b], -1);
}

// The parent stores a block and a host record, then a forked child opens the segment for itself,
// reads both and changes the port. The child reports through its exit code, since a failed
// assertion there would be recorded only in its own copy of the test state.
TEST_F(IpcSeg, SecondProcessAttachesTheFormattedSegment) {
    IpcShm sm(nullptr, IpcEntityChoice_IPCSM, 1);
    ASSERT_EQ(sm.mIsValid, uTrue);
    IpcLBlkInfoKey lk{7, 2};
    IpcLBlkInfo rec = lblk(1, 7, 2, 30009);
    ASSERT_NE(sm.mShmLBlkInfoHash->mInsert(&lk, sizeof(lk), &rec), nullptr) << errorData.string;
    IpcHostInfo h;
    memset(static_cast<void*>(&h), 0, sizeof(h));
    h.mHostID = 1;
    h.mState = IpcHostState_AVAIL;
    // mISet also marks the slot used, which is what lets the child's mFindHostInfo(1) succeed.
    ASSERT_NE(sm.mShmHostInfoArray->mISet(&h, 1), nullptr);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Another process of the host: an application entity's view.
        IpcShm app(nullptr, IpcEntityChoice_App, 1);
        int code = 0;
        IpcLBlkInfo* found = nullptr;
        IpcHostInfo* hi = nullptr;
        if (!app.mIsValid)
            code = 1;
        else if (!app.mLookupLBlkInfo(7, 2, &found) || found->mPort != 30009)
            code = 2;
        else if (!app.mFindHostInfo(1, &hi) || hi->mState != IpcHostState_AVAIL)
            code = 3;
        else {
            // A change seen by the first process.
            found->mPort = 40000;
        }
        // _exit skips destructors and exit handlers, so the child does not tear down its inherited
        // copy of the parent's sm or run the rest of the test program.
        _exit(code);
    }
    int status = 0;
    // Waiting for the child first guarantees that its write to the port is finished before the
    // parent reads the record.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    IpcLBlkInfo* found = nullptr;
    ASSERT_TRUE(sm.mLookupLBlkInfo(7, 2, &found));
    EXPECT_EQ(found->mPort, 40000);
}

// The IPC manager and the relays link global-block records into the bucket
// the light key function gives for [instance, block, host, 0x0F] over 16,193
// buckets. Written here byte by byte at the region's offsets, as such a peer
// would, they must be found; and what this side inserts lands in that bucket.
TEST_F(IpcSeg, GlobalBlockRecordsShareTheirBucketWithPeers) {
    IpcShm sm(nullptr, IpcEntityChoice_IPCSM, 1);
    ASSERT_EQ(sm.mIsValid, uTrue);
    // Parts of the global region follow on from each other for 64772 entries: key list at 216, key
    // slots at 216 + 64772 * 8 = 518392, bucket heads at 518392 + 64772 * 8 = 1036568, entries of
    // 104 bytes from 1101344. The entries end at 1101344 + 64772 * 104 = 7837632, the region size.
    xc8* region = sm.mShm + 366240;
    // For the first peer the bucket is 8 ^ 28 ^ 6 ^ 15 = 29, and for the second 0 ^ 16 ^ 2 ^ 15 =
    // 29, so these two collide on purpose. The third gives 64 ^ 240 ^ 120 ^ 15 = 199 and stands
    // alone.
    struct Peer {
        xui8 host, blk, inst;
        xui32 bucket; // inst*8 ^ blk*4 ^ host*2 ^ 15
        xi32 idx, next;
    } peers[] = {{3, 7, 1, 29, 5, -1}, {1, 4, 0, 29, 9, 5}, {60, 60, 8, 199, 12, -1}};
    // The order of the peers matters: each pass overwrites its bucket's head, so entry 5 must be
    // written before entry 9, which names 5 as its next. Bucket 29 then reads 9, 5, end.
    for (const Peer& p : peers) {
        const xuc8 key[4] = {p.inst, p.blk, p.host, 0x0F};
        ASSERT_EQ(genKeyFnLight(const_cast<xuc8*>(key), 4, 16193), p.bucket);
        reinterpret_cast<xi32*>(region + 216 + 8 * p.idx)[0] = uTrue; // key list
        memcpy(region + 518392 + 8 * p.idx, key, 4);                  // key slot
        reinterpret_cast<xi32*>(region + 1036568)[p.bucket] = p.idx;  // newest heads
        xc8* ent = region + 1101344 + 104 * p.idx;
        *reinterpret_cast<xi32*>(ent) = uTrue;
        *reinterpret_cast<xui32*>(ent + 16) = 4;
        IpcGBlkInfo rec;
        memset(static_cast<void*>(&rec), 0, sizeof(rec));
        rec.mPhID.u.mHostID = p.host;
        rec.mPhID.u.mBlkID = p.blk;
        rec.mPhID.u.mInstID = p.inst;
        rec.mPort = (xui16)(30000 + p.idx);
        // The record sits between the key length at byte 16 and the next index at byte 92, so it
        // has at most 72 bytes before it would overwrite the link.
        memcpy(ent + 20, &rec, sizeof(rec));
        *reinterpret_cast<xi32*>(ent + 92) = p.next;
    }
    // Writing the entries by hand bypasses mInsert, so the count of held entries has to be set by
    // hand too.
    sm.mShmGBlkInfoHash->mHoldNum = 3;

    IpcShm app(nullptr, IpcEntityChoice_App, 1);
    ASSERT_EQ(app.mIsValid, uTrue);
    for (const Peer& p : peers) {
        IpcPhysicalID ph;
        ph.u.mHostID = p.host;
        ph.u.mBlkID = p.blk;
        ph.u.mInstID = p.inst;
        ph.u.mRdmID = 2; // the relay field is not part of the key
        IpcGBlkInfo* found = nullptr;
        ASSERT_TRUE(app.mLookupGBlkInfo(ph, &found)) << errorData.string;
        EXPECT_EQ(found->mPort, 30000 + p.idx);
    }

    // Inserted here: at the head of the same bucket, ahead of the peer's two.
    IpcPhysicalID ph;
    ph.u.mHostID = 3;
    ph.u.mBlkID = 1;
    ph.u.mInstID = 2;
    // Instance 2, block 1, host 3 gives 16 ^ 4 ^ 6 ^ 15 = 29, the bucket that already holds
    // entries 9 and 5.
    const xui32 key = ipcShmGBlkKey(ph);
    IpcGBlkInfo rec;
    memset(static_cast<void*>(&rec), 0, sizeof(rec));
    xui32 idx = 0;
    ASSERT_NE(sm.mShmGBlkInfoHash->mInsert(&key, 4, &rec, nullptr, &idx), nullptr);
    EXPECT_EQ(reinterpret_cast<xi32*>(region + 1036568)[29], (xi32)idx);
    // The new entry's next index is the former head, so the chain is now idx, 9, 5 and the peer's
    // records stay reachable.
    EXPECT_EQ(*reinterpret_cast<xi32*>(region + 1101344 + 104 * idx + 92), 9);
}

TEST_F(IpcSeg, ApplicationBeforeManagerOpensAnEmptySegment) {
    // Held by pointer so that this view can be destroyed partway through, while the manager's view
    // is still in use.
    auto app = std::make_unique<IpcShm>(nullptr, IpcEntityChoice_App, 1);
    ASSERT_EQ(app->mIsValid, uTrue);
    EXPECT_EQ(segmentSize(IPC_SHM_DEFAULT_KEY), 8203872u);
    // Nothing formatted yet: every read fails cleanly.
    IpcHostInfo* hi = nullptr;
    EXPECT_FALSE(app->mFindHostInfo(1, &hi));
    // A new System V segment is filled with zeros, so the array head reports 0 slots and index 1
    // is already out of range.
    EXPECT_STREQ(errorData.string, "out of boundary (1)/(0)");
    IpcRdmInfo* ri = nullptr;
    EXPECT_FALSE(app->mFindRdmInfo(0, &ri));
    IpcLBlkInfo* lb = nullptr;
    EXPECT_FALSE(app->mLookupLBlkInfo(1, 0, &lb));
    EXPECT_NE(strstr(errorData.string, "not formatted"), nullptr);
    IpcPhysicalID p;
    IpcGBlkInfo* gb = nullptr;
    EXPECT_FALSE(app->mLookupGBlkInfo(p, &gb));
    {
        LogCapture cap(0x3F1F00, 0xFFFFFFFF);
        ipcUtilPrintShmHostInfoArray(app.get());
        ipcUtilPrintShmLBlkInfoHash(app.get());
        cap.stop();
    }

    // The manager comes later: it finds the key and formats the same one.
    LogCapture cap;
    IpcShm sm(nullptr, IpcEntityChoice_IPCSM, 1);
    const std::string out = cap.stop();
    ASSERT_EQ(sm.mIsValid, uTrue);
    EXPECT_HAS(out, "<IpcShm::mCreateShms> mKey has already created, key(0xf001)");
    EXPECT_EQ(sm.mShmID, app->mShmID);
    IpcLBlkInfoKey lk{4, 0};
    IpcLBlkInfo rec = lblk(1, 4, 0, 1234);
    ASSERT_NE(sm.mShmLBlkInfoHash->mInsert(&lk, sizeof(lk), &rec), nullptr);
    // The application finds the record through the attachment it made before the formatting, with
    // no need to open the segment again.
    EXPECT_TRUE(app->mLookupLBlkInfo(4, 0, &lb));
    EXPECT_EQ(lb->mPort, 1234);

    // Destroying one view detaches only its own attachment.
    app.reset();
    EXPECT_TRUE(sm.mLookupLBlkInfo(4, 0, &lb));
    EXPECT_TRUE(sm.mDeleteShms());
}

// shmget fails when the size asked for is larger than the existing segment, so 8203872 bytes
// cannot be opened over 4096. The object is still built, and callers learn of the failure from
// mIsValid.
TEST_F(IpcSeg, SmallerExistingSegmentIsRefused) {
    const int id = shmget(IPC_SHM_DEFAULT_KEY, 4096, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    LogCapture cap;
    IpcShm app(nullptr, IpcEntityChoice_App, 1);
    const std::string out = cap.stop();
    EXPECT_EQ(app.mIsValid, uFalse);
    EXPECT_EQ(app.mAllOpenOK, uFalse);
    EXPECT_HAS(out, "<ipcShmOpenShms> uShmOpen(mKey0x0000f001,8203872) Fail");
    EXPECT_HAS(out, "<IpcShm::IpcShm> mOpenShms() Fail");
}

// Builds on the configuration fixture rather than IpcSeg, so it removes its own key 0x6A6A before
// handing over to the base teardown.
class IpcSegCfg : public scfgtest::ScfgSeg {
  protected:
    void TearDown() override {
        removeSegment(0x6A6A);
        scfgtest::ScfgSeg::TearDown();
    }
};

// The key record is stored before the configuration is opened and the object built, because the
// constructor picks its key then.
TEST_F(IpcSegCfg, KeyComesFromTheConfiguration) {
    ShmKeyInfo k = scfgtest::zero<ShmKeyInfo>();
    k.mKey = 0x6A6A;
    scfgtest::put(k.mName, "IPC_SHMKEY");
    ASSERT_TRUE(roda.mSetShmKeyInfo(k, uFalse));
    open();
    IpcShm app;
    ASSERT_EQ(app.mIsValid, uTrue);
    EXPECT_EQ(app.mKey, 0x6A6Au);
    EXPECT_EQ(segmentSize(0x6A6A), 8203872u);
    // Nothing may appear under the default key when the configuration supplies one. This also
    // relies on earlier tests having removed their default-key segment.
    EXPECT_EQ(segmentSize(IPC_SHM_DEFAULT_KEY), 0u);
}

TEST_F(IpcSeg, ArrayValuesOutOfBoundsAreNotFollowed) {
    IpcShm sm(nullptr, IpcEntityChoice_IPCSM, 1);
    ASSERT_EQ(sm.mIsValid, uTrue);
    IpcHostInfo h;
    memset(static_cast<void*>(&h), 0, sizeof(h));
    ASSERT_NE(sm.mShmHostInfoArray->mISet(&h, 5), nullptr);
    IpcHostInfo* hi = nullptr;
    // This lookup must work first, so that the failures below can be put down to the damaged
    // values alone.
    ASSERT_TRUE(sm.mFindHostInfo(5, &hi));

    // A slot offset that points elsewhere.
    xptrdiff_t* tbl = reinterpret_cast<xptrdiff_t*>(sm.mShm + 168);
    const xptrdiff_t keep = tbl[5];
    // The offset is far past the 42672 bytes of the host region, so following it would read
    // outside the array.
    tbl[5] = 0x7FFFFFFF;
    EXPECT_FALSE(sm.mFindHostInfo(5, &hi));
    EXPECT_NE(strstr(errorData.string, "slot offset not valid"), nullptr);
    // Each damaged value is put back before the next is tried, so that each failure has a single
    // cause.
    tbl[5] = keep;
    // A slot count beyond the region.
    sm.mShmHostInfoArray->mMaxEleNum = 100000;
    // Index 5 is within the claimed count, so it is the head itself that is refused: 100000 slots
    // of 160 bytes need 16000000 bytes.
    EXPECT_FALSE(sm.mFindHostInfo(5, &hi));
    EXPECT_NE(strstr(errorData.string, "array head not valid"), nullptr);
    sm.mShmHostInfoArray->mMaxEleNum = 253;
    // A hash head claiming more than its region.
    sm.mShmLBlkInfoHash->mMaxEleNum = 268 * 1000;
    IpcLBlkInfo* lb = nullptr;
    EXPECT_FALSE(sm.mLookupLBlkInfo(1, 1, &lb));
}

TEST_F(IpcSeg, RecordTextsAreBounded) {
    IpcHostInfo h;
    memset(static_cast<void*>(&h), 'x', sizeof(h)); // no terminator in the texts
    h.mHostID = 2;
    h.mMaxRdmNum = 200; // more than the list holds
    h.mState = IpcHostState_AVAIL;
    for (int k = 0; k < 15; ++k)
        h.mRdmPort[k] = 65535;
    const std::string ht = ipcUtilPrintShmHostInfo(&h);
    // rfind with position 0 can match only at the very start, so this tests that the text begins
    // with the given words.
    EXPECT_EQ(ht.rfind("host_id(2) host_name(xxxxxxxxxxxxxxxxx) state(AVAL) maxRdmNum(200) "
                       "rdm_port[65535,",
                       0),
              0u)
        << ht;
    // The text has to be cut short: fifteen times "65535," is already 90 characters, and the fixed
    // wording before the list takes over 50 more, even without the name.
    EXPECT_LE(ht.size(), 127u);

    IpcRdmInfo r;
    memset(static_cast<void*>(&r), 0, sizeof(r));
    r.mHostID = 1;
    r.mChID = 2;
    r.mState = IpcBlkState_ACTIVE;
    r.mPeerHostRdmConnState[4] = IpcConnState_CONNECTED;
    r.mPeerHostRdmBlkState[4] = IpcBlkState_ACTIVE;
    EXPECT_STREQ(ipcUtilPrintShmRdmInfo(&r), "rdm[1,2] mb(ACTV) rem(c,b) [4](CONN,ACTV) ");
    for (int k = 0; k < 253; ++k)
        r.mPeerHostRdmConnState[k] = IpcConnState_AUTH_FAIL;
    // An entry such as "[4](CONN,ACTV) " takes 15 characters, so listing 253 peers would run far
    // past 1023 and the list must be cut.
    EXPECT_LE(strlen(ipcUtilPrintShmRdmInfo(&r)), 1023u);

    IpcLBlkInfo lb = lblk(1, 2, 3, 30009);
    lb.mRdmChState[0] = IpcConnState_CONNECTED;
    lb.mRdmChState[14] = IpcConnState_CLOSE;
    LogCapture cap;
    const std::string lt = ipcUtilPrintShmLBlkInfo(&lb); // configuration not open
    const std::string out = cap.stop();
    // The name is left as five blanks because the block name lookup fails without a configuration.
    // Of the relay channels, just the two with a state set are listed.
    EXPECT_EQ(lt, "[1,2,3,     ] port(30009) st(ACTV) rc: (0,CONN) (14,CLSE) ]");
    EXPECT_HAS(out, "<ipcUtilPrintShmLBlkInfo> xCO_BlkID2Name(2) Fail");
    IpcGBlkInfo gb;
    // Copying the bytes across works because the fields printed here lie at the same offsets in
    // both record types; the expected text differs only in the local printer's closing bracket.
    memcpy(static_cast<void*>(&gb), &lb, sizeof(gb));
    EXPECT_STREQ(ipcUtilPrintShmGBlkInfo(&gb),
                 "[1,2,3,     ] port(30009) st(ACTV) rc: (0,CONN) (14,CLSE) ");
}

TEST_F(IpcSeg, ListPrintersFrameTheRecordsAndCheckKeys) {
    IpcShm sm(nullptr, IpcEntityChoice_IPCSM, 1);
    ASSERT_EQ(sm.mIsValid, uTrue);
    IpcHostInfo h;
    memset(static_cast<void*>(&h), 0, sizeof(h));
    h.mHostID = 1;
    strcpy(h.mHostName, "alpha");
    h.mMaxRdmNum = 2;
    h.mRdmPort[0] = 30100;
    h.mRdmPort[1] = 30101;
    ASSERT_NE(sm.mShmHostInfoArray->mISet(&h, 1), nullptr);
    IpcLBlkInfoKey lk{7, 2};
    IpcLBlkInfo rec = lblk(1, 7, 2, 30009);
    ASSERT_NE(sm.mShmLBlkInfoHash->mInsert(&lk, sizeof(lk), &rec), nullptr);

    IpcRdmInfo r;
    memset(static_cast<void*>(&r), 0, sizeof(r));
    r.mHostID = 1;
    r.mChID = 3;
    r.mState = IpcBlkState_ACTIVE;
    ASSERT_NE(sm.mShmRdmInfoArray->mISet(&r, 3), nullptr);

    {
        LogCapture cap;
        ipcUtilPrintShmRdmInfoArray(&sm);
        const std::string out = cap.stop();
        EXPECT_HAS(out, "IPC RDM Information");
        EXPECT_HAS(out, "size(273768) max(15) hold(1)");
        EXPECT_HAS(out, "rdm[1,3] mb(ACTV) rem(c,b) \n");
    }
    {
        // The key check only reads: the iteration cursor in the head belongs
        // to whichever process is walking the table.
        const xc8* region = reinterpret_cast<const xc8*>(sm.mShmLBlkInfoHash);
        // Puts the cursor on a known entry before the snapshot is taken, so that a printer which
        // moved it would change the bytes compared below.
        sm.mShmLBlkInfoHash->mRewind(&lk, sizeof(lk));
        const std::string before(region, sm.mSizeShmLBlkInfo);
        LogCapture cap;
        ipcUtilPrintShmHostInfoArray(&sm);
        ipcUtilPrintShmLBlkInfoHash(&sm);
        // Compared inside EXPECT_TRUE, so a mismatch prints the short message instead of two dumps
        // of 49800 bytes.
        EXPECT_TRUE(std::string(region, sm.mSizeShmLBlkInfo) == before)
            << "the key check wrote into the local-block region";
        ipcUtilPrintShmHostInfoArray(static_cast<IpcShm*>(nullptr));
        const std::string out = cap.stop();
        EXPECT_HAS(out, "IPC Hosttem Information");
        EXPECT_HAS(out, "size(42672) max(253) hold(1)");
        EXPECT_HAS(out,
                   "host_id(1) host_name(alpha) state(NULL) maxRdmNum(2) rdm_port[30100,30101,]");
        EXPECT_HAS(out, "IPC Local Block Information");
        EXPECT_HAS(out, "size(49800) (b,e)/(67,4) hold(1)");
        EXPECT_HASNT(out, "Not equal key");
        EXPECT_HAS(out, "<ipcUtilPrintShmHostInfoArray> Invalid NULL Input");
    }
    // A record whose key no longer matches it.
    IpcLBlkInfo* stored = nullptr;
    ASSERT_TRUE(sm.mLookupLBlkInfo(7, 2, &stored));
    // The pointer leads into the segment, so this edits the stored record while the table still
    // files it under instance 2. The printer then reports the key's 2 against the record's 9.
    stored->mPhID.u.mInstID = 9;
    LogCapture cap;
    ipcUtilPrintShmLBlkInfoHash(&sm);
    const std::string out = cap.stop();
    EXPECT_HAS(out, "Not equal key(0x7,2) and my(0x7,9)");
}

} // namespace
