// The DBRM role's mirror: it applies the shadow requests it receives
// ("DB_rqExecSql") to the rows of one database instance, a SQLite file of
// the embedded-SQL stand-in. CREATE SHADOW records a table's column layout;
// INSERT, UPDATE and DELETE SHADOW change the row that the table, the
// request's VCID and its row id name (the columns VCID and mRowId).
//
// The platform's DBRM writes to the database that is up, and the database
// replicates: while the instance opened is marked down ("<instance>.down"
// beside its file), rows go to its replication peer instead; a change on a
// table whose replication is started is replayed on the peer when that one
// is up, as the embedded-SQL stand-in replays its own statements. The peer
// is the other instance of the directory that knows the same replication.
//
// Names from the wire are used only when they are plain identifiers and are
// quoted; every value is bound, never spliced into the statement text.
#ifndef VORM_IPCPEERDBRM_H
#define VORM_IPCPEERDBRM_H

#include "ComType.h"

#include <map>
#include <string>
#include <vector>

struct sqlite3;

class IpcPeerDbrm {
  public:
    IpcPeerDbrm() = default;
    ~IpcPeerDbrm();
    IpcPeerDbrm(const IpcPeerDbrm&) = delete;
    IpcPeerDbrm& operator=(const IpcPeerDbrm&) = delete;

    // The database file of the active instance; false with the reason.
    bool open(const std::string& dbPath, std::string* why);
    // One request body; false when it was dropped. *what tells what was done
    // or why not, as plain text.
    bool apply(const xc8* body, xui32 len, std::string* what);

  private:
    struct Col {
        std::string name;
        xi32 type;
        xi32 size;
        xi32 offset;
        xi32 key;
    };
    struct Layout {
        xi32 rowSize;
        std::vector<Col> cols;
    };
    // A replication of the instance that has the table as an item: its
    // name, whether it is started, and the table's name on the peer.
    struct Repl {
        std::string name;
        bool started = false;
        std::string remoteTable;
    };
    bool exec(sqlite3* db, const std::string& sql, const Layout* l, const xc8* row, xui32 rowLen,
              xui32 vcId, xui32 rowId, int mode, std::string* why);
    bool change(sqlite3* db, xi32 cmd, const std::string& tbl, const Layout& l, const xc8* data,
                xui32 dataLen, xui32 vcId, xui32 rowId, std::string* why);
    sqlite3* handle(const std::string& instance);
    bool isDown(const std::string& instance) const;
    bool replOf(const std::string& instance, const std::string& tbl, Repl* r);
    std::string peerOf(const std::string& instance, const std::string& repl);

    sqlite3* mDb = nullptr;
    std::string mDir;      // the instance directory; empty: no failover, no replication
    std::string mInstance; // the instance opened
    std::map<std::string, sqlite3*> mOthers; // handles on the other instances, by name
    std::map<std::string, Layout> mLayouts;  // by table name
};

// The mirror the peer's DBRM role applies requests to; none: requests are
// only recorded.
void ipcPeerDbrmSet(IpcPeerDbrm* m);
IpcPeerDbrm* ipcPeerDbrm();

#endif
