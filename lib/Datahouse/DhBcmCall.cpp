// BCM calls of the entity's cluster, keyed by call id and from tag. Lengths
// come from callers that read them off the wire: they are clamped to the
// fields, so every stored text stays terminated within its field.
#include "DhEntity.h"
#include "DhLog.h"

#include <cstring>
#include <ctime>

namespace {

// Leaves the last byte of each field for the terminator. The fields are 129 and 65 bytes, which
// together make the 194 bytes of the key.
const xui32 kCallIdMax = sizeof(SldBcmCallKey::mCallId) - 1;   // 128
const xui32 kFromTagMax = sizeof(SldBcmCallKey::mFromTag) - 1; // 64

// Builds the zero-filled record (its first 194 bytes are the key); uFalse
// after the DEB3 line for a missing text or length.
Boolean mkBcmCall(const xc8* who, const xc8* callId, xui32 callIdLen, const xc8* fromTag,
                  xui32 fromTagLen, SldBcmCall* rec) {
    // A zero length counts as missing, so no record is ever built from it. The callers return
    // uFalse before they touch the table.
    if (callId == nullptr || fromTag == nullptr || callIdLen == 0 || fromTagLen == 0) {
        DHLOG(LOG_DEB3, "%s pram [CallId] or [FromTag] is NULL", who);
        return uFalse;
    }
    // The table is given sizeof(mKey) bytes, not the text lengths. The bytes behind each text must
    // therefore be zero, or the same call could give different keys on insert and on lookup.
    memset(static_cast<void*>(rec), 0, sizeof(*rec));
    // The text ends at the first NUL, the given length or the field limit, whichever comes first:
    // a length of 200 without a NUL keeps 128 bytes. Insert, search and delete all cut here, so a
    // long id still leads to the same key.
    const size_t c = strnlen(callId, callIdLen < kCallIdMax ? callIdLen : kCallIdMax);
    const size_t f = strnlen(fromTag, fromTagLen < kFromTagMax ? fromTagLen : kFromTagMax);
    memcpy(rec->mKey.mCallId, callId, c);
    memcpy(rec->mKey.mFromTag, fromTag, f);
    return uTrue;
}

// The texts of a record that may come from a caller, bounded by their fields.
#define BCM_TEXTS(r) (int)kCallIdMax, (r)->mKey.mCallId, (int)kFromTagMax, (r)->mKey.mFromTag

xui32 nowSec() {
    return (xui32)time(nullptr);
}

} // namespace

// The unsigned difference stays right when the seconds wrap: stamp 0xFFFFFFF0 and now 0x10 give
// 32. With the limit of 60 that the constructor sets in hub mode, an age of 60 is kept and 61 is
// garbage. In the other mode the constructor leaves the limit at 0.
Boolean DhEntity::mIsBcmCallGarbage(const SldBcmCall* call, xui32 now) const {
    return (xui32)(now - call->mTimeStamp) > mBcmCallOpt.mHashDelDiffTime ? uTrue : uFalse;
}

Boolean DhEntity::mInsertBcmCall(xc8* callId, xui32 callIdLen, xc8* fromTag, xui32 fromTagLen,
                                 xui8 vcId, xui8 instId, xui32 timeStamp) {
    static const xc8* fn = "mInsertBcmCall";
    DH_TRACE(fn);
    SldBcmCall rec;
    if (mkBcmCall(fn, callId, callIdLen, fromTag, fromTagLen, &rec) != uTrue)
        return uFalse;
    // vcId is only data in the record. The table is addressed with the entity's own mVcId, as in
    // the other methods here.
    rec.mVcId = vcId;
    rec.mInstId = instId;
    rec.mTimeStamp = timeStamp;
    DHLOG(LOG_DEB0, "%s [CallId=%.*s][FromTag=%.*s][VC=%d][Inst=%d][TimeStamp=%d]", fn,
          BCM_TEXTS(&rec), vcId, instId, (int)timeStamp);
    // The table object is null when the layout was made without BCM calls or the segment is
    // detached. mInsert reports failure by a null pointer, unlike the other table calls, which are
    // compared with uTrue.
    if (mBcmCallHash == nullptr || mBcmCallHash->mInsert(mVcId, &rec.mKey, sizeof(rec.mKey), &rec,
                                                         nullptr, nullptr) == nullptr) {
        DHLOG(LOG_MIN, "FAIL! mBcmCallHash::mInsert [CallId=%.*s][FromTag=%.*s]", BCM_TEXTS(&rec));
        return uFalse;
    }
    return uTrue;
}

Boolean DhEntity::mSearchBcmCall(xc8* callId, xui32 callIdLen, xc8* fromTag, xui32 fromTagLen,
                                 SldBcmCall** getBcmCall) {
    static const xc8* fn = "mSearchBcmCall";
    DH_TRACE(fn);
    SldBcmCall rec;
    if (mkBcmCall(fn, callId, callIdLen, fromTag, fromTagLen, &rec) != uTrue)
        return uFalse;
    DHLOG(LOG_DEB0, "%s [CallId=%.*s][FromTag=%.*s]", fn, BCM_TEXTS(&rec));
    SldBcmCall* found = nullptr;
    if (mBcmCallHash == nullptr || mBcmCallHash->mLookup(mVcId, &rec.mKey, sizeof(rec.mKey), &found,
                                                         nullptr, nullptr, uFalse) != uTrue) {
        DHLOG(LOG_DEB3, "FAIL! mBcmCallHash::mLookup [CallId=%.*s][FromTag=%.*s]", BCM_TEXTS(&rec));
        return uFalse;
    }
    // A null getBcmCall makes this a pure existence test. On failure the caller's pointer is left
    // as it was, so test the result before using it.
    if (getBcmCall != nullptr)
        *getBcmCall = found;
    return uTrue;
}

Boolean DhEntity::mDeleteBcmCall(xc8* callId, xui32 callIdLen, xc8* fromTag, xui32 fromTagLen) {
    static const xc8* fn = "mDeleteBcmCall";
    DH_TRACE(fn);
    // Only the key is passed on for the delete; the other fields stay zero.
    SldBcmCall rec;
    if (mkBcmCall(fn, callId, callIdLen, fromTag, fromTagLen, &rec) != uTrue)
        return uFalse;
    DHLOG(LOG_DEB0, "%s [CallId=%.*s][FromTag=%.*s]", fn, BCM_TEXTS(&rec));
    if (mBcmCallHash == nullptr ||
        mBcmCallHash->mDelete(mVcId, &rec.mKey, sizeof(rec.mKey), nullptr) != uTrue) {
        DHLOG(LOG_MIN, "FAIL! mBcmCallHash::mDelete [CallId=%.*s][FromTag=%.*s]", BCM_TEXTS(&rec));
        return uFalse;
    }
    return uTrue;
}

// The record does not go through mkBcmCall, so the caller must supply the key exactly as stored,
// zero fill included. A record obtained from mSearchBcmCall has it.
Boolean DhEntity::mUpdateBcmCall(SldBcmCall* bcmCall) {
    static const xc8* fn = "mUpdateBcmCall";
    DH_TRACE(fn);
    if (bcmCall == nullptr) {
        DHLOG(LOG_DEB3, "%s pram[SldBcmCall] is NULL", fn);
        return uFalse;
    }
    DHLOG(LOG_DEB0, "%s [CallId=%.*s][FromTag=%.*s][VC=%d][Inst=%d][TimeStamp=%d]", fn,
          BCM_TEXTS(bcmCall), bcmCall->mVcId, bcmCall->mInstId, (int)bcmCall->mTimeStamp);
    if (mBcmCallHash == nullptr ||
        mBcmCallHash->mUpdate(mVcId, &bcmCall->mKey, sizeof(bcmCall->mKey), bcmCall, nullptr,
                              nullptr) != uTrue) {
        DHLOG(LOG_MIN, "FAIL! mBcmCallHash::mUpdate [CallId=%.*s][FromTag=%.*s]",
              BCM_TEXTS(bcmCall));
        return uFalse;
    }
    return uTrue;
}

// Works on the entity's own cluster and does nothing without a table.
void DhEntity::mRebuildBcmCall() {
    DH_TRACE("mRebuildBcmCall");
    if (mBcmCallHash != nullptr)
        mBcmCallHash->mRebuild(mVcId);
}

void DhEntity::mDisplayBcmCall() {
    static const xc8* fn = "mDisplayBcmCall";
    DH_TRACE(fn);
    static const xc8 eq[] =
        "====================================================================================";
    static const xc8 dash[] =
        "------------------------------------------------------------------------------------";
    // 84 characters and the terminator make 85, so a rule edited to another length stops the
    // build.
    static_assert(sizeof(eq) == 85 && sizeof(dash) == 85, "rules of 84 characters");
    // Read once, so that all records of one listing are judged against the same moment.
    const xui32 now = nowSec();
    xui32 hold = 0;
    if (mBcmCallHash != nullptr)
        hold = mBcmCallHash->mGetHoldEleNum(mVcId);
    DHLOG(LOG_DEB0, "%s curr ts(%d)", fn, (int)now);
    DHLOG(LOG_DEB0, "%s", eq);
    DHLOG(LOG_DEB0, "BcmCall (HoldNum:%d)", (int)hold);
    DHLOG(LOG_DEB0, "%s", dash);
    DHLOG(LOG_DEB0, "%-64s", "CallID");
    DHLOG(LOG_DEB0, "%-64s", "FromTag");
    DHLOG(LOG_DEB0, "%-10s %-10s %-10s", "VC", "INST", "TimeStamp");
    DHLOG(LOG_DEB0, "%s", dash);
    // The walk starts only after a successful rewind. Otherwise the listing still shows its head
    // and closing rule, with no records between.
    if (mBcmCallHash != nullptr && mBcmCallHash->mRewind(mVcId, nullptr, 0) == uTrue) {
        xc8* key = nullptr;
        xui32 keySize = 0;
        SldBcmCall* call = nullptr;
        while (mBcmCallHash->mNext(mVcId, &key, &keySize, &call, nullptr, nullptr) == uTrue) {
            // Pads to 64 columns but cuts only at 128: an id of 20 characters gets 44 spaces, one
            // of 100 is printed whole.
            DHLOG(LOG_DEB0, "%-64.*s", (int)kCallIdMax, call->mKey.mCallId);
            DHLOG(LOG_DEB0, "%-64.*s", (int)kFromTagMax, call->mKey.mFromTag);
            DHLOG(LOG_DEB0, "%-10d %-10d %-10u", call->mVcId, call->mInstId, call->mTimeStamp);
            // Garbage is only marked in the listing; nothing is deleted during the walk.
            if (mIsBcmCallGarbage(call, now) == uTrue)
                DHLOG(LOG_DEB0, "^ this is gabage BcmCall");
        }
    }
    DHLOG(LOG_DEB0, "%s", eq);
}
