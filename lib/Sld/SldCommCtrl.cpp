// Control requests. The table-control request reaches the hub from users
// and spokes: the hub hands it to the database worker while one is linked.
// Executing it (in the worker, or in the hub without one) comes with the
// control handlers.
#include "SldComm.h"
#include "SldLog.h"

void SldComm::hCtrlTbl(SldUserInfo*, SldCtrlTbl*) {
    if (mZurOraHead == nullptr)
        return;
    if (mIsHub() && mXdiConn != nullptr) {
        mSendZurOra2Xdi(reinterpret_cast<ZurOra*>(mZurOraHead));
        return;
    }
    SLOG(LOG_MIN, "table control not executed [userIdx=%d][src=%d:%d]", (xi32)mZurOraHead->mUserIdx,
         mZurOraHead->mSrc.mVC, mZurOraHead->mSrc.mInst);
}
