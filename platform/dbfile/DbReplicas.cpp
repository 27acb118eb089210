#include "DbReplicas.h"

#include "DbFile.h"

#include <sqlite3.h>

namespace dbfile {

namespace {

bool execText(sqlite3* db, const char* sql, std::string* why) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK)
        return true;
    *why = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return false;
}

// One write; false with the database's text (atPrepare: the text did not
// compile).
bool run(sqlite3* db, const Write& w, std::string* why, bool* atPrepare) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, w.sql.c_str(), -1, &st, nullptr);
    *atPrepare = rc != SQLITE_OK;
    if (rc == SQLITE_OK) {
        for (size_t i = 0; i < w.binds.size(); ++i)
            bindValue(st, static_cast<int>(i + 1), w.binds[i]);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
    }
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        *why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_OK || rc == SQLITE_DONE;
}

} // namespace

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

Replicas::~Replicas() {
    clear();
}

void Replicas::add(const std::string& path, sqlite3* db) {
    if (handle(path) != nullptr) {
        sqlite3_close_v2(db);
        return;
    }
    mPaths.push_back(path);
    mDbs.push_back(db);
}

sqlite3* Replicas::handle(const std::string& path) const {
    for (size_t i = 0; i < mPaths.size(); ++i)
        if (mPaths[i] == path)
            return mDbs[i];
    return nullptr;
}

void Replicas::clear() {
    for (sqlite3* db : mDbs)
        sqlite3_close_v2(db);
    mDbs.clear();
    mPaths.clear();
}

FileOutcome Replicas::applyTo(const std::string& path, const std::vector<Write>& writes,
                              OnFailure mode, const SkipFn& skipped) const {
    FileOutcome o;
    o.path = path;
    sqlite3* db = handle(path);
    if (db == nullptr) {
        o.state = FileOutcome::NoFile;
        o.why = "no database";
        return o;
    }
    if (isDown(path)) {
        o.state = FileOutcome::Down;
        return o;
    }
    if (writes.empty()) {
        o.state = FileOutcome::Applied;
        return o;
    }
    if (!execText(db, "BEGIN IMMEDIATE;", &o.why)) {
        o.state = FileOutcome::NotBegun;
        return o;
    }
    for (size_t i = 0; i < writes.size(); ++i) {
        std::string why;
        bool atPrepare = false;
        if (run(db, writes[i], &why, &atPrepare))
            continue;
        if (mode == Undo) {
            std::string ignored;
            execText(db, "ROLLBACK;", &ignored);
            o.state = FileOutcome::Undone;
            o.why = why;
            o.atPrepare = atPrepare;
            return o;
        }
        ++o.skipped;
        if (skipped)
            skipped(path, i, why);
    }
    if (!execText(db, "COMMIT;", &o.why)) {
        std::string ignored;
        execText(db, "ROLLBACK;", &ignored);
        o.state = FileOutcome::Lost;
        return o;
    }
    o.state = FileOutcome::Applied;
    return o;
}

std::vector<FileOutcome> Replicas::applyAll(const std::vector<Write>& writes, OnFailure mode,
                                            const SkipFn& skipped) const {
    std::vector<FileOutcome> out;
    for (const std::string& p : mPaths)
        out.push_back(applyTo(p, writes, mode, skipped));
    return out;
}

} // namespace dbfile
