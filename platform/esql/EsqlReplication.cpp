// The embedded-SQL runtime stand-in's replications. They are kept per
// instance (ALTER REPLICATION; a name is made on first use, stopped). While
// a replication is started, the committed changes of its tables are
// replayed, statement by statement, on its peer: the other instance that
// knows the same replication name, when that one is not down.
#include "EsqlInternal.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <pthread.h>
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

// The thread that plays the peer's server for an overlapped replay: one
// job at a time, handed over and waited for under its mutex, so the peer
// handles are never used by two threads at once. Never destroyed; a forked
// child makes its own.
// Set while the client's thread holds a lock the replay thread shares: a
// signal's handler that ends the process meanwhile must not take it again.
thread_local int tHeld = 0;
struct Held {
    Held() { ++tHeld; }
    ~Held() { --tHeld; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

class ReplayThread {
  public:
    ReplayThread() : mUp(startOwnThread([this] { loop(); })) {}
    // False when no thread could be made: transactions are replayed after
    // their commit.
    bool up() const { return mUp; }
    void post(std::function<void()> job) {
        Held h;
        std::lock_guard<std::mutex> l(mMu);
        mJob = std::move(job);
        mCv.notify_all();
    }
    void wait() {
        Held h;
        std::unique_lock<std::mutex> l(mMu);
        mCv.wait(l, [this] { return !mJob; });
    }

  private:
    // The job runs without the lock, so that a wait for it (an exit's)
    // may look at it first.
    void loop() {
        std::unique_lock<std::mutex> l(mMu);
        for (;;) {
            mCv.wait(l, [this] { return static_cast<bool>(mJob); });
            std::function<void()> job = mJob;
            l.unlock();
            job();
            l.lock();
            mJob = nullptr;
            mCv.notify_all();
        }
    }
    std::mutex mMu;
    std::condition_variable mCv;
    std::function<void()> mJob;
    const bool mUp; // last: the thread starts once the rest is made
};

ReplayThread& replayThread() {
    static ReplayThread* t = nullptr;
    static pid_t owner = 0;
    if (t == nullptr || owner != getpid()) {
        t = new ReplayThread;
        owner = getpid();
    }
    return *t;
}

// Fewer changes than this are replayed after the commit: handing them to
// the thread would cost more than it overlaps.
const size_t kOverlapMin = 64;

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

void logSkipped(const Change& ch, const std::string& peer, const std::string& why) {
    logLine("replication %s to %s: %s; change skipped: %s", ch.replication.c_str(), peer.c_str(),
            why.c_str(), ch.sql.c_str());
}

// ------------------------------------------------------------ the journal
//
// Each process that commits replicated changes on an instance has a row in
// the instance's VORM_REPL_: its key ("pid.<pid>.<random>.<instance>"),
// the number of its last such transaction and that transaction's changes,
// written in the transaction itself. The peer's transaction that takes the
// changes writes the same key and number there, with no changes (a mark).
// A row whose process has gone and whose number the peer has no mark of
// was never replayed. A replay that failed while its process lived clears
// the row's changes: it is reported lost, as before, not replayed later
// over what came since.

const char* const kJournalPut =
    "INSERT OR REPLACE INTO VORM_REPL_ (TOKEN, SEQ, BODY) VALUES (?, ?, ?)";
const char* const kJournalTaken =
    "INSERT OR REPLACE INTO VORM_REPL_ (TOKEN, SEQ, BODY) VALUES (?, ?, NULL)";
const char* const kJournalDropSeq = "DELETE FROM VORM_REPL_ WHERE TOKEN = ? AND SEQ = ?";
const char* const kJournalSchema =
    "CREATE TABLE IF NOT EXISTS VORM_REPL_ (TOKEN VARCHAR(96) PRIMARY KEY, SEQ INTEGER, BODY "
    "BLOB);";

// This process's part of its tokens (a forked child makes its own).
std::string tokenPrefix() {
    static std::string prefix;
    static pid_t owner = 0;
    if (owner != getpid()) {
        owner = getpid();
        uint64_t r = 0;
        if (FILE* f = std::fopen("/dev/urandom", "rb")) {
            if (std::fread(&r, sizeof r, 1, f) != 1)
                r = 0;
            std::fclose(f);
        }
        r ^= (uint64_t)std::time(nullptr) * 0x9E3779B97F4A7C15ull;
        char b[64];
        std::snprintf(b, sizeof b, "pid.%d.%016llx.", (int)owner, (unsigned long long)r);
        prefix = b;
    }
    return prefix;
}

// The process a key names, and its part of the key; -1 when it names none.
pid_t tokenPid(const std::string& token, std::string* prefix) {
    if (token.compare(0, 4, "pid.") != 0)
        return -1;
    char* end = nullptr;
    long pid = std::strtol(token.c_str() + 4, &end, 10);
    if (end == nullptr || *end != '.' || pid <= 0)
        return -1;
    size_t third = token.find('.', (size_t)(end - token.c_str()) + 1);
    if (third == std::string::npos)
        return -1;
    *prefix = token.substr(0, third + 1);
    return (pid_t)pid;
}

// A process's life is a lock it holds on a file of the instance directory
// named by its key's prefix: the lock goes with the process, whatever its
// process id becomes or whichever namespace sees it. The files stay (one a
// process that journaled): removing one could race a process that opens
// it again.
std::string lifePath(const std::string& dir, const std::string& prefix) {
    return dir + "/esql.life." + prefix + "lock";
}

// The locks this process holds, by directory (a forked child holds none of
// its parent's).
struct Life {
    pid_t owner = 0;
    int fd = -1;
};
std::map<std::string, Life>& lives() {
    static auto* held = new std::map<std::string, Life>;
    return *held;
}

// A forked child holds none of its parent's locks: it lets go of the
// descriptors it inherited (the parent keeps its own).
void forgetInheritedLives() {
    for (auto& l : lives())
        close(l.second.fd);
    lives().clear();
}

// This process's lock, taken once in a directory; false without it (and
// then nothing is journaled: its rows would look like a dead process's).
bool holdLife(const std::string& dir) {
    static const bool forkAware = pthread_atfork(nullptr, nullptr, forgetInheritedLives) == 0;
    (void)forkAware;
    auto it = lives().find(dir);
    if (it != lives().end() && it->second.owner == getpid())
        return true;
    const int fd = open(lifePath(dir, tokenPrefix()).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) {
        static bool told = false;
        if (!told)
            logLine("replication journal: no life lock in %s: %s; changes are replayed without "
                    "it",
                    dir.c_str(), std::strerror(errno));
        told = true;
        if (fd >= 0)
            close(fd);
        return false;
    }
    lives()[dir] = Life{getpid(), fd}; // kept while the process has a connection
    return true;
}

// Whether the process a key's prefix names has gone: its lock is free (a
// process that never took one has not journaled anything).
bool processGone(const std::string& dir, const std::string& prefix) {
    if (prefix == tokenPrefix())
        return false;
    const std::string path = lifePath(dir, prefix);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    const bool gone = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return gone;
}

void putU32(std::string& b, uint32_t v) {
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void putText(std::string& b, const std::string& t) {
    putU32(b, (uint32_t)t.size());
    b += t;
}

// A body: the distinct texts (replications and statements) once, then each
// change as the numbers of its two texts and its values; a step's changes
// share a few texts.
std::string encodeChanges(const std::vector<const Change*>& changes) {
    std::unordered_map<std::string, uint32_t> numbers;
    std::vector<const std::string*> texts;
    auto number = [&](const std::string& t) {
        auto it = numbers.emplace(t, (uint32_t)texts.size());
        if (it.second)
            texts.push_back(&it.first->first);
        return it.first->second;
    };
    std::string list;
    putU32(list, (uint32_t)changes.size());
    for (const Change* p : changes) {
        const Change& ch = *p;
        putU32(list, number(ch.replication));
        putU32(list, number(ch.sql));
        putU32(list, (uint32_t)ch.binds.size());
        for (const Value& v : ch.binds) {
            list += static_cast<char>(v.kind);
            if (v.kind == Value::Int || v.kind == Value::Real) {
                int64_t bits = v.i;
                if (v.kind == Value::Real)
                    std::memcpy(&bits, &v.d, sizeof bits);
                list.append(reinterpret_cast<const char*>(&bits), sizeof bits);
            } else if (v.kind == Value::Text || v.kind == Value::Blob) {
                putText(list, v.s);
            }
        }
    }
    std::string b;
    putU32(b, (uint32_t)texts.size());
    for (const std::string* t : texts)
        putText(b, *t);
    return b + list;
}

class BodyReader {
  public:
    BodyReader(const void* p, size_t n) : mP(static_cast<const char*>(p)), mLeft(n) {}
    bool take(void* out, size_t n) {
        if (n > mLeft)
            return false;
        std::memcpy(out, mP, n);
        mP += n;
        mLeft -= n;
        return true;
    }
    bool u32(uint32_t* v) { return take(v, sizeof *v); }
    bool text(std::string* t) {
        uint32_t n = 0;
        if (!u32(&n) || n > mLeft)
            return false;
        t->assign(mP, n);
        mP += n;
        mLeft -= n;
        return true;
    }
    size_t left() const { return mLeft; }

  private:
    const char* mP;
    size_t mLeft;
};

bool decodeChanges(const void* p, size_t n, std::vector<Change>* out) {
    BodyReader r(p, n);
    uint32_t nTexts = 0, count = 0;
    if (!r.u32(&nTexts) || nTexts > r.left())
        return false;
    std::vector<std::string> texts(nTexts);
    for (std::string& t : texts)
        if (!r.text(&t))
            return false;
    if (!r.u32(&count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        Change ch;
        uint32_t repl = 0, sql = 0, binds = 0;
        if (!r.u32(&repl) || !r.u32(&sql) || repl >= nTexts || sql >= nTexts || !r.u32(&binds) ||
            binds > r.left())
            return false;
        ch.replication = texts[repl];
        ch.sql = texts[sql];
        for (uint32_t k = 0; k < binds; ++k) {
            Value v;
            char kind = 0;
            if (!r.take(&kind, 1) || kind < Value::Null || kind > Value::Blob)
                return false;
            v.kind = static_cast<Value::Kind>(kind);
            if (v.kind == Value::Int || v.kind == Value::Real) {
                if (!r.take(&v.i, sizeof v.i))
                    return false;
                if (v.kind == Value::Real) {
                    std::memcpy(&v.d, &v.i, sizeof v.d);
                    v.i = 0;
                }
            } else if ((v.kind == Value::Text || v.kind == Value::Blob) && !r.text(&v.s)) {
                return false;
            }
            ch.binds.push_back(std::move(v));
        }
        out->push_back(std::move(ch));
    }
    return r.left() == 0;
}

// A statement of the journal, prepared once a connection.
sqlite3_stmt* journalStmt(Conn& c, const char* sql) {
    auto it = c.journalStmts.find(sql);
    if (it != c.journalStmts.end())
        return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return nullptr;
    }
    c.journalStmts[sql] = st;
    return st;
}

// The open transaction's changes into the process's journal row. Without
// the journal (an instance that could not take its table) the changes are
// replayed as before, unjournaled.
void journalOwn(Conn& c) {
    static int64_t seq = 0;
    // Only what goes to a peer now: a change of a stopped replication never
    // goes over, later either.
    std::vector<const Change*> sent;
    for (const Change& ch : c.pending)
        if (!peerFor(c, ch.replication, c.peerOf).empty())
            sent.push_back(&ch);
    if (sent.empty() || !holdLife(c.dir)) {
        c.txSeq = 0;
        return;
    }
    c.journalKey = tokenPrefix() + c.instance;
    if (c.txSeq == 0)
        c.txSeq = ++seq;
    const std::string body = encodeChanges(sent);
    sqlite3_stmt* put = journalStmt(c, kJournalPut);
    int rc = SQLITE_ERROR;
    if (put != nullptr) {
        sqlite3_bind_text(put, 1, c.journalKey.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(put, 2, c.txSeq);
        sqlite3_bind_blob(put, 3, body.data(), (int)body.size(), SQLITE_STATIC);
        rc = sqlite3_step(put);
        sqlite3_reset(put);
        sqlite3_clear_bindings(put);
    }
    if (rc != SQLITE_DONE) {
        static bool told = false;
        if (!told)
            logLine("replication journal of %s: %s; changes are replayed without it",
                    c.instance.c_str(), sqlite3_errmsg(c.db));
        told = true;
        c.txSeq = 0;
    }
}

// What the peer's transaction writes beside the changes: that it took them.
void addJournalWrites(const Conn& c, std::vector<dbfile::Write>& writes) {
    if (c.txSeq == 0)
        return;
    Value k, n;
    k.kind = Value::Text;
    k.s = c.journalKey;
    n.kind = Value::Int;
    n.i = c.txSeq;
    writes.push_back({kJournalTaken, {k, n}});
}

void logSkippedAt(const std::vector<const Change*>& list, size_t i, const std::string& peer,
                  const std::string& why) {
    if (i < list.size())
        logSkipped(*list[i], peer, why);
    else
        logLine("replication to %s: %s; journal mark skipped", peer.c_str(), why.c_str());
}

// What became of a dead process's changes for one peer.
enum class Replay {
    done,    // replayed now, or found marked (or lost: the peer's database
             // ended the transaction, reported)
    changed, // the row is not what was read: another connection settled it,
             // or its process came back and committed again
    failed   // the peer's transaction could not be had
};

// One dead process's changes for one peer, in one transaction of the peer
// that marks them taken. Under the peer's lock the row is read again and
// the peer's mark looked at: nothing is replayed twice.
Replay replayOnce(Conn& c, sqlite3* db, const std::string& key, int64_t seq,
                  const std::string& peer, const std::vector<const Change*>& list,
                  size_t* replayed) {
    std::string err;
    if (!execAll(db, "BEGIN IMMEDIATE;", err)) {
        logLine("replication journal to %s: %s; tried again at the next connect or commit",
                peer.c_str(), err.c_str());
        return Replay::failed;
    }
    int64_t held = 0;
    if (!queryInt(c.db, "SELECT SEQ FROM VORM_REPL_ WHERE TOKEN = ? AND BODY IS NOT NULL", {key},
                  held) ||
        held != seq) {
        execAll(db, "ROLLBACK;", err);
        return Replay::changed;
    }
    if (queryInt(db, "SELECT SEQ FROM VORM_REPL_ WHERE TOKEN = ?", {key}, held) && held == seq) {
        execAll(db, "ROLLBACK;", err);
        return Replay::done;
    }
    for (const Change* ch : list) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, ch->sql.c_str(), -1, &st, nullptr);
        for (size_t k = 0; rc == SQLITE_OK && k < ch->binds.size(); ++k)
            bindValue(st, (int)k + 1, ch->binds[k]);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(st);
        const bool good = rc == SQLITE_DONE || rc == SQLITE_ROW;
        if (!good)
            logSkipped(*ch, peer, sqlite3_errmsg(db));
        else
            ++*replayed;
        sqlite3_finalize(st);
        if (!good && sqlite3_get_autocommit(db)) {
            // The database ended the transaction itself: none of it holds.
            logLine("replication journal to %s: the transaction ended; %zu changes lost",
                    peer.c_str(), list.size());
            *replayed = 0;
            return Replay::done;
        }
    }
    if (!runSql(db, kJournalTaken, {key, std::to_string(seq)}, err) ||
        !execAll(db, "COMMIT;", err)) {
        execAll(db, "ROLLBACK;", err);
        logLine("replication journal to %s: %s; tried again at the next connect or commit",
                peer.c_str(), err.c_str());
        *replayed = 0;
        return Replay::failed;
    }
    return Replay::done;
}

// A dead process's changes for a peer that is down, into its backlog, as
// they would have gone: in a transaction of the instance that takes the row
// with them, so that only one connection sends them.
bool keepForDownPeer(Conn& c, const std::string& key, int64_t seq, const std::string& path,
                     const std::vector<const Change*>& list, bool* appended) {
    *appended = false;
    std::string err;
    if (!execAll(c.db, "BEGIN IMMEDIATE;", err))
        return false;
    int64_t held = 0;
    if (!queryInt(c.db, "SELECT SEQ FROM VORM_REPL_ WHERE TOKEN = ? AND BODY IS NOT NULL", {key},
                  held) ||
        held != seq) {
        execAll(c.db, "ROLLBACK;", err);
        return true;
    }
    // Taken before the peer went down: only the row goes. The mark is read
    // under the peer's lock, so that a replay still open there is seen.
    sqlite3* peerDb = peers().handle(path);
    int64_t marked = 0;
    bool seen = false;
    if (peerDb != nullptr && execAll(peerDb, "BEGIN IMMEDIATE;", err)) {
        seen = queryInt(peerDb, "SELECT SEQ FROM VORM_REPL_ WHERE TOKEN = ?", {key}, marked);
        execAll(peerDb, "ROLLBACK;", err);
    } else {
        execAll(c.db, "ROLLBACK;", err);
        return false;
    }
    if (seen && marked == seq) {
        const bool dropped = runSql(c.db, kJournalDropSeq, {key, std::to_string(seq)}, err) &&
                             execAll(c.db, "COMMIT;", err);
        if (!dropped)
            execAll(c.db, "ROLLBACK;", err);
        return dropped;
    }
    std::vector<dbfile::Write> writes;
    for (const Change* ch : list)
        writes.push_back({ch->sql, ch->binds});
    Value k, n;
    k.kind = Value::Text;
    k.s = key;
    n.kind = Value::Int;
    n.i = seq;
    writes.push_back({kJournalTaken, {k, n}});
    const dbfile::FileOutcome o = peers().applyTo(path, writes, dbfile::Replicas::Skip);
    const bool kept = o.state == dbfile::FileOutcome::Down || o.ok();
    *appended = kept;
    if (!kept || !runSql(c.db, kJournalDropSeq, {key, std::to_string(seq)}, err) ||
        !execAll(c.db, "COMMIT;", err)) {
        execAll(c.db, "ROLLBACK;", err);
        return false;
    }
    return true;
}

// Whether the journal holds changes of a process that has gone.
bool journalHasDead(Conn& c) {
    sqlite3_stmt* st = journalStmt(c, "SELECT TOKEN FROM VORM_REPL_ WHERE BODY IS NOT NULL");
    if (st == nullptr)
        return false;
    bool dead = false;
    std::string prefix;
    while (!dead && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        const pid_t pid = tokenPid(t != nullptr ? reinterpret_cast<const char*>(t) : "", &prefix);
        dead = pid <= 0 || processGone(c.dir, prefix);
    }
    sqlite3_reset(st);
    return dead;
}

} // namespace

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

namespace {

// Logs what a peer did not take of a replay; false when it did not take
// it: it was down (the changes are in its backlog) or they were not sent.
bool reportReplay(const std::vector<const Change*>& list, const std::string& peer,
                  const dbfile::FileOutcome& o) {
    if (o.state == dbfile::FileOutcome::Down) {
        std::vector<std::string> told;
        for (const Change* ch : list)
            if (std::find(told.begin(), told.end(), ch->replication) == told.end()) {
                told.push_back(ch->replication);
                logLine("replication %s: peer %s is down; changes not sent",
                        ch->replication.c_str(), peer.c_str());
            }
        return false;
    }
    if (o.state == dbfile::FileOutcome::NotBegun) {
        logLine("replication %s to %s: %s; changes not sent", list[0]->replication.c_str(),
                peer.c_str(), o.why.c_str());
        return false;
    }
    if (o.state == dbfile::FileOutcome::Lost) {
        logLine("replication to %s: commit failed: %s; changes lost", peer.c_str(), o.why.c_str());
        return false;
    }
    return true;
}

} // namespace

// Replays the committed changes of started replications on their peers,
// one transaction per peer. False when a peer did not take them: it was
// down (they are in its backlog) or they were not sent.
bool replicate(Conn& c) {
    if (c.pending.empty())
        return true;
    // After the process's overlapped replay, which the peer takes first.
    settleOverlap();
    std::vector<Change> changes;
    changes.swap(c.pending);
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Change*>> toPeer;
    byPeer(c, changes, c.peerOf, &order, &toPeer);
    bool sent = true;
    for (const std::string& peer : order) {
        const std::vector<const Change*>& list = toPeer[peer];
        std::vector<dbfile::Write> writes;
        for (const Change* ch : list)
            writes.push_back({ch->sql, ch->binds});
        addJournalWrites(c, writes);
        const dbfile::FileOutcome o =
            peers().applyTo(peerPath(c.dir, peer), writes, dbfile::Replicas::Skip,
                            [&](const std::string&, size_t i, const std::string& why) {
                                logSkippedAt(list, i, peer, why);
                            });
        // A peer that is down has them in its backlog now, and their mark.
        sent = reportReplay(list, peer, o) && sent;
    }
    return sent;
}

void emptyRow(Conn& c, int64_t seq);

namespace {

// The overlap's lock: what the client and the thread tell each other.
std::mutex& overlapMu() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& overlapCv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

// The process's overlapped replay. Every statement looks at it: no system
// call here (a forked child drops its parent's, below).
Overlap& overlap() {
    static auto* o = new Overlap;
    return *o;
}

// A replay whose verdict never came: the process ends in its COMMIT (a
// signal's handler exits). The peer's transaction is rolled back rather
// than waited for forever; the journal row has the changes, for the
// process that recovers them.
void abandonUngiven(Overlap& ov) {
    Held h;
    std::lock_guard<std::mutex> l(overlapMu());
    if (ov.verdict == 0) {
        ov.verdict = 2;
        ov.abandoned = true;
    }
    overlapCv().notify_all();
}

// A process ends once the thread has finished its replay, so that the
// peer's commit ends. One that ends inside a statement (a signal's handler
// exits) may hold a lock the thread needs: it leaves the peer's
// transaction as a kill would, to the journal row.
void waitOverlapAtExit() {
    Overlap& ov = overlap();
    if (!ov.active || tHeld > 0 || !gMu.try_lock())
        return;
    gMu.unlock();
    abandonUngiven(ov);
    replayThread().wait();
}

// A process forks once the thread has finished a replay whose verdict it
// has, so that a child does not inherit the overlap's lock held. What the
// thread did is reported at the parent's next settling.
void waitOverlapAtFork() {
    Overlap& ov = overlap();
    if (!ov.active || tHeld > 0)
        return;
    {
        Held h;
        std::lock_guard<std::mutex> l(overlapMu());
        if (ov.verdict == 0)
            return;
    }
    replayThread().wait();
}

// A forked child has none of its parent's replay: the parent reports it.
void forgetInheritedOverlap() {
    overlap() = Overlap();
}

void awareOfForkAndExit() {
    static const bool aware =
        pthread_atfork(waitOverlapAtFork, nullptr, forgetInheritedOverlap) == 0 &&
        std::atexit(waitOverlapAtExit) == 0;
    (void)aware;
}

} // namespace

void startOverlap(Conn& c) {
    if (serverWorkOnClientThread() || c.pending.size() < kOverlapMin)
        return;
    std::string peer;
    for (const Change& ch : c.pending) {
        const std::string& p = peerFor(c, ch.replication, c.peerOf);
        if (p.empty() || (!peer.empty() && p != peer))
            return;
        peer = p;
    }
    const std::string path = peerPath(c.dir, peer);
    // A host marked down keeps the changes in its backlog: replicate() does.
    if (peers().handle(path) == nullptr || dbfile::isDown(path) || !replayThread().up())
        return;
    awareOfForkAndExit();
    Overlap& ov = overlap();
    ov = Overlap();
    ov.active = true;
    ov.conn = &c;
    ov.seq = c.txSeq;
    ov.peer = peer;
    ov.path = path;
    ov.changes.swap(c.pending);
    ov.writes.reserve(ov.changes.size());
    for (const Change& ch : ov.changes)
        ov.writes.push_back({ch.sql, ch.binds});
    addJournalWrites(c, ov.writes);
    replayThread().post([&ov] {
        // Begun at once or not at all: the client holds its own instance's
        // lock, which whoever holds the peer's may be waiting for.
        const dbfile::FileOutcome b = peers().beginChange(ov.path, {}, true);
        {
            std::lock_guard<std::mutex> l(overlapMu());
            ov.begun = b;
            ov.begunKnown = true;
        }
        overlapCv().notify_all();
        if (b.state != dbfile::FileOutcome::Applied)
            return;
        std::vector<std::pair<size_t, std::string>> skipped;
        const dbfile::FileOutcome a = peers().moreChange(
            ov.path, ov.writes, [&skipped](const std::string&, size_t i, const std::string& why) {
                skipped.emplace_back(i, why);
            });
        int verdict;
        {
            std::unique_lock<std::mutex> l(overlapMu());
            overlapCv().wait(l, [&ov] { return ov.verdict != 0; });
            verdict = ov.verdict;
        }
        dbfile::FileOutcome e = a;
        if (a.state == dbfile::FileOutcome::Applied) {
            e = peers().endChange(ov.path, verdict == 1);
            e.skipped = a.skipped;
        } else if (verdict == 1) {
            // The peer's database ended its transaction itself: none of it
            // is there. It goes over now, as after any commit.
            skipped.clear();
            e = peers().applyTo(ov.path, ov.writes, dbfile::Replicas::Skip,
                                [&skipped](const std::string&, size_t i, const std::string& why) {
                                    skipped.emplace_back(i, why);
                                });
        }
        {
            std::lock_guard<std::mutex> l(overlapMu());
            ov.skipped.swap(skipped);
            ov.ended = e;
        }
    });
    // Begun before this side commits, so that a later commit here, whose
    // replay waits for the peer's lock, follows it there.
    bool begun;
    {
        Held h;
        std::unique_lock<std::mutex> l(overlapMu());
        overlapCv().wait(l, [&ov] { return ov.begunKnown; });
        begun = ov.begun.state == dbfile::FileOutcome::Applied;
    }
    if (begun)
        return;
    // Not begun (its lock held, most likely): replayed as any other.
    replayThread().wait();
    c.pending.swap(ov.changes);
    ov = Overlap();
}

void endOverlap(Conn& c, bool committed) {
    Overlap& ov = overlap();
    if (!ov.active || ov.conn != &c)
        return;
    bool abandoned;
    {
        Held h;
        std::lock_guard<std::mutex> l(overlapMu());
        abandoned = ov.verdict != 0;
        if (!abandoned)
            ov.verdict = committed ? 1 : 2;
        overlapCv().notify_all();
    }
    // Committed here: the thread commits the peer's transaction, and the
    // next settling reports it.
    if (committed && !abandoned)
        return;
    // This side's commit failed and its transaction may be retried: the
    // changes stay queued for it. Rolled back there although committed
    // here (given up on in the COMMIT): they go over after it.
    replayThread().wait();
    c.pending.insert(c.pending.begin(), std::make_move_iterator(ov.changes.begin()),
                     std::make_move_iterator(ov.changes.end()));
    ov = Overlap();
}

void settleOverlap() {
    Overlap& ov = overlap();
    if (!ov.active || tHeld > 0)
        return;
    abandonUngiven(ov);
    replayThread().wait();
    ov.active = false;
    if (ov.abandoned) {
        logLine("replication to %s: the process ended in its commit; its journal row keeps the "
                "changes for a later connection",
                ov.peer.c_str());
        ov = Overlap();
        return;
    }
    std::vector<const Change*> list;
    for (const Change& ch : ov.changes)
        list.push_back(&ch);
    for (const auto& sk : ov.skipped) {
        if (sk.first < ov.changes.size())
            logSkipped(ov.changes[sk.first], ov.peer, sk.second);
        else
            logLine("replication to %s: %s; journal mark skipped", ov.peer.c_str(),
                    sk.second.c_str());
    }
    const bool sent = reportReplay(list, ov.peer, ov.ended);
    // Not to be replayed later over what came since. Its connection may be
    // in a transaction, which could still roll the emptying back: then as
    // that transaction ends.
    if (!sent && ov.seq != 0 && ov.conn != nullptr) {
        if (sqlite3_get_autocommit(ov.conn->db))
            emptyRow(*ov.conn, ov.seq);
        else
            ov.conn->unemptiedSeq = ov.seq;
    }
    ov = Overlap();
}

void settleOverlapOn(const std::string& instance) {
    if (overlap().active && overlap().peer == instance)
        settleOverlap();
}

// Empties the connection's journal row of a replay that did not go over
// (it is reported lost, or sits in a down peer's backlog), so that nobody
// replays it later over what came since; tried again when the connection
// closes if the instance was busy.
void emptyRow(Conn& c, int64_t seq) {
    std::string err;
    if (runSql(c.db, "UPDATE VORM_REPL_ SET BODY = NULL WHERE TOKEN = ? AND SEQ = ?",
               {c.journalKey, std::to_string(seq)}, err)) {
        c.unemptiedSeq = 0;
        return;
    }
    c.unemptiedSeq = seq;
    logLine("replication journal of %s: %s; its row is emptied when the connection closes",
            c.instance.c_str(), err.c_str());
}

int commitReplicated(Conn& c) {
    // The process's last overlapped replay is reported first, and leaves
    // the peers' handles to this one.
    settleOverlap();
    // Changes of a process that has gone were committed here before this
    // transaction: they go over first, after this commit, when no lock of
    // this instance is held while the peer's is waited for.
    c.peerOf.clear(); // looked up once a commit
    const bool dead = !c.pending.empty() && journalHasDead(c);
    if (!c.pending.empty())
        journalOwn(c);
    if (!dead)
        startOverlap(c);
    const int rc = sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && gSignalAfterCommit != 0 && c.txSeq != 0)
        raise(gSignalAfterCommit);
    endOverlap(c, rc == SQLITE_OK);
    if (rc != SQLITE_OK)
        return rc;
    if (dead && !recoverReplays(c))
        logLine("replication of %s: a gone process's changes could not go over before this "
                "transaction's; they follow it",
                c.instance.c_str());
    const bool sent = replicate(c);
    if (!sent && c.txSeq != 0)
        emptyRow(c, c.txSeq);
    c.txSeq = 0;
    retryEmptyRow(c);
    return SQLITE_OK;
}

void retryEmptyRow(Conn& c) {
    if (c.unemptiedSeq != 0 && c.db != nullptr && !c.journalKey.empty())
        emptyRow(c, c.unemptiedSeq);
}

bool ensureJournal(sqlite3* db, std::string& err) {
    int64_t held = 0;
    if (queryInt(db, "SELECT 1 FROM sqlite_master WHERE name = 'VORM_REPL_'", {}, held))
        return true;
    return execAll(db, kJournalSchema, err);
}

bool recoverReplays(Conn& c) {
    settleOverlap();
    struct Row {
        std::string key, prefix;
        pid_t pid;
        int64_t seq;
        std::vector<Change> changes;
    };
    std::vector<Row> rows;
    std::vector<std::pair<std::string, int64_t>> drop; // key, number
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c.db, "SELECT TOKEN, BODY, SEQ FROM VORM_REPL_", -1, &st, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(st);
        return true;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        Row r;
        const unsigned char* t = sqlite3_column_text(st, 0);
        r.key = t != nullptr ? reinterpret_cast<const char*>(t) : "";
        r.pid = tokenPid(r.key, &r.prefix);
        r.seq = sqlite3_column_int64(st, 2);
        const bool own = r.pid > 0 && r.key == r.prefix + c.instance;
        // Marks are the rows of other instances' processes: theirs to drop.
        if (r.pid > 0 && (!own || !processGone(c.dir, r.prefix)))
            continue;
        if (sqlite3_column_type(st, 1) == SQLITE_NULL) {
            drop.emplace_back(r.key, r.seq);
        } else if (r.pid <= 0 || !decodeChanges(sqlite3_column_blob(st, 1),
                                                (size_t)sqlite3_column_bytes(st, 1), &r.changes)) {
            logLine("replication journal of %s: row %s unreadable; dropped", c.instance.c_str(),
                    r.key.c_str());
            drop.emplace_back(r.key, r.seq);
        } else {
            rows.push_back(std::move(r));
        }
    }
    sqlite3_finalize(st);
    std::string err;
    // An emptied row's marks on the peers go with it (the row as read: its
    // process may have connected and committed again since).
    for (const auto& d : drop) {
        if (!runSql(c.db, kJournalDropSeq, {d.first, std::to_string(d.second)}, err) ||
            sqlite3_changes(c.db) != 1)
            continue;
        for (const std::string& path : peers().paths())
            if (sqlite3* db = peers().handle(path))
                runSql(db, kJournalDropSeq, {d.first, std::to_string(d.second)}, err);
    }
    bool clear = true;
    for (const Row& r : rows) {
        std::map<std::string, std::string> peerOf;
        std::vector<std::string> order;
        std::map<std::string, std::vector<const Change*>> toPeer;
        byPeer(c, r.changes, peerOf, &order, &toPeer);
        bool settled = true;
        bool gone = false; // the row went with a down peer's backlog
        std::vector<sqlite3*> marked;
        size_t replayed = 0;
        for (const std::string& peer : order) {
            const std::string path = peerPath(c.dir, peer);
            sqlite3* db = peers().handle(path);
            if (db == nullptr) {
                settled = false;
                clear = false;
            } else if (dbfile::isDown(path)) {
                // Into the backlog with the row's end; a row of more than
                // one peer waits until they are all up.
                bool appended = false;
                if (order.size() == 1 &&
                    keepForDownPeer(c, r.key, r.seq, path, toPeer[peer], &appended)) {
                    gone = true;
                    if (appended)
                        logLine("replication of %s: changes committed by process %d, which "
                                "ended before replaying them, kept for %s, which is down",
                                c.instance.c_str(), (int)r.pid, peer.c_str());
                } else {
                    clear = false;
                }
                settled = false;
            } else {
                const Replay o = replayOnce(c, db, r.key, r.seq, peer, toPeer[peer], &replayed);
                if (o == Replay::done)
                    marked.push_back(db);
                else
                    settled = false;
                if (o == Replay::failed)
                    clear = false;
            }
        }
        if (replayed > 0)
            logLine("replication of %s: %zu changes committed by process %d, which ended before "
                    "replaying them, replayed",
                    c.instance.c_str(), replayed, (int)r.pid);
        if (gone)
            continue;
        if (!settled)
            continue;
        // The row first, committed, and only then the peers' marks: a
        // connection that still finds the row finds the marks as well.
        if (!runSql(c.db, "DELETE FROM VORM_REPL_ WHERE TOKEN = ? AND SEQ = ?",
                    {r.key, std::to_string(r.seq)}, err) ||
            sqlite3_changes(c.db) != 1)
            continue;
        for (sqlite3* db : marked)
            runSql(db, kJournalDropSeq, {r.key, std::to_string(r.seq)}, err);
    }
    return clear;
}

void releaseLife() {
    settleOverlap();
    for (auto& l : lives())
        if (l.second.owner == getpid())
            close(l.second.fd);
    lives().clear();
}

void closePeers() {
    settleOverlap();
    peers().clear();
}

} // namespace esql
