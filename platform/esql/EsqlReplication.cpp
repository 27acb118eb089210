// The embedded-SQL runtime stand-in's replications. They are kept per
// instance (ALTER REPLICATION; a name is made on first use, stopped). While
// a replication is started, the committed changes of its tables are
// sent to its peer (the other instance that knows the same replication
// name) through the instance's replication log, each commit once and in the
// instance's commit order.
#include "EsqlInternal.h"

#include "DbReplLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace esql {

int gSignalAfterCommit = 0;

bool serverWorkOnClientThread() {
    static const bool off = [] {
        const char* v = std::getenv("VORM_ESQL_OVERLAP");
        return v != nullptr && std::string(v) == "0";
    }();
    return off;
}

bool startOwnThread(std::function<void()> body) {
    // The process's signals are for its own thread: this one takes none
    // (sigprocmask around a critical section masks the caller only).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool up = true;
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        up = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return up;
}

namespace {

// This process's handles on the other instances, the peers that changes
// are replayed on. Never destroyed, as the controls' state (the runtime
// closes them on the way out). A forked child opens its own: a handle
// carried over a fork must not be used, nor closed.
dbfile::Replicas& peers() {
    static dbfile::Replicas* p = nullptr;
    static pid_t owner = 0;
    if (p == nullptr || owner != getpid()) {
        // The parent's stays as it was, for nobody to use.
        static auto* inherited = new std::vector<dbfile::Replicas*>;
        if (p != nullptr)
            inherited->push_back(p);
        p = new dbfile::Replicas;
        owner = getpid();
    }
    return *p;
}

// A commit of fewer changes than this is shipped by its client at once;
// a larger one by the shipper thread, which applies it on the peer while
// the client goes on.
const size_t kShipHereMax = 64;

std::string peerPath(const std::string& dir, const std::string& inst) {
    return dir + "/" + inst + ".db";
}

// A handle of this process on another instance, for replication.
sqlite3* auxHandle(const std::string& dir, const std::string& inst) {
    const std::string path = peerPath(dir, inst);
    if (sqlite3* db = peers().handle(path))
        return db;
    std::string err;
    sqlite3* db = openInstance(dir, inst, false, err);
    if (db)
        peers().add(path, db);
    return db;
}

// The other instance of the directory that knows the replication.
std::string findPeer(const std::string& dir, const std::string& self, const std::string& repl) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) {
                n.resize(n.size() - 3);
                if (n != self && validInstanceName(n))
                    names.push_back(n);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        sqlite3* db = auxHandle(dir, n);
        int64_t one = 0;
        if (db &&
            queryInt(db, "SELECT 1 FROM SYS_REPLICATIONS_ WHERE REPLICATION_NAME = ?", {repl}, one))
            return n;
    }
    return "";
}

// The replications whose items include the table, with the remote name.
// Asked once a table in a writing transaction: every change of it asks.
// Only while this connection holds the write lock can no other one change
// them, and only such a transaction's end is sure to call a hook.
const Conn::ReplItems& replItems(Conn& c, const std::string& table) {
    const bool inTx = sqlite3_txn_state(c.db, nullptr) == SQLITE_TXN_WRITE;
    if (inTx) {
        auto it = c.replItemsInTx.find(table);
        if (it != c.replItemsInTx.end())
            return it->second;
    }
    Conn::ReplItems got;
    int rc = SQLITE_ERROR;
    if (c.replItemsQuery == nullptr &&
        sqlite3_prepare_v3(c.db,
                           "SELECT REPLICATION_NAME, REMOTE_TABLE_NAME FROM SYS_REPL_ITEMS_"
                           " WHERE LOCAL_TABLE_NAME = ?",
                           -1, SQLITE_PREPARE_PERSISTENT, &c.replItemsQuery,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(c.replItemsQuery);
        c.replItemsQuery = nullptr;
    } else {
        sqlite3_stmt* st = c.replItemsQuery;
        std::string t = upper(table);
        sqlite3_bind_text(st, 1, t.c_str(), -1, SQLITE_TRANSIENT);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            got.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
    // A failed read is no answer to keep: the next change asks again.
    if (inTx && rc == SQLITE_DONE)
        return c.replItemsInTx[table] = std::move(got);
    c.replItemsNow = std::move(got);
    return c.replItemsNow;
}

// The peer instance a started replication replays on ("" none), looked up
// once a replication for a set of changes.
const std::string& peerFor(Conn& c, const std::string& repl,
                           std::map<std::string, std::string>& peerOf) {
    auto it = peerOf.find(repl);
    if (it != peerOf.end())
        return it->second;
    int64_t started = 0;
    std::string peer;
    if (queryInt(c.db, "SELECT IS_STARTED FROM SYS_REPLICATIONS_ WHERE REPLICATION_NAME = ?",
                 {repl}, started) &&
        started == 1)
        peer = findPeer(c.dir, c.instance, repl);
    return peerOf[repl] = peer;
}

// Each peer's changes in the order made, peers in the order first named;
// changes of a replication without a peer are left out.
void byPeer(Conn& c, const std::vector<Change>& changes, std::map<std::string, std::string>& peerOf,
            std::vector<std::string>* order,
            std::map<std::string, std::vector<const Change*>>* toPeer) {
    for (const Change& ch : changes) {
        const std::string& peer = peerFor(c, ch.replication, peerOf);
        if (peer.empty())
            continue;
        if (!toPeer->count(peer))
            order->push_back(peer);
        (*toPeer)[peer].push_back(&ch);
    }
}

// ------------------------------------------------------------ the log
//
// Each commit of changes that go to a peer writes one entry a peer into
// its instance's log, in the commit's own transaction (dbfile/DbReplLog.h).
// Whoever ships applies a peer's entries after its position, in order, in
// batches, each one transaction of the peer that moves the position: the committing
// process after its commit (never waiting for the peer's lock, one batch at
// most), the process's shipper thread (on a commit it could not ship or did
// not finish, a CONNECT, and every kShipEveryMs), and bringing a host up
// through the controls or dbfile::setDown. Nothing is dropped: an entry
// stays until its peer took it.

// esqlCtlKillAtReplStep: the step of a replicated commit at which the
// process kills itself (0: none).
std::atomic<int> gKillStep{0};

void atStep(int step) {
    if (gKillStep.load(std::memory_order_relaxed) == step)
        raise(SIGKILL);
}

void atShipStep(const char* step) {
    atStep(std::strcmp(step, "applied") == 0 ? kReplStepApplied : kReplStepShipped);
}

// The shipper's pass: often enough that a peer back from a mark catches up
// soon after, cheap when the log is empty (one query a source).
const int kShipEveryMs = 25;

// The process's shipper: the sources it ships from (every instance it
// connected to, by directory), and what it told of each source and peer
// (so that a cause is logged once). A forked child makes its own (the
// parent's lock may have been held at the fork); never destroyed.
struct Shipper {
    std::mutex mu;
    std::condition_variable cv;
    bool work = false;
    bool started = false;
    // esqlCtlReset asks the thread to close its handles (drop) and waits
    // until it has (dropped): a process that forks after it holds none, and
    // SQLite's locks do not go over a fork with the handles that held them.
    unsigned long drop = 0, dropped = 0;
    std::condition_variable done;
    std::set<std::pair<std::string, std::string>> sources; // dir, instance
    std::map<std::string, std::string> told;               // "dir/src>peer", cause
};

// Held by the shipper thread while it works on the files: a fork waits for
// it, so that no SQLite lock of the thread's goes over into a child that
// would never see it let go.
std::mutex gShipWork;

void forkWaitsForTheShipper() {
    static const bool once = pthread_atfork([] { gShipWork.lock(); }, [] { gShipWork.unlock(); },
                                            [] { new (&gShipWork) std::mutex; }) == 0;
    (void)once;
}

Shipper& shipper() {
    static Shipper* s = nullptr;
    static pid_t owner = 0;
    if (s == nullptr || owner != getpid()) {
        s = new Shipper;
        owner = getpid();
    }
    return *s;
}

// The client's handles for shipping, by directory (gMu held).
dbfile::LogShipper& clientShipper(const std::string& dir) {
    static std::map<std::string, dbfile::LogShipper*>* m = nullptr;
    static pid_t owner = 0;
    if (m == nullptr || owner != getpid()) {
        m = new std::map<std::string, dbfile::LogShipper*>;
        owner = getpid();
    }
    dbfile::LogShipper*& ls = (*m)[dir];
    if (ls == nullptr)
        ls = new dbfile::LogShipper(dir);
    return *ls;
}

std::string markOf(const std::string& dir, const std::string& peer) {
    const std::string path = peerPath(dir, peer);
    if (dbfile::isDown(path))
        return "peer is down";
    const std::string why = dbfile::refusal(path);
    return why.empty() ? "peer marked" : why;
}

// What a ship did, told once a cause: a peer that does not take the log's
// entries, and that it took them again.
void reportShip(const std::string& dir, const std::string& src, const std::string& peer,
                const dbfile::ShipOutcome& o, bool waited) {
    std::string cause;
    if (o.state == dbfile::ShipOutcome::Marked)
        cause = markOf(dir, peer);
    else if (o.state == dbfile::ShipOutcome::Failed)
        cause = o.why;
    else if (o.state == dbfile::ShipOutcome::Busy && waited)
        cause = "database is locked";
    else if (o.state == dbfile::ShipOutcome::Busy)
        return; // the shipper waits for it
    else if (o.left)
        return; // not caught up yet: the shipper's pass tells it
    Shipper& s = shipper();
    std::unique_lock<std::mutex> l(s.mu, std::try_to_lock);
    if (!l.owns_lock())
        return;
    std::string& told = s.told[dir + "/" + src + ">" + peer];
    if (told == cause)
        return;
    if (!cause.empty())
        logLine("replication of %s to %s: %s; changes kept in the log, sent when it takes them",
                src.c_str(), peer.c_str(), cause.c_str());
    else if (o.entries > 0)
        logLine("replication of %s to %s: caught up", src.c_str(), peer.c_str());
    if (cause.empty() && o.entries == 0)
        return;
    told = cause;
}

dbfile::ShipOptions shipOptions(const std::string& peer, bool noWait, size_t maxBatches = 0) {
    dbfile::ShipOptions opt;
    opt.noWait = noWait;
    opt.maxBatches = maxBatches;
    opt.skipped = [peer](const std::string& tag, const std::string& sql, const std::string& why) {
        logLine("replication %s to %s: %s; change skipped: %s", tag.c_str(), peer.c_str(),
                why.c_str(), sql.c_str());
    };
    if (gKillStep.load(std::memory_order_relaxed) != 0)
        opt.at = atShipStep;
    return opt;
}

// Every source's entries to their peers, on the handles given. False when
// some are left (a peer marked, locked, failing, or entries within the lag).
bool shipSources(dbfile::LogShipper& ls, const std::string& src, bool noWait,
                 size_t maxBatches = 0) {
    bool all = true;
    for (const std::string& peer : ls.peersOf(src)) {
        const dbfile::ShipOutcome o = ls.ship(src, peer, shipOptions(peer, noWait, maxBatches));
        reportShip(ls.dir(), src, peer, o, !noWait);
        all = all && o.state == dbfile::ShipOutcome::Shipped && !o.younger && !o.left;
    }
    return all;
}

void shipperLoop(Shipper* s) {
    std::map<std::string, std::unique_ptr<dbfile::LogShipper>> ships;
    std::unique_lock<std::mutex> l(s->mu);
    unsigned long dropSeen = 0;
    for (;;) {
        s->cv.wait_for(l, std::chrono::milliseconds(kShipEveryMs),
                       [s] { return s->work || s->drop != s->dropped; });
        s->work = false;
        const auto sources = s->sources;
        const unsigned long drop = s->drop;
        l.unlock();
        std::lock_guard<std::mutex> working(gShipWork);
        if (drop != dropSeen)
            ships.clear();
        dropSeen = drop;
        for (auto it = ships.begin(); it != ships.end();) {
            const bool used = std::any_of(sources.begin(), sources.end(),
                                          [&](const auto& src) { return src.first == it->first; });
            it = used ? std::next(it) : ships.erase(it);
        }
        for (const auto& src : sources) {
            std::unique_ptr<dbfile::LogShipper>& ls = ships[src.first];
            if (!ls)
                ls = std::make_unique<dbfile::LogShipper>(src.first);
            shipSources(*ls, src.second, false);
        }
        l.lock();
        s->dropped = drop;
        s->done.notify_all();
        // (the work gate is let go here, at the end of the pass)
    }
}

// Ships the process's entries at its exit, as far as they go now: nobody
// else may be there to ship them for a while.
void shipAtExit() {
    Shipper& s = shipper();
    std::unique_lock<std::mutex> l(s.mu, std::try_to_lock);
    if (!l.owns_lock() || s.sources.empty())
        return;
    const auto sources = s.sources;
    l.unlock();
    std::map<std::string, std::unique_ptr<dbfile::LogShipper>> ships;
    for (const auto& src : sources) {
        std::unique_ptr<dbfile::LogShipper>& ls = ships[src.first];
        if (!ls)
            ls = std::make_unique<dbfile::LogShipper>(src.first);
        shipSources(*ls, src.second, false);
    }
}

// The shipper knows the source, and makes a pass now.
void wakeShipper(const std::string& dir, const std::string& instance) {
    static const bool atExit = std::atexit(shipAtExit) == 0;
    (void)atExit;
    Shipper& s = shipper();
    std::lock_guard<std::mutex> l(s.mu);
    s.sources.emplace(dir, instance);
    s.work = true;
    if (!s.started) {
        forkWaitsForTheShipper();
        Shipper* p = &s;
        s.started = startOwnThread([p] { shipperLoop(p); });
    }
    s.cv.notify_all();
}

} // namespace

int commitReplicated(Conn& c) {
    // Each peer's changes, one log entry a peer, in this transaction.
    c.peerOf.clear(); // looked up once a commit
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Change*>> toPeer;
    byPeer(c, c.pending, c.peerOf, &order, &toPeer);
    size_t changes = 0;
    for (const std::string& peer : order) {
        const std::vector<const Change*>& list = toPeer[peer];
        std::vector<dbfile::LogItem> items;
        items.reserve(list.size());
        for (const Change* ch : list)
            items.push_back({&ch->replication, &ch->sql, &ch->binds});
        changes += list.size();
        std::string why;
        // Without its entry the commit would never reach the peer: it fails
        // as a commit the server cannot log fails (its transaction stays).
        if (!dbfile::appendLog(c.db, peer, dbfile::encodeLogBody(items), &why))
            return sqlite3_errcode(c.db) != SQLITE_OK ? sqlite3_errcode(c.db) : SQLITE_ERROR;
        // What the peer applied leaves the log here, in a commit of the
        // instance's own: a trim of its own would make the snapshot of a
        // reader of the instance stale, and its next write fail.
        if (!dbfile::trimApplied(c.db, c.dir, c.instance, peer, &why))
            return sqlite3_errcode(c.db) != SQLITE_OK ? sqlite3_errcode(c.db) : SQLITE_ERROR;
    }
    if (!order.empty())
        atStep(kReplStepLogged);
    const int rc = sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    c.pending.clear();
    if (order.empty())
        return SQLITE_OK;
    if (gSignalAfterCommit != 0)
        raise(gSignalAfterCommit);
    atStep(kReplStepCommitted);
    // A small commit goes over at once when the peer's lock is free; a
    // large one, or one that cannot, is the shipper's, beside the client.
    const bool here = serverWorkOnClientThread() || changes < kShipHereMax;
    // The client takes one batch at most: a backlog (a peer back after a
    // while) is the shipper's, or the commit would wait for all of it.
    if (!here || !shipSources(clientShipper(c.dir), c.instance, !serverWorkOnClientThread(),
                              serverWorkOnClientThread() ? 0 : 1))
        wakeShipper(c.dir, c.instance);
    return SQLITE_OK;
}

void connectReplication(Conn& c) {
    // What the log holds (a process that ended before shipping it, a peer
    // that was away) is the shipper's, beside the client: a server's
    // CONNECT does not wait for its replication.
    if (serverWorkOnClientThread())
        shipSources(clientShipper(c.dir), c.instance, false);
    wakeShipper(c.dir, c.instance);
}

bool ensureJournal(sqlite3* db, std::string& err) {
    return dbfile::ensureLog(db, &err);
}

void closePeers() {
    peers().clear();
    clientShipper(instanceDir()).clear();
    // Nothing left to ship from: a later CONNECT names its source again.
    Shipper& s = shipper();
    std::unique_lock<std::mutex> l(s.mu);
    s.sources.clear();
    if (!s.started)
        return;
    const unsigned long want = ++s.drop;
    s.cv.notify_all();
    s.done.wait(l, [&] { return s.dropped >= want; });
}

void setReplKillStep(int step) {
    gKillStep.store(step);
}

long replPending(const std::string& dir, const std::string& instance) {
    dbfile::LogShipper ls(dir);
    return ls.pending(instance);
}

bool shipTo(const std::string& dir, const std::string& instance) {
    dbfile::LogShipper ls(dir);
    dbfile::ShipOptions opt = shipOptions(instance, false);
    std::string why;
    return ls.shipAllTo(instance, opt, &why);
}

void alterReplication(ulpSqlstmt* s, Conn& c, const std::string& sql) {
    // It may change the items in the open transaction.
    c.replItemsInTx.clear();
    ReplCmd cmd;
    std::string err;
    if (!parseAlterReplication(sql, cmd, err)) {
        fail(s, "42000", err + ": " + sql);
        return;
    }
    if (c.markedFull) {
        fail(s, "HY000", "database or disk is full");
        return;
    }
    if (!beginIfNeeded(s, c))
        return;
    bool own = c.autocommit;
    if (own && sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        failSqlite(s, c.db, sqlite3_errcode(c.db), false);
        return;
    }
    auto finish = [&](bool good, const char* state, const std::string& msg) {
        std::string e;
        if (own && !execAll(c.db, good ? "COMMIT;" : "ROLLBACK;", e) && good) {
            execAll(c.db, "ROLLBACK;", e);
            fail(s, "HY000", e);
            return;
        }
        if (good)
            ok(s);
        else
            fail(s, state, msg);
    };
    if (!runSql(c.db, "INSERT OR IGNORE INTO SYS_REPLICATIONS_ (REPLICATION_NAME) VALUES (?)",
                {cmd.name}, err))
        return finish(false, "HY000", err);
    int64_t started = 0;
    queryInt(c.db, "SELECT IS_STARTED FROM SYS_REPLICATIONS_ WHERE REPLICATION_NAME = ?",
             {cmd.name}, started);
    if (cmd.op == ReplCmd::Stop || cmd.op == ReplCmd::Start) {
        bool good =
            runSql(c.db,
                   cmd.op == ReplCmd::Start
                       ? "UPDATE SYS_REPLICATIONS_ SET IS_STARTED = 1 WHERE REPLICATION_NAME = ?"
                       : "UPDATE SYS_REPLICATIONS_ SET IS_STARTED = 0 WHERE REPLICATION_NAME = ?",
                   {cmd.name}, err);
        return finish(good, "HY000", err);
    }
    if (started == 1)
        return finish(false, "HY000",
                      "replication " + cmd.name +
                          " is started; stop it before changing its tables");
    std::string lu = upper(cmd.localUser.empty() ? c.user : cmd.localUser);
    std::string ru = upper(cmd.remoteUser.empty() ? c.user : cmd.remoteUser);
    std::string lt = upper(cmd.localTable), rt = upper(cmd.remoteTable);
    int64_t n = 0;
    bool isItem = queryInt(c.db,
                           "SELECT 1 FROM SYS_REPL_ITEMS_ WHERE REPLICATION_NAME = ? AND"
                           " LOCAL_TABLE_NAME = ?",
                           {cmd.name, lt}, n);
    if (cmd.op == ReplCmd::Drop) {
        if (!isItem)
            return finish(false, "HY000", "table " + lt + " is no item of replication " + cmd.name);
        bool good = runSql(c.db,
                           "DELETE FROM SYS_REPL_ITEMS_ WHERE REPLICATION_NAME = ? AND"
                           " LOCAL_TABLE_NAME = ?",
                           {cmd.name, lt}, err);
        return finish(good, "HY000", err);
    }
    if (isItem)
        return finish(false, "HY000",
                      "table " + lt + " already is an item of replication " + cmd.name);
    if (!queryInt(c.db,
                  "SELECT 1 FROM SYS_TABLES_ A, SYS_USERS_ B WHERE A.TABLE_NAME = ? AND"
                  " B.USER_NAME = ? AND A.USER_ID = B.USER_ID",
                  {lt, lu}, n))
        return finish(false, "42000", "table " + lu + "." + lt + " does not exist");
    bool good = runSql(c.db,
                       "INSERT INTO SYS_REPL_ITEMS_ (REPLICATION_NAME, LOCAL_USER_NAME,"
                       " LOCAL_TABLE_NAME, REMOTE_USER_NAME, REMOTE_TABLE_NAME) VALUES (?,?,?,?,?)",
                       {cmd.name, lu, lt, ru, rt}, err);
    finish(good, "HY000", err);
}

bool isReplItem(Conn& c, const std::string& table) {
    return !replItems(c, table).empty();
}

void queueChange(Conn& c, const SqlInfo& info, const std::string& sql,
                 const std::vector<Value>* binds) {
    for (const auto& item : replItems(c, info.table)) {
        Change ch;
        ch.replication = item.first;
        ch.sql = sql;
        if (upper(item.second) != upper(info.table))
            ch.sql.replace(info.tablePos, info.tableLen, item.second);
        if (binds)
            ch.binds = *binds;
        c.pending.push_back(std::move(ch));
    }
    if (sqlite3_get_autocommit(c.db)) {
        c.peerOf.clear();
        replicate(c);
    }
}

// A change committed outside a transaction of the runtime's (one could not
// begin): its entry follows it in a transaction of its own.
bool replicate(Conn& c) {
    if (c.pending.empty())
        return true;
    std::string err;
    if (!execAll(c.db, "BEGIN IMMEDIATE;", err) || commitReplicated(c) != SQLITE_OK) {
        if (err.empty())
            err = sqlite3_errmsg(c.db);
        if (!sqlite3_get_autocommit(c.db))
            execAll(c.db, "ROLLBACK;", err);
        logLine("replication of %s: %s; %zu changes not sent", c.instance.c_str(), err.c_str(),
                c.pending.size());
        c.pending.clear();
        return false;
    }
    return true;
}

} // namespace esql
