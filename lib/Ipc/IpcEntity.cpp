// The IPC entity: construction and set-up of its links, destruction, the
// readiness bookkeeping, filing and look-ups of its connections, sends on
// a named connection or the loop connection, and connection requests.
#include "IpcEntity.h"
#include "IpcCfg.h"
#include "IpcConnPriv.h"
#include "IpcInternal.h"
#include "IpcLog.h"
#include "IpcUtil.h"

#include "ScfgQuery.h"

#include <cstdio>
#include <cstring>

namespace {

// The user pointer of a TCP connection is its IpcConn record, as set in mRequestConnection.
// Without it the event cannot be tied to a link, so it is logged and dropped.
void ipcOutBuffGrowNotify(BkCTCPEntity*, BkCTCPConn* tconn, int oldSize) {
    void* up = nullptr;
    if (tconn == nullptr || bkCTCPConnGetUserPtr(tconn, &up) != bkRtn_SUCCESS || up == nullptr) {
        IPCAPPLOG(LOG_CRIT, "Invalid Event] OutBuff Grow");
        return;
    }
    IpcConn* conn = static_cast<IpcConn*>(up);
    GenPool* pool = nullptr;
    // Read after the growth, so the queue size is the new one; 0 is printed if no queue is found.
    bkCTCPConnGetOutgoingQ(tconn, &pool);
    IPCAPPLOG(LOG_CRIT, " %s Grow (%d) => (%d)", conn->mPrintInfo(), oldSize,
              pool != nullptr ? (int)pool->mQueueSize : 0);
}

// The container is passed in: its capacity is the new one.
void rdmGrow(void* arr, int old) {
    IPCAPPLOG(LOG_CRIT, "mRdmConnArray grow (%d)->(%d)", old,
              (int)static_cast<IpcConnPtrArray*>(arr)->mMaxEleNum);
}
// The cast differs from its two neighbours because mConnArray holds the records themselves, while
// the other two arrays hold pointers to them. Each function must stay paired with the array type
// it is registered for.
void connGrow(void* arr, int old) {
    IPCAPPLOG(LOG_CRIT, "mConnArray grow (%d)->(%d)", old,
              (int)static_cast<IpcConnArray*>(arr)->mMaxEleNum);
}
void appGrow(void* arr, int old) {
    IPCAPPLOG(LOG_CRIT, "mAppConnArray grow (%d)->(%d)", old,
              (int)static_cast<IpcConnPtrArray*>(arr)->mMaxEleNum);
}

} // namespace

// Every failing step returns early and leaves mIsValid false, so whoever creates an entity must
// test that flag. The order matters: configuration, own address, peers' block ids, timers, TCP,
// arrays, message handler, shared memory and then the links, each building on what came before.
IpcEntity::IpcEntity(BkWorld* world, xc8* blkName, xInstID instID, IpcMsgHandler* msgHandler,
                     void* userPtr, EnumIpcEntityChoice choice, Boolean initSvConnLater,
                     xui32 connQLen, xui32 interConnNum, xui32 intraConnNum, xui32 oprcvNum,
                     xui32 loopConnQLen, xui32 outBuffSize) {
    // Gives all pointers and timer ids the null or 0 by which the destructor knows what was never
    // set up. It also wipes whatever member constructors did, so no member may be added that needs
    // its own constructor's work.
    memset(static_cast<void*>(this), 0, sizeof *this);
    mWorld = world;
    mLoopConnQLen = loopConnQLen;
    mOpRcvNum = oprcvNum;
    mIsValid = uFalse;
    mIsComplete = uFalse;
    IPCAPPLOG(LOG_CRIT, "<%s> One polling receive number[%d]", "IpcEntity", (int)oprcvNum);
    mUserPtr = userPtr;
    mMyPhID.value = IPC_ADDR_DEFAULT;
    if (blkName == nullptr) {
        IPCAPPLOG(LOG_MAJ, "Invalid NULL blkName for IpcEntity::IpcEntity()");
        return;
    }
    mChoice = choice;
    mMyBState = IpcBlkState_INIT;
    snprintf(mMyBlkName, sizeof mMyBlkName, "%s", blkName);

    IpcConfigBase* cfg = ipcUtilConfig();
    if (cfg == nullptr || !cfg->Open()) {
        IPCLOG(LOG_MIN, "<IpcEntity::IpcEntity> config.Open() fail");
        return;
    }
    // Only now is the configuration open: read earlier, a set key would be
    // missed and the default taken.
    bool defaultKey = false;
    mAccessKeyLen = ipcAccessKey(mAccessKey, &defaultKey);
    if (defaultKey)
        IPCAPPLOG(LOG_CRIT,
                  "<IpcEntity::IpcEntity> %s is not set: the public default access key is in use; "
                  "set it on every host",
                  IPC_ACCESS_KEY_PARAM);
    mAnswerProof = ipcAccessAnswerProofOn() ? uTrue : uFalse;
    mPeerAddrCheck = ipcAccessPeerAddrCheckOn() ? uTrue : uFalse;
    if (!mPeerAddrCheck)
        IPCAPPLOG(LOG_WARN,
                  "<IpcEntity::IpcEntity> %s is 0: a peer's socket address is not compared with "
                  "the IPC address of the host it claims",
                  IPC_PEER_ADDR_CHECK_PARAM);
    IpcID myID;
    // The id is handed to the configuration to be filled, so it starts from a known zero.
    myID.ipcid_i = 0;
    if (!cfg->GetMyIpcID(blkName, instID, &myID)) {
        IPCLOG(LOG_MIN, "<IpcEntity::IpcEntity> xCO_GetMyIpcID(%s,%d) Fail", blkName, (int)instID);
        return;
    }
    mMyPhID.u.mInstID = instID;
    mMyPhID.u.mBlkID = myID.ipcid_s.mBlkID;
    mMyPhID.u.mHostID = myID.ipcid_s.mHostID;
    mMyPhID.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    mMyPhID.u.mChoice = IpcAddrChoice_Physical;
    xc8 hname[64] = {0};
    if (!cfg->HostID2Name(myID, hname)) {
        IPCLOG(LOG_MIN, "<IpcEntity::IpcEntity> xCO_HostID2Name(%s) Fail.", blkName);
        return;
    }
    // A name longer than mMyHostName is cut here. It therefore serves for display, while look-ups
    // go by the host id.
    memcpy(mMyHostName, hname, sizeof mMyHostName - 1);
    mMyHostName[sizeof mMyHostName - 1] = 0;
    // This is the port both the loopback server and the remote server listen on, and the fallback
    // for the extra server.
    if (!cfg->GetBlkID2Port(mMyPhID.u.mBlkID, &mMyPort, instID)) {
        IPCLOG(LOG_MIN, "<IpcEntity::IpcEntity>xCO_GetBlkID2Port(0x%x,%d) Fail",
               (unsigned)mMyPhID.u.mBlkID, (int)instID);
        return;
    }
    if (!cfg->GetIpcIpMode(mMyPhID.u.mHostID, &mIpMode)) {
        IPCLOG(LOG_MIN, "<IpcEntity::IpcEntity> xCO_GetIpcIpMode(%s,%d) Fail", mMyHostName,
               (int)mMyPhID.u.mHostID);
        return;
    }
    IPCAPPLOG(LOG_CRIT, "<IpcEntity::IpcEntity> my host(%d,%s) blk(0x%x,%s) inst(%d)",
              (int)mMyPhID.u.mHostID, mMyHostName, (unsigned)mMyPhID.u.mBlkID, mMyBlkName,
              (int)instID);

    IpcID peer;
    // Only the block id is taken from the answer. The addresses of the local ICSM and ICRD are put
    // together later from this id, the own host id and an instance number.
    if (!cfg->GetMyIpcID("ICSM", 0, &peer)) {
        IPCLOG(LOG_MIN, "<IpcEntity::IpcEntity> xCO_GetMyIpcID(%s,%d) Fail", "ICSM", 0);
        return;
    }
    mBlkIdIPCSM = peer.ipcid_s.mBlkID;
    if (!cfg->GetMyIpcID("ICRD", 0, &peer)) {
        IPCLOG(LOG_MIN, "<IpcEntity::IpcEntity>xCO_GetMyIpcID(%s,%d) Fail", "ICRD", 0);
        return;
    }
    mBlkIdIPCRDM = peer.ipcid_s.mBlkID;
    mRdmCurrentIdx = 0;

    int maxRdm = 0;
    if (!cfg->GetInstMaxOfBlk("ICRD", &maxRdm)) {
        IPCLOG(LOG_MIN, "<ipcEntityReadMaxRDMNum> : get max instace num for %s. fail", "ICRD");
        IPCAPPLOG(LOG_MAJ, "ipcEntityReadMaxRDMNum() Fail");
        return;
    }
    // The limit has to hold before the value is narrowed to xui16 and before the loop below writes
    // one mRegRdmInfoOK entry per instance.
    if (maxRdm > IPC_MAX_RDM_CONN || maxRdm < 0) {
        IPCLOG(LOG_MIN, "<ipcEntityReadMaxRDMNum> Too big RDM maxNum(%d)/(%d)", maxRdm,
               IPC_MAX_RDM_CONN);
        IPCAPPLOG(LOG_MAJ, "ipcEntityReadMaxRDMNum() Fail");
        return;
    }
    mRdmConnMaxNum = (xui16)maxRdm;
    IPCAPPLOG(LOG_CRIT, "<ipcEntityReadMaxRDMNum> mRdmConnMaxNum: %d", maxRdm);
    for (int i = 0; i < maxRdm; i++)
        mRegRdmInfoOK[i] = uFalse;

    // Must come before the links are requested and before the statistics timer is set, which uses
    // this same 100 ms resolution.
    if (bkTTmInit(world, TTM_100Msec) != bkRtn_SUCCESS) {
        IPCAPPLOG(LOG_MAJ, "bkTTmInit(TTM_100Msec) Fail");
        return;
    }

    BkCTCPInitOpt copt;
    bkCTCPInitOptSetDefault(&copt);
    // The table has room for both kinds of connection and grows by the same step: 10 between hosts
    // and 20 within the host give 30 at first and steps of 30.
    copt.mMaxEleNum = interConnNum + intraConnNum;
    copt.mGrowNum = interConnNum + intraConnNum;
    // A length of 0 selects the default. Buffer and queue get the same length.
    copt.mBuffLen = connQLen != 0 ? connQLen : IPC_DEF_CONN_QLEN;
    copt.mQueueLen = copt.mBuffLen;
    copt.mHandleHead = ipcConnCTCPHandleHead;
    copt.mHeadLen = IPC_MSG_HEAD_LEN;
    copt.mPoolGrowNum = 0;
    // Without a given size this is 0x800000, which is 8388608 or 8 MiB.
    copt.mSockBuffLen = outBuffSize != 0 ? outBuffSize : 0x800000;
    copt.mOutBuffGorwNotifyFn = ipcOutBuffGrowNotify;
    IPCLOG(LOG_DEB0,
           "<IpcEntity> mChoice=%d, mBuffLen=%d, mQueueLen=%d, mSockBuffLen=%d, mPoolGrowNum=%d",
           (int)mChoice, (int)copt.mBuffLen, (int)copt.mQueueLen, (int)copt.mSockBuffLen,
           (int)copt.mPoolGrowNum);
    // The TCP layer has to exist before mInitAfterShm, which opens servers and requests
    // connections on it.
    if (bkCTCPInit(world, bkCTCPEntityHead, ipcConnCTCPHandleRead, ipcConnCTCPHandleEvent, this,
                   &copt, &mCTCPEntity) != bkRtn_SUCCESS ||
        mCTCPEntity == nullptr) {
        IPCAPPLOG(LOG_MAJ, "\tbkCTCPInit\tFail");
        return;
    }

    const bool relay = choice == IpcEntityChoice_IPCRDM;
    // An IPCRDM gets fixed, larger arrays because it also links to peers beyond the local
    // instances; another entity needs one place per local IPCRDM instance, so 4 instances give 4
    // places.
    const xui32 rdmCap = relay ? 253 : mRdmConnMaxNum;
    const xui32 appCap = relay ? 65535 : 256;
    mRdmConnArray =
        new (std::nothrow) IpcConnPtrArray(rdmCap, rdmCap, nullptr, this, rdmGrow, uFalse);
    if (mRdmConnArray == nullptr || !mRdmConnArray->mIsValid) {
        IPCAPPLOG(LOG_MAJ, "mRdmConnArray = new IpcConnPtrArray(%d,%d) Fail. err(%s)", (int)rdmCap,
                  (int)rdmCap, errorData.string);
        return;
    }
    // This array owns every connection record: servers, loop connection and requested links.
    // Members such as mLoopConn, and the two pointer arrays, keep addresses into it, so growth
    // must leave existing records where they are. Growing is normal: with 2 IPCRDM instances an
    // application entity already needs 6 records, namely two servers, the loop, the IPCSM link and
    // two IPCRDM links.
    mConnArray = new (std::nothrow) IpcConnArray(rdmCap, rdmCap, nullptr, this, connGrow, uFalse);
    if (mConnArray == nullptr || !mConnArray->mIsValid) {
        IPCAPPLOG(LOG_MAJ, "mConnArray = new IpcConnArray(%d,%d) Fail. err(%s)", (int)rdmCap,
                  (int)rdmCap, errorData.string);
        return;
    }
    mAppConnArray =
        new (std::nothrow) IpcConnPtrArray(appCap, appCap, nullptr, this, appGrow, uFalse);
    if (mAppConnArray == nullptr || !mAppConnArray->mIsValid) {
        IPCAPPLOG(LOG_MAJ, "mAppConnArray = new IpcConnPtrArray(%d,%d) Fail. err(%s)", (int)appCap,
                  (int)appCap, errorData.string);
        return;
    }
    mMsgHandlerArray = new (std::nothrow) IpcMsgHandlerArray(100, 100);
    if (mMsgHandlerArray == nullptr || !mMsgHandlerArray->mIsValid) {
        IPCAPPLOG(LOG_MAJ, "mMsgHandlerArray = new IpcMsgHandlerArray(100,100) Fail err(%s)",
                  errorData.string);
        return;
    }
    // Needs the handler array made just above. A handler that cannot be registered leaves the
    // entity invalid.
    if (!mRegisterMsgHandler(msgHandler)) {
        IPCAPPLOG(LOG_MAJ, "mRegisterMsgHandler() Fail");
        return;
    }
    mShm = new (std::nothrow) IpcShm(this);
    if (mShm == nullptr || !mShm->mIsValid) {
        IPCAPPLOG(LOG_MAJ, "mShm = new IpcShm() Fail");
        return;
    }
    // If the shared memories are not all open yet, no server or link is set up here, but the
    // entity still becomes valid. So mIsValid alone does not say that connections exist.
    if (mShm->mAllOpenOK && !mInitAfterShm(initSvConnLater)) {
        IPCLOG(LOG_MIN, "<IpcEntity::IpcEntity> mInitAfterShm() Fail");
        return;
    }
    if (choice == IpcEntityChoice_App) {
        BkTTmInfo ti;
        ti.mTimeMsec = IPC_STAT_REPORT_MSEC;
        ti.mRepeatNum = 0;
        ti.mUserPtr = this;
        ti.mTTmHandle = ipcInternalStatisticsReportCb;
        ti.mRes = TTM_100Msec;
        if (bkTTmSet(ti, &mStatReportTmrID) != bkRtn_SUCCESS) {
            // A missing statistics timer does not invalidate the entity. The id goes back to 0 so
            // that the destructor does not try to cancel a timer that was never set.
            mStatReportTmrID = 0;
            IPCLOG(LOG_MIN, "<ipcInternalStatisticsReportCb> skPTmSet(%d) Fail",
                   IPC_STAT_REPORT_MSEC);
        }
    }
    mOutBuffSize = outBuffSize;
    IPCLOG(LOG_DEB3, "<IpcEntity::IpcEntity> mLoopConnQLen[%d] mOutBuffSize[%d]",
           (int)mLoopConnQLen, (int)mOutBuffSize);
    // Set last, after all steps that can end the constructor early.
    mIsValid = uTrue;
}

// Also runs for an entity whose constructor stopped half-way, hence the tests for null and 0.
// Timers are cancelled so that no callback reaches a deleted entity, and the connection records
// are cleaned while the arrays and the TCP layer they refer to still exist.
IpcEntity::~IpcEntity() {
    delete mRefused;
    mRefused = nullptr;
    delete mRegAnswerGates;
    mRegAnswerGates = nullptr;
    delete mMsgHandlerArray;
    mMsgHandlerArray = nullptr;
    // Goes over all possible channels and not just mRdmConnMaxNum of them, so it does not depend
    // on how far the constructor came.
    for (int ch = 0; ch < IPC_MAX_RDM_CONN; ch++)
        for (xui32& id : mRdmRegTmrID[ch]) {
            if (id != 0)
                bkTTmCancel(id);
            id = 0;
        }
    if (mHostStateTmrID != 0)
        bkTTmCancel(mHostStateTmrID);
    mHostStateTmrID = 0;
    if (mConnArray != nullptr) {
        for (xui32 i = 0; i < mConnArray->mMaxEleNum; i++) {
            IpcConn* c = nullptr;
            // A record without an entity is not in use and has nothing to clean.
            if (mConnArray->mFind(i, &c) && c != nullptr && c->mEntity != nullptr)
                c->mConnClean();
        }
        delete mConnArray;
        mConnArray = nullptr;
    }
    // These members point to records inside mConnArray, which were deleted with it. They must be
    // cleared and never deleted on their own.
    mSmConn = mLoopConn = mLocalSvConn = mRemoteSvConn = mEtcSvConn = nullptr;
    delete mRdmConnArray;
    mRdmConnArray = nullptr;
    delete mAppConnArray;
    mAppConnArray = nullptr;
    delete mShm;
    mShm = nullptr;
    // Comes after the records are cleaned, since they hold pointers to connections that belong to
    // this TCP layer.
    if (mCTCPEntity != nullptr)
        bkCTCPDestroy(mCTCPEntity);
    mCTCPEntity = nullptr;
    if (mStatReportTmrID != 0)
        bkTTmCancel(mStatReportTmrID);
    mStatReportTmrID = 0;
}

// Binds the entity's key to the calculation, so that callers pass only the two addresses and the
// port. The key is read in the constructor once the configuration is open; before that it is all
// zero with length 0.
xui32 IpcEntity::mAccessValue(xui32 src, xui32 dest, xui16 port) const {
    return ipcAccessValue(mAccessKey, mAccessKeyLen, src, dest, port);
}

xui32 IpcEntity::mAnswerProofOf(xui32 accessID, xui32 nonce) const {
    return ipcAccessAnswerProof(mAccessKey, mAccessKeyLen, accessID, nonce);
}

// ---------------------------------------------------------------- set-up

Boolean IpcEntity::mInitAfterShm(Boolean initSvConnLater) {
    // What is set up depends on the entity. An application gets the loopback server, the loop
    // connection, the remote server and links to the IPCSM and the local IPCRDMs. An IPCRDM gets
    // the same without the loop connection, and an IPCSM the loopback server alone. With
    // initSvConnLater the servers and the loop connection are left out and only the outgoing links
    // are requested.
    if (!initSvConnLater) {
        if (!mInitLocalSvConn()) {
            IPCLOG(LOG_MAJ, "mInitLocalSvConn() Fail");
            return uFalse;
        }
        // An IPCSM stops here, before the code below would have it request a connection to itself.
        if (mChoice == IpcEntityChoice_IPCSM)
            return uTrue;
        if (mChoice == IpcEntityChoice_App) {
            if (!mInitLoopConn())
                return uFalse;
        } else {
            IPCLOG(LOG_DEB0, "for entity choice(%s) --> do not need loopBack conn",
                   ipcUtilEntityChoice2Str(mChoice));
        }
        if (!mInitRemoteSvConn()) {
            IPCLOG(LOG_MAJ, "mInitRemoteSvConn() Fail");
            return uFalse;
        }
    } else if (mChoice == IpcEntityChoice_IPCSM) {
        return uTrue;
    }
    if (!mInitConnWithIPCSM()) {
        IPCLOG(LOG_MAJ, "mInitConnWithIPCSM() Fail");
        return uFalse;
    }
    if (!mInitConnWithLocalIPCRDM()) {
        IPCLOG(LOG_MAJ, "mInitConnWithLocalIPCRDM() Fail");
        return uFalse;
    }
    return uTrue;
}

// Opens what initSvConnLater left out: the servers and, for an application, the loop connection.
// It requests no links to the IPCSM or the IPCRDMs. It keeps no note of an earlier run, so calling
// it twice would take new records and overwrite the pointers to the first ones.
Boolean IpcEntity::mInitSvConns() {
    if (mShm == nullptr || !mShm->mAllOpenOK) {
        IPCLOG(LOG_MIN, "<IpcEntity::mInitSvConns> shms are not All OK yet");
        return uFalse;
    }
    if (!mInitLocalSvConn() || (mChoice == IpcEntityChoice_App && !mInitLoopConn()))
        return uFalse;
    return mChoice == IpcEntityChoice_IPCSM ? uTrue : mInitRemoteSvConn();
}

namespace {

// A server record on host:port in mode; tag names the caller in its lines,
// newLine is its "new IpcConn()" line (with the record and its text).
IpcConn* initServer(IpcEntity* e, const char* tag, const char* newLine, BkIPvMode mode,
                    const xc8* host, xui16 port, xc8 pri) {
    // A blank record is stored first to obtain a slot and its index. From here on each failure has
    // to give the slot back with mReset, or it would stay taken.
    IpcConn blank;
    xui32 idx = 0;
    IpcConn* c = e->mConnArray->mSet(&blank, nullptr, &idx);
    if (c == nullptr) {
        IPCLOG(LOG_CRIT, "<%s> mConnArray->mSet fail", tag);
        return nullptr;
    }
    // The record is made ready before the server is opened, because the TCP layer receives it as
    // user pointer and its events refer to it.
    if (!c->mConnInit(e, e->mMyPhID, IpcConnChoice_TCP, IpcConnClass_Server, IpcConnWith_App,
                      uFalse, idx, port)) {
        IPCLOG(LOG_CRIT, "<%s> mConnArray->mInitConn fail", tag);
        e->mConnArray->mReset(idx);
        return nullptr;
    }
    IPCLOG(LOG_DEB3, newLine, (void*)c, c->mPrintInfo());
    // The host is null when ipcLoopbackHost has no address for the IP mode.
    if (host == nullptr) {
        IPCLOG(LOG_CRIT, "<%s> Unsupported IP version(%d)", tag, (int)mode);
        c->mConnClean();
        e->mConnArray->mReset(idx);
        return nullptr;
    }
    BkCTCPInitServerOpt opt;
    bkCTCPInitServerOptSetDefault(&opt);
    opt.mPri = pri;
    opt.mIsRetry = uFalse;
    opt.mIsSoftClose = uTrue;
    BkCTCPConn* tcp = nullptr;
    if (bkCTCPInitializeServer(e->mCTCPEntity, mode, const_cast<xc8*>(host), port, c, &opt, &tcp) !=
            bkRtn_SUCCESS ||
        tcp == nullptr) {
        IPCLOG(LOG_MIN, "<IpcEntity::%s> mTCPEntity->mInitializeServer(%s,%d) Fail", tag, host,
               (int)port);
        c->mConnClean();
        e->mConnArray->mReset(idx);
        return nullptr;
    }
    // Attached only after the server was opened, so a record with a null TCP pointer has no socket
    // behind it.
    c->uc.mTCP = tcp;
    IPCLOG(LOG_DEB0, "<IpcEntity::%s> mTCPEntity->mInitializeServer(%s,%d) OK", tag, host,
           (int)port);
    return c;
}

} // namespace

// Listens on the loopback address, which only processes on this host can reach. mRequestConnection
// takes its target for same-host peers from the same ipcLoopbackHost, so both sides must use the
// same IP mode to meet.
Boolean IpcEntity::mInitLocalSvConn() {
    mLocalSvConn =
        initServer(this, "mInitLocalSvConn",
                   "<IpcEntity::mInitLocalSvConn> mLocalSvConn = new IpcConn() (0x%p)[%s]", mIpMode,
                   ipcLoopbackHost(mIpMode), mMyPort, 0);
    return mLocalSvConn != nullptr ? uTrue : uFalse;
}

// Uses the same port as the loopback server but the host's configured address, and the IP mode
// that comes with this address instead of mIpMode.
Boolean IpcEntity::mInitRemoteSvConn() {
    // The host id itself, not the (possibly cut) host name, names the host.
    const xHostID hid = (xHostID)mMyPhID.u.mHostID;
    BkIPvMode mode = bkIPvModeAll;
    memset(mMyIpcAddr, 0, sizeof mMyIpcAddr);
    if (!ipcUtilConfig()->HostID2IpcAddr(hid, &mode, mMyIpcAddr, 64)) {
        IPCLOG(LOG_MIN, "<IpcEntity::mInitRemoteSvConn> HostID2IpcAddr(%u) Fail", (unsigned)hid);
        return uFalse;
    }
    mRemoteSvConn =
        initServer(this, "mInitRemoteSvConn",
                   "<IpcEntity::mInitRemoteSvConn> mRemoteSvConn = new IpcConn() (0x%p)[%s]", mode,
                   mMyIpcAddr, mMyPort, 0);
    return mRemoteSvConn != nullptr ? uTrue : uFalse;
}

// The loop connection is a record with no socket. It is kept in mLoopConn and in neither of the
// pointer arrays, and mRequestDisConn refuses to close it.
Boolean IpcEntity::mInitLoopConn() {
    IpcConn blank;
    xui32 idx = 0;
    IpcConn* c = mConnArray->mSet(&blank, nullptr, &idx);
    if (c == nullptr) {
        IPCLOG(LOG_CRIT, "<mInitLoopConn> mConnArray->mSet fail");
        return uFalse;
    }
    if (!c->mConnInit(this, mMyPhID, IpcConnChoice_Loop, IpcConnClass_DontCare, IpcConnWith_App,
                      uFalse, idx, 0)) {
        IPCLOG(LOG_CRIT, "<mInitLoopConn> mConnArray->mInitConn fail");
        mConnArray->mReset(idx);
        return uFalse;
    }
    mLoopConn = c;
    return uTrue;
}

// Requests the link to instance 0 of the IPCSM on the own host, which therefore runs over
// loopback. Reconnection is on, so the record is kept when the link is lost. Success means only
// that the request was placed; the link may come up later.
Boolean IpcEntity::mInitConnWithIPCSM() {
    xui16 port = 0;
    if (!ipcUtilConfig()->GetBlkID2Port(mBlkIdIPCSM, &port, 0)) {
        IPCLOG(LOG_MIN, "<IpcEntity::mRequestConnection> xCO_GetBlkID2Port(0x%x, %d) Fail",
               (unsigned)mBlkIdIPCSM, 0);
        return uFalse;
    }
    IpcPhysicalID phid;
    phid.u.mInstID = 0;
    phid.u.mBlkID = mBlkIdIPCSM;
    phid.u.mHostID = mMyPhID.u.mHostID;
    phid.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    phid.u.mChoice = IpcAddrChoice_Physical;
    // An IPCSM link is not filed in the RDM or application array, so mSmConn is the direct way to
    // it.
    mSmConn = mRequestConnection(phid, nullptr, this, uTrue, port, IPC_CONN_RETRY_TOUT, 0,
                                 IpcConnWith_IPCSM, bkIPvModeAll, nullptr);
    if (mSmConn == nullptr) {
        IPCLOG(LOG_MIN, "<IpcEntity::mInitConnWithIPCSM> mSmConn=mRequestConnection() Fail");
        return uFalse;
    }
    return uTrue;
}

// The channel number is the instance number of the local IPCRDM, and each instance has its own
// port in the configuration. The connection is not returned because mRequestConnection files it in
// mRdmConnArray.
Boolean IpcEntity::mInitConnWithEachLocalIPCRDM(xi32 chId) {
    xui16 port = 0;
    if (!ipcUtilConfig()->GetBlkID2Port(mBlkIdIPCRDM, &port, (xuc8)chId)) {
        IPCLOG(LOG_MIN, "<IpcEntity::mRequestConnection> xCO_GetBlkID2Port(0x%x, %d) Fail",
               (unsigned)mBlkIdIPCRDM, (int)chId);
        IPCLOG(LOG_MIN, "mInitConnWithEachLocalIPCRDM(%d) Fail", (int)chId);
        return uFalse;
    }
    IpcPhysicalID phid;
    phid.u.mInstID = (xui32)chId;
    phid.u.mBlkID = mBlkIdIPCRDM;
    phid.u.mHostID = mMyPhID.u.mHostID;
    phid.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    phid.u.mChoice = IpcAddrChoice_Physical;
    if (mRequestConnection(phid, nullptr, this, uTrue, port, IPC_CONN_RETRY_TOUT, 0,
                           IpcConnWith_IPCRDM, bkIPvModeAll, nullptr) == nullptr) {
        IPCLOG(LOG_MIN, "<IpcEntity::mInitConnWithEachLocalIPCRDM> mRequestConnection(%d) Fail",
               (int)chId);
        IPCLOG(LOG_MIN, "mInitConnWithEachLocalIPCRDM(%d) Fail", (int)chId);
        return uFalse;
    }
    IPCLOG(LOG_INFO, "mInitConnWithEachLocalIPCRDM(%d) OK", (int)chId);
    return uTrue;
}

Boolean IpcEntity::mInitConnWithLocalIPCRDM() {
    // An IPCRDM links only to instances above its own, so each pair on a host gets one link and
    // not two. With three instances, 0 requests 1 and 2, 1 requests 2, and 2 requests none. Other
    // entities start at 0 and link to all of them.
    const xi32 first = mChoice == IpcEntityChoice_IPCRDM ? (xi32)mMyPhID.u.mInstID + 1 : 0;
    for (xi32 ch = first; ch < (xi32)mRdmConnMaxNum; ch++)
        if (!mInitConnWithEachLocalIPCRDM(ch))
            return uFalse;
    return uTrue;
}

// Opens the extra server, with the entity's own port in place of port 0. A null name is passed on
// as an empty one, because initServer takes null for an unsupported IP mode. An existing extra
// server is never replaced: the call fails and leaves it open.
Boolean IpcEntity::mInitializeSvConn(BkIPvMode mode, xc8* hName, xui16 port) {
    if (mEtcSvConn != nullptr) {
        IPCLOG(LOG_MIN, "mInitializeSvConn> Already SvConn(%s) exist", mEtcSvConn->mPrintInfo());
        return uFalse;
    }
    mEtcSvConn = initServer(this, "mInitializeSvConn",
                            "<IpcEntity::mInitializeSvConn> mEtcSvConn = new IpcConn() (%p)[%s]",
                            mode, hName != nullptr ? hName : "", port != 0 ? port : mMyPort, 1);
    return mEtcSvConn != nullptr ? uTrue : uFalse;
}

// There is one place for this function, so a later registration replaces the earlier one.
void IpcEntity::mRegisterNotifyBlkInfoFromAppFn(IpcNotifyBlkInfoFromAppFn fn) {
    mNotifyBlkInfoFromAppFn = fn;
}

// ---------------------------------------------------------------- requests

IpcConn* IpcEntity::mFindRequestedConn(IpcPhysicalID phid, EnumIpcConnWith with, xui16 port) {
    // Looks for a record that an equal request made before. Only own TCP client records with
    // reconnection on qualify, and kind of peer, port, host, block and instance must all agree.
    // mRdmID is not compared. A request made without reconnection is thus never found again, and
    // asking a second time gives a second link.
    if (mConnArray == nullptr)
        return nullptr;
    for (xui32 i = 0; i < mConnArray->mMaxEleId && i < mConnArray->mMaxEleNum; i++) {
        IpcConn* c = nullptr;
        if (!mConnArray->mFind(i, &c) || c == nullptr || c->mEntity != this)
            continue;
        if (c->mChoice() != IpcConnChoice_TCP || c->mClass() != IpcConnClass_Client ||
            !c->mReConnect || c->mWith() != with || c->mPort != port ||
            c->mClosing == IPC_CONN_CLOSING_GONE)
            continue;
        if (c->mPhID.u.mHostID == phid.u.mHostID && c->mPhID.u.mBlkID == phid.u.mBlkID &&
            c->mPhID.u.mInstID == phid.u.mInstID)
            return c;
    }
    return nullptr;
}

// Returns a record for the peer, new or taken over, or null if no request could be placed. When a
// record is taken over, only the user pointer of the new call is used; its timeouts, IP mode and
// host names are ignored and the old ones stay in force.
IpcConn* IpcEntity::mRequestConnection(IpcPhysicalID phid, xc8* localHostName, void* userPtr,
                                       Boolean rcnt, xui16 port, xui32 retryTout, xui32 retryNum,
                                       EnumIpcConnWith with, BkIPvMode ipmode,
                                       xc8* remoteHostName) {
    // One link per peer: a record kept for reconnection (or still open) is
    // taken over instead of a second one that would double the link at its
    // next retry.
    if (IpcConn* old = mFindRequestedConn(phid, with, port)) {
        // The old link is still closing, so no new request can go out on this record yet. The flag
        // leaves the request to be made when the closing is done.
        if (old->mClosing == IPC_CONN_CLOSING_KEPT) {
            old->mReqNow = uTrue;
            IPCLOG(LOG_INFO,
                   "<IpcEntity::mRequestConnection> conn(%s) asked for again while it closes: "
                   "requested again at once",
                   old->mPrintInfo());
        } else if (old->uc.mTCP == nullptr) {
            // The timer is stopped before the request is made here, otherwise it would fire later
            // and request the same link a second time.
            if (old->mRetryTmID != 0 && bkTTmCancel(old->mRetryTmID) != bkRtn_SUCCESS)
                IPCLOG(LOG_MIN, "<IpcEntity::mRequestConnection> skPTmCancel(%d) Fail",
                       (int)old->mRetryTmID);
            old->mRetryTmID = 0;
            // The request works on a copy of the retry data, so the values stay at hand for arming
            // the timer again.
            IpcTConnRetryInfo info = old->mRetryInfo;
            info.mEntity = this;
            IPCLOG(LOG_INFO,
                   "<IpcEntity::mRequestConnection> conn(%s) waiting for its retry: requested now",
                   old->mPrintInfo());
            // If the immediate request fails, the timer is armed again; without it the record
            // would be left with neither a connection nor a retry.
            if (!ipcConnRequestNow(old, &info))
                ipcConnArmRetry(old, &info);
        } else {
            IPCLOG(LOG_INFO, "<IpcEntity::mRequestConnection> conn(%s) is open or opening: kept",
                   old->mPrintInfo());
        }
        old->mUserPtr = userPtr;
        return old;
    }
    IpcConn blank;
    xui32 idx = 0;
    IpcConn* c = mConnArray->mSet(&blank, nullptr, &idx);
    if (c == nullptr) {
        IPCLOG(LOG_CRIT, "<mReqeustDirectConn> mConnArray->mSet fail");
        return nullptr;
    }
    if (!c->mConnInit(this, phid, IpcConnChoice_TCP, IpcConnClass_Client, with, rcnt, idx, port)) {
        IPCLOG(LOG_CRIT, "<mReqeustDirectConn> mConnArray->mInitConn fail");
        mConnArray->mReset(idx);
        return nullptr;
    }
    const xc8* remote;
    const xc8* local;
    BkIPvMode mode;
    if (phid.u.mHostID == mMyPhID.u.mHostID) {
        // For a peer on the own host both ends use the loopback address and the entity's own IP
        // mode. The caller's host names and IP mode are not looked at.
        remote = local = ipcLoopbackHost(mIpMode);
        mode = mIpMode;
        if (remote == nullptr) {
            IPCLOG(LOG_CRIT, "<mReqeustDirectConn> Unsupported IP version(%d)", (int)mIpMode);
            mConnArray->mReset(idx);
            return nullptr;
        }
    } else {
        static xc8 addr[65];
        mode = ipmode;
        remote = remoteHostName;
        local = localHostName;
        // A remote name given by the caller is used with the caller's IP mode. Without one the
        // address comes from the configuration, and the look-up may change the mode to suit it.
        if (remote == nullptr || remote[0] == 0) {
            // Cleared on every call because the buffer is static and still holds the previous
            // address. The look-up is told 64 of the 65 bytes, so the last one stays a terminator.
            memset(addr, 0, sizeof addr);
            if (!ipcUtilConfig()->HostID2IpcAddr((xHostID)phid.u.mHostID, &mode, addr, 64)) {
                IPCLOG(LOG_MIN, "<IpcEntity::mRequestConnection> HostID2IpcAddr(%u) Fail",
                       (unsigned)phid.u.mHostID);
                mConnArray->mReset(idx);
                return nullptr;
            }
            remote = addr;
        }
    }
    // Stores the mode really used, after the loopback or configuration choice above, which may
    // differ from the one the caller passed.
    c->mReqIpMode = mode;
    BkCTCPReqConnOpt opt;
    bkCTCPReqConnOptSetDefault(&opt);
    opt.mRetryNum = retryNum;
    opt.mRetryTout = retryTout;
    opt.mPri = 1;
    opt.mIsSoftClose = uTrue;
    BkCTCPConn* tcp = nullptr;
    if (bkCTCPRequestConnection(mCTCPEntity, mode, const_cast<xc8*>(remote), port,
                                const_cast<xc8*>(local), 0, c, &opt, &tcp) != bkRtn_SUCCESS ||
        tcp == nullptr) {
        IPCLOG(LOG_MIN, "conn->u.mTCP = mTCPEntity->mRequestConnection(%s,%d) Fail", remote,
               (int)port);
        c->mConnClean();
        mConnArray->mReset(idx);
        return nullptr;
    }
    c->uc.mTCP = tcp;
    IPCLOG(LOG_DEB2, "conn->u.mTCP = mTCPEntity->mRequestConnection(%s,%d) OK", remote, (int)port);
    Boolean filed = uTrue;
    // Files the record where later look-ups expect it: IPCRDM links in the RDM array, IPCSM links
    // in none, all others in the application array. mRequestDisConn chooses its array by the same
    // kind of peer, so a change here must be matched there.
    if (with == IpcConnWith_IPCRDM) {
        filed = mSet2RdmArray(c);
        if (!filed)
            IPCLOG(LOG_MIN, "<IpcEntity::mRequestConnection> conn=mSet2RdmArray() Fail. conn(%s)",
                   c->mPrintInfo());
    } else if (with != IpcConnWith_IPCSM) {
        filed = mSet2AppArray(c);
        if (!filed)
            IPCLOG(LOG_MIN, "<IpcEntity::mRequestConnection> conn=mSet2AppArray() Fail. conn(%s)",
                   c->mPrintInfo());
    }
    if (!filed) {
        // A record that could not be filed would not be found through its array, so it is given up
        // and the caller gets null.
        c->mConnClean();
        mConnArray->mReset(idx);
        return nullptr;
    }
    c->mUserPtr = userPtr;
    // The TCP connection must lead back to its record: ipcOutBuffGrowNotify, for one, gets only
    // the TCP connection and reads the record from this pointer.
    bkCTCPConnSetUserPtr(tcp, c);
    return c;
}

// For callers that have no port: it is taken from the configuration by block and instance, and a
// pair unknown there fails before a record is taken.
IpcConn* IpcEntity::mRequestConnection(xHostID sysID, xBlockID blkID, xInstID instID,
                                       xc8* localHostName, void* userPtr, Boolean rcnt,
                                       xui32 retryTout, xui32 retryNum, EnumIpcConnWith with,
                                       BkIPvMode ipmode, xc8* remoteHostName) {
    xui16 port = 0;
    if (!ipcUtilConfig()->GetBlkID2Port(blkID, &port, instID)) {
        IPCLOG(LOG_MIN, "<IpcEntity::mRequestConnection> xCO_GetBlkID2Port(0x%x, %d) Fail",
               (unsigned)blkID, (int)instID);
        return nullptr;
    }
    IpcPhysicalID phid;
    phid.u.mInstID = instID;
    phid.u.mBlkID = blkID;
    phid.u.mHostID = sysID;
    phid.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
    phid.u.mChoice = IpcAddrChoice_Physical;
    return mRequestConnection(phid, localHostName, userPtr, rcnt, port, retryTout, retryNum, with,
                              ipmode, remoteHostName);
}

IpcConn* IpcEntity::mRequestDirectConn(IpcAddrID addr, xc8* localHostName, void* userPtr,
                                       Boolean rcnt, xui32 retryTout, xui32 retryNum,
                                       EnumIpcConnWith with, BkIPvMode ipmode, xc8* remoteHostName,
                                       xui16 port) {
    // Only a physical address names one host, block and instance to connect to. The check must
    // precede the conversion below, which reads the address as a physical one.
    if (addr.u.mChoice != IpcAddrChoice_Physical) {
        IPCLOG(LOG_MIN, "mRequestDirectConn : not supported address[%s]",
               ipcUtilAddrID2Str(addr, nullptr));
        return nullptr;
    }
    IpcPhysicalID phid = ipcAddrAs<IpcPhysicalID>(addr);
    // The caller's port counts only for another host. Port 5000 is kept for a remote peer but
    // replaced by the configured port for a peer on the own host, and port 0 is looked up in both
    // cases.
    if (phid.u.mHostID == mMyPhID.u.mHostID || port == 0) {
        if (!ipcUtilConfig()->GetBlkID2Port(phid.u.mBlkID, &port, phid.u.mInstID)) {
            IPCLOG(LOG_MIN, "<IpcEntity::mRequestDirectConn> xCO_GetBlkID2Port(0x%x, %d) Fail",
                   (unsigned)phid.u.mBlkID, (int)phid.u.mInstID);
            return nullptr;
        }
    }
    return mRequestConnection(phid, localHostName, userPtr, rcnt, port, retryTout, retryNum, with,
                              ipmode, remoteHostName);
}
