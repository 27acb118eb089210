/*
 * Carries one database file's logged writes over to its peers. Writes are encoded into a body and
 * appended to a log table in the source's own file; a shipper reads the entries past the position
 * stored in the peer's file, applies them there, and commits the new position in the same
 * transaction. What the process saw applied is kept in a shared map, from which the source's log
 * is later trimmed. Rows are compared with their before-images first, so that changes the peer
 * made itself are left alone. Host marks stop a ship; setting one takes the peer's write lock, and
 * clearing the down mark ships first.
 */
#include "DbReplLog.h"

#include "DbFile.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dbfile {

namespace {

// AUTOINCREMENT matters: the peers' positions are SEQ values, and trimming may delete the newest
// rows. A reused number would lie at or below a peer's position and its entry would never be
// shipped. The origin's random ID is inserted once and tells this log from one in a file made
// again under the same name.
const char* const kLogSchema =
    "CREATE TABLE IF NOT EXISTS VORM_REPL_LOG_ (SEQ INTEGER PRIMARY KEY AUTOINCREMENT,"
    " PEER VARCHAR(64), AT_MS INTEGER, BODY BLOB);"
    "CREATE INDEX IF NOT EXISTS VORM_REPL_LOG_PEER_ ON VORM_REPL_LOG_ (PEER, SEQ);"
    "CREATE TABLE IF NOT EXISTS VORM_REPL_ORIGIN_ (ID VARCHAR(32));"
    "INSERT INTO VORM_REPL_ORIGIN_ SELECT hex(randomblob(16))"
    " WHERE NOT EXISTS (SELECT 1 FROM VORM_REPL_ORIGIN_);";
// SOURCE holds "source/ID", the instance with its log's random ID, so a source file made anew
// finds no row here and starts from position 0 instead of inheriting the old one's.
const char* const kPosSchema = "CREATE TABLE IF NOT EXISTS VORM_REPL_POS_ (SOURCE VARCHAR(96)"
                               " PRIMARY KEY, POS INTEGER);";

// Statements a handle keeps prepared; past it they are all finalized.
const size_t kStmtsMax = 256;

// A ship's batch ends after the entry that brings it to this many writes
// (a client commits its changes in steps of about this size): the peer's
// lock is let go between batches, for its own writers.
const size_t kBatchWrites = 1000;

// Entries applied on a peer are trimmed from the source's log once this
// many gathered (one delete in a commit of the source's).
const int64_t kTrimEvery = 32;

// What the process saw peers apply, by "dir/source>peer": the logs' ids it
// was seen with, the position, and how far the source's log was trimmed.
struct Applied {
    std::string srcId, peerId;
    // Both are SEQ values of the source's log: entries up to pos are committed on the peer, those
    // up to trimmed are deleted at the source.
    int64_t pos = 0, trimmed = 0;
};

struct AppliedMap {
    std::mutex mu;
    std::map<std::string, Applied> m;
};

// Made at the first call and never freed, so a thread still running while the process exits finds
// it whole.
AppliedMap& applied() {
    static AppliedMap* a = [] {
        // A child forked while another thread held the lock gets it free.
        pthread_atfork(nullptr, nullptr, [] { new (&applied().mu) std::mutex; });
        return new AppliedMap;
    }();
    return *a;
}

// The environment is read once, so a later change has no effect in this process. A value that is
// not a positive number falls back: "500" gives 500 ms, "0" and "abc" give 2000.
int busyMs() {
    static const int ms = [] {
        const char* v = std::getenv("VORM_ESQL_BUSY_MS");
        return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 2000;
    }();
    return ms;
}

// Wall-clock time, because AT_MS is written by one process and compared with the lag's cutoff in
// another. Fractions of a millisecond are cut off.
int64_t nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

bool exists(const std::string& p) {
    return access(p.c_str(), F_OK) == 0;
}

// Written in the machine's own byte order and read back the same way, so a body can be read only
// on machines of the same byte order.
void putU32(std::string& b, uint32_t v) {
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void putText(std::string& b, const std::string& t) {
    putU32(b, (uint32_t)t.size());
    b += t;
}

// A cursor over bytes it does not own: they must stay in place while it reads. Every read is
// checked against the bytes left, so a cut-off or damaged body ends in false, not in a read past
// its end.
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
    // When the length is larger than what is left, the cursor already stands behind the length
    // word; a caller gives the whole body up then and does not go on reading.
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

// The peer's marks, as a ship reads them.
bool markedPeer(const std::string& peerPath, bool ignoreDown) {
    // ignoreDown lifts the down mark alone. A host marked full or failing still takes nothing,
    // even when a ship is made to bring it back up.
    return (!ignoreDown && isDown(peerPath)) || !refusal(peerPath).empty();
}

// False also when the query cannot be prepared or stepped, so it means "not seen", not "surely
// absent".
bool hasTable(sqlite3* db, const char* name) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = ?", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
        found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return found;
}

} // namespace

namespace {

// A body that opens with this word carries each write's before-image
// (bodies written before they did have none).
const uint32_t kImagesBody = 0xFFFFFFFEu;
// Stands in the place of a table's text number when a write carries no before-image; the decoder
// tests for it before it checks the number's range.
const uint32_t kNoText = 0xFFFFFFFFu;

// An SQL identifier, quoted.
std::string quotedName(const std::string& name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
    std::string q = "\"";
    for (char c : name)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// One byte of kind, then 8 bytes for an integer or a real, or a length and the bytes for a text or
// blob; NULL is the kind byte alone. The integer 5 takes 9 bytes, the text "ab" takes 1 + 4 + 2 =
// 7. A real goes over as its bits, so nothing is rounded. rowsAsBefore also uses this form as a
// key for equal rows.
void putValue(std::string& b, const Value& v) {
    b += static_cast<char>(v.kind);
    if (v.kind == Value::Int || v.kind == Value::Real) {
        int64_t bits = v.i;
        if (v.kind == Value::Real)
            std::memcpy(&bits, &v.d, sizeof bits);
        b.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    } else if (v.kind == Value::Text || v.kind == Value::Blob) {
        putText(b, v.s);
    }
}

// The range check relies on Null being the lowest and Blob the highest kind: a kind added outside
// that range would be refused here. A real's bits are read through the integer field, which is
// then set back to 0.
bool readValue(BodyReader& r, Value* v) {
    char kind = 0;
    if (!r.take(&kind, 1) || kind < Value::Null || kind > Value::Blob)
        return false;
    v->kind = static_cast<Value::Kind>(kind);
    if (v->kind == Value::Int || v->kind == Value::Real) {
        if (!r.take(&v->i, sizeof v->i))
            return false;
        if (v->kind == Value::Real) {
            std::memcpy(&v->d, &v->i, sizeof v->d);
            v->i = 0;
        }
    } else if ((v->kind == Value::Text || v->kind == Value::Blob) && !r.text(&v->s)) {
        return false;
    }
    return true;
}

// SQLite calls this before each row changes, while the old values can still be read. With a null
// arg, as watchRowChanges sets it, it catches nothing. Inserts have no earlier row and are passed
// over, as are other schemas (temp tables among them) and other tables; the table's name is
// compared without regard to case.
void preUpdate(void* arg, sqlite3* db, int op, const char* zDb, const char* zName, sqlite3_int64,
               sqlite3_int64) {
    const BeforeImages* b = static_cast<const BeforeImages*>(arg);
    if (b == nullptr || (op != SQLITE_UPDATE && op != SQLITE_DELETE) || zDb == nullptr ||
        std::strcmp(zDb, "main") != 0 || zName == nullptr ||
        sqlite3_stricmp(zName, b->table().c_str()) != 0)
        return;
    // The values lie in the table's column order, which rowsAsBefore relies on when it binds them
    // by position. A NULL column, or one whose old value cannot be had, keeps the kind a new Value
    // starts with.
    std::vector<Value> row(static_cast<size_t>(sqlite3_preupdate_count(db)));
    for (size_t i = 0; i < row.size(); ++i) {
        sqlite3_value* v = nullptr;
        if (sqlite3_preupdate_old(db, static_cast<int>(i), &v) != SQLITE_OK || v == nullptr)
            continue;
        Value& x = row[i];
        switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            x.kind = Value::Int;
            x.i = sqlite3_value_int64(v);
            break;
        case SQLITE_FLOAT:
            x.kind = Value::Real;
            x.d = sqlite3_value_double(v);
            break;
        case SQLITE_TEXT:
            x.kind = Value::Text;
            x.s.assign(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                       static_cast<size_t>(sqlite3_value_bytes(v)));
            break;
        case SQLITE_BLOB:
            x.kind = Value::Blob;
            x.s.assign(static_cast<const char*>(sqlite3_value_blob(v)),
                       static_cast<size_t>(sqlite3_value_bytes(v)));
            break;
        default:
            break;
        }
    }
    b->out()->push_back(std::move(row));
}

} // namespace

// A connection has one preupdate hook, so a second object on the same connection takes it from the
// first, and the end of either one stops the catching. The hook holds this object's address and
// fills out through it: both must stay in place while statements run.
BeforeImages::BeforeImages(sqlite3* db, const std::string& table, RowImages* out)
    : mDb(db), mTable(table), mOut(out) {
    sqlite3_preupdate_hook(mDb, preUpdate, this);
}

BeforeImages::~BeforeImages() {
    watchRowChanges(mDb);
}

void watchRowChanges(sqlite3* db) {
    // The hook stays, catching nothing: SQLite makes a statement for the
    // hook that is set when it is prepared.
    sqlite3_preupdate_hook(db, preUpdate, nullptr);
}

// A body: the distinct texts (tags, statements and tables) once, then each
// write as the numbers of its texts, its values and its before-image; a
// commit's writes share a few texts.
std::string encodeLogBody(const std::vector<LogItem>& writes) {
    // The texts are kept as pointers to the map's keys, which stay where they are when the map
    // grows. A text seen first gets the next number: two writes with tag "t" and the same
    // statement both store 0 and 1, and the two texts go into the body once.
    std::unordered_map<std::string, uint32_t> numbers;
    std::vector<const std::string*> texts;
    auto number = [&](const std::string& t) {
        auto it = numbers.emplace(t, (uint32_t)texts.size());
        if (it.second)
            texts.push_back(&it.first->first);
        return it.first->second;
    };
    // The writes are built apart from the body, because the texts must stand before them and are
    // known in full only after the last write was numbered.
    std::string list;
    putU32(list, (uint32_t)writes.size());
    for (const LogItem& p : writes) {
        putU32(list, number(*p.tag));
        putU32(list, number(*p.sql));
        putU32(list, (uint32_t)p.binds->size());
        for (const Value& v : *p.binds)
            putValue(list, v);
        // Without rows or without a table name the two image fields are still written, as kNoText
        // and 0, so that the decoder finds the same fields for each write.
        const bool images = p.before != nullptr && !p.before->empty() && p.table != nullptr;
        putU32(list, images ? number(*p.table) : kNoText);
        putU32(list, images ? (uint32_t)p.before->size() : 0);
        if (images)
            for (const std::vector<Value>& row : *p.before) {
                putU32(list, (uint32_t)row.size());
                for (const Value& v : row)
                    putValue(list, v);
            }
    }
    std::string b;
    putU32(b, kImagesBody);
    putU32(b, (uint32_t)texts.size());
    for (const std::string* t : texts)
        putText(b, *t);
    return b + list;
}

// Counts are compared with the bytes left before anything is sized by them. Each text and each
// value takes at least one byte, so a larger count can only be damage, and it is refused before it
// turns into a huge allocation. Bytes left over at the end also make the body unreadable.
bool decodeLogBody(const void* p, size_t n, std::vector<LoggedWrite>* out) {
    BodyReader r(p, n);
    uint32_t nTexts = 0, count = 0;
    if (!r.u32(&nTexts))
        return false;
    // In a body without images the first word is already the number of texts; with them it is the
    // marker, and the number follows.
    const bool images = nTexts == kImagesBody;
    if ((images && !r.u32(&nTexts)) || nTexts > r.left())
        return false;
    std::vector<std::string> texts(nTexts);
    for (std::string& t : texts)
        if (!r.text(&t))
            return false;
    if (!r.u32(&count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        LoggedWrite w;
        uint32_t tag = 0, sql = 0, binds = 0;
        if (!r.u32(&tag) || !r.u32(&sql) || tag >= nTexts || sql >= nTexts || !r.u32(&binds) ||
            binds > r.left())
            return false;
        w.tag = texts[tag];
        w.write.sql = texts[sql];
        for (uint32_t k = 0; k < binds; ++k) {
            Value v;
            if (!readValue(r, &v))
                return false;
            w.write.binds.push_back(std::move(v));
        }
        // For a body without images these stay as set here: the write gets no table and no rows,
        // and a ship then runs its statement as it is.
        uint32_t table = kNoText, rows = 0;
        if (images && (!r.u32(&table) || !r.u32(&rows) || rows > r.left() ||
                       (table != kNoText && table >= nTexts)))
            return false;
        if (table != kNoText)
            w.table = texts[table];
        for (uint32_t k = 0; k < rows; ++k) {
            uint32_t cols = 0;
            if (!r.u32(&cols) || cols > r.left())
                return false;
            std::vector<Value> row(cols);
            for (Value& v : row)
                if (!readValue(r, &v))
                    return false;
            w.before.push_back(std::move(row));
        }
        out->push_back(std::move(w));
    }
    return r.left() == 0;
}

bool ensureLog(sqlite3* db, std::string* why) {
    if (hasTable(db, "VORM_REPL_LOG_") && hasTable(db, "VORM_REPL_POS_"))
        return true;
    // With a transaction already open the tables are made inside it, and after a failure the
    // rollback is left to whoever opened it. Otherwise this opens its own with the write lock; a
    // process that waited for the lock finds the tables there, and IF NOT EXISTS makes its
    // statements do nothing.
    const bool own = sqlite3_get_autocommit(db) != 0;
    if (own && !execText(db, "BEGIN IMMEDIATE;", why))
        return false;
    if (execText(db, kLogSchema, why) && execText(db, kPosSchema, why) &&
        (!own || execText(db, "COMMIT;", why)))
        return true;
    if (own) {
        std::string ignored;
        execText(db, "ROLLBACK;", &ignored);
    }
    return false;
}

// Runs in the transaction the connection has open, if any: called inside the one that made the
// changes, the entry and the changes commit or vanish together. The bindings are not copied, which
// holds because the statement is finalized before peer and body can go away.
bool appendLog(sqlite3* db, const std::string& peer, const std::string& body, std::string* why) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, "INSERT INTO VORM_REPL_LOG_ (PEER, AT_MS, BODY) VALUES (?, ?, ?)",
                           -1, 0, &st, nullptr) != SQLITE_OK) {
        *why = sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return false;
    }
    sqlite3_bind_text(st, 1, peer.data(), (int)peer.size(), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, nowMs());
    sqlite3_bind_blob(st, 3, body.data(), (int)body.size(), SQLITE_STATIC);
    const bool good = sqlite3_step(st) == SQLITE_DONE;
    if (!good)
        *why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return good;
}

// Without both IDs a log made anew could not be told from the old one, so nothing is noted and
// nothing will be trimmed on the strength of it. A position never moves back while the IDs stay
// the same.
void noteApplied(const std::string& dir, const std::string& source, const std::string& srcId,
                 const std::string& peer, const std::string& peerId, int64_t pos) {
    if (srcId.empty() || peerId.empty())
        return;
    AppliedMap& a = applied();
    std::lock_guard<std::mutex> l(a.mu);
    Applied& e = a.m[dir + "/" + source + ">" + peer];
    if (e.srcId != srcId || e.peerId != peerId) {
        // A log or a peer made anew: nothing seen before holds for it.
        e = Applied();
        e.srcId = srcId;
        e.peerId = peerId;
    }
    e.pos = std::max(e.pos, pos);
}

// True also when there is nothing to do. With 10 trimmed, a position of 41 leaves 31 entries and
// waits; 42 makes 32 and deletes every entry up to 42. The map's lock is let go before the
// database is touched, so other threads do not wait for a delete.
bool trimApplied(sqlite3* db, const std::string& dir, const std::string& source,
                 const std::string& peer, std::string* why) {
    std::string srcId;
    int64_t upTo = 0;
    {
        AppliedMap& a = applied();
        std::lock_guard<std::mutex> l(a.mu);
        auto it = a.m.find(dir + "/" + source + ">" + peer);
        if (it == a.m.end() || it->second.pos - it->second.trimmed < kTrimEvery)
            return true;
        srcId = it->second.srcId;
        upTo = it->second.pos;
    }
    // Only the log the position was seen for (this file, not one made anew).
    sqlite3_stmt* st = nullptr;
    bool same = false;
    if (sqlite3_prepare_v2(db, "SELECT ID FROM VORM_REPL_ORIGIN_", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
        same = srcId == reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (!same)
        return true;
    st = nullptr;
    bool good = sqlite3_prepare_v3(db, "DELETE FROM VORM_REPL_LOG_ WHERE PEER = ? AND SEQ <= ?", -1,
                                   SQLITE_PREPARE_PERSISTENT, &st, nullptr) == SQLITE_OK;
    if (good) {
        sqlite3_bind_text(st, 1, peer.data(), (int)peer.size(), SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, upTo);
        good = sqlite3_step(st) == SQLITE_DONE;
    }
    if (!good)
        *why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    if (good) {
        AppliedMap& a = applied();
        std::lock_guard<std::mutex> l(a.mu);
        // The map was unlocked during the delete, so the entry may by now describe another log; it
        // is moved on only when the ID is still the same. Should the surrounding transaction be
        // rolled back, the rows stay and the next trim takes them, as it deletes everything up to
        // its own position.
        Applied& e = a.m[dir + "/" + source + ">" + peer];
        if (e.srcId == srcId)
            e.trimmed = std::max(e.trimmed, upTo);
    }
    // A failed delete that left the transaction open leaves the log as it
    // was: trimmed by a later commit.
    return good || sqlite3_get_autocommit(db) == 0;
}

// An empty text means the host takes statements. With both marks set, the full disk is the one
// reported.
std::string refusal(const std::string& path) {
    if (exists(besideOf(path, ".full")))
        return "database or disk is full";
    if (exists(besideOf(path, ".fail")))
        return "statement failed: the server cannot execute it (host marked failing)";
    return "";
}

// Read afresh at each call, so a new lag holds from the next batch on. The file goes before the
// environment: one that holds "0" switches off a lag set there, while a missing or empty one
// leaves it in force. Negative values count as 0.
int64_t replLagMs(const std::string& dir) {
    const int fd = open((dir + "/esql.lag").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char b[32] = {0};
        const ssize_t n = read(fd, b, sizeof b - 1);
        close(fd);
        if (n > 0)
            return std::max<int64_t>(0, std::strtoll(b, nullptr, 10));
    }
    const char* v = std::getenv("VORM_ESQL_REPL_LAG_MS");
    return v != nullptr ? std::max<int64_t>(0, std::strtoll(v, nullptr, 10)) : 0;
}

LogShipper::~LogShipper() {
    clear();
}

// The statements go before their connection. Every Handle pointer handed out before is void after
// this, and the known positions are forgotten, to be read from the peers again.
void LogShipper::clear() {
    for (auto& e : mHandles) {
        for (auto& s : e.second.stmts)
            sqlite3_finalize(s.second);
        sqlite3_close_v2(e.second.db);
    }
    mHandles.clear();
    mKnown.clear();
}

// Opened once and kept; the pointer belongs to this object. ship holds the source's and the peer's
// at the same time, so adding a handle must not move the others. Null when the file is missing or
// cannot be opened.
LogShipper::Handle* LogShipper::handle(const std::string& instance) {
    auto it = mHandles.find(instance);
    if (it != mHandles.end())
        return &it->second;
    // Only an instance that is there: a ship never makes one.
    const std::string path = mDir + "/" + instance + ".db";
    if (!exists(path))
        return nullptr;
    sqlite3* db = nullptr;
    // No SQLITE_OPEN_CREATE, so a file removed since the check above is not made here either. With
    // NOMUTEX SQLite does not guard the connection: a handle must be used by one thread at a time.
    // The close after a failure is needed because SQLite usually hands out a connection even then.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        gatheredLogVfs()) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busyMs());
    sqlite3_extended_result_codes(db, 1);
    std::string ignored;
    keepInMemory(db, &ignored);
    // But no mapping: a ship reads the source after each of its commits,
    // and a mapping is made again whenever the file grew, each time faulting
    // the whole file in where the process locks its memory (mlockall).
    execText(db, "PRAGMA mmap_size=0", &ignored);
    Handle& h = mHandles[instance];
    h.db = db;
    return &h;
}

// The handle owns the statement; callers reset it and clear its bindings, but never finalize it.
// When 256 are held all are finalized, so a statement taken earlier from the same handle must not
// be used after another call here. shipBatch can go on reading the source while it prepares on the
// peer because those are two handles.
sqlite3_stmt* LogShipper::stmt(Handle& h, const std::string& sql, std::string* why) {
    auto it = h.stmts.find(sql);
    if (it != h.stmts.end())
        return it->second;
    if (h.stmts.size() >= kStmtsMax) {
        for (auto& s : h.stmts)
            sqlite3_finalize(s.second);
        h.stmts.clear();
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(h.db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
        *why = sqlite3_errmsg(h.db);
        sqlite3_finalize(st);
        return nullptr;
    }
    h.stmts[sql] = st;
    return st;
}

// Empty when the instance has no origin table yet or it cannot be read. The reset ends the read,
// which would otherwise keep the connection's snapshot open.
std::string LogShipper::originOf(Handle& h) {
    std::string why, id;
    if (sqlite3_stmt* st = stmt(h, "SELECT ID FROM VORM_REPL_ORIGIN_", &why)) {
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
            id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_reset(st);
    }
    return id;
}

// ok tells a peer that never took anything from this source (true, position 0) from one whose
// position could not be read (false, also 0). Taking the second for the first would apply the log
// again from its start.
int64_t LogShipper::positionOf(Handle& peer, const std::string& key, bool* ok) {
    std::string why;
    int64_t pos = 0;
    *ok = false;
    sqlite3_stmt* st = stmt(peer, "SELECT POS FROM VORM_REPL_POS_ WHERE SOURCE = ?", &why);
    if (st == nullptr)
        return 0;
    sqlite3_bind_text(st, 1, key.data(), (int)key.size(), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        pos = sqlite3_column_int64(st, 0);
    *ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return pos;
}

// Returns how many before-images found a row of their own on the peer and puts those rows' ids in
// ids; -1 when the lookup itself fails. Fewer than all is a conflict, told in why. w.before must
// not be empty, since its first row gives the number of columns.
long LogShipper::rowsAsBefore(Handle& p, const LoggedWrite& w, std::vector<int64_t>* ids,
                              std::string* why) {
    std::string& text = p.rowQueries[w.table];
    const size_t cols = w.before.front().size();
    sqlite3_stmt* st = text.empty() ? nullptr : stmt(p, text, why);
    // The query is kept for each table and made again when its number of parameters no longer fits
    // the image. For columns A and B it ends in "A" IS ?1 AND "B" IS ?2; with = in place of IS, a
    // row with a NULL in it would never be found.
    if (st == nullptr || (size_t)sqlite3_bind_parameter_count(st) != cols) {
        // The peer's columns, in its table's order (the source's: both hosts
        // made the table alike), each compared with IS (NULL matches NULL).
        text.clear();
        std::string cond;
        sqlite3_stmt* info = nullptr;
        const std::string q = quotedName(w.table);
        if (sqlite3_prepare_v2(p.db, ("PRAGMA table_info(" + q + ")").c_str(), -1, &info,
                               nullptr) == SQLITE_OK) {
            int n = 0;
            while (sqlite3_step(info) == SQLITE_ROW) {
                const unsigned char* name = sqlite3_column_text(info, 1);
                cond += (n == 0 ? "" : " AND ") +
                        quotedName(name != nullptr ? reinterpret_cast<const char*>(name) : "") +
                        " IS ?" + std::to_string(n + 1);
                ++n;
            }
            if ((size_t)n == cols)
                text = "SELECT rowid FROM " + q + " WHERE " + cond;
        }
        sqlite3_finalize(info);
        if (text.empty()) {
            *why = "conflict: table " + w.table + " has not the columns of the rows it changed";
            return -1;
        }
        st = stmt(p, text, why);
        if (st == nullptr)
            return -1;
    }
    // Rows alike in every column (a table without a key) are as many there:
    // each image takes a row of its own.
    std::unordered_map<std::string, std::pair<std::vector<int64_t>, size_t>> alike;
    long matched = 0;
    for (const std::vector<Value>& row : w.before) {
        if (row.size() != cols) {
            *why = "conflict: rows of different widths";
            return -1;
        }
        // The encoded values tell rows apart exactly: the kind byte keeps the integer 1 and the
        // text "1" different, and the lengths keep neighbouring texts from running together.
        std::string key;
        for (const Value& v : row)
            putValue(key, v);
        auto it = alike.find(key);
        if (it == alike.end()) {
            it = alike.emplace(key, std::make_pair(std::vector<int64_t>(), (size_t)0)).first;
            for (size_t i = 0; i < cols; ++i)
                bindValue(st, (int)i + 1, row[i]);
            int rc;
            while ((rc = sqlite3_step(st)) == SQLITE_ROW)
                it->second.first.push_back(sqlite3_column_int64(st, 0));
            if (rc != SQLITE_DONE)
                *why = sqlite3_errmsg(p.db);
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
            if (rc != SQLITE_DONE)
                return -1;
        }
        // The count beside the ids is how many of them are taken. Three equal images against peer
        // rows 5 and 9 take 5, then 9, and the third finds none: matched is 2 of 3.
        if (it->second.second < it->second.first.size()) {
            ids->push_back(it->second.first[it->second.second++]);
            ++matched;
        }
    }
    if (matched < (long)w.before.size())
        *why = "conflict: a row it changed on the source is not as it was there (changed "
               "there since)";
    return matched;
}

// Rows the statement returns are stepped over, since only reaching its end completes it. The error
// text is fetched before the reset, and the bindings are cleared so that the kept statement starts
// its next write with none.
bool LogShipper::runWrite(Handle& p, const LoggedWrite& w, std::string* why) {
    sqlite3_stmt* st = stmt(p, w.write.sql, why);
    if (st == nullptr)
        return false;
    for (size_t k = 0; k < w.write.binds.size(); ++k)
        bindValue(st, (int)k + 1, w.write.binds[k]);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        *why = sqlite3_errmsg(p.db);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE;
}

// ids must not be empty, for an empty list lets every row through; shipBatch comes here only with
// at least one match. With ids 4 and 7, a statement that matches rows 4, 7 and 12 changes the
// first two, and RAISE(IGNORE) passes over 12 without an error.
bool LogShipper::runOnRows(Handle& p, const LoggedWrite& w, const std::vector<int64_t>& ids,
                           std::string* why) {
    // The write goes through the peer's rows of its before-image alone, as
    // a server's replication applies each changed row by itself: rows of
    // the peer's own that the statement also matches, or rows it changed
    // since, stay as they are. Temporary triggers of this connection skip
    // every other row while the list is filled; an empty list lets every
    // row through (writes without images).
    const std::string q = quotedName(w.table);
    // Made at each call with IF NOT EXISTS: a rollback of the batch that first made the table and
    // triggers takes them away again, and each table of the peer needs its own pair of triggers.
    std::string sql = "CREATE TEMP TABLE IF NOT EXISTS vorm_repl_rows_ (id INTEGER PRIMARY KEY);";
    for (const char* op : {"UPDATE", "DELETE"})
        sql += std::string("CREATE TEMP TRIGGER IF NOT EXISTS ") +
               quotedName(std::string("vorm_repl_rows_") + op + "_" + w.table) + " BEFORE " + op +
               " ON main." + q +
               " WHEN EXISTS (SELECT 1 FROM temp.vorm_repl_rows_) AND old.rowid NOT IN (SELECT "
               "id FROM temp.vorm_repl_rows_) BEGIN SELECT RAISE(IGNORE); END;";
    if (!execText(p.db, sql.c_str(), why))
        return false;
    sqlite3_stmt* add = stmt(p, "INSERT OR IGNORE INTO temp.vorm_repl_rows_ (id) VALUES (?)", why);
    if (add == nullptr)
        return false;
    for (int64_t id : ids) {
        sqlite3_bind_int64(add, 1, id);
        const int rc = sqlite3_step(add);
        sqlite3_reset(add);
        if (rc != SQLITE_DONE) {
            *why = sqlite3_errmsg(p.db);
            return false;
        }
    }
    const bool good = runWrite(p, w, why);
    // The list is emptied after a failed write too. Rows left in it would restrict the next plain
    // write on the same table to them, so failing to empty it counts as a failure of this write.
    std::string ignored;
    if (!execText(p.db, "DELETE FROM temp.vorm_repl_rows_;", good ? why : &ignored))
        return false;
    return good;
}

// Peers come from the log's rows, so one whose entries were all trimmed is not in the list.
std::vector<std::string> LogShipper::peersOf(const std::string& source) {
    std::vector<std::string> out;
    Handle* s = handle(source);
    std::string why;
    sqlite3_stmt* st = s != nullptr && hasTable(s->db, "VORM_REPL_LOG_")
                           ? stmt(*s, "SELECT DISTINCT PEER FROM VORM_REPL_LOG_", &why)
                           : nullptr;
    if (st == nullptr)
        return out;
    while (sqlite3_step(st) == SQLITE_ROW)
        if (sqlite3_column_text(st, 0) != nullptr)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_reset(st);
    return out;
}

// Goes from the cheapest check to the dearest: the newest entry in the source's log, the position
// remembered here, the peer's marks, its stored position, and only then batches under its write
// lock. A peer that is owed nothing is therefore not reported as marked, even when it is down.
ShipOutcome LogShipper::ship(const std::string& source, const std::string& peer,
                             const ShipOptions& opt) {
    ShipOutcome o;
    const std::string peerPath = mDir + "/" + peer + ".db";
    Handle* s = handle(source);
    if (s == nullptr)
        return o; // no source, no log
    // Anything for the peer at all? Most ships find the log empty.
    std::string why;
    sqlite3_stmt* last = stmt(*s, "SELECT MAX(SEQ) FROM VORM_REPL_LOG_ WHERE PEER = ?", &why);
    if (last == nullptr)
        return o;
    sqlite3_bind_text(last, 1, peer.data(), (int)peer.size(), SQLITE_TRANSIENT);
    // MAX gives a row even for an empty log, holding NULL, so the column's type is what tells
    // whether there is an entry.
    const bool any =
        sqlite3_step(last) == SQLITE_ROW && sqlite3_column_type(last, 0) != SQLITE_NULL;
    const int64_t newest = any ? sqlite3_column_int64(last, 0) : 0;
    sqlite3_reset(last);
    sqlite3_clear_bindings(last);
    if (!any)
        return o;
    Handle* p = handle(peer);
    if (p == nullptr) {
        o.state = ShipOutcome::Failed;
        o.why = "no database " + peerPath;
        return o;
    }
    const std::string srcId = originOf(*s), peerId = originOf(*p);
    const std::string key = source + "/" + srcId;
    // The key holds both files' IDs, so a source or peer made anew starts from 0. The reference is
    // used to the end of the ship and is moved on by shipBatch.
    int64_t& known = mKnown[key + ">" + peer + "/" + peerId];
    auto seen = [&] { noteApplied(mDir, source, srcId, peer, peerId, known); };
    if (known >= newest) {
        seen();
        return o;
    }
    auto marked = [&] { return markedPeer(peerPath, opt.ignoreDown); };
    if (marked()) {
        o.state = ShipOutcome::Marked;
        return o;
    }
    {
        // Another shipper may have applied them: read the position first,
        // so that a pass with nothing to do never takes the peer's lock
        // from its writers (or from the committing process's own ship).
        bool found = false;
        const int64_t at = hasTable(p->db, "VORM_REPL_POS_") ? positionOf(*p, key, &found) : 0;
        if (found && at >= newest) {
            known = at;
            seen();
            return o;
        }
    }
    size_t batches = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            // The peer's own writers get their turn between batches.
            usleep(1000);
            if (marked()) {
                o.state = ShipOutcome::Marked;
                break;
            }
        }
        bool more = false;
        const ShipOutcome b = shipBatch(*s, *p, peer, key, &known, opt, &more);
        // Entries of earlier batches stay counted, as they are committed; a mark, a busy lock or a
        // failure ends the ship but takes nothing back.
        if (b.state == ShipOutcome::Marked) {
            o.state = b.state;
            break;
        }
        o.entries += b.entries;
        o.younger = b.younger;
        if (b.state != ShipOutcome::Shipped) {
            o.state = b.state;
            o.why = b.why;
            break;
        }
        if (!more)
            break;
        // maxBatches 0 means no limit. With 1, a ship whose first batch left more in the log stops
        // here and says so in left.
        if (opt.maxBatches != 0 && ++batches >= opt.maxBatches) {
            o.left = true;
            break;
        }
    }
    // Also after a batch that failed: the positions committed before it hold and may be trimmed at
    // the source.
    seen();
    return o;
}

// One transaction on the peer: lock, marks, position, the entries' writes, the new position, marks
// again, commit. Since the writes and the position that passes them commit together, a ship killed
// halfway leaves neither, and a repeat does not apply an entry twice.
ShipOutcome LogShipper::shipBatch(Handle& s, Handle& p, const std::string& peer,
                                  const std::string& key, int64_t* known, const ShipOptions& opt,
                                  bool* more) {
    ShipOutcome o;
    std::string why;
    const std::string peerPath = mDir + "/" + peer + ".db";
    if (opt.at)
        opt.at("locking");
    // A timeout of 0 makes a held lock fail at once as Busy. The usual wait is put back right
    // after BEGIN, whether or not it succeeded, as the connection is kept for later ships.
    if (opt.noWait)
        sqlite3_busy_timeout(p.db, 0);
    const bool begun = execText(p.db, "BEGIN IMMEDIATE;", &o.why);
    if (opt.noWait)
        sqlite3_busy_timeout(p.db, busyMs());
    if (!begun) {
        // Extended result codes are switched on for these handles; the mask brings them back to
        // the primary code, so SQLITE_BUSY_SNAPSHOT (517) compares as SQLITE_BUSY (5).
        const int rc = sqlite3_errcode(p.db) & 0xff;
        o.state =
            rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? ShipOutcome::Busy : ShipOutcome::Failed;
        return o;
    }
    // entries goes back to 0 because the rollback undid what the batch had applied. The autocommit
    // check leaves out the ROLLBACK when SQLite has already ended the transaction itself.
    auto fail = [&](const std::string& w) {
        std::string ignored;
        if (!sqlite3_get_autocommit(p.db))
            execText(p.db, "ROLLBACK;", &ignored);
        o.state = ShipOutcome::Failed;
        o.why = w;
        o.entries = 0;
        return o;
    };
    // Marked while this ship waited for the lock: it takes nothing. A mark
    // is set under the lock when it can be (placeMark), so one set before
    // the commit below is seen there.
    auto markedNow = [&] {
        if (!markedPeer(peerPath, opt.ignoreDown))
            return false;
        fail("");
        o.state = ShipOutcome::Marked;
        return true;
    };
    if (markedNow())
        return o;
    if (!execText(p.db, kPosSchema, &why))
        return fail(why);
    bool posOk = false;
    // Read again although ship has looked: before the lock was held another shipper could have
    // moved it, and entries would be applied twice.
    const int64_t pos = positionOf(p, key, &posOk);
    if (!posOk)
        return fail(sqlite3_errmsg(p.db));
    *known = std::max(*known, pos);
    // With a lag of 3000 ms at time 10000 the cutoff is 7000: an entry of 7000 goes, one of 7001
    // waits. Reading stops at the first that is too young, since taking later ones would break the
    // log's order and the position would pass over it.
    const int64_t cutoff = nowMs() - replLagMs(mDir);
    sqlite3_stmt* rd = stmt(
        s, "SELECT SEQ, AT_MS, BODY FROM VORM_REPL_LOG_ WHERE PEER = ? AND SEQ > ? ORDER BY SEQ",
        &why);
    if (rd == nullptr)
        return fail(why);
    sqlite3_bind_text(rd, 1, peer.data(), (int)peer.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(rd, 2, pos);
    int64_t upTo = pos;
    size_t batch = 0;
    int rc;
    std::vector<LoggedWrite> writes;
    while ((rc = sqlite3_step(rd)) == SQLITE_ROW) {
        // Tested before an entry is taken, so an entry is never split between batches. Three
        // entries of 600 writes each make a batch of two (1200), and more is set for the third.
        if (batch >= kBatchWrites) {
            *more = true;
            break;
        }
        if (sqlite3_column_int64(rd, 1) > cutoff) {
            o.younger = true;
            break;
        }
        const int64_t seq = sqlite3_column_int64(rd, 0);
        writes.clear();
        if (!decodeLogBody(sqlite3_column_blob(rd, 2), (size_t)sqlite3_column_bytes(rd, 2),
                           &writes)) {
            // Nothing to apply of it: passed over, told, never retried.
            if (opt.skipped)
                opt.skipped("", "entry " + std::to_string(seq), "unreadable; dropped");
        }
        for (const LoggedWrite& w : writes) {
            bool good = true;
            // Writes without images, inserts among them, have no rows to compare and run as they
            // are.
            if (w.before.empty()) {
                good = runWrite(p, w, &why);
            } else {
                std::vector<int64_t> ids;
                const long matched = rowsAsBefore(p, w, &ids, &why);
                // No row is as it was, or the lookup failed: the write is told and left out, and
                // the rest of the entry goes on. If SQLite ended the transaction meanwhile, going
                // on would commit each following write by itself, so the batch fails instead.
                if (matched <= 0) {
                    if (sqlite3_get_autocommit(p.db)) {
                        sqlite3_reset(rd);
                        return fail("the peer's transaction ended: " + why);
                    }
                    if (opt.skipped)
                        opt.skipped(w.tag, w.write.sql, why);
                    continue;
                }
                if (matched < (long)w.before.size()) {
                    // Some of its rows changed there since: those are left
                    // out, the others take the write.
                    if (opt.skipped)
                        opt.skipped(w.tag, w.write.sql,
                                    "conflict on " +
                                        std::to_string((long)w.before.size() - matched) +
                                        " of its " + std::to_string(w.before.size()) +
                                        " rows (changed there since; the others applied)");
                    good = runOnRows(p, w, ids, &why);
                } else {
                    // Every row as it was: the statement as it is, unless it
                    // also changed rows of the peer's own.
                    good =
                        execText(p.db, "SAVEPOINT vorm_repl_write_;", &why) && runWrite(p, w, &why);
                    // A different count means the statement reached other rows than the images
                    // name. With two images and a third row of the peer's that also matches, it
                    // changes 3, is undone to the savepoint, and runs again on the two rows alone.
                    if (good && sqlite3_changes(p.db) != matched)
                        good = execText(p.db, "ROLLBACK TO vorm_repl_write_;", &why) &&
                               runOnRows(p, w, ids, &why);
                    std::string ignored;
                    // ROLLBACK TO undoes the changes but leaves the savepoint open, so the release
                    // is needed on both ways; without a transaction there is no savepoint left to
                    // release.
                    if (!sqlite3_get_autocommit(p.db))
                        execText(p.db, "RELEASE vorm_repl_write_;", good ? &why : &ignored);
                }
            }
            if (sqlite3_get_autocommit(p.db)) {
                // The peer's database ended the transaction itself: none of
                // it holds, and it is all tried again later.
                sqlite3_reset(rd);
                return fail("the peer's transaction ended: " + why);
            }
            // A write the peer refuses is told and passed, and the position still moves beyond its
            // entry; otherwise one refused statement would hold back everything logged after it.
            if (!good && opt.skipped)
                opt.skipped(w.tag, w.write.sql, why);
        }
        // An entry with no writes counts as one, so a long run of them also ends the batch and
        // lets the peer's lock go.
        batch += std::max<size_t>(1, writes.size());
        upTo = seq;
        ++o.entries;
    }
    sqlite3_reset(rd);
    sqlite3_clear_bindings(rd);
    // SQLITE_ROW is what the two breaks leave and SQLITE_DONE is the log's end. Anything else is a
    // read error on the source, and then nothing of the batch is kept.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return fail(sqlite3_errmsg(s.db));
    // Nothing was taken, so the rollback just gives the lock back, without a commit; a position
    // table made a moment ago goes with it.
    if (o.entries == 0) {
        std::string ignored;
        execText(p.db, "ROLLBACK;", &ignored);
        return o;
    }
    if (opt.at)
        opt.at("applied");
    sqlite3_stmt* put =
        stmt(p, "INSERT OR REPLACE INTO VORM_REPL_POS_ (SOURCE, POS) VALUES (?, ?)", &why);
    if (put == nullptr)
        return fail(why);
    sqlite3_bind_text(put, 1, key.data(), (int)key.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(put, 2, upTo);
    rc = sqlite3_step(put);
    sqlite3_reset(put);
    sqlite3_clear_bindings(put);
    if (rc != SQLITE_DONE)
        return fail(sqlite3_errmsg(p.db));
    if (markedNow())
        return o;
    // The known position moves only after this succeeded: it is what trimming goes by, and entries
    // deleted at the source before the peer holds them would be lost.
    if (!execText(p.db, "COMMIT;", &why))
        return fail(why);
    *known = upTo;
    if (opt.at)
        opt.at("shipped");
    return o;
}

// Goes on to the next source after one fails; why keeps the last failure. True means that no
// source failed, not that the logs are empty: entries held back by the lag or by maxBatches still
// give true.
bool LogShipper::shipAllTo(const std::string& peer, const ShipOptions& opt, std::string* why) {
    std::vector<std::string> sources;
    if (DIR* d = opendir(mDir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) {
                n.resize(n.size() - 3);
                if (n != peer)
                    sources.push_back(n);
            }
        }
        // The directory is closed before the first ship, as shipping can make files in it, such as
        // SQLite's logs.
        closedir(d);
    }
    bool all = true;
    for (const std::string& src : sources) {
        Handle* s = handle(src);
        if (s == nullptr || !hasTable(s->db, "VORM_REPL_LOG_"))
            continue;
        const ShipOutcome o = ship(src, peer, opt);
        if (o.state != ShipOutcome::Shipped) {
            all = false;
            *why = src + ": " +
                   (o.why.empty() ? std::string(o.state == ShipOutcome::Marked ? "marked" : "busy")
                                  : o.why);
        }
    }
    return all;
}

// Where the answer cannot be had once the source is open, it leans to true, so that a caller does
// not take a peer for caught up by mistake. The lag is not considered: with the newest entry 12
// and the peer at 9 it is true, even if all three are still too young to go.
bool LogShipper::owes(const std::string& source, const std::string& peer) {
    Handle* s = handle(source);
    if (s == nullptr)
        return false;
    std::string why;
    sqlite3_stmt* last = stmt(*s, "SELECT MAX(SEQ) FROM VORM_REPL_LOG_ WHERE PEER = ?", &why);
    if (last == nullptr)
        return hasTable(s->db, "VORM_REPL_LOG_");
    sqlite3_bind_text(last, 1, peer.data(), (int)peer.size(), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(last);
    const bool any = rc == SQLITE_ROW && sqlite3_column_type(last, 0) != SQLITE_NULL;
    const int64_t newest = any ? sqlite3_column_int64(last, 0) : 0;
    sqlite3_reset(last);
    sqlite3_clear_bindings(last);
    if (rc != SQLITE_ROW)
        return true;
    if (!any)
        return false;
    Handle* p = handle(peer);
    if (p == nullptr)
        return true;
    // A peer without a position has applied nothing.
    bool ok = false;
    const int64_t at = positionOf(*p, source + "/" + originOf(*s), &ok);
    return !ok || at < newest;
}

// Counts entries, not writes, summed over the peers, and takes in those the lag still holds back.
// A peer without a database or a position table counts with its whole log. -1 means that a
// position or a count could not be read.
long LogShipper::pending(const std::string& source) {
    Handle* s = handle(source);
    if (s == nullptr)
        return 0;
    if (!hasTable(s->db, "VORM_REPL_LOG_"))
        return 0;
    const std::string key = source + "/" + originOf(*s);
    long n = 0;
    for (const std::string& peer : peersOf(source)) {
        int64_t pos = 0;
        Handle* p = handle(peer);
        if (p != nullptr && hasTable(p->db, "VORM_REPL_POS_")) {
            bool ok = false;
            pos = positionOf(*p, key, &ok);
            if (!ok)
                return -1;
        }
        std::string why;
        sqlite3_stmt* st =
            stmt(*s, "SELECT COUNT(*) FROM VORM_REPL_LOG_ WHERE PEER = ? AND SEQ > ?", &why);
        if (st == nullptr)
            return -1;
        sqlite3_bind_text(st, 1, peer.data(), (int)peer.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, pos);
        if (sqlite3_step(st) == SQLITE_ROW)
            n += (long)sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
    return n;
}

// Returns the number of entries deleted, 0 when the source has no log, and -1 with the reason. The
// log names peers without ".db", so the ending is cut first. Later entries still get higher SEQ
// numbers than the deleted ones, so the peer's stored position stays usable.
long dropLogFor(const std::string& sourcePath, const std::string& peerPath, std::string* why) {
    std::string peer = nameOf(peerPath);
    if (peer.size() > 3 && peer.compare(peer.size() - 3, 3, ".db") == 0)
        peer.resize(peer.size() - 3);
    sqlite3* db = openToWrite(sourcePath, why);
    if (db == nullptr)
        return -1;
    long n = -1;
    sqlite3_stmt* st = nullptr;
    if (!hasTable(db, "VORM_REPL_LOG_")) {
        n = 0;
    } else if (sqlite3_prepare_v2(db, "DELETE FROM VORM_REPL_LOG_ WHERE PEER = ?", -1, &st,
                                  nullptr) == SQLITE_OK &&
               sqlite3_bind_text(st, 1, peer.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
               sqlite3_step(st) == SQLITE_DONE) {
        n = sqlite3_changes(db);
    } else {
        *why = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// A negative ms removes the file, which brings the environment's value back into force; a file
// that was not there is no failure.
bool setReplLagMs(const std::string& dir, int ms) {
    const std::string path = dir + "/esql.lag";
    if (ms < 0) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return false;
        return bumpChanges(dir);
    }
    // The result is not looked at: a directory that exists is the usual case, and one that cannot
    // be made shows when the file is opened.
    mkdir(dir.c_str(), 0700);
    // Whole or not at all for a reader: written aside, then renamed.
    const std::string tmp = path + "." + std::to_string(getpid());
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool good = std::fprintf(f, "%d\n", ms) > 0;
    // fclose stands first so that the file is closed in any case, and its result counts because
    // buffered bytes may fail to be written only then. The aside file is removed after a failure.
    if (std::fclose(f) != 0 || !good || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return bumpChanges(dir);
}

namespace {

// How long a mark waits for the instance's write lock: a writer's
// transaction ends within it; one held longer (a test's, a stuck process)
// does not hold the mark up.
const int kMarkLockMs = 200;

void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A message longer than 1023 bytes is cut, as a skipped statement's text can be of any length.
void report(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "dbfile: %s\n", buf);
}

// The mark is the file's existence, its content is not used. Both ways can be repeated: setting
// one that is there opens it, clearing one that is gone counts as done.
bool setFile(const std::string& mark, bool on) {
    if (!on)
        return unlink(mark.c_str()) == 0 || errno == ENOENT;
    const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace

// Holding the instance's write lock while the mark is placed puts it in order with a running ship:
// the ship has either committed before, or gets the lock later and sees the mark. Without the lock
// after 200 ms the mark is set all the same. Clearing needs no lock, since a ship that still sees
// the old mark merely takes nothing.
bool placeMark(const std::string& path, const char* suffix, bool on) {
    const std::string mark = besideOf(path, suffix);
    sqlite3* db = nullptr;
    bool locked = false;
    if (on && exists(path) &&
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK) {
        sqlite3_busy_timeout(db, kMarkLockMs);
        std::string ignored;
        locked = execText(db, "BEGIN IMMEDIATE;", &ignored);
    }
    const bool good = setFile(mark, on);
    // Nothing was written under the lock; it is given back only after the mark is in place.
    if (locked) {
        std::string ignored;
        execText(db, "ROLLBACK;", &ignored);
    }
    sqlite3_close(db);
    return good && bumpChanges(dirOf(mark));
}

bool setDown(const std::string& path, bool down) {
    if (down)
        return placeMark(path, ".down", true);
    if (isDown(path)) {
        // What the replications' logs hold for it goes over first (what can
        // go now: the lag keeps the younger entries, which a shipper takes
        // later), so that it comes back as near caught up as it can.
        std::string inst = nameOf(path);
        if (inst.size() > 3 && inst.compare(inst.size() - 3, 3, ".db") == 0)
            inst.resize(inst.size() - 3);
        LogShipper logs(dirOf(path));
        ShipOptions opt;
        // The mark is still set here, and without this each ship would stop at it.
        opt.ignoreDown = true;
        opt.skipped = [&](const std::string& tag, const std::string& sql, const std::string& w) {
            report("%s: replication %s: %s; change skipped: %s", nameOf(path).c_str(), tag.c_str(),
                   w.c_str(), sql.c_str());
        };
        std::string why;
        // A failed catch-up is reported and does not keep the host down; what was not shipped
        // stays in the sources' logs for a later ship.
        if (!logs.shipAllTo(inst, opt, &why))
            report("%s: replication not caught up yet: %s", nameOf(path).c_str(), why.c_str());
    }
    // Reached also when no mark was seen, so clearing twice succeeds. The counter is bumped after
    // the file is gone: a process that looks again because of it must find the new state.
    if (!setFile(downMarkOf(path), false))
        return false;
    return bumpChanges(dirOf(path));
}

} // namespace dbfile
