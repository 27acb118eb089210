// The local platform: the object, its configuration (the topology it
// loads, the log levels, its addresses and paths) and the helpers its files
// share. Starting and stopping the processes: LocalProcesses.cpp; observing
// them: LocalObserve.cpp.
#include "LocalPlatform.h"
#include "DbFile.h"
#include "DbReplLog.h"
#include "IpcPeerDbha.h"
#include "LocalInternal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vormlocal {

namespace local {

// Cuts down to whole milliseconds: 1.9 ms since t0 gives 1.
long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A file that cannot be opened gives an empty string, just as an empty file does. writeTopology
// counts on this and takes empty text as a failed read.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A final newline adds no empty last line, so "a\nb\n" and "a\nb" both give two lines. Empty lines
// in between are kept, which lets writeTopology copy the sample's blank lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Splits at any run of white space, so indentation and tabs vanish. A blank line gives an empty
// vector: test for that before reading the first word.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Makes each prefix in turn: "/a/b" makes "/a", then "/a/b". The test on i skips the leading
// slash, and a prefix that is already there counts as made. An empty path fails.
bool mkdirs(const std::string& path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            cur = path.substr(0, i);
            if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Twelve bytes become 24 lower-case hex digits, the high half of each byte first, so the text has
// no character that would split a line of the topology.
std::string randomSecret() {
    unsigned char b[12] = {0};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, b, sizeof b) != (ssize_t)sizeof b)
            memset(b, 0, sizeof b);
        close(fd);
    }
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

// toupper is defined only for unsigned char values and EOF, hence the cast for characters that are
// negative as char.
std::string upper(std::string s) {
    for (char& c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

} // namespace local

using namespace local;

// Brings the options into range and starts no process. It does change state of the whole calling
// process: how SIGPIPE is handled, the SIP client's path and the stop check.
Platform::Platform(Options o) : mOpt(std::move(o)) {
    // A command written to a child that has just gone must not end us.
    signal(SIGPIPE, SIG_IGN);
    if (mOpt.relays < 1)
        mOpt.relays = 1;
    if (mOpt.relays > 15)
        mOpt.relays = 15;
    if (mOpt.spokes < 0)
        mOpt.spokes = 0;
    if (mOpt.spokes > 16)
        mOpt.spokes = 16;
    // relPath and the paths built here add their own "/", so a trailing one would end up double. A
    // lone "/" is kept.
    while (mOpt.runDir.size() > 1 && mOpt.runDir.back() == '/')
        mOpt.runDir.pop_back();
    // The last byte is held back and stays zero, so the name is terminated even if gethostname
    // cuts it.
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    mHost = h;
    setSipClient(bin("platform/peers/sipcli/vorm-sipcli"));
    stopCheck() = mOpt.interrupted;
}

// An empty std::function throws when called, so a platform without the option must be tested for
// first and then counts as not interrupted.
bool Platform::stopAsked() const {
    return mOpt.interrupted && mOpt.interrupted();
}

Platform::~Platform() {
    stop();
}

const Options& Platform::options() const {
    return mOpt;
}

std::string Platform::bin(const std::string& rel) const {
    return mOpt.buildDir + "/" + rel;
}

void Platform::say(const std::string& s) const {
    if (mOpt.progress)
        mOpt.progress(s);
}

// Gives the message to the caller through why, when that is given, and to the progress function,
// then returns false so that a caller can write "return fail(...)". The log file is named only if
// logPath knows one for the piece.
bool Platform::fail(std::string* why, const std::string& piece, const std::string& what) {
    std::string log = logPath(piece);
    std::string text = piece + ": " + what;
    if (!log.empty())
        text += " (see " + log + ")";
    if (why != nullptr)
        *why = text;
    say("FAILED " + text);
    return false;
}

bool Platform::interruptedStart(std::string* why) {
    if (why != nullptr)
        *why = "interrupted";
    say("start-up interrupted");
    return false;
}

// The pointer leads into the mProcs vector, so adding or removing an entry can leave it dangling.
// Look the name up again after such a change.
Platform::Proc* Platform::find(const std::string& name) {
    for (Proc& p : mProcs)
        if (p.name == name)
            return &p;
    return nullptr;
}

const Platform::Proc* Platform::find(const std::string& name) const {
    for (const Proc& p : mProcs)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Base 0 takes decimal, 0x hexadecimal and octal with a leading 0. Text that does not start with a
// number gives def; what follows a number is ignored.
long Platform::param(const std::string& name, long def) const {
    auto it = mParams.find(name);
    if (it == mParams.end())
        return def;
    char* end = nullptr;
    long v = strtol(it->second.c_str(), &end, 0);
    return end != it->second.c_str() ? v : def;
}

// def stands in only for a name that was not loaded. The text is converted at each call, and base
// 0 lets the topology write keys in hexadecimal.
unsigned long Platform::key(const std::string& name, unsigned long def) const {
    auto it = mKeys.find(name);
    if (it == mKeys.end())
        return def;
    return strtoul(it->second.c_str(), nullptr, 0);
}

// The sample topology with this machine's name, the relay channels asked
// for, the parameters asked for and fresh database passwords.
const char* const kProductionLogLevel = "LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT";
// traceLevel() splits this text into words and asks for every one, so a level added here is also
// demanded there.
const char* const kTraceLogLevel = "LOG_INFO LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT LOG_DEB0 LOG_DEB1 "
                                   "LOG_DEB2 LOG_DEB3 LOG_MSGHD LOG_MSGBD";
const char* const kDozorRegister = "register dozor 1 DOZOR";

std::vector<std::string> lookInsideUserArgs() {
    return {"-i", "0", "-e", kDozorRegister, "-e", "search sip:user1@vorm.local", "-e", "hold"};
}

// Order, repeats and further levels do not matter, but one missing level gives false:
// kProductionLogLevel already fails at LOG_INFO.
bool Platform::traceLevel() const {
    const std::vector<std::string> have = words(mOpt.logLevel);
    for (const std::string& w : words(kTraceLogLevel))
        if (std::find(have.begin(), have.end(), w) == have.end())
            return false;
    return true;
}

// ONCEOPEN spares each line the open and close of the log file.
std::string logLevelFileText(const std::string& logLevel) {
    std::string text;
    // Writes a section for the hub (SLD_0) and one for the worker (SLD_1), whether or not the
    // worker is started.
    for (int inst : {0, 1}) {
        const std::string sec = "SLD_" + std::to_string(inst);
        text += "[" + sec + "]\nloglevel: " + logLevel +
                "\nlogformat: DATE ONCEOPEN\ndestmask: FILE\ndestfile: ./" + sec + ".log\n";
    }
    return text;
}

// The level file of the hub and the worker: their levels, the log file in
// their own directory, nothing on the standard output.
bool Platform::writeLogLevels(std::string* why) {
    const std::string text = logLevelFileText(mOpt.logLevel);
    const std::string path = mOpt.runDir + "/PELO_LOG_LEVEL.ini";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) {
        // Both a failed open and a short write come here, so f may be null.
        if (f != nullptr)
            fclose(f);
        return fail(why, "log levels", "cannot write " + path + ": " + strerror(errno));
    }
    // fwrite may only have filled the buffer. A full disk can show up first when fclose flushes
    // it, so its result decides too.
    if (fclose(f) != 0)
        return fail(why, "log levels", "cannot write " + path + ": " + strerror(errno));
    return true;
}

// The mate's virtual server and host (Options::mateServer).
const int kMateServer = 2;
const int kMateHost = 2;

// Goes through the sample line by line, rewriting the lines that depend on this run and copying
// the others. On the way it fills mParams and mKeys, which param() and key() read later, so the
// address and port getters give their defaults until this has run. Names starting with "@" are
// values derived from other lines and are not written to the file as parameters.
bool Platform::writeTopology(std::string* why) {
    const std::string sample = mOpt.sourceDir + "/platform/cfgseg/cfgseg-sample.txt";
    std::string text = readFile(sample);
    if (text.empty())
        return fail(why, "topology", "cannot read " + sample);
    // What the caller asked for comes first, and secrets are made only for names not given. Each
    // entry is erased once it has replaced a line of the sample; what is left at the end is
    // appended.
    std::map<std::string, std::string> want = mOpt.params;
    // Fresh secrets for every run: the database accounts and the IPC
    // handshake key (without one every entity would use the public default).
    for (const char* secret : {"DB_USER_PASSWD", "DB_SYS_PASSWD", "IPC_ACCESS_KEY"})
        if (want.find(secret) == want.end())
            want[secret] = randomSecret();
    // With two relays these become "1.2.0,1.2.1", "0:30011,1:30012" and two blksts lines, with the
    // instance number and port counting up together.
    std::string relayIds, relayPorts, relaySts;
    for (int i = 0; i < mOpt.relays; i++) {
        relayIds += (i ? ",1.2." : "1.2.") + std::to_string(i);
        relayPorts += (i ? "," : "") + std::to_string(i) + ":" + std::to_string(30011 + i);
        relaySts += "blksts 1.2." + std::to_string(i) + " ICRD " + std::to_string(30011 + i) +
                    " 0 2 2 0 0x41f00 0xffffffff 0 0 \"\" \"\" \"icrd -b ICRD -i " +
                    std::to_string(i) + "\"\n";
    }
    std::ostringstream o;
    bool relayStsDone = false;
    for (std::string line : splitLines(text)) {
        std::vector<std::string> w = words(line);
        // The test for an empty line must come first, as w[0] does not exist there.
        if (w.empty() || w[0][0] == '#') {
            o << line << "\n";
            continue;
        }
        if (w[0] == "host" && w.size() >= 7) {
            // This machine's name; the relay channels' addresses.
            std::string list = w[6];
            std::string kept;
            size_t at = 0;
            // The whole relay list takes the place of "1.2.0", and other "1.2." ids are dropped.
            // With three relays, "1.1.0,1.2.0,1.2.1,1.7.0" becomes
            // "1.1.0,1.2.0,1.2.1,1.2.2,1.7.0". A list without "1.2.0" gets no relays.
            while (at <= list.size()) {
                size_t c = list.find(',', at);
                std::string id =
                    list.substr(at, c == std::string::npos ? std::string::npos : c - at);
                // The dot at the end of the prefix matters: "1.20.0" is not a relay and is kept.
                if (id.compare(0, 4, "1.2.") != 0)
                    kept += (kept.empty() ? "" : ",") + id;
                else if (id == "1.2.0")
                    kept += (kept.empty() ? "" : ",") + relayIds;
                if (c == std::string::npos)
                    break;
                at = c + 1;
            }
            o << "host " << w[1] << " " << mHost << " " << w[3] << " " << w[4] << " " << w[5] << " "
              << kept << "\n";
            continue;
        }
        if (w[0] == "block" && w.size() >= 11 && w[2] == "ICRD") {
            // Only the number of instances and the port list change, and both come from
            // mOpt.relays, so they agree with the ids in the host line.
            o << "block " << w[1] << " ICRD " << w[3] << " " << mOpt.relays << " " << w[5] << " "
              << w[6] << " " << w[7] << " " << w[8] << " " << w[9] << " " << relayPorts << "\n";
            continue;
        }
        if (w[0] == "blksts" && w.size() >= 2 && w[1].compare(0, 4, "1.2.") == 0) {
            // The new status lines all go where the sample's first one stood, and its others are
            // dropped. The number of relays thus need not match the sample's.
            if (!relayStsDone)
                o << relaySts;
            relayStsDone = true;
            continue;
        }
        if (w[0] == "param" && w.size() >= 2) {
            auto it = want.find(w[1]);
            if (it != want.end()) {
                o << "param " << w[1] << " " << it->second << "\n";
                mParams[w[1]] = it->second;
                want.erase(it);
                continue;
            }
            // The value is the rest of the line from the third word, so blanks inside it survive.
            // The search starts behind the name: in "param X_1 1" it would otherwise stop at the 1
            // of X_1.
            std::string v =
                w.size() >= 3 ? line.substr(line.find(w[2], line.find(w[1]) + w[1].size())) : "";
            // A pair of quotes stands for an empty value and is recorded as one. The line itself
            // is still copied unchanged below.
            mParams[w[1]] = v == "\"\"" ? "" : v;
        }
        if (w[0] == "shmkey" && w.size() >= 3)
            mKeys[w[1]] = w[2];
        if (w[0] == "semkey" && w.size() >= 3)
            mKeys[w[1]] = w[2];
        if (w[0] == "host" && w.size() >= 3 && mParams.count("@HOSTID") == 0)
            mParams["@HOSTID"] = w[1];
        // ipcAddr() builds the middle number of an address from this entry.
        if (w[0] == "block" && w.size() >= 3)
            mParams["@BLKID." + w[2]] = w[1];
        if (w[0] == "block" && w.size() >= 11) {
            // "<inst>:<port>,..." of each block: where its peers listen.
            std::string ports = w.back();
            // For block SLD, "0:30019,1:30020" records "@SLD.0" as 30019 and "@SLD.1" as 30020,
            // the names ipcPort() looks up. A piece without a colon is passed over.
            size_t at = 0;
            while (at < ports.size()) {
                size_t c = ports.find(',', at);
                std::string one =
                    ports.substr(at, c == std::string::npos ? std::string::npos : c - at);
                size_t colon = one.find(':');
                if (colon != std::string::npos)
                    mParams["@" + w[2] + "." + one.substr(0, colon)] = one.substr(colon + 1);
                if (c == std::string::npos)
                    break;
                at = c + 1;
            }
        }
        // Adds the mate to the cluster's server list, so "1" becomes "1,2". The vserver line below
        // must define the same number.
        if (mOpt.mateServer && w[0] == "vclust" && w.size() >= 5) {
            o << "vclust " << w[1] << " " << w[2] << " " << w[3] << " " << w[4] << ","
              << kMateServer << "\n";
            continue;
        }
        if (mOpt.mateServer && w[0] == "vserver" && w.size() >= 5) {
            o << line << "\n";
            o << "vserver " << kMateServer << " VS" << kMateServer << " " << kMateHost << " "
              << w[4] << "\n";
            continue;
        }
        if (w[0] == "vcip" && w.size() >= 5)
            mParams["@VIP"] = w[4];
        if (w[0] == "linkset" && w.size() >= 8 && w[2] == "LS_IPC")
            mParams["@IPCIP"] = w[6];
        o << line << "\n";
    }
    // Parameters the sample does not have, including any secret it lacks, are added as new lines
    // and recorded like the rest.
    for (const auto& kv : want) {
        o << "param " << kv.first << " " << kv.second << "\n";
        mParams[kv.first] = kv.second;
    }
    // It holds the run's secrets: readable by the owner only.
    const std::string topo = o.str();
    // The mode given to open counts only when the file is created. fchmod also narrows a file left
    // by an earlier run, and it comes before the write so that no secret is written under a wider
    // mode. A short write is a failure.
    int fd = open(topologyPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
              write(fd, topo.data(), topo.size()) == (ssize_t)topo.size();
    if (fd >= 0)
        close(fd);
    if (!ok)
        return fail(why, "topology", "cannot write " + topologyPath());
    return true;
}

// Paths below the run directory are shown relative to it.
std::string Platform::relPath(const std::string& path) const {
    // The slash belongs to the prefix: with run directory "/tmp/r", "/tmp/r/hub.log" becomes
    // "hub.log" while "/tmp/r2/hub.log" stays whole.
    const std::string pre = mOpt.runDir + "/";
    return path.compare(0, pre.size(), pre) == 0 ? path.substr(pre.size()) : path;
}

std::string Platform::topologyPath() const {
    return mOpt.runDir + "/topology.txt";
}

std::string Platform::dbPath(int host) const {
    return mOpt.runDir + "/db/host" + std::to_string(host) + ".db";
}

// The embedded-SQL stand-in looks at a host's mark on an open connection at
// most once every 100 ms of its statements: the call returns once that time
// has passed, so that the next statement on any open connection meets the
// host down.
bool Platform::dbHostDown(int host, bool down) {
    if ((host != 1 && host != 2) || !dbfile::setDown(dbPath(host), down))
        return false;
    // 150 ms leaves a margin over the 100 ms between two looks at the mark. Clearing the mark does
    // not wait.
    if (down)
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return true;
}

// A stand-in's mark beside a database host's file ("fail", "full"), set or
// cleared, in force for every statement that starts after the call.
bool Platform::dbHostMark(int host, const char* mark, bool on) {
    if (host != 1 && host != 2)
        return false;
    const std::string path = dbfile::besideOf(dbPath(host), mark);
    // The mark is the mere presence of an empty file. Clearing one that is not there succeeds, so
    // dbHostBack can clear both marks without asking which was set.
    if (on) {
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr)
            return false;
        fclose(f);
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    // Must follow the change of the file, whether set or cleared, and its success decides the
    // result.
    return dbfile::bumpChanges(dbfile::dirOf(path));
}

bool Platform::dbHostFailing(int host, bool failing) {
    return dbHostMark(host, ".fail", failing);
}

bool Platform::dbHostFull(int host, bool full) {
    return dbHostMark(host, ".full", full);
}

// Clears the failing and full marks first and the down mark last. A step that fails ends the call
// with false and leaves the earlier steps done.
bool Platform::dbHostBack(int host, bool caughtUp) {
    if (host != 1 && host != 2)
        return false;
    if (!dbHostFailing(host, false) || !dbHostFull(host, false))
        return false;
    if (caughtUp)
        return dbfile::setDown(dbPath(host), false);
    // Back as it is: what the other host's replication kept for it is lost,
    // as a log past its limit would be.
    std::string why;
    // 3 - host names the other host (1 gives 2, 2 gives 1), which holds only because the range was
    // checked above. The log is dropped before the down mark goes, so if that fails the host stays
    // marked as it was.
    if (dbfile::dropLogFor(dbPath(3 - host), dbPath(host), &why) < 0) {
        fprintf(stderr, "database host %d: its replication log not dropped: %s\n", 3 - host,
                why.c_str());
        return false;
    }
    const std::string mark = dbfile::downMarkOf(dbPath(host));
    // Removes the mark directly, as setDown would first bring in the changes this path leaves out.
    if (unlink(mark.c_str()) != 0 && errno != ENOENT)
        return false;
    return dbfile::bumpChanges(dbfile::dirOf(mark));
}

// A host other than 1 or 2 gives an empty string, which is none of the states.
std::string Platform::dbHostState(int host) const {
    if (host != 1 && host != 2)
        return "";
    return dbhaHostState(dbPath(host));
}

std::string Platform::vip() const {
    auto it = mParams.find("@VIP");
    return it != mParams.end() ? it->second : "127.0.0.10";
}

std::string Platform::hostIp() const {
    auto it = mParams.find("@IPCIP");
    return it != mParams.end() ? it->second : "127.0.0.2";
}

unsigned long Platform::dhKey() const {
    return key("ZIDIZ_SHMKEY", 0x7101);
}

int Platform::userPort() const {
    return (int)param("VORM_PORT", 30009);
}

// The same parameter as userPort(): the two ports share a number and differ in the address they
// are reached at, with hostIp() for the spokes.
int Platform::spokePort() const {
    return (int)param("VORM_PORT", 30009);
}

int Platform::ipcPort() const {
    return (int)param("@SLD.0", 30019);
}

// The hub takes peers of its own IMS entity type only, which its block
// name's first letter gives.
int Platform::imsType() const {
    // mBlock starts as "SLD", so its S takes the default and gives 3.
    switch (mBlock[0]) {
    case 'I':
        return 1;
    case 'P':
        return 2;
    case 'L':
        return 6;
    default:
        return 3;
    }
}

int Platform::haPort() const {
    return (int)param("HA_PORT", 11244);
}

std::string Platform::removedSummary() const {
    return mRemoved;
}

int Platform::ipcPort(int inst) const {
    // Reads what writeTopology recorded from the block's port list. Without an entry, instance 0
    // gets 30019 and any other 30020.
    return (int)param("@" + mBlock + "." + std::to_string(inst), inst == 0 ? 30019 : 30020);
}

std::string Platform::ipcAddr(int inst) const {
    // With the defaults for host and block, the hub is "1.7.0" and the worker "1.7.1".
    return std::to_string(param("@HOSTID", 1)) + "." +
           std::to_string(param("@BLKID." + mBlock, 7)) + "." + std::to_string(inst);
}

bool Platform::raiseLogLevel(const std::string& name, unsigned bits) {
    // Only these two names map to an instance. Any other gives false without running the tool.
    const int inst = name == "hub" ? 0 : name == "worker" ? 1 : -1;
    if (inst < 0)
        return false;
    // The longest text, "+0x" with eight hex digits and the final zero, takes 12 bytes. The plus
    // sign asks for bits to be added: 0x30 is passed as "+0x30".
    char lev[16];
    snprintf(lev, sizeof lev, "+0x%x", bits);
    return runTool({bin("platform/cfgseg/vorm-cfgseg"), "loglevel", ipcAddr(inst), lev},
                   mOpt.runDir + "/cfgseg.out");
}

bool Platform::setDbHostDown(int host, bool down) {
    return dbHostDown(host, down);
}

} // namespace vormlocal
