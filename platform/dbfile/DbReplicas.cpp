/*
 * Works out where a committed change of a table has to go, using the catalogue tables that
 * instances keep in SQLite. replItemsOf gives the replications that include the table,
 * replicationStarted tells whether one is running, and ReplPeers::peerOf searches the directory's
 * other instances for one that lists the same replication. ReplPeers keeps its open handles and
 * the peers it found until clear(), so a repeated look-up needs neither the directory nor a query.
 */
#include "DbReplicas.h"

#include "DbFile.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>

namespace dbfile {

// SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away before the statement is stepped.
// Lengths are passed explicitly, so a zero byte inside a text does not cut it short.
void bindValue(sqlite3_stmt* st, int idx, const Value& v) {
    switch (v.kind) {
    case Value::Null:
        sqlite3_bind_null(st, idx);
        break;
    case Value::Int:
        sqlite3_bind_int64(st, idx, v.i);
        break;
    case Value::Real:
        sqlite3_bind_double(st, idx, v.d);
        break;
    case Value::Text:
        sqlite3_bind_text(st, idx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
    case Value::Blob:
        sqlite3_bind_blob(st, idx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
    }
}

bool validInstanceName(const std::string& n) {
    if (n.empty() || n.size() > 64 || n[0] == '.')
        return false;
    // isalnum is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

bool replItemsOf(sqlite3* db, sqlite3_stmt** query, const std::string& table,
                 std::vector<ReplItem>* out) {
    out->clear();
    if (*query == nullptr &&
        sqlite3_prepare_v3(db,
                           "SELECT REPLICATION_NAME, REMOTE_TABLE_NAME FROM SYS_REPL_ITEMS_"
                           " WHERE LOCAL_TABLE_NAME = ?",
                           -1, SQLITE_PREPARE_PERSISTENT, query, nullptr) != SQLITE_OK) {
        // *query stays null on this path, so the next call prepares again and finds a catalogue
        // made in the meantime.
        sqlite3_finalize(*query);
        *query = nullptr;
        // No catalogue at all is an answer: nothing is replicated there.
        return sqlite3_errcode(db) == SQLITE_ERROR &&
               std::string(sqlite3_errmsg(db)).find("no such table") != std::string::npos;
    }
    sqlite3_stmt* st = *query;
    sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char* r = sqlite3_column_text(st, 0);
        const unsigned char* t = sqlite3_column_text(st, 1);
        if (r != nullptr && t != nullptr)
            out->push_back({reinterpret_cast<const char*>(r), reinterpret_cast<const char*>(t)});
    }
    // Without the reset, the kept statement could go on holding its read open on db after an
    // error.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // After an error in mid-read *out may already hold some rows, so its content counts only when
    // this is true.
    return rc == SQLITE_DONE;
}

// A missing table, a missing row and any IS_STARTED other than 1 all give false, just as a stopped
// replication does.
bool replicationStarted(sqlite3* db, const std::string& replication) {
    sqlite3_stmt* st = nullptr;
    bool started = false;
    if (sqlite3_prepare_v2(db,
                           "SELECT IS_STARTED FROM SYS_REPLICATIONS_ WHERE REPLICATION_NAME = ?",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, replication.data(), static_cast<int>(replication.size()),
                          SQLITE_TRANSIENT);
        started = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == 1;
    }
    sqlite3_finalize(st);
    return started;
}

ReplPeers::~ReplPeers() {
    clear();
}

void ReplPeers::clear() {
    for (auto& e : mDbs)
        sqlite3_close_v2(e.second);
    mDbs.clear();
    mFound.clear();
}

sqlite3* ReplPeers::handle(const std::string& path) {
    auto it = mDbs.find(path);
    if (it != mDbs.end())
        return it->second;
    // Only an instance that is there: a look-up never makes one.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        gatheredLogVfs()) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, so it has to be closed.
        // Nothing is cached then, and the next call tries the path again.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 2000);
    mDbs[path] = db;
    return db;
}

std::string ReplPeers::peerOf(const std::string& dir, const std::string& self,
                              const std::string& replication) {
    const std::string key = dir + "/" + self + ">" + replication;
    auto known = mFound.find(key);
    if (known != mFound.end())
        return known->second;
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // "B.db" gives "B", while "B.db-wal" and a bare ".db" are passed over.
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) {
                n.resize(n.size() - 3);
                if (n != self && validInstanceName(n))
                    names.push_back(n);
            }
        }
        closedir(d);
    }
    // readdir has no fixed order; sorting makes the choice the same on every run when several
    // instances know the replication.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        sqlite3* db = handle(dir + "/" + n + ".db");
        sqlite3_stmt* st = nullptr;
        bool knows = false;
        if (db != nullptr &&
            sqlite3_prepare_v2(db, "SELECT 1 FROM SYS_REPLICATIONS_ WHERE REPLICATION_NAME = ?", -1,
                               &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, replication.data(), static_cast<int>(replication.size()),
                              SQLITE_TRANSIENT);
            knows = sqlite3_step(st) == SQLITE_ROW;
        }
        sqlite3_finalize(st);
        if (knows)
            return mFound[key] = n;
    }
    // A miss is not cached, so an instance that learns of the replication later is found by the
    // next call.
    return "";
}

} // namespace dbfile
