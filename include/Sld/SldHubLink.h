// The database worker's side of its link to the hub, beside table control
// (the messaging object owns both; the hub builds one too and never arms
// it). The link's connection and what goes on it are the messaging
// object's (SldComm::mGetXdiConn, hXdiConnConnected); this holds what the
// worker knows of the link:
// - the segment it works on: at each link, before its PrcInfo goes and
//   anything of the link runs, and once a second while linked (mSegReady,
//   mSegTick);
// - whether the hub has taken it: the hub's PrcInfoRes, or SLD_HUB_TAKE_MS
//   of a hub that never answers (mTook, mTaken);
// - whether the hub has ended the link: what came on it is dropped
//   unexecuted and said in one line once the link has gone (mEnded,
//   mDropped, mLost);
// - what the link brings that only a hub relays, dropped and counted
//   (mDropForUsers).
// Of the reconciliation it uses SldLocRecon's doors only (mSegmentReplaced,
// mRequest, mTryStart); table control asks it about the link and hands it
// the counts of what it dropped.
#ifndef VORM_SLDHUBLINK_H
#define VORM_SLDHUBLINK_H

#include "BkCTCP.h"
#include "BkCauseGate.h"
#include "BkLogGate.h"
#include "ZurOra.h"

class BkWorld;
class BkSensorTimer;
class SldComm;

class SldHubLink {
  public:
    // comm: the owner, whose public doors it uses (its application, looked
    // up at each call, gives the data house and the reconciliation, which is
    // made after the messaging object and deleted before it); world: the
    // one whose timers look at the segment and write the gated line's
    // counts (nullptr: none).
    SldHubLink(SldComm* comm, BkWorld* world);
    // Removes the segment's timer, which carries this object.
    ~SldHubLink();
    SldHubLink(const SldHubLink&) = delete;
    SldHubLink& operator=(const SldHubLink&) = delete;

    // Worker: the once-a-second look at the segment starts.
    void mArm();

    // ---- The worker's segment ------------------------------------------------
    // The worker executes table control and passes on the segment the hub
    // serves. A hub started again over a removed segment (a start that
    // finds one of another size removes it) makes a new one under the same
    // key, and the old one the worker still has attached is read by nobody
    // else: whatever the worker did on it would be lost. So at each link to the hub, before its
    // PrcInfo goes and anything of the link runs, the worker looks whether its segment is still the
    // one the key names (DhEntity::mSegCurrent, one system call) and if not attaches the current
    // one anew, its pass dropped first; a link on which that fails is closed (the hub executes
    // table control). Once a second while linked it looks again and ends a link whose segment has
    // gone stale (mSegTick). Without a segment it can attach, the attach is tried once a second
    // and the next link asked for only once it succeeds, so the hub sees no link come and go
    // meanwhile. Table-control requests cost no system call for this.
    bool mSegReady();
    void mSegTick();

    // ---- Taken by the hub ------------------------------------------------------
    // A new link to the hub is asked for: nothing of the last one counts any
    // more.
    void mNew();
    // The link came up at nowMs (world clock).
    void mUp(xi64 nowMs);
    // The hub's PrcInfoRes came on conn: the hub has taken this worker,
    // whose passes may run from now on (SldLocRecon::mWhyNot), until that
    // link goes or the hub ends it; what waited for them goes on.
    void mTook(BkCTCPConn* conn);
    Boolean mTaken() const;

    // ---- Ended by the hub --------------------------------------------------
    // Whether the hub has ended the link (half-closed or reset it): nothing
    // that came on that link may run any more, since the hub answers from
    // the tables what it had sent on it. The socket's own state is read
    // when the last look is SLD_HUB_LOOK_MS old (a worker stopped in the
    // middle of what it read must not run the rest when it goes on), and
    // whenever afresh; once ended, the link stays so.
    bool mEnded(bool afresh = false);
    // n requests that came on the ended link were dropped unexecuted.
    void mDropped(xui32 n);
    // The link is lost: table control goes back to the hub, and what this
    // side kept or queued for the rows goes (SldTblCtrl::mHubLost, which
    // calls mGone).
    void mLost();
    // Table control's part of mLost done: one line for what was dropped
    // because the hub had ended the link, now that nothing more comes on
    // it; then as mNew.
    void mGone();

    // ---- What it brings for users ----------------------------------------------
    // Answers and statuses meant for users, which reach the worker only by
    // a peer's mistake: dropped and counted (a gated line).
    void mDropForUsers(const ZurOraHeader* h);

    // The bench's baseline: the link's state looked at for every request.
    static bool sLookEveryRequest;

  private:
    // Taken: the reconciliation may start its passes, and table control's
    // hold is looked at again.
    void mTookWorker();
    // True once, when the link has been up SLD_HUB_TAKE_MS without the
    // hub's PrcInfoRes: it is taken from then on, with one line.
    bool mSilentTaken(xi64 nowMs);
    static void sSegTimer(BkWorld* world, BkSensorTimer* sensor);
    static void sCountForUsers(void* arg, const BkLogGateCount& c);

    SldComm* mComm;
    BkWorld* mWorld;
    // The once-a-second look at the segment (mSegTick), the cause of the
    // last attach that failed (said once; held until one succeeds) and the
    // failures of any cause since the last one that succeeded.
    BkSensorTimer* mSegTimer = nullptr;
    BkCauseGate mSegGate;
    xui32 mSegFails = 0;
    // The link (its magic key) on which the hub took this worker, and the
    // one it found ended with the requests dropped on it (said in one line
    // once the link has gone).
    xui64 mTakenLink = 0;
    xui64 mEndedLink = 0;
    // The link that last came up, and when (for a hub that never answers).
    xui64 mUpLink = 0;
    xi64 mUpMs = 0;
    xui32 mEndedDropped = 0;
    // The last look at the link's state that found it going on: the link
    // (its magic key), and when.
    xui64 mLookedLink = 0;
    xi64 mLookedMs = 0;
    BkLogGate mForUsersGate;
};

#endif
