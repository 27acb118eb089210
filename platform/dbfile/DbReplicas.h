// What the stand-ins replicate and where it goes. A change is a list of
// writes (statement text and bound values). An instance's replication
// catalogue (SYS_REPLICATIONS_ and SYS_REPL_ITEMS_, as the embedded-SQL
// stand-in keeps it) says where a committed change of a table goes: to each
// started replication whose items include the table, and there to the other
// instance of the directory that knows the replication, under the name the
// item gives the table. The embedded-SQL stand-in's commits and the DBRM
// stand-in's both look it up here, and write the change into their
// instance's replication log (DbReplLog.h), which alone carries it to the
// peer.
#ifndef VORM_DBREPLICAS_H
#define VORM_DBREPLICAS_H

#include <cstdint>
#include <map>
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

// A name an instance file may have ("<name>.db"): letters, digits, ".",
// "_" and "-", 64 at most, not starting with a dot.
bool validInstanceName(const std::string& name);

// One item of a replication that names a table.
struct ReplItem {
    std::string replication;
    std::string remoteTable; // the table's name on the peer
};
// The items of a table (its name upper-cased, as the catalogue keeps it).
// *query is kept prepared on db from one call to the next (the caller
// finalizes it). False when the catalogue cannot be read: no answer, to be
// asked again (an instance without a catalogue has no items: true, none).
bool replItemsOf(sqlite3* db, sqlite3_stmt** query, const std::string& table,
                 std::vector<ReplItem>* out);
// The replication is started on the instance.
bool replicationStarted(sqlite3* db, const std::string& replication);

// Handles on the instances of directories, to find which one is a
// replication's peer. One thread at a time; a forked child makes its own.
class ReplPeers {
  public:
    ReplPeers() = default;
    ~ReplPeers();
    ReplPeers(const ReplPeers&) = delete;
    ReplPeers& operator=(const ReplPeers&) = delete;

    // The other instance of dir that knows the replication ("" none), the
    // first by name; one found is kept until clear().
    std::string peerOf(const std::string& dir, const std::string& self,
                       const std::string& replication);
    // Closes every handle.
    void clear();

  private:
    sqlite3* handle(const std::string& path);

    std::map<std::string, sqlite3*> mDbs;      // by path
    std::map<std::string, std::string> mFound; // "dir/self>replication": peer
};

} // namespace dbfile

#endif
