#include "DbFile.h"

#include "ULog.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dbfile {

namespace {

const int kBusyMs = 2000;

// SQLite's allocation statistics take one process-wide mutex on every
// allocation, which the runtime's threads (the client's, the peer's replay,
// the checkpoints) then queue on; nothing in the process reads them. Set
// at load, before the library's first use (after it the call fails and
// changes nothing).
[[maybe_unused]] const bool gNoMemStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

const char* const kChangesFile = "/esql.changes";

// The counter's word mapped, the file made and sized when missing and
// allowed; null when it cannot be. Two processes that make it at once both
// size it to one word, which changes nothing for the second.
uint64_t* mapChanges(const std::string& dir, bool forWriting) {
    const std::string path = dir + kChangesFile;
    bool writable = true;
    int fd = uLogCreateOpen(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && !forWriting) {
        writable = false;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool sized = fstat(fd, &st) == 0 && (st.st_size >= (off_t)sizeof(uint64_t) ||
                                         (writable && ftruncate(fd, sizeof(uint64_t)) == 0));
    void* p = sized ? mmap(nullptr, sizeof(uint64_t), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                           MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
}

} // namespace

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

Changes::Changes(const std::string& dir) : mWord(mapChanges(dir, false)) {}

Changes::~Changes() {
    if (mWord != nullptr)
        munmap(mWord, sizeof(uint64_t));
}

uint64_t Changes::value() const {
    return mWord != nullptr ? __atomic_load_n(mWord, __ATOMIC_ACQUIRE) : 0;
}

bool bumpChanges(const std::string& dir) {
    uint64_t* w = mapChanges(dir, true);
    if (w == nullptr)
        return false;
    __atomic_fetch_add(w, 1, __ATOMIC_SEQ_CST);
    munmap(w, sizeof(uint64_t));
    return true;
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string besideOf(const std::string& path, const char* suffix) {
    const size_t dot = path.rfind(".db");
    return (dot != std::string::npos && dot + 3 == path.size() ? path.substr(0, dot) : path) +
           suffix;
}

std::string downMarkOf(const std::string& path) {
    return besideOf(path, ".down");
}

bool isDown(const std::string& path) {
    return access(downMarkOf(path).c_str(), F_OK) == 0;
}

// setDown and the marks: DbReplLog.cpp, beside the shipping that catches a
// host up.

bool execText(sqlite3* db, const char* sql, std::string* why) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK)
        return true;
    *why = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return false;
}

sqlite3* openToWrite(const std::string& path, std::string* why) {
    // An in-memory database has no file to make.
    const int made = path == ":memory:" ? -1 : uLogCreateOpen(path.c_str(), O_RDWR | O_CLOEXEC);
    if (made >= 0)
        ::close(made);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        gatheredLogVfs()) != SQLITE_OK) {
        *why = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyMs);
    std::string slow;
    if (!keepInMemory(db, &slow))
        fprintf(stderr, "%s: read from the file, not kept in memory: %s\n", path.c_str(),
                slow.c_str());
    return db;
}

bool keepInMemory(sqlite3* db, std::string* why) {
    // The mapping is address space over the system's page cache, which
    // every process shares: SQLite caps it at its build's limit. The page
    // cache holds a write transaction's pages, a step's worth with room to
    // spare; a larger one costs a fresh page of memory (a fault each) for
    // every page a connection's first minutes of writing touch.
    return execText(db, "PRAGMA mmap_size=1099511627776", why) &&
           execText(db, "PRAGMA cache_size=-16384", why) &&
           execText(db, "PRAGMA secure_delete=OFF", why) &&
           execText(db, "PRAGMA wal_autocheckpoint=10000", why) &&
           execText(db, "PRAGMA synchronous=OFF", why);
}

bool plainName(const std::string& name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '_')
            return false;
    return true;
}

namespace {

// Distinct values of a column, found through its index one seek each;
// more than `cap` gives cap + 1.
long distinctUpTo(sqlite3* db, const std::string& table, const std::string& col, long cap) {
    const std::string q = "\"" + table + "\"", c = "\"" + col + "\"";
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* next = nullptr;
    long n = -1;
    if (sqlite3_prepare_v2(db, ("SELECT min(" + c + ") FROM " + q).c_str(), -1, &first, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           ("SELECT min(" + c + ") FROM " + q + " WHERE " + c + " > ?1").c_str(),
                           -1, &next, nullptr) == SQLITE_OK &&
        sqlite3_step(first) == SQLITE_ROW) {
        n = 0;
        sqlite3_value* v = sqlite3_value_dup(sqlite3_column_value(first, 0));
        while (v != nullptr && sqlite3_value_type(v) != SQLITE_NULL && n <= cap) {
            ++n;
            sqlite3_reset(next);
            sqlite3_bind_value(next, 1, v);
            sqlite3_value_free(v);
            v = sqlite3_step(next) == SQLITE_ROW ? sqlite3_value_dup(sqlite3_column_value(next, 0))
                                                 : nullptr;
        }
        sqlite3_value_free(v);
    }
    sqlite3_finalize(first);
    sqlite3_finalize(next);
    return n;
}

} // namespace

bool keepStatistics(sqlite3* db, const std::string& table, std::string* why) {
    if (!plainName(table)) {
        *why = "not a plain table name: " + table;
        return false;
    }
    // A few hundred entries an index: the rows and the depth, not the
    // values' spread.
    if (!execText(db, "PRAGMA analysis_limit=400", why) ||
        !execText(db, ("ANALYZE \"" + table + "\"").c_str(), why))
        return false;
    struct Stat {
        std::string idx, stat;
    };
    std::vector<Stat> stats;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT idx, stat FROM sqlite_stat1 WHERE tbl = ?1 AND idx IS NOT NULL",
                           -1, &st, nullptr) != SQLITE_OK) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
        stats.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(st, 1))});
    sqlite3_finalize(st);
    bool changed = false;
    for (const Stat& s : stats) {
        long long rows = 0, perFirst = 0;
        int used = 0;
        if (sscanf(s.stat.c_str(), "%lld %lld%n", &rows, &perFirst, &used) != 2 || rows <= 0)
            continue;
        std::string first;
        sqlite3_stmt* ii = nullptr;
        if (plainName(s.idx) &&
            sqlite3_prepare_v2(db, ("PRAGMA index_info(\"" + s.idx + "\")").c_str(), -1, &ii,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(ii) == SQLITE_ROW && sqlite3_column_text(ii, 2) != nullptr)
            first = reinterpret_cast<const char*>(sqlite3_column_text(ii, 2));
        sqlite3_finalize(ii);
        // Only a column of few values is worth the seeks: many values the
        // sample sees well enough.
        const long kFew = 64;
        const long k =
            first.empty() || !plainName(first) ? -1 : distinctUpTo(db, table, first, kFew);
        if (k <= 0 || k > kFew)
            continue;
        const long long per = (rows + k - 1) / k;
        if (per <= perFirst)
            continue;
        const std::string stat =
            std::to_string(rows) + " " + std::to_string(per) + s.stat.substr((size_t)used);
        sqlite3_stmt* up = nullptr;
        bool ok =
            sqlite3_prepare_v2(db, "UPDATE sqlite_stat1 SET stat = ?1 WHERE tbl = ?2 AND idx = ?3",
                               -1, &up, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_text(up, 1, stat.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(up, 2, table.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(up, 3, s.idx.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(up) == SQLITE_DONE;
        }
        if (!ok)
            *why = sqlite3_errmsg(db);
        sqlite3_finalize(up);
        if (!ok)
            return false;
        changed = true;
    }
    // The planner reads the statistics it was given only when told to.
    return !changed || execText(db, "ANALYZE sqlite_schema", why);
}

Reader::Reader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(mDb);
        mDb = nullptr;
        return;
    }
    sqlite3_busy_timeout(mDb, kBusyMs);
}

Reader::~Reader() {
    sqlite3_close(mDb);
}

long Reader::rows(const std::string& table) const {
    if (mDb == nullptr || !plainName(table))
        return -1;
    long n = -1;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM \"" + table + "\"";
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

std::vector<std::string> Reader::column(const std::string& table, const std::string& column) const {
    std::vector<std::string> values;
    if (mDb == nullptr || !plainName(table) || !plainName(column))
        return values;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT \"" + column + "\" FROM \"" + table + "\"";
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* v = sqlite3_column_text(st, 0);
            values.push_back(v != nullptr ? reinterpret_cast<const char*>(v) : "");
        }
    sqlite3_finalize(st);
    return values;
}

long Reader::present(const std::string& table, const std::string& column,
                     const std::vector<std::string>& values) const {
    if (mDb == nullptr || !plainName(table) || !plainName(column))
        return -1;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM \"" + table + "\" WHERE \"" + column + "\" = ?1";
    long n = -1;
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        n = 0;
        for (const std::string& v : values) {
            sqlite3_reset(st);
            sqlite3_bind_text(st, 1, v.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) != SQLITE_ROW) {
                n = -1;
                break;
            }
            n += sqlite3_column_int64(st, 0) > 0 ? 1 : 0;
        }
    }
    sqlite3_finalize(st);
    return n;
}

long Reader::rowsWith(const std::string& table, const std::string& column, long long value) const {
    if (mDb == nullptr || !plainName(table) || !plainName(column))
        return -1;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM \"" + table + "\" WHERE \"" + column + "\" = ?1";
    long n = -1;
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, value);
        if (sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
}

} // namespace dbfile
