// The two-level shared hash used by several processes and threads at once:
// a child process that attaches the segment at its own address, lock-free
// readers beside a writer, the semaphore lock, and which process destroys
// the shared lock.
#include "GenShmHash2.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string err() {
    return errorData.string;
}

const xui32 kVc = 5;
const xi32 kTblId = 0x55;
const int kStable = 400;

// Identities of 20 to 40 characters; the record carries the key as its VDN
// so that a reader can tell a record that belongs to another key.
std::string ident(const char* kind, int i) {
    char b[64];
    snprintf(b, sizeof(b), "sip:%s-%d@%.*s", kind, i, 8 + i % 20, "example.org.domain.test.x");
    return b;
}

SldWcData recFor(const std::string& key) {
    SldWcData d;
    memset(&d, 0, sizeof(d));
    d.mAddr.mVC = kVc;
    d.mAddr.mInst = (xui8)key.size();
    memcpy(d.mVdn, key.data(), key.size());
    return d;
}

bool insertKey(SldUidWcHash* t, const std::string& k) {
    SldWcData d = recFor(k);
    return t->mInsert(kVc, (void*)k.data(), (xui32)k.size(), &d, nullptr, nullptr) != nullptr;
}

bool deleteKey(SldUidWcHash* t, const std::string& k) {
    return t->mDelete(kVc, (void*)k.data(), (xui32)k.size(), nullptr) == uTrue;
}

// 1: found with its own record; 0: not found; -1: found with a foreign record.
int lookupKey(SldUidWcHash* t, const std::string& k) {
    SldWcData* d = nullptr;
    if (!t->mLookup(kVc, (void*)k.data(), (xui32)k.size(), &d, nullptr, nullptr, uFalse))
        return 0;
    return memcmp(d->mVdn, k.data(), k.size()) == 0 && d->mVdn[k.size()] == 0 &&
                   d->mAddr.mInst == (xui8)k.size()
               ? 1
               : -1;
}

// A stable key must be found; a look-up that runs while its chain changes
// may miss it once, never twice in a row.
int lookupStable(SldUidWcHash* t, const std::string& k) {
    int r = lookupKey(t, k);
    return r == 0 ? lookupKey(t, k) : r;
}

xsize_t tableSize() {
    return SldUidWcHash::mGetRequiredSize(1, 128, 5000, 4);
}

void layOut(SldUidWcHash* t) {
    xui32 vc = kVc;
    ASSERT_EQ(t->mInit(tableSize(), 128, genKeyMethodChoiceUnDetermined, 5000, 4, nullptr, nullptr,
                       nullptr, kTblId, 1, &vc, nullptr, uTrue),
              uTrue)
        << err();
    for (int i = 0; i < kStable; ++i)
        ASSERT_TRUE(insertKey(t, ident("stable", i))) << err();
}

// Control words at the start of the test segment, the table after them.
struct Ctl {
    std::atomic<xui32> childReady;
    std::atomic<xui32> done;
};
const xsize_t kTblAt = 64;

} // namespace

TEST(GenShmHash2Share, ChildProcessAttachesAndReadsWhileParentWrites) {
    const xsize_t segSize = kTblAt + tableSize();
    const int id = shmget(IPC_PRIVATE, segSize, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    xc8* base = static_cast<xc8*>(shmat(id, nullptr, 0));
    ASSERT_NE(base, (xc8*)-1);
    Ctl* ctl = new (base) Ctl();
    // The owner destroys the region's lock with its table object, before it
    // detaches and removes the segment.
    std::unique_ptr<SldUidWcHash> owner(new SldUidWcHash(base + kTblAt, 0));
    SldUidWcHash& tbl = *owner;
    layOut(&tbl);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A second mapping at another address: only offsets are followed.
        xc8* mine = static_cast<xc8*>(shmat(id, nullptr, 0));
        if (mine == (xc8*)-1 || mine == base)
            _exit(10);
        Ctl* c = reinterpret_cast<Ctl*>(mine);
        SldUidWcHash att(mine + kTblAt, 0);
        if (!att.mChgNtfyUser(kTblId, nullptr, nullptr, 0xffff, nullptr))
            _exit(11);
        if (att.mShmVC[0]->mShmStart != mine + kTblAt + 264)
            _exit(12);
        c->childReady.store(1);
        long rounds = 0;
        while (c->done.load() == 0 || rounds == 0) {
            for (int i = 0; i < kStable; ++i)
                if (lookupStable(&att, ident("stable", i)) != 1)
                    _exit(13);
            for (int i = 0; i < 200; ++i)
                if (lookupKey(&att, ident("churn", (int)(rounds * 7 + i) % 15000)) < 0)
                    _exit(14);
            ++rounds;
        }
        if (lookupKey(&att, "sip:final@example.org") != 1)
            _exit(15);
        if (att.mGetHoldEleNum(kVc) != (xui32)kStable + 1)
            _exit(16);
        shmdt(mine);
        _exit(0);
    }

    while (ctl->childReady.load() == 0)
        usleep(1000);
    const int kLive = 60;
    for (int i = 0; i < 15000; ++i) {
        ASSERT_TRUE(insertKey(&tbl, ident("churn", i))) << i << " " << err();
        if (i >= kLive) {
            ASSERT_TRUE(deleteKey(&tbl, ident("churn", i - kLive))) << err();
        }
    }
    for (int i = 15000 - kLive; i < 15000; ++i)
        ASSERT_TRUE(deleteKey(&tbl, ident("churn", i)));
    ASSERT_TRUE(insertKey(&tbl, "sip:final@example.org"));
    ctl->done.store(1);

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    owner.reset();
    shmdt(base);
    shmctl(id, IPC_RMID, nullptr);
}

// One writer thread inserts and deletes its own keys while a reader thread,
// with its own table object, looks up keys that stay. Run under
// ThreadSanitizer this checks the publication order; without it, that the
// reader never sees a foreign or half-made record and never loses a stable
// key.
TEST(GenShmHash2Share, LockFreeReaderBesideWriter) {
    std::vector<xui64> mem(tableSize() / 8 + 1, 0);
    xc8* base = reinterpret_cast<xc8*>(mem.data());
    SldUidWcHash writer(base, 0);
    layOut(&writer);
    SldUidWcHash reader(base, 0);
    ASSERT_EQ(reader.mChgNtfyUser(kTblId, nullptr, nullptr, 0xffff, nullptr), uTrue);

    std::atomic<bool> stop(false);
    std::atomic<int> bad(0), churnSeen(0), rounds(0);
    std::thread rd([&] {
        int n = 0;
        while (!stop.load() || n == 0) {
            rounds.store(n);
            for (int i = 0; i < kStable; ++i)
                if (lookupStable(&reader, ident("stable", i)) != 1)
                    ++bad;
            for (int i = 0; i < 100; ++i) {
                const int r = lookupKey(&reader, ident("churn", (n * 13 + i) % 15000));
                if (r < 0)
                    ++bad;
                churnSeen += r;
            }
            ++n;
        }
    });
    while (rounds.load() == 0)
        std::this_thread::yield();
    const int kLive = 40;
    for (int i = 0; i < 15000; ++i) {
        ASSERT_TRUE(insertKey(&writer, ident("churn", i))) << err();
        if (i >= kLive) {
            ASSERT_TRUE(deleteKey(&writer, ident("churn", i - kLive))) << err();
        }
    }
    const int roundsWhileWriting = rounds.load();
    stop.store(true);
    rd.join();
    EXPECT_GE(roundsWhileWriting, 2);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(writer.mGetHoldEleNum(kVc), (xui32)(kStable + kLive));
    for (int i = 0; i < kStable; ++i)
        EXPECT_EQ(lookupKey(&reader, ident("stable", i)), 1);
    for (int i = 15000 - kLive; i < 15000; ++i)
        EXPECT_EQ(lookupKey(&reader, ident("churn", i)), 1);
}

// A region laid out with a semaphore key is locked by that set, in the
// creator and in a process that attaches with key 0 alike.
TEST(GenShmHash2Share, SemaphoreLockWhenTheMutexIsNotValid) {
    const key_t key = 0x2323;
    const xsize_t size = SldWhiteHash::mGetRequiredSize(1, 46, 10, 2);
    std::vector<xui64> mem(size / 8 + 1, 0);
    xc8* base = reinterpret_cast<xc8*>(mem.data());
    xui32 vc = 1;
    {
        // The set is opened, never created, by the table.
        SldWhiteHash none(base, key);
        EXPECT_EQ(none.mInit(size, 46, genKeyMethodChoiceUnDetermined, 10, 2, nullptr, nullptr,
                             nullptr, -1, 1, &vc, nullptr, uTrue),
                  uFalse);
        EXPECT_EQ(err(), "mSem->mOpen(0x2323) Fail. err(No such file or directory)");
        none.mSetShmOwner(uFalse);
    }
    const int sid = semget(key, 3, IPC_CREAT | 0600);
    ASSERT_GE(sid, 0);
    unsigned short init[3] = {1, 1000, 0};
    ASSERT_EQ(semctl(sid, 0, SETALL, init), 0);

    SldWhiteHash creator(base, key);
    ASSERT_EQ(creator.mInit(size, 46, genKeyMethodChoiceUnDetermined, 10, 2, nullptr, nullptr,
                            nullptr, -1, 1, &vc, nullptr, uTrue),
              uTrue)
        << err();
    GenShmHash2Head* h = creator.mShmVC[0]->mHead;
    EXPECT_EQ(h->mSem.mIsValid, uTrue);
    EXPECT_EQ(h->mSem.mKey, key);
    EXPECT_EQ(h->mSem.mId, sid);
    EXPECT_EQ(h->mMutex.mIsValid, uFalse);
    EXPECT_EQ(semctl(sid, 1, GETVAL), 999); // the creator's registration

    SldWhiteHash att(base, 0);
    ASSERT_EQ(att.mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr), uTrue);
    ASSERT_EQ(att.mMutexLock(1), uTrue);
    EXPECT_EQ(semctl(sid, 0, GETVAL), 0);
    ASSERT_EQ(att.mMutexUnlock(1), uTrue);
    EXPECT_EQ(semctl(sid, 0, GETVAL), 1);
    xc8 one = 'y';
    ASSERT_NE(att.mInsert(1, (void*)"10.1.1.1", 8, &one, nullptr, nullptr), nullptr) << err();
    EXPECT_EQ(creator.mLookup(1, (void*)"10.1.1.1", 8, nullptr, nullptr, nullptr, uTrue), uTrue);
    EXPECT_EQ(semctl(sid, 0, GETVAL), 1);

    // A region with neither lock set up refuses every writer.
    h->mSem.mIsValid = uFalse;
    errorData.string[0] = 0;
    EXPECT_EQ(att.mInsert(1, (void*)"10.1.1.2", 8, &one, nullptr, nullptr), nullptr);
    EXPECT_EQ(err(), "mHead->mSem.mLock(" + std::to_string(sid) + ") Fail. err(Invalid argument)");
    h->mSem.mIsValid = uTrue;
    semctl(sid, 0, IPC_RMID);
}

// Only the owner of the segment destroys a region's mutex; a process that
// attached leaves the lock that others still use as it was.
TEST(GenShmHash2Share, OnlyTheOwnerDestroysTheSharedMutex) {
    const xsize_t size = SldWhiteHash::mGetRequiredSize(1, 46, 10, 2);
    std::vector<xui64> mem(size / 8 + 1, 0);
    xc8* base = reinterpret_cast<xc8*>(mem.data());
    xui32 vc = 1;
    auto* creator = new SldWhiteHash(base, 0);
    ASSERT_EQ(creator->mInit(size, 46, genKeyMethodChoiceUnDetermined, 10, 2, nullptr, nullptr,
                             nullptr, -1, 1, &vc, nullptr, uTrue),
              uTrue);
    xc8* mutexBytes = base + 264 + 56;
    std::vector<xc8> before(mutexBytes, mutexBytes + 48);

    auto* att = new SldWhiteHash(base, 0);
    ASSERT_EQ(att->mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr), uTrue);
    delete att;
    EXPECT_EQ(std::vector<xc8>(mutexBytes, mutexBytes + 48), before);
    ASSERT_EQ(creator->mMutexLock(1), uTrue);
    ASSERT_EQ(creator->mMutexUnlock(1), uTrue);

    // A process that reuses an existing segment as its owner (it removes the
    // segment) destroys the lock with its table object.
    auto* reuser = new SldWhiteHash(base, 0);
    ASSERT_EQ(reuser->mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr), uTrue);
    reuser->mSetShmOwner(uTrue);
    delete reuser;
    EXPECT_NE(std::vector<xc8>(mutexBytes, mutexBytes + 48), before);
    creator->mSetShmOwner(uFalse);
    delete creator;
}
