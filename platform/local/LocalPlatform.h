// The local platform: the whole chain of stand-ins and the two instances of
// the program started as child processes of one object, for the run command
// and the end-to-end scenarios. Everything is observed from outside: the
// children's sockets, segments (through vorm-dh), command inputs, log and
// JSON files and the database files.
#ifndef VORM_LOCALPLATFORM_H
#define VORM_LOCALPLATFORM_H

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vormlocal {

// Log levels for Options::logLevel: a production level, warnings and
// above, and every level (what tests that read the processes' trace lines use).
extern const char* const kProductionLogLevel;
extern const char* const kTraceLogLevel;

// The command a DOZOR user (User) registers with: under the block the sample
// topology gives the local run's DOZORs, on its host, so the hub finds the
// DOZOR clusters by it.
extern const char* const kDozorRegister;

// The arguments of the DOZOR that the run's "look inside" hint starts (after
// vorm-user's address, port and IMS type): one of its own, instance 0, as
// the run's kept user is instance 1 and a second registration of a key
// replaces the first; it registers, searches one key and holds its link
// until the hub ends it, as a user that left while the hub runs would be a
// peer going, which the hub logs.
std::vector<std::string> lookInsideUserArgs();

// The text of the level file (PELO_LOG_LEVEL.ini) the hub and the worker
// read: for each instance of block SLD the levels given, the date on each
// line, the log file ./SLD_<instance>.log kept open between lines (its size
// is still looked at before every line) and nothing on the standard output.
std::string logLevelFileText(const std::string& logLevel);

struct Options {
    std::string buildDir;  // build tree root (has src/VORM/vorm, platform/..., tools/...)
    std::string sourceDir; // source tree root (has platform/cfgseg/cfgseg-sample.txt)
    std::string runDir;    // created if missing; logs, database files, FIFOs and sockets
    int spokes = 1;        // spoke slots 0..spokes-1 started by start()
    bool worker = true;    // start instance 1
    int relays = 2;        // relay channels, at least 1
    std::map<std::string, std::string> params;        // extra/override system parameters
    std::function<void(const std::string&)> progress; // one human line per step
    int hubFdLimit = 0; // RLIMIT_NOFILE of the hub's process (0: as inherited)
    // The hub's and the worker's log levels, written to the run directory's
    // PELO_LOG_LEVEL.ini (their log goes to the log file only, never to
    // their standard output).
    std::string logLevel = kProductionLogLevel;
    // The DBRM stand-in applies each shadow request this many ms after it
    // arrived (0: at once); Platform::command("dbrm", "lag <ms>") changes it.
    int dbrmLagMs = 0;
    // The database hosts' replication applies a commit on the other host
    // this many ms after it was committed, at the earliest (0: as soon as
    // it can), as an asynchronous replica lags.
    int replLagMs = 0;
    // A second virtual server in the hub's cluster, on another host id that
    // runs nothing here (a mate that is never started): the cluster then
    // does not prove by itself that no other host mirrored its rows.
    bool mateServer = false;
    // DBHA watches the database hosts' marks (down, failing, full) and sends
    // the hub and the worker the status events on its own, linking to them
    // as they start (IpcPeerDbha.h), as a platform's DBHA does. Off, it
    // sends only what dbhaCommand asks, to the processes it was told to
    // link to: the scenarios that mark hosts and say themselves what DBHA
    // reports.
    bool dbhaWatch = false;
    // Asked during every wait of the platform (start-up, lines, ports, tools,
    // the SIP client): true makes the wait give up at once, so that a
    // caller's Ctrl-C or a full disk ends a start or a demonstration within
    // one poll. stop() never asks it.
    std::function<bool()> interrupted;
};

// The DBRM stand-in's counts of shadow requests, from its "status" answer.
struct DbrmStatus {
    bool ok = false; // answered
    long long received = 0;
    long long applied = 0; // taken by every database file
    long long partial = 0; // by some of them
    long long dropped = 0; // by none
    long long waiting = 0; // received, not applied yet (its lag)
    long lagMs = 0;
};

struct ProcInfo {
    std::string name;
    pid_t pid;
    bool running;
    std::string log;
};

class Platform {
  public:
    explicit Platform(Options o);
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // The whole chain in order, then the hub made active; false with a
    // reason naming the piece and its log file ("interrupted" when
    // Options::interrupted ended it).
    bool start(std::string* why);
    // Stops every process it started, by its own pids (SIGINT, then SIGKILL
    // after a grace), removes the segments, FIFOs and sockets it created;
    // keeps runDir's logs and database files. Idempotent.
    void stop();

    bool startHub(std::string* why); // instance 0 again; does not wait for active
    bool waitHubServing(int ms);     // active and user port accepting
    // Once the hub (started by start() or startHub()) has registered on the
    // HA link, tells vorm-had to make its virtual server active and waits
    // until it serves: what a restarted hub needs, since the HA daemon
    // announces a status only when it changes.
    bool activateHub(int ms, std::string* why = nullptr);
    bool kill(const std::string& name, int sig = SIGKILL); // signal and reap
    bool startSpoke(int slot, std::string* why);
    bool startWorker(std::string* why);
    bool running(const std::string& name) const;
    std::vector<ProcInfo> processes() const;

    // Stand-in consoles (a line on the process's command input).
    void haCommand(const std::string& line);
    void dbhaCommand(const std::string& line);
    void zozuCommand(const std::string& line);

    // Observation.
    std::string logPath(const std::string& name) const;
    std::vector<std::string> lines(const std::string& name) const;
    // The index of the first line from `from` on that holds text, -1 when
    // none came within ms; the line itself in *found where given (the log may
    // rotate at any time, so an index alone cannot be read back later; a line
    // found in the copy a rotation made gives 0).
    long waitLine(const std::string& name, const std::string& text, int ms, size_t from = 0,
                  std::string* found = nullptr) const;
    long segmentCount(const std::string& table) const; // "uid", "uidwc", "trsp", ...
    // Rows of a table on host 1 or 2; of the identities, the locations (the
    // tables' own state rows left out).
    long dbRows(int host, const std::string& table) const;
    // The keys of a data-house table's entries ("uid", "uidwc"; "white" gives
    // the addresses), as vorm-dh lists them; empty when it cannot.
    std::vector<std::string> segmentKeys(const std::string& table) const;
    // One column of every row of a database table of host 1 or 2, as text.
    std::vector<std::string> dbColumn(int host, const std::string& table,
                                      const std::string& column) const;
    // What runs and what it holds; asks DBRM for its counts (up to 2 s).
    std::string statusTable();

    // Addresses of the topology.
    std::string vip() const;
    int userPort() const;
    int spokePort() const;
    int ipcPort() const;
    int haPort() const;
    const Options& options() const;

    // Beyond the scenarios' first needs.
    std::string hostIp() const;         // the host's IPC address (spoke port's address)
    unsigned long dhKey() const;        // the data-house segment's key (ZIDIZ_SHMKEY)
    int imsType() const;                // the IMS entity type the hub expects of peers
    std::string dbPath(int host) const; // database file of host 1 or 2
    // Marks database host 1 or 2 down (or up again): the embedded-SQL
    // stand-in refuses connections to it, an open connection's next
    // statement fails, and DBRM's mirror skips it; in force when the call
    // returns.
    bool dbHostDown(int host, bool down);
    // Database host 1 or 2 takes connections but fails every statement on
    // them (or serves again), as the embedded-SQL stand-in's "fail" mark
    // makes it; DBRM's writes are not touched. In force when the call
    // returns.
    bool dbHostFailing(int host, bool failing);
    // Database host 1 or 2 takes no write, as on a full disk (or takes
    // writes again), as the stand-in's "full" mark makes it.
    bool dbHostFull(int host, bool full);
    // Database host 1 or 2 back from down, failing or full. caughtUp: the
    // down mark cleared through the stand-in (the changes DBRM kept for it
    // applied first, the replication shipping the rest), as a database
    // that resynchronises before it serves; else every mark removed as an
    // operator's rm does, the changes it missed left out (the backlog is
    // dropped at the host's next catch-up). False when it cannot.
    bool dbHostBack(int host, bool caughtUp);
    // A host's state from its marks: "down", "failing", "full" or "up".
    std::string dbHostState(int host) const;
    std::string topologyPath() const;   // the loaded configuration text
    std::string removedSummary() const; // what the last stop() removed
    // A line on any child's command input; false if it has none or is gone.
    bool command(const std::string& name, const std::string& line);
    // Asks the DBRM stand-in for its counts and waits up to ms for the
    // answer. Nothing waiting and nothing received between two answers: the
    // mirror is quiet. It writes a line for every request only when the
    // hub's and the worker's log level is the trace level (kTraceLogLevel).
    DbrmStatus dbrmStatus(int ms = 5000);
    // Starts a child (stdout and stderr to `out`, stdin a pipe when asked) in
    // its own process group and enters it in the table under `name`. The
    // child is killed when the thread that started it ends (so nothing
    // outlives a harness that dies): start children from a thread that lives
    // as long as the platform, as start(), startHub() and startSpoke() do
    // from the caller's.
    bool spawn(const std::string& name, const std::vector<std::string>& argv,
               const std::string& cwd, const std::string& out, bool withStdin,
               const std::string& log, std::string* why);
    // Closes a child's input, waits up to ms for it to end, then kills it.
    void retire(const std::string& name, int ms);
    std::string bin(const std::string& rel) const; // buildDir + "/" + rel
    // A running child's soft descriptor limit (RLIMIT_NOFILE) set to
    // `limit`, as prlimit does; false if it is gone, the limit is above its
    // hard limit or the call failed.
    bool limitNoFile(const std::string& name, unsigned long limit);
    // How many descriptors a running child holds (its /proc fd entries), -1
    // when unknown: for choosing a limit just above what it uses.
    long openFds(const std::string& name) const;

    // For the failover scenarios.
    int ipcPort(int inst) const;         // IPC port of instance inst of the block (0 hub, 1 worker)
    std::string ipcAddr(int inst) const; // its IPC address, "host.block.instance"
    // The supervisor's log-level change for "hub" or "worker": level bits
    // added to the process's status record (its destinations kept); it adopts
    // them at its next heartbeat.
    bool raiseLogLevel(const std::string& name, unsigned bits);
    // Database host 1 or 2 down (or up again), as the embedded-SQL stand-in
    // marks it: connects fail, open links break, DBRM leaves it out.
    bool setDbHostDown(int host, bool down);

  private:
    struct Proc {
        std::string name;
        pid_t pid = -1;
        int in = -1;
        bool running = false;
        int status = 0;
        std::string log;
        std::string out;
    };
    Proc* find(const std::string& name);
    const Proc* find(const std::string& name) const;
    void reap() const;
    bool waitExit(Proc& p, int ms);
    void say(const std::string& s) const;
    bool writeTopology(std::string* why);
    bool writeLogLevels(std::string* why);
    // Runs a tool to its end; interruptible: killed, false, when
    // Options::interrupted says so.
    bool runTool(const std::vector<std::string>& argv, const std::string& out,
                 bool interruptible = true) const;
    bool stopAsked() const;
    // What the status table says of the database hosts.
    std::string dbHostsText();
    std::string segmentJson() const;
    // A table's entry count in segmentJson()'s text, -1 when it has none.
    static long countIn(const std::string& json, const std::string& table);
    bool waitPort(const std::string& ip, int port, int ms, const std::string& proc) const;
    long waitFresh(const std::string& name, const std::string& text, int ms, size_t from) const;
    std::string lastFailure(const std::string& name) const;
    std::string relPath(const std::string& path) const;
    bool startPiece(const std::string& name, const std::vector<std::string>& argv,
                    const std::string& cwd, const std::string& out, bool withStdin,
                    const std::string& log, const std::string& readyText, int ms, std::string* why);
    bool fail(std::string* why, const std::string& piece, const std::string& what);
    // A start given up on Options::interrupted: false with "interrupted".
    bool interruptedStart(std::string* why);
    bool dbHostMark(int host, const char* mark, bool on);
    long param(const std::string& name, long def) const;
    // logLevel names every level of kTraceLogLevel.
    bool traceLevel() const;
    unsigned long key(const std::string& name, unsigned long def) const;

    Options mOpt;
    mutable std::vector<Proc> mProcs;
    std::map<std::string, std::string> mParams; // parameters as loaded
    std::map<std::string, std::string> mKeys;   // named keys as loaded
    std::string mHost;
    std::string mBlock = "SLD";
    size_t mHubHaFrom = 0;   // had.json lines before the hub's latest start
    bool mActivated = false; // vorm-had was told to make the hub active
    bool mLoaded = false;    // configuration segment made by us
    bool mHaMade = false;
    std::string mRemoved;
};

// A vorm-user child on a pipe, connected to the hub's user port with the
// hub's IMS entity type and a watchdog every second while idle ("-t N -W
// 1000"; extraArgs come after and override). Commands are its stdin lines;
// its output is <runDir>/<name>.json.
class User {
  public:
    User(Platform& p, const std::string& name, const std::vector<std::string>& extraArgs = {});
    ~User();
    User(const User&) = delete;
    User& operator=(const User&) = delete;
    bool send(const std::string& line);
    // Sends a command and waits for the next answer line containing `expect`
    // (default: any "zurora" line); returns it or "" after ms.
    std::string request(const std::string& line, const std::string& expect = "", int ms = 5000);
    std::vector<std::string> lines() const;
    const std::string& name() const { return mName; }

  private:
    Platform& mP;
    std::string mName;
    bool mOk = false;
};

// Sends one SIP request over TCP to ip:port with sipsak when installed, else
// with the project's own small client; returns the first response line
// ("SIP/2.0 200 OK") or "" on failure.
std::string sipRequest(const std::string& ip, int port, int ms = 5000);
// The same exchange in this process (no client program started): for
// measuring many connections in a row.
std::string sipProbe(const std::string& ip, int port, int ms = 5000);
// Where sipRequest finds vorm-sipcli (set by every Platform; this sets it
// for callers without one). And whether it will use sipsak.
void setSipClient(const std::string& path);
bool sipsakAvailable();

} // namespace vormlocal

#endif
