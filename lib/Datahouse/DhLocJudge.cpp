// The judgement of the location tables as a function of evidence.
#include "DhLocJudge.h"

#include "DhLog.h"

#include <cstdarg>
#include <cstdio>

namespace {

void say(DhLocVerdict& v, xui32 level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void say(DhLocVerdict& v, xui32 level, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    v.mLines.push_back({level, text});
}

// A load cut short goes on over what the tables hold.
DhLocVerdict resumed(DhLocVerdict v) {
    v.mStep = DhLocStep::load;
    v.mPlan = DhLocVerdict::load;
    v.mResumed = true;
    return v;
}

DhLocVerdict waitFor(DhLocVerdict v, const xc8* why) {
    v.mPlan = DhLocVerdict::wait;
    v.mStep = DhLocStep::wait;
    v.mWaitWhy = why;
    return v;
}

// Tables the segment marks whole: whole (settled) where something proves
// that no other host mirrored since, or undecided where no host answers
// whether one did (true, v set); else false, notWhole says why.
bool judgeWhole(const DhLocSegmentSays& seg, DhLocAsk& ask, const xc8*& notWhole, DhLocVerdict& v) {
    const xc8* proof = nullptr;
    if (!seg.mHaveHost) {
        notWhole = "this host's id is not known, so nothing can prove that no other host "
                   "mirrored since";
    } else if (seg.mAlone) {
        proof = "the cluster has no other virtual server";
    } else {
        // Another host of the cluster may have been active while this one
        // was standby or down: it would have written its own stamp.
        const xc8* why = nullptr;
        const DhDbSays s = ask.mStampHeld(&why);
        if (s == DhDbSays::unknown) {
            v = waitFor(v, "no database host answers to read the mirror stamp");
            return true;
        }
        if (s == DhDbSays::yes)
            proof = "the database holds this host's mirror stamp";
        else
            notWhole = why != nullptr ? why : "another host has mirrored since this one";
    }
    if (proof == nullptr)
        return false;
    say(v, LOG_MAJ,
        "location tables whole (%s): nothing is read back from the database "
        "[mUid=%u][mUidWc=%u]",
        proof, seg.mUid, seg.mWc);
    // Whole tables read nothing back. Where a host answers the stamp is
    // said again, and a load's marker row found is deleted, not obeyed; a
    // database that is down holds no connection attempt up here.
    if (ask.mMainUp()) {
        if (seg.mHaveHost && !seg.mAlone)
            ask.mWriteStamp();
        if (!seg.mMarkerOwed && ask.mMarkers().mAny) {
            say(v, LOG_INFO,
                "location load's marker row found over whole tables: it is deleted, not "
                "obeyed");
            v.mMarkerOwed = true;
        }
    }
    // The marker owed is deleted by the caller of a settled decision.
    v.mStep = DhLocStep::settle;
    v.mPlan = DhLocVerdict::settled;
    return true;
}

// Filled tables that are not whole: resumed, in doubt, or kept. They are a
// mate's, kept in step by the synchronisation (which may have lost
// changes), or a segment that never completed a load. Only a load cut short
// owes them keys, and only a mate can have left one that this segment's own
// mark does not know.
DhLocVerdict judgeFilled(const DhLocSegmentSays& seg, DhLocAsk& ask, const xc8* notWhole,
                         DhLocVerdict v) {
    if (!seg.mAlone) {
        const DhLocMarkers m = ask.mMarkers();
        if (!m.mAnswered)
            return waitFor(v, "no database host answers to look for the load's marker row");
        if (m.mAgreed) {
            say(v, LOG_MAJ,
                "location load resumed: every database host holds the marker row of a load in "
                "progress (on this host or its mate) [mUid=%u][mUidWc=%u]",
                seg.mUid, seg.mWc);
            return resumed(v);
        }
        // Before the first shadow request or pass of this active period, on
        // a host that takes it.
        if (seg.mHaveHost && !ask.mWriteStamp())
            return waitFor(v, "no database host takes the mirror stamp");
        if (m.mPending) {
            // The evidence is kept, and so are the rows: nothing is deleted
            // or given up on a guess.
            say(v, LOG_MAJ,
                "location load in doubt: %s, so whether a load was cut short is not known: the "
                "tables serve what they hold, the first pass sets the rows of keys they lack "
                "aside (neither deleted nor given up), and the load is finished over them, or "
                "they are kept, once that host answers (asked every %u s, the delay doubling up "
                "to %u s) [mUid=%u][mUidWc=%u]",
                m.mForeign ? "the database hosts that answer hold the marker row of a load in "
                             "progress, and a host that took it does not answer"
                           : "a database host does not answer, and it may hold the marker row "
                             "of a load in progress that the others missed",
                DH_LOC_RETRY_MS / 1000, DH_LOC_DOUBT_MAX_MS / 1000, seg.mUid, seg.mWc);
            v.mStep = DhLocStep::doubt;
            v.mPlan = DhLocVerdict::settled;
            v.mJudgedNow = true;
            v.mDoubt = true;
            return v;
        }
        if (m.mFinished)
            say(v, LOG_MAJ,
                "location load's marker row held by one database host and lacked by another "
                "that took its write: that host took its delete, so the load it marks was "
                "finished; the tables are kept as they are and the marker deleted");
        if (m.mAny)
            v.mMarkerOwed = true;
    }
    say(v, LOG_MAJ,
        "location tables not whole (%s): nothing is loaded; passes keep the rows of keys the "
        "tables lack, and until the first has parked them changes stay off the mirror and "
        "deletes go to the database by key; whole again after a pass that starts %u ms from "
        "now at the earliest [mUid=%u][mUidWc=%u]",
        notWhole, dhLocSettleMs, seg.mUid, seg.mWc);
    v.mStep = DhLocStep::keep;
    v.mPlan = DhLocVerdict::settled;
    v.mJudgedNow = true;
    return v;
}

// What the tables need: nothing read back (settled), a load, or a
// database host that answers (only while none does).
DhLocVerdict judgeTables(const DhLocSegmentSays& seg, DhLocAsk& ask, const xc8* found,
                         DhLocVerdict v) {
    // What the segment's marks say where they do not mark the tables whole:
    // a judgement that no pass has ended since, or none at all.
    const xc8* notWhole = found != nullptr ? found
                          : seg.mJudgedBefore
                              ? "they were judged not whole before and no pass has made them "
                                "whole since"
                              : "the segment does not mark them whole: no load has completed on it";
    if (seg.mWhole) {
        if (judgeWhole(seg, ask, notWhole, v))
            return v;
        v.mNotWhole = true;
    }
    if (seg.mUid == 0 && seg.mWc == 0) {
        say(v, LOG_MAJ, "location tables empty and not whole (%s): loaded from the database",
            notWhole);
        v.mStep = DhLocStep::load;
        v.mPlan = DhLocVerdict::load;
        return v;
    }
    return judgeFilled(seg, ask, notWhole, v);
}

// This segment's load was cut short (a kill, a standby, a retry that never
// came): it goes on where the tables hold what it took, unless another host
// of the cluster has mirrored since (it may have completed the load and
// deleted keys since): then the tables are judged as any that are not
// whole. While no host answers that question the state stays running (the
// rows not read yet are locations).
DhLocVerdict judgeCutShort(const DhLocSegmentSays& seg, DhLocAsk& ask) {
    DhLocVerdict v;
    if (seg.mHaveHost && !seg.mAlone) {
        const xc8* why = nullptr;
        DhDbSays s = ask.mStampHeld(&why);
        // What hosts that missed changes hold cannot turn a load cut short
        // into tables kept as they are: the question waits for a host held
        // current.
        if (why == DH_LOC_ONLY_MISSED)
            s = DhDbSays::unknown;
        if (s == DhDbSays::unknown) {
            v = waitFor(v, why != nullptr ? why
                                          : "no database host answers to say whether another "
                                            "host has mirrored since this segment's load was "
                                            "cut short");
            v.mStepped = false;
            v.mCutShortUndecided = true;
            return v;
        }
        if (s == DhDbSays::no) {
            say(v, LOG_INFO,
                "location load of this segment was cut short, but another host has mirrored "
                "since: the tables are judged as not whole [mUid=%u][mUidWc=%u]",
                seg.mUid, seg.mWc);
            DhLocSegmentSays notWhole = seg;
            notWhole.mWhole = false;
            v.mNotWhole = true;
            return judgeTables(notWhole, ask,
                               "this segment's load was cut short and another host has "
                               "mirrored since",
                               v);
        }
    }
    say(v, LOG_MAJ,
        "location load resumed: the segment's mark says a load was in progress "
        "[mUid=%u][mUidWc=%u]",
        seg.mUid, seg.mWc);
    return resumed(v);
}

} // namespace

DhLocVerdict dhLocJudge(const DhLocSegmentSays& seg, DhLocAsk& ask) {
    if (seg.mLoadRuns)
        return judgeCutShort(seg, ask);
    return judgeTables(seg, ask, nullptr, DhLocVerdict());
}

DhLocDoubtVerdict dhLocJudgeDoubt(const DhLocMarkers& m, xui32 uid, xui32 wc) {
    DhLocDoubtVerdict v;
    v.mWaitCause = !m.mAnswered ? "no database host answers"
                   : m.mPending ? "a database host that took the marker row does not answer"
                                : nullptr;
    if (v.mWaitCause != nullptr)
        return v;
    char line[600];
    if (m.mAgreed) {
        v.mStep = DhLocStep::cutShort;
        v.mMarkerOwed = true;
        snprintf(line, sizeof line,
                 "location load doubt settled: every database host that took the marker row "
                 "holds it, so the load was cut short; the next pass places the rows set aside "
                 "and the rows of keys the tables lack, then the markers go [mUid=%u][mUidWc=%u]",
                 uid, wc);
    } else {
        v.mStep = DhLocStep::finished;
        v.mMarkerOwed = m.mAny;
        snprintf(line, sizeof line,
                 "location load doubt settled: %s, so the load it marks was finished; the next "
                 "pass keeps the rows set aside (keys the tables lack) and the markers go "
                 "[mUid=%u][mUidWc=%u]",
                 m.mFinished ? "a database host that took the marker row lacks it"
                             : "no database host holds the marker row",
                 uid, wc);
    }
    v.mLine = line;
    return v;
}
