// A test's IPC segment: formatted as the host's IPC manager would (the
// segment key comes from the loaded configuration) and populated record by
// record, so routing and destination checks can be driven without a
// manager or relays writing it. Removed when the helper goes.
#ifndef VORM_IPCTESTSEG_H
#define VORM_IPCTESTSEG_H

#include "IpcShm.h"

#include <cstring>
#include <memory>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace ipctest {

class IpcTestSeg {
  public:
    explicit IpcTestSeg(xHostID myHost)
        : mView(new IpcShm(nullptr, IpcEntityChoice_IPCSM, myHost)) {}
    ~IpcTestSeg() {
        const key_t key = (key_t)mView->mKey;
        mView.reset();
        const int id = shmget(key, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
    bool ok() const { return mView->mIsValid == uTrue && mView->mAllOpenOK == uTrue; }
    IpcShm& view() { return *mView; }

    void host(xHostID id, EnumIpcHostState st) {
        IpcHostInfo h;
        memset(static_cast<void*>(&h), 0, sizeof h);
        h.mHostID = id;
        h.mState = st;
        mView->mShmHostInfoArray->mISet(&h, id, nullptr, uTrue);
    }
    // A relay channel of this host, active, with its link to each listed
    // peer host active and connected.
    void relay(xui32 ch, EnumIpcBlkState st, std::initializer_list<xHostID> peers) {
        std::unique_ptr<IpcRdmInfo> r(new IpcRdmInfo);
        memset(static_cast<void*>(r.get()), 0, sizeof *r);
        r->mChID = (xui8)ch;
        r->mState = st;
        for (xHostID p : peers) {
            r->mPeerHostRdmBlkState[p] = IpcBlkState_ACTIVE;
            r->mPeerHostRdmConnState[p] = IpcConnState_CONNECTED;
        }
        mView->mShmRdmInfoArray->mISet(r.get(), ch, nullptr, uTrue);
    }
    // A block instance on this host (host == own host) or another one, in
    // state st, connected on each listed channel.
    void localBlock(xui8 blk, xui8 inst, EnumIpcBlkState st, std::initializer_list<xui32> chans) {
        IpcLBlkInfo r;
        memset(static_cast<void*>(&r), 0, sizeof r);
        r.mPhID.u.mHostID = mView->mMyHostID;
        r.mPhID.u.mBlkID = blk;
        r.mPhID.u.mInstID = inst;
        r.mState = st;
        for (xui32 c : chans)
            r.mRdmChState[c] = IpcConnState_CONNECTED;
        IpcLBlkInfoKey k;
        k.mBlkID = blk;
        k.mInstID = inst;
        IpcLBlkInfo* old = nullptr;
        if (mView->mShmLBlkInfoHash->mLookup(&k, sizeof k, &old))
            *old = r;
        else
            mView->mShmLBlkInfoHash->mInsert(&k, sizeof k, &r);
    }
    void remoteBlock(xHostID host, xui8 blk, xui8 inst, EnumIpcBlkState st,
                     std::initializer_list<xui32> chans) {
        IpcGBlkInfo r;
        memset(static_cast<void*>(&r), 0, sizeof r);
        r.mPhID.u.mHostID = host;
        r.mPhID.u.mBlkID = blk;
        r.mPhID.u.mInstID = inst;
        r.mState = st;
        for (xui32 c : chans)
            r.mRdmChState[c] = IpcConnState_CONNECTED;
        const xui32 k = ipcShmGBlkKey(r.mPhID);
        IpcGBlkInfo* old = nullptr;
        if (mView->mShmGBlkInfoHash->mLookup(&k, sizeof k, &old))
            *old = r;
        else
            mView->mShmGBlkInfoHash->mInsert(&k, sizeof k, &r);
    }

  private:
    std::unique_ptr<IpcShm> mView;
};

} // namespace ipctest

#endif
