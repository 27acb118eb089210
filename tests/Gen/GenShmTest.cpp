/*
 * Exercises shared-memory building blocks: a carving allocator, a mutex and a semaphore set that
 * work across processes, a lock that puts either of them behind the same calls, and text printers.
 * The lock tests fork a child that takes the lock, and the parent checks what remains once the
 * child has released it or died. Outcomes are read from return values, the errorData text, the
 * semaphore values themselves and notices caught by a callback. Waiting for the child comes before
 * the checks that depend on its end.
 */
#include "GenShm.h"
#include "GenShmLock.h"
#include "UShm.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

static std::string errText() {
    return errorData.string;
}
static void errClear() {
    errorData.string[0] = 0;
}

// ---- allocator ----

struct Region {
    // The GenShmMat record occupies the first bytes of the buffer it manages and is used in place,
    // hence the alignment.
    alignas(8) char buf[1024];
    GenShmMat* mat() { return reinterpret_cast<GenShmMat*>(buf); }
};

TEST(GenShmMat, InitBounds) {
    Region r;
    EXPECT_EQ(r.mat()->mInit(nullptr, 100), uFalse);
    EXPECT_EQ(errText(), "Invalid NULL buff for mInit()\n");
    // The size must exceed the 56-byte record: 56 is refused, 57 is the smallest accepted.
    EXPECT_EQ(r.mat()->mInit(r.buf, 56), uFalse);
    EXPECT_EQ(errText(), "Invalid size(0/56/56) for mInit()\n");
    EXPECT_EQ(r.mat()->mInit(r.buf, 57), uTrue);

    ASSERT_EQ(r.mat()->mInit(r.buf, 1024), uTrue);
    GenShmMat* m = r.mat();
    EXPECT_EQ(m->mBuffAddr, (xui64)(uintptr_t)r.buf);
    EXPECT_EQ(m->mBuffSize, 1024u);
    EXPECT_EQ(m->mOffset, 56);
    EXPECT_EQ(m->mTotSize, 968u);
    EXPECT_EQ(m->mFreeSize, 968u);
    EXPECT_EQ(m->mCurOffset, 56);
    EXPECT_EQ(m->mIsFirstNextPtr, uTrue);
}

TEST(GenShmMat, CarvesHeadThenPiecesInOrder) {
    Region r;
    GenShmMat* m = r.mat();
    ASSERT_EQ(m->mInit(r.buf, 1024), uTrue);
    // The first call after mInit() counts from the start of the buffer, so the 56 record bytes are
    // part of the 184. Only 184 - 56 = 128 are taken, and 968 - 128 = 840 stay free. The calls
    // after it count from the current position.
    EXPECT_EQ(m->mNextPtr(r.buf, 184), r.buf + 56); // the rest of a 184-byte head
    EXPECT_EQ(m->mCurOffset, 184);
    EXPECT_EQ(m->mFreeSize, 840u);
    EXPECT_EQ(m->mNextPtr(r.buf, 20), r.buf + 184);
    EXPECT_EQ(m->mCurOffset, 208);
    EXPECT_EQ(m->mFreeSize, 816u);
    // Bytes handed out and bytes free must add up to the area: 208 - 56 + 816 = 968.
    EXPECT_EQ(m->mCurOffset - 56 + (xptrdiff_t)m->mFreeSize, (xptrdiff_t)m->mTotSize);

    // Exactly the rest is granted; then nothing more, but 0 bytes is the position.
    EXPECT_EQ(m->mNextPtr(r.buf, 816), r.buf + 208);
    EXPECT_EQ(m->mFreeSize, 0u);
    errClear();
    EXPECT_EQ(m->mNextPtr(r.buf, 1), nullptr);
    // The text gives the request, its size rounded up to 8, and the bytes free.
    EXPECT_EQ(errText(), "Invalid size(1/8/0) for gSNextPtr()\n");
    EXPECT_EQ(m->mCurOffset, 1024); // a refused piece changes nothing
    EXPECT_EQ(m->mNextPtr(r.buf, 0), r.buf + 1024);
    EXPECT_EQ(m->mCurOffset, 1024);

    m->mClean(r.buf);
    EXPECT_EQ(m->mNextPtr(r.buf, 8), r.buf + 56); // ordinary piece right behind the record
    m->mClean(nullptr);
    EXPECT_EQ(errText(), "Invalid NULL for mClean()\n");
    EXPECT_EQ(m->mNextPtr(nullptr, 8), nullptr);
    EXPECT_EQ(errText(), "Invalid NULL buff for mNextPtr()\n");
}

TEST(GenShmMat, NoPieceReachesPastTheRegion) {
    Region r;
    GenShmMat* m = r.mat();
    // A region size that is not a multiple of 8 leaves its tail unused.
    ASSERT_EQ(m->mInit(r.buf, 1020), uTrue);
    // 1020 - 56 = 964 is rounded down to 960, so a piece can end at byte 1016 at most.
    EXPECT_EQ(m->mTotSize, 960u);
    // A head of exactly 56 bytes uses up the special first call without taking anything from the
    // area, so all 960 bytes remain for the checks below.
    ASSERT_NE(m->mNextPtr(r.buf, 56), nullptr);
    EXPECT_EQ(m->mNextPtr(r.buf, 961), nullptr);
    char* p = (char*)m->mNextPtr(r.buf, 960);
    ASSERT_NE(p, nullptr);
    EXPECT_LE(p + 960, r.buf + 1020);
    // A request so large that rounding would wrap is refused, not granted as 0.
    ASSERT_EQ(m->mInit(r.buf, 1024), uTrue);
    ASSERT_NE(m->mNextPtr(r.buf, 56), nullptr);
    // Adding 7 to SIZE_MAX - 3 wraps to 3, which rounds down to 0. Judged by that rounded size
    // alone, the request would pass as an empty piece.
    EXPECT_EQ(m->mNextPtr(r.buf, SIZE_MAX - 3), nullptr);
    EXPECT_EQ(m->mFreeSize, 968u);

    struct {
        size_t in, out;
    } align[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}};
    for (auto& a : align)
        EXPECT_EQ(m->mChkAlign(a.in), a.out);
}

// ---- mutex across processes ----

TEST(GenMutex, HeldAcrossProcesses) {
    void* seg = nullptr;
    xi32 id = uShmOpen(0x5E0001, 4096, &seg);
    ASSERT_GE(id, 0);
    GenShmHash2Head* head = static_cast<GenShmHash2Head*>(seg);
    memset(head, 0, sizeof *head);
    // A field of the shared head serves as the counter that both processes change. volatile makes
    // each access go to memory, while the order between the processes comes from the mutex.
    volatile xui32* counter = &head->mHoldNum;
    ASSERT_EQ(head->mMutex.mInit(), uTrue);
    // Taken before fork(), so that the child starts while the lock is held.
    ASSERT_EQ(head->mMutex.mLock(), uTrue);

    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child sees the parent's hold through the segment; errno tells
        // the caller why.
        errno = 0;
        // The byte is sent after this attempt, so the parent cannot unlock before mTryLock() has
        // run. Exit code 1 means no EBUSY refusal, 4 means the child entered too early, 5 means
        // both; 2 and 9 stand for a failed lock and a failed write.
        int rc = head->mMutex.mTryLock() == uFalse && errno == EBUSY ? 0 : 1;
        char c = 'a';
        if (write(toParent[1], &c, 1) != 1)
            _exit(9);
        if (head->mMutex.mLock() != uTrue)
            _exit(2);
        if (*counter != 1)
            rc |= 4; // must run after the parent's critical section
        *counter = *counter + 1;
        head->mMutex.mUnlock();
        // _exit() skips the exit handlers and the buffered output that the child inherited from
        // the parent.
        _exit(rc);
    }
    char c;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    *counter = 1;
    // The counter is set to 1 before this release, so the child, which can enter only now, must
    // read 1 and leave 2.
    EXPECT_EQ(head->mMutex.mUnlock(), uTrue);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(*counter, 2u);
    EXPECT_EQ(head->mMutex.mTryLock(), uTrue);
    EXPECT_EQ(head->mMutex.mUnlock(), uTrue);
    head->mMutex.mDestroy();
    close(toParent[0]);
    close(toParent[1]);
    uShmClose(seg);
    uShmDelete(id);
}

// ---- semaphore set ----

namespace {
std::vector<std::string> g_notices;
void keepNotice(const void*, const xc8* text) {
    g_notices.push_back(text);
}
} // namespace

// A holder killed inside: the next lock succeeds (no hang), with the owner's
// death reported, and the plain form's notice comes after its unlock.
TEST(GenMutex, HolderKilledInsideIsRecovered) {
    void* seg = nullptr;
    xi32 id = uShmOpen(0x5E0002, 4096, &seg);
    ASSERT_GE(id, 0);
    GenMutex* m = static_cast<GenMutex*>(seg);
    ASSERT_EQ(m->mInit(), uTrue);
    // Pass 0 uses the form with an out parameter, which tells the caller of the death and gives no
    // notice. Pass 1 uses the plain form, where the death is told by a notice instead.
    for (int plain = 0; plain < 2; plain++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            m->mLock();
            // SIGKILL cannot be caught, so no handler or destructor gets to release the lock.
            raise(SIGKILL);
            _exit(1);
        }
        int st = 0;
        // Makes sure the holder is dead before the parent asks for the lock.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        genShmSetNoticeFn(keepNotice);
        g_notices.clear();
        if (plain) {
            ASSERT_EQ(m->mLock(), uTrue);
            EXPECT_TRUE(g_notices.empty()) << "no notice while the lock is held";
            EXPECT_EQ(m->mUnlock(), uTrue);
            ASSERT_EQ(g_notices.size(), 1u);
            EXPECT_NE(g_notices[0].find("its holder died inside; lock made consistent"),
                      std::string::npos);
        } else {
            Boolean died = uFalse;
            ASSERT_EQ(m->mLock(&died), uTrue);
            EXPECT_TRUE(died);
            EXPECT_EQ(m->mUnlock(), uTrue);
            EXPECT_TRUE(g_notices.empty());
        }
        genShmSetNoticeFn(nullptr);
        // Usable as before.
        Boolean died = uTrue;
        // died starts as uTrue, so the call has to write uFalse: the death is reported to the
        // first locker, not again to the next.
        ASSERT_EQ(m->mLock(&died), uTrue);
        EXPECT_FALSE(died);
        EXPECT_EQ(m->mUnlock(), uTrue);
    }
    uShmClose(seg);
    uShmDelete(id);
}

// The set is made outside the system: lock free (1), openers left, no close.
class GenSemSet : public ::testing::Test {
  protected:
    // May equal a segment key used above, because System V keeps the keys of semaphore sets and of
    // shared memory apart.
    static const key_t kKey = 0x5E0002;
    void SetUp() override {
        // IPC_EXCL makes this fail if the key already has a set, so a test cannot start on values
        // left by another run.
        mSetId = semget(kKey, 3, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(mSetId, 0);
        unsigned short init[3] = {1, 10, 0};
        ASSERT_EQ(semctl(mSetId, 0, SETALL, init), 0);
        errClear();
    }
    // A semaphore set outlives the process that made it; without this removal the next SetUp()
    // would fail on IPC_EXCL.
    void TearDown() override { semctl(mSetId, 0, IPC_RMID); }
    int val(int n) { return semctl(mSetId, n, GETVAL); }
    int mSetId = -1;
    GenSem mSem{};
};

TEST_F(GenSemSet, OpenLockUnlockClose) {
    xi32 id = mSem.mOpen(kKey);
    ASSERT_EQ(id, mSetId);
    // Opening takes one of the 10 opener places, and mClose() gives it back.
    EXPECT_EQ(val(1), 9);
    EXPECT_EQ(mSem.mLock(id), 0);
    EXPECT_EQ(val(0), 0);
    EXPECT_EQ(mSem.mUnlock(id), 0);
    EXPECT_EQ(val(0), 1);
    EXPECT_EQ(mSem.mClose(id), 0);
    EXPECT_EQ(val(1), 10);
    EXPECT_EQ(val(2), 0);
    EXPECT_EQ(errText(), "");
}

TEST_F(GenSemSet, KernelUndoesADeadHoldersLock) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        xi32 id = mSem.mOpen(kKey);
        // The child confirms that the lock value is 0 before it ends, so the 1 seen by the parent
        // comes from the undo at its exit. Its opener place returns the same way, from 9 to 10.
        _exit(id >= 0 && mSem.mLock(id) == 0 && val(0) == 0 ? 0 : 1); // dies holding it
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(val(0), 1);
    EXPECT_EQ(val(1), 10);
}

TEST_F(GenSemSet, Failures) {
    // Key 0 is IPC_PRIVATE and -1 is what ftok() returns on failure. Both are turned away without
    // touching errorData, so this text must survive the two calls.
    snprintf(errorData.string, sizeof errorData.string, "earlier");
    EXPECT_EQ(mSem.mOpen(0), -1);
    EXPECT_EQ(mSem.mOpen(-1), -1);
    EXPECT_EQ(errText(), "earlier");

    EXPECT_EQ(mSem.mOpen(0x5E00FF), -1);
    EXPECT_EQ(errText(), "<GenSem::mOpen()> semget() error(No such file or directory)");

    // 1001 openers left is above the accepted limit, so mClose() stops with an error. The guard in
    // semaphore 2 must be down again on that path too.
    unsigned short bad[3] = {1, 1001, 0};
    ASSERT_EQ(semctl(mSetId, 0, SETALL, bad), 0);
    EXPECT_EQ(mSem.mClose(mSetId), -1);
    EXPECT_EQ(errText(), "<GenSem::mClose()> Invalid Stats(semval > IPC_SEM_MAXPROC_NUM");
    EXPECT_EQ(val(2), 0); // the close guard is not left raised

    EXPECT_EQ(mSem.mLock(999999), -1);
    // rfind() with position 0 tests for a prefix, which leaves the system's own wording after it
    // open.
    EXPECT_EQ(errText().rfind("<sem_op()> semop() error(", 0), 0u);
}

// ---- the shared tables' lock ----

namespace {

// The two records of a head, in a segment, with the lock of either kind.
struct LockHead {
    GenMutex mMutex;
    GenSem mSem;
};

enum class LockKind { Mutex, Sem };

class GenShmLockTest : public ::testing::TestWithParam<LockKind> {
  protected:
    static const key_t kSemKey = 0x5E0003;
    void SetUp() override {
        mShmId = uShmOpen(0x5E0004, 4096, &mSeg);
        ASSERT_GE(mShmId, 0);
        // Placement new builds both records inside the segment, so a forked child works on the
        // same lock as the parent.
        mHead = new (mSeg) LockHead();
        if (GetParam() == LockKind::Sem) {
            mSetId = semget(kSemKey, 3, IPC_CREAT | IPC_EXCL | 0600);
            ASSERT_GE(mSetId, 0);
            unsigned short init[3] = {1, 10, 0};
            ASSERT_EQ(semctl(mSetId, 0, SETALL, init), 0);
            ASSERT_EQ(lock().mUseSem(kSemKey), uTrue) << errText();
        } else {
            ASSERT_EQ(lock().mUseMutex(), uTrue);
        }
        genShmSetNoticeFn(keepNotice);
        g_notices.clear();
    }
    void TearDown() override {
        genShmSetNoticeFn(nullptr);
        // Works on the records in the segment, so it has to run before the segment is closed and
        // deleted.
        lock().mTearDown();
        if (mSetId >= 0)
            semctl(mSetId, 0, IPC_RMID);
        uShmClose(mSeg);
        uShmDelete(mShmId);
    }
    // Builds a new GenShmLock for each call. One temporary may lock and another unlock, so
    // whatever has to last between calls must be kept outside this object; mHead supplies the
    // shared part.
    GenShmLock lock() {
        return GenShmLock(mHead->mMutex, mHead->mSem, GenShmLock::Texts{"head->", "none set up"});
    }
    // A child that takes the lock, then unlocks (or not) and ends.
    void childHolds(bool unlock) {
        // The ASSERT checks in this helper return from the helper only; the test body goes on
        // after a failure.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A failed lock ends with code 1, which neither outcome below accepts, so it cannot
            // pass for a death inside the lock.
            if (!lock().mLock(nullptr))
                _exit(1);
            if (unlock && !lock().mUnlock())
                _exit(1);
            if (!unlock)
                raise(SIGKILL);
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(unlock ? WIFEXITED(st) && WEXITSTATUS(st) == 0 : WIFSIGNALED(st));
    }
    // Inside the fixture this hides the file-level function of the same name and fills the
    // fixture's own list, which SetUp() empties for each test.
    static void keepNotice(const void*, const xc8* text) { g_notices.push_back(text); }
    static std::vector<std::string> g_notices;
    void* mSeg = nullptr;
    xi32 mShmId = -1;
    int mSetId = -1;
    LockHead* mHead = nullptr;
};
std::vector<std::string> GenShmLockTest::g_notices;

} // namespace

// Only a holder that died inside is reported, once; one that released the
// lock and then ended is not (its process id is gone as well).
TEST_P(GenShmLockTest, ReportsOnlyAHolderThatDiedInside) {
    childHolds(true);
    // The presets in this test are the opposite of the expected answers, so a call that leaves
    // died untouched fails the check.
    Boolean died = uTrue;
    ASSERT_EQ(lock().mLock(&died), uTrue) << errText();
    EXPECT_FALSE(died);
    ASSERT_EQ(lock().mUnlock(), uTrue);

    childHolds(false);
    died = uFalse;
    ASSERT_EQ(lock().mLock(&died), uTrue) << errText();
    EXPECT_TRUE(died);
    ASSERT_EQ(lock().mUnlock(), uTrue);

    died = uTrue;
    ASSERT_EQ(lock().mLock(&died), uTrue);
    EXPECT_FALSE(died) << "reported twice";
    ASSERT_EQ(lock().mUnlock(), uTrue);
    // The streamed text is evaluated only when the check fails, which is when g_notices[0] exists.
    EXPECT_TRUE(g_notices.empty()) << "the lock itself tells nothing: " << g_notices[0];
}

// The repair's notice waits for the release, and is given once.
TEST_P(GenShmLockTest, RepairNoticeComesAfterTheRelease) {
    childHolds(false);
    Boolean died = uFalse;
    ASSERT_EQ(lock().mLock(&died), uTrue);
    ASSERT_TRUE(died);
    // The note is taken through one temporary lock object and delivered by the mUnlock() of
    // another, so it has to be stored outside both.
    lock().mNoteRepair("<Tbl> repaired %d", 7);
    EXPECT_TRUE(g_notices.empty()) << "nothing is written under the lock";
    ASSERT_EQ(lock().mUnlock(), uTrue);
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0], "<Tbl> repaired 7");
    // A second lock and release must find nothing left to tell.
    ASSERT_EQ(lock().mLock(nullptr), uTrue);
    ASSERT_EQ(lock().mUnlock(), uTrue);
    EXPECT_EQ(g_notices.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GenShmLockTest, ::testing::Values(LockKind::Mutex, LockKind::Sem),
                         [](const ::testing::TestParamInfo<LockKind>& i) {
                             // The name becomes the suffix of the test's name, so a failure shows
                             // which kind of lock it concerns.
                             return std::string(i.param == LockKind::Mutex ? "Mutex" : "Sem");
                         });

// A head with neither lock set up refuses, with the family's texts, and
// never uses the set whose id its bytes hold.
TEST(GenShmLockNone, RefusesWithoutGuessing) {
    LockHead h{};
    // 0 is a possible System V set id, so the id cannot show whether a semaphore was set up.
    // mIsValid, still uFalse from the empty initializer, has to decide.
    h.mSem.mId = 0;
    GenShmLock lock(h.mMutex, h.mSem, GenShmLock::Texts{"mHead->", "Invalid argument"});
    EXPECT_EQ(lock.mLock(nullptr), uFalse);
    EXPECT_EQ(errText(), "mHead->mSem.mLock(0) Fail. err(Invalid argument)");
    EXPECT_EQ(lock.mUnlock(), uFalse);
    EXPECT_EQ(errText(), "mHead->mSem.mUnlock(0) Fail. err(Invalid argument)");
    // No set has this key. The failed open must leave mIsValid at uFalse, or a later mLock() would
    // go to a set that was not opened.
    EXPECT_EQ(lock.mUseSem(0x5E00FF), uFalse);
    EXPECT_EQ(errText(), "mSem->mOpen(0x5e00ff) Fail. err(No such file or directory)");
    EXPECT_EQ(h.mSem.mIsValid, uFalse);
}

// ---- texts and prints ----

TEST(GenShmText, ToString) {
    EXPECT_STREQ(genShmOp2Str(genShmOp_Update), "genShmOp_Update");
    // A value without a name is printed with its number instead of being refused.
    EXPECT_STREQ(genShmOp2Str((GenShmOp)7), "uknown(7)");
    EXPECT_STREQ(genShmType2Str(genShmType_Hash), "genShmType_Hash");
    EXPECT_STREQ(genShmType2Str((GenShmType)0), "uknown(0)");
    GenShmChgInfo ci = {5, 1, genShmOp_Set, 7};
    EXPECT_STREQ(genShmChgInfo2Str(&ci), "tblId(5) clustId(1) genShmOp_Set index(7)");
    EXPECT_STREQ(genShmChgInfo2Str(nullptr), "NULL");
    ci.mOp = (GenShmOp)9;
    // All bits set shows that the index is printed unsigned; signed, it would read -1.
    ci.mIndex = 0xFFFFFFFF;
    EXPECT_STREQ(genShmChgInfo2Str(&ci), "tblId(5) clustId(1) uknown(9) index(4294967295)");
    VClusterInfo vc = {3, 0, 4096, 264};
    EXPECT_STREQ(genShmVClusterInfo2Str(&vc), "vclustId(3) size(4096) offset(264)");
}

TEST(GenShmText, HeadPrintForms) {
    GenShmUId2Head u;
    memset(&u, 0, sizeof u);
    u.mTblId = 0xFFFFFFFF;
    u.mMinEleIndex = -1;
    u.mArrayOffset = 168;
    // The value 2 is printed as uFalse: being non-zero is not enough to count as uTrue.
    u.mNeedRebuild = (Boolean)2;
    // Given a null buffer, the function supplies the storage of the result itself; given one, as
    // below, it writes there and returns it.
    EXPECT_STREQ(GenShmUId2Head2Str(&u, nullptr),
                 "TblID[4294967295] ClustID[0] MaxEleNum[0] MinEleIndex[-1] MaxEleIndex[0] "
                 "HoldNum[0] LastEle[0] ArrayOffset[168] ObjSize[0] EntrySize[0] "
                 "NeedRebuild[uFalse]");
    GenShmHash2Head h;
    memset(&h, 0, sizeof h);
    h.mTblId = 7;
    h.mMethodChoice = genKeyMethodChoiceDefOver16Byte;
    h.mBucketOffset = 184;
    h.mLastUsedKey = 0xFFFFFFFF;
    h.mNeedRebuild = uTrue;
    char buf[512];
    EXPECT_EQ(GenShmHash2Head2Str(&h, buf), buf);
    EXPECT_STREQ(buf,
                 "TblID[7] ClustID[0] MaxEleNum[0] KeyLen[0] MethodChoice[3] BucketOffest[184] "
                 "MaxBucketNum[0] MaxEntPerBucket[0] HoldNum[0] LastUsedKey[4294967295] "
                 "EntryOffset[0] ObjSize[0] EntrySize[0] NeedRebuild[uTrue]");
}

TEST(GenShmPrint, RebuildRecordPrints) {
    GenShmChgInfoRbldVC vc;
    memset(&vc, 0, sizeof vc);
    vc.mTblId = 3;
    vc.mVClusterId = 1;
    std::vector<char> buf(64000);

    errClear();
    // The result is the number of characters written without the closing NUL, or 0 on failure. The
    // last argument is the nesting level, worth 5 blanks each: at level 0 the title has none and
    // the fields have 5.
    xui32 n = vc.mPrint(buf.data(), (xui32)buf.size(), 0);
    EXPECT_STREQ(buf.data(), "<GenShmChgInfoRbldVC::mPrint>\n"
                             "     mTblId = 0x3(3)\n"
                             "     mVClusterId = 0x1(1)\n"
                             "     mChgdNum = 0x0(0)\n");
    EXPECT_EQ(n, strlen(buf.data()));

    vc.mChgdNum = 3;
    for (int i = 0; i < 3; ++i)
        vc.mChgdInfo[i] = {i * 10, GenShmChgRbldDel};
    n = vc.mPrint(buf.data(), (xui32)buf.size(), 0);
    ASSERT_GT(n, 0u);
    EXPECT_NE(std::string(buf.data())
                  .find("     mChgdInfo Index =    2\n"
                        "     <GenShmChgdValRbld::mPrint>\n"
                        "          mIdx = 0x14(20)\n"
                        "          mTag = 0x1(1)\n"),
              std::string::npos);

    // Cut inside the third element: the first stop text, with the length left.
    std::string full(buf.data());
    size_t third = full.find("     <GenShmChgdValRbld::mPrint>", full.find("Index =    2"));
    ASSERT_NE(third, std::string::npos);
    // The element's title line takes 33 characters, so of 40 only 7 remain, too few for the mIdx
    // line. The element is handed the rest of the buffer, len - third = 40, and reports that
    // number instead of the full length.
    xui32 len = (xui32)third + 40;
    errClear();
    EXPECT_EQ(vc.mPrint(buf.data(), len, 0), 0u);
    EXPECT_EQ(errText(), "<mPrint> Exceed buffLen(" + std::to_string(len - third) + ") at mIdx");

    // A count from memory beyond the array prints at most the array.
    vc.mChgdNum = 100000;
    EXPECT_GT(vc.mPrint(buf.data(), (xui32)buf.size(), 0), 0u);

    EXPECT_EQ(vc.mPrint(nullptr, 10, 0), 0u);
    EXPECT_EQ(errText(), "<GenShmChgInfoRbldVC::mPrint> buff is NULL");

    // A buffer too small for the head line is refused, not overrun.
    errClear();
    char tiny[8];
    EXPECT_EQ(vc.mPrint(tiny, sizeof tiny, 0), 0u);
    EXPECT_EQ(errText(), "<mPrint> Exceed buffLen(8) at mTblId");
}

TEST(GenShmPrint, BaseObj) {
    GenBaseObj o;
    memset(&o, 0, sizeof o);
    o.baseInt = -1;
    o.priority = 5;
    char buf[256];
    errClear();
    ASSERT_GT(o.mPrint(buf, sizeof buf, 1), 0u);
    // Stops before the pointer's value and resumes at the next field, which leaves the printed
    // form of the pointer open.
    EXPECT_NE(std::string(buf).find("     <GenBaseObj::mPrint>\n          basePtr = "),
              std::string::npos);
    EXPECT_NE(std::string(buf).find("          baseInt = 0xFFFFFFFF(-1)\n"
                                    "          priority = 0x5(5)\n"),
              std::string::npos);
    // 60 characters hold the 26 of the title line and the pointer line, but not baseInt as well.
    // Called directly, the object reports the whole length it was given.
    EXPECT_EQ(o.mPrint(buf, 60, 1), 0u);
    EXPECT_EQ(errText(), "<mPrint> Exceed buffLen(60) at baseInt");
}
