// The location tables' judgement as evidence against verdict: what the
// segment says and what the hosts answer, and the decision it gives, with
// the questions it asked.
#include "DhLocJudge.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Hosts that answer as told, counting what they were asked.
struct FakeHosts : DhLocAsk {
    // The defaults describe hosts that are up, hold this host's stamp with no cause given, and
    // accept a new stamp, so a test sets only the answers in which its case differs.
    DhDbSays stamp = DhDbSays::yes;
    const xc8* why = nullptr;
    DhLocMarkers markers;
    bool takesStamp = true;
    bool mainUp = true;
    // These counts are how a test sees which questions the judge asked; mMainUp is not counted.
    int stampAsks = 0, markerAsks = 0, stampWrites = 0;

    // The answer and its cause come from separate fields. The cause is written on every call, so a
    // null why overwrites whatever the caller's pointer held before.
    DhDbSays mStampHeld(const xc8** w) override {
        ++stampAsks;
        *w = why;
        return stamp;
    }
    DhLocMarkers mMarkers() override {
        ++markerAsks;
        return markers;
    }
    // The attempt is counted before the answer is given, so a refused stamp counts too, and a
    // count of 0 means that no write was tried at all.
    bool mWriteStamp() override {
        ++stampWrites;
        return takesStamp;
    }
    bool mMainUp() override { return mainUp; }
};

// Hosts answered and no marker row was found. This differs from a plain DhLocMarkers(), which
// stands for no host answering: over a filled segment the judge must wait on that one, but goes on
// to write the stamp on this one.
DhLocMarkers answered() {
    DhLocMarkers m;
    m.mAnswered = true;
    return m;
}
// Every host that took the marker row still holds it. This builder and the next two all set
// mForeign and mAny and differ only in the third flag, so cases that use them differ by that flag
// alone.
DhLocMarkers agreed() {
    DhLocMarkers m = answered();
    m.mForeign = m.mAgreed = m.mAny = true;
    return m;
}
// A host that took the marker row does not answer, so what the others hold cannot decide yet.
DhLocMarkers pending() {
    DhLocMarkers m = answered();
    m.mForeign = m.mPending = m.mAny = true;
    return m;
}
// A host that took the marker row now lacks it, which the judge reads as that host having taken
// the row's delete.
DhLocMarkers finished() {
    DhLocMarkers m = answered();
    m.mForeign = m.mFinished = m.mAny = true;
    return m;
}

// Joins the verdict's lines so that one search covers them all; the newline after each keeps a
// phrase from matching across two lines.
std::string linesOf(const DhLocVerdict& v) {
    std::string all;
    for (const DhLocVerdict::Line& l : v.mLines)
        all += l.mText + "\n";
    return all;
}

} // namespace

TEST(DhLocJudge, EachCaseOfEvidenceGivesItsVerdict) {
    // Shorthand for the segment's side of the evidence; the loop below turns each name into the
    // fields of DhLocSegmentSays. The filled kinds hold rows but are neither whole nor in a load.
    enum Seg {
        wholeAlone,
        wholeMate,
        wholeNoHost,
        filled,
        filledAlone,
        emptyMate,
        cutShort,
        cutAlone
    };
    // The rows are filled by position, so a field added or moved here must be added or moved in
    // every row. The evidence comes first, the expected verdict after it.
    const struct Case {
        const char* name;
        Seg seg;
        DhDbSays stamp;
        // The cause decides as well as the answer: for cutShort with the stamp answered no,
        // DH_LOC_ONLY_MISSED gives a wait, while a null cause gives keep and not whole.
        const xc8* why;
        DhLocMarkers markers;
        bool takesStamp;
        // The verdict.
        DhLocVerdict::Plan plan;
        // Where this is false the step in the row is only a filler and is not compared.
        bool stepped;
        DhLocStep step;
        bool notWhole, judged, resumed, owed, doubt;
        const char* said; // in a line, or the wait's cause
        int stampAsks;    // the stamp asked (-1: not checked)
    } cases[] = {
        {"whole, alone: nothing to prove", wholeAlone, DhDbSays::unknown, nullptr, answered(), true,
         DhLocVerdict::settled, true, DhLocStep::settle, false, false, false, false, false,
         "the cluster has no other virtual server", 0},
        {"whole, own stamp held; a marker found is deleted", wholeMate, DhDbSays::yes, nullptr,
         pending(), true, DhLocVerdict::settled, true, DhLocStep::settle, false, false, false, true,
         false, "marker row found over whole tables", 1},
        {"whole, the stamp unread", wholeMate, DhDbSays::unknown, nullptr, answered(), true,
         DhLocVerdict::wait, true, DhLocStep::wait, false, false, false, false, false,
         "no database host answers to read the mirror stamp", 1},
        {"whole, another mirrored since, empty: loaded", emptyMate, DhDbSays::no, nullptr,
         answered(), true, DhLocVerdict::load, true, DhLocStep::load, true, false, false, false,
         false, "empty and not whole (another host has mirrored since this one)", 1},
        {"whole, no host id, alone: kept", wholeNoHost, DhDbSays::yes, nullptr, answered(), true,
         DhLocVerdict::settled, true, DhLocStep::keep, true, true, false, false, false,
         "this host's id is not known", 0},
        {"filled, alone: kept", filledAlone, DhDbSays::yes, nullptr, agreed(), true,
         DhLocVerdict::settled, true, DhLocStep::keep, false, true, false, false, false,
         "no load has completed on it", 0},
        {"filled, no host answers the markers", filled, DhDbSays::yes, nullptr, DhLocMarkers(),
         true, DhLocVerdict::wait, true, DhLocStep::wait, false, false, false, false, false,
         "no database host answers to look for the load's marker row", 0},
        {"filled, every host that took it holds the marker: resumed", filled, DhDbSays::yes,
         nullptr, agreed(), true, DhLocVerdict::load, true, DhLocStep::load, false, false, true,
         false, false, "every database host holds the marker row", 0},
        {"filled, a host that took it does not answer: doubt", filled, DhDbSays::yes, nullptr,
         pending(), true, DhLocVerdict::settled, true, DhLocStep::doubt, false, true, false, false,
         true, "location load in doubt: the database hosts that answer hold", 0},
        {"filled, no host takes the stamp", filled, DhDbSays::yes, nullptr, answered(), false,
         DhLocVerdict::wait, true, DhLocStep::wait, false, false, false, false, false,
         "no database host takes the mirror stamp", 0},
        {"filled, a host took the marker's delete: kept, the marker owed", filled, DhDbSays::yes,
         nullptr, finished(), true, DhLocVerdict::settled, true, DhLocStep::keep, false, true,
         false, true, false, "that host took its delete", 0},
        {"own load cut short, alone: resumed", cutAlone, DhDbSays::unknown, nullptr, answered(),
         true, DhLocVerdict::load, true, DhLocStep::load, false, false, true, false, false,
         "the segment's mark says a load was in progress", 0},
        {"own load cut short, own stamp held: resumed", cutShort, DhDbSays::yes, nullptr,
         answered(), true, DhLocVerdict::load, true, DhLocStep::load, false, false, true, false,
         false, "the segment's mark says a load was in progress", 1},
        {"own load cut short, the stamp unread: running still", cutShort, DhDbSays::unknown,
         nullptr, answered(), true, DhLocVerdict::wait, false, DhLocStep::wait, false, false, false,
         false, false, "this segment's load was cut short", 1},
        {"own load cut short, only hosts that missed changes answer", cutShort, DhDbSays::no,
         DH_LOC_ONLY_MISSED, answered(), true, DhLocVerdict::wait, false, DhLocStep::wait, false,
         false, false, false, false, DH_LOC_ONLY_MISSED, 1},
        {"own load cut short, another mirrored since: judged as not whole", cutShort, DhDbSays::no,
         nullptr, answered(), true, DhLocVerdict::settled, true, DhLocStep::keep, true, true, false,
         false, false,
         "not whole (this segment's load was cut short and another host has mirrored since)", 1},
    };
    for (const Case& c : cases) {
        // All rows share the checks below, so the name in the trace is what tells which row
        // failed.
        SCOPED_TRACE(c.name);
        DhLocSegmentSays seg;
        seg.mHaveHost = c.seg != wholeNoHost;
        seg.mAlone = c.seg == wholeAlone || c.seg == filledAlone || c.seg == cutAlone ||
                     c.seg == wholeNoHost;
        // emptyMate counts as whole here although its verdict is not whole: the segment claims it,
        // and the stamp answered no overrules the claim.
        seg.mWhole =
            c.seg == wholeAlone || c.seg == wholeMate || c.seg == wholeNoHost || c.seg == emptyMate;
        seg.mLoadRuns = c.seg == cutShort || c.seg == cutAlone;
        // Zero in both makes the segment empty. With the stamp answered no, the empty segment is
        // loaded, while cutShort, with 40 and 2, is kept.
        seg.mUid = c.seg == emptyMate ? 0 : 40;
        seg.mWc = c.seg == emptyMate ? 0 : 2;
        // Built anew for each row, so the counts checked below start from 0.
        FakeHosts hosts;
        hosts.stamp = c.stamp;
        hosts.why = c.why;
        hosts.markers = c.markers;
        hosts.takesStamp = c.takesStamp;
        const DhLocVerdict v = dhLocJudge(seg, hosts);
        EXPECT_EQ(v.mPlan, c.plan);
        EXPECT_EQ(v.mStepped, c.stepped);
        if (c.stepped) {
            EXPECT_EQ((int)v.mStep, (int)c.step);
        }
        EXPECT_EQ(v.mNotWhole, c.notWhole);
        EXPECT_EQ(v.mJudgedNow, c.judged);
        EXPECT_EQ(v.mResumed, c.resumed);
        EXPECT_EQ(v.mMarkerOwed, c.owed);
        EXPECT_EQ(v.mDoubt, c.doubt);
        // Not a column of its own, as it follows from two others: a wait with no step is a cut
        // short load left undecided. The waits over whole or filled tables do give a step, so they
        // expect false.
        EXPECT_EQ(v.mCutShortUndecided, c.plan == DhLocVerdict::wait && !c.stepped);
        // A wait's cause may stand outside the lines, so it is searched too. It is null when there
        // is none, and a std::string must not be built from null.
        const std::string said =
            linesOf(v) + (v.mWaitWhy != nullptr ? std::string(v.mWaitWhy) : std::string());
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.stampAsks >= 0) {
            EXPECT_EQ(hosts.stampAsks, c.stampAsks) << "the stamp asked only where it decides";
        }
        // Holds for all four kinds that set mAlone, whatever verdict each of them gets.
        if (seg.mAlone) {
            EXPECT_EQ(hosts.stampWrites, 0) << "no stamp where nobody else can mirror";
        }
    }
}

// Over whole tables a database that is down is not asked anything more:
// the stamp is not said again, nor the markers looked for.
TEST(DhLocJudge, WholeTablesOverADatabaseDownAskNothingMore) {
    DhLocSegmentSays seg;
    seg.mWhole = seg.mHaveHost = true;
    seg.mUid = 3;
    FakeHosts hosts;
    // The one answer changed from the defaults, so the missing questions can only come from the
    // database being down.
    hosts.mainUp = false;
    const DhLocVerdict v = dhLocJudge(seg, hosts);
    EXPECT_EQ(v.mPlan, DhLocVerdict::settled);
    // Both counts only ever grow from 0, so a sum of 0 proves each of them is 0. The stamp being
    // read is not checked here.
    EXPECT_EQ(hosts.stampWrites + hosts.markerAsks, 0);
}

// A doubt asked again: it waits while a host that took the marker does
// not answer, and settles by what the hosts that took it hold.
TEST(DhLocJudge, ADoubtSettlesOnlyOnTheAnswersOfEveryHostThatTookTheMarker) {
    // Answered, with no marker row anywhere: the doubt settles as finished with nothing owed,
    // where the unanswered markers of the first row must wait.
    DhLocMarkers none = answered();
    const struct {
        const char* name;
        DhLocMarkers m;
        // When true, the row's step and owed are fillers, as the loop leaves before comparing
        // them.
        bool waits;
        DhLocStep step;
        // Expected in both settled rows whose markers have mAny set, whichever step they give.
        bool owed;
        const char* said;
    } cases[] = {
        {"no host answers", DhLocMarkers(), true, DhLocStep::finished, false,
         "no database host answers"},
        {"a host that took it does not answer", pending(), true, DhLocStep::finished, false,
         "does not answer"},
        {"every host that took it holds it", agreed(), false, DhLocStep::cutShort, true,
         "so the load was cut short"},
        {"a host that took it lacks it", finished(), false, DhLocStep::finished, true,
         "a database host that took the marker row lacks it"},
        {"no host holds it", none, false, DhLocStep::finished, false,
         "no database host holds the marker row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two numbers are the same for every row, so a difference in verdict comes from the
        // markers alone.
        const DhLocDoubtVerdict v = dhLocJudgeDoubt(c.m, 7, 1);
        // A null cause is the sign that the doubt is settled; the text is then in mLine instead.
        EXPECT_EQ(v.mWaitCause != nullptr, c.waits);
        const std::string said = c.waits ? std::string(v.mWaitCause) : v.mLine;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.waits)
            continue;
        EXPECT_EQ((int)v.mStep, (int)c.step);
        EXPECT_EQ(v.mMarkerOwed, c.owed);
    }
}
