// The IPC peer stand-in: one program that plays IPCSM, a relay channel,
// DBRM or DBHA. It listens on a port (and may connect to one), answers the
// handshake of a requesting entity at once, writes every message it
// receives as one JSON line, and sends -13, -16 or any message on request.
//
// As IPCSM it answers every relay-channel registration (-6) with a -7 that
// echoes the registration's channel and timer id, as the manager does, so
// that each registration's resend timer ends: accepted when the
// registration names the application whose link it came on, refused
// otherwise; whatever state the channel is reported in. Only "withhold on"
// keeps the answers back (a manager that does not answer).
//
// As DBRM it applies the shadow requests ("DB_rqExecSql") it receives to its
// mirror (IpcPeerDbrm.h): what one round of reading the links brought goes
// in as one batch, so a location insert of the system ends here as a row
// of its table. It says per request whether every file took it
// ("applied"), some did ("partial") or none ("dropped"). Those lines, and
// the request's own, come only when asked (logRequests); otherwise a
// "summary" line with the counts now and then. With a lag, each request
// is applied that long after it arrived, in arrival order across every
// link, even when its link has been closed since (DBRM holds what it
// received); what waits when the program ends is lost, as with a DBRM
// killed. A batch that finds the host's write lock held by another writer
// past the busy wait is kept at the head, the requests after it behind it,
// and tried again every 50 ms with a wait of 20 ms, the links served
// between the tries, until the lock is had (a "held" line when the
// requests' lines are asked for).
//
// As DBHA with database hosts to watch (dbHosts, IpcPeerDbha.h) it looks at
// their marks every round and sends the status events a platform's DBHA
// sends when the host in use goes away and when the host it left is back,
// to every process it is linked to; it links itself to the processes named
// in reach, and again a second after a link ends (a process restarted),
// telling one that links while the database is abnormal the status as it
// stands. Each host's change and each event gets a JSON line ("host",
// "db status") whether or not a process hears it.
//
// Commands, one per line on its command input:
//   withhold on|off        IPCSM: stop or resume answering -6
//   answer7 <ch> <tmr> <ok> send a -7 by hand (a late answer)
//   auth ok|refuse|wrongid|noproof
//                          how to answer the next handshakes (noproof: accept
//                          without the answer's proof, as a program that does
//                          not fill it)
//   setlog <text>          send -13 with the text to every link
//   hoststate <host> <st>  send -16 to every link
//   dbstatus <idx> <cur> <old>  send "DB_rsDbmOp" (0x02000BC6), a status
//                          change of database host idx, to every link
//   dbevent <hex body>     send "DB_rsDbmOp" with any body to every link
//   send <id> <hex body>   send any message to every link
//   connect <port> <host.blk.inst> [ip]
//                          link to a process's IPC port as an application
//                          does (DBHA to the processes that started after it)
//   close                  close every link
//   reset                  close every link with a TCP reset
//   log requests on|off    DBRM: a line for every shadow request and its
//                          outcome, or only the summary now and then
//   lag <ms>               DBRM: apply each request ms after its arrival;
//                          "lag 0" applies what waits, in order, then each
//                          request at once again
//   mirror on|off          DBRM: apply the shadow requests, or read and count
//                          them only (a DBRM without its database)
//   drop deletes on|off    DBRM: drop the delete requests without a sign (each
//                          counted dropped, "delete dropped"), its links up,
//                          and apply every other request
//   status                 DBRM: one "status" line with the requests
//                          received, applied, partial, dropped and waiting;
//                          DBHA: one with the hosts' states, the host in use,
//                          the database's status and the processes linked
//   quit
#ifndef VORM_IPCPEER_H
#define VORM_IPCPEER_H

#include "IpcPeerDbha.h"
#include "IpcType.h"

#include <deque>
#include <string>
#include <vector>

// The database blocks' messages: status events from DBHA, requests to it,
// and shadow requests to DBRM.
#define IPC_PEER_DB_RS_DBM_OP 0x02000BC6u
#define IPC_PEER_DB_RQ_DBM_OP 0x01000BC6u
#define IPC_PEER_DB_RQ_EXEC_SQL 0x01000BD6u

struct IpcPeerOpt {
    std::string role = "ipcsm"; // ipcsm, relay, dbrm, dbha
    IpcPhysicalID self;         // own address
    std::string listenHost = "127.0.0.1";
    xui16 listenPort = 0;
    std::string connectHost = "127.0.0.1";
    xui16 connectPort = 0; // when set: connect and send a -2 as an application
    IpcPhysicalID connectDest;
    xui32 outBuffSize = 0; // announced in the -3 answer
    // DBRM: a line for every shadow request and its outcome (the program
    // leaves them off unless asked), and the lag before each is applied.
    bool logRequests = true;
    int lagMs = 0;
    // DBHA: the database files of the hosts to watch, host index 0 first
    // (an empty list watches nothing), and the processes to link to.
    std::vector<std::string> dbHosts;
    struct Reach {
        xui16 port;
        IpcPhysicalID dest;
    };
    std::vector<Reach> reach;
};

class IpcPeer {
  public:
    explicit IpcPeer(const IpcPeerOpt& opt);
    ~IpcPeer();
    bool start();
    // One round: accepts, reads, answers and applies what is due; waits at
    // most waitMs, less when a request falls due sooner. With alsoFd, waits
    // for it too and says whether it is readable.
    bool poll(int waitMs, int alsoFd = -1);
    // One command line; false for quit.
    bool command(const std::string& line);
    // JSON lines written since the last take.
    std::vector<std::string> take();
    int linkCount() const;

    // What the DBRM role did with the shadow requests it received.
    struct DbrmCounts {
        unsigned long long received = 0; // read from its links
        unsigned long long applied = 0;  // taken by every file
        unsigned long long partial = 0;  // taken by some files only
        unsigned long long dropped = 0;  // taken by none (refused, failed, or the mirror off)
        unsigned long long waiting = 0;  // received, not applied yet (the lag)
        bool operator==(const DbrmCounts& o) const {
            return received == o.received && applied == o.applied && partial == o.partial &&
                   dropped == o.dropped && waiting == o.waiting;
        }
    };
    const DbrmCounts& dbrmCounts() const { return mCounts; }

    // The JSON text of a message in host order.
    static std::string toJson(const std::string& role, int link, const char* dir, const xc8* msg,
                              xui32 len);

  private:
    // A shadow request as it arrived, until it is applied.
    struct Pending {
        int link;
        long long at; // ms, monotonic
        std::string body;
    };
    struct Link {
        int fd;
        int no;
        bool authed;
        bool requested;
        std::string in;
        // Accepted: the address its handshake came from (what IPCSM
        // accepts registrations for).
        IpcPhysicalID peer;
        int target; // DBHA: the index in reach of the process it links, or -1
    };
    // DBHA: a process to keep linked to.
    struct Target {
        bool linked = false;
        long long nextTry = 0; // ms, monotonic
    };
    static Link newLink(int fd, int no, bool requested);
    // DBHA: looks at the hosts and sends what changed; links the processes
    // that are not linked and due another try.
    void dbhaWatch();
    void reachTargets();
    std::string dbhaStatus(const char* event) const;
    void sendDbEvent(Link& l, const DbhaEvent& e);
    bool link(const std::string& host, xui16 port, IpcPhysicalID dest);
    void accept();
    void readLink(Link& l);
    void handle(Link& l, xc8* msg, xui32 len);
    bool sendMsg(Link& l, IpcMsgHead head, const void* body, xui32 bodyLen);
    void sendAll(IpcMsgID id, const void* body, xui32 bodyLen);
    void closeLink(size_t i);
    void emit(const std::string& s);
    std::string dbrmStatus(const char* event) const;
    // Applies the requests that are due, in arrival order; all: every one.
    void applyDue(bool all = false);
    int msToNextDue() const;

    IpcPeerOpt mOpt;
    int mListenFd;
    std::vector<Link> mLinks;
    std::vector<std::string> mOut;
    bool mWithhold;
    std::string mAuthMode;
    int mNextLinkNo;
    bool mMirrorOn = true;
    bool mDropDeletes = false;
    bool mLogRequests;
    int mLagMs;
    DbrmCounts mCounts;
    std::deque<Pending> mPending;
    // When the batch the host's write lock held is tried again (0: none
    // held); the pending requests wait until then.
    long long mHeldRetryAt = 0;
    DbrmCounts mSummarized; // the counts of the last summary line
    long long mSummaryAt = 0;
    DbhaState mDbha;
    std::vector<std::string> mHostSeen; // each watched host's state at the last look
    std::vector<Target> mTargets;
};

#endif
