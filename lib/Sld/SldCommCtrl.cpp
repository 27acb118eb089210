// The control requests: table control in both roles (hCtrlTbl hands each
// request to SldTblCtrl, which in the hub forwards it to the worker, or
// executes it when there is none, and in the worker executes it), and, in
// the hub only, domain, external listeners, white list, outgoing TCP
// connections, thresholds, statistics, load-distribution parameters and the
// congestion report to applications.
#include "DhEntity.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldLog.h"
#include "SldTrace.h"
#include "SldTrsp.h"

#include <cstring>
#include <new>

// One null test serves the callers: a missing application object and one without its data house
// both come back as null.
static DhEntity* dhOf(SldApp* app) {
    return app != nullptr ? app->mDhMgr : nullptr;
}

void SldComm::hCtrlTbl(SldUserInfo* user, SldCtrlTbl* body) {
    SLD_TRACE();
    ZurOraHeader* head = mZurOraHead;
    if (head == nullptr || body == nullptr)
        return;
    // The hub keeps it, forwards it to its worker or executes it; the worker
    // executes it, or keeps it while its reconciliation runs.
    if (mIsHub())
        mTblCtrl.mTakeCtrl(user, head, body);
    else
        mTblCtrl.mTakeForwarded(user, head, body);
}

// Answers by echoing the request's body under the response type. A refused entity type, or a
// domain the data house does not take, returns before any answer is built, so an answer means the
// domain was set.
void SldComm::hSetDomain(SldUserInfo* user, SldSetDomain* body) {
    SLD_TRACE();
    if (body == nullptr || mChkIMSEntityType((SldIMSEntityType)body->mIMSEntType) != uTrue)
        return;
    DhEntity* dh = dhOf(mSldApp);
    if (dh == nullptr || dh->mSetDomain(body->mDomain, sizeof(body->mDomain)) != uTrue)
        return;
    SldSetDomain copy = *body;
    mMkZurOraHeader(zurOraTypeSetDomainRes);
    mZurOraBuff.mBody.mSetDomain = copy;
    mSendZurOra2User(user);
}

void SldComm::hCtrlLocExtTp(SldUserInfo* user, SldCtrlLocExtTp* body) {
    SLD_TRACE();
    if (body == nullptr)
        return;
    // The terminators are forced in a copy, because the received body is still echoed in the
    // answer and relayed to the spokes unchanged.
    SldCtrlLocExtTp req = *body;
    req.mClose.mIPAddr[sizeof(req.mClose.mIPAddr) - 1] = 0;
    req.mListen.mIPAddr[sizeof(req.mListen.mIPAddr) - 1] = 0;
    SldTrsp* tp = mSldApp != nullptr ? mSldApp->mTrspMgr : nullptr;
    Boolean result = uFalse;
    if (mChkIMSEntityType((SldIMSEntityType)req.mIMSEntType) == uTrue) {
        result = uTrue;
        // The close comes first, and the listen runs only if it succeeded, so one request can move
        // a listener from one address to another. An empty address skips its half; with both empty
        // the result stays uTrue.
        if (req.mClose.mIPAddr[0] != 0)
            result = tp != nullptr ? tp->mDeactTrspService(req.mProt, &req.mClose) : uFalse;
        if (result == uTrue && req.mListen.mIPAddr[0] != 0) {
            TrspServiceInfo si;
            memset(&si, 0, sizeof(si));
            si.mClass = req.mIsUE != 0 ? Trsp_Class_UE : Trsp_Class_Trunk;
            si.mSigComp = req.mIsSigComp;
            result = tp != nullptr ? tp->mActTrspService(req.mProt, (BkIPvMode)req.mIPver,
                                                         &req.mListen, &si, req.mIsAcceptAll)
                                   : uFalse;
        }
    }
    // The spokes get the message as it came, but only after the answer; a
    // failed answer ends the user's connection and clears its read buffer,
    // so the message is kept aside first.
    xc8* in = nullptr;
    if (req.mProt == sldTpProtUDP && result == uTrue && mZurOraHead != nullptr &&
        mRelayable(reinterpret_cast<ZurOra*>(mZurOraHead), "spokes") == uTrue) {
        // mRelayable has already held mLen to SLD_RELAY_MAX less the head, so this sum cannot
        // wrap.
        xui32 len = ZURORA_HEAD_LEN + mZurOraHead->mLen;
        in = new (std::nothrow) xc8[len];
        if (in != nullptr)
            memcpy(in, mZurOraHead, len);
        else
            SLDLOG(LOG_MIN, "FAIL! new [len=%u]: spokes not told", len);
    }
    mMkZurOraHeader(zurOraTypeCtrlLocExtTpRes);
    mZurOraBuff.mBody.mCtrlLocExtTpRes.mResult = result;
    mZurOraBuff.mBody.mCtrlLocExtTpRes.mInfo = *body;
    mSendZurOra2User(user);
    if (in == nullptr)
        return;
    ZurOra* m = reinterpret_cast<ZurOra*>(in);
    // One buffer serves all valid spokes, with only the destination instance rewritten between
    // sends. It is freed right after the loop, so mSendToSpoke must not keep a pointer into it.
    for (xui32 i = 0; i < SLD_MAX_SPOKE; i++) {
        if (mSpoke[i].mIsValid != uTrue)
            continue;
        m->mHeader.mDest.mInst = (xui8)i;
        mSendToSpoke(&mSpoke[i], m);
    }
    delete[] in;
}

// Sets or deletes up to 32 white list addresses and answers with one result per address, at the
// same index as in the request. A refused entity type or a missing data house still gets an
// answer, with the addresses echoed and the results left at zero.
void SldComm::hCtrlAllowIP(SldUserInfo* user, SldCtrlAllowIP* body) {
    SLD_TRACE();
    if (body == nullptr)
        return;
    xui32 num = body->mNum;
    if (num > 32) {
        SLDLOG(LOG_WARN, "SldCtrlAllowIP mNum %u over 32: cut to 32", num);
        num = 32;
    }
    Boolean ok = mChkIMSEntityType((SldIMSEntityType)body->mIMSEntType);
    DhEntity* dh = dhOf(mSldApp);
    mMkZurOraHeader(zurOraTypeCtrlAllowIPRes);
    SldCtrlAllowIPRes* r = &mZurOraBuff.mBody.mCtrlAllowIPRes;
    // Entries the loop skips keep this zero as their result.
    memset(r, 0, sizeof(*r));
    r->mIMSEntType = body->mIMSEntType;
    r->mIsSet = body->mIsSet;
    r->mNum = num;
    r->mIPver = body->mIPver;
    for (xui32 i = 0; i < num; i++) {
        xc8* a = body->mIPAddr[i];
        memcpy(r->mIPAddr[i], a, sizeof(r->mIPAddr[i]));
        if (ok != uTrue || dh == nullptr)
            continue;
        // The white list calls take a bare pointer without a length, so an address that fills its
        // whole field would be read past its end.
        if (memchr(a, 0, sizeof(body->mIPAddr[i])) == nullptr) {
            SLDLOG(LOG_WARN, "SldCtrlAllowIP address %u without terminator", i);
            continue;
        }
        // Both directions can be repeated: setting an address already listed succeeds without a
        // second insert, and deleting one that is absent counts as done. An address given twice in
        // one request therefore succeeds both times.
        if (body->mIsSet == uTrue) {
            r->mResult[i] = dh->mSearchWhiteList(a);
            if (r->mResult[i] != uTrue)
                r->mResult[i] = dh->mInsertWhiteList(a);
        } else {
            r->mResult[i] = dh->mSearchWhiteList(a) == uTrue ? dh->mDeleteWhiteList(a) : uTrue;
        }
    }
    mSendZurOra2User(user);
}

void SldComm::hCtrlExtTCPTp(SldUserInfo* user, SldCtrlExtTCPTp* body) {
    SLD_TRACE();
    if (body == nullptr || mZurOraHead == nullptr)
        return;
    // Once a spoke has been given the request, nothing is answered here; the failure answer below
    // is only for a request that could not be passed on.
    if (mBypassUser2Spoke(reinterpret_cast<ZurOra*>(mZurOraHead)) == uTrue)
        return;
    SldCtrlExtTCPTp copy = *body;
    mMkZurOraHeader(zurOraTypeCtrlExtTCPTpRes);
    mZurOraBuff.mBody.mCtrlExtTCPTpRes.mResult = uFalse;
    mZurOraBuff.mBody.mCtrlExtTCPTpRes.mInfo = copy;
    mSendZurOra2User(user);
}

void SldComm::hCtrlThreshold(SldUserInfo* user, SldCtrlThreshold* body) {
    SLD_TRACE();
    if (body == nullptr)
        return;
    SldCtrlThreshold t = *body;
    DhEntity* dh = dhOf(mSldApp);
    if (dh != nullptr && dh->mGetTraf() != nullptr) {
        SldTrafStatus* ts = dh->mGetTraf();
        // The percentages become counts here, for mChkTrafStatus to compare with each round's
        // increase. With a limit of 1000, onset 80 and abatement 60, congestion starts above 800
        // and ends at 600 or less; between the two the state holds. A percentage of zero means the
        // full limit.
        ts->mThreshold = t;
        // Unsigned 32-bit arithmetic: the products wrap before the division.
        ts->mOnReg = t.mCongOnset == 0 ? t.mREGLimit : t.mCongOnset * t.mREGLimit / 100;
        ts->mOnInitReq = t.mCongOnset == 0 ? t.mInitREQLimit : t.mCongOnset * t.mInitREQLimit / 100;
        ts->mOffReg = t.mCongAbatement == 0 ? t.mREGLimit : t.mREGLimit * t.mCongAbatement / 100;
        ts->mOffInitReq =
            t.mCongAbatement == 0 ? t.mInitREQLimit : t.mInitREQLimit * t.mCongAbatement / 100;
    } else {
        SLDLOG(LOG_MIN, "traffic status not available: thresholds not stored");
    }
    mMkZurOraHeader(zurOraTypeCtrlThresholdRes);
    mZurOraBuff.mBody.mCtrlThresholdRes.mResult = uTrue;
    mZurOraBuff.mBody.mCtrlThresholdRes.mInfo = t;
    mSendZurOra2User(user);
}

// The answer is a single message, marked as the last and holding zero entries; the request's body
// is not looked at.
void SldComm::hGetExtTpStats(SldUserInfo* user, SldGetExtTpStats*) {
    SLD_TRACE();
    mMkZurOraHeader(zurOraTypeGetExtTpStatsRes);
    SldGetExtTpStatsRes* r = &mZurOraBuff.mBody.mGetExtTpStatsRes;
    memset(r, 0, sizeof(*r));
    r->mIsLast = uTrue;
    r->mExtTpNum = 0;
    mSendZurOra2User(user);
}

void SldComm::hSetLdParams(SldUserInfo* user, SldSetLdParams* body) {
    SLD_TRACE();
    if (body == nullptr)
        return;
    SldSetLdParams p = *body;
    DhEntity* dh = dhOf(mSldApp);
    if (dh != nullptr)
        dh->mSetLdParams(&p);
    mMkZurOraHeader(zurOraTypeSetLdParamsRes);
    mZurOraBuff.mBody.mSetLdParams = p;
    mSendZurOra2User(user);
}

// Called from mChkTrafStatus when a congestion state has flipped, not in answer to a request. The
// user table is created only in the hub, so elsewhere this returns at once.
void SldComm::hCongStatus(Boolean isREGISTER, Boolean isCongestion, timeval time) {
    SLD_TRACE();
    if (mUserUid == nullptr)
        return;
    mMkZurOraHeader(zurOraTypeCongStatus);
    SldCongStatus* c = &mZurOraBuff.mBody.mCongStatus;
    c->mIsCongestion = isCongestion;
    c->mIsREGISTER = isREGISTER;
    // This is when the condition began, not when it is reported: with a duration of 5 seconds, a
    // crossing seen at second 100 is reported at about 105 and carries 100.
    c->mTime = time;
    // By id, not by the table's cursor: a failed send removes its user.
    mUserUid->mWalkById([this](SldUserInfo* u) {
        if (u->mUserKey.mPrcType == sldPrcTypeApp)
            mSendZurOra2User(u);
    });
}
