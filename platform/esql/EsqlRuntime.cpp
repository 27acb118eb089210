// The database client's embedded-SQL runtime, played by SQLite.
//
// Instances. Each database instance is one SQLite file, "<instance>.db" in
// WAL mode, in the instance directory: $VORM_ESQL_DIR, or /tmp/vorm-esql.
// The directory also holds:
//
//   esql.map       which host texts and ports reach which instance, so that
//                  the main and the replication connections of one host see
//                  the same tables. One mapping a line, "#" starts a comment:
//                      <host text> <port or * or 0 for any port> <instance>
//                  A host text that no line maps is an instance of its own,
//                  named after the text (characters other than letters,
//                  digits, ".", "_" and "-" become "_").
//   esql.accounts  who may log in. One account a line:
//                      <instance or * for every instance> <user> <password>
//                  User and password are kept upper-cased (the client hands
//                  them upper-cased) and compared exactly. Without the file
//                  every login is refused.
//   <instance>.down, <instance>.full, <instance>.fail
//                  marks of the test controls (EsqlControl.h): the host is
//                  down, the disk is full, the host takes connections but
//                  fails every statement. Any process may set them.
//   esql.inject    faults for the next statements, from any process, one a
//                  line: <connection or *> <kind or 0> <sqlcode, not 0>
//                  <SQLSTATE> [text]; taken and removed.
//   esql.changes   the change counter (platform/dbfile's Changes): bumped
//                  after every change of a mark or of esql.inject, so that
//                  a connection looks at those files again only when it
//                  moved (a load from shared memory a statement, no system
//                  call). Set through the controls or dbfile::setDown, a
//                  fault is in force at the next statement in every
//                  process; a file made by hand, which bumps nothing, is
//                  seen within 100 ms.
//
// Statements arrive from CONNECT's attribute string "DSN=<host>;...;
// PORT_NO=<port>;..." onwards as the records of XdiEsql.h. The server's
// catalogue is there so its texts run unchanged: SYSTEM_.SYS_TABLES_ (every
// table, owned by the user that created it), SYSTEM_.SYS_USERS_ (the
// accounts), SYSTEM_.SYS_REPL_ITEMS_, DUAL and V$DATABASE (DB_SIGNATURE, fixed
// when the instance is made). Replications: EsqlReplication.cpp; the test
// controls (EsqlControl.h): EsqlControl.cpp.
//
// Results: sqlcode 0; 100 for FETCH past the end and for an UPDATE or DELETE
// of no row; -1 with SQLSTATE 23000 (constraint), 42000 (syntax, unknown
// object), 08001 (cannot connect), 08S01 (link lost), 08003 (no such
// connection), 28000 (login refused) or HY000 (anything else), and the text
// in sqlerrmc; 1 with 01004 when a text did not fit its host variable. A
// locked database is waited for $VORM_ESQL_BUSY_MS milliseconds (2000).
#include "DbReplLog.h"
#include "EsqlInternal.h"
#include "ULog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace esql {

// ---------------------------------------------------------------- state

std::mutex gMu;
ulpSqlca gSqlca;
int32_t gSqlcode = 0;
char gSqlstate[6] = "00000";

std::vector<std::unique_ptr<Conn>> gConns;
bool gUseShapes = true;
const char* const kAccountsFile = "esql.accounts";
const char* const kMapFile = "esql.map";

namespace {

Conn* gLastConn = nullptr;

// A program that ends without disconnecting (the server does, on SIGINT)
// has its connections closed on the way out, as the client library's
// would be, instead of leaving their handles to the leak check. Defined
// after gConns, so that it runs before gConns goes. One that ends inside
// a statement (a signal's handler exits) holds the runtime's lock: its
// connections are left as a kill leaves them, rather than the exit
// waiting for itself.
struct CloseAtExit {
    ~CloseAtExit() {
        if (gMu.try_lock()) {
            gMu.unlock();
            esqlCtlReset();
            return;
        }
        static std::vector<std::unique_ptr<Conn>>* left = nullptr;
        left = new std::vector<std::unique_ptr<Conn>>(std::move(gConns));
        (void)left;
    }
} gCloseAtExit;

} // namespace

void logLine(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "esql: %s\n", buf);
}

std::string envOr(const char* name, const char* dflt) {
    const char* v = std::getenv(name);
    return v && *v ? v : dflt;
}

std::string instanceDir() {
    return envOr("VORM_ESQL_DIR", "/tmp/vorm-esql");
}

int busyMs() {
    const char* v = std::getenv("VORM_ESQL_BUSY_MS");
    if (!v || !*v)
        return 2000;
    long ms = std::strtol(v, nullptr, 10);
    return ms < 0 ? 0 : ms > 600000 ? 600000 : static_cast<int>(ms);
}

// The host text as a file name: it comes from configuration, so it never
// reaches the file system unchecked.
std::string instanceFromHost(const std::string& host) {
    if (host.empty())
        return "";
    std::string n = host.substr(0, 64);
    for (char& c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            c = '_';
    if (n[0] == '.')
        n[0] = '_';
    return n;
}

std::vector<std::vector<std::string>> readTable(const std::string& path, size_t fields) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream ls(line);
        std::vector<std::string> f;
        std::string w;
        while (ls >> w)
            f.push_back(w);
        if (f.empty())
            continue;
        if (f.size() != fields) {
            logLine("%s:%d: line ignored: %zu fields, %zu expected", path.c_str(), no, f.size(),
                    fields);
            continue;
        }
        rows.push_back(f);
    }
    return rows;
}

std::string resolveInstance(const std::string& dir, const std::string& host, unsigned port) {
    std::string path = dir + "/" + kMapFile;
    for (const auto& r : readTable(path, 3)) {
        if (r[0] != host)
            continue;
        unsigned p = 0;
        if (r[1] != "*") {
            char* end = nullptr;
            unsigned long v = std::strtoul(r[1].c_str(), &end, 10);
            if (*end || v > 65535) {
                logLine("%s: mapping of %s ignored: bad port %s", path.c_str(), host.c_str(),
                        r[1].c_str());
                continue;
            }
            p = static_cast<unsigned>(v);
        }
        if (p != 0 && p != port)
            continue;
        if (!validInstanceName(r[2])) {
            logLine("%s: mapping of %s ignored: bad instance name %s", path.c_str(), host.c_str(),
                    r[2].c_str());
            continue;
        }
        return r[2];
    }
    return instanceFromHost(host);
}

bool fileExists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

bool instanceMarked(const std::string& dir, const std::string& inst, const char* mark) {
    return fileExists(dir + "/" + inst + "." + mark);
}

bool setMark(const std::string& dir, const std::string& inst, const char* mark, bool on) {
    mkdir(dir.c_str(), 0700);
    return dbfile::placeMark(dir + "/" + inst + ".db", ("." + std::string(mark)).c_str(), on);
}
// ---------------------------------------------------------------- the server's policy

// A database server does a statement's work in its own processes, at its
// own priority, while its client waits in a socket call; here the work runs
// on the client's thread. The hub and the worker run under a real-time
// policy: a pass of thousands of commits would keep their core, and every
// process at their priority or below on it (the mate, the stand-ins, the
// users) would wait seconds for it, which a remote database never makes
// them do. A statement that is a round trip to the server runs under the
// normal policy at nice 0, and the client gets its own back after it.
// Threads started from a statement (the shipper, the checkpointer) start
// under the normal policy too, as the server's do. A FETCH is the client
// library's: it serves rows fetched ahead, and only a fetch of more rows is
// a round trip (Cursor::prefetch).
//
// The client's policy is asked once a second a thread, and at each CONNECT:
// asking is a system call, and a load makes millions of FETCHes.
std::atomic<bool> gStatementPolicy{true};
std::atomic<uint64_t> gServerRoundTrips{0};

namespace {

struct ThreadPolicy {
    bool known = false;
    int policy = SCHED_OTHER;
    int priority = 0;
    int64_t askedMs = 0;
};
thread_local ThreadPolicy tPolicy;

int64_t coarseMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

bool realTime(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// The client's own policy, asked again when `ask` or when a second has
// passed (never while a statement has it dropped).
const ThreadPolicy& clientPolicy(bool ask) {
    ThreadPolicy& p = tPolicy;
    const int64_t now = coarseMs();
    if (ask || !p.known || now - p.askedMs >= 1000) {
        const int policy = sched_getscheduler(0);
        p.policy = policy < 0 ? SCHED_OTHER : (policy & ~SCHED_RESET_ON_FORK);
        sched_param param{};
        p.priority = sched_getparam(0, &param) == 0 ? param.sched_priority : 0;
        p.known = true;
        p.askedMs = now;
    }
    return p;
}

// sched_setattr: policy, priority and (for the normal policy) nice in one
// call; the real-time policies leave nice as it was.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
};

bool setPolicy(int policy, int priority, int nice) {
    SchedAttr a{};
    a.size = sizeof a;
    a.policy = static_cast<uint32_t>(policy);
    a.priority = static_cast<uint32_t>(priority);
    a.nice = nice;
    if (syscall(SYS_sched_setattr, 0, &a, 0) == 0)
        return true;
    if (errno != ENOSYS)
        return false;
    sched_param p{};
    p.sched_priority = priority;
    if (sched_setscheduler(0, policy, &p) != 0)
        return false;
    if (!realTime(policy))
        (void)setpriority(PRIO_PROCESS, 0, nice);
    return true;
}

// The statement kinds that are a round trip to the server; the others
// (DECLARE, CLOSE, a FETCH served from what was fetched ahead) the client
// library does itself.
bool roundTrip(int32_t kind) {
    switch (kind) {
    case ulpStmt_DECLARE_CURSOR:
    case ulpStmt_CLOSE:
    case ulpStmt_FETCH:
        return false;
    default:
        return true;
    }
}

// A fetch of rows ahead, a round trip of its own (no statement kind).
const int32_t kFetchAhead = 0;

// The statement's work under the normal policy, the client's own back after
// it: one system call each way. The client's nice value, which no real-time
// policy looks at, is left at the statement's 0 (asking again reads it so).
class ServerPriority {
  public:
    // kind: the statement's, kFetchAhead, or -1 for none.
    explicit ServerPriority(int32_t kind) {
        if (!gStatementPolicy || kind < 0 || (kind != kFetchAhead && !roundTrip(kind)))
            return;
        mClient = clientPolicy(kind == ulpStmt_CONNECT);
        if (!realTime(mClient.policy) || !setPolicy(SCHED_OTHER, 0, 0))
            return;
        mDropped = true;
        gServerRoundTrips.fetch_add(1, std::memory_order_relaxed);
    }
    ~ServerPriority() {
        if (mDropped)
            (void)setPolicy(mClient.policy, mClient.priority, 0);
    }
    ServerPriority(const ServerPriority&) = delete;
    ServerPriority& operator=(const ServerPriority&) = delete;

  private:
    ThreadPolicy mClient;
    bool mDropped = false;
};

// A cursor of a real-time client fetches ahead (the client's policy as the
// statement began, never the dropped one).
bool clientFetchesAhead() {
    return gStatementPolicy && tPolicy.known && realTime(tPolicy.policy);
}

} // namespace

// ---------------------------------------------------------------- status

void copyOut(ulpSqlstmt* s) {
    if (!s)
        return;
    if (s->sqlcaerr && s->sqlcaerr != &gSqlca)
        *s->sqlcaerr = gSqlca;
    if (s->sqlcodeerr && s->sqlcodeerr != &gSqlcode)
        *s->sqlcodeerr = gSqlcode;
    if (s->sqlstateerr && s->sqlstateerr != gSqlstate)
        std::memcpy(s->sqlstateerr, gSqlstate, 6);
}

void setStatus(ulpSqlstmt* s, int32_t code, const char* state, const char* msg) {
    gSqlca.sqlcode = code;
    gSqlcode = code;
    std::memcpy(gSqlstate, state, 5);
    gSqlstate[5] = '\0';
    size_t n = msg ? std::strlen(msg) : 0;
    if (n >= sizeof gSqlca.sqlerrm.sqlerrmc)
        n = sizeof gSqlca.sqlerrm.sqlerrmc - 1;
    if (n)
        std::memcpy(gSqlca.sqlerrm.sqlerrmc, msg, n);
    gSqlca.sqlerrm.sqlerrmc[n] = '\0';
    gSqlca.sqlerrm.sqlerrml = static_cast<int16_t>(n);
    copyOut(s);
}

void ok(ulpSqlstmt* s, int64_t rows) {
    gSqlca.sqlerrd[2] = static_cast<int32_t>(rows);
    setStatus(s, 0, "00000", nullptr);
}

void fail(ulpSqlstmt* s, const char* state, const std::string& msg) {
    setStatus(s, -1, state, msg.c_str());
}

void failSqlite(ulpSqlstmt* s, sqlite3* db, int rc, bool atPrepare) {
    int primary = rc & 0xff;
    const char* state = "HY000";
    if (primary == SQLITE_CONSTRAINT)
        state = "23000";
    else if (atPrepare && primary == SQLITE_ERROR)
        state = "42000";
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        msg += " (waited " + std::to_string(busyMs()) + " ms)";
    fail(s, state, msg);
}

// ---------------------------------------------------------------- instances

bool queryInt(sqlite3* db, const char* sql, const std::vector<std::string>& args, int64_t& out) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        return false;
    for (size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    bool found = rc == SQLITE_ROW;
    if (found)
        out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return found;
}

bool runSql(sqlite3* db, const char* sql, const std::vector<std::string>& args, std::string& err) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        err = sqlite3_errmsg(db);
        return false;
    }
    for (size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        err = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS SYS_USERS_ (USER_ID INTEGER PRIMARY KEY,"
    " USER_NAME VARCHAR(128) NOT NULL UNIQUE);"
    "INSERT OR IGNORE INTO SYS_USERS_ VALUES (1, 'SYSTEM_');"
    "CREATE TABLE IF NOT EXISTS VORM_TABLE_OWNERS_ (TABLE_NAME VARCHAR(128) PRIMARY KEY,"
    " USER_ID INTEGER NOT NULL);"
    "CREATE VIEW IF NOT EXISTS SYS_TABLES_ AS SELECT upper(m.name) AS TABLE_NAME,"
    " COALESCE(o.USER_ID, 1) AS USER_ID, 'T' AS TABLE_TYPE FROM sqlite_master m"
    " LEFT JOIN VORM_TABLE_OWNERS_ o ON o.TABLE_NAME = upper(m.name)"
    " WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%';"
    "CREATE TABLE IF NOT EXISTS SYS_REPLICATIONS_ (REPLICATION_NAME VARCHAR(40) PRIMARY KEY,"
    " IS_STARTED INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS SYS_REPL_ITEMS_ (REPLICATION_NAME VARCHAR(40) NOT NULL,"
    " LOCAL_USER_NAME VARCHAR(128), LOCAL_TABLE_NAME VARCHAR(128) NOT NULL,"
    " REMOTE_USER_NAME VARCHAR(128), REMOTE_TABLE_NAME VARCHAR(128) NOT NULL,"
    " PRIMARY KEY (REPLICATION_NAME, LOCAL_TABLE_NAME));"
    "CREATE VIEW IF NOT EXISTS DUAL AS SELECT 'X' AS DUMMY;"
    "CREATE TABLE IF NOT EXISTS VORM_DATABASE_ (DB_NAME VARCHAR(64), DB_SIGNATURE VARCHAR(512));"
    "CREATE VIEW IF NOT EXISTS \"V$DATABASE\" AS SELECT DB_NAME, DB_SIGNATURE FROM VORM_DATABASE_;";

bool execAll(sqlite3* db, const char* sql, std::string& err) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        err = msg ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// The users of a made instance are those of the accounts file.
sqlite3* openInstance(const std::string& dir, const std::string& inst, bool create,
                      std::string& err, const std::vector<std::string>& users) {
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        err = "cannot make " + dir + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string path = dir + "/" + inst + ".db";
    if (create) {
        // Made here with the system's file mode, so that SQLite, which gives
        // its journal files the database's mode, makes them alike.
        int fd = uLogCreateOpen(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
    }
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, dbfile::gatheredLogVfs());
    if (rc != SQLITE_OK) {
        err = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busyMs());
    sqlite3_extended_result_codes(db, 1);
    if (!execAll(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", err)) {
        sqlite3_close(db);
        return nullptr;
    }
    // The server keeps its tables in memory: a statement does not read its
    // pages from the file again.
    std::string slow;
    if (!dbfile::keepInMemory(db, &slow))
        logLine("%s: read from the file, not kept in memory: %s", path.c_str(), slow.c_str());
    checkpointBeside(db);
    // A made instance is only read here: a CONNECT must not wait for another
    // connection's open transaction.
    int64_t made = 0;
    if (create &&
        !queryInt(db, "SELECT 1 FROM sqlite_master WHERE name = 'VORM_DATABASE_'", {}, made)) {
        std::string sig = "INSERT INTO VORM_DATABASE_ SELECT '" + inst +
                          "', hex(randomblob(16)) WHERE NOT EXISTS (SELECT 1 FROM VORM_DATABASE_);";
        if (!execAll(db, "BEGIN IMMEDIATE;", err)) {
            sqlite3_close(db);
            return nullptr;
        }
        bool good =
            execAll(db, kSchema, err) && ensureJournal(db, err) && execAll(db, sig.c_str(), err);
        for (size_t i = 0; good && i < users.size(); ++i)
            good = runSql(db,
                          "INSERT OR IGNORE INTO SYS_USERS_ (USER_ID, USER_NAME)"
                          " VALUES ((SELECT max(USER_ID) + 1 FROM SYS_USERS_), ?)",
                          {users[i]}, err);
        if (!good || !execAll(db, "COMMIT;", err)) {
            std::string ignored;
            execAll(db, "ROLLBACK;", ignored);
            sqlite3_close(db);
            return nullptr;
        }
    }
    // An instance made before the replication kept a log gets its tables.
    std::string noJournal;
    if (!ensureJournal(db, noJournal))
        logLine("%s: no replication journal: %s", path.c_str(), noJournal.c_str());
    return db;
}

// ---------------------------------------------------------------- connections

void closeConn(Conn& c) {
    for (auto& p : c.prepared)
        sqlite3_finalize(p->st);
    for (auto& cu : c.cursors)
        sqlite3_finalize(cu->st);
    c.prepared.clear();
    c.cursors.clear();
    for (auto& e : c.shapes)
        sqlite3_finalize(e.second);
    c.shapes.clear();
    sqlite3_finalize(c.replItemsQuery);
    c.replItemsQuery = nullptr;
    sqlite3_finalize(c.convert);
    c.convert = nullptr;
    sqlite3_close_v2(c.reader);
    c.reader = nullptr;
    c.lastCursor = nullptr;
    c.pending.clear();
    if (c.db) {
        if (!sqlite3_get_autocommit(c.db)) {
            std::string err;
            execAll(c.db, "ROLLBACK;", err);
        }
        sqlite3_commit_hook(c.db, nullptr, nullptr);
        sqlite3_rollback_hook(c.db, nullptr, nullptr);
        sqlite3_close_v2(c.db);
        c.db = nullptr;
    }
}

void dropConn(Conn* c) {
    closeConn(*c);
    if (gLastConn == c)
        gLastConn = nullptr;
    gConns.erase(std::remove_if(gConns.begin(), gConns.end(),
                                [c](const std::unique_ptr<Conn>& p) { return p.get() == c; }),
                 gConns.end());
}

Conn* findConn(const char* name) {
    const char* n = name ? name : "";
    if (gLastConn && std::strcmp(gLastConn->name.c_str(), n) == 0)
        return gLastConn;
    for (auto& c : gConns)
        if (std::strcmp(c->name.c_str(), n) == 0)
            return gLastConn = c.get();
    return nullptr;
}

bool timeToCheck(Conn& c) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    long ms =
        (now.tv_sec - c.lastCheck.tv_sec) * 1000 + (now.tv_nsec - c.lastCheck.tv_nsec) / 1000000;
    if (ms < 100 && c.lastCheck.tv_sec != 0)
        return false;
    c.lastCheck = now;
    return true;
}

// Looks at the instance's marks again when the directory's change counter
// moved since the last look (read before the files, so a change made
// in between is looked at next time), and every 100 ms for a mark made by
// hand. True when it looked.
bool refreshMarks(Conn& c) {
    const uint64_t now = c.changes ? c.changes->value() : 0;
    const bool moved = !c.changes || !c.changes->mapped() || now != c.changesSeen;
    if (!timeToCheck(c) && !moved)
        return false;
    c.changesSeen = now;
    c.markedDown = instanceMarked(c.dir, c.instance, "down");
    c.markedFull = instanceMarked(c.dir, c.instance, "full");
    c.markedFailing = instanceMarked(c.dir, c.instance, "fail");
    return true;
}

// The connection a statement runs on, or null with the status set.
Conn* liveConn(ulpSqlstmt* s, const char* name) {
    Conn* c = findConn(name);
    if (!c) {
        fail(s, "08003",
             std::string("connection ") + (name ? name : "(default)") + " does not exist");
        return nullptr;
    }
    if (!c->broken) {
        if (takeLostLink(c->name) || c->markedDown)
            c->broken = true;
        if (c->broken) {
            c->pending.clear();
            if (c->db && !sqlite3_get_autocommit(c->db)) {
                std::string err;
                execAll(c->db, "ROLLBACK;", err);
            }
        }
    }
    if (c->broken) {
        fail(s, "08S01", "communication link failure: connection " + c->name);
        return nullptr;
    }
    return c;
}

std::string hostText(const ulpHostVar& hv) {
    if (!hv.mHostVar)
        return "";
    const char* p = static_cast<const char*>(hv.mHostVar);
    return std::string(p, strnlen(p, 4096));
}

void doConnect(ulpSqlstmt* s, const char* connName) {
    if (s->numofhostvar < 3 || !s->hostvalue) {
        fail(s, "HY000", "CONNECT needs user, password and connection attributes");
        return;
    }
    std::string user = hostText(s->hostvalue[0]);
    std::string pass = hostText(s->hostvalue[1]);
    std::string attrs = hostText(s->hostvalue[2]);
    std::string host;
    unsigned port = 0;
    std::istringstream as(attrs);
    std::string kv;
    while (std::getline(as, kv, ';')) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = upper(kv.substr(0, eq));
        std::string v = kv.substr(eq + 1);
        if (k == "DSN")
            host = v;
        else if (k == "PORT_NO")
            port = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    }
    std::string dir = instanceDir();
    std::string inst = host.empty() ? "" : resolveInstance(dir, host, port);
    if (inst.empty()) {
        fail(s, "08001", "cannot connect: no host in \"" + attrs + "\"");
        return;
    }
    if (instanceMarked(dir, inst, "down")) {
        fail(s, "08001", "cannot connect to " + host + ":" + std::to_string(port) + " (down)");
        return;
    }
    bool known = false;
    std::string path = dir + "/" + kAccountsFile;
    if (!fileExists(path)) {
        fail(s, "28000", "login refused: no accounts file " + path);
        return;
    }
    std::vector<std::string> users;
    for (const auto& r : readTable(path, 3)) {
        if (r[0] != "*" && r[0] != inst)
            continue;
        users.push_back(upper(r[1]));
        if (upper(r[1]) == user && upper(r[2]) == pass)
            known = true;
    }
    if (!known) {
        fail(s, "28000", "login refused: invalid user name or password for " + inst);
        return;
    }
    std::string err;
    sqlite3* db = openInstance(dir, inst, true, err, users);
    if (!db) {
        fail(s, "08001", "cannot connect to " + host + ": " + err);
        return;
    }
    int64_t userKnown = 0;
    if (!queryInt(db, "SELECT 1 FROM SYS_USERS_ WHERE USER_NAME = ?", {user}, userKnown) &&
        !runSql(db,
                "INSERT OR IGNORE INTO SYS_USERS_ (USER_ID, USER_NAME)"
                " VALUES ((SELECT max(USER_ID) + 1 FROM SYS_USERS_), ?)",
                {user}, err)) {
        sqlite3_close(db);
        fail(s, "08001", "cannot connect to " + host + ": " + err);
        return;
    }
    auto c = std::make_unique<Conn>();
    c->name = connName ? connName : "";
    c->instance = inst;
    c->dir = dir;
    c->user = user;
    c->db = db;
    // A transaction's end drops the replication items it read. No caller
    // holds one across a commit or a statement's step.
    sqlite3_commit_hook(
        db,
        [](void* p) {
            static_cast<Conn*>(p)->replItemsInTx.clear();
            return 0;
        },
        c.get());
    sqlite3_rollback_hook(
        db, [](void* p) { static_cast<Conn*>(p)->replItemsInTx.clear(); }, c.get());
    dbfile::watchRowChanges(db);
    // The counter is read here and the marks at the first statement (its
    // look is due at once), so a mark set in between is not missed.
    c->changes = std::make_unique<dbfile::Changes>(dir);
    c->changesSeen = c->changes->value();
    connectReplication(*c);
    gConns.push_back(std::move(c));
    ok(s);
}

// ---------------------------------------------------------------- host variables

int32_t indicator(const ulpHostVar& hv) {
    return hv.mHostInd ? *static_cast<const int32_t*>(hv.mHostInd) : 0;
}

bool readInput(const ulpHostVar& hv, Value& v, std::string& err) {
    v = Value();
    if (!hv.mHostVar) {
        err = "input host variable without a value";
        return false;
    }
    if (hv.mType != ulpHv_VARCHAR && hv.mHostInd && indicator(hv) == -1)
        return true;
    switch (hv.mType) {
    case ulpHv_SHORT:
        v.kind = Value::Int;
        v.i = hv.mUnsign ? static_cast<int64_t>(*static_cast<const uint16_t*>(hv.mHostVar))
                         : static_cast<int64_t>(*static_cast<const int16_t*>(hv.mHostVar));
        return true;
    case ulpHv_INT:
        v.kind = Value::Int;
        v.i = hv.mUnsign ? static_cast<int64_t>(*static_cast<const uint32_t*>(hv.mHostVar))
                         : static_cast<int64_t>(*static_cast<const int32_t*>(hv.mHostVar));
        return true;
    case ulpHv_LONG:
        v.kind = Value::Int;
        // Unsigned values above the signed range keep their bits.
        v.i = *static_cast<const int64_t*>(hv.mHostVar);
        return true;
    case ulpHv_FLOAT:
        v.kind = Value::Real;
        v.d = hv.mSizeof == 8 ? *static_cast<const double*>(hv.mHostVar)
                              : *static_cast<const float*>(hv.mHostVar);
        return true;
    case ulpHv_CHAR: {
        const char* p = static_cast<const char*>(hv.mHostVar);
        size_t n;
        if (hv.mIsDynAlloc)
            n = std::strlen(p);
        else {
            int32_t cap = hv.mMaxlen > 0 ? hv.mMaxlen : hv.mLen;
            if (cap <= 0) {
                err = "text host variable without a length";
                return false;
            }
            n = strnlen(p, static_cast<size_t>(cap));
        }
        v.kind = Value::Text;
        v.s.assign(p, n);
        return true;
    }
    case ulpHv_VARCHAR: {
        const char* p = static_cast<const char*>(hv.mHostVar);
        int32_t cap = hv.mMaxlen > 0 ? hv.mMaxlen : hv.mLen;
        int32_t len =
            hv.mHostInd ? indicator(hv) : static_cast<int32_t>(strnlen(p, cap > 0 ? cap : 0));
        if (len == -1)
            return true;
        if (len < 0 || (cap > 0 && len > cap)) {
            err = "VARCHAR length " + std::to_string(len) + " outside its capacity " +
                  std::to_string(cap);
            return false;
        }
        v.kind = Value::Text;
        v.s.assign(p, static_cast<size_t>(len));
        return true;
    }
    default:
        err = "unsupported host variable type " + std::to_string(hv.mType);
        return false;
    }
}

// A query's current row as storeOutput reads it.
struct StmtRow {
    sqlite3_stmt* st;
    int count() const { return sqlite3_column_count(st); }
    int type(int i) const { return sqlite3_column_type(st, i); }
    int64_t i64(int i) const { return sqlite3_column_int64(st, i); }
    double dbl(int i) const { return sqlite3_column_double(st, i); }
    // Then bytes(i) for its length.
    const unsigned char* text(int i) const { return sqlite3_column_text(st, i); }
    int bytes(int i) const { return sqlite3_column_bytes(st, i); }
};

// A prefetched row, read as the query's row would be: a value of the type
// asked for is its own, any other conversion is SQLite's own, made by a
// query of the value ("SELECT ?1").
class CellRow {
  public:
    CellRow(Conn& c, const Cursor& cu, size_t row)
        : mC(c), mCells(&cu.cells[row * (size_t)cu.cols]), mBase(cu.bytes.data()), mN(cu.cols) {}
    int count() const { return mN; }
    int type(int i) const { return mCells[i].type; }
    int64_t i64(int i) {
        const Cell& x = mCells[i];
        if (x.type == SQLITE_INTEGER || x.type == SQLITE_NULL)
            return x.i;
        sqlite3_stmt* st = converted(x);
        const int64_t v = st != nullptr ? sqlite3_column_int64(st, 0) : 0;
        sqlite3_reset(mC.convert);
        return v;
    }
    double dbl(int i) {
        const Cell& x = mCells[i];
        if (x.type == SQLITE_FLOAT)
            return x.d;
        if (x.type == SQLITE_INTEGER || x.type == SQLITE_NULL)
            return static_cast<double>(x.i);
        sqlite3_stmt* st = converted(x);
        const double v = st != nullptr ? sqlite3_column_double(st, 0) : 0;
        sqlite3_reset(mC.convert);
        return v;
    }
    const unsigned char* text(int i) {
        const Cell& x = mCells[i];
        if (x.type == SQLITE_NULL)
            return nullptr;
        if (x.type == SQLITE_TEXT || x.type == SQLITE_BLOB) {
            mLen = static_cast<int>(x.len);
            return reinterpret_cast<const unsigned char*>(mBase + x.off);
        }
        sqlite3_stmt* st = converted(x);
        const unsigned char* t = st != nullptr ? sqlite3_column_text(st, 0) : nullptr;
        mScratch.assign(t != nullptr ? reinterpret_cast<const char*>(t) : "",
                        t != nullptr ? (size_t)sqlite3_column_bytes(st, 0) : 0);
        sqlite3_reset(mC.convert);
        mLen = static_cast<int>(mScratch.size());
        return reinterpret_cast<const unsigned char*>(mScratch.c_str());
    }
    int bytes(int) const { return mLen; }

  private:
    sqlite3_stmt* converted(const Cell& x) {
        if (mC.convert == nullptr &&
            sqlite3_prepare_v2(mC.db, "SELECT ?1", -1, &mC.convert, nullptr) != SQLITE_OK)
            return nullptr;
        sqlite3_stmt* st = mC.convert;
        sqlite3_reset(st);
        switch (x.type) {
        case SQLITE_INTEGER:
            sqlite3_bind_int64(st, 1, x.i);
            break;
        case SQLITE_FLOAT:
            sqlite3_bind_double(st, 1, x.d);
            break;
        case SQLITE_TEXT:
            sqlite3_bind_text(st, 1, mBase + x.off, (int)x.len, SQLITE_STATIC);
            break;
        case SQLITE_BLOB:
            sqlite3_bind_blob(st, 1, mBase + x.off, (int)x.len, SQLITE_STATIC);
            break;
        default:
            sqlite3_bind_null(st, 1);
            break;
        }
        return sqlite3_step(st) == SQLITE_ROW ? st : nullptr;
    }

    Conn& mC;
    const Cell* mCells;
    const char* mBase;
    int mN;
    int mLen = 0;
    std::string mScratch;
};

// Stores column col into an output host variable; false with err on a value
// that cannot be stored, truncated set when a text was cut.
template <class Row>
bool storeOutput(Row& row, int col, const ulpHostVar& hv, bool& truncated, std::string& err) {
    if (!hv.mHostVar) {
        err = "output host variable without a place";
        return false;
    }
    // One type query a numeric column; texts learn NULL from the text call.
    int ctype = hv.mType == ulpHv_CHAR || hv.mType == ulpHv_VARCHAR ? SQLITE_TEXT : row.type(col);
    bool isNull = ctype == SQLITE_NULL;
    auto setInd = [&](int32_t v) {
        if (hv.mHostInd)
            *static_cast<int32_t*>(hv.mHostInd) = v;
    };
    switch (hv.mType) {
    case ulpHv_SHORT:
    case ulpHv_INT:
    case ulpHv_LONG: {
        int64_t v = 0;
        if (!isNull) {
            if (ctype == SQLITE_FLOAT) {
                double d = row.dbl(col);
                if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
                    err = "numeric value out of range";
                    return false;
                }
                v = static_cast<int64_t>(d);
            } else {
                v = row.i64(col);
            }
        }
        bool fits = true;
        if (hv.mType == ulpHv_SHORT)
            fits = hv.mUnsign ? (v >= 0 && v <= 0xFFFF) : (v >= INT16_MIN && v <= INT16_MAX);
        else if (hv.mType == ulpHv_INT)
            fits = hv.mUnsign ? (v >= 0 && v <= 0xFFFFFFFFLL) : (v >= INT32_MIN && v <= INT32_MAX);
        if (!fits) {
            err = "numeric value out of range: " + std::to_string(v);
            return false;
        }
        if (hv.mType == ulpHv_SHORT)
            *static_cast<int16_t*>(hv.mHostVar) = static_cast<int16_t>(v);
        else if (hv.mType == ulpHv_INT)
            *static_cast<int32_t*>(hv.mHostVar) = static_cast<int32_t>(v);
        else
            *static_cast<int64_t*>(hv.mHostVar) = v;
        setInd(isNull ? -1 : 0);
        return true;
    }
    case ulpHv_FLOAT: {
        double d = isNull ? 0.0 : row.dbl(col);
        if (hv.mSizeof == 8)
            *static_cast<double*>(hv.mHostVar) = d;
        else
            *static_cast<float*>(hv.mHostVar) = static_cast<float>(d);
        setInd(isNull ? -1 : 0);
        return true;
    }
    case ulpHv_CHAR:
    case ulpHv_VARCHAR: {
        int32_t cap = hv.mMaxlen > 0 ? hv.mMaxlen : hv.mLen;
        if (cap <= 0) {
            err = "text host variable without a capacity";
            return false;
        }
        char* p = static_cast<char*>(hv.mHostVar);
        const unsigned char* t = row.text(col);
        if (!t) {
            p[0] = '\0';
            setInd(-1);
            return true;
        }
        int n = row.bytes(col);
        int room = cap - 1;
        if (n > room) {
            n = room;
            truncated = true;
        }
        if (n > 0)
            std::memcpy(p, t, static_cast<size_t>(n));
        p[n] = '\0';
        setInd(n);
        return true;
    }
    default:
        err = "unsupported host variable type " + std::to_string(hv.mType);
        return false;
    }
}

bool bindInputs(ulpSqlstmt* s, sqlite3_stmt* st, const ulpHostVar* hv, int count,
                std::vector<Value>* capture) {
    int want = sqlite3_bind_parameter_count(st);
    if (want != count) {
        fail(s, "HY000",
             "the statement has " + std::to_string(want) + " input marks, " +
                 std::to_string(count) + " input host variables given");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        Value v;
        std::string err;
        if (!readInput(hv[i], v, err)) {
            fail(s, "HY000", "host variable " + std::to_string(i + 1) + ": " + err);
            return false;
        }
        bindValue(st, i + 1, v);
        if (capture)
            capture->push_back(std::move(v));
    }
    return true;
}

// Fills the outputs from a row; the status is set on failure and on
// truncation (sqlcode 1), left alone otherwise.
template <class Row>
bool storeRowOf(ulpSqlstmt* s, Row& row, const ulpHostVar* hv, int count, bool& truncated) {
    int cols = row.count();
    if (cols != count) {
        fail(s, "HY000",
             "the query gives " + std::to_string(cols) + " columns, " + std::to_string(count) +
                 " output host variables given");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        std::string err;
        if (!storeOutput(row, i, hv[i], truncated, err)) {
            fail(s, "HY000", "column " + std::to_string(i + 1) + ": " + err);
            return false;
        }
    }
    return true;
}

bool storeRow(ulpSqlstmt* s, sqlite3_stmt* st, const ulpHostVar* hv, int count, bool& truncated) {
    StmtRow row{st};
    return storeRowOf(s, row, hv, count, truncated);
}

// ---------------------------------------------------------------- execution

bool beginIfNeeded(ulpSqlstmt* s, Conn& c) {
    if (c.autocommit || !sqlite3_get_autocommit(c.db))
        return true;
    int rc = sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        failSqlite(s, c.db, rc, false);
        return false;
    }
    return true;
}

// A statement of the handle is between its first step and its end.
bool readsOpen(sqlite3* db) {
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr;
         st = sqlite3_next_stmt(db, st))
        if (sqlite3_stmt_busy(st))
            return true;
    return false;
}

// A cursor opened inside a writing transaction reads on the connection's
// own handle and, left open past the commit, holds that handle's snapshot:
// a write of the connection then would fail at once once another client
// committed, where a server's goes on. Before such a write, the rest of
// each such cursor's rows is read into its rows ahead (from the snapshot
// it would have read them from), which lets the handle's snapshot go.
void keepRowsOfCursorsPastTheirTransaction(Conn& c);

// Runs a prepared, bound statement to its end (a query: its first row into
// the outputs), with the catalogue, replication and result rules around it.
void runStatement(ulpSqlstmt* s, Conn& c, sqlite3_stmt* st, const std::string& sql,
                  const SqlInfo& info, const ulpHostVar* outs, int nOut, std::vector<Value>* binds,
                  bool* shapeStale = nullptr) {
    // On a full disk everything but a query fails, as the first page it
    // would write fails.
    if (info.kind != SqlKind::Select && c.markedFull) {
        sqlite3_reset(st);
        fail(s, "HY000", "database or disk is full");
        return;
    }
    if (info.kind == SqlKind::DropTable) {
        if (isReplItem(c, info.table)) {
            sqlite3_reset(st);
            fail(s, "HY000", "table " + info.table + " is an item of a replication");
            return;
        }
    }
    const bool ddl = info.kind == SqlKind::CreateTable || info.kind == SqlKind::DropTable;
    const bool dml = info.kind == SqlKind::Insert || info.kind == SqlKind::Update ||
                     info.kind == SqlKind::Delete;
    if (dml || ddl)
        keepRowsOfCursorsPastTheirTransaction(c);
    // Asked before any BEGIN here: a read of the catalogue inside one would
    // hold a snapshot that another client's commit makes stale before the
    // write.
    const bool replicated = dml && isReplItem(c, info.table);
    if (!beginIfNeeded(s, c)) {
        sqlite3_reset(st);
        return;
    }
    bool own = ddl && sqlite3_get_autocommit(c.db);
    if (own && sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_reset(st);
        failSqlite(s, c.db, sqlite3_errcode(c.db), false);
        return;
    }
    // A change of a replicated table outside a transaction is committed in
    // one of its own, so that its replication log entry goes with it.
    const bool wrapped = replicated && c.autocommit && sqlite3_get_autocommit(c.db) &&
                         sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    auto undoWrap = [&] {
        if (wrapped && !sqlite3_get_autocommit(c.db))
            sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (wrapped) {
            c.pending.clear();
        }
    };
    // A transaction that has only read holds the snapshot of its first
    // read, which another client's commit since makes stale: its first
    // write would fail at once, where a server's would go on. Nothing of it
    // is lost by beginning it anew, as long as no read of it is still open.
    if ((dml || ddl) && !own && !wrapped && !sqlite3_get_autocommit(c.db) &&
        sqlite3_txn_state(c.db, nullptr) == SQLITE_TXN_READ && !readsOpen(c.db))
        sqlite3_exec(c.db, "ROLLBACK; BEGIN", nullptr, nullptr, nullptr);
    // An update's or a delete's rows as they were go to the replication's
    // peers with it, which leave it out where a row changed since.
    dbfile::RowImages before;
    std::optional<dbfile::BeforeImages> images;
    if (replicated && (info.kind == SqlKind::Update || info.kind == SqlKind::Delete))
        images.emplace(c.db, info.table, &before);
    int rc = sqlite3_step(st);
    bool gotRow = rc == SQLITE_ROW;
    bool truncated = false;
    if (gotRow && nOut > 0 && !storeRow(s, st, outs, nOut, truncated)) {
        sqlite3_reset(st);
        if (own)
            sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        undoWrap();
        return;
    }
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(st);
    const bool caught = images.has_value();
    images.reset();
    if (rc != SQLITE_DONE && shapeStale != nullptr && (rc & 0xff) == SQLITE_ERROR && !own) {
        // A statement kept for its shape that no longer compiles (its table
        // dropped since): it changed nothing, and its text, run as written,
        // fails as such a text does.
        sqlite3_reset(st);
        undoWrap();
        *shapeStale = true;
        return;
    }
    if (rc != SQLITE_DONE) {
        failSqlite(s, c.db, rc, false);
        sqlite3_reset(st);
        if (own)
            sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        // A transaction the database ended itself (a conflict clause that
        // rolls back, a full disk) was never committed: its changes must not
        // go over with the next one.
        else if (!c.autocommit && sqlite3_get_autocommit(c.db))
            c.pending.clear();
        undoWrap();
        return;
    }
    sqlite3_reset(st);
    int64_t changes = sqlite3_changes(c.db);
    if (ddl) {
        std::string err;
        bool good = info.kind == SqlKind::CreateTable
                        ? runSql(c.db,
                                 "INSERT OR REPLACE INTO VORM_TABLE_OWNERS_ (TABLE_NAME, USER_ID)"
                                 " SELECT ?, USER_ID FROM SYS_USERS_ WHERE USER_NAME = ?",
                                 {upper(info.table), c.user}, err)
                        : runSql(c.db, "DELETE FROM VORM_TABLE_OWNERS_ WHERE TABLE_NAME = ?",
                                 {upper(info.table)}, err);
        if (good && own)
            good = execAll(c.db, "COMMIT;", err);
        if (!good) {
            if (own)
                execAll(c.db, "ROLLBACK;", err);
            fail(s, "HY000", err);
            return;
        }
    }
    if (dml && changes > 0)
        queueChange(c, info, sql, binds, caught ? &before : nullptr);
    if (wrapped) {
        const int crc = commitReplicated(c);
        if (crc != SQLITE_OK) {
            failSqlite(s, c.db, crc, false);
            undoWrap();
            return;
        }
    }
    if (nOut > 0 && !gotRow) {
        setStatus(s, 100, "02000", "no data");
    } else if ((info.kind == SqlKind::Update || info.kind == SqlKind::Delete) && changes == 0) {
        setStatus(s, 100, "02000", "no rows updated or deleted");
    } else if (truncated) {
        setStatus(s, 1, "01004", "string data, right truncated");
    } else {
        ok(s, info.kind == SqlKind::Select ? (gotRow ? 1 : 0) : changes);
    }
}

sqlite3_stmt* prepareOn(ulpSqlstmt* s, sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, &tail);
    if (rc != SQLITE_OK) {
        failSqlite(s, db, rc, true);
        return nullptr;
    }
    if (!st) {
        fail(s, "42000", "empty statement");
        return nullptr;
    }
    if (hasMoreStatements(tail)) {
        sqlite3_finalize(st);
        fail(s, "42000", "one statement a call: text after the first statement");
        return nullptr;
    }
    return st;
}

sqlite3_stmt* prepare(ulpSqlstmt* s, Conn& c, const std::string& sql) {
    return prepareOn(s, c.db, sql);
}

// The connection's statement for a shape, prepared on first use; null for
// a shape SQLite does not take as one statement (remembered: the text is
// run as written, whose own error, if any, the caller reports).
sqlite3_stmt* shapedStatement(Conn& c, const std::string& text) {
    auto it = c.shapes.find(text);
    if (it != c.shapes.end())
        return it->second;
    // A bound on what a connection keeps: texts that differ by more than
    // their literals (names made up at run time) would grow it for good.
    if (c.shapes.size() >= 256) {
        for (auto& e : c.shapes)
            sqlite3_finalize(e.second);
        c.shapes.clear();
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(c.db, text.c_str(), -1, &st, &tail) != SQLITE_OK ||
        hasMoreStatements(tail)) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    c.shapes.emplace(text, st);
    return st;
}

// A data change run through the statement of its shape: its literals and
// host variables bound in the order of the marks, and replicated so, so a
// replication's peer shares the plan too. False, with nothing done, when
// the text has no shape to run by.
bool runShaped(ulpSqlstmt* s, Conn& c, const std::string& sql, const SqlInfo& info,
               const ulpHostVar* hv, int hosts) {
    Shape shape;
    if (!shapeOf(sql, info, hosts, &shape))
        return false;
    sqlite3_stmt* st = shapedStatement(c, shape.text);
    if (st == nullptr || sqlite3_bind_parameter_count(st) != (int)shape.slots.size())
        return false;
    std::vector<Value> binds;
    binds.reserve(shape.slots.size());
    for (size_t i = 0; i < shape.slots.size(); ++i) {
        const Shape::Slot& slot = shape.slots[i];
        if (slot.host < 0) {
            binds.push_back(std::move(shape.slots[i].lit));
        } else {
            Value v;
            std::string err;
            if (!readInput(hv[slot.host], v, err)) {
                sqlite3_clear_bindings(st);
                fail(s, "HY000", "host variable " + std::to_string(slot.host + 1) + ": " + err);
                return true;
            }
            binds.push_back(std::move(v));
        }
        bindValue(st, (int)i + 1, binds.back());
    }
    bool stale = false;
    runStatement(s, c, st, shape.text, info, nullptr, 0, &binds, &stale);
    sqlite3_clear_bindings(st);
    if (stale) {
        c.shapes.erase(shape.text);
        sqlite3_finalize(st);
        return false;
    }
    return true;
}

// Kinds 4 and 8: a statement given as text.
void doDirect(ulpSqlstmt* s, Conn& c) {
    if (!s->stmt) {
        fail(s, "HY000", "no statement text");
        return;
    }
    std::string sql = rewriteSql(s->stmt);
    SqlInfo info = classifySql(sql);
    if (info.kind == SqlKind::AlterSession) {
        int replication = 0;
        std::string err;
        if (!parseAlterSession(sql, &replication, err)) {
            fail(s, "42000", err + ": " + sql);
            return;
        }
        if (replication != 0)
            c.replicationOff = replication < 0;
        ok(s);
        return;
    }
    if (info.kind == SqlKind::AlterReplication) {
        alterReplication(s, c, sql);
        return;
    }
    int nOut = 0;
    const ulpHostVar* hv = s->hostvalue;
    int n = hv ? s->numofhostvar : 0;
    if (s->stmttype == ulpStmt_DIRECT)
        while (nOut < n && hv[nOut].mInOut == ulpHv_OUT)
            ++nOut;
    if (nOut == 0 && gUseShapes &&
        runShaped(s, c, sql, info, s->stmttype == ulpStmt_EXEC_IMMEDIATE ? nullptr : hv,
                  s->stmttype == ulpStmt_EXEC_IMMEDIATE ? 0 : n))
        return;
    sqlite3_stmt* st = prepare(s, c, sql);
    if (!st)
        return;
    std::vector<Value> binds;
    if (s->stmttype == ulpStmt_EXEC_IMMEDIATE ? bindInputs(s, st, nullptr, 0, &binds)
                                              : bindInputs(s, st, hv + nOut, n - nOut, &binds))
        runStatement(s, c, st, sql, info, hv, nOut, &binds);
    sqlite3_finalize(st);
}

// A new named statement or cursor of the connection.
template <class T> T* added(std::vector<std::unique_ptr<T>>& list, const char* name) {
    list.push_back(std::make_unique<T>());
    list.back()->name = name;
    return list.back().get();
}

void failNotPrepared(ulpSqlstmt* s) {
    fail(s, "HY000",
         std::string("statement ") + (s->stmtname ? s->stmtname : "") + " is not prepared");
}

Prepared* findPrepared(Conn& c, const char* name) {
    if (!name)
        return nullptr;
    for (auto& p : c.prepared)
        if (p->name == name)
            return p.get();
    return nullptr;
}

// A PREPARE that failed leaves its name without a statement, as the
// server does: an EXECUTE or DECLARE of it then fails instead of running
// what the name held before.
void forgetPrepared(Conn& c, const char* name) {
    if (!name)
        return;
    for (auto it = c.prepared.begin(); it != c.prepared.end(); ++it)
        if ((*it)->name == name) {
            sqlite3_finalize((*it)->st);
            c.prepared.erase(it);
            return;
        }
}

Cursor* findCursor(Conn& c, const char* name) {
    if (!name)
        return nullptr;
    if (c.lastCursor && std::strcmp(c.lastCursor->name.c_str(), name) == 0)
        return c.lastCursor;
    for (auto& cu : c.cursors)
        if (std::strcmp(cu->name.c_str(), name) == 0)
            return c.lastCursor = cu.get();
    return nullptr;
}

// A server plans a query with the statistics it keeps as rows change:
// refreshed before a query on a table is prepared, at most once a second a
// connection and table, never inside a transaction (it writes) nor on a
// full disk, and without waiting for another writer (the query goes on
// with the statistics there are). VORM_ESQL_STATS=0 leaves them as they
// are, as the stand-in had them before (a comparison's baseline).
void keepStatsFor(Conn& c, const SqlInfo& info) {
    static const bool off =
        getenv("VORM_ESQL_STATS") != nullptr && strcmp(getenv("VORM_ESQL_STATS"), "0") == 0;
    if (off || info.kind != SqlKind::Select || info.table.empty() ||
        !dbfile::plainName(info.table) || c.markedFull || !sqlite3_get_autocommit(c.db))
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms = (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    const std::string t = upper(info.table);
    auto it = std::find_if(c.statsKept.begin(), c.statsKept.end(),
                           [&](const std::pair<std::string, int64_t>& e) { return e.first == t; });
    if (it != c.statsKept.end() && ms - it->second < 1000)
        return;
    if (it == c.statsKept.end())
        it = c.statsKept.insert(c.statsKept.end(), {t, ms});
    it->second = ms;
    // The name as the schema spells it: the statement may spell it otherwise.
    std::string stored;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(
            c.db, "SELECT name FROM sqlite_master WHERE type = 'table' AND upper(name) = ?1", -1,
            &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, t.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            stored = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    if (stored.empty())
        return;
    sqlite3_busy_timeout(c.db, 0);
    std::string why;
    if (dbfile::keepStatistics(c.db, stored, &why))
        ++c.statsKeptCount;
    sqlite3_busy_timeout(c.db, busyMs());
}

void doPrepare(ulpSqlstmt* s, Conn& c) {
    if (!s->stmtname || !s->stmt) {
        fail(s, "HY000", "PREPARE needs a statement name and a text");
        return;
    }
    std::string sql = rewriteSql(s->stmt);
    SqlInfo info = classifySql(sql);
    keepStatsFor(c, info);
    if (info.kind == SqlKind::AlterReplication || info.kind == SqlKind::AlterSession) {
        fail(s, "42000", "this statement cannot be prepared; execute it immediately");
        forgetPrepared(c, s->stmtname);
        return;
    }
    sqlite3_stmt* st = prepare(s, c, sql);
    if (!st) {
        forgetPrepared(c, s->stmtname);
        return;
    }
    // Preparing a name again replaces it; cursors declared on the old text
    // keep their own compiled query.
    Prepared* p = findPrepared(c, s->stmtname);
    if (!p)
        p = added(c.prepared, s->stmtname);
    sqlite3_finalize(p->st);
    p->st = st;
    p->sql = sql;
    p->info = info;
    ok(s);
}

void doExecute(ulpSqlstmt* s, Conn& c) {
    Prepared* p = findPrepared(c, s->stmtname);
    if (!p) {
        failNotPrepared(s);
        return;
    }
    const ulpHostVar* hv = s->hostvalue;
    int n = hv ? s->numofhostvar : 0;
    int nOut = 0;
    while (nOut < n && hv[nOut].mInOut == ulpHv_OUT)
        ++nOut;
    sqlite3_reset(p->st);
    sqlite3_clear_bindings(p->st);
    std::vector<Value> binds;
    if (bindInputs(s, p->st, hv + nOut, n - nOut, &binds))
        runStatement(s, c, p->st, p->sql, p->info, hv, nOut, &binds);
    sqlite3_clear_bindings(p->st);
}

// Likewise a DECLARE that failed leaves no cursor of that name to OPEN.
void forgetCursor(Conn& c, const char* name) {
    if (!name)
        return;
    for (auto it = c.cursors.begin(); it != c.cursors.end(); ++it)
        if ((*it)->name == name) {
            if (c.lastCursor == it->get())
                c.lastCursor = nullptr;
            sqlite3_finalize((*it)->st);
            c.cursors.erase(it);
            return;
        }
}

void doDeclare(ulpSqlstmt* s, Conn& c) {
    if (!s->curname) {
        fail(s, "HY000", "DECLARE needs a cursor name");
        return;
    }
    std::string sql;
    if (Prepared* p = findPrepared(c, s->stmtname)) {
        sql = p->sql;
    } else if (!s->stmtname && s->stmt) {
        sql = rewriteSql(s->stmt);
    } else {
        failNotPrepared(s);
        forgetCursor(c, s->curname);
        return;
    }
    if (classifySql(sql).kind != SqlKind::Select) {
        fail(s, "42000", "a cursor needs a query");
        forgetCursor(c, s->curname);
        return;
    }
    Cursor* cu = findCursor(c, s->curname);
    if (!cu)
        cu = added(c.cursors, s->curname);
    // Declaring an open cursor again closes it first.
    if (cu->sql != sql) {
        sqlite3_finalize(cu->st);
        cu->st = nullptr;
        cu->sql = sql;
    } else if (cu->st) {
        sqlite3_reset(cu->st);
    }
    cu->open = false;
    cu->done = false;
    cu->haveRow = false;
    cu->deferredRc = 0;
    ok(s);
}

// A cursor's handle on its instance, opened once, read only.
sqlite3* openReader(const Conn& c) {
    const std::string path = c.dir + "/" + c.instance + ".db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        dbfile::gatheredLogVfs()) != SQLITE_OK) {
        logLine("%s: cursors read on the connection's own handle: %s", path.c_str(),
                db != nullptr ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busyMs());
    sqlite3_extended_result_codes(db, 1);
    std::string why;
    dbfile::keepInMemory(db, &why);
    dbfile::execText(db, "PRAGMA query_only=1", &why);
    return db;
}

// The handle a cursor opened now reads on: the connection's own inside a
// writing transaction (the cursor sees what it wrote), else the reader.
sqlite3* cursorHandle(Conn& c) {
    if (sqlite3_txn_state(c.db, nullptr) == SQLITE_TXN_WRITE)
        return c.db;
    if (c.reader != nullptr && c.readerStats != c.statsKeptCount) {
        // Statistics kept since it read the schema: a handle opened anew
        // plans with them, once no open cursor reads on this one.
        const bool inUse = std::any_of(c.cursors.begin(), c.cursors.end(), [&](const auto& cu) {
            return cu->db == c.reader && cu->open && !cu->done;
        });
        if (!inUse) {
            for (auto& cu : c.cursors)
                if (cu->db == c.reader) {
                    sqlite3_finalize(cu->st);
                    cu->st = nullptr;
                    cu->db = nullptr;
                }
            sqlite3_close_v2(c.reader);
            c.reader = nullptr;
        }
    }
    if (c.reader == nullptr) {
        c.reader = openReader(c);
        c.readerStats = c.statsKeptCount;
    }
    return c.reader != nullptr ? c.reader : c.db;
}

void doOpen(ulpSqlstmt* s, Conn& c) {
    Cursor* cu = findCursor(c, s->curname);
    if (!cu) {
        fail(s, "HY000",
             std::string("cursor ") + (s->curname ? s->curname : "") + " is not declared");
        return;
    }
    cu->open = false;
    if (!beginIfNeeded(s, c))
        return;
    sqlite3* db = cursorHandle(c);
    if (cu->st != nullptr && cu->db != db) {
        sqlite3_finalize(cu->st);
        cu->st = nullptr;
    }
    if (!cu->st) {
        cu->st = prepareOn(s, db, cu->sql);
        if (!cu->st)
            return;
        cu->db = db;
    }
    sqlite3_reset(cu->st);
    sqlite3_clear_bindings(cu->st);
    int n = s->hostvalue ? s->numofhostvar : 0;
    if (!bindInputs(s, cu->st, s->hostvalue, n, nullptr))
        return;
    cu->open = true;
    cu->done = false;
    cu->haveRow = false;
    cu->deferredRc = 0;
    cu->prefetch = clientFetchesAhead();
    cu->rows = cu->next = 0;
    ok(s);
}

// A FETCH past the rows fetched ahead fetches the next ones, up to this
// many or this many bytes, in one round trip.
const size_t kAheadRows = 1024;
const size_t kAheadBytes = 256 * 1024;

// The row the cursor's query is on, kept at the end of its rows ahead.
void keepRow(Cursor& cu) {
    for (int i = 0; i < cu.cols; ++i) {
        Cell x;
        x.type = sqlite3_column_type(cu.st, i);
        if (x.type == SQLITE_INTEGER) {
            x.i = sqlite3_column_int64(cu.st, i);
        } else if (x.type == SQLITE_FLOAT) {
            x.d = sqlite3_column_double(cu.st, i);
        } else if (x.type == SQLITE_TEXT || x.type == SQLITE_BLOB) {
            const void* p = x.type == SQLITE_TEXT ? (const void*)sqlite3_column_text(cu.st, i)
                                                  : sqlite3_column_blob(cu.st, i);
            x.len = (uint32_t)sqlite3_column_bytes(cu.st, i);
            x.off = (uint32_t)cu.bytes.size();
            if (x.len > 0)
                cu.bytes.append(static_cast<const char*>(p), x.len);
        }
        cu.cells.push_back(x);
    }
    ++cu.rows;
}

// Steps the cursor's query on into its rows ahead, up to the bounds given.
void stepAhead(Cursor& cu, size_t maxRows, size_t maxBytes) {
    while (cu.rows < maxRows && cu.bytes.size() < maxBytes) {
        const int rc = sqlite3_step(cu.st);
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) {
                cu.deferredRc = rc;
                cu.deferredMsg = sqlite3_errmsg(cu.db);
            }
            sqlite3_reset(cu.st);
            cu.done = true;
            return;
        }
        keepRow(cu);
    }
}

// The next rows of a prefetching cursor, stepped under the server's
// policy; the query reset at once after its last row, or after a step that
// failed (told after the rows before it).
void fetchAhead(Cursor& cu) {
    const ServerPriority server(kFetchAhead);
    cu.cells.clear();
    cu.bytes.clear();
    cu.rows = cu.next = 0;
    cu.cols = sqlite3_column_count(cu.st);
    stepAhead(cu, kAheadRows, kAheadBytes);
}

void keepRowsOfCursorsPastTheirTransaction(Conn& c) {
    if (sqlite3_txn_state(c.db, nullptr) == SQLITE_TXN_WRITE)
        return;
    for (auto& p : c.cursors) {
        Cursor& cu = *p;
        if (cu.db != c.db || !cu.open || cu.done || cu.st == nullptr)
            continue;
        if (!cu.prefetch) {
            cu.cells.clear();
            cu.bytes.clear();
            cu.rows = cu.next = 0;
            cu.cols = sqlite3_column_count(cu.st);
            if (cu.haveRow)
                keepRow(cu);
            cu.haveRow = false;
            cu.prefetch = true;
            if (cu.deferredRc != 0) {
                // The step after the last row failed: told after the rows.
                sqlite3_reset(cu.st);
                cu.done = true;
                continue;
            }
        }
        stepAhead(cu, SIZE_MAX, SIZE_MAX);
    }
}

void failWith(ulpSqlstmt* s, int rc, const std::string& msg) {
    fail(s, (rc & 0xff) == SQLITE_CONSTRAINT ? "23000" : "HY000", msg);
}

// A FETCH of a prefetching cursor: the next row fetched ahead, fetching
// more when none is left.
void fetchFromAhead(ulpSqlstmt* s, Conn& c, Cursor& cu) {
    if (cu.next == cu.rows && !cu.done)
        fetchAhead(cu);
    if (cu.next < cu.rows) {
        CellRow row(c, cu, cu.next);
        bool truncated = false;
        if (!storeRowOf(s, row, s->hostvalue, s->hostvalue ? s->numofhostvar : 0, truncated))
            return; // the row stays for the next FETCH
        ++cu.next;
        if (truncated)
            setStatus(s, 1, "01004", "string data, right truncated");
        else
            ok(s, 1);
        return;
    }
    if (cu.deferredRc != 0) {
        const int rc = cu.deferredRc;
        cu.deferredRc = 0;
        failWith(s, rc, cu.deferredMsg);
        return;
    }
    setStatus(s, 100, "02000", "no data");
}

// Each FETCH steps one row ahead after delivering one: a cursor whose last
// row went out is reset at once, so a finished cursor (a count) does not keep
// the connection's read snapshot while it stays open.
void doFetch(ulpSqlstmt* s, Conn& c) {
    Cursor* cu = findCursor(c, s->curname);
    if (!cu || !cu->open) {
        fail(s, "HY000", std::string("cursor ") + (s->curname ? s->curname : "") + " is not open");
        return;
    }
    if (cu->prefetch) {
        fetchFromAhead(s, c, *cu);
        return;
    }
    if (cu->deferredRc != 0) {
        std::string msg = cu->deferredMsg;
        cu->deferredRc = 0;
        cu->done = true;
        fail(s, "HY000", msg);
        return;
    }
    if (cu->done) {
        setStatus(s, 100, "02000", "no data");
        return;
    }
    if (!cu->haveRow) {
        int rc = sqlite3_step(cu->st);
        if (rc == SQLITE_DONE) {
            sqlite3_reset(cu->st);
            cu->done = true;
            setStatus(s, 100, "02000", "no data");
            return;
        }
        if (rc != SQLITE_ROW) {
            failSqlite(s, cu->db, rc, false);
            sqlite3_reset(cu->st);
            cu->done = true;
            return;
        }
        cu->haveRow = true;
    }
    bool truncated = false;
    if (!storeRow(s, cu->st, s->hostvalue, s->hostvalue ? s->numofhostvar : 0, truncated))
        return; // the row stays for the next FETCH
    int rc = sqlite3_step(cu->st);
    cu->haveRow = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) {
            cu->deferredRc = rc;
            cu->deferredMsg = sqlite3_errmsg(cu->db);
        }
        sqlite3_reset(cu->st);
        cu->done = rc == SQLITE_DONE;
    }
    if (truncated)
        setStatus(s, 1, "01004", "string data, right truncated");
    else
        ok(s, 1);
}

void doClose(ulpSqlstmt* s, Conn& c) {
    Cursor* cu = findCursor(c, s->curname);
    if (!cu) {
        fail(s, "HY000",
             std::string("cursor ") + (s->curname ? s->curname : "") + " is not declared");
        return;
    }
    if (cu->st)
        sqlite3_reset(cu->st);
    cu->open = false;
    cu->done = false;
    cu->haveRow = false;
    cu->deferredRc = 0;
    cu->rows = cu->next = 0;
    ok(s);
}

void endTransaction(ulpSqlstmt* s, Conn& c, bool commit) {
    if (sqlite3_get_autocommit(c.db)) {
        c.pending.clear();
        ok(s);
        return;
    }
    int rc =
        commit ? commitReplicated(c) : sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // A transaction the database ended itself was never committed: its
        // changes must not go over with a later one.
        if (sqlite3_get_autocommit(c.db)) {
            c.pending.clear();
        }
        failSqlite(s, c.db, rc, false);
        return;
    }
    if (!commit) {
        c.pending.clear();
    }
    ok(s);
}

void doAutocommit(ulpSqlstmt* s, Conn& c) {
    if (s->sqlinfo != 0 && s->sqlinfo != 1) {
        fail(s, "HY000", "AUTOCOMMIT takes 1 (on) or 0 (off), not " + std::to_string(s->sqlinfo));
        return;
    }
    if (s->sqlinfo == 1 && !c.autocommit) {
        // Switching autocommit on commits the transaction under way; when
        // that fails the mode stays off, so the client can still end it.
        endTransaction(s, c, true);
        if (gSqlcode == 0)
            c.autocommit = true;
        return;
    }
    c.autocommit = s->sqlinfo == 1;
    ok(s);
}

void doEndTran(ulpSqlstmt* s, Conn& c) {
    if (s->sqlinfo != ulpEndTran_COMMIT && s->sqlinfo != ulpEndTran_ROLLBACK) {
        fail(s, "HY000",
             "end of transaction takes 0 (COMMIT) or 2 (ROLLBACK), not " +
                 std::to_string(s->sqlinfo));
        return;
    }
    endTransaction(s, c, s->sqlinfo == ulpEndTran_COMMIT);
}

void dispatch(char* connName, ulpSqlstmt* s) {
    // Faults from other processes are looked for when the connection looks
    // at its marks; without a connection (a CONNECT, an unknown name) every
    // time.
    Conn* known = findConn(connName);
    if (!known || refreshMarks(*known))
        pollInjectFile();
    switch (s->stmttype) {
    case ulpStmt_CONNECT:
        // A CONNECT on a name in use replaces that connection: the client
        // gives the old link up (it reconnects a name whose link it gave up
        // without telling the server), so a CONNECT that is refused leaves
        // no connection of that name, never the old one still serving.
        if (known)
            dropConn(known);
        if (takeInjectedFault(s, connName))
            return;
        doConnect(s, connName);
        return;
    case ulpStmt_DISCONNECT:
        if (!known) {
            fail(s, "08003",
                 std::string("connection ") + (connName ? connName : "(default)") +
                     " does not exist");
            return;
        }
        if (takeInjectedFault(s, connName))
            return;
        dropConn(known);
        ok(s);
        return;
    default:
        break;
    }
    // A fault stands for the server's answer, so only a statement that
    // reaches a live connection takes it: one on a name without a
    // connection, or on a lost link, fails without reaching a server, and
    // the fault waits for the next statement that does.
    Conn* c = liveConn(s, connName);
    if (!c || takeInjectedFault(s, connName))
        return;
    // A host that takes connections but fails what they ask: the link stays.
    if (c->markedFailing) {
        fail(s, "HY000", "statement failed: the server cannot execute it (host marked failing)");
        return;
    }
    // The statements run on a live connection, by kind.
    static const struct {
        int32_t kind;
        void (*run)(ulpSqlstmt*, Conn&);
    } kRun[] = {{ulpStmt_DIRECT, doDirect},
                {ulpStmt_EXEC_IMMEDIATE, doDirect},
                {ulpStmt_PREPARE, doPrepare},
                {ulpStmt_EXECUTE, doExecute},
                {ulpStmt_DECLARE_CURSOR, doDeclare},
                {ulpStmt_OPEN, doOpen},
                {ulpStmt_FETCH, doFetch},
                {ulpStmt_CLOSE, doClose},
                {ulpStmt_AUTOCOMMIT, doAutocommit},
                {ulpStmt_END_TRAN, doEndTran}};
    for (const auto& k : kRun)
        if (k.kind == s->stmttype) {
            k.run(s, *c);
            return;
        }
    fail(s, "HY000", "unsupported statement kind " + std::to_string(s->stmttype));
}

} // namespace esql

using namespace esql;

// ---------------------------------------------------------------- entry points

extern "C" int ulpDoEmsql(char* aConnName, ulpSqlstmt* aSqlstmt, void* /*aReserved*/) {
    const ServerPriority server(aSqlstmt != nullptr ? aSqlstmt->stmttype : -1);
    std::lock_guard<std::mutex> lock(gMu);
    if (!aSqlstmt) {
        setStatus(nullptr, -1, "HY000", "no statement record");
        return -1;
    }
    gSqlca.sqlerrd[2] = 0;
    dispatch(aConnName, aSqlstmt);
    recordStatement(aConnName, aSqlstmt);
    return gSqlcode;
}

extern "C" ulpSqlca* ulpGetSqlca() {
    return &gSqlca;
}
extern "C" int32_t* ulpGetSqlcode() {
    return &gSqlcode;
}
extern "C" char* ulpGetSqlstate() {
    return gSqlstate;
}
