// In-place, locked updates of a block-status record (see ScfgBlkSts.h).
#include "ScfgBlkSts.h"

#include "CfgSHMMng.h"
#include "GenType.h"

#include <cerrno>
#include <cstring>

namespace {

// The list's lock as the array family takes it: the head's mutex when that
// is marked as the lock, else semaphore 0 of the set the head names.
Boolean lockList(BlkStsList* l) {
    if (l->mMutex.mIsValid) {
        if (!l->mMutex.mLock()) {
            genErrSet("mMutex.mLock() Fail. err(%s)", strerror(errno));
            return uFalse;
        }
        return uTrue;
    }
    if (l->mSem.mLock(l->mSem.mId) < 0) {
        genErrSet("mSem.mLock(%d) Fail. err(%s)", l->mSem.mId, strerror(errno));
        return uFalse;
    }
    return uTrue;
}

Boolean unlockList(BlkStsList* l) {
    if (l->mMutex.mIsValid) {
        if (!l->mMutex.mUnlock()) {
            genErrSet("mMutex.mUnlock() Fail. err(%s)", strerror(errno));
            return uFalse;
        }
        return uTrue;
    }
    if (l->mSem.mUnlock(l->mSem.mId) < 0) {
        genErrSet("mSem.mUnlock(%d) Fail. err(%s)", l->mSem.mId, strerror(errno));
        return uFalse;
    }
    return uTrue;
}

} // namespace

ScfgRtn scfgBlkStsUpdateLocked(IpcID ipcID, ScfgBlkStsEditFn edit, void* arg) {
    BlkStsList* l = gShmMng.mBSList;
    if (!gShmMng.mIsOpen() || l == nullptr || edit == nullptr)
        return scfgRtnNotExist;
    if (!lockList(l))
        return scfgRtnFail;
    // The bound is read under the lock: a supervisor's store cannot move it
    // while we look.
    xui32 end = l->mMaxEleId;
    if (end > l->mMaxEleNum)
        end = l->mMaxEleNum;
    if (end > SCFG_MAX_BLKSTS)
        end = SCFG_MAX_BLKSTS;
    ScfgRtn rtn = scfgRtnNotExist;
    for (xui32 k = 0; k < end; ++k) {
        BlkStsListEle* e = l->mEle(k);
        if (!e->mIsUsed || e->mObj.mIpcID.ipcid_i != ipcID.ipcid_i)
            continue;
        rtn = edit(&e->mObj, arg);
        break;
    }
    if (!unlockList(l))
        return scfgRtnFail;
    return rtn;
}
