// The shared-memory array family over process memory: slot rules of the
// changing operations, iteration, layout and the print texts.
#include "CfgSHMMng.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A laid-out BFPList of capacity n in 1 KiB-aligned memory.
struct Region {
    // size keeps the exact byte count the list is told about; the allocation below may be larger,
    // so size checks work on the unrounded figure.
    explicit Region(xui32 n, xsize_t extra = 0) : size(BFPList::mGetRequiredSize(n) + extra) {
        // aligned_alloc wants a size that is a multiple of the alignment, so the count is rounded
        // up to whole KiB: 1500 becomes 2523 & ~1023 = 2048.
        mem = aligned_alloc(1024, (size + 1023) & ~(xsize_t)1023);
        // No constructor runs and the memory is not cleared, so a test has to call init() or
        // mInitBase() before it relies on any field.
        list = static_cast<BFPList*>(mem);
    }
    ~Region() { free(mem); }
    Boolean init(xui32 n) { return list->mInit(size, n, 0x5001, nullptr); }
    xsize_t size;
    void* mem;
    BFPList* list;
};

// The memset also clears padding and the fields not set here. The hex dump check in PrintTexts
// needs those bytes to be known.
BFProc rec(xui8 id) {
    BFProc b;
    memset(&b, 0, sizeof(b));
    b.mID = id;
    b.mAct = BFP_SWITCH_OVER;
    return b;
}

// Returns a copy, so the text stays stable when a later call writes errorData.string again. Read
// it straight after the call under test.
std::string err() {
    return errorData.string;
}

} // namespace

TEST(ShmArray, FreshLayoutAndAppendOrder) {
    Region r(8);
    ASSERT_TRUE(r.init(8));
    BFPList* l = r.list;
    // mMinEmptyId is where the search for a free slot starts. mMaxEleId is the scan bound, one
    // past the highest used slot, and it starts at 1 rather than 0 even while nothing is held.
    EXPECT_EQ(l->mMinEmptyId, 0u);
    EXPECT_EQ(l->mMaxEleId, 1u);
    EXPECT_EQ(l->mHoldNum, 0u);
    EXPECT_EQ(l->mSizeOfGenBase, sizeof(BFProc));
    // The head takes 168 bytes, then comes one 8-byte offset per slot, then the slots. With
    // capacity 8 the first slot starts at 168 + 64 = 232.
    EXPECT_EQ(l->mArrayOffset, 168);
    EXPECT_EQ(l->mObjOffset, 168 + 8 * 8);
    EXPECT_EQ(l->mUserArg, 0x5001u);
    EXPECT_TRUE(l->mIsValid);
    EXPECT_TRUE(l->mMutex.mIsValid);
    EXPECT_FALSE(l->mSem.mIsValid);
    // Allocator head as the creator leaves it.
    EXPECT_EQ(l->mShmMat.mFreeSize, 0u);
    // The allocator's cursor stands at the end of the region, which agrees with a free size of 0:
    // creating the list hands out the whole region at once.
    EXPECT_EQ((xsize_t)l->mShmMat.mCurOffset, r.size);
    EXPECT_EQ(l->mShmMat.mTotSize, r.size - 56);
    EXPECT_FALSE(l->mShmMat.mIsFirstNextPtr);
    for (xui32 k = 0; k < 3; ++k) {
        BFProc b = rec((xui8)(10 + k));
        // 99 is no valid slot here, so the checks below show that mSet really wrote both outputs.
        xui32 idx = 99, uidx = 99;
        BFProc* p = l->mSet(&b, &uidx, &idx);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(idx, k);
        EXPECT_EQ(uidx, 0u);
        EXPECT_EQ(p->mID, 10 + k);
        // Slot k lies where the offset table says, at the family's stride.
        const xptrdiff_t* tbl = reinterpret_cast<const xptrdiff_t*>(static_cast<xc8*>(r.mem) + 168);
        // Slots are 32 bytes apart, so slot 2 has the offset 232 + 2 * 32 = 296.
        EXPECT_EQ(tbl[k], l->mObjOffset + (xptrdiff_t)(k * 32));
        // The returned pointer leads into the region, not to the caller's b, and the record starts
        // 4 bytes into its slot.
        EXPECT_EQ(reinterpret_cast<xc8*>(p), static_cast<xc8*>(r.mem) + tbl[k] + 4);
    }
    EXPECT_EQ(l->mMinEmptyId, 3u);
    EXPECT_EQ(l->mMaxEleId, 3u);
    EXPECT_EQ(l->mHoldNum, 3u);
}

TEST(ShmArray, ResetRefillAndFull) {
    const xui32 n = 8;
    Region r(n);
    ASSERT_TRUE(r.init(n));
    BFPList* l = r.list;
    for (xui32 k = 0; k < n; ++k) {
        BFProc b = rec((xui8)k);
        ASSERT_NE(l->mSet(&b), nullptr);
    }
    // A mark equal to the capacity means full; the refusal text below quotes both numbers.
    EXPECT_EQ(l->mMinEmptyId, n);
    BFProc b = rec(77);
    EXPECT_EQ(l->mSet(&b), nullptr);
    EXPECT_EQ(err(), "Array is Full. mMinEmptyId(8)==mMaxEleNum(8)");

    // Freeing slot 5 pulls the mark down from 8 to 5. The next mSet fills that hole, finds nothing
    // free above it and puts the mark back at 8.
    ASSERT_TRUE(l->mReset(5));
    EXPECT_EQ(l->mMinEmptyId, 5u);
    EXPECT_EQ(l->mHoldNum, n - 1);
    xui32 idx = 0;
    ASSERT_NE(l->mSet(&b, nullptr, &idx), nullptr);
    EXPECT_EQ(idx, 5u);
    EXPECT_EQ(l->mMinEmptyId, n);
    EXPECT_EQ(l->mSet(&b), nullptr);
    EXPECT_EQ(err(), "Array is Full. mMinEmptyId(8)==mMaxEleNum(8)");

    // Valid indexes end at n - 1. A slot that is already free is refused too, so a double reset
    // cannot lower mHoldNum twice.
    EXPECT_FALSE(l->mReset(n));
    EXPECT_EQ(err(), "Out of range idx(8)/(8)");
    ASSERT_TRUE(l->mReset(2));
    EXPECT_FALSE(l->mReset(2));
    EXPECT_EQ(err(), "mArray[2] is not used");
}

TEST(ShmArray, ISetAtMinEmptyWithFullTail) {
    const xui32 n = 6;
    Region r(n);
    ASSERT_TRUE(r.init(n));
    BFPList* l = r.list;
    for (xui32 k = 0; k < n; ++k) {
        BFProc b = rec((xui8)k);
        ASSERT_NE(l->mSet(&b), nullptr);
    }
    ASSERT_TRUE(l->mReset(2));
    EXPECT_EQ(l->mMinEmptyId, 2u);
    BFProc b = rec(42);
    ASSERT_NE(l->mISet(&b, 2), nullptr);
    // No free slot above 2: the mark moves to 3, which is used.
    EXPECT_EQ(l->mMinEmptyId, 3u);
    // The mark is only a lower bound for the first free slot. mSet searches upwards from 3, finds
    // every slot taken, leaves the mark at 6 and then reports the list as full.
    EXPECT_EQ(l->mSet(&b), nullptr);
    EXPECT_EQ(l->mMinEmptyId, n);
    EXPECT_EQ(err(), "Array is Full. mMinEmptyId(6)==mMaxEleNum(6)");
}

TEST(ShmArray, ISetForcedAndRefused) {
    Region r(8);
    ASSERT_TRUE(r.init(8));
    BFPList* l = r.list;
    BFProc a = rec(1), b = rec(2);
    // A store at a chosen index raises the scan bound to 5 + 1 = 6 but leaves the mark at 0,
    // because slot 0 is still free.
    ASSERT_NE(l->mISet(&a, 5), nullptr);
    EXPECT_EQ(l->mMaxEleId, 6u);
    EXPECT_EQ(l->mMinEmptyId, 0u);
    EXPECT_EQ(l->mHoldNum, 1u);

    EXPECT_EQ(l->mISet(&b, 5), nullptr);
    EXPECT_EQ(err(), "Already Used idx(5)");
    // The refused store must leave the old record in place, hence the look at mID and not just at
    // the return value.
    BFProc* p = nullptr;
    ASSERT_TRUE(l->mFind(5, &p));
    EXPECT_EQ(p->mID, 1);

    // The last argument forces the overwrite of a used slot. The slot was already counted, so
    // mHoldNum stays at 1.
    ASSERT_NE(l->mISet(&b, 5, nullptr, uTrue), nullptr);
    EXPECT_EQ(l->mHoldNum, 1u);
    ASSERT_TRUE(l->mFind(5, &p));
    EXPECT_EQ(p->mID, 2);

    EXPECT_EQ(l->mISet(&b, 8), nullptr);
    EXPECT_EQ(err(), "Out of Range (8)/(0,8)");
    EXPECT_EQ(l->mISet(nullptr, 1), nullptr);
    EXPECT_EQ(err(), "Invalid NULL base ptr");
}

TEST(ShmArray, ResetMovesScanBound) {
    Region r(8);
    ASSERT_TRUE(r.init(8));
    BFPList* l = r.list;
    BFProc b = rec(1);
    ASSERT_NE(l->mISet(&b, 3), nullptr);
    ASSERT_TRUE(l->mReset(3));
    EXPECT_EQ(l->mMaxEleId, 4u); // none used: bound unchanged

    // With 2 and 5 used the bound is 6. Resetting 5, the highest one, drops it to just past the
    // next used slot, 2 + 1 = 3.
    ASSERT_NE(l->mISet(&b, 2), nullptr);
    ASSERT_NE(l->mISet(&b, 5), nullptr);
    EXPECT_EQ(l->mMaxEleId, 6u);
    ASSERT_TRUE(l->mReset(5));
    EXPECT_EQ(l->mMaxEleId, 3u);
}

TEST(ShmArray, PreSetAndPreISet) {
    Region r(4);
    ASSERT_TRUE(r.init(4));
    BFPList* l = r.list;
    xui32 idx = 99;
    // mPreSet takes a slot without copying a record in; the caller fills it through the returned
    // pointer. The index output is mandatory here, unlike in mSet.
    BFProc* p = l->mPreSet(&idx);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(idx, 0u);
    p->mID = 9;
    EXPECT_EQ(l->mPreSet(nullptr), nullptr);
    EXPECT_EQ(err(), "Invalid NULL base ptr");
    ASSERT_NE(l->mPreISet(3), nullptr);
    EXPECT_EQ(l->mPreISet(3), nullptr);
    EXPECT_EQ(err(), "Already Used idx(3)");
    // Slots 0 and 3 are held. The two refused calls, one without an index pointer and one on a
    // used slot, took nothing.
    EXPECT_EQ(l->mHoldNum, 2u);
    EXPECT_EQ(l->mMaxEleId, 4u);
}

TEST(ShmArray, FindFailures) {
    Region r(4);
    ASSERT_TRUE(r.init(4));
    BFProc* p = nullptr;
    // Three separate refusals: no output pointer, an index equal to the capacity, and a slot
    // inside the range that holds no record.
    EXPECT_FALSE(r.list->mFind(0, nullptr));
    EXPECT_EQ(err(), "Invalid NULL Input for GenShmArray::mFind()");
    EXPECT_FALSE(r.list->mFind(4, &p));
    EXPECT_EQ(err(), "out of boundary (4)/(4)");
    EXPECT_FALSE(r.list->mFind(1, &p));
    EXPECT_EQ(err(), "mArray[1] is not used");
}

TEST(ShmArray, NextRecordsStopsBelowBoundAndNextSlotsVisitsAll) {
    const xui32 n = 8;
    Region r(n);
    ASSERT_TRUE(r.init(n));
    BFPList* l = r.list;
    for (xui32 k : {1u, 4u, 6u}) {
        BFProc b = rec((xui8)k);
        ASSERT_NE(l->mISet(&b, k), nullptr);
    }
    // The cursor lives in the list head and both mNext overloads move it, so each walk has to
    // begin with mRewind.
    l->mRewind();
    BFProc* p = nullptr;
    xui32 idx = 0;
    std::string seen;
    while (l->mNext(&p, &idx))
        seen += std::to_string(idx) + ",";
    EXPECT_EQ(seen, "1,4,6,");
    EXPECT_EQ(l->mRewindIdx, 8u); // stopped at the bound 7: cursor 8

    l->mRewind();
    // The pointer type picks the overload: BFProc** skips free slots and ends at the scan bound,
    // while BFPListEle** hands out each slot up to the capacity, used or not.
    BFPListEle* e = nullptr;
    xui32 count = 0, used = 0;
    while (l->mNext(&e, &idx)) {
        EXPECT_EQ(idx, count);
        ++count;
        used += e->mIsUsed ? 1 : 0;
    }
    EXPECT_EQ(count, n);
    EXPECT_EQ(used, 3u);

    l->mRewind(3);
    EXPECT_EQ(l->mRewindIdx, 3u);
    // A start position equal to the capacity is ignored and the cursor stays at 3.
    l->mRewind(n);
    EXPECT_EQ(l->mRewindIdx, 3u);
}

TEST(ShmArray, CleanKeepsCursor) {
    Region r(4);
    ASSERT_TRUE(r.init(4));
    BFProc b = rec(1);
    ASSERT_NE(r.list->mISet(&b, 2), nullptr);
    // The cursor is set to 2 to show that mClean leaves it there, though it resets the counters
    // and zeroes the records. A walk after mClean therefore still needs its own mRewind.
    r.list->mRewind(2);
    r.list->mClean();
    EXPECT_EQ(r.list->mHoldNum, 0u);
    EXPECT_EQ(r.list->mMaxEleId, 1u);
    EXPECT_EQ(r.list->mMinEmptyId, 0u);
    EXPECT_EQ(r.list->mRewindIdx, 2u);
    EXPECT_FALSE(r.list->mEle(2)->mIsUsed);
    EXPECT_EQ(r.list->mEle(2)->mObj.mID, 0);
}

TEST(ShmArray, RegionTooSmallAndEmptyCapacity) {
    Region r(8);
    const xsize_t need = BFPList::mGetRequiredSize(8);
    // The memory really has need bytes; only the size passed in is one short, so this exercises
    // the check and not an overrun.
    EXPECT_FALSE(r.list->mInitBase(need - 1, 8, 0, nullptr));
    EXPECT_EQ(err(), "too small assigned shm (" + std::to_string(need) + ")/(" +
                         std::to_string(need - 1) + ")");
    EXPECT_FALSE(r.list->mIsValid);

    xsize_t used = 0;
    // Capacity 0 is accepted. The offset table is then empty, so table and slots both start right
    // behind the head at 168.
    ASSERT_TRUE(r.list->mInitBase(need, 0, 0, &used));
    EXPECT_EQ(used, 168u);
    EXPECT_EQ(r.list->mArrayOffset, 168);
    EXPECT_EQ(r.list->mObjOffset, 168);
    EXPECT_FALSE(r.list->mIsValid); // no lock yet
}

TEST(ShmArray, PrintTexts) {
    const xui32 n = 256;
    Region r(n);
    ASSERT_TRUE(r.init(n));
    for (xui32 k = 0; k < n; ++k) {
        BFProc b = rec((xui8)k);
        ASSERT_NE(r.list->mSet(&b), nullptr);
    }
    // Without a buffer mPrint writes into errorData.string. 256 records do not fit there, so the
    // text has to be cut off within 1020 characters.
    r.list->mPrint();
    EXPECT_LE(strlen(errorData.string), 1020u);
    // rfind(text, 0) == 0 is a prefix test: the search may match at position 0 and nowhere else.
    EXPECT_EQ(std::string(errorData.string).rfind("[0,", 0), 0u);

    xc8 buf[1024];
    xui32 len = r.list->mPrint(buf, sizeof(buf), 0);
    EXPECT_EQ(len, strlen(buf));
    EXPECT_NE(std::string(buf).find("<BFPList> Size[168]\n"), std::string::npos);
    EXPECT_NE(std::string(buf).find("     mHoldNum = 0x100(256)\n"), std::string::npos);
    // Cleared first, so that the message checked below can only come from this call. A buffer that
    // is too small gives length 0.
    errorData.string[0] = 0;
    EXPECT_EQ(r.list->mPrint(buf, 100, 0), 0u);
    EXPECT_EQ(err().rfind("<mPrint> Exceed buffLen(100) at ", 0), 0u);

    len = r.list->mEle(3)->mPrint(buf, sizeof(buf), 1);
    ASSERT_GT(len, 0u);
    EXPECT_NE(std::string(buf).find("     <BFPListEle> Size[28]\n"), std::string::npos);
    EXPECT_NE(std::string(buf).find("(BFProc)mObj Hex Dump Size =   20\n"), std::string::npos);
    // Record 3 seen as bytes: mID 3 is followed by three zero bytes that rec() cleared, and the
    // next word starts with 01.
    EXPECT_NE(std::string(buf).find("03000000 01000000"), std::string::npos);

    // A record of 2048 bytes or more is not dumped.
    static HostInfoListEle hostEle;
    len = hostEle.mPrint(buf, sizeof(buf), 0);
    ASSERT_GT(len, 0u);
    EXPECT_NE(std::string(buf).find(" Size(16756) is too big(>= 2048)\n"), std::string::npos);
    EXPECT_EQ(r.list->mPrint(nullptr, 10, 0), 0u);
    EXPECT_EQ(err(), "<BFPList::mPrint> buff is NULL");
}

// A list may name a System V semaphore set as its lock instead of the mutex.
TEST(ShmArray, SemaphoreSetAsLock) {
    const key_t key = 0x5A5A;
    // IPC_EXCL makes semget fail if the key is already taken, so the test works on a set it
    // created itself.
    int id = semget(key, 3, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    unsigned short vals[3] = {1, 10, 0}; // lock free, ten openers, no close running
    ASSERT_EQ(semctl(id, 0, SETALL, vals), 0);

    Region r(4);
    int k = key;
    // This overload takes a key and opens the existing set. The mutex stays unset, so exactly one
    // of the two locks is valid.
    ASSERT_TRUE(r.list->mInit(&k, r.size, 4, 0, nullptr));
    EXPECT_TRUE(r.list->mSem.mIsValid);
    EXPECT_FALSE(r.list->mMutex.mIsValid);
    EXPECT_EQ(r.list->mSem.mId, id);
    BFProc b = rec(1);
    ASSERT_NE(r.list->mSet(&b), nullptr);
    EXPECT_EQ(r.list->mISet(&b, 0), nullptr); // fails under the lock, releases it
    ASSERT_TRUE(r.list->mReset(0));
    // Back at 1 after a store, a refused store and a reset: each path gave the lock back.
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);

    int missing = 0x5A5B;
    // mInit opens a set but does not create one, so a key without a set makes it fail with the key
    // in hex.
    EXPECT_FALSE(r.list->mInit(&missing, r.size, 4, 0, nullptr));
    EXPECT_EQ(err().rfind("mSem->mOpen(0x5a5b) Fail. err(", 0), 0u);
    // A System V set outlives the process and would make the next semget with IPC_EXCL fail.
    semctl(id, 0, IPC_RMID);
}

// A head written by another process is checked before it is followed; each
// corruption is refused with its reason and no access leaves the region.
TEST(ShmArray, AttachCheckRefusesCorruptedHeads) {
    const xui32 n = 8;
    struct Case {
        const char* name;
        void (*spoil)(BFPList*);
        const char* reason;
    };
    const Case cases[] = {
        {"table offset", [](BFPList* l) { l->mArrayOffset = 0x40000000; }, "outside the layout"},
        {"slot offset", [](BFPList* l) { l->mObjOffset = 8; }, "outside the layout"},
        {"top above capacity", [](BFPList* l) { l->mMaxEleId = 0xFFFFFFFF; }, "past capacity"},
        {"hold above capacity", [](BFPList* l) { l->mHoldNum = 9; }, "past capacity"},
        {"not valid", [](BFPList* l) { l->mIsValid = uFalse; }, "not valid"},
        {"record size", [](BFPList* l) { l->mSizeOfGenBase = 4096; }, "record size"},
        {"capacity", [](BFPList* l) { l->mMaxEleNum = 0x10000000; }, "needs"},
        {"region", [](BFPList* l) { l->mShmMat.mBuffSize = 1u << 30; }, "at most"},
        {"slot entry",
         [](BFPList* l) {
             // The table starts at byte 168, so entry 3 lies at 168 + 3 * 8 = 192. The head itself
             // stays intact, which means mCheckHead has to look at each slot's entry as well.
             reinterpret_cast<xptrdiff_t*>(reinterpret_cast<xc8*>(l) + 168)[3] = 0x7FFFFFF0;
         },
         "slot 3 lies outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Region r(n);
        ASSERT_TRUE(r.init(n));
        BFProc b = rec(1);
        ASSERT_NE(r.list->mSet(&b), nullptr);
        // The check passes before the damage, so the refusal after it is due to spoil alone. Each
        // case gets a fresh Region because the damage stays in the memory.
        EXPECT_TRUE(r.list->mCheckHead(r.size));
        c.spoil(r.list);
        EXPECT_FALSE(r.list->mCheckHead(r.size));
        EXPECT_NE(err().find(c.reason), std::string::npos) << err();
        EXPECT_NE(err().find("BFPList"), std::string::npos) << err();
    }
    // Every access stays inside the region even without the check, and no
    // offset word is read off its 8-byte boundary.
    for (xptrdiff_t spoilt : {(xptrdiff_t)0x40000000, (xptrdiff_t)169}) {
        SCOPED_TRACE(spoilt);
        Region r(n);
        ASSERT_TRUE(r.init(n));
        // 0x40000000 points far beyond the region; 169 lies within it but is not a multiple of 8.
        // Both must be refused by the access itself, without mCheckHead being called.
        r.list->mArrayOffset = spoilt;
        BFProc* p = nullptr;
        EXPECT_EQ(r.list->mEle(0), nullptr);
        EXPECT_FALSE(r.list->mFind(0, &p));
        xui32 idx = 0;
        r.list->mRewind();
        EXPECT_FALSE(r.list->mNext(&p, &idx));
        BFProc b = rec(2);
        EXPECT_EQ(r.list->mSet(&b), nullptr);
        EXPECT_EQ(r.list->mISet(&b, 2), nullptr);
        EXPECT_FALSE(r.list->mReset(0));
        // mClean returns nothing to check; the test is that it gets through without touching
        // memory outside the region.
        r.list->mClean();
    }
}

namespace {
std::string g_notice;
void keepNotice(const void*, const xc8* text) {
    g_notice = text;
}
} // namespace

// A writer killed inside the lock: the next writer gets the lock, the
// counters are rebuilt from the slots and one notice names the list.
TEST(ShmArray, LockOfKilledHolderRecovered) {
    const xui32 n = 8;
    const xsize_t size = BFPList::mGetRequiredSize(n);
    // Shared pages are needed because the children change the list: in ordinary heap memory each
    // fork would write to its own copy and the parent would see nothing.
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    BFPList* l = static_cast<BFPList*>(mem);
    ASSERT_TRUE(l->mInit(size, n, 0x5001, nullptr));
    BFProc b = rec(1);
    ASSERT_NE(l->mSet(&b), nullptr);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Half of a store: the slot is taken, the counters not yet moved.
        l->mLock();
        l->mEle(1)->mObj = rec(7);
        l->mEle(1)->mIsUsed = uTrue;
        // SIGKILL cannot be caught, so no unlock and no exit handler runs. The _exit below is
        // reached only if raise fails, and WIFSIGNALED then turns the test red.
        raise(SIGKILL);
        _exit(1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st));

    genShmSetNoticeFn(keepNotice);
    g_notice.clear();
    pid_t w = fork();
    ASSERT_GE(w, 0);
    if (w == 0) {
        alarm(5); // a lock left held would hang here
        BFProc c = rec(9);
        xui32 idx = 99;
        // Index 2 shows that the half-finished slot 1 counts as used after the rebuild. _exit
        // keeps the child from running the test program's exit handlers.
        _exit(l->mSet(&c, nullptr, &idx) != nullptr && idx == 2 ? 0 : 1);
    }
    ASSERT_EQ(waitpid(w, &st, 0), w);
    ASSERT_TRUE(WIFEXITED(st)) << "the writer hung on the dead holder's lock";
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // This process locks as usual afterwards.
    BFProc c = rec(10);
    xui32 idx = 99;
    ASSERT_NE(l->mSet(&c, nullptr, &idx), nullptr);
    EXPECT_EQ(idx, 3u);
    // The four are the first record, the killed writer's slot, the second child's record and this
    // one, in slots 0 to 3.
    EXPECT_EQ(l->mHoldNum, 4u);
    EXPECT_EQ(l->mMaxEleId, 4u);
    // The child recovered the list and filled its own copy of g_notice after the fork, so the
    // parent's string stays empty.
    EXPECT_TRUE(g_notice.empty()) << "the notice came in the process that recovered";
    genShmSetNoticeFn(nullptr);
    munmap(mem, size);
}

// The recovering process itself sees the notice with the repaired counters.
TEST(ShmArray, RecoveryNoticeNamesTheList) {
    const xui32 n = 4;
    const xsize_t size = BFPList::mGetRequiredSize(n);
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    BFPList* l = static_cast<BFPList*>(mem);
    ASSERT_TRUE(l->mInit(size, n, 0x5001, nullptr));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        l->mLock();
        l->mEle(0)->mIsUsed = uTrue;
        raise(SIGKILL);
        _exit(1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    genShmSetNoticeFn(keepNotice);
    g_notice.clear();
    // Taking the lock is enough to trigger the repair; no store is needed. It runs in this
    // process, so g_notice can be read here.
    ASSERT_TRUE(l->mLock());
    EXPECT_TRUE(l->mUnlock());
    genShmSetNoticeFn(nullptr);
    EXPECT_NE(g_notice.find("<BFPList> lock recovered from a holder that died inside"),
              std::string::npos)
        << g_notice;
    // Slot 0 was marked used with no counter moved. The rebuild makes the count 1 and the mark 1,
    // while the scan bound was already 1 on the empty list.
    EXPECT_NE(g_notice.find("arg(0x5001) mHoldNum 0->1 mMaxEleId 1->1 mMinEmptyId 0->1"),
              std::string::npos)
        << g_notice;
    munmap(mem, size);
}

// Under the semaphore set as well: the set's undo frees the lock of a writer
// killed inside, and the next writer rebuilds the counters; a list with
// neither lock set up refuses writers instead of using whatever set id its
// head holds.
TEST(ShmArray, SemaphoreHolderKilledInsideIsRecovered) {
    const key_t key = 0x5A5C;
    int id = semget(key, 3, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    unsigned short vals[3] = {1, 10, 0};
    ASSERT_EQ(semctl(id, 0, SETALL, vals), 0);
    const xui32 n = 4;
    const xsize_t size = BFPList::mGetRequiredSize(n);
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    BFPList* l = static_cast<BFPList*>(mem);
    int k = key;
    ASSERT_TRUE(l->mInit(&k, size, n, 0x5002, nullptr));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        l->mLock();
        l->mEle(0)->mIsUsed = uTrue;
        raise(SIGKILL);
        _exit(1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1) << "the kernel gave the lock back";

    genShmSetNoticeFn(keepNotice);
    g_notice.clear();
    BFProc b = rec(2);
    xui32 idx = 99;
    ASSERT_NE(l->mSet(&b, nullptr, &idx), nullptr) << err();
    genShmSetNoticeFn(nullptr);
    // Slot 0 still belongs to the killed writer after the rebuild, so the new record goes to slot
    // 1 and the count reaches 2.
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(l->mHoldNum, 2u);
    EXPECT_NE(g_notice.find("arg(0x5002) mHoldNum 0->1 mMaxEleId 1->1 mMinEmptyId 0->1"),
              std::string::npos)
        << g_notice;

    // Now neither lock is marked valid, although mSem still holds a usable set id. mSet must
    // refuse, and the semaphore value of 1 afterwards shows it was left free.
    l->mSem.mIsValid = uFalse;
    EXPECT_EQ(l->mSet(&b), nullptr);
    EXPECT_EQ(err(), "mSem.mLock(" + std::to_string(id) + ") Fail. err(no lock set up)");
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    semctl(id, 0, IPC_RMID);
    munmap(mem, size);
}
