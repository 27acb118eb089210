// The select backend: the world's read, write and StFd sets, the descriptor
// maps, the six descriptor categories of a cycle's dispatch and the recovery
// after a failed select. The sets are kept between cycles and rebuilt only
// when a rebuild flag is up.
#include "BkBackend.h"
#include "BkLog.h"
#include "BkWorldInt.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

// ---------------------------------------------------------------- fd_set helpers

void makeFdsetBitwiseOR(xuc8* par, xuc8* src, int sz) {
    // Works four bytes at a time through memcpy, which asks nothing of the buffers' alignment. For
    // sz 10 this loop covers bytes 0 to 7 and the next one bytes 8 and 9.
    int i = 0;
    for (; i + 4 <= sz; i += 4) {
        xui32 a, b;
        memcpy(&a, par + i, 4);
        memcpy(&b, src + i, 4);
        a |= b;
        memcpy(par + i, &a, 4);
    }
    for (; i < sz; i++)
        par[i] |= src[i];
}

#define BK_FDSET_WORDS ((int)(sizeof(fd_set) / sizeof(fd_mask)))
#define BK_FDMASK_BITS ((int)(8 * sizeof(fd_mask)))

// Keeps a pointer to the caller's set, not a copy, so the set must outlive the walk. mFmIdx is -1
// before the first descriptor and -2 once the set is exhausted.
void BkFdSetCheck::mInit(fd_set* fds) {
    mFdMask = __FDS_BITS(fds);
    mFmIdx = -1;
    mFcIdx = 0;
    mFbIdx = 0;
}

// Returns the set descriptors in ascending order, then -2 on every further call until mInit. The
// position is stored as word, byte and bit: with 64-bit words, descriptor 77 is word 1, byte 1,
// bit 5, and the next search starts at 64 + 8 + 5 + 1 = 78.
xi32 BkFdSetCheck::mNext() {
    if (mFmIdx == -2)
        return -2;
    // Position after the last descriptor returned.
    int pos;
    if (mFmIdx == -1)
        pos = 0;
    else
        pos = mFmIdx * BK_FDMASK_BITS + (int)mFcIdx * 8 + (int)mFbIdx + 1;
    while (pos < BK_SELECT_MAX_FD) {
        int w = pos / BK_FDMASK_BITS;
        // An empty word is stepped over whole, which keeps the walk of a sparse set short.
        if (mFdMask[w] == 0) {
            pos = (w + 1) * BK_FDMASK_BITS;
            continue;
        }
        int bit = pos % BK_FDMASK_BITS;
        // Drops the bits below the search position. Nothing left means that the rest of this word
        // is empty, and __builtin_ctzl has no defined result for 0, so that case must be left
        // before it.
        fd_mask rest = (fd_mask)((unsigned long)mFdMask[w] >> bit);
        if (rest == 0) {
            pos = (w + 1) * BK_FDMASK_BITS;
            continue;
        }
        // The count of trailing zeros is the distance to the next set bit: searching from 78 with
        // 80 set gives 78 + 2.
        int fd = pos + __builtin_ctzl((unsigned long)rest);
        mFmIdx = fd / BK_FDMASK_BITS;
        mFcIdx = (xui32)((fd % BK_FDMASK_BITS) / 8);
        mFbIdx = (xui32)(fd % 8);
        return fd;
    }
    mFmIdx = -2;
    return -2;
}

// ---------------------------------------------------------------- request

void BkWorld::sMakeSelectRequestRdFds(fd_set* rd, Boolean isFdSetNoBits) {
    // Adding or enabling a reader sets its bit straight away, while disabling or deleting one
    // raises this flag. The set and its highest descriptor are then worked out again from the
    // readers that are registered and enabled.
    if (sRdFdRedoFds == uTrue) {
        FD_ZERO(&sRdFdBits);
        // -1 stands for no descriptor, so that highest plus one gives select a count of 0.
        sRdFdMaxFd = -1;
        for (int p = 0; p < 2; p++) {
            BkSensorRdFdArray* arr = sRdFdArray[p];
            if (arr == nullptr)
                continue;
            for (xui32 i = 0; i < arr->mMaxEleId && i < arr->mMaxEleNum; i++) {
                BkSensorRdFdArrayEle* e = arr->mArray[i];
                if (e->mIsUsed != uTrue || e->mObj.mEnabled == 0)
                    continue;
                FD_SET(e->mObj.mFd, &sRdFdBits);
                if (e->mObj.mFd > sRdFdMaxFd)
                    sRdFdMaxFd = e->mObj.mFd;
            }
        }
        sRdFdRedoFds = uFalse;
        *rd = sRdFdBits;
        return;
    }
    // On this path uTrue means that the caller's set holds nothing worth keeping and can be
    // overwritten; otherwise the kept bits are added to those already there.
    if (isFdSetNoBits == uTrue)
        *rd = sRdFdBits;
    else
        makeFdsetBitwiseOR((xuc8*)rd, (xuc8*)&sRdFdBits, (int)sizeof(fd_set));
}

void BkWorld::sMakeSelectRequestWrFds(fd_set* wr, Boolean isFdSetNoBits) {
    if (sWrFdRedoFds == uTrue) {
        FD_ZERO(&sWrFdBits);
        sWrFdMaxFd = -1;
        for (int p = 0; p < 2; p++) {
            BkSensorEnableArray* en = sWrFdEnableArray[p];
            BkSensorWrFdArray* arr = sWrFdArray[p];
            if (en == nullptr || arr == nullptr)
                continue;
            // Walks the enable array, whose elements hold writer ids, and looks each id up in the
            // writer array. An id that no longer finds a writer is passed over.
            for (xui32 i = 0; i < en->mMaxEleId && i < en->mMaxEleNum; i++) {
                if (en->mArray[i]->mIsUsed != uTrue)
                    continue;
                BkSensorWrFd* w = nullptr;
                if (arr->mFind(en->mArray[i]->mObj, &w) != uTrue || w->mEnabled == 0)
                    continue;
                FD_SET(w->mFd, &sWrFdBits);
                if (w->mFd > sWrFdMaxFd)
                    sWrFdMaxFd = w->mFd;
            }
        }
        sWrFdRedoFds = uFalse;
        *wr = sWrFdBits;
        return;
    }
    if (isFdSetNoBits == uTrue)
        *wr = sWrFdBits;
    else
        makeFdsetBitwiseOR((xuc8*)wr, (xuc8*)&sWrFdBits, (int)sizeof(fd_set));
}

// StFd descriptors have a kept set of their own but are waited for as readable, so their bits are
// merged into the read set.
void BkWorld::sMakeSelectRequestStFds(fd_set* rd) {
    if (sIsUseStFd != uTrue)
        return;
    if (sStEnFdRedoFds == uTrue) {
        FD_ZERO(&sStEnFdBits);
        sStEnFdMaxFd = -1;
        for (int p = 0; p < 2; p++) {
            BkSensorStFdArray* arr = sStEnFdArray[p];
            if (arr == nullptr)
                continue;
            for (xui32 i = 0; i < arr->mMaxEleId && i < arr->mMaxEleNum; i++) {
                BkSensorStFdArrayEle* e = arr->mArray[i];
                if (e->mIsUsed != uTrue || e->mObj.mEnabled == 0)
                    continue;
                FD_SET(e->mObj.mFd, &sStEnFdBits);
                if (e->mObj.mFd > sStEnFdMaxFd)
                    sStEnFdMaxFd = e->mObj.mFd;
            }
        }
        sStEnFdRedoFds = uFalse;
    }
    makeFdsetBitwiseOR((xuc8*)rd, (xuc8*)&sStEnFdBits, (int)sizeof(fd_set));
}

void BkWorld::sMakeSelectRequest(fd_set* rd, fd_set* wr, fd_set* ex, timeval* tout,
                                 Boolean isFdSetNoBits) {
    sMakeSelectRequestSigNTime(tout);
    sMakeSelectRequestRdFds(rd, isFdSetNoBits);
    sMakeSelectRequestWrFds(wr, isFdSetNoBits);
    // Must follow the read step, which may overwrite rd and would wipe out the StFd bits merged
    // here.
    sMakeSelectRequestStFds(rd);
    // No sensor here asks for exceptional conditions; ex is cleared when the caller says its sets
    // are blank and is otherwise left alone.
    if (isFdSetNoBits == uTrue)
        FD_ZERO(ex);
}

void BkWorld::makeSelectRequest(fd_set* rd, fd_set* wr, fd_set* ex, timeval* tout,
                                Boolean isFdSetNoBits) {
    sMakeSelectRequest(rd, wr, ex, tout, isFdSetNoBits);
}

xi32 BkWorld::sSelect(xi32 nfds, fd_set* rd, fd_set* wr, fd_set* ex, timeval* tout) {
    // A poll world has dropped its descriptor maps, so a null first map sends the wait to the
    // backend, and the sets and nfds passed in are not used.
    if (mBackend != nullptr && sFd2RdArrayIdxArray[0] == nullptr)
        return mBackend->mWait(tout);
    bkSigWaitBegin();
    const xi32 n = select(nfds, rd, wr, ex, tout);
    bkSigWaitEnd();
    return n;
}

// ---------------------------------------------------------------- dispatch

xui32 BkWorld::sDispatchSensorWrFds(xuc8 pri, fd_set* wr, xi32 rcvNum) {
    // Goes through the enabled writers of one priority and calls those whose bit came back set.
    // The return value is the number of sensors served, which sDispatchSensors adds to its total.
    BkSensorEnableArray* en = sWrFdEnableArray[pri];
    BkSensorWrFdArray* arr = sWrFdArray[pri];
    if (en == nullptr || arr == nullptr)
        return 0;
    xui32 cnt = 0;
    // The upper bound is taken once, so a writer that a handler enables in a slot beyond it waits
    // for a later cycle.
    xui32 bound = en->mMaxEleId;
    for (xui32 i = 0; i < bound && i < en->mMaxEleNum; i++) {
        if (en->mArray[i]->mIsUsed != uTrue)
            continue;
        BkSensorWrFd* w = nullptr;
        // Looked up afresh for each element, because an earlier handler may have unregistered this
        // writer.
        if (arr->mFind(en->mArray[i]->mObj, &w) != uTrue)
            continue;
        // The range test comes first because FD_ISSET with a descriptor outside the set would read
        // beyond it.
        if (w->mFd < 0 || w->mFd >= BK_SELECT_MAX_FD || !FD_ISSET(w->mFd, wr))
            continue;
        BK_TRACE_INV(this, LOG_INFO, "WrF[%x] Id(%d) fd(%d) Inv[%d]", BK_PX(w), (int)w->mId,
                     (int)w->mFd, (int)sInvNum);
        if (w->mHandleWrFd != nullptr) {
            w->mHandleWrFd(this, w);
        } else {
            BKAPP_TRACE_INV(this, LOG_CRIT, "ERROR:WrF[%x] Inv[%d]", BK_PX(w), (int)sInvNum);
        }
        cnt++;
        // The limit is tested after the call, so with sDispatchNum 5 the walk stops at the sixth
        // sensor. A positive rcvNum also ends it once that many were served, as select reported no
        // more ready bits than that; 0 sets no such limit.
        if (cnt > sDispatchNum || (rcvNum > 0 && cnt >= (xui32)rcvNum))
            break;
        // A handler may have led to the enable array being replaced; the walk then stops instead
        // of going on with the old pointer.
        if (sWrFdEnableArray[pri] != en)
            break;
    }
    return cnt;
}

// Calls one read sensor; the caller has checked that it is registered.
static inline void bkCallRd(BkWorld* w, BkSensorRdFd* r) {
    BK_TRACE_INV(w, LOG_INFO, "RdF[%x] Id(%d) fd(%d) Inv[%d]", BK_PX(r), (int)r->mId, (int)r->mFd,
                 (int)w->sInvNum);
    if (r->mHandleRdFd != nullptr) {
        r->mHandleRdFd(w, r);
    } else {
        BKAPP_TRACE_INV(w, LOG_CRIT, "ERROR:RdF[%x] Inv[%d]", BK_PX(r), (int)w->sInvNum);
    }
}

// Tests every used slot against the ready set, in slot order. The cost follows the number of
// slots, which suits a small array.
xui32 BkWorld::sDispatchSensorRdFdsFromArrayFirst(xuc8 pri, fd_set* rd, xi32 rcvNum) {
    BkSensorRdFdArray* arr = sRdFdArray[pri];
    if (arr == nullptr)
        return 0;
    xui32 cnt = 0;
    for (xui32 i = 0; i < arr->mMaxEleId && i < arr->mMaxEleNum; i++) {
        BkSensorRdFdArrayEle* e = arr->mArray[i];
        if (e->mIsUsed != uTrue)
            continue;
        BkSensorRdFd* r = &e->mObj;
        if (r->mFd < 0 || r->mFd >= BK_SELECT_MAX_FD || !FD_ISSET(r->mFd, rd))
            continue;
        bkCallRd(this, r);
        cnt++;
        if (cnt > sDispatchNum || (rcvNum > 0 && cnt >= (xui32)rcvNum))
            break;
        if (sRdFdArray[pri] != arr)
            break;
    }
    return cnt;
}

// Walks the ready descriptors in ascending order and finds each one's reader through the map from
// descriptor to slot. The cost follows the ready set and not the array, which suits many sensors.
xui32 BkWorld::sDispatchSensorRdFdsFromFdFirst(xuc8 pri, fd_set* rd, xi32 rcvNum) {
    BkSensorRdFdArray* arr = sRdFdArray[pri];
    xi32* map = sFd2RdArrayIdxArray[pri];
    if (arr == nullptr || map == nullptr)
        return 0;
    xui32 cnt = 0;
    BkFdSetCheck chk;
    chk.mInit(rd);
    for (xi32 fd = chk.mNext(); fd >= 0; fd = chk.mNext()) {
        xi32 slot = map[fd];
        // No reader of this priority has the descriptor; its bit may belong to the other priority
        // or to an StFd sensor.
        if (slot < 0)
            continue;
        BkSensorRdFd* r = nullptr;
        // Handlers run during this walk, so the slot is checked to be in use still and to hold a
        // reader of this very descriptor before it is called.
        if (arr->mFind((xui32)slot, &r) != uTrue || r->mFd != fd)
            continue;
        bkCallRd(this, r);
        cnt++;
        if (cnt > sDispatchNum || (rcvNum > 0 && cnt >= (xui32)rcvNum))
            break;
        if (sRdFdArray[pri] != arr)
            break;
    }
    return cnt;
}

// Tests against the same read set as the read sensors, since the request merged both kinds into
// it. A descriptor that has a reader and an StFd sensor can therefore serve both.
xui32 BkWorld::sDispatchSensorStFds(xuc8 pri, fd_set* rd, xi32 rcvNum) {
    BkSensorStFdArray* arr = sStEnFdArray[pri];
    if (arr == nullptr)
        return 0;
    xui32 cnt = 0;
    for (xui32 i = 0; i < arr->mMaxEleId && i < arr->mMaxEleNum; i++) {
        BkSensorStFdArrayEle* e = arr->mArray[i];
        if (e->mIsUsed != uTrue)
            continue;
        BkSensorStFd* s = &e->mObj;
        if (s->mFd < 0 || s->mFd >= BK_SELECT_MAX_FD || !FD_ISSET(s->mFd, rd))
            continue;
        BK_TRACE_INV(this, LOG_INFO, "StF[%x] Id(%d) fd(%d) Inv[%d]", BK_PX(s), (int)s->mId,
                     (int)s->mFd, (int)sInvNum);
        if (s->mHandleStFd != nullptr) {
            s->mHandleStFd(this, s);
        } else {
            BKAPP_TRACE_INV(this, LOG_CRIT, "ERROR:StF[%x] Inv[%d]", BK_PX(s), (int)sInvNum);
        }
        cnt++;
        if (cnt > sDispatchNum || (rcvNum > 0 && cnt >= (xui32)rcvNum))
            break;
        if (sStEnFdArray[pri] != arr)
            break;
    }
    return cnt;
}

static inline bool bkFdSetEmpty(const fd_set* s) {
    const fd_mask* w = __FDS_BITS(s);
    fd_mask any = 0;
    for (int i = 0; i < BK_FDSET_WORDS; i++)
        any |= w[i];
    return any == 0;
}

// A category that can call no handler (its set came back empty, or it holds
// no sensor when it would start) is passed over without its walk.
xui32 BkWorld::sDispatchSensors(fd_set* rd, fd_set* wr, fd_set* ex, timeval* tout, xi32 rcvNum) {
    (void)ex;
    (void)tout;
    // Judged once, before any handler runs, and used for both priorities.
    const bool anyWr = !bkFdSetEmpty(wr);
    const bool anyRd = !bkFdSetEmpty(rd);
    xui32 sum = 0;
    // Priority 0 is served completely before priority 1, and within each the order is writers,
    // readers, StFd sensors. Each category counts from 0 while sum is tested between them, so the
    // limit can be passed: with sDispatchNum 10, eight writers and then eleven readers give 19
    // before the return.
    for (xuc8 p = 0; p < 2; p++) {
        BkSensorEnableArray* en = sWrFdEnableArray[p];
        if (anyWr && en != nullptr && en->mHoldNum != 0) {
            sum += sDispatchSensorWrFds(p, wr, rcvNum);
            if (sum > sDispatchNum)
                return sum;
        }
        if (!anyRd)
            continue;
        BkSensorRdFdArray* arr = sRdFdArray[p];
        if (arr != nullptr && arr->mHoldNum != 0) {
            // With 20 slots and three ready descriptors the slots are walked; with 200 slots, or
            // with more than 16 ready, the descriptors are.
            if (arr->mMaxEleId <= 32 && rcvNum <= 16)
                sum += sDispatchSensorRdFdsFromArrayFirst(p, rd, rcvNum);
            else
                sum += sDispatchSensorRdFdsFromFdFirst(p, rd, rcvNum);
            if (sum > sDispatchNum)
                return sum;
        }
        BkSensorStFdArray* st = sStEnFdArray[p];
        if (sIsUseStFd == uTrue && st != nullptr && st->mHoldNum != 0) {
            sum += sDispatchSensorStFds(p, rd, rcvNum);
            if (sum > sDispatchNum)
                return sum;
        }
    }
    return sum;
}

xui32 BkWorld::dispatchSensors(fd_set* rd, fd_set* wr, fd_set* ex, timeval* tout, xi32 rcvNum) {
    return sDispatchSensors(rd, wr, ex, tout, rcvNum);
}

// ---------------------------------------------------------------- recovery

static bool bkProbeFd(int fd, bool forRead) {
    fd_set s;
    FD_ZERO(&s);
    FD_SET(fd, &s);
    // A zero timeout makes select return at once. A valid descriptor that is not ready gives 0 and
    // still passes; an invalid one gives -1.
    timeval z = {0, 0};
    int r = forRead ? select(BK_SELECT_MAX_FD, &s, nullptr, nullptr, &z)
                    : select(BK_SELECT_MAX_FD, nullptr, &s, nullptr, &z);
    return r >= 0;
}

// One bad descriptor makes the whole select fail without saying which, so each requested one is
// probed alone. Those that fail are closed and their sensors unregistered in both priorities,
// after which the sets are blanked and marked for rebuilding.
void BkWorld::selectError(fd_set* rd, fd_set* wr, fd_set* ex) {
    for (int d = 0; d < BK_SELECT_MAX_FD; d++) {
        if (!FD_ISSET(d, rd) || bkProbeFd(d, true))
            continue;
        BKAPPLOG(LOG_MAJ, "ERROR: In selectError rd fd(%d)", d);
        close(d);
        for (int p = 0; p < 2; p++) {
            BkSensorRdFdArray* arr = sRdFdArray[p];
            for (xui32 i = 0; arr != nullptr && i < arr->mMaxEleId && i < arr->mMaxEleNum; i++) {
                BkSensorRdFdArrayEle* e = arr->mArray[i];
                if (e->mIsUsed != uTrue || e->mObj.mFd != d)
                    continue;
                sUnregister(&e->mObj);
                BKAPPLOG(LOG_MAJ, "ERROR:selectError rd fd(%d)", d);
            }
        }
    }
    for (int d = 0; d < BK_SELECT_MAX_FD; d++) {
        if (!FD_ISSET(d, wr) || bkProbeFd(d, false))
            continue;
        BKAPPLOG(LOG_MAJ, "ERROR: In selectError wr fd(%d)", d);
        close(d);
        for (int p = 0; p < 2; p++) {
            BkSensorWrFdArray* arr = sWrFdArray[p];
            for (xui32 i = 0; arr != nullptr && i < arr->mMaxEleId && i < arr->mMaxEleNum; i++) {
                BkSensorWrFdArrayEle* e = arr->mArray[i];
                if (e->mIsUsed != uTrue || e->mObj.mFd != d)
                    continue;
                sUnregister(&e->mObj);
                BKAPPLOG(LOG_MAJ, "selectError wr fd(%d)", d);
            }
        }
    }
    // The read set is gone through again because it also carries the StFd bits. A descriptor
    // closed in the first pass normally fails its probe again here, so an StFd sensor sharing it
    // is removed too.
    if (sIsUseStFd == uTrue) {
        for (int d = 0; d < BK_SELECT_MAX_FD; d++) {
            if (!FD_ISSET(d, rd) || bkProbeFd(d, true))
                continue;
            BKAPPLOG(LOG_MAJ, "ERROR: In selectError rd fd(%d)", d);
            close(d);
            for (int p = 0; p < 2; p++) {
                BkSensorStFdArray* arr = sStEnFdArray[p];
                for (xui32 i = 0; arr != nullptr && i < arr->mMaxEleId && i < arr->mMaxEleNum;
                     i++) {
                    BkSensorStFdArrayEle* e = arr->mArray[i];
                    if (e->mIsUsed != uTrue || e->mObj.mFd != d)
                        continue;
                    sUnregister(&e->mObj);
                    BKAPPLOG(LOG_MAJ, "ERROR:selectError stRd fd(%d)", d);
                }
            }
        }
    }
    // Blanked so that bits left over from the failed wait are not taken for ready descriptors.
    FD_ZERO(rd);
    FD_ZERO(wr);
    FD_ZERO(ex);
    // The level is tested once here to save walking all the arrays when the surviving sensors
    // would not be logged.
    if (BKAPP_ON(LOG_MAJ)) {
        for (int p = 0; p < 2; p++) {
            BkSensorRdFdArray* arr = sRdFdArray[p];
            for (xui32 i = 0; arr != nullptr && i < arr->mMaxEleId && i < arr->mMaxEleNum; i++)
                if (arr->mArray[i]->mIsUsed == uTrue)
                    BKAPPLOG(LOG_MAJ, "ERROR:In valid  rd fd(%d)", (int)arr->mArray[i]->mObj.mFd);
        }
        for (int p = 0; p < 2; p++) {
            BkSensorWrFdArray* arr = sWrFdArray[p];
            for (xui32 i = 0; arr != nullptr && i < arr->mMaxEleId && i < arr->mMaxEleNum; i++)
                if (arr->mArray[i]->mIsUsed == uTrue)
                    BKAPPLOG(LOG_MAJ, "ERROR:In valid  wr fd(%d)", (int)arr->mArray[i]->mObj.mFd);
        }
        if (sIsUseStFd == uTrue) {
            for (int p = 0; p < 2; p++) {
                BkSensorStFdArray* arr = sStEnFdArray[p];
                for (xui32 i = 0; arr != nullptr && i < arr->mMaxEleId && i < arr->mMaxEleNum; i++)
                    if (arr->mArray[i]->mIsUsed == uTrue)
                        BKAPPLOG(LOG_MAJ, "ERROR:In valid  stRd fd(%d)",
                                 (int)arr->mArray[i]->mObj.mFd);
            }
        }
    }
    // Makes the next request build all three sets and their highest descriptors from the sensors
    // that remain.
    sRdFdRedoFds = uTrue;
    sWrFdRedoFds = uTrue;
    sStEnFdRedoFds = uTrue;
}

// Uses the same test as sSelect, so a failed wait is recovered by the side that carried it out.
void BkWorld::sSelectError(fd_set* rd, fd_set* wr, fd_set* ex) {
    if (mBackend != nullptr && sFd2RdArrayIdxArray[0] == nullptr) {
        mBackend->mRecover();
        return;
    }
    selectError(rd, wr, ex);
}

// ---------------------------------------------------------------- the backend

namespace {

// The lasting sets belong to the world; mRd, mWr and mEx are working copies, needed because select
// overwrites what it is given. mWait fills them, and mDispatch or mRecover then reads them, so
// these must follow a mWait.
class BkSelectBackend : public BkBackend {
  public:
    explicit BkSelectBackend(BkWorld* world) : mWorld(world) {
        FD_ZERO(&mRd);
        FD_ZERO(&mWr);
        FD_ZERO(&mEx);
    }

    Boolean mIsValid() override { return uTrue; }

    // Expects a descriptor from 0 to BK_SELECT_MAX_FD - 1 and a priority of 0 or 1, since both
    // index arrays here unchecked.
    Boolean mAddRd(BkSensorRdFd* s) override {
        BkWorld* w = mWorld;
        if (s->mFd > w->sRdFdMaxFd)
            w->sRdFdMaxFd = s->mFd;
        BKLOG(LOG_INFO, "BkSensorRdFd[%x,%d] sRegister", BK_PX(s), (int)s->mId);
        xi32* map = w->sFd2RdArrayIdxArray[s->mPri];
        // Counted only if the place was free. A second reader for the same descriptor and priority
        // takes over the map entry without raising the count.
        if (map[s->mFd] < 0)
            w->sFd2RdArrayIdxArrayHoldNum[s->mPri]++;
        map[s->mFd] = (xi32)s->mId;
        FD_SET(s->mFd, &w->sRdFdBits);
        return uTrue;
    }

    Boolean mAddWr(BkSensorWrFd* s) override {
        BkWorld* w = mWorld;
        if (s->mFd > w->sWrFdMaxFd)
            w->sWrFdMaxFd = s->mFd;
        FD_SET(s->mFd, &w->sWrFdBits);
        xui32 id = s->mId;
        xui32 idx = 0;
        if (w->sWrFdEnableArray[s->mPri]->mSet(&id, nullptr, &idx) == nullptr) {
            BKAPPLOG(LOG_CRIT, "ERROR:BkWorld::sWrFdEnableArray[%d]->mSet(%d)Fail. err(%s)",
                     (int)s->mPri, (int)id, errorData.string);
            // The writer's bit was set above but it has no enable slot. A rebuild walks the enable
            // array, so it leaves this bit out again.
            w->sWrFdRedoFds = uTrue;
            return uFalse;
        }
        // Remembered so that disabling or deleting can release the slot without a search.
        s->mEnableIdx = (xi32)idx;
        return uTrue;
    }

    // Setting a bit can only raise the highest descriptor, so both are updated in place and no
    // rebuild is needed.
    Boolean mEnableRd(BkSensorRdFd* s) override {
        BkWorld* w = mWorld;
        FD_SET(s->mFd, &w->sRdFdBits);
        if (s->mFd > w->sRdFdMaxFd)
            w->sRdFdMaxFd = s->mFd;
        return uTrue;
    }

    Boolean mDisableRd(BkSensorRdFd* s) override {
        (void)s;
        // The bit is not simply cleared, because a reader of the other priority may share the
        // descriptor and the highest descriptor may fall. The rebuild settles both.
        mWorld->sRdFdRedoFds = uTrue;
        return uTrue;
    }

    Boolean mEnableWr(BkSensorWrFd* s) override {
        BkWorld* w = mWorld;
        FD_SET(s->mFd, &w->sWrFdBits);
        if (s->mFd > w->sWrFdMaxFd)
            w->sWrFdMaxFd = s->mFd;
        // A writer that still has a slot keeps it, so enabling twice does not list it twice.
        if (s->mEnableIdx < 0) {
            xui32 id = s->mId;
            xui32 idx = 0;
            if (w->sWrFdEnableArray[s->mPri]->mSet(&id, nullptr, &idx) == nullptr)
                BKAPPLOG(LOG_CRIT, "ERROR:BkWorld::sWrFdEnableArray[%d]->mSet(%d) Fail. err(%s)",
                         (int)s->mPri, (int)id, errorData.string);
            else
                s->mEnableIdx = (xi32)idx;
        }
        return uTrue;
    }

    // Besides asking for a rebuild this releases the enable slot, so dispatch passes the writer
    // over at once, even if its bit is still set in the current result.
    Boolean mDisableWr(BkSensorWrFd* s) override {
        BkWorld* w = mWorld;
        w->sWrFdRedoFds = uTrue;
        if (s->mEnableIdx >= 0) {
            if (w->sWrFdEnableArray[s->mPri]->mReset((xui32)s->mEnableIdx) != uTrue)
                BKAPPLOG(LOG_CRIT, "ERROR:sWrFdEnableArray[%d]->mReset(%d) Fail. err(%s)",
                         (int)s->mPri, (int)s->mEnableIdx, errorData.string);
            s->mEnableIdx = -1;
        }
        return uTrue;
    }

    void mDelRd(BkSensorRdFd* s) override {
        BkWorld* w = mWorld;
        w->sRdFdRedoFds = uTrue;
        xi32* map = w->sFd2RdArrayIdxArray[s->mPri];
        // Lowers the count only when a mapping existed, matching mAddRd, so deleting twice does
        // not count twice.
        if (s->mFd >= 0 && s->mFd < BK_SELECT_MAX_FD && map[s->mFd] >= 0) {
            map[s->mFd] = -1;
            w->sFd2RdArrayIdxArrayHoldNum[s->mPri]--;
        }
    }

    void mDelWr(BkSensorWrFd* s) override {
        BkWorld* w = mWorld;
        w->sWrFdRedoFds = uTrue;
        BkSensorEnableArray* en = w->sWrFdEnableArray[s->mPri];
        // The slot is released only if it is in use and still holds this writer's id; otherwise it
        // may already belong to another writer.
        if (s->mEnableIdx >= 0 && (xui32)s->mEnableIdx < en->mMaxEleNum &&
            en->mArray[s->mEnableIdx]->mIsUsed == uTrue &&
            en->mArray[s->mEnableIdx]->mObj == s->mId)
            en->mReset((xui32)s->mEnableIdx);
        s->mEnableIdx = -1;
    }

    // Call it after the request steps, since a rebuild there may change the three maxima. With 7
    // for writers, 12 for readers and 9 for StFd the result is 12, and select gets 13; with no
    // descriptors it is -1.
    xi32 mMaxFd() {
        BkWorld* w = mWorld;
        xi32 m = w->sWrFdMaxFd > w->sRdFdMaxFd ? w->sWrFdMaxFd : w->sRdFdMaxFd;
        if (w->sIsUseStFd == uTrue && w->sStEnFdMaxFd > m)
            m = w->sStEnFdMaxFd;
        return m;
    }

    // The read set is filled first and the StFd bits are then merged into it. Each wait starts
    // from fresh copies because the previous select left only the ready bits.
    xi32 mWait(timeval* tout) override {
        BkWorld* w = mWorld;
        w->sMakeSelectRequestRdFds(&mRd, uTrue);
        w->sMakeSelectRequestWrFds(&mWr, uTrue);
        w->sMakeSelectRequestStFds(&mRd);
        // Linux leaves the sets untouched when select fails, so the recovery
        // probes exactly the descriptors that were asked for.
        bkSigWaitBegin();
        xi32 n = select(mMaxFd() + 1, &mRd, &mWr, &mEx, tout);
        bkSigWaitEnd();
        if (n < 0) {
            // The log call may change errno, which the caller needs to judge the failure, so it is
            // saved and restored.
            int e = errno;
            BKLOG(LOG_DEB3, "select rcvNum -1 (%d,%s)", e, strerror(e));
            errno = e;
        }
        return n;
    }

    xui32 mDispatch(xi32 rcvNum) override {
        return mWorld->sDispatchSensors(&mRd, &mWr, &mEx, nullptr, rcvNum);
    }

    void mRecover() override { mWorld->selectError(&mRd, &mWr, &mEx); }

    // Writes the same request as mWait, but into the caller's BkFdsInfo, so an external loop can
    // do the waiting itself and leave the working copies alone.
    BkRtn mMakeRequest(BkFdsInfo* info) override {
        BkWorld* w = mWorld;
        BkFdsSelect* s = &info->mSelect;
        FD_ZERO(&s->mRdFds);
        FD_ZERO(&s->mWrFds);
        FD_ZERO(&s->mExFds);
        s->mTimeout = bkNoTimerTimeout;
        s->mEventNum = 0;
        w->sMakeSelectRequestSigNTime(&s->mTimeout);
        w->sMakeSelectRequestRdFds(&s->mRdFds, uTrue);
        w->sMakeSelectRequestWrFds(&s->mWrFds, uTrue);
        w->sMakeSelectRequestStFds(&s->mRdFds);
        xi32 m = mMaxFd();
        // With no descriptors, -1 is stored as the largest unsigned value; mWaitRequest casts it
        // back to int and adds 1, which gives 0.
        s->mMaxFdId = (xui32)m;
        return bkRtn_SUCCESS;
    }

    // Success is returned even if select fails, with the outcome in mEventNum. On Linux select
    // changes the timeout as well as the sets, so a new request must be made before each wait.
    BkRtn mWaitRequest(BkFdsInfo* info) override {
        BkFdsSelect* s = &info->mSelect;
        bkSigWaitBegin();
        s->mEventNum =
            select((int)s->mMaxFdId + 1, &s->mRdFds, &s->mWrFds, &s->mExFds, &s->mTimeout);
        bkSigWaitEnd();
        return bkRtn_SUCCESS;
    }

    BkRtn mDispatchRequest(BkFdsInfo* info) override {
        BkFdsSelect* s = &info->mSelect;
        // After a failed wait the sets say nothing about readiness, so neither timers nor handlers
        // run.
        if (s->mEventNum < 0)
            return bkRtn_SUCCESS;
        // Timers come before descriptors and also run for 0 events, which is how a timeout
        // arrives.
        mWorld->sDispatchSensorTimers();
        if (s->mEventNum != 0)
            mWorld->sDispatchSensors(&s->mRdFds, &s->mWrFds, &s->mExFds, nullptr, s->mEventNum);
        return bkRtn_SUCCESS;
    }

  private:
    BkWorld* mWorld;
    fd_set mRd;
    fd_set mWr;
    fd_set mEx;
};

} // namespace

// Returns null if the allocation fails. The caller owns the result, which keeps the world pointer
// without owning the world.
BkBackend* bkBackendCreateSelect(BkWorld* world) {
    return new (std::nothrow) BkSelectBackend(world);
}
