// The application object: the data house, the messaging object and, in the
// hub, the external transport, built for the role of the instance (0 the
// hub, 1 the database worker).
#ifndef VORM_SLDAPP_H
#define VORM_SLDAPP_H

#include "BkType.h"
#include "ZurOra.h"

class BkWorld;
class DhEntity;
class SldComm;
class SldTrsp;

// What the entry point hands to the application.
struct SldAppInfo {
    BkWorld* mWorld;
    xui8 mVcId;   // the block's virtual cluster
    xui8 mHostId; // this host
    xui8 mInstId; // 0 hub, 1 database worker
    BkIPvMode mIPver;
    xc8 mHostIp[47]; // host IPC address: the spoke port
    xc8 mVcIp[47];   // virtual cluster address: the user port
    xui16 mLdPort;   // the ZurOra port
    SldIMSEntityType mAppType;
    xc8 mAppName[64]; // block name
    xui32 mMaxUidNum;
    xui32 mMaxUidWcNum;
    // Group (gid) allowed on the descriptor-passing socket besides the
    // owner, for spokes that run under another account; 0 or -1: owner only.
    xi32 mDpGroup;
};

class SldApp {
  public:
    // Builds the parts for the role of info->mInstId; any instance other
    // than 0 or 1 ends the process with status 1.
    SldApp(SldAppInfo* info, xui32 shmKey, Boolean useXdi);
    ~SldApp();
    SldApp(const SldApp&) = delete;
    SldApp& operator=(const SldApp&) = delete;

    SldAppInfo mMyInfo;
    DhEntity* mDhMgr;
    SldComm* mCommMgr;
    SldTrsp* mTrspMgr; // hub only; built by the transport part
    xui32 mTrafAuditTmId;
    xui32 mBcmCallChkTmId;
};

extern SldApp* gSldApp;

#endif
