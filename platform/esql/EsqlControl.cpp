// Test controls of the embedded-SQL runtime stand-in (EsqlControl.h):
// injected faults, lost links, host-down and full-disk marks, and the record
// of every statement received.
#include "EsqlInternal.h"

#include "DbReplLog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace esql;

namespace {

// One pending fault. conn matters only when anyConn is false, and a kind of 0 matches every
// statement kind.
struct Inject {
    bool anyConn;
    std::string conn;
    int32_t kind;
    int32_t sqlcode;
    std::string state;
    std::string text;
};

const size_t kMaxRecords = 100000;

// Made on first use and never destroyed: the runtime closes its connections
// on the way out (esqlCtlReset) after other files' statics may be gone.
struct Controls {
    std::vector<Inject> injects;
    std::vector<std::string> loseLink; // connections whose link goes at their next statement
    std::deque<EsqlStmtRecord> records;
    int recording = -1; // -1: not decided yet (environment)
};

Controls& ctl() {
    static Controls* c = new Controls;
    return *c;
}

// The environment is read on the first call and the answer kept. Only the exact text "0" turns
// recording off; an unset or empty variable leaves it on.
bool recording() {
    if (ctl().recording < 0) {
        const char* v = std::getenv("VORM_ESQL_RECORD");
        ctl().recording = v && std::strcmp(v, "0") == 0 ? 0 : 1;
    }
    return ctl().recording == 1;
}

} // namespace

namespace esql {

// Faults injected by another process: "esql.inject" in the instance
// directory, one fault a line, "<connection or *> <kind or 0> <sqlcode>
// <SQLSTATE> [text]", taken and the file removed. The runtime calls it when
// a connection's look at the directory is due (its change counter moved,
// or 100 ms passed).
void pollInjectFile() {
    std::string path = instanceDir() + "/esql.inject";
    // The rename claims the file atomically: of two processes polling at once one succeeds, and
    // the other finds nothing and returns. The process id keeps their target names apart, and a
    // fault file written afterwards is a new one for a later poll.
    std::string taken = path + ".taken." + std::to_string(getpid());
    if (rename(path.c_str(), taken.c_str()) != 0)
        return;
    std::ifstream in(taken);
    std::string line;
    // A line "C1 0 -1 08S01 link gone" fails the next statement of any kind on C1 with sqlcode -1,
    // SQLSTATE 08S01 and the text "link gone".
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Inject inj;
        std::string conn;
        // A fault of sqlcode 0 would answer success for a statement that
        // never ran.
        if (!(ls >> conn >> inj.kind >> inj.sqlcode >> inj.state) || inj.state.size() != 5 ||
            inj.sqlcode == 0) {
            // Blank lines are skipped silently; anything else that does not parse is logged, and
            // the lines after it are still read.
            if (line.find_first_not_of(" \t") != std::string::npos)
                logLine("%s: line ignored: \"%s\"", path.c_str(), line.c_str());
            continue;
        }
        // Takes the rest of the line, inner blanks included; with nothing left the text stays
        // empty and gets the default below.
        std::getline(ls >> std::ws, inj.text);
        if (inj.text.empty())
            inj.text = "injected failure";
        inj.anyConn = conn == "*";
        inj.conn = inj.anyConn ? "" : conn;
        ctl().injects.push_back(inj);
    }
    unlink(taken.c_str());
}

} // namespace esql

namespace {

// Takes the oldest fault that fits and removes it, so each one strikes a single statement. Faults
// that do not fit keep their place in the queue. True means that the status is already set and the
// statement must not run.
bool takeInjected(ulpSqlstmt* s, const char* connName) {
    if (ctl().injects.empty())
        return false;
    std::string n = connName ? connName : "";
    for (auto it = ctl().injects.begin(); it != ctl().injects.end(); ++it) {
        if ((!it->anyConn && it->conn != n) || (it->kind != 0 && it->kind != s->stmttype))
            continue;
        // A CONNECT that takes a fault makes no connection, so only a
        // refusal fits it; a warning waits for a statement that runs.
        if (s->stmttype == ulpStmt_CONNECT && it->sqlcode >= 0)
            continue;
        // Copied first, because erasing the element invalidates the iterator.
        Inject inj = *it;
        ctl().injects.erase(it);
        char state[6] = "HY000";
        // Pads or cuts to exactly five characters, which with the terminator fill the buffer:
        // "HY0" becomes "HY0" and two blanks.
        std::snprintf(state, sizeof state, "%-5.5s", inj.state.c_str());
        setStatus(s, inj.sqlcode, state, inj.text.c_str());
        return true;
    }
    return false;
}

// Renders a host variable for the record. The type picks how the memory is read, so mType, mUnsign
// and mSizeof must describe the variable as it really is.
std::string valueText(const ulpHostVar& hv) {
    if (!hv.mHostVar)
        return "";
    char buf[64];
    switch (hv.mType) {
    case ulpHv_SHORT:
        return hv.mUnsign ? std::to_string(*static_cast<const uint16_t*>(hv.mHostVar))
                          : std::to_string(*static_cast<const int16_t*>(hv.mHostVar));
    case ulpHv_INT:
        return hv.mUnsign ? std::to_string(*static_cast<const uint32_t*>(hv.mHostVar))
                          : std::to_string(*static_cast<const int32_t*>(hv.mHostVar));
    case ulpHv_LONG:
        return hv.mUnsign ? std::to_string(*static_cast<const uint64_t*>(hv.mHostVar))
                          : std::to_string(*static_cast<const int64_t*>(hv.mHostVar));
    case ulpHv_FLOAT:
        // The size tells double (8 bytes) from float. Nine significant digits identify a float
        // exactly but shorten a double: 1234567890.5 is recorded as 1.23456789e+09.
        std::snprintf(buf, sizeof buf, "%.9g",
                      hv.mSizeof == 8
                          ? *static_cast<const double*>(hv.mHostVar)
                          : static_cast<double>(*static_cast<const float*>(hv.mHostVar)));
        return buf;
    case ulpHv_VARCHAR: {
        int32_t cap = hv.mMaxlen > 0 ? hv.mMaxlen : hv.mLen;
        // For a VARCHAR the indicator carries the length. With a capacity of 20, an indicator of 5
        // gives 5 bytes, while 50, a negative value or no indicator falls back to scanning for a
        // NUL within the 20.
        int32_t len = hv.mHostInd ? indicator(hv) : -1;
        if (len < 0 || (cap > 0 && len > cap))
            len = static_cast<int32_t>(
                strnlen(static_cast<const char*>(hv.mHostVar), cap > 0 ? cap : 0));
        return std::string(static_cast<const char*>(hv.mHostVar), static_cast<size_t>(len));
    }
    default: {
        const char* p = static_cast<const char*>(hv.mHostVar);
        // A fixed CHAR array is scanned no further than its declared size, mMaxlen before mLen, as
        // it may lack a terminator; with neither given the text is empty.
        size_t cap = hv.mIsDynAlloc || hv.mType != ulpHv_CHAR
                         ? 65536
                         : static_cast<size_t>(hv.mMaxlen > 0 ? hv.mMaxlen
                                               : hv.mLen > 0  ? hv.mLen
                                                              : 0);
        return std::string(p, strnlen(p, cap));
    }
    }
}

// The outcome comes from the runtime's global status, so this has to run after the statement's
// status is set and before another statement replaces it.
void record(const char* connName, const ulpSqlstmt* s) {
    EsqlStmtRecord r;
    r.kind = s->stmttype;
    r.connGiven = connName != nullptr;
    r.conn = connName ? connName : "";
    r.stmt = s->stmt ? s->stmt : "";
    r.stmtName = s->stmtname ? s->stmtname : "";
    r.curName = s->curname ? s->curname : "";
    r.sqlinfo = s->sqlinfo;
    r.cursorSensitivity = s->cursorsensitivity;
    r.statusAreasGiven = s->sqlcaerr && s->sqlcodeerr && s->sqlstateerr;
    // A count without an array is treated as no variables.
    int n = s->hostvalue ? s->numofhostvar : 0;
    for (int i = 0; i < n; ++i) {
        const ulpHostVar& hv = s->hostvalue[i];
        EsqlHostVarRecord h;
        h.type = hv.mType;
        h.inOut = hv.mInOut;
        h.sizeOf = hv.mSizeof;
        h.len = hv.mLen;
        h.maxLen = hv.mMaxlen;
        h.isDynAlloc = hv.mIsDynAlloc;
        h.isUnsigned = hv.mUnsign;
        h.hasValue = hv.mHostVar != nullptr;
        h.hasInd = hv.mHostInd != nullptr;
        // A VARCHAR is never flagged as null here, because its indicator is read as a length.
        h.isNull = h.hasInd && hv.mType != ulpHv_VARCHAR && indicator(hv) == -1;
        // The second variable of a CONNECT is the password, and it is masked before it can reach
        // the record.
        if (s->stmttype == ulpStmt_CONNECT && i == 1)
            h.value = "*";
        else if (s->stmttype == ulpStmt_CONNECT)
            h.value = hostText(hv);
        else
            h.value = valueText(hv);
        r.hostVars.push_back(std::move(h));
    }
    r.sqlcode = gSqlcode;
    r.sqlstate = gSqlstate;
    r.message = gSqlca.sqlerrm.sqlerrmc;
    // Dropping the oldest before adding keeps the record at no more than kMaxRecords entries.
    if (ctl().records.size() >= kMaxRecords)
        ctl().records.pop_front();
    ctl().records.push_back(std::move(r));
}

} // namespace

namespace esql {

bool takeInjectedFault(ulpSqlstmt* s, const char* connName) {
    return takeInjected(s, connName);
}

bool takeLostLink(const std::string& connName) {
    auto it = std::find(ctl().loseLink.begin(), ctl().loseLink.end(), connName);
    if (it == ctl().loseLink.end())
        return false;
    // Removes every entry of that name, not just the one found: a link marked twice is lost once,
    // and a later connection of the same name is not cut by the leftover.
    ctl().loseLink.erase(std::remove(ctl().loseLink.begin(), ctl().loseLink.end(), connName),
                         ctl().loseLink.end());
    return true;
}

void recordStatement(const char* connName, const ulpSqlstmt* s) {
    if (recording())
        record(connName, s);
}

} // namespace esql

// ---------------------------------------------------------------- control

std::string esqlCtlDir() {
    return instanceDir();
}

// A null host gives an empty name, the same answer as a host that does not resolve.
std::string esqlCtlInstanceOf(const char* host, uint16_t port) {
    std::lock_guard<std::mutex> lock(gMu);
    return host ? resolveInstance(instanceDir(), host, port) : "";
}

bool esqlCtlAddAccount(const char* instance, const char* user, const char* password) {
    if (!instance || !user || !password)
        return false;
    std::string dir = instanceDir();
    // The result is ignored because the directory usually exists already; if it is really missing,
    // the open below fails.
    mkdir(dir.c_str(), 0700);
    // Passwords: readable by the owner only.
    int fd =
        open((dir + "/" + kAccountsFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::string line = std::string(instance) + ' ' + upper(user) + ' ' + upper(password) + '\n';
    // The whole line goes out in one write on an O_APPEND descriptor, so that lines added by
    // several processes do not overwrite each other. A short write counts as failure.
    bool good = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return good;
}

bool esqlCtlAddMapping(const char* host, uint16_t port, const char* instance) {
    if (!host || !*host || !instance || !validInstanceName(instance))
        return false;
    // The map file separates its fields by blanks, so a host such as "db 1" would be read back as
    // host "db" with a port of 1.
    for (const char* p = host; *p; ++p)
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == '#')
            return false; // would not read back as one field
    std::string dir = instanceDir();
    mkdir(dir.c_str(), 0700);
    std::ofstream out(dir + "/" + kMapFile, std::ios::app);
    out << host << ' ' << port << ' ' << instance << '\n';
    return static_cast<bool>(out);
}

// The mark belongs to the instance, not to the address: every host and port that resolve to the
// same instance are affected together.
bool esqlCtlSetHostDown(const char* host, uint16_t port, bool down) {
    std::lock_guard<std::mutex> lock(gMu);
    std::string dir = instanceDir();
    std::string inst = host ? resolveInstance(dir, host, port) : "";
    if (inst.empty())
        return false;
    // dbfile's mark, so that a host that comes back is caught up with what
    // was replayed for it while it was down.
    mkdir(dir.c_str(), 0700);
    return dbfile::setDown(dir + "/" + inst + ".db", down);
}

// The mark must be cleared before shipTo() runs, or the instance would still be refusing writes.
// True means the mark was changed; how the shipping went is not reported.
bool esqlCtlSetDiskFull(const char* host, uint16_t port, bool full) {
    std::lock_guard<std::mutex> lock(gMu);
    std::string dir = instanceDir();
    std::string inst = host ? resolveInstance(dir, host, port) : "";
    if (inst.empty() || !setMark(dir, inst, "full", full))
        return false;
    // Able to take them again: what the logs hold for it goes over now.
    if (!full)
        shipTo(dir, inst);
    return true;
}

// Same order as for a full disk, on a separate mark: clearing one leaves the other in force.
bool esqlCtlSetHostFailing(const char* host, uint16_t port, bool failing) {
    std::lock_guard<std::mutex> lock(gMu);
    std::string dir = instanceDir();
    std::string inst = host ? resolveInstance(dir, host, port) : "";
    if (inst.empty() || !setMark(dir, inst, "fail", failing))
        return false;
    // Able to take them again: what the logs hold for it goes over now.
    if (!failing)
        shipTo(dir, inst);
    return true;
}

// A given name is queued without checking that it is open, so it waits for a statement on a
// connection so named. Null is expanded to the connections open now; ones made later keep their
// links.
void esqlCtlLoseLink(const char* connName) {
    std::lock_guard<std::mutex> lock(gMu);
    if (connName) {
        ctl().loseLink.push_back(connName);
        return;
    }
    for (auto& c : gConns)
        ctl().loseLink.push_back(c->name);
}

void esqlCtlFailNext(const char* connName, int32_t kind, int32_t sqlcode, const char* sqlstate,
                     const char* text) {
    std::lock_guard<std::mutex> lock(gMu);
    // The values follow the order of Inject's fields. A null name sets anyConn; the "*" of the
    // fault file has no special meaning here and would be compared as a plain name.
    ctl().injects.push_back({connName == nullptr, connName ? connName : "", kind, sqlcode,
                             sqlstate ? sqlstate : "HY000", text ? text : "injected failure"});
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<EsqlStmtRecord> esqlCtlRecords() {
    std::lock_guard<std::mutex> lock(gMu);
    return std::vector<EsqlStmtRecord>(ctl().records.begin(), ctl().records.end());
}

void esqlCtlClearRecords() {
    std::lock_guard<std::mutex> lock(gMu);
    ctl().records.clear();
}

void esqlCtlSetShapes(bool on) {
    std::lock_guard<std::mutex> lock(gMu);
    gUseShapes = on;
}

void esqlCtlSetStatementPolicy(bool on) {
    std::lock_guard<std::mutex> lock(gMu);
    gStatementPolicy = on;
}

void esqlCtlSignalAfterCommit(int sig) {
    std::lock_guard<std::mutex> lock(gMu);
    gSignalAfterCommit = sig;
}

void esqlCtlKillAtReplStep(int step) {
    setReplKillStep(step);
}

bool esqlCtlSetReplLag(int ms) {
    return dbfile::setReplLagMs(instanceDir(), ms);
}
// An unresolved host gives -1 rather than 0, so a test waiting for 0 does not take a wrong address
// for a log that is fully applied.
long esqlCtlReplPending(const char* host, uint16_t port) {
    std::lock_guard<std::mutex> lock(gMu);
    const std::string dir = instanceDir();
    const std::string inst = host ? resolveInstance(dir, host, port) : "";
    return inst.empty() ? -1 : replPending(dir, inst);
}

// Storing 0 or 1 replaces the undecided -1, so the environment no longer counts. Statements
// already recorded are kept.
void esqlCtlSetRecording(bool on) {
    std::lock_guard<std::mutex> lock(gMu);
    ctl().recording = on ? 1 : 0;
}

// Leaves the marks, the accounts and the recording, shape and policy switches as they are.
void esqlCtlReset() {
    std::lock_guard<std::mutex> lock(gMu);
    // dropConn() has to take the connection out of gConns, as nothing else here ends the loop.
    while (!gConns.empty())
        dropConn(gConns.back().get());
    closePeers();
    ctl().injects.clear();
    ctl().loseLink.clear();
    ctl().records.clear();
    // Puts the global status back to success, so that the last statement's error does not show
    // after the reset.
    setStatus(nullptr, 0, "00000", nullptr);
}
