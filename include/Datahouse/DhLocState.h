// What the hub knows of its two location tables against the rows of the
// database, kept where a restart finds it: three marks in the segment's
// spare bytes of LdParams (layout unchanged; nothing else writes them), and
// two rows of the database that every host of the cluster can read.
//
// The segment's marks:
// - complete (mReserved[0]): passes may run now, on the side that executes
//   table control. Set by the active hub once its tables are settled (loaded,
//   or decided to need no load) and table control is not moving between the
//   hub and its worker; cleared at the hub's start and standby. A segment
//   not settled would have rows deleted for keys that are only not loaded
//   yet.
// - load state (mReserved[1]): what a restart must finish. Running: a load
//   has begun and not read every row or fixed their row ids (rows not read
//   yet still carry an earlier segment's row ids). Undecided: the tables are
//   filled, not whole, and the database could not say whether a load is owed.
//   Marker left: a load completed but its marker row may remain on a
//   database host. Keeping: the tables are settled but not whole, and the
//   rows of keys they lack may still sit under the row ids of entries,
//   where a shadow request by row id would change or delete them; until a
//   pass has parked them. 0 means none of these, as it always did.
// - whole (mReserved[2]): a load completed on this segment, and no other
//   host has mirrored since as far as this host can prove (see
//   DhEntity::mXdiLoad). Only over whole tables may a missing key's row be
//   deleted, or a row left out of a load.
//
// The rows, both in SLD_SIPMSG_LDINFO_TBL of the own cluster, each with a
// row id past any table's capacity and a key of 128 characters, which no
// request can carry (a request's key has at most 127): a load skips them
// and a pass leaves them alone. They are written and deleted on the main
// connection, never as shadow requests.
// - the load's marker: a load of the cluster is in progress. The segment's
//   own mark is not synchronised to the mate host, so a mate that takes over
//   a load cut short learns it here.
// - the mirror stamp: the host that mirrors the cluster now, and its
//   segment, written by each hub of a cluster with another virtual server
//   before the first shadow request, row fix or pass of its active period.
//   A hub that finds its own stamp at its activation knows that no other
//   host has mirrored since it did. A cluster without another virtual
//   server needs no stamp (nobody else can mirror it) and has none.
#ifndef VORM_DHLOCSTATE_H
#define VORM_DHLOCSTATE_H

#include "ComType.h"
#include "T_SIPMSGLD.h"
#include "XdiType.h"

class DhEntity;

void dhSetLocComplete(DhEntity* dh, Boolean complete);
Boolean dhLocComplete(const DhEntity* dh);

enum DhLocLoadState : xui8 {
    dhLocLoadNone = 0,
    dhLocLoadRunning = 0x6C,
    dhLocLoadUndecided = 0x3F,
    dhLocLoadMarkerLeft = 0x64,
    dhLocLoadKeeping = 0x6B,
};
void dhSetLocLoadState(DhEntity* dh, DhLocLoadState state);
// A byte that is none of the states reads as undecided: the tables are then
// judged again at the next activation.
DhLocLoadState dhLocLoadState(const DhEntity* dh);
// Running or undecided: the tables are not settled (a load owes them rows,
// or may), and the hub executes table control itself.
Boolean dhLocLoading(const DhEntity* dh);
// Running, undecided or keeping: rows may still name entries by an earlier
// segment's row ids, so changes stay off the mirror.
Boolean dhLocMirrorOff(const DhEntity* dh);
// Any load state: a delete answered with success could come back with its
// row when a load resumes over these tables or the mate's.
Boolean dhLocDeletesRefused(const DhEntity* dh);
// Running (uTrue) or none (uFalse), for callers that know no other state.
void dhSetLocLoading(DhEntity* dh, Boolean loading);

void dhSetLocWhole(DhEntity* dh, Boolean whole);
Boolean dhLocWhole(const DhEntity* dh);

const xui32 DH_LOC_LOAD_MARK_ROW_ID = 4294967295u;
const xui32 DH_LOC_STAMP_ROW_ID = 4294967294u;
extern const xc8 DH_LOC_LOAD_MARK_KEY[SLD_LOC_TEXT_SIZE];
extern const xc8 DH_LOC_STAMP_KEY[SLD_LOC_TEXT_SIZE];
// The two rows above: no location.
inline bool dhLocStateRow(xui32 rowId) {
    return rowId >= DH_LOC_STAMP_ROW_ID;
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
// one attempt of this turn already) or an attempt of this turn failed
// (dhLocNewTurn): the other host then counts as one that does not answer.
//
// Whether the load's marker row of the cluster is on the database: yes when
// any host that answers holds it; unknown when the main connection cannot
// say, or a configured other host does not answer (it may hold it).
DhDbSays dhLocMarkerHeld(xui8 vcId, bool other = true);
// Writes the marker on the main connection unless it is there already.
XdiRtn dhLocMarkerWrite(xui8 vcId);
// Deletes the marker on the main connection's host and on the other host;
// xdiRtn_SUCCESS only when it is gone from every configured host. *where
// names the host that failed, for the caller's line.
XdiRtn dhLocMarkerDelete(xui8 vcId, const xc8** where, bool other = true);
// Whether the database holds exactly this stamp: on the main connection,
// and on the other host (a host that holds another stamp makes it no).
// unknown when the main connection cannot say, or a configured other host
// does not answer (it may hold a later stamp).
DhDbSays dhLocStampHeld(xui8 vcId, const DhLocStamp& stamp, bool other = true);
// Writes the stamp on the main connection (its result) and, as far as it
// answers, on the other host.
XdiRtn dhLocStampWrite(xui8 vcId, const DhLocStamp& stamp, bool other = true);
// A new turn of the caller's: the other host may be tried again.
void dhLocNewTurn();

#endif
