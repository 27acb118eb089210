#include "DbReplicas.h"

#include "DbBacklog.h"
#include "DbFile.h"
#include "DbReplLog.h"

#include <sqlite3.h>

namespace dbfile {

namespace {

// One write's values on its prepared statement; false with the database's
// text. The statement is left reset and unbound for the next write.
bool run(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& binds, std::string* why) {
    for (size_t i = 0; i < binds.size(); ++i)
        bindValue(st, static_cast<int>(i + 1), binds[i]);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        *why = sqlite3_errmsg(db);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE;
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
    mStmts.emplace_back();
}

sqlite3_stmt* Replicas::prepared(size_t i, const std::string& sql, std::string* why) const {
    std::unordered_map<std::string, sqlite3_stmt*>& kept = mStmts[i];
    auto it = kept.find(sql);
    if (it != kept.end())
        return it->second;
    // Texts that differ by their values would grow it for good.
    if (kept.size() >= 256) {
        for (auto& e : kept)
            sqlite3_finalize(e.second);
        kept.clear();
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(mDbs[i], sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        *why = sqlite3_errmsg(mDbs[i]);
        sqlite3_finalize(st);
        return nullptr;
    }
    if (st == nullptr) {
        *why = "empty statement";
        return nullptr;
    }
    kept.emplace(sql, st);
    return st;
}

sqlite3* Replicas::handle(const std::string& path) const {
    for (size_t i = 0; i < mPaths.size(); ++i)
        if (mPaths[i] == path)
            return mDbs[i];
    return nullptr;
}

void Replicas::clear() {
    for (auto& kept : mStmts)
        for (auto& e : kept)
            sqlite3_finalize(e.second);
    mStmts.clear();
    for (sqlite3* db : mDbs)
        sqlite3_close_v2(db);
    mDbs.clear();
    mPaths.clear();
}

namespace {

FileOutcome noFile(const std::string& path) {
    FileOutcome o;
    o.path = path;
    o.state = FileOutcome::NoFile;
    o.why = "no database";
    return o;
}

} // namespace

size_t Replicas::indexOf(const std::string& path) const {
    size_t at = 0;
    while (at < mPaths.size() && mPaths[at] != path)
        ++at;
    return at;
}

FileOutcome Replicas::writesIn(size_t at, const std::vector<Write>& writes, OnFailure mode,
                               bool noWait, const SkipFn& skipped, bool begin) const {
    FileOutcome o;
    o.path = mPaths[at];
    sqlite3* db = mDbs[at];
    bool begun;
    if (!begin) {
        begun = true;
    } else if (noWait) {
        // The handle's own timeout is kept for every other statement.
        int64_t kept = -1;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            kept = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        if (kept < 0) {
            o.state = FileOutcome::NotBegun;
            o.why = "busy timeout unknown";
            return o;
        }
        sqlite3_busy_timeout(db, 0);
        begun = execText(db, "BEGIN IMMEDIATE;", &o.why);
        sqlite3_busy_timeout(db, static_cast<int>(kept));
    } else {
        begun = execText(db, "BEGIN IMMEDIATE;", &o.why);
    }
    if (!begun) {
        o.state = FileOutcome::NotBegun;
        return o;
    }
    for (size_t i = 0; i < writes.size(); ++i) {
        std::string why;
        sqlite3_stmt* st = prepared(at, writes[i].sql, &why);
        const bool atPrepare = st == nullptr;
        if (st != nullptr && run(db, st, writes[i].binds, &why))
            continue;
        if (mode == Undo) {
            std::string ignored;
            execText(db, "ROLLBACK;", &ignored);
            o.state = FileOutcome::Undone;
            o.why = why;
            o.atPrepare = atPrepare;
            return o;
        }
        if (noWait && sqlite3_get_autocommit(db) != 0) {
            // The database ended the transaction itself (a conflict clause
            // that rolls back): the rest would be committed one by one now,
            // before the caller's own commit. None of it: the caller replays
            // the change after its commit instead.
            o.state = FileOutcome::Undone;
            o.why = why;
            o.atPrepare = atPrepare;
            o.skipped = 0;
            return o;
        }
        ++o.skipped;
        if (skipped)
            skipped(o.path, i, why);
    }
    o.state = FileOutcome::Applied;
    return o;
}

FileOutcome Replicas::finish(size_t at, bool commit) const {
    FileOutcome o;
    o.path = mPaths[at];
    sqlite3* db = mDbs[at];
    std::string ignored;
    if (!commit) {
        execText(db, "ROLLBACK;", &ignored);
        o.state = FileOutcome::Undone;
        o.why = "rolled back";
        return o;
    }
    if (!execText(db, "COMMIT;", &o.why)) {
        execText(db, "ROLLBACK;", &ignored);
        o.state = FileOutcome::Lost;
        return o;
    }
    o.state = FileOutcome::Applied;
    return o;
}

FileOutcome Replicas::applyTo(const std::string& path, const std::vector<Write>& writes,
                              OnFailure mode, const SkipFn& skipped) const {
    const size_t at = indexOf(path);
    if (at == mPaths.size() || mDbs[at] == nullptr)
        return noFile(path);
    FileOutcome o;
    o.path = path;
    // Looked at again under the file's lock: when it came up meanwhile, it
    // is caught up and takes the change itself.
    if (isDown(path) && keepWhileDown(path, writes, &o.why) != Kept::Up) {
        o.state = FileOutcome::Down;
        return o;
    }
    o.why = refusal(path);
    if (!o.why.empty()) {
        o.state = FileOutcome::Refused;
        return o;
    }
    if (writes.empty()) {
        o.state = FileOutcome::Applied;
        return o;
    }
    o = writesIn(at, writes, mode, false, skipped);
    if (o.state != FileOutcome::Applied)
        return o;
    const size_t skippedWrites = o.skipped;
    o = finish(at, true);
    o.skipped = skippedWrites;
    return o;
}

FileOutcome Replicas::beginChange(const std::string& path, const std::vector<Write>& writes,
                                  bool noWait, const SkipFn& skipped) const {
    const size_t at = indexOf(path);
    if (at == mPaths.size() || mDbs[at] == nullptr)
        return noFile(path);
    return writesIn(at, writes, Skip, noWait, skipped);
}

FileOutcome Replicas::moreChange(const std::string& path, const std::vector<Write>& writes,
                                 const SkipFn& skipped) const {
    const size_t at = indexOf(path);
    if (at == mPaths.size() || mDbs[at] == nullptr)
        return noFile(path);
    return writesIn(at, writes, Skip, true, skipped, false);
}

FileOutcome Replicas::endChange(const std::string& path, bool commit) const {
    const size_t at = indexOf(path);
    if (at == mPaths.size() || mDbs[at] == nullptr)
        return noFile(path);
    return finish(at, commit);
}

std::vector<FileOutcome> Replicas::applyAll(const std::vector<Write>& writes, OnFailure mode,
                                            const SkipFn& skipped) const {
    std::vector<FileOutcome> out;
    for (const std::string& p : mPaths)
        out.push_back(applyTo(p, writes, mode, skipped));
    return out;
}

} // namespace dbfile

namespace dbfile {

namespace {

// Statements a file of a batch keeps prepared; past it they are all
// finalized (a peer's table names should not grow it without bound).
const size_t kStmtsMax = 64;

} // namespace

Batch::~Batch() {
    for (auto& e : mOpen) {
        File& f = e.second;
        if (f.begun) {
            std::string ignored;
            execText(f.db, "ROLLBACK;", &ignored);
        }
        finish(f);
    }
}

void Batch::finish(File& f) {
    for (auto& s : f.stmts)
        sqlite3_finalize(s.second);
    f.stmts.clear();
}

Batch::File& Batch::file(const std::string& path) {
    File& f = mOpen[path];
    if (!f.seen) {
        f.seen = true;
        f.db = mFiles.handle(path);
        f.down = f.db != nullptr && isDown(path);
        f.refused = f.db != nullptr ? refusal(path) : std::string();
    }
    return f;
}

sqlite3_stmt* Batch::prepared(File& f, const std::string& sql, std::string* why) {
    auto it = f.stmts.find(sql);
    if (it != f.stmts.end())
        return it->second;
    if (f.stmts.size() >= kStmtsMax)
        finish(f);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(f.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        *why = sqlite3_errmsg(f.db);
        sqlite3_finalize(st);
        return nullptr;
    }
    f.stmts[sql] = st;
    return st;
}

bool Batch::step(File& f, const std::string& sql, const std::vector<Value>& binds, std::string* why,
                 bool* atPrepare) {
    sqlite3_stmt* st = prepared(f, sql, why);
    *atPrepare = st == nullptr;
    return st != nullptr && run(f.db, st, binds, why);
}

bool Batch::begin(File& f, std::string* why) {
    if (f.begun)
        return true;
    if (!f.notBegun.empty()) {
        *why = f.notBegun;
        return false;
    }
    bool atPrepare = false;
    if (!step(f, "BEGIN IMMEDIATE", {}, why, &atPrepare)) {
        // Not again in this batch: each try may wait for the lock.
        f.notBegun = *why;
        return false;
    }
    f.begun = true;
    return true;
}

void Batch::lostIfEnded(const std::string& path, File& f, const std::string& why) {
    if (!f.begun || sqlite3_get_autocommit(f.db) == 0)
        return;
    for (size_t c : f.taken)
        mLost.push_back(Lost{path, c, "rolled back: " + why});
    f.taken.clear();
    f.begun = false;
}

FileOutcome Batch::applyTo(const std::string& path, const std::vector<Write>& writes,
                           size_t change) {
    FileOutcome o;
    o.path = path;
    File& f = file(path);
    if (f.db == nullptr) {
        o.state = FileOutcome::NoFile;
        o.why = "no database";
        return o;
    }
    if (f.down) {
        // Never kept after the backlog was applied: once the mark is gone
        // the batch sees the file up and writes it.
        if (keepWhileDown(path, writes, &o.why) != Kept::Up) {
            o.state = FileOutcome::Down;
            return o;
        }
        f.down = false;
    }
    if (!f.refused.empty()) {
        o.state = FileOutcome::Refused;
        o.why = f.refused;
        return o;
    }
    if (writes.empty()) {
        o.state = FileOutcome::Applied;
        return o;
    }
    if (!begin(f, &o.why)) {
        o.state = FileOutcome::NotBegun;
        return o;
    }
    bool atPrepare = false;
    if (!step(f, "SAVEPOINT change", {}, &o.why, &atPrepare)) {
        lostIfEnded(path, f, o.why);
        o.state = FileOutcome::NotBegun;
        return o;
    }
    for (const Write& w : writes) {
        if (step(f, w.sql, w.binds, &o.why, &o.atPrepare))
            continue;
        std::string ignored;
        step(f, "ROLLBACK TO change", {}, &ignored, &atPrepare);
        step(f, "RELEASE change", {}, &ignored, &atPrepare);
        lostIfEnded(path, f, o.why);
        o.state = FileOutcome::Undone;
        return o;
    }
    if (!step(f, "RELEASE change", {}, &o.why, &atPrepare)) {
        lostIfEnded(path, f, o.why);
        o.state = FileOutcome::Undone;
        return o;
    }
    f.taken.push_back(change);
    o.state = FileOutcome::Applied;
    return o;
}

bool Batch::exec(const std::string& path, const std::string& sql, std::string* why) {
    File& f = file(path);
    if (f.db == nullptr) {
        *why = "no database";
        return false;
    }
    if (f.down && isDown(path)) {
        *why = "host down";
        return false;
    }
    f.down = false;
    if (!f.refused.empty()) {
        *why = f.refused;
        return false;
    }
    if (!begin(f, why))
        return false;
    bool atPrepare = false;
    std::string ignored;
    if (!step(f, "SAVEPOINT own", {}, why, &atPrepare)) {
        lostIfEnded(path, f, *why);
        return false;
    }
    if (step(f, sql, {}, why, &atPrepare) && step(f, "RELEASE own", {}, why, &atPrepare))
        return true;
    step(f, "ROLLBACK TO own", {}, &ignored, &atPrepare);
    step(f, "RELEASE own", {}, &ignored, &atPrepare);
    lostIfEnded(path, f, *why);
    return false;
}

std::vector<Batch::Lost> Batch::commit() {
    for (auto& e : mOpen) {
        File& f = e.second;
        if (f.begun) {
            std::string why;
            bool atPrepare = false;
            if (!step(f, "COMMIT", {}, &why, &atPrepare)) {
                std::string ignored;
                execText(f.db, "ROLLBACK;", &ignored);
                for (size_t c : f.taken)
                    mLost.push_back(Lost{e.first, c, "not committed: " + why});
            }
        }
        f.begun = false;
        f.seen = false;
        f.notBegun.clear();
        f.taken.clear();
    }
    std::vector<Lost> lost;
    lost.swap(mLost);
    return lost;
}

} // namespace dbfile
