// What the hub knows of its two location tables against the rows of the
// database, kept where a restart finds it: marks in the segment's spare
// bytes (layout unchanged; nothing else writes them), and two rows of the
// database that every host of the cluster can read.
//
// The segment's marks, in LdParams' three spare bytes and the traffic
// status's spare word:
// - complete (LdParams mReserved[0]): passes may run now, on the side that
//   executes table control. Set by the active hub once its tables are
//   settled (loaded, or decided to need no load) and table control is not
//   moving between the hub and its worker; cleared at the hub's start and
//   standby. A segment not settled would have rows deleted for keys that
//   are only not loaded yet.
// - load state (mReserved[1]): the doubt that a restart must finish. The
//   states, what each means for the mirror, the passes and deletes, and
//   the steps between them are one table (DhLocState.cpp, kStates and
//   kSteps), read through dhLocFacts and moved only by dhLocStep.
//   Beside the state, its top bit: marker owed. A load's marker row is left
//   on a database host (this segment's load completed, or a marker was found
//   that is not obeyed), and the active hub deletes it from every host,
//   trying again in the background. It stays set until the marker is gone
//   from every configured host, whatever process changes the state
//   meanwhile and across restarts. Nothing is refused for it: no decision
//   obeys a marker that not every host holds (below). 0x64, which an
//   older version wrote for a marker left, reads as none with it owed.
//   0 means none of these, as it always did.
// - whole (mReserved[2]): the tables are the truth of the rows: a load
//   completed on this segment, or a pass over tables that were not whole
//   parked every row of a key they lack and wrote every key's row, having
//   started once the settle time had passed since they were judged not
//   whole; and no other host has mirrored since as far as this host can
//   prove (see DhEntity::mXdiLoad). Only over whole tables may a missing
//   key's row be deleted, or a row left out of a load.
// - judged (SldTrafStatus mLocJudged): when the hub last judged the tables
//   not whole, on the monotonic clock (the hub and its worker run on one
//   host, so they read one clock; the segment does not outlive it). A
//   request the side active before had sent DBRM can land until
//   dhLocSettleMs after it: only a pass that starts after that, in
//   whichever process runs passes, may make the tables whole again.
//
// The rows, all in SLD_SIPMSG_LDINFO_TBL of the own cluster, with a row id
// past any table's capacity; the state rows (dhLocStateRow) with a key of
// 128 characters, which no request can carry (a request's key has at most
// 127): a load skips them and a pass leaves them alone. The marker, the
// stamp and the missed-changes marks are written and deleted on the main
// connection, and on the other host as far as it answers; the mirror count
// goes as a shadow request, behind the changes it counts (below).
// - the load's marker: a load of the cluster is in progress. The segment's
//   own mark is not synchronised to the mate host, so a mate that takes over
//   a load cut short learns it here. Its mVCID and mInst name the host and
//   segment whose load wrote it (0 and 0: an older writer), and its key
//   the database hosts that took its write, by their connection texts as
//   the topology gives them (alike on every mate, whatever order each
//   lists them in): written on the main connection first as taken by that
//   host alone, it says every host once the other host took it too. An
//   older writer's key (the plain text, or one naming a host by its place
//   in that writer's configuration) says only the host it is found on, so
//   that no host is taken to have lacked a write it may never have seen. A
//   hub never obeys a marker of its own segment, whose own mark says
//   whether its load was cut short. Another's marker proves a load cut
//   short where every host that took it answers and holds it (a host that
//   missed its write proves nothing by lacking it); a host that took it,
//   answers and lacks it took the delete of a load that finished; and while
//   a host that took it does not answer, nothing is settled (doubt): the
//   marker is kept, never deleted on a split.
// - the mirror stamp: the host that mirrors the cluster now, and its
//   segment, written by each hub of a cluster with another virtual server
//   before the first shadow request, row fix or pass of its active period.
//   A hub that finds its own stamp at its activation knows that no other
//   host has mirrored since it did. A cluster without another virtual
//   server needs no stamp (nobody else can mirror it) and has none. Only
//   the hosts held current (dhLocJudgeCurrent) are read for it: a host that
//   missed changes may also have missed a stamp written since. A stamp
//   write keeps the key a host holds (an older version wrote a generation
//   there, which nothing reads any more). The pass that brings a host that
//   missed changes in line writes this host's stamp there too, on that
//   host alone (DhLocRecon.h).
// - the mirror count and the missed-changes marks: which host is current
//   (below, at DhLocHostSays).
// - kept rows: rows of keys that tables not whole lacked, kept by a pass
//   under the row id DH_LOC_KEPT_ROW_ID with their own key and record. The
//   service has treated their keys as absent since: a load never makes
//   them locations again. A user's insert of the key moves its row to the
//   entry with the new record, a delete of the key removes it, and a key
//   this process deleted while the tables were not whole loses it once
//   they are whole; the others stay for an operator, counted. (Rows a full table
//   refused, or with a text longer than its field, are parked at the
//   table's capacity instead, and loaded again once they fit.)
// - set-aside rows: rows of keys the tables lack while a doubt is pending
//   (above), under DH_LOC_SET_ASIDE_ROW_ID: out of the way of the entries,
//   neither deleted nor given up. A load loads them; a pass places them
//   when the load turns out cut short and keeps them when it finished.
//   They are locations out of service: a delete of such a key in doubt is
//   answered as that of a location, and the segment counts them as they
//   change (DhLocTablesRows::mLocAside), for the hub's line and vorm-dh.
//
// A database host that does not answer a question (its connection refused,
// its link lost under the statement, or the statement failed) is left for
// that question, as a host that is down: the other host is asked at once,
// and a question stays open only while no host answers it. A host left out
// can only make a stamp look stale (a stamp another host replaced), never
// prove tables whole while a host that answers says otherwise; and a marker
// that a host left out cannot confirm proves nothing.
#ifndef VORM_DHLOCSTATE_H
#define VORM_DHLOCSTATE_H

#include "ComType.h"
#include "T_SIPMSGLD.h"
#include "XdiType.h"

#include <functional>

class DhEntity;

void dhSetLocComplete(DhEntity* dh, Boolean complete);
Boolean dhLocComplete(const DhEntity* dh);

enum DhLocLoadState : xui8 {
    dhLocLoadNone = 0,
    dhLocLoadRunning = 0x6C,
    dhLocLoadUndecided = 0x3F,
    dhLocLoadKeeping = 0x6B,
    dhLocLoadDoubt = 0x44,
    dhLocLoadSetAside = 0x53,
    dhLocLoadRestoring = 0x52,
    dhLocLoadRestored = 0x72,
};

// How a location delete goes (DhLocMirror.h, for DhEntity::mDeleteLoc):
// refused (nothing changes), by key (no shadow request: the key's rows
// deleted by key on the database within a tick after the answer, by the
// record's writer; while a load runs, on the main connection before the
// answer), or by row id (its shadow request).
enum class DhLocDelete { refused, byKey, byRowId };

// What a load state means, everywhere it is acted on: its row of the table.
struct DhLocFacts {
    DhLocLoadState mState;
    const xc8* mName; // as vorm-dh and the status table show it
    // Not settled: a load owes the tables rows, or may; the hub executes
    // table control itself.
    bool mLoading;
    // A load of this segment runs (or is resumed at the activation, unless
    // another host has mirrored since it was cut short).
    bool mLoadRuns;
    // Rows may still name entries by an earlier segment's row ids: changes
    // stay off the mirror.
    bool mMirrorOff;
    // Rows of keys the tables lack may sit under entries' row ids: the pass
    // that parks, sets aside or places them is due at once, and meanwhile
    // a change's row is written by its key from the segment within a tick
    // (a load's rows, still under an earlier segment's row ids, are the
    // pass's alone).
    bool mParkingDue;
    // Whether a mate's load was cut short is not settled, or its rows are
    // being placed, or its markers are still on a host: the tables cannot
    // become whole, and the markers are evidence.
    bool mInDoubt;
    // The doubt's rows are placed: the markers are deleted from every host
    // now, which ends the state.
    bool mMarkersGo;
    // How a delete goes; mDeletePlaced once this process's load has placed
    // every row it read (only a running load tells them apart).
    DhLocDelete mDelete;
    DhLocDelete mDeletePlaced;
    // Where a pass puts the row of a key the tables lack: the row id it
    // parks it under (kept or set aside), or (mPlaces) into the tables.
    xui32 mParkUnder;
    bool mPlaces;
    // Why the due pass is asked for (mParkingDue), the line a change kept
    // off the mirror owes (mMirrorOff), and the one a refused delete owes;
    // null where none.
    const xc8* mPassWhy;
    const xc8* mOffMirror;
    const xc8* mRefusedLine;
    // What the state makes a change wait for, in the gates' count lines.
    const xc8* mWaitFor;
    // Why deletes go by key (mDelete or mDeletePlaced), for the line of one
    // no host takes.
    const xc8* mByKeyWhy;
};
const DhLocFacts& dhLocFacts(DhLocLoadState state);
// The segment's state's row (none without an entity).
const DhLocFacts& dhLocFacts(const DhEntity* dh);

// What moves the load state. A decision of the active hub's judgement
// (load, wait, settle, keep, doubt) replaces any state; the others move
// only the states the table names (kSteps).
enum class DhLocStep : xui8 {
    load,        // a load begins or resumes
    wait,        // the decision waits for a database host
    settle,      // the tables are settled as they are
    keep,        // filled tables not whole, no doubt
    doubt,       // a host that took a mate's marker does not answer
    loadDone,    // the load placed every row and fixed their row ids
    passDone,    // the due pass parked, set aside or placed every row
    cutShort,    // the doubt settled: the load was cut short
    finished,    // the doubt settled: the load had finished
    markersGone, // the markers are gone from every host
};
// The state moved by step, its marker-owed bit kept, as one swap of the
// byte the hub and its worker share (a change between the read and the
// write is read again). from: only where the state is still that one (a
// pass that began in it; false, silently, where another process moved it
// on meanwhile). A step the table does not allow from the state is
// refused: false and a line, once per state and step. Once it is taken,
// the decision's line is said at LOG_MAJ: line where the caller gives it
// (it carries the decision's evidence), else the table's, if any.
bool dhLocStep(DhEntity* dh, DhLocStep step, const DhLocLoadState* from = nullptr,
               const xc8* line = nullptr);
// The state the step leads to from `from`; false where the table does not
// allow it.
bool dhLocStepTo(DhLocLoadState from, DhLocStep step, DhLocLoadState* to);
// A byte that is none of the states reads as undecided: the tables are then
// judged again at the next activation.
DhLocLoadState dhLocLoadState(const DhEntity* dh);
// A load's marker row is owed a delete on some database host.
void dhSetLocMarkerOwed(DhEntity* dh, Boolean owed);
Boolean dhLocMarkerOwed(const DhEntity* dh);
// Host idx stopped answering the active hub and does not hold its own
// missed-changes mark yet: kept in the segment (the wildcard table's
// head), so that a hub killed or gone to standby before the mark was
// written still owes it at its next activation.
void dhSetLocMarkOwed(DhEntity* dh, xui16 idx, bool owed);
bool dhLocMarkOwed(const DhEntity* dh, xui16 idx);

// Whole (uTrue) also forgets when the tables were judged not whole.
void dhSetLocWhole(DhEntity* dh, Boolean whole);
Boolean dhLocWhole(const DhEntity* dh);

// How long after the tables were judged not whole a request that the side
// active before had sent DBRM may still be applied (DBRM answers none).
extern xui32 dhLocSettleMs;
// The tables judged not whole at nowMs (world clock): from then on a pass
// makes them whole only if it starts dhLocSettleMs later.
void dhSetLocJudged(DhEntity* dh, xi64 nowMs);
// The world-clock time from which a pass may make tables that are not whole
// whole again: the settle after their judgement. Where the segment has no
// judgement (an older version judged them), the judgement counts from
// nowMs and is stored.
xi64 dhLocWholeFrom(DhEntity* dh, xi64 nowMs);

const xui32 DH_LOC_LOAD_MARK_ROW_ID = 4294967295u;
const xui32 DH_LOC_STAMP_ROW_ID = 4294967294u;
const xui32 DH_LOC_KEPT_ROW_ID = 4294967293u;
const xui32 DH_LOC_SET_ASIDE_ROW_ID = 4294967292u;
const xui32 DH_LOC_COUNT_ROW_ID = 4294967291u;
const xui32 DH_LOC_MISSED_ROW_ID = 4294967290u;
extern const xc8 DH_LOC_LOAD_MARK_KEY[SLD_LOC_TEXT_SIZE];
extern const xc8 DH_LOC_STAMP_KEY[SLD_LOC_TEXT_SIZE];
extern const xc8 DH_LOC_COUNT_KEY[SLD_LOC_TEXT_SIZE];
// The marker, the stamp, the mirror count and the missed-changes marks: no
// location (their keys of 128 characters are no request's either).
inline bool dhLocStateRow(xui32 rowId) {
    return rowId >= DH_LOC_STAMP_ROW_ID || rowId == DH_LOC_COUNT_ROW_ID ||
           rowId == DH_LOC_MISSED_ROW_ID;
}
// A row a pass kept: a location in doubt, never loaded.
inline bool dhLocKeptRow(xui32 rowId) {
    return rowId == DH_LOC_KEPT_ROW_ID;
}
// A row a pass set aside while a doubt is pending: loaded by a load.
inline bool dhLocSetAsideRow(xui32 rowId) {
    return rowId == DH_LOC_SET_ASIDE_ROW_ID;
}

// What a question to the database answered.
enum class DhDbSays { no, yes, unknown };

// The mirror stamp of a host: its id and its segment's creation.
struct DhLocStamp {
    xui32 mHost;
    xui32 mSegment;
};

// The functions below that look at the other database host make one
// connection attempt to it, unless other is false (the caller has made its
// one attempt of this turn already) or an attempt of this turn to that host
// failed (dhLocNewTurn, dhLocHostFailed): the other host then counts as one
// that does not answer, and is left out. A statement the other host fails
// is one it did not answer.
//
// The load's marker rows as the hosts hold them (own: this segment's stamp).
struct DhLocMarkers {
    // The main connection's host answered (else nothing below is known).
    bool mAnswered = false;
    // A host that answered holds a marker that another host or segment
    // wrote.
    bool mForeign = false;
    // Every host that took such a marker's write answered and holds it: a
    // load of the cluster was cut short.
    bool mAgreed = false;
    // A host that took it answered and lacks it: it took the delete of a
    // load that finished, and the marker another host holds is a left-over.
    bool mFinished = false;
    // Held where asked, but a host that took it did not answer: nothing is
    // settled until it does.
    bool mPending = false;
    // A host that answered holds a marker, whoever wrote it.
    bool mAny = false;
    // The configured hosts (a bit by index) whose answer a pending marker
    // waits for: they took it, or may hold one, and did not answer.
    xui8 mAwaited = 0;
};
DhLocMarkers dhLocMarkersSeen(xui8 vcId, const DhLocStamp& own, bool other = true);
// Writes this segment's marker on the main connection (made its own when a
// marker is there already), as taken by that host; then on the other host
// as far as it answers, and where it took it, as taken by both on both.
XdiRtn dhLocMarkerWrite(xui8 vcId, const DhLocStamp& own);
// The marker's key as taken by the host of that connection text, or (null)
// by every host (SLD_LOC_TEXT_SIZE bytes).
void dhLocMarkerKeyOf(const xc8* hostText, xc8* out);
// Deletes the marker on every configured host: the main connection's host
// through it (one connection attempt where a failure closed it), the other
// through a connection of its own. A host that fails the statement is left
// by the main connection for the other (dhLocLeaveFailedHost).
// xdiRtn_SUCCESS only when it is gone from every configured host; *where
// names a host that failed, for the caller's line.
XdiRtn dhLocMarkerDelete(xui8 vcId, const xc8** where);
// Whether the hosts that answer and are held current hold this stamp as the
// latest: the main connection's host, and the other host where it answers,
// less one held to have missed changes (dhLocJudgeCurrent: a mark names it,
// or its count is the lower; where both are, the one with the later count
// is read). Yes where one of them holds it and none holds a stamp of
// another host or segment; no where none holds it, and where every host
// that answers missed changes (what such a host lacks proves nothing, so
// the tables are not taken for whole: *why says so). With other false,
// whether the main connection's host holds it. unknown only when the main
// connection cannot say.
extern const xc8* const DH_LOC_ONLY_MISSED;
DhDbSays dhLocStampHeld(xui8 vcId, const DhLocStamp& stamp, bool other = true,
                        const xc8** why = nullptr);
// Writes the stamp on the main connection and, as far as it answers, on the
// other host: the main connection's outcome (a caller moves to the other
// host where it failed: dhLocOnAnsweringHost).
XdiRtn dhLocStampWrite(xui8 vcId, const DhLocStamp& stamp, bool other = true);
// Writes the stamp through the named connection alone (a host read and
// repaired through a connection of its own).
XdiRtn dhLocStampWriteOn(xc8* connName, xui8 vcId, const DhLocStamp& stamp);
// Stamps this process has written that host idx did not take.
xui64 dhLocStampsMissed(xui16 idx);

// Which database host is current, from what travels with the data.
//
// The mirror count: one row of the own cluster under DH_LOC_COUNT_ROW_ID
// (key DH_LOC_COUNT_KEY; the count's high 32 bits in mVCID, its low 32 in
// mInst) that the process executing table control sends through DBRM
// behind the location changes it sends, within a short delay of each
// (DhLocCount.h). It travels by the same path as those changes, in their
// order, so a host holds a count only once it has taken what was sent
// before it: a host that missed changes, whether anyone saw it go or not,
// holds a lower one. Counts rise across processes and mates: the next is
// above the last this segment sent, above any a host was read to hold, and
// at least the wall clock in ms, so a host away cannot hold a higher one
// written before. 0: no count row.
//
// The missed-changes marks: rows under DH_LOC_MISSED_ROW_ID, each naming
// one database host by its connection text as the topology gives it (the
// same on every mate), written by the active hub on a host that answers
// whenever a host stops answering it, and on the named host itself when a
// load finds it answering without the mark: the host it names may have missed changes, and
// reads so when it serves again, whatever its count. A mark only ever
// makes a host look older, so replication carrying it ahead of anything
// proves nothing wrong. Its mVCID is its writer's host id, its mInst a
// serial that each new loss raises. Only the pass that has brought the
// named host in line deletes it (DhLocRecon.h): one over whole tables that
// read every row of that host and found nothing to repair; it deletes only
// the serial it saw, so a loss during the pass keeps the mark.
//
// What one host answered: its count and the marks it holds.
struct DhLocHostSays {
    bool mAnswered = false; // it answered every read below, now
    bool mSeen = false;     // it answered them now or before (what it said is below)
    xui64 mCount = 0;       // its mirror count; 0: none
    // The highest serial of the marks it holds naming each configured host
    // (by index); 0: none.
    xui32 mMark[2] = {0, 0};
};
// The mirror count the main connection's host holds (0: no count row);
// false: no answer. One statement, no connection attempt of its own.
bool dhLocCountHeld(xui8 vcId, xui64* count);
// Both configured hosts' answers, by host index: the main connection's host
// through it where main (none where it is closed), the other through a
// connection of its own where other (one attempt, as the questions above).
void dhLocHostsSay(xui8 vcId, DhLocHostSays out[2], bool main = true, bool other = true);
// The same where the host the main connection is open on matters (a write
// on it follows): its answer goes at the index of the host it reaches,
// *mainAt (-1: closed or no answer). Where it reaches the host the other
// connection reaches (it stayed open while its index moved), the host its
// index names is asked through a connection of its own instead. other
// false: the main connection alone, at its index. False where a connection
// of its own was asked and did not answer (the main one's silence is not).
bool dhLocHostsSayWhere(xui8 vcId, DhLocHostSays out[2], int* mainAt, bool other);
// Which host is current, judged from what the hosts answered (nothing
// else is asked). mainIdx: the main connection's host; known: hosts this
// process has seen marked before (marks it wrote, or read earlier in the
// activation), which the hosts that answer now may not show.
struct DhLocCurrent {
    // Held to have missed changes: named by a mark either host holds, known
    // so, or, both having answered, holding a lower count than the other.
    bool mMissed[2] = {false, false};
    // The host to read: where both answered, the one not held to have
    // missed changes (the main connection's where neither is); where both
    // are, the later count (mBoth); where one answered, it unless held to
    // have missed changes (then mWaitStale); -1: no host to read.
    int mRead = -1;
    bool mBoth = false;
    bool mWaitStale = false;
};
DhLocCurrent dhLocJudgeCurrent(const DhLocHostSays says[2], xui16 mainIdx, const bool known[2]);
// The key of the mark naming a host text (SLD_LOC_TEXT_SIZE bytes).
void dhLocMissedKeyOf(const xc8* hostText, xc8* out);
// The mark naming configured host `named` written on host `on`: through the
// main connection where it is open on that host, else, where ownConnection,
// through a connection of its own (one attempt). serial 0: a new loss, a
// mark there already gets a later serial; else a mark seen elsewhere,
// copied with that serial where `on` holds none or a lower one (a higher
// one stays as it is, so that a delete of the serial seen takes both, and a
// repair that read only the lower leaves the copy). Failures of its own
// are no losses of the watch below. A new loss's serial is also above
// `above` (the highest this process read of the host's marks).
XdiRtn dhLocMissedWrite(xui8 vcId, xui16 named, xui16 on, const DhLocStamp& own, bool ownConnection,
                        xui32 serial = 0, xui32 above = 0);
// The marks naming `named` whose serial is at most `serial` deleted on every
// configured host: the main connection's through it, the other through a
// connection of its own. xdiRtn_SUCCESS only where every host took it.
XdiRtn dhLocMissedDelete(xui8 vcId, xui16 named, xui32 serial);
// A configured host's connection text ("" for none).
const xc8* dhLocHostText(xui16 idx);
// The active hub watches its database hosts: from now on a configured host
// that stops answering any question of this process (as dhLocHostFailed
// marks it) is lost until the caller has marked it (dhLocForgetLost), and
// lost(arg) is called once at each such loss (it must only note it: the
// caller may be inside a statement's handling). Null stops the watch and
// forgets the losses; a watcher that goes stops it with its arg
// (dhLocUnwatchHosts).
void dhLocWatchHosts(void (*lost)(void* arg, xui16 idx), void* arg);
void dhLocUnwatchHosts(void* arg);
// Host idx has stopped answering (DBHA said so): lost, as above.
void dhLocHostStoppedAnswering(xui16 idx);
// Host idx is lost; any host is.
bool dhLocHostLost(xui16 idx);
bool dhLocHostsLost();
// Host idx's loss is dealt with (its mark written, or it answers again
// before anything was sent that it could miss).
void dhLocForgetLost(xui16 idx);
// Host idx answers a question now: the main connection's where it is open
// there, else one connection attempt of its own.
bool dhLocHostAnswers(xui8 vcId, xui16 idx);
// Host idx takes a write now (a harmless one), as dhLocHostAnswers asks.
bool dhLocHostTakesWrites(xui8 vcId, xui16 idx);
// The main connection, opened again when a failure closed it: at most
// `attempts` connection attempts, the first at the current host, each
// failure moving to the other host and marking the one that failed for
// this turn (the questions above then leave it out instead of trying it
// again). The activation tries both hosts before the user port opens; a
// run while users are served (a retry, a load's step, a pass) makes one,
// so that it holds the event loop for one connection time-out at most.
bool dhLocOpenMain(int attempts);
// step run on the main connection's host and, where that host does not
// answer it (step gives false: its link lost, the statement failed, or no
// connection opens), at once on the other host, as long as `attempts`
// connection attempts allow and the other host has not failed in this
// turn. True when a host answered.
bool dhLocOnAnsweringHost(int attempts, const std::function<bool()>& step);
// step run on configured host `host` through the main connection, only
// where its index names that host (a connection left open on the other
// host is closed first; a closed one opens as `attempts` allow, not where
// the host failed in this turn); where the index names the other host,
// nothing runs. A host that does not answer it is left for this turn
// (dhLocHostFailed, the connection closed), its index staying, and nothing
// moves onto the other. True when the host answered.
bool dhLocOnHostOnly(xui16 host, int attempts, const std::function<bool()>& step);
// A new turn of the caller's: every host may be tried again.
void dhLocNewTurn();
// A connection attempt to database host idx (0 or 1) failed in this turn:
// it is not tried again in it.
void dhLocHostFailed(xui16 idx);
// The main connection's host failed in this turn (an attempt, a link lost
// under a statement, a write refused): it is not tried again in it, and the
// next attempt goes to the other host. A caller that still holds the
// connection closes it first.
void dhLocLeaveHost();
// The main connection's host did not answer a statement (an error, or the
// link lost under it): the connection is closed and the host left, as
// dhLocLeaveHost.
void dhLocLeaveFailedHost();
// The other configured host has not failed in this turn: the main
// connection may still move there.
bool dhLocOtherMayAnswer();
// The main connection's host (closed now) has not failed in this turn: it
// may still be opened.
bool dhLocMainMayAnswer();

// The marks as a segment's bytes hold them, for a reader without an entity
// (vorm-dh attaches the segment read only): the same reading as the
// functions above.
struct LdParams;
struct SldTrafStatus;
struct DhLocMarksSeen {
    bool mComplete = false;
    DhLocLoadState mState = dhLocLoadNone;
    bool mOwed = false; // a marker row owes a delete on some host
    bool mWhole = false;
    xi64 mJudgedMs = -1; // monotonic ms of the last judgement not whole; -1 none
};
DhLocMarksSeen dhLocMarksOf(const LdParams* ld, const SldTrafStatus* traf);

#endif
