// A change applied to every replica of a database: the one place the
// stand-ins emulate the database's replication. The embedded-SQL stand-in
// replays a replication's committed statements on its peer with it; the
// DBRM stand-in applies each shadow request to its mirror and the mirror's
// replicas with it.
//
// A change is a list of writes (statement text and bound values), taken by
// each file in one transaction of its own. A file whose host is marked down
// (DbFile.h) takes none of it while the mark is there.
#ifndef VORM_DBREPLICAS_H
#define VORM_DBREPLICAS_H

#include <cstdint>
#include <functional>
#include <string>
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
        Down,     // its host is marked down: nothing done
        NoFile,   // no such file among the replicas
        NotBegun, // its transaction could not begin (why)
        Undone,   // a write failed and the file took none (Undo; why)
        Lost      // the commit failed and was rolled back (why)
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
    // The change on every held file, in the order added.
    std::vector<FileOutcome> applyAll(const std::vector<Write>& writes, OnFailure mode,
                                      const SkipFn& skipped = SkipFn()) const;

  private:
    std::vector<std::string> mPaths;
    std::vector<sqlite3*> mDbs;
};

} // namespace dbfile

#endif
