// The replication log of the embedded-SQL stand-in's instances, as a
// replicating database server keeps one: each commit of changes that a
// replication sends to a peer writes one entry into its own instance's
// VORM_REPL_LOG_ (SEQ, PEER, AT_MS, BODY), in the commit's own transaction,
// so that no kill separates a commit from its entry. SEQ grows with the
// instance's commits (AUTOINCREMENT: never reused, even once trimmed).
//
// A peer keeps, in its own VORM_REPL_POS_, how far it applied each source's
// log (the source named by instance and by the random id of its log, so a
// file made anew starts over). Shipping takes the peer's write lock, reads
// the position, applies every entry after it in order, writes the new
// position and commits, all in one transaction of the peer: a ship done
// twice is a no-op and two shippers cannot reorder. A peer marked down,
// full or failing takes nothing; its entries stay in the log until it can.
// The marks are read again once the peer's lock is had and before each
// commit: a ship that waited for the lock while the mark was set applies
// nothing.
// A ship applies in batches of about a client commit's size, each its own
// transaction with the position, so that it holds the peer's lock no
// longer than a client's commit would. Entries the peer applied are trimmed
// in a later commit of the source's own (trimApplied): a shipper never
// writes the source, whose readers' snapshots a commit of its own would
// make stale (their next write fails at once).
#ifndef VORM_DBREPLLOG_H
#define VORM_DBREPLLOG_H

#include "DbReplicas.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace dbfile {

// The rows of a table that one write updated or deleted, as they were
// before it, each row's columns in the table's order.
using RowImages = std::vector<std::vector<Value>>;

// While it lives, the rows of `table` (the handle's main database, any
// case) that the handle's statements update or delete are caught into *out
// as they were before (SQLite's pre-update hook). One at a time a handle.
class BeforeImages {
  public:
    BeforeImages(sqlite3* db, const std::string& table, RowImages* out);
    ~BeforeImages();
    BeforeImages(const BeforeImages&) = delete;
    BeforeImages& operator=(const BeforeImages&) = delete;

    const std::string& table() const { return mTable; }
    RowImages* out() const { return mOut; }

  private:
    sqlite3* const mDb;
    const std::string mTable;
    RowImages* const mOut;
};

// Makes the handle's statements ready for a BeforeImages: a statement
// prepared before the first one caught nothing of a whole table's DELETE,
// which SQLite then empties at once instead of row by row.
void watchRowChanges(sqlite3* db);

// A write as the log keeps it, with the replication it came from (for the
// reports of a write the peer left out) and, for an update or a delete,
// the rows it changed on the source as they were (table: the name on the
// peer). A peer applies such a write only when it holds each of those rows
// as it was: a row changed there since (a write of its own that the
// source's log has not seen) is a conflict, and the write is left out, as
// a server's replication leaves out a change whose before-image no longer
// matches, so that no older write overtakes a later one.
struct LoggedWrite {
    std::string tag;
    Write write;
    std::string table;
    RowImages before;
};
// One write to encode, by reference (a commit's changes are not copied).
struct LogItem {
    const std::string* tag;
    const std::string* sql;
    const std::vector<Value>* binds;
    const std::string* table = nullptr; // with before
    const RowImages* before = nullptr;  // none: applied as it is
};

std::string encodeLogBody(const std::vector<LogItem>& writes);
bool decodeLogBody(const void* p, size_t n, std::vector<LoggedWrite>* out);

// The log's tables on an instance, made when missing (their own transaction).
bool ensureLog(sqlite3* db, std::string* why);
// One entry for the peer, inside the caller's open transaction.
bool appendLog(sqlite3* db, const std::string& peer, const std::string& body, std::string* why);

// What this process saw a peer apply of a source's log (the instances named
// with the random ids of their logs), for trimApplied.
void noteApplied(const std::string& dir, const std::string& source, const std::string& srcId,
                 const std::string& peer, const std::string& peerId, int64_t pos);
// Inside the source's open write transaction (a commit of its own): the
// entries this process saw the peer apply leave the log, a few dozen at a
// time. False when the delete failed and ended the transaction (why).
bool trimApplied(sqlite3* db, const std::string& dir, const std::string& source,
                 const std::string& peer, std::string* why);

// The host's marks that refuse writes: full ("<instance>.full") and failing
// ("<instance>.fail"); "" when none, else the database's text for it.
std::string refusal(const std::string& path);

// Entries younger than this are not applied yet: "<dir>/esql.lag" (a number
// of ms, written by setReplLagMs) or else $VORM_ESQL_REPL_LAG_MS; 0.
int64_t replLagMs(const std::string& dir);
// Sets the lag of every process that ships the directory's logs (-1: back
// to $VORM_ESQL_REPL_LAG_MS) and bumps its change counter; false when it
// cannot.
bool setReplLagMs(const std::string& dir, int ms);

// What the log of the instance at sourcePath holds for the instance at
// peerPath dropped, as a replication that lost its log: the peer comes back
// without those commits. The number of entries dropped, -1 when the log
// cannot be written (why).
long dropLogFor(const std::string& sourcePath, const std::string& peerPath, std::string* why);

// A host's mark beside its file (".down", ".full", ".fail"), set or
// cleared under the instance's write lock when it can be had within a
// moment: a writer holding it (a ship, the DBRM stand-in's batch) reads
// the marks again before it commits, so none commits after the mark. Bumps
// the directory's change counter; false when the mark cannot be set.
// (Clearing ".down" goes through setDown, which catches the host up.)
bool placeMark(const std::string& path, const char* suffix, bool on);

struct ShipOptions {
    bool noWait = false;     // give up at once when the peer's lock is held
    bool ignoreDown = false; // the caller is bringing the peer up (setDown)
    // Batches at most (0: until the log is done): a client's own ship takes
    // about its commit's worth, never a backlog, which is the shipper's.
    size_t maxBatches = 0;
    // Told of each entry's write the peer left out (it failed there).
    std::function<void(const std::string& tag, const std::string& sql, const std::string& why)>
        skipped;
    // Told of the steps of a ship ("locking": about to take the peer's
    // lock for a batch; "applied": a batch in the peer's open transaction;
    // "shipped": committed), for tests.
    std::function<void(const char* step)> at;
};

struct ShipOutcome {
    enum State {
        Shipped, // every entry old enough is applied (entries: how many now)
        Marked,  // the peer is down, full or failing: nothing taken
        Busy,    // the peer's lock was not had
        Failed   // the peer's transaction failed: nothing taken (why)
    } state = Shipped;
    size_t entries = 0;
    bool younger = false; // entries left for the lag
    bool left = false;    // entries left past maxBatches
    std::string why;
};

// This process's handles on a directory's instances for shipping, each
// statement kept prepared. One thread at a time; a forked child makes its
// own (a handle carried over a fork is never used).
class LogShipper {
  public:
    explicit LogShipper(std::string dir) : mDir(std::move(dir)) {}
    ~LogShipper();
    LogShipper(const LogShipper&) = delete;
    LogShipper& operator=(const LogShipper&) = delete;

    const std::string& dir() const { return mDir; }
    // The source instance's entries for the peer instance.
    ShipOutcome ship(const std::string& source, const std::string& peer, const ShipOptions& opt);
    // Every peer the source's log holds entries for.
    std::vector<std::string> peersOf(const std::string& source);
    // Every source of the directory, to the peer; false when some could not
    // go (why).
    bool shipAllTo(const std::string& peer, const ShipOptions& opt, std::string* why);
    // Entries of the source's log that their peer has not applied (-1: the
    // log cannot be read).
    long pending(const std::string& source);
    // The source's log holds entries for the peer that it has not applied
    // (true too when that cannot be read).
    bool owes(const std::string& source, const std::string& peer);
    void clear();

  private:
    struct Handle {
        sqlite3* db = nullptr;
        std::unordered_map<std::string, sqlite3_stmt*> stmts;
        // By table: the query for a row as a write's before-image has it.
        std::unordered_map<std::string, std::string> rowQueries;
    };
    Handle* handle(const std::string& instance);
    sqlite3_stmt* stmt(Handle& h, const std::string& sql, std::string* why);
    std::string originOf(Handle& h);
    int64_t positionOf(Handle& peer, const std::string& key, bool* ok);
    // The peer's rows as the write's before-image has them, each alike in
    // every column and taken once, into *ids: how many of the images are
    // there (fewer: why says the conflict), -1 when they cannot be looked
    // up (why).
    long rowsAsBefore(Handle& p, const LoggedWrite& w, std::vector<int64_t>* ids, std::string* why);
    // The write's statement on the peer; false with why.
    bool runWrite(Handle& p, const LoggedWrite& w, std::string* why);
    // The same, changing only the peer's rows named (their rowids).
    bool runOnRows(Handle& p, const LoggedWrite& w, const std::vector<int64_t>& ids,
                   std::string* why);
    // One batch of the source's entries for the peer (more: entries are
    // left past the batch).
    ShipOutcome shipBatch(Handle& s, Handle& p, const std::string& peer, const std::string& key,
                          int64_t* known, const ShipOptions& opt, bool* more);

    std::string mDir;
    std::map<std::string, Handle> mHandles;
    // By source, peer and their logs' ids: the position the peer was last
    // seen at (it only grows), so that a ship with nothing new takes no
    // lock.
    std::map<std::string, int64_t> mKnown;
};

} // namespace dbfile

#endif
