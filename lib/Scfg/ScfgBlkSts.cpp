// In-place, locked updates of a block-status record (see ScfgBlkSts.h).
#include "ScfgBlkSts.h"

#include "CfgSHMMng.h"
#include "GenType.h"

ScfgRtn scfgBlkStsUpdateLocked(IpcID ipcID, ScfgBlkStsEditFn edit, void* arg) {
    BlkStsList* l = gShmMng.mBSList;
    if (!gShmMng.mIsOpen() || l == nullptr || edit == nullptr)
        return scfgRtnNotExist;
    if (!l->mLock())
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
        if (e == nullptr || !e->mIsUsed || e->mObj.mIpcID.ipcid_i != ipcID.ipcid_i)
            continue;
        rtn = edit(&e->mObj, arg);
        break;
    }
    if (!l->mUnlock())
        return scfgRtnFail;
    return rtn;
}
