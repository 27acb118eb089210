// The application object: the data house, the messaging object and, in the
// hub, the external transport, built for the role of the instance (0 the
// hub, 1 the database worker).
#ifndef VORM_SLDAPP_H
#define VORM_SLDAPP_H

#include "BkType.h"
#include "ZurOra.h"

#include <sys/time.h>

class BkWorld;
struct BkTTm;
class DhEntity;
class SldComm;
class SldLocRecon;
class SldSegWatch;
class SldTrsp;
struct SldTblCtrlEnv;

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

    // Activation and standby steps of the hub; the database worker ignores
    // both. A second activation of an active hub repeats no step.
    Boolean mDoActive();
    Boolean mDoStandby();

    // The traffic audit: one round a second while active.
    Boolean mActTrafAudit();
    Boolean mDeactTrafAudit();
    void mChkTrafStatus();
    static Boolean sTrafAudit(BkTTm* tm);
    static void sLoadDone(void* arg);
    // The cluster has no other virtual server (HA look-up; unknown: no).
    static Boolean sClusterAlone(xui8 vcId);
    // Hub: the segment's mark that passes may run (DhLocState.h), brought in
    // line with the state: active, the location tables settled (loaded, or
    // decided to need no load), and table control not moving between the
    // hub and its worker.
    void mPublishComplete();
    // What table control works with, from app (nullptr: none; its
    // functions then hold nothing and do nothing). The reconciliation is
    // looked up at each call: it is made after the messaging object and
    // deleted before it.
    static SldTblCtrlEnv sTblCtrlEnv(SldApp* app);

    // The BCM-call check: stale calls of the cluster removed while active.
    Boolean mActBcmCallChk();
    Boolean mDeactBcmCallChk();
    void mChkBcmCallStatus();
    static Boolean sChkBcmCall(BkTTm* tm);

    SldAppInfo mMyInfo;
    DhEntity* mDhMgr;
    SldComm* mCommMgr;
    SldTrsp* mTrspMgr; // hub only; built by the transport part
    // Reconciliation of the database's location rows with the segment.
    SldLocRecon* mLocRecon;
    // Hub: the look at its own segment (removed under it, it is said once).
    SldSegWatch* mSegWatch;
    xui32 mTrafAuditTmId;
    xui32 mBcmCallChkTmId;
    Boolean mIsActive;
    // Hub: this activation's location tables are settled.
    Boolean mLocSettled;

    // Audit state of the process: what has been reported and what change is
    // pending since when.
    Boolean mNotiRegCong;
    Boolean mChgRegCong;
    timeval mChgRegTm;
    Boolean mNotiInitReqCong;
    Boolean mChgInitReqCong;
    timeval mChgInitReqTm;
};

extern SldApp* gSldApp;

#endif
