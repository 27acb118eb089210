// The identities the hub's data-house segment holds, read in the test's own
// process, for a scenario that must act while a load fills the tables: a
// load of a hundred thousand rows takes a second or two, and vorm-dh, a
// process started for each look, took about as long on a busy machine (the
// hub loads under its real-time policy). Attached read only and read
// without a lock, as vorm-dh reads it, through the system's own layout:
// only for targets that link the data house (SldTestSupport).
#ifndef VORM_E2EDH_H
#define VORM_E2EDH_H

#include "DhEntity.h"
#include "GenShmHash2.h"

#include <memory>
#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace e2e {

class UidHeldWatch {
  public:
    explicit UidHeldWatch(unsigned long key) : mKey(key) {}
    ~UidHeldWatch() { detach(); }
    UidHeldWatch(const UidHeldWatch&) = delete;
    UidHeldWatch& operator=(const UidHeldWatch&) = delete;

    // The identities held; -1 while no published segment of the key can be
    // read (the hub has not made it yet).
    long held() {
        if (mHold == nullptr && !attach())
            return -1;
        return (long)__atomic_load_n(mHold, __ATOMIC_ACQUIRE);
    }

  private:
    bool attach() {
        detach();
        const int id = shmget((key_t)mKey, 0, 0);
        shmid_ds ds;
        if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 ||
            ds.shm_segsz < sizeof(UShmHead) + DH_OFF_TABLES)
            return false;
        void* p = shmat(id, nullptr, SHM_RDONLY);
        if (p == (void*)-1)
            return false;
        mAt = p;
        UShmHead* uh = static_cast<UShmHead*>(p);
        xc8* data = static_cast<xc8*>(p) + sizeof(UShmHead);
        DhShmHead* h = reinterpret_cast<DhShmHead*>(data);
        DhShmLayout lay;
        if (__atomic_load_n(&h->mTotShmSize, __ATOMIC_ACQUIRE) == 0 ||
            (DhEntity::sCheckSeg(uh, h, ds.shm_segsz, uTrue, &lay) != uTrue &&
             DhEntity::sCheckSeg(uh, h, ds.shm_segsz, uFalse, &lay) != uTrue))
            return false;
        xc8* at = data + lay.mOffset[dhTblUid];
        GenTableInfo* th = reinterpret_cast<GenTableInfo*>(at);
        if (__atomic_load_n(&th->mIsComplete, __ATOMIC_ACQUIRE) != uTrue ||
            DhEntity::sTblHeadFits(th, lay.mRegSize[dhTblUid]) != uTrue)
            return false;
        mTbl.reset(new SldUidHash(at, 0));
        if (!mTbl->mChgNtfyUser(-1, nullptr, nullptr, 0xffff, nullptr) ||
            mTbl->mShmVC[0] == nullptr)
            return false;
        mHold = &mTbl->mShmVC[0]->mHead->mHoldNum;
        return true;
    }

    void detach() {
        mHold = nullptr;
        mTbl.reset();
        if (mAt != nullptr)
            shmdt(mAt);
        mAt = nullptr;
    }

    unsigned long mKey;
    void* mAt = nullptr;
    std::unique_ptr<SldUidHash> mTbl;
    const xui32* mHold = nullptr;
};

// The calling thread put above the hub's real-time priority, where the
// process may set one (else the error number): a watch at the normal
// policy went without a turn for the whole of a load on a busy machine.
inline int aboveTheHub() {
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
}

} // namespace e2e

#endif
