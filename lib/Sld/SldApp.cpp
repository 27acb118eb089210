// The application object: the parts of each role, built in their order.
#include "SldApp.h"

#include "BkTTm.h"
#include "DhEntity.h"
#include "SldComm.h"
#include "SldLog.h"
#include "SldTrsp.h"

#include <cstdlib>
#include <cstring>
#include <new>

SldApp* gSldApp = nullptr;

SldApp::SldApp(SldAppInfo* info, xui32 shmKey, Boolean useXdi)
    : mDhMgr(nullptr), mCommMgr(nullptr), mTrspMgr(nullptr), mTrafAuditTmId(0), mBcmCallChkTmId(0) {
    memcpy(&mMyInfo, info, sizeof(mMyInfo));
    if (mMyInfo.mInstId != 0 && mMyInfo.mInstId != 1)
        exit(1);
    DhInfo di;
    memset(&di, 0, sizeof(di));
    di.mWorld = mMyInfo.mWorld;
    memcpy(di.mBlkName, mMyInfo.mAppName, strnlen(mMyInfo.mAppName, sizeof(di.mBlkName) - 1));
    di.mVcId = mMyInfo.mVcId;
    di.mInstId = mMyInfo.mInstId;
    di.mShmKey = shmKey;
    if (mMyInfo.mInstId == 0) {
        DhHubOpt opt = {mMyInfo.mMaxUidNum, mMyInfo.mMaxUidWcNum, useXdi};
        mDhMgr = new (std::nothrow) DhEntity(DhMode_Hub, &di, &opt);
        if (mDhMgr == nullptr) {
            SLOG(LOG_CRIT, "FAIL! new DhEntity");
            exit(1);
        }
        mCommMgr = new (std::nothrow) SldComm(this);
        if (mCommMgr == nullptr)
            SLOG(LOG_MAJ, "FAIL! new SldComm");
        mTrspMgr = new (std::nothrow) SldTrsp(this);
        if (mTrspMgr == nullptr) {
            SLOG(LOG_CRIT, "FAIL! bkCTCPInit() [TcpTrsp]");
            exit(1);
        }
        if (bkTTmInit(mMyInfo.mWorld, TTM_100Msec) != bkRtn_SUCCESS)
            SLOG(LOG_CRIT, "FAIL! bkTTmInit() [TTM_100Msec]");
        // Transport records of a reused segment name listeners of an earlier
        // process.
        if (mDhMgr->mTrspHash != nullptr)
            mDhMgr->mTrspHash->mClean(mDhMgr->mVcId);
    } else {
        mDhMgr = new (std::nothrow) DhEntity(DhMode_Spoke, &di, nullptr);
        if (mDhMgr == nullptr) {
            SLOG(LOG_CRIT, "FAIL! new DhEntity");
            exit(1);
        }
        mCommMgr = new (std::nothrow) SldComm(this);
        if (mCommMgr == nullptr)
            SLOG(LOG_MAJ, "FAIL! new SldComm");
    }
}

SldApp::~SldApp() {
    delete mTrspMgr;
    delete mCommMgr;
    delete mDhMgr;
}
