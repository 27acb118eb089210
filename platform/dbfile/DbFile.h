// A database file of the embedded-SQL stand-in: one SQLite file an
// instance, "<dir>/<instance>.db", beside its host-down mark
// "<dir>/<instance>.down", and the directory's change counter. Opened here
// for writing (the DBRM stand-in) and for reading (the harness's counts and
// columns).
//
// What a host missed while it was marked down is in its peers' replication
// logs (DbReplLog.h), which carry it over once it is up again, however the
// mark went; setDown ships what can go before it clears the mark.
#ifndef VORM_DBFILE_H
#define VORM_DBFILE_H

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace dbfile {

// The file's name without its directory ("host1.db").
std::string nameOf(const std::string& path);
// A file beside it: ".db" replaced by the suffix, or the suffix added.
std::string besideOf(const std::string& path, const char* suffix);
// Its host-down mark: ".db" replaced by ".down", or ".down" added.
std::string downMarkOf(const std::string& path);
// The host of the file is marked down.
bool isDown(const std::string& path);
// Sets or clears the mark and bumps the directory's change counter; false
// when it cannot. The mark is set as placeMark sets it (DbReplLog.h);
// clearing it first ships the replications' logs to the host, as far as
// they can go now.
bool setDown(const std::string& path, bool down);

// The change counter of a directory of database files: one 64-bit word in
// "<dir>/esql.changes" that every process maps. Whoever sets or clears a
// mark, or leaves faults in "esql.inject", bumps it once the file is in
// place; the embedded-SQL runtime compares it at every statement (a load
// from shared memory, no system call) and looks at the files again only
// when it moved. So a fault is in force for every statement that starts
// after the call that set it returned, in every process.
class Changes {
  public:
    // Maps the counter of dir, made when missing; unmapped when it cannot
    // be (no directory yet, no access): the caller then looks every time.
    explicit Changes(const std::string& dir);
    ~Changes();
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;

    bool mapped() const { return mWord != nullptr; }
    // 0 while unmapped.
    uint64_t value() const;

  private:
    uint64_t* mWord = nullptr;
};

// Bumps the counter of dir (made when missing); false when it cannot.
bool bumpChanges(const std::string& dir);
// The directory of a file's path ("." for a bare name).
std::string dirOf(const std::string& path);

// Opened for writing, made with the system's file mode when missing (SQLite
// gives its journals the database's mode); waits 2 s for a lock; kept in
// memory (keepInMemory). Null with the reason.
sqlite3* openToWrite(const std::string& path, std::string* why);
// A connection that costs nearer what a database kept in memory would: the
// file mapped (pages read in place, no read() a page), a page cache of
// 16 MB instead of SQLite's 2 MB (it holds what a write transaction reads
// and changes; what the mapping serves needs none), a checkpoint every
// 40 MB of log instead of 4 MB (a page changed by many commits is written to
// the file once), no flush to the disk (a kill of a process loses nothing the
// log holds), and freed cell space not zeroed. False with the database's
// text.
bool keepInMemory(sqlite3* db, std::string* why);
// The name of a VFS over the system's that writes a commit's log frames in
// a few calls instead of two a frame (DbLogWrites.cpp); null when it cannot
// be registered (the system's is then used).
const char* gatheredLogVfs();
// One statement text (no values bound) on an open file; false with the
// database's text.
bool execText(sqlite3* db, const char* sql, std::string* why);

// A table or column name that may go into a statement text quoted.
bool plainName(const std::string& name);

// The planner's statistics of a table, as a server that keeps them while
// its rows change has them: without them SQLite takes an equality on an
// index's first column for a few rows, and reads a whole cluster
// ("WHERE VCID=3") through an index, one table seek a row in the index's
// order, instead of one scan in storage order. A sampled ANALYZE gives the
// rows and the indices' depth in milliseconds; the rows an index's first
// column selects are then counted exactly from its distinct values (the
// sample sees one cluster only). The embedded-SQL runtime keeps them before
// it plans a query; benchmarks that read the files as it does call it too.
// False with the database's text (the statistics then stay as they were).
bool keepStatistics(sqlite3* db, const std::string& table, std::string* why);

// Reads one file, read only, waiting 2 s for a lock. Names must be plain
// (letters, digits, "_"); a file, table or column that cannot be read gives
// -1 or nothing.
class Reader {
  public:
    explicit Reader(const std::string& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool open() const { return mDb != nullptr; }
    // The rows of a table.
    long rows(const std::string& table) const;
    // One column of every row, as text (NULL as "").
    std::vector<std::string> column(const std::string& table, const std::string& column) const;
    // How many of the values are in the column of at least one row.
    long present(const std::string& table, const std::string& column,
                 const std::vector<std::string>& values) const;
    // The rows whose column holds value.
    long rowsWith(const std::string& table, const std::string& column, long long value) const;

  private:
    sqlite3* mDb = nullptr;
};

} // namespace dbfile

#endif
