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
// The mirror writes the database host in use, as a database client does,
// and that host's replication carries the rows to the other host: its
// writes to replicated tables go into the host's replication log in the
// same transaction (dbfile::LoggedBatch), so the other host takes them
// exactly once, in the host's commit order with every other commit there
// (the system's own), whatever the other host's lock or marks do meanwhile.
// The host in use follows DBHA's: the first host given (open) while it is
// up and not failing, else the next (addHost); and a later host while its
// log still holds commits for an earlier one (one written while that was
// away), so that no write of the mirror's is overtaken there by an older
// commit. A host marked
// full refuses the writes (a request not applied); every host down or
// failing: none is applied. A thread of the mirror's ships the logs of the
// hosts it writes, beside the other writers' shippers.
//
// Requests come in batches (what one round of reading the links brought,
// or what fell due after a lag): one transaction for the batch, a savepoint
// a request, so a request that fails leaves the others; a request is
// applied once the host's transaction committed it. A batch that finds the
// host's write lock held past the wait (a long transaction of another
// writer's: the file lock is the stand-in's, where a server locks rows) is
// not dropped: it is told held, for the caller to try again. Each table the mirror
// writes gets an index of the mirror's own on (VCID, mRowId) on every host,
// which its statements and their replay on the other host look rows up by.
#ifndef VORM_IPCPEERDBRM_H
#define VORM_IPCPEERDBRM_H

#include "ComType.h"
#include "DbReplicas.h"
#include "DbWriter.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace dbfile {
class LogShipper;
class ShipperThread;
} // namespace dbfile

class IpcPeerDbrm {
  public:
    IpcPeerDbrm();
    ~IpcPeerDbrm();
    IpcPeerDbrm(const IpcPeerDbrm&) = delete;
    IpcPeerDbrm& operator=(const IpcPeerDbrm&) = delete;

    // The database file of the host in use while it is up; false with the
    // reason.
    bool open(const std::string& dbPath, std::string* why);
    // The next host, written while the ones before are down or failing.
    bool addHost(const std::string& dbPath, std::string* why);
    // What one request did to the host that the mirror wrote (one file: the
    // host in use when the request was applied).
    struct FileOutcome {
        std::string db; // the file's name, without its directory
        bool ok;
        std::string what; // what was done there or why not, as plain text
    };
    struct Outcome {
        std::vector<FileOutcome> files;
        xui32 taken = 0; // files that took the request
        // The host's write lock was held past the wait by another writer:
        // nothing of the batch was done, and it is the caller's to try
        // again later, the requests after it behind it.
        bool held = false;
        bool all() const { return !files.empty() && taken == files.size(); }
    };
    // One request in a batch of its own.
    Outcome applyAll(const xc8* body, xui32 len);
    // Requests in arrival order, in one batch; their outcomes in that order.
    // lockWaitMs: how long the host's write lock is waited for (-1: the
    // handle's busy wait).
    std::vector<Outcome> applyBatch(const std::vector<std::string>& bodies, int lockWaitMs = -1);
    // One request body; true only when the host in use took it. *what
    // tells what was done or why not, as plain text.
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
        // The statement texts of the table's requests under a name (update:
        // none when every column is a key).
        struct Texts {
            std::string insertSql, updateSql, deleteSql;
        };
        Texts textsFor(const std::string& table) const;
        Texts texts; // under the table's own name
        // A request's writes with the texts for the table under another name.
        dbfile::TableChange::Rename rename;
    };
    // A request read: a layout recorded (create), the change of a row, or
    // why it is refused.
    struct Request {
        bool ok = false;
        bool create = false;
        std::string table;
        std::string what; // what it does, or why not
        dbfile::TableChange change;
        std::shared_ptr<const Layout> layout; // lives as long as the change
    };
    Request read(const xc8* body, xui32 len);

    struct Host {
        std::string path;
        sqlite3* db = nullptr;
        sqlite3_stmt* itemsQuery = nullptr; // its replication catalogue's, kept
    };
    // The host the next batch is written to; none (npos) when every host is
    // down or failing.
    size_t hostInUse();
    // The mirror's index on the other hosts that are up, when missing
    // (without waiting for their lock: the next batch tries again).
    void indexElsewhere(size_t inUse, const std::set<std::string>& tables);
    dbfile::LogShipper& logsOf(const std::string& dir);

    std::vector<Host> mHosts;                                      // in the order given
    std::map<std::string, std::shared_ptr<const Layout>> mLayouts; // by table name
    dbfile::ReplPeers mPeers;
    std::map<std::string, std::unique_ptr<dbfile::LogShipper>> mLogs; // by directory
    std::unique_ptr<dbfile::ShipperThread> mShipper;                  // once a log is written
};

// The mirror the peer's DBRM role applies requests to; none: requests are
// only recorded.
void ipcPeerDbrmSet(IpcPeerDbrm* m);
IpcPeerDbrm* ipcPeerDbrm();

#endif
