// Inside the embedded-SQL runtime stand-in: the statement dialect helpers,
// and what its runtime (EsqlRuntime.cpp), its replication
// (EsqlReplication.cpp) and its test controls (EsqlControl.cpp) share.
#ifndef VORM_ESQLINTERNAL_H
#define VORM_ESQLINTERNAL_H

#include "DbFile.h"
#include "DbReplicas.h"
#include "EsqlControl.h"
#include "XdiEsql.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace esql {

enum class SqlKind {
    Other,
    Select,
    Insert,
    Update,
    Delete,
    CreateTable,
    DropTable,
    AlterReplication,
    AlterSession
};

// What a statement text is and the table it names (bare name, without a
// user qualifier; a query's first table after FROM), with the table's place
// in the text.
struct SqlInfo {
    SqlKind kind = SqlKind::Other;
    std::string table;
    size_t tablePos = 0;
    size_t tableLen = 0;
};

// The server's dialect turned into SQLite's: the "SYSTEM_." qualifier of the
// catalogue goes, "INDEXTYPE IS <type>" goes, and integer literals above the
// signed 64-bit range (unsigned 64-bit values) become the signed value of the
// same bits, which is how such values are stored.
std::string rewriteSql(const std::string& sql);

SqlInfo classifySql(const std::string& sql);

// "ALTER REPLICATION <name> STOP | START | ADD TABLE FROM u.t TO u.t |
// DROP TABLE FROM u.t TO u.t".
struct ReplCmd {
    enum Op { Stop, Start, Add, Drop } op = Stop;
    std::string name;
    std::string localUser, localTable, remoteUser, remoteTable;
};
bool parseAlterReplication(const std::string& sql, ReplCmd& out, std::string& err);

// A data change's text with its literals as marks, as a server's plan cache
// shares one plan among texts that differ by their literals: each mark of
// `text` in order is the statement's own host variable number `host` (from
// 0) or, with host -1, the literal `lit`. Only texts a mark means the same
// in: no named or numbered marks, no literal before the table's name, no
// ORDER or GROUP (a number there names a column). False when the text is
// not such a change or its own marks are not `hosts`.
struct Shape {
    struct Slot {
        int host = -1;
        dbfile::Value lit;
    };
    std::string text;
    std::vector<Slot> slots;
};
bool shapeOf(const std::string& sql, const SqlInfo& info, int hosts, Shape* out);

// True when the text holds a second statement after the first one.
bool hasMoreStatements(const char* tail);

std::string upper(const std::string& s);

// ---------------------------------------------------------------- runtime

using dbfile::bindValue;
using dbfile::Value;

// A committed row change to replay on a replication's peer.
struct Change {
    std::string replication;
    std::string sql;
    std::vector<Value> binds;
};

struct Prepared {
    std::string name;
    std::string sql; // rewritten
    SqlInfo info;
    sqlite3_stmt* st = nullptr;
};

struct Cursor {
    std::string name;
    std::string sql;
    sqlite3_stmt* st = nullptr;
    bool open = false;
    bool done = false;
    bool haveRow = false; // a row stepped to and not yet delivered
    int deferredRc = 0;   // the step after the last delivered row failed
    std::string deferredMsg;
};

struct Conn {
    std::string name;
    std::string instance;
    std::string dir;
    std::string user;
    sqlite3* db = nullptr;
    bool autocommit = true;
    bool broken = false;
    // The instance's marks as last looked at: again when the directory's
    // change counter moved, and every 100 ms for marks made by hand.
    std::unique_ptr<dbfile::Changes> changes;
    uint64_t changesSeen = 0;
    bool markedDown = false;
    bool markedFull = false;
    bool markedFailing = false;
    struct timespec lastCheck = {0, 0};
    std::vector<std::unique_ptr<Prepared>> prepared;
    std::vector<std::unique_ptr<Cursor>> cursors;
    Cursor* lastCursor = nullptr;
    std::vector<Change> pending;
    // This process's row of the replication journal on the instance
    // (EsqlReplication.cpp): its key, the open transaction's number there
    // (0: none yet), and the number of a row left to empty (0: none).
    std::string journalKey;
    int64_t txSeq = 0;
    int64_t unemptiedSeq = 0;
    std::unordered_map<std::string, sqlite3_stmt*> journalStmts;
    // Each replication's peer ("" none), as looked up for the commit being
    // made.
    std::map<std::string, std::string> peerOf;
    // The query for a changed table's replications, prepared once: every
    // change asks it.
    sqlite3_stmt* replItemsQuery = nullptr;
    // Its answers in the open writing transaction, by table: no other
    // connection can change them before it ends, and this one only by
    // ALTER REPLICATION. The end of such a transaction (the database's
    // hooks) and each ALTER REPLICATION drop them.
    using ReplItems = std::vector<std::pair<std::string, std::string>>;
    std::unordered_map<std::string, ReplItems> replItemsInTx;
    ReplItems replItemsNow; // an answer outside a writing transaction
    // Data changes prepared by their shape (null: a shape SQLite does not
    // take, run as written instead).
    std::unordered_map<std::string, sqlite3_stmt*> shapes;
    // When this connection last kept a table's statistics (monotonic ms).
    std::vector<std::pair<std::string, int64_t>> statsKept;
};

// Every entry point and control call holds gMu.
extern std::mutex gMu;
extern ulpSqlca gSqlca;
extern int32_t gSqlcode;
extern char gSqlstate[6];
extern std::vector<std::unique_ptr<Conn>> gConns;
extern bool gUseShapes; // esqlCtlSetShapes
extern const char* const kAccountsFile;
extern const char* const kMapFile;

void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string instanceDir();
bool validInstanceName(const std::string& n);
std::string resolveInstance(const std::string& dir, const std::string& host, unsigned port);
bool instanceMarked(const std::string& dir, const std::string& inst, const char* mark);
// Sets or clears a mark and bumps the directory's change counter (a
// host-down mark goes through dbfile::setDown, which catches the host up).
bool setMark(const std::string& dir, const std::string& inst, const char* mark, bool on);

void setStatus(ulpSqlstmt* s, int32_t code, const char* state, const char* msg);
void ok(ulpSqlstmt* s, int64_t rows = 0);
void fail(ulpSqlstmt* s, const char* state, const std::string& msg);
void failSqlite(ulpSqlstmt* s, sqlite3* db, int rc, bool atPrepare);

bool queryInt(sqlite3* db, const char* sql, const std::vector<std::string>& args, int64_t& out);
bool runSql(sqlite3* db, const char* sql, const std::vector<std::string>& args, std::string& err);
bool execAll(sqlite3* db, const char* sql, std::string& err);
// With create, a missing instance is made with the given users.
sqlite3* openInstance(const std::string& dir, const std::string& inst, bool create,
                      std::string& err, const std::vector<std::string>& users = {});
bool beginIfNeeded(ulpSqlstmt* s, Conn& c);
void dropConn(Conn* c);
int32_t indicator(const ulpHostVar& hv);
std::string hostText(const ulpHostVar& hv);

// ---------------------------------------------------------------- replication

// ALTER REPLICATION, run on the connection.
void alterReplication(ulpSqlstmt* s, Conn& c, const std::string& sql);
// A DROP TABLE of a table that is a replication's item is refused.
bool isReplItem(Conn& c, const std::string& table);
// A committed-to-be change of a table: queued for the replications whose
// items include it, and replayed at once outside a transaction.
void queueChange(Conn& c, const SqlInfo& info, const std::string& sql,
                 const std::vector<Value>* binds);
// Replays the queued changes on the replications' peers (at a commit);
// false when a peer did not take them (down: they are in its backlog).
bool replicate(Conn& c);
// Commits the connection's open transaction and replays its changes. The
// changes are written into the instance's journal (VORM_REPL_) in the
// transaction itself, and the peer's transaction marks them taken, so that
// a process killed between its commit and the replay leaves them for the
// instance's next connect or replicated commit (recoverReplays), as a
// server's replication sends what its log holds whatever became of the
// client. The SQLite result of the COMMIT.
int commitReplicated(Conn& c);
// The journal's changes whose process has gone without replaying them,
// replayed on their peers, once (into the backlog of one that is down). At
// a CONNECT, and after a replicated commit that found such changes, before
// its own go over. Called outside a transaction of the connection. False
// when some could not go over now.
bool recoverReplays(Conn& c);
// A row the connection could not empty (its instance busy), tried again as
// it closes.
void retryEmptyRow(Conn& c);
// The journal's table, made on an instance that lacks it.
bool ensureJournal(sqlite3* db, std::string& err);
// esqlCtlSignalAfterCommit: the signal the process sends itself between a
// commit and its replay (0: none).
extern int gSignalAfterCommit;
// A transaction's replay on its peer by another thread, beside its client,
// as a database server's replication ships what its client committed
// without holding the client up. Only a transaction with many changes, all
// for one peer that is up and whose write lock is free at once (any other
// is replayed by replicate() after the commit, as before): the peer's
// transaction begins before the client's COMMIT, so that the peer takes
// the instance's transactions in their order, takes the changes while the
// client commits, and is committed by the thread once the client's COMMIT
// did; the client's COMMIT returns without waiting for it. One at a time a
// process: settleOverlap() waits for it and reports what it did.
struct Overlap {
    bool active = false;
    Conn* conn = nullptr; // whose transaction; settled before it closes
    int64_t seq = 0;      // its row's number in the journal (0: none)
    std::string peer;     // instance
    std::string path;
    std::vector<Change> changes;
    std::vector<dbfile::Write> writes;
    // Set by the thread, under the overlap's lock: the peer's BEGIN; then,
    // once the client gave its verdict (1 committed, 2 not), what the
    // commit, the rollback or the change applied again did.
    bool begunKnown = false;
    dbfile::FileOutcome begun;
    int verdict = 0;
    bool abandoned = false; // the verdict never came (the process ended in its COMMIT)
    dbfile::FileOutcome ended;
    std::vector<std::pair<size_t, std::string>> skipped; // write, why
};
// Called before the transaction's COMMIT: the changes it takes leave the
// connection's queue.
void startOverlap(Conn& c);
// Called after it with its outcome: the thread commits the peer's
// transaction when this one committed, else rolls it back; changes the
// peer could not begin, or of a commit that failed here, go back to the
// front of the queue, for replicate() or a later commit.
void endOverlap(Conn& c, bool committed);
// Waits for the process's overlapped replay, if any, and reports it: what
// the peer left out, a commit the peer failed (its journal row emptied),
// changes the peer's database dropped (replayed now). Before the process's
// next replicated commit or replication, a statement on that peer, a
// connect, a disconnect and closing the peers.
void settleOverlap();
// settleOverlap() when the overlapped replay's peer is this instance.
void settleOverlapOn(const std::string& instance);
// Closes this process's handles on peer instances.
void closePeers();
// Lets go of this process's life locks, once it has no connection left: every
// replay of its commits has been made or reported lost by then, so what its
// journal rows hold needs no process behind it.
void releaseLife();
// VORM_ESQL_OVERLAP=0: the replay and the checkpoints run on the client's
// thread, as a measure of what the runtime's own threads save.
bool serverWorkOnClientThread();
// Starts a detached thread of the runtime's own that takes none of the
// process's signals; false when none could be made.
bool startOwnThread(std::function<void()> body);
// The connection's long write-ahead log is checkpointed by a thread of the
// runtime's own, not by the commit that made it long.
void checkpointBeside(sqlite3* db);

// ---------------------------------------------------------------- test controls

// Takes the faults another process left in "esql.inject".
void pollInjectFile();
// True when the statement is answered by an injected fault (status set).
bool takeInjectedFault(ulpSqlstmt* s, const char* connName);
// True once when the connection's link was set to go at its next statement.
bool takeLostLink(const std::string& connName);
// Keeps the statement in the record, when recording.
void recordStatement(const char* connName, const ulpSqlstmt* s);

} // namespace esql

#endif
