/*
 * Gathers many table changes into one SQLite write transaction and commits them together with
 * their replication log entries. apply() and exec() both go through begin(), which opens the
 * transaction when first needed, and run their SQL through step() and its cache of prepared
 * statements. Changes that succeed queue up in mTaken. If the transaction fails or ends early they
 * move to mLost, which commit() hands back. commit() must therefore be called even after a
 * failure, as it is what reports those losses.
 */
#include "DbWriter.h"

#include "DbFile.h"
#include "DbReplLog.h"

#include <sqlite3.h>

#include <cctype>
#include <memory>

namespace dbfile {

namespace {

// Statements a batch keeps prepared; past it they are all finalized.
const size_t kStmtsMax = 64;

// "X.db" gives "X"; a name that is just ".db" stays whole, so cutting the suffix never leaves an
// empty instance name.
std::string instanceOf(const std::string& path) {
    std::string n = nameOf(path);
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0)
        n.resize(n.size() - 3);
    return n;
}

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// mDir and mInstance are computed from mPath, since the parameter has been moved from by then;
// mPath must stay declared before them.
LoggedBatch::LoggedBatch(sqlite3* db, std::string path, ReplPeers& peers, sqlite3_stmt** itemsQuery)
    : mDb(db), mPath(std::move(path)), mDir(dirOf(mPath)), mInstance(instanceOf(mPath)),
      mPeers(peers), mItemsQuery(itemsQuery != nullptr ? itemsQuery : &mOwnItemsQuery) {}

LoggedBatch::~LoggedBatch() {
    if (mBegun) {
        std::string ignored;
        execText(mDb, "ROLLBACK;", &ignored);
    }
    for (auto& e : mStmts)
        sqlite3_finalize(e.second);
    // Still null when the caller supplied its own query slot, and finalizing null does nothing, so
    // the caller's statement is left alone.
    sqlite3_finalize(mOwnItemsQuery);
}

// Caches by exact SQL text. The returned statement stays owned by mStmts and is valid until a new
// text finds the cache full, so use it at once, as step() does.
sqlite3_stmt* LoggedBatch::prepared(const std::string& sql, std::string* why) {
    auto it = mStmts.find(sql);
    if (it != mStmts.end())
        return it->second;
    if (mStmts.size() >= kStmtsMax) {
        for (auto& e : mStmts)
            sqlite3_finalize(e.second);
        mStmts.clear();
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        *why = sqlite3_errmsg(mDb);
        sqlite3_finalize(st);
        return nullptr;
    }
    // SQLite prepares blank or comment-only text without an error but yields no statement, so this
    // case needs its own message.
    if (st == nullptr) {
        *why = "empty statement";
        return nullptr;
    }
    mStmts[sql] = st;
    return st;
}

bool LoggedBatch::step(const std::string& sql, const std::vector<Value>& binds, std::string* why,
                       bool* atPrepare) {
    sqlite3_stmt* st = prepared(sql, why);
    *atPrepare = st == nullptr;
    mLastRc = st == nullptr ? sqlite3_errcode(mDb) : SQLITE_OK;
    if (st == nullptr)
        return false;
    // SQLite numbers parameters from 1, so binds[0] goes to parameter 1.
    for (size_t i = 0; i < binds.size(); ++i)
        bindValue(st, static_cast<int>(i + 1), binds[i]);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    mLastRc = rc;
    if (rc != SQLITE_DONE)
        *why = sqlite3_errmsg(mDb);
    // The statement goes back to the cache, so it must be neither left running nor keep values
    // that a later run with fewer binds would pick up. The error text is read before this.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE;
}

LoggedBatch::Outcome LoggedBatch::begin() {
    Outcome o;
    if (mBegun)
        return o;
    bool atPrepare = false;
    if (!step("BEGIN IMMEDIATE", {}, &o.why, &atPrepare)) {
        // The low byte is the primary result code: the extended code 517 (SQLITE_BUSY_SNAPSHOT)
        // masks to 5, SQLITE_BUSY, and so counts as a held lock too.
        mLockHeld = (mLastRc & 0xff) == SQLITE_BUSY || (mLastRc & 0xff) == SQLITE_LOCKED;
        o.state = Outcome::NotBegun;
        return o;
    }
    mLockHeld = false;
    mBegun = true;
    // Read under the lock: a mark set from here on waits for this
    // transaction's end, or is seen again before the commit.
    if (isDown(mPath) || !(o.why = refusal(mPath)).empty()) {
        o.state = isDown(mPath) ? Outcome::Down : Outcome::Refused;
        std::string ignored;
        execText(mDb, "ROLLBACK;", &ignored);
        mBegun = false;
    }
    return o;
}

// Autocommit is off (0) while a transaction is open, so a nonzero value with mBegun set means
// SQLite rolled everything back, as INSERT OR ROLLBACK does. Clearing mBegun lets the next begin()
// open a new one.
void LoggedBatch::lostIfEnded(const std::string& why) {
    if (!mBegun || sqlite3_get_autocommit(mDb) == 0)
        return;
    for (const Taken& t : mTaken)
        mLost.push_back(Lost{t.change, "rolled back: " + why, false});
    mTaken.clear();
    mBegun = false;
}

void LoggedBatch::loseAll(const std::string& why, bool down) {
    for (const Taken& t : mTaken)
        mLost.push_back(Lost{t.change, why, down});
    mTaken.clear();
    // A failed COMMIT may or may not have ended the transaction, so ROLLBACK is sent only while
    // one is still open.
    if (mBegun && sqlite3_get_autocommit(mDb) == 0) {
        std::string ignored;
        execText(mDb, "ROLLBACK;", &ignored);
    }
    mBegun = false;
}

LoggedBatch::Outcome LoggedBatch::apply(const TableChange& c, size_t change) {
    Outcome o = begin();
    if (o.state != Outcome::Taken)
        return o;
    if (c.writes.empty()) {
        mTaken.push_back(Taken{change, &c, {}});
        return o;
    }
    bool atPrepare = false;
    if (!step("SAVEPOINT change", {}, &o.why, &atPrepare)) {
        lostIfEnded(o.why);
        o.state = Outcome::NotBegun;
        return o;
    }
    // Sized up front so that the pointers to its elements stay valid while the writes run; entry i
    // belongs to write i.
    std::vector<RowImages> before(c.writes.size());
    for (size_t i = 0; i < c.writes.size(); ++i) {
        const Write& w = c.writes[i];
        bool good;
        {
            // The rows it changes as they were, for the peers' conflict check.
            const BeforeImages images(mDb, c.table, &before[i]);
            good = step(w.sql, w.binds, &o.why, &o.atPrepare);
        }
        if (good)
            continue;
        std::string ignored;
        // ROLLBACK TO undoes the writes but leaves the savepoint on the stack, so RELEASE must
        // follow. If the second of three writes fails, the first is undone too, while earlier
        // changes stay taken. Both steps use the local atPrepare and ignored, so that o keeps the
        // failing write's own details.
        step("ROLLBACK TO change", {}, &ignored, &atPrepare);
        step("RELEASE change", {}, &ignored, &atPrepare);
        lostIfEnded(o.why);
        o.state = Outcome::Undone;
        return o;
    }
    if (!step("RELEASE change", {}, &o.why, &atPrepare)) {
        lostIfEnded(o.why);
        o.state = Outcome::Undone;
        return o;
    }
    mTaken.push_back(Taken{change, &c, std::move(before)});
    return o;
}

bool LoggedBatch::exec(const std::string& sql, std::string* why) {
    const Outcome o = begin();
    if (o.state != Outcome::Taken) {
        *why = o.state == Outcome::Down ? "host down" : o.why;
        return false;
    }
    bool atPrepare = false;
    std::string ignored;
    if (!step("SAVEPOINT own", {}, why, &atPrepare)) {
        lostIfEnded(*why);
        return false;
    }
    // A failure of either step falls through to the cleanup below, which writes its errors to
    // ignored so that why still names the first cause.
    if (step(sql, {}, why, &atPrepare) && step("RELEASE own", {}, why, &atPrepare))
        return true;
    step("ROLLBACK TO own", {}, &ignored, &atPrepare);
    step("RELEASE own", {}, &ignored, &atPrepare);
    lostIfEnded(*why);
    return false;
}

// Groups the writes by peer, then appends one entry for each. If change A goes to peers P and Q
// and change B to Q, order is P, Q; P gets A's writes and Q gets A's followed by B's. The list
// items point into mTaken, items and keep, so none of these may be altered in a way that moves
// their elements before encoding.
bool LoggedBatch::logTaken(std::string* why) {
    // Each peer's writes in the order the changes were taken, peers in the
    // order first met; a table's items and a replication's peer asked once.
    std::map<std::string, std::vector<ReplItem>> items;
    std::map<std::string, std::string> peerOf;
    std::vector<std::string> order;
    std::map<std::string, std::vector<LogItem>> toPeer;
    // The texts renamed for a peer live until the entries are written.
    std::vector<std::unique_ptr<std::vector<Write>>> keep;
    for (const Taken& t : mTaken) {
        const std::string table = upper(t.c->table);
        auto it = items.find(table);
        if (it == items.end()) {
            std::vector<ReplItem> got;
            if (!replItemsOf(mDb, mItemsQuery, table, &got)) {
                *why = std::string("replication items of ") + table +
                       " not read: " + sqlite3_errmsg(mDb);
                return false;
            }
            it = items.emplace(table, std::move(got)).first;
        }
        for (const ReplItem& item : it->second) {
            auto p = peerOf.find(item.replication);
            // A replication that is not started is remembered with an empty peer, so its items are
            // skipped without asking the catalogue again.
            if (p == peerOf.end())
                p = peerOf
                        .emplace(item.replication,
                                 replicationStarted(mDb, item.replication)
                                     ? mPeers.peerOf(mDir, mInstance, item.replication)
                                     : std::string())
                        .first;
            if (p->second.empty())
                continue;
            const std::vector<Write>* writes = &t.c->writes;
            if (upper(item.remoteTable) != table && t.c->renamed != nullptr) {
                // Each renamed set sits in its own allocation, so growing keep does not move the
                // texts already pointed to.
                keep.push_back(std::make_unique<std::vector<Write>>(
                    (*t.c->renamed)(t.c->writes, item.remoteTable)));
                writes = keep.back().get();
            }
            if (!toPeer.count(p->second))
                order.push_back(p->second);
            std::vector<LogItem>& list = toPeer[p->second];
            for (size_t i = 0; i < writes->size(); ++i)
                list.push_back({&item.replication, &(*writes)[i].sql, &(*writes)[i].binds,
                                &item.remoteTable, i < t.before.size() ? &t.before[i] : nullptr});
        }
    }
    // Without a peer to send to, the log is not even created and the commit carries just the
    // changes.
    if (order.empty())
        return true;
    if (!ensureLog(mDb, why))
        return false;
    for (const std::string& peer : order) {
        if (!appendLog(mDb, peer, encodeLogBody(toPeer[peer]), why))
            return false;
        // What the peer applied leaves the log in this commit of the
        // instance's own, never in one of a shipper's.
        if (!trimApplied(mDb, mDir, mInstance, peer, why))
            return false;
        bool known = false;
        for (const std::string& p : mPeersLogged)
            known = known || p == peer;
        if (!known)
            mPeersLogged.push_back(peer);
    }
    return true;
}

// Logging comes first, so the marks are read as close to COMMIT as possible. Each failing branch
// goes through loseAll(), which undoes the log entries along with the changes.
std::vector<LoggedBatch::Lost> LoggedBatch::commit() {
    if (mBegun) {
        std::string why;
        if (!logTaken(&why)) {
            loseAll("not logged for the replication: " + why, false);
        } else if (isDown(mPath)) {
            loseAll("host marked down before the commit", true);
        } else if (!(why = refusal(mPath)).empty()) {
            loseAll(why, false);
        } else {
            bool atPrepare = false;
            if (!step("COMMIT", {}, &why, &atPrepare))
                loseAll("not committed: " + why, false);
            mTaken.clear();
            mBegun = false;
        }
    }
    std::vector<Lost> lost;
    // Also picks up losses from transactions that ended earlier, even if none is open now; the
    // swap empties mLost so that each loss is reported once.
    lost.swap(mLost);
    return lost;
}

} // namespace dbfile
