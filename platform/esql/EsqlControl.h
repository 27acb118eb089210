// Test control of the embedded-SQL runtime stand-in: faults to inject and the
// record of every statement received. Tests and the local run use it; the
// system's libraries never include it.
//
// Host-down and full-disk marks are files in the instance directory
// ("<instance>.down", "<instance>.full"), so that another process (a test
// driving the worker, or `touch` in a shell) can set them as well; the other
// controls act inside this process. Every control, and dbfile::setDown,
// bumps the directory's change counter after the change (platform/dbfile's
// Changes), so what it set is in force for every statement that starts after
// it returned, in every process; a mark or "esql.inject" made by other means
// is seen within 100 ms, or at once after a dbfile::bumpChanges. What a host
// missed while marked waits in its peers' replication logs: set up again
// through the control or dbfile::setDown it has them shipped first, one whose
// mark is removed by other means (rm) takes them from the next shipper's
// pass.
#ifndef VORM_ESQLCONTROL_H
#define VORM_ESQLCONTROL_H

#include <cstdint>
#include <string>
#include <vector>

// The instance directory in use ($VORM_ESQL_DIR or the default).
std::string esqlCtlDir();
// The instance that a host text and port reach, as CONNECT resolves them;
// empty for a host text that cannot name an instance.
std::string esqlCtlInstanceOf(const char* host, uint16_t port);
// Adds an account ("*" as instance: every instance); stored upper-cased.
bool esqlCtlAddAccount(const char* instance, const char* user, const char* password);
// Adds a line "host port instance" to the map file (port 0: any port).
bool esqlCtlAddMapping(const char* host, uint16_t port, const char* instance);

// The instance reached by host/port is down: CONNECT gives 08001, and open
// connections to it lose their link (08S01) at their next statement. Up
// again (dbfile::setDown), it first takes what the logs hold for it.
bool esqlCtlSetHostDown(const char* host, uint16_t port, bool down);
// Every write to the instance fails as on a full disk (HY000), the DBRM
// stand-in's and a replication's included; a replication's changes wait in
// their source's log, and go over once the mark is cleared. Set under the
// instance's write lock when it can be had (dbfile::placeMark).
bool esqlCtlSetDiskFull(const char* host, uint16_t port, bool full);
// The instance takes connections but fails every statement on them (HY000;
// the link stays), as a server that cannot execute anything; also by
// `touch $VORM_ESQL_DIR/<instance>.fail`. The DBRM stand-in writes the other
// host meanwhile; a replication's changes wait in their source's log.
bool esqlCtlSetHostFailing(const char* host, uint16_t port, bool failing);
// The link of the named connection (null: every open one) is lost at its
// next statement: that statement and every later one until DISCONNECT give
// sqlcode -1 and 08S01.
void esqlCtlLoseLink(const char* connName);
// The next statement of the given kind (0: any kind) on the named connection
// (null: any connection) is not executed and ends with the given sqlcode,
// SQLSTATE and text instead. Only a statement that reaches a live
// connection takes it (a CONNECT only a fault of negative sqlcode, which
// refuses it); one on a name without a connection or on a lost link fails
// as ever and leaves the fault waiting. Another process writes such faults into
// "esql.inject" of the instance directory (see the runtime's source head)
// and then bumps the change counter.
void esqlCtlFailNext(const char* connName, int32_t kind, int32_t sqlcode, const char* sqlstate,
                     const char* text);

// A received statement, copied at the end of the call.
struct EsqlHostVarRecord {
    int32_t type = 0;
    int32_t inOut = 0;
    int32_t sizeOf = 0;
    int32_t len = 0;
    int32_t maxLen = 0;
    int32_t isDynAlloc = 0;
    int32_t isUnsigned = 0;
    bool hasValue = false; // a value pointer was given
    bool hasInd = false;   // an indicator pointer was given
    bool isNull = false;   // indicator -1
    std::string value;     // the value as text (a CONNECT password shows "*")
};

struct EsqlStmtRecord {
    int32_t kind = 0;
    bool connGiven = false; // a connection name pointer was given
    std::string conn;
    std::string stmt;
    std::string stmtName;
    std::string curName;
    int32_t sqlinfo = 0;
    int32_t cursorSensitivity = 0;
    bool statusAreasGiven = false; // sqlcaerr, sqlcodeerr and sqlstateerr all set
    std::vector<EsqlHostVarRecord> hostVars;
    int32_t sqlcode = 0;
    std::string sqlstate;
    std::string message;
};

// The statements received since the last clear (at most the newest 100000;
// recording is on unless VORM_ESQL_RECORD is "0").
std::vector<EsqlStmtRecord> esqlCtlRecords();
void esqlCtlClearRecords();
void esqlCtlSetRecording(bool on);
// Whether data changes given as text run on the statement kept for their
// shape (on, the default) or are prepared each time, as written (a
// comparison's baseline).
void esqlCtlSetShapes(bool on);
// Whether a real-time client's round trips run under the normal policy and
// its cursors fetch ahead (on, the default), or every statement runs under
// the client's own policy, each FETCH stepping its row (a comparison's
// baseline).
void esqlCtlSetStatementPolicy(bool on);
// The process sends itself the signal (0: none) right after each commit of
// changes that a replication replays, before the replay: what a kill or a
// stop there leaves.
void esqlCtlSignalAfterCommit(int sig);

// The steps of a replicated commit at which esqlCtlKillAtReplStep kills the
// process (SIGKILL): its log entry written, not committed; committed, not
// shipped; applied in the peer's open transaction; the peer committed, the
// log not yet trimmed. Whichever of the process's threads ships.
enum EsqlReplStep {
    kReplStepNone = 0,
    kReplStepLogged = 1,
    kReplStepCommitted = 2,
    kReplStepApplied = 3,
    kReplStepShipped = 4
};
void esqlCtlKillAtReplStep(int step);
// How far behind its sources a replication's peer stays: entries of a
// source's log younger than ms are not applied yet (0: as soon as
// possible; -1: back to $VORM_ESQL_REPL_LAG_MS). Written into
// "esql.lag" of the instance directory, for every process.
bool esqlCtlSetReplLag(int ms);
// The entries of the log of the instance that host/port reach that their
// peers have not applied yet (-1: cannot be read). A test waits for 0.
long esqlCtlReplPending(const char* host, uint16_t port);

// Closes every connection (rolling back open transactions) and forgets
// pending injected faults and the record.
void esqlCtlReset();

#endif
