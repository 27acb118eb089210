// IPC connections: the record, the head and read callbacks, sending with the
// bottleneck watch, queue enlargement, counters and the description text.
#include "IpcConn.h"
#include "IpcEntity.h"
#include "IpcLog.h"
#include "IpcMsg.h"
#include "IpcUtil.h"

#include "ULogStream.h"

#include <cstdio>
#include <cstring>

// Zeroes the whole record bytewise, which requires that the class keeps plain members and no
// virtual functions. Nothing is closed or freed here, so a live connection has to be ended first.
// mArrayID becomes 0, which ipcConnSet2EntityConnArray reads as already placed, until mConnInit
// sets it to -1.
void IpcConn::clear() {
    memset(static_cast<void*>(this), 0, sizeof *this);
}

// Fills the record and, for the Loop choice, also opens the loop connection at once; for the TCP
// choice uc.mTCP is left as it was. When this returns uFalse the fields are already set, but
// uc.mLoop has not been assigned.
Boolean IpcConn::mConnInit(IpcEntity* entity, IpcPhysicalID phid, EnumIpcConnChoice choice,
                           EnumIpcConnClass cclass, EnumIpcConnWith with, Boolean rcnt,
                           xui32 connArrId, xui16 port) {
    mPhID = phid;
    mEntity = entity;
    mPrimitive.u.mChoice = choice;
    mPrimitive.u.mClass = cclass;
    mPrimitive.u.mWith = with;
    mSetState(IpcConnState_INIT);
    mReConnect = rcnt;
    mPort = port;
    mBottleNeck = uFalse;
    mNeedStatistics =
        (entity != nullptr && entity->mChoice == IpcEntityChoice_IPCRDM) ? uTrue : uFalse;
    mConnArrayID = connArrId;
    // -1 stands for no place yet in the entity's relay or application table; the end of the
    // handshake places a record whose value is below 0.
    mArrayID = -1;
    mRefusalCounted = uFalse;
    if (choice == IpcConnChoice_Loop) {
        xc8 name[BK_LOOP_NAME_LEN];
        // Host and instance are decimal, the block has at least four hex digits: host 3, block
        // 0xA1, instance 2 give "3_00A1_2.loop". snprintf cuts a name that does not fit.
        snprintf(name, sizeof name, "%d_%04X_%d.loop", (int)phid.u.mHostID, (unsigned)phid.u.mBlkID,
                 (int)phid.u.mInstID);
        BkLoopOpt opt;
        bkLoopSetDefault(&opt);
        // ipcLoopHandleRead finds the record again through this pointer, so the record must stay
        // at its address while the loop connection can still deliver.
        opt.userPtr = this;
        opt.mName = name;
        opt.mQueueLen = entity != nullptr ? entity->mLoopConnQLen : 0;
        opt.mGrow = 0;
        BkLoopConn* loop = nullptr;
        const BkRtn rtn =
            bkLoopConnRequestConnection(entity != nullptr ? entity->mWorld : nullptr,
                                        ipcLoopHandleRead, ipcLoopHandleEvt, &loop, &opt);
        if (rtn != bkRtn_SUCCESS) {
            IPCLOG(LOG_MIN, "<IpcConn::IpcConn> bkLoopConnRequestConnection Fail. err(%u)",
                   (unsigned)rtn);
            return uFalse;
        }
        uc.mLoop = loop;
        IPCLOG(LOG_DEB3, "<IpcConn::IpcConn> bkLoopConnRequestConnection Success Name(%s) QLen(%d)",
               name, (int)opt.mQueueLen);
    }
    IPCLOG(LOG_DEB3, "<IpcConn::IpcConn> new (0x%p)[%s]", (void*)this, mPrintInfo());
    return uTrue;
}

// Unlike mConnInit this opens no loop connection, and it leaves mArrayID, mConnArrayID,
// mBottleNeck, mNeedStatistics and mRefusalCounted as they were, so those must already hold proper
// values.
void IpcConn::mInit(IpcEntity* entity, EnumIpcConnChoice choice, EnumIpcConnClass cclass,
                    EnumIpcConnWith with, IpcPhysicalID phid, Boolean rcnt, xui32 retryNum,
                    xui16 port) {
    mPrimitive.u.mChoice = choice;
    mPrimitive.u.mClass = cclass;
    mEntity = entity;
    mPrimitive.u.mWith = with;
    mSetState(IpcConnState_INIT);
    mPhID = phid;
    mReConnect = rcnt;
    mRetryMaxNum = retryNum;
    mPort = port;
}

// The text lives in one static buffer that the next call overwrites, so a caller that needs two
// descriptions, or keeps one, has to copy it. Without a TCP connection, or when its details cannot
// be read, the text shrinks to the choice, the address and the table index.
xc8* IpcConn::mPrintInfo() {
    static xc8 text[256];
    xc8 addr[IPC_ADDR_STR_LEN];
    xc8 tcpText[224];
    tcpText[0] = 0;
    if (mChoice() == IpcConnChoice_TCP) {
        if (uc.mTCP != nullptr) {
            BkCTCPConnInfo info;
            if (bkCTCPConnGetInfo(uc.mTCP, &info) == bkRtn_SUCCESS) {
                // Two buffers are needed because both address strings are arguments of the same
                // snprintf; with one, local and remote would print alike.
                xc8 loc[BK_UTIL_SOCKADDR_STR_LEN], rem[BK_UTIL_SOCKADDR_STR_LEN];
                snprintf(tcpText, sizeof tcpText, ",%s,%s,with(%s) local(%s) remote(%s) fd(%d)",
                         ipcUtilConnClass2Str(mClass()), ipcUtilConnState2Str(mState()),
                         ipcUtilConnWith2Str(mWith()),
                         bkUtilGetSockAddr(&info.mLocAddr.mBkAddr, uFalse, loc),
                         bkUtilGetSockAddr(&info.mPeerAddr.mBkAddr, uFalse, rem), (int)info.mFd);
            } else {
                IPCLOG(LOG_MIN, "mPrintInfo : bkCTCPConnGetInfo fail");
            }
        }
        snprintf(text, sizeof text, "TCP%s phid[%s] aidx=%d", tcpText,
                 ipcUtilPhAddID2Str(mPhID, addr), (int)mArrayID);
    } else if (mChoice() == IpcConnChoice_Loop) {
        snprintf(text, sizeof text, "Loop phid[%s] aidx=%d", ipcUtilPhAddID2Str(mPhID, addr),
                 (int)mArrayID);
    } else {
        snprintf(text, sizeof text, "Invalid Conn choice(%d)", (int)mChoice());
    }
    return text;
}

// ---------------------------------------------------------------- counters

void IpcConnStatistics::getQBytePktFromConn(IpcConn* conn, xui32* QByte, xui32* QPkt) {
    *QByte = 0;
    *QPkt = 0;
    // The zeros stored above are the answer for a null record, a loop connection or a queue that
    // cannot be read, so callers get defined values without a return code. Bytes in use are the
    // size less the space left: a queue of 1000 with 400 left gives 600.
    if (conn == nullptr || conn->mChoice() != IpcConnChoice_TCP || conn->uc.mTCP == nullptr)
        return;
    GenPool* pool = nullptr;
    if (bkCTCPConnGetOutgoingQ(conn->uc.mTCP, &pool) != bkRtn_SUCCESS || pool == nullptr)
        return;
    *QByte = pool->mQueueSize - pool->mRemSpace;
    *QPkt = pool->mCurPCount;
}

// Samples the queue and raises the peaks; it runs on sends and receives, so a peak between two
// samples is not seen. Samples of 300, 900 and 200 bytes leave 200 as the current value and 900 as
// the maximum.
void IpcConnStatistics::updateQStat(IpcConn* conn) {
    getQBytePktFromConn(conn, &mTxQCurByte, &mTxQCurPkt);
    if (mTxQMaxByte < mTxQCurByte)
        mTxQMaxByte = mTxQCurByte;
    if (mTxQMaxPkt < mTxQCurPkt)
        mTxQMaxPkt = mTxQCurPkt;
}

// mSend calls this after queueing, so the sample shows the queue as the send left it. The length
// counts the whole message, head included.
void IpcConnStatistics::updateOnSend(IpcConn* conn, xui32 len) {
    mTxPkt++;
    mTxByte += len;
    updateQStat(conn);
}

void IpcConnStatistics::updateOnRecv(IpcConn* conn, xui32 len) {
    mRxPkt++;
    mRxByte += len;
    updateQStat(conn);
}

void IpcConnStatistics::report(IpcConn* conn) {
    xc8 addr[IPC_ADDR_STR_LEN];
    IPCLOG(LOG_INFO,
           "report: %50s TxB:%6d Tx:%4d TxQCB:%4d TxQMB:%4d TxQCP:%4d TxQMP:%4d RxB:%6d RxP:%4d",
           conn != nullptr ? ipcUtilPhAddID2Str(conn->mPhID, addr) : "", (int)mTxByte, (int)mTxPkt,
           (int)mTxQCurByte, (int)mTxQMaxByte, (int)mTxQCurPkt, (int)mTxQMaxPkt, (int)mRxByte,
           (int)mRxPkt);
}

LogStream& operator<<(LogStream& ls, IpcConnStatistics& s) {
    ls << "RxB=" << s.mRxByte << " RxPkt=" << s.mRxPkt << " TxB=" << s.mTxByte
       << " TxPkt=" << s.mTxPkt << " TxQB=" << s.mTxQCurByte << " TxQPkt=" << s.mTxQCurPkt
       << " TxQBMax=" << s.mTxQMaxByte << " TxQPktMax=" << s.mTxQMaxPkt;
    return ls;
}

void IpcConn::mSwitchStat() {
    // The copy has to come before the zeroing, or the finished period would be lost. The peaks are
    // zeroed too, so each maximum belongs to a single period.
    mStatPrev = mStatCur;
    memset(&mStatCur, 0, sizeof mStatCur);
    if (!mNeedStatistics)
        mStatPrev.report(this);
}

// Returns the full instance number, not the four bits that mHandleRead puts into a message head.
// -1 marks a peer that is no relay and keeps it apart from instance 0.
xi32 IpcConn::mGetRdmInst() {
    return mWith() == IpcConnWith_IPCRDM ? (xi32)mPhID.u.mInstID : -1;
}

Boolean IpcConn::mIsWatcterReq(xc8* rdBuff, xui32 rdBuffLen) {
    if (rdBuff == nullptr || rdBuffLen < 4)
        return uFalse;
    // memcpy is used because the buffer need not be aligned for a 32-bit read. The bytes are
    // compared as they lie in memory, with no byte-order conversion, against -12 as an unsigned
    // number, 0xFFFFFFF4.
    xui32 id;
    memcpy(&id, rdBuff, 4);
    return id == (xui32)-12 ? uTrue : uFalse;
}

Boolean IpcConn::mClean() {
    switch (mWith()) {
    case IpcConnWith_IPCSM:
        return mCleanWithSM();
    case IpcConnWith_IPCRDM:
        return mCleanWithRDM();
    case IpcConnWith_App:
        return mCleanWithApp();
    default:
        IPCLOG(LOG_MIN, "Invalid with(%d)", (int)mWith());
        return uFalse;
    }
}
Boolean IpcConn::mCleanWithSM() {
    IPCAPPLOG(LOG_CRIT, "<IpcConn::mCleanWithSM> @ FFS @");
    return uTrue;
}
Boolean IpcConn::mCleanWithRDM() {
    IPCAPPLOG(LOG_CRIT, "<IpcConn::mCleanWithRDM> @ FFS @");
    return uTrue;
}
Boolean IpcConn::mCleanWithApp() {
    IPCAPPLOG(LOG_CRIT, "<IpcConn::mCleanWithApp> @ FFS @");
    return uTrue;
}

// ---------------------------------------------------------------- read path

xui32 ipcConnCTCPHandleHead(xc8* headBuff) {
    // Where plain char is signed, a byte of 0x80 or more would be sign-extended and spoil the
    // result, hence the unsigned view. Bytes 20 to 23 are joined with the highest first: 00 00 01
    // 2C gives 300. The caller must hand over at least 24 bytes.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(headBuff) + 20;
    return ((xui32)b[0] << 24) | ((xui32)b[1] << 16) | ((xui32)b[2] << 8) | (xui32)b[3];
}

void IpcConn::mHandleRead(xc8* rdBuff, xui32 rdBuffLen) {
    // No handshake is under way in this state, so there is nothing to check the message against,
    // and it is dropped before its bytes are touched.
    if (mState() == IpcConnState_INIT) {
        IPCLOG(LOG_MIN, "Invalid State for IpcConn::mHandleRead. conn(%s)", mPrintInfo());
        return;
    }
    // This test must come before the conversion and the reads of head fields below, which rely on
    // a whole head being present.
    if (rdBuffLen < IPC_MSG_HEAD_LEN) {
        IPCLOG(LOG_MIN, "<IpcConn::mHandleRead> short message(%u) dropped. conn(%s)",
               (unsigned)rdBuffLen, mPrintInfo());
        return;
    }
    // Converted in place and just once, ahead of the branch, so the handshake checks and the
    // message handlers both work on host order. A second conversion would swap the fields back.
    ipcConnNtoH(rdBuff, rdBuffLen);
    mStatCur.updateOnRecv(this, rdBuffLen);
    if (mState() == IpcConnState_AUTH_ING) {
        // A refusal counted by its peer's gate leaves this line out too: the
        // first refusal of the burst wrote it, and the gate's count line
        // stands for the others.
        if (!mHandleAuthIngConn(rdBuff, rdBuffLen) && !mRefusalCounted)
            IPCLOG(LOG_MIN, "<IpcConn::mHandleRead> mHandleAuthIngConn() Fail conn(%s)",
                   mPrintInfo());
        return;
    }
    IpcMsg* msg = reinterpret_cast<IpcMsg*>(rdBuff);
    // What the sender wrote as relay number is replaced by the low four bits of this link's own
    // instance, so the handler sees the relay the message really came through. Instance 18 (0x12)
    // gives 2.
    if (mWith() == IpcConnWith_IPCRDM)
        msg->mHead.mSrcID.u.mRdmID = mPhID.u.mInstID & 0xF;
    msg->mMsgHandle(mEntity, this);
}

void ipcConnCTCPHandleRead(BkCTCPEntity* entity, BkCTCPConn* conn, xc8* readBuff,
                           xui32 readPktLen) {
    if (entity == nullptr || conn == nullptr || readBuff == nullptr) {
        IPCLOG(LOG_MIN, "Invalid NULL for ipcConnTCPHandleRead()");
        return;
    }
    void* ent = nullptr;
    bkCTCPGetUserPtr(entity, &ent);
    void* up = nullptr;
    // mCloseAuthPending sets the user pointer to null before it cleans a record, so a read that
    // still arrives for that connection ends here.
    if (bkCTCPConnGetUserPtr(conn, &up) != bkRtn_SUCCESS || up == nullptr) {
        IPCLOG(LOG_MIN, "ipcConnCTCPHandleRead : bkCTCPConnGetUserPtr fail");
        return;
    }
    IpcConn* ic = static_cast<IpcConn*>(up);
    // The entity is taken afresh from the transport on each read, because the handshake and the
    // handlers reach it through mEntity.
    ic->mEntity = static_cast<IpcEntity*>(ent);
    ic->mHandleRead(readBuff, readPktLen);
}

// Loop messages go straight to their handler: unlike the TCP path there is no byte-order
// conversion, no state check, no handshake and no counting. Null pointers and messages shorter
// than a head are dropped without a log line.
void ipcLoopHandleRead(BkLoopConn* loop, char* ptr, xui32 length) {
    void* up = nullptr;
    if (bkLoopConnGetUserPtr(loop, &up) != bkRtn_SUCCESS || up == nullptr || ptr == nullptr)
        return;
    if (length < IPC_MSG_HEAD_LEN)
        return;
    IpcConn* ic = static_cast<IpcConn*>(up);
    reinterpret_cast<IpcMsg*>(ptr)->mMsgHandle(ic->mEntity, ic);
}

// ---------------------------------------------------------------- sending

Boolean IpcConn::mSend(xc8* buff, xui32 buffLen) {
    if (mChoice() != IpcConnChoice_TCP) {
        IPCLOG(LOG_MIN, "Invalid Conn Choice(%d)", (int)mChoice());
        return uFalse;
    }
    if (uc.mTCP == nullptr) {
        IPCLOG(LOG_MIN, "<IpcConn::mSend> uc.mTCP is NULL");
        return uFalse;
    }
    if (buffLen > IPC_MSG_SEND_MAX) {
        IPCLOG(LOG_MIN,
               "<IpcConn::mSend> message length(%u) over the link's limit(%u): refused, nothing "
               "queued. conn(%s)",
               (unsigned)buffLen, (unsigned)IPC_MSG_SEND_MAX, mPrintInfo());
        return uFalse;
    }
    ipcConnHtoN(buff, buffLen);
    if (bkCTCPConnSend(uc.mTCP, buff, buffLen, uFalse) != bkRtn_SUCCESS) {
        ipcConnNtoH(buff, buffLen);
        IPCLOG(LOG_MIN, "mTCP->mSend(%d) Fail. conn(%s)", (int)buffLen, mPrintInfo());
        return uFalse;
    }
    ipcConnNtoH(buff, buffLen);
    GenPool* pool = nullptr;
    // The message is already queued at this point, so a failed lookup costs the bottleneck watch
    // one sample and does not turn the result into a failure.
    if (bkCTCPConnGetOutgoingQ(uc.mTCP, &pool) != bkRtn_SUCCESS || pool == nullptr) {
        IPCLOG(LOG_MIN, "bkCTCPConnGetOutgoingQ  fail");
    } else {
        xc8 addr[IPC_ADDR_STR_LEN];
        // The flag makes each crossing log once instead of on every send. One packet above the
        // limit sets it, one below clears it, and a count equal to the limit changes nothing. It
        // is looked at during sends, so a queue that drains in silence stays marked until the next
        // one.
        if (mBottleNeck && pool->mCurPCount < IPC_CONN_BOTTLENECK_PKT) {
            mBottleNeck = uFalse;
            IPCAPPLOG(
                LOG_CRIT,
                "<IpcConn::mSend> conn=%s pk_count=%d rem_space=%d q_size=%d exit from bottleneck",
                ipcUtilPhAddID2Str(mPhID, addr), (int)pool->mCurPCount, (int)pool->mRemSpace,
                (int)pool->mQueueSize);
        } else if (!mBottleNeck && pool->mCurPCount > IPC_CONN_BOTTLENECK_PKT) {
            mBottleNeck = uTrue;
            IPCAPPLOG(
                LOG_CRIT,
                "<IpcConn::mSend> conn=%s pk_count=%d rem_space=%d q_size=%d enter in bottleneck",
                ipcUtilPhAddID2Str(mPhID, addr), (int)pool->mCurPCount, (int)pool->mRemSpace,
                (int)pool->mQueueSize);
        }
    }
    if (mNeedStatistics)
        mStatCur.updateOnSend(this, buffLen);
    return uTrue;
}

// Replaces the outgoing queue by a clone of the wanted size. Without forced the queue can grow but
// not shrink; uTrue therefore means large enough, not necessarily changed.
Boolean IpcConn::mResizeOutBuff(xui32 queueSize, Boolean forced) {
    IPCLOG(LOG_DEB3, "mResizeOutBuff call (%d)", (int)queueSize);
    if (uc.mTCP == nullptr) {
        IPCLOG(LOG_MIN, "mResizeOutBuff : Invalid IpcConn. union conn = NULL");
        return uFalse;
    }
    GenPool* cur = nullptr;
    if (mChoice() == IpcConnChoice_TCP)
        bkCTCPConnGetOutgoingQ(uc.mTCP, &cur);
    else if (mChoice() == IpcConnChoice_Loop)
        bkLoopConnGetOutgoingQ(uc.mLoop, &cur);
    else {
        IPCLOG(LOG_MIN, "mResizeOutBuff : Invalid Primitive Choice(%d)", (int)mChoice());
        return uFalse;
    }
    if (cur == nullptr) {
        IPCLOG(LOG_MIN, "mResizeOutBuff : no curPool");
        return uFalse;
    }
    // A queue of 4096 asked for 2048 stays as it is and counts as success; with forced set the
    // same request goes on to the clone.
    if (!forced && cur->mQueueSize >= queueSize) {
        IPCLOG(LOG_INFO, "Current outgoing queueuLen(%d) >= req queueLen(%d). so not change",
               (int)cur->mQueueSize, (int)queueSize);
        return uTrue;
    }
    GenPool* clone = nullptr;
    // The connection keeps its old queue until the clone exists, so a failure here leaves it
    // working with the size it had.
    if (!cur->mClone(&clone, queueSize) || clone == nullptr) {
        IPCLOG(LOG_MIN, "GenPool->mClone(%d) Fail. err(%s)", (int)queueSize, errorData.string);
        return uFalse;
    }
    const xui32 old = cur->mQueueSize;
    if (mChoice() == IpcConnChoice_TCP)
        bkCTCPConnSetOutgoingQ(uc.mTCP, clone);
    else
        bkLoopConnSetOutgoingQ(uc.mLoop, clone);
    IPCLOG(LOG_DEB0, "Outgoing Pool (%d) = > (%d) Changed", (int)old, (int)queueSize);
    // The old pool may go only after the connection has been given the clone, otherwise it would
    // hold a pointer to freed memory.
    delete cur;
    return uTrue;
}

IpcRtn ipcResizeOutBuff(IpcConn* conn, xui32 queueLen, Boolean forced) {
    // A size of 0 is refused here, before mResizeOutBuff, where forced would let it through to the
    // clone.
    if (conn == nullptr || queueLen == 0) {
        IPCLOG(LOG_MIN, "<ipcAppResizeOutBuff> invalid NULL input");
        return ipcRtn_BADVAL;
    }
    if (!conn->mResizeOutBuff(queueLen, forced)) {
        IPCLOG(LOG_MIN, "mResizeOutBuff(%d) Fail", (int)queueLen);
        return ipcRtn_BADVAL;
    }
    return ipcRtn_SUCCESS;
}

IpcRtn ipcConnGetQueuedBytes(IpcConn* conn, xui32* bytes, Boolean withSocket) {
    if (conn == nullptr || bytes == nullptr)
        return ipcRtn_BADVAL;
    *bytes = 0;
    // A loop connection, or a record without a TCP connection, reports 0 bytes and success, so a
    // caller must not read success as proof of a TCP link.
    if (conn->mChoice() != IpcConnChoice_TCP || conn->uc.mTCP == nullptr)
        return ipcRtn_SUCCESS;
    return bkCTCPConnGetQueuedBytes(conn->uc.mTCP, bytes, withSocket) == bkRtn_SUCCESS
               ? ipcRtn_SUCCESS
               : ipcRtn_BADVAL;
}

// ---------------------------------------------------------------- accepted

IpcConn* IpcConn::sSetGCliConn(IpcEntity* entity, BkCTCPConn* tconn) {
    if (entity == nullptr || tconn == nullptr || entity->mConnArray == nullptr) {
        IPCLOG(LOG_MIN, "<IpcConn::sSetGCliConn> Invalid NULL input");
        return nullptr;
    }
    IpcConn blank;
    xui32 idx = 0;
    IpcConn* c = entity->mConnArray->mSet(&blank, nullptr, &idx);
    if (c == nullptr) {
        IPCLOG(LOG_CRIT, "<IpcConn::sSetGCliConn> mConnArray->mSet fail");
        return nullptr;
    }
    c->mEntity = entity;
    if (tconn->mConnType != bkCTCPConnTypeTCP) {
        IPCLOG(LOG_MIN, "<IpcConn::sSetGCliConn> unknown type [%u]", (unsigned)tconn->mConnType);
        // The slot was taken before the type was checked, so it has to be given back, or it would
        // stay occupied by a record without a connection.
        entity->mConnArray->mReset(idx);
        return nullptr;
    }
    c->mPrimitive.u.mChoice = IpcConnChoice_TCP;
    c->mPrimitive.u.mClass = IpcConnClass_GClient;
    c->mPrimitive.u.mWith = IpcConnWith_NotDetermined;
    // This state makes mHandleRead pass the first message to the handshake instead of a message
    // handler. The peer's address and kind are unknown until that request has been checked.
    c->mSetState(IpcConnState_AUTH_ING);
    c->uc.mTCP = tconn;
    c->mArrayID = -1;
    c->mConnArrayID = idx;
    c->mNeedStatistics = entity->mChoice == IpcEntityChoice_IPCRDM ? uTrue : uFalse;
    // Set before the wait begins, so that a read finds its record. Adding to the waiting list may
    // in turn close the oldest waiting link to make room.
    bkCTCPConnSetUserPtr(tconn, c);
    entity->mAddAuthPending(c);
    return c;
}
