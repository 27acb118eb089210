// A change applied to every replica of a database: the one place the
// stand-ins emulate the database's replication. The embedded-SQL stand-in
// replays a replication's committed statements on its peer with it; the
// DBRM stand-in applies each shadow request to its mirror and the mirror's
// replicas with it.
//
// A change is a list of writes (statement text and bound values), taken by
// each file in one transaction of its own, or by a batch: many changes in
// one transaction a file. A file whose host is marked down (DbFile.h) takes
// none of it while the mark is there (its outcome is Down); the change is
// kept for it instead, in order, in its backlog beside it (DbBacklog.h).
// Clearing the mark with setDown catches the file up first: the backlog is
// applied, in one transaction with a savepoint a change (a write that fails
// is left out and reported on standard error), and removed, and only then
// is the mark removed. So a host that comes back serves caught up, as a
// replication's peer is caught up from the sender's log when it returns. A
// mark removed by other means (rm) is not caught up. A file whose host is
// marked full or failing refuses the change (Refused) and keeps nothing for
// it: it comes back without it, as a real host would.
#ifndef VORM_DBREPLICAS_H
#define VORM_DBREPLICAS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace dbfile {

struct Value {
    enum Kind { Null, Int, Real, Text, Blob } kind = Null;
    int64_t i = 0;
    double d = 0;
    std::string s; // Text and Blob
};
void bindValue(sqlite3_stmt* st, int idx, const Value& v);

struct Write {
    std::string sql;
    std::vector<Value> binds;
};

// What one change did to one file.
struct FileOutcome {
    enum State {
        Applied,  // committed (Skip: perhaps without some writes, counted in skipped)
        Down,     // its host is marked down: nothing done, kept in its backlog
        NoFile,   // no such file among the replicas
        NotBegun, // its transaction could not begin (why)
        Undone,   // a write failed and the file took none (Undo; why)
        Lost,     // the commit failed and was rolled back (why)
        Refused   // its host is marked full or failing: nothing done (why)
    } state = NoFile;
    std::string path;
    std::string why;
    bool atPrepare = false; // Undone: the failed write's text did not compile
    size_t skipped = 0;
    bool ok() const { return state == Applied; }
};

class Replicas {
  public:
    // What a file does with a write that fails: leave it out and take the
    // others, or take none of the change.
    enum OnFailure { Skip, Undo };
    // Told of each write a file left out (Skip), with the database's text.
    using SkipFn =
        std::function<void(const std::string& path, size_t write, const std::string& why)>;

    Replicas() = default;
    ~Replicas();
    Replicas(const Replicas&) = delete;
    Replicas& operator=(const Replicas&) = delete;

    // A file the replicas hold from now on (its handle is theirs to close),
    // in the order added. A path held already keeps its first handle.
    void add(const std::string& path, sqlite3* db);
    // The handle of a held file, or null.
    sqlite3* handle(const std::string& path) const;
    const std::vector<std::string>& paths() const { return mPaths; }
    // Closes every file.
    void clear();

    // The change on one held file.
    FileOutcome applyTo(const std::string& path, const std::vector<Write>& writes, OnFailure mode,
                        const SkipFn& skipped = SkipFn()) const;
    // The change on one held file in two halves, for a caller that commits
    // its own transaction between them. The first runs the writes (Skip) in
    // a transaction it leaves open: Applied then means open, to be ended by
    // the second. noWait: NotBegun at once when another writer holds the
    // file, rather than after the busy timeout. Neither looks at the down
    // mark: the caller looked, as applyTo does.
    FileOutcome beginChange(const std::string& path, const std::vector<Write>& writes, bool noWait,
                            const SkipFn& skipped = SkipFn()) const;
    // More writes (Skip) in the transaction beginChange left open: Applied,
    // or Undone when the database ended that transaction itself (none of
    // the change is left there then).
    FileOutcome moreChange(const std::string& path, const std::vector<Write>& writes,
                           const SkipFn& skipped = SkipFn()) const;
    // Commits (Applied, or Lost and rolled back) or rolls back (Undone) the
    // transaction beginChange left open.
    FileOutcome endChange(const std::string& path, bool commit) const;
    // The change on every held file, in the order added.
    std::vector<FileOutcome> applyAll(const std::vector<Write>& writes, OnFailure mode,
                                      const SkipFn& skipped = SkipFn()) const;

  private:
    size_t indexOf(const std::string& path) const;
    // begin: false when the transaction is open already (moreChange).
    FileOutcome writesIn(size_t i, const std::vector<Write>& writes, OnFailure mode, bool noWait,
                         const SkipFn& skipped, bool begin = true) const;
    FileOutcome finish(size_t i, bool commit) const;
    // A write's statement on file i, kept prepared by its text: replayed
    // changes share a few texts (their values are bound).
    sqlite3_stmt* prepared(size_t i, const std::string& sql, std::string* why) const;

    std::vector<std::string> mPaths;
    std::vector<sqlite3*> mDbs;
    mutable std::vector<std::unordered_map<std::string, sqlite3_stmt*>> mStmts; // by file
};

// Many changes in one transaction a file, each change in a savepoint of its
// own: one that fails leaves the others, and each file commits once for all
// of them. What a file took is final only once commit() committed it; a
// file whose transaction is lost (its commit failed, or the database rolled
// it back on an error) keeps none of the changes it had taken in it. A
// file's down mark is read once, at its first change: a file up then is
// written for the rest of the batch. One down then is looked at again, under
// its lock, at each change kept for it; once it is up (caught up), the
// batch takes that change and every later one itself. A file whose
// transaction cannot begin takes none of the batch's changes.
class Batch {
  public:
    explicit Batch(const Replicas& files) : mFiles(files) {}
    ~Batch(); // rolls back what commit() did not commit
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Change number `change` (the caller's) on one held file: Applied (until
    // commit), Down, NoFile, NotBegun or Undone.
    FileOutcome applyTo(const std::string& path, const std::vector<Write>& writes, size_t change);
    // A statement of the batch's own on one file, no change: a failure undoes
    // only it. False with why (the file down or not begun included).
    bool exec(const std::string& path, const std::string& sql, std::string* why);

    // A change a file took in the batch and then lost.
    struct Lost {
        std::string path;
        size_t change;
        std::string why;
    };
    // Commits every file; the changes lost since they were taken. The batch
    // may take more changes after it, in new transactions.
    std::vector<Lost> commit();

  private:
    struct File {
        sqlite3* db = nullptr;
        bool seen = false; // down mark read, handle looked up
        bool down = false;
        std::string refused; // marked full or failing: the database's text
        bool begun = false;
        std::string notBegun;      // why its transaction could not begin
        std::vector<size_t> taken; // changes taken in the open transaction
        std::map<std::string, sqlite3_stmt*> stmts;
    };
    File& file(const std::string& path);
    bool begin(File& f, std::string* why);
    sqlite3_stmt* prepared(File& f, const std::string& sql, std::string* why);
    bool step(File& f, const std::string& sql, const std::vector<Value>& binds, std::string* why,
              bool* atPrepare);
    // After a failed statement: the database ended the transaction itself,
    // and every change taken in it is lost.
    void lostIfEnded(const std::string& path, File& f, const std::string& why);
    void finish(File& f);

    const Replicas& mFiles;
    std::map<std::string, File> mOpen; // by path
    std::vector<Lost> mLost;
};

} // namespace dbfile

#endif
