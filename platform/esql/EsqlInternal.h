// Inside the embedded-SQL runtime stand-in: the statement dialect helpers,
// and what its runtime (EsqlRuntime.cpp), its replication
// (EsqlReplication.cpp) and its test controls (EsqlControl.cpp) share.
#ifndef VORM_ESQLINTERNAL_H
#define VORM_ESQLINTERNAL_H

#include "DbFile.h"
#include "DbReplLog.h"
#include "DbReplicas.h"
#include "EsqlControl.h"
#include "XdiEsql.h"

#include <sqlite3.h>

#include <atomic>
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

// "ALTER SESSION SET <property> = <value>": *replication 1 for REPLICATION =
// TRUE (or DEFAULT, LAZY, EAGER: one mode here), -1 for REPLICATION = FALSE,
// 0 for another property (taken, nothing kept). False: a REPLICATION value
// the server does not take, or no "SET <property> =" at all.
bool parseAlterSession(const std::string& sql, int* replication, std::string& err);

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
    // An update's or a delete's rows as they were, and the table's name on
    // the peer: the peer's conflict check (dbfile/DbReplLog.h).
    std::string table;
    dbfile::RowImages before;
};

struct Prepared {
    std::string name;
    std::string sql; // rewritten
    SqlInfo info;
    sqlite3_stmt* st = nullptr;
};

// A row's column as a FETCH's prefetch keeps it: the value as the query
// gave it (type and value, a text or blob as bytes of the cursor's buffer).
struct Cell {
    int type = SQLITE_NULL;
    int64_t i = 0;
    double d = 0;
    uint32_t off = 0, len = 0;
};

struct Cursor {
    std::string name;
    std::string sql;
    sqlite3_stmt* st = nullptr;
    sqlite3* db = nullptr; // the handle st is prepared on
    bool open = false;
    bool done = false;
    bool haveRow = false; // a row stepped to and not yet delivered
    int deferredRc = 0;   // the step after the last delivered row failed
    std::string deferredMsg;
    // Rows fetched ahead, as a client's prefetch holds them, for a client
    // under a real-time policy: the server's work of many rows in one
    // statement under the normal policy, each FETCH then served from here.
    bool prefetch = false;
    std::vector<Cell> cells; // rows * cols
    std::string bytes;
    int cols = 0;
    size_t rows = 0, next = 0;
};

struct Conn {
    std::string name;
    std::string instance;
    std::string dir;
    std::string user;
    sqlite3* db = nullptr;
    // A cursor opened outside a writing transaction reads on a handle of
    // its own, so that its snapshot never becomes the write handle's: a
    // server's cursor does not fail the next write of its connection
    // because another client committed meanwhile. Opened at the first such
    // cursor, and again when the statistics were kept since (a handle
    // learns them only when it reads the schema).
    sqlite3* reader = nullptr;
    uint64_t statsKeptCount = 0, readerStats = 0;
    // "SELECT ?1": a prefetched value converted as a column of its type
    // would be.
    sqlite3_stmt* convert = nullptr;
    bool autocommit = true;
    bool broken = false;
    // ALTER SESSION SET REPLICATION = FALSE: the session's changes are
    // committed here alone, never logged for a peer.
    bool replicationOff = false;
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
    using ReplItems = std::vector<dbfile::ReplItem>;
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
extern bool gUseShapes;                    // esqlCtlSetShapes
extern std::atomic<bool> gStatementPolicy; // esqlCtlSetStatementPolicy
// The statements and fetches ahead that a real-time client made under the
// normal policy, as round trips to a server.
extern std::atomic<uint64_t> gServerRoundTrips;
extern const char* const kAccountsFile;
extern const char* const kMapFile;

void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string instanceDir();
using dbfile::validInstanceName;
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
// items include it (none from a session with its replication off), and
// replayed at once outside a transaction.
void queueChange(Conn& c, const SqlInfo& info, const std::string& sql,
                 const std::vector<Value>* binds, const dbfile::RowImages* before = nullptr);
// A change committed outside a transaction of the runtime's own: its log
// entry follows in a transaction of its own. False when it could not.
bool replicate(Conn& c);
// Commits the connection's open transaction. Each peer's changes go into
// the instance's replication log (dbfile/DbReplLog.h) in the transaction
// itself, one entry a peer, so that no kill separates a commit from its
// entry; after the commit they are shipped (a small commit by the client
// when the peer's lock is free, else by the process's shipper thread). A
// log entry that cannot be written fails the commit, its transaction left
// open. The SQLite result of the COMMIT.
int commitReplicated(Conn& c);
// At a CONNECT: the instance's log goes over as far as it can now, and the
// process's shipper keeps shipping it from then on (every few ms, and when
// a commit could not ship).
void connectReplication(Conn& c);
// The log's tables, made on an instance that lacks them.
bool ensureJournal(sqlite3* db, std::string& err);
// esqlCtlSignalAfterCommit: the signal the process sends itself between a
// commit and its shipping (0: none).
extern int gSignalAfterCommit;
// esqlCtlKillAtReplStep.
void setReplKillStep(int step);
// Entries of the instance's log that their peers have not applied.
long replPending(const std::string& dir, const std::string& instance);
// Every instance's log entries for this one, as far as they go now; false
// when some could not (it is marked, locked, or entries are in the lag).
bool shipTo(const std::string& dir, const std::string& instance);
// Closes this process's handles on peer instances.
void closePeers();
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
