// A client's transaction on one instance of the embedded-SQL stand-in, as
// the DBRM stand-in writes the database host in use: many changes, each in
// a savepoint of its own, committed at once, and the changes of replicated
// tables written into the instance's replication log (DbReplLog.h) in the
// same transaction. It is a replicated commit of the instance like any
// other: its peers take it exactly once, in the instance's commit order
// with every other commit there, whoever ships and whatever a peer's lock
// or marks do meanwhile.
//
// The host's marks are read under the instance's write lock, when the
// transaction begins and again right before it commits (a mark is set under
// that lock when it can be: placeMark): a host marked down, full or failing
// by then takes nothing of it.
#ifndef VORM_DBWRITER_H
#define VORM_DBWRITER_H

#include "DbReplLog.h"
#include "DbReplicas.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace dbfile {

// A change of one table.
struct TableChange {
    using Rename = std::function<std::vector<Write>(const std::vector<Write>& writes,
                                                    const std::string& table)>;
    std::string table; // as the statements name it
    std::vector<Write> writes;
    // Gives the writes for the table under another name (a replication
    // item whose table has another name on the peer); null: the same texts.
    const Rename* renamed = nullptr;
};

class LoggedBatch {
  public:
    // db: a handle on "<dir>/<instance>.db" (path), the caller's;
    // itemsQuery: where the catalogue's query is kept prepared on db from one
    // batch to the next (the caller finalizes it), or null.
    LoggedBatch(sqlite3* db, std::string path, ReplPeers& peers,
                sqlite3_stmt** itemsQuery = nullptr);
    ~LoggedBatch(); // rolls back what commit() did not commit
    LoggedBatch(const LoggedBatch&) = delete;
    LoggedBatch& operator=(const LoggedBatch&) = delete;

    struct Outcome {
        enum State {
            Taken,    // in the open transaction, until commit()
            Down,     // the host is marked down: nothing taken
            Refused,  // the host is marked full or failing: nothing taken (why)
            NotBegun, // the write lock was not had (why)
            Undone    // a write failed: none of the change taken (why, atPrepare)
        } state = Taken;
        std::string why;
        bool atPrepare = false;
    };
    // Change number `change` (the caller's), in a savepoint; c lives until
    // commit() has returned. The first one
    // begins the transaction. When the database ends the transaction itself
    // (a conflict clause that rolls back), the changes taken before are lost
    // (commit() tells them) and the next change begins a new one.
    Outcome apply(const TableChange& c, size_t change);
    // A statement of the batch's own (no change, not logged) in a savepoint:
    // a failure undoes only it. False with why.
    bool exec(const std::string& sql, std::string* why);

    // A change taken and then lost.
    struct Lost {
        size_t change;
        std::string why;
        bool down; // the host was marked down before the commit
    };
    // Writes each taken change into the log for its replications' peers,
    // reads the marks again and commits; the changes lost since they were
    // taken (all of them when the marks, the log or the commit failed).
    std::vector<Lost> commit();
    // The peers this batch's commits wrote log entries for.
    const std::vector<std::string>& peersLogged() const { return mPeersLogged; }
    // The last try to begin the transaction found the instance's write lock
    // held past the handle's busy wait (another writer's): nothing was
    // taken, and the same changes may be tried again later.
    bool lockHeld() const { return mLockHeld; }

  private:
    struct Taken {
        size_t change;
        const TableChange* c;
        std::vector<RowImages> before; // a write's rows as they were, by write
    };
    Outcome begin();
    bool step(const std::string& sql, const std::vector<Value>& binds, std::string* why,
              bool* atPrepare);
    sqlite3_stmt* prepared(const std::string& sql, std::string* why);
    // After a failed statement: the database ended the transaction itself.
    void lostIfEnded(const std::string& why);
    void loseAll(const std::string& why, bool down);
    // The log's entries of the taken changes, one a peer; false with why.
    bool logTaken(std::string* why);

    sqlite3* const mDb;
    const std::string mPath, mDir, mInstance;
    ReplPeers& mPeers;
    bool mBegun = false;
    bool mLockHeld = false;
    int mLastRc = 0; // of the last statement step() ran
    std::vector<Taken> mTaken;
    std::vector<Lost> mLost;
    std::map<std::string, sqlite3_stmt*> mStmts;
    sqlite3_stmt* mOwnItemsQuery = nullptr;
    sqlite3_stmt** mItemsQuery;
    std::vector<std::string> mPeersLogged;
};

} // namespace dbfile

#endif
