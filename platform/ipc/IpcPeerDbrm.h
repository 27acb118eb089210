// The DBRM role's mirror: it applies the shadow requests it receives
// ("DB_rqExecSql") to the rows of one database instance, a SQLite file of
// the embedded-SQL stand-in. CREATE SHADOW records a table's column layout;
// INSERT, UPDATE and DELETE SHADOW change the row that the table, the
// request's VCID and its row id name (the columns VCID and mRowId): a
// location insert becomes a row of SLD_SIPMSG_LDINFO_TBL with the shadow
// row's columns.
//
// Names from the wire are used only when they are plain identifiers and are
// quoted; every value is bound, never spliced into the statement text.
//
// Replicas stand for the database's own replication: every request is
// applied to each of them as well (dbfile::Replicas). A file whose host is
// marked down (the embedded-SQL stand-in's "<instance>.down" beside
// "<instance>.db") takes no row changes while the mark is there: they are
// kept in its backlog and applied when dbfile::setDown clears the mark (the
// request still counts as not taken by that file).
//
// Requests come in batches (what one round of reading the links brought,
// or what fell due after a lag): one transaction a file for the batch, a
// savepoint a request, so a request that fails leaves the others; a request
// is applied only once every file committed it. Each table the mirror
// writes gets an index of the mirror's own on (VCID, mRowId), which its
// statements look rows up by (the system's tables have no index on them).
#ifndef VORM_IPCPEERDBRM_H
#define VORM_IPCPEERDBRM_H

#include "ComType.h"
#include "DbReplicas.h"

#include <map>
#include <string>
#include <vector>

class IpcPeerDbrm {
  public:
    IpcPeerDbrm() = default;
    ~IpcPeerDbrm();
    IpcPeerDbrm(const IpcPeerDbrm&) = delete;
    IpcPeerDbrm& operator=(const IpcPeerDbrm&) = delete;

    // The database file of the active instance; false with the reason.
    bool open(const std::string& dbPath, std::string* why);
    // Another database file that receives every request too.
    bool addReplica(const std::string& dbPath, std::string* why);
    // What one request did to each file: the active instance first, then
    // the replicas in the order they were added.
    struct FileOutcome {
        std::string db; // the file's name, without its directory
        bool ok;
        std::string what; // what was done there or why not, as plain text
    };
    struct Outcome {
        std::vector<FileOutcome> files;
        xui32 taken = 0; // files that took the request
        bool all() const { return !files.empty() && taken == files.size(); }
    };
    // One request in a batch of its own.
    Outcome applyAll(const xc8* body, xui32 len);
    // Requests in arrival order, in one batch; their outcomes in that order.
    std::vector<Outcome> applyBatch(const std::vector<std::string>& bodies);
    // One request body; true only when every file took it (a write that
    // failed on a replica is not applied). *what tells what was done or why
    // not, file by file, as plain text.
    bool apply(const xc8* body, xui32 len, std::string* what);
    // A request body that deletes a row (DELETE SHADOW), read from its head
    // alone: no layout is needed to tell it.
    static bool sIsDelete(const xc8* body, xui32 len);
    // The mirror's own index on a table's row keys (benchmarks make the
    // same files).
    static std::string indexText(const std::string& table);

  private:
    struct Col {
        std::string name;
        xi32 type;
        xi32 size;
        xi32 offset;
        xi32 key;
        bool rowKey; // VCID or mRowId, which name the row
    };
    struct Layout {
        xi32 rowSize;
        std::vector<Col> cols;
        // The statement texts of the table's requests (update: none when
        // every column is a key).
        std::string insertSql, updateSql, deleteSql;
    };
    // A request read: a layout recorded (create), the writes of a row
    // change, or why it is refused (every file alike).
    struct Request {
        bool ok = false;
        bool create = false;
        std::string table;
        std::string what; // what it does, or why not
        std::vector<dbfile::Write> writes;
    };
    Request read(const xc8* body, xui32 len);

    dbfile::Replicas mFiles;                // the active instance first, then the replicas
    std::map<std::string, Layout> mLayouts; // by table name
};

// The mirror the peer's DBRM role applies requests to; none: requests are
// only recorded.
void ipcPeerDbrmSet(IpcPeerDbrm* m);
IpcPeerDbrm* ipcPeerDbrm();

#endif
