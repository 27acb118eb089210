// The judgement of the location tables against the rows of the database,
// as a function of evidence: what the segment says and what the database
// hosts answer go in, the verdict comes out (the step of the load state,
// what to do, what to say). DhLocDb gathers the evidence and carries the
// verdict out; nothing here touches the segment or a connection.
//
// The hosts are asked through DhLocAsk, which the database layer answers
// and a test fakes. Each question may cost a connection attempt on the
// loop, so the judgement asks only what its decision needs, in its order.
#ifndef VORM_DHLOCJUDGE_H
#define VORM_DHLOCJUDGE_H

#include "DhLocState.h"

#include <string>
#include <vector>

// A decision that waits for a host is asked again every DH_LOC_RETRY_MS; a
// doubt too, the delay doubling up to DH_LOC_DOUBT_MAX_MS (each ask may be
// a connection attempt to a host that does not answer).
const xui32 DH_LOC_RETRY_MS = 5000;
const xui32 DH_LOC_DOUBT_MAX_MS = 60000;

class DhLocAsk {
  public:
    virtual ~DhLocAsk() = default;
    // Whether the hosts held current hold this host's mirror stamp as the
    // latest (dhLocStampHeld); *why says why not, where it can.
    virtual DhDbSays mStampHeld(const xc8** why) = 0;
    // The load's marker rows as the hosts that answer hold them.
    virtual DhLocMarkers mMarkers() = 0;
    // This host's stamp written on a host that takes it.
    virtual bool mWriteStamp() = 0;
    // The main connection is up now (asking it costs no connection attempt).
    virtual bool mMainUp() = 0;
};

// What the segment says.
struct DhLocSegmentSays {
    bool mWhole = false;        // marked whole
    bool mLoadRuns = false;     // its load state runs a load: one was cut short
    bool mJudgedBefore = false; // judged not whole before, and no pass made them whole since
    bool mMarkerOwed = false;   // a marker row owes a delete already
    bool mHaveHost = false;     // this host's id is known
    bool mAlone = false;        // the cluster has no other virtual server
    xui32 mUid = 0;             // identities held
    xui32 mWc = 0;              // wildcards held
};

struct DhLocVerdict {
    enum Plan { settled, load, wait };
    Plan mPlan = settled;
    // The load state's step, where the decision takes one (a question about
    // this segment's own load cut short that no host answers leaves the
    // state running).
    bool mStepped = true;
    DhLocStep mStep = DhLocStep::settle;
    bool mNotWhole = false;          // the whole mark goes
    bool mJudgedNow = false;         // judged not whole now: the settle counts from here
    bool mResumed = false;           // a load cut short goes on
    bool mMarkerOwed = false;        // a marker row owes a delete
    bool mCutShortUndecided = false; // the own load's question waits for a host
    bool mDoubt = false;             // a doubt begins: its asks and its lines
    // plan wait: what the decision waits for (said once per cause).
    const xc8* mWaitWhy = nullptr;
    struct Line {
        xui32 mLevel;
        std::string mText;
    };
    std::vector<Line> mLines; // said in order, before the step
};

// The activation's judgement, and a later turn's while it waits: over a
// load of this segment cut short (mLoadRuns) whether it goes on, else what
// the tables need.
DhLocVerdict dhLocJudge(const DhLocSegmentSays& seg, DhLocAsk& ask);

// A doubt asked again, from the markers as the hosts hold them now.
struct DhLocDoubtVerdict {
    // Why it still waits (null: settled, by mStep: cutShort or finished).
    const xc8* mWaitCause = nullptr;
    DhLocStep mStep = DhLocStep::finished;
    bool mMarkerOwed = false;
    std::string mLine; // the settled doubt's line, said by its step
};
DhLocDoubtVerdict dhLocJudgeDoubt(const DhLocMarkers& m, xui32 uid, xui32 wc);

#endif
