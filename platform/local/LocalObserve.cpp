// The local platform's processes observed from outside: their table, logs
// and ports, the segments (through vorm-dh), the database files and the
// SIP port.
#include "DbFile.h"
#include "DbReplLog.h"
#include "LocalInternal.h"
#include "LocalPlatform.h"
#include "SipOptionsProbe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vormlocal {

namespace local {

// Whether a socket listens on ip:port, from the kernel's socket tables of
// this network namespace: no connection is made, so the listening process
// sees nothing (a probe's connection would end in its log as a peer that
// closed). A listener on the wildcard address counts; so does one of an
// IPv6 socket on the mapped form of an IPv4 address.
bool tcpListening(const std::string& ip, int port) {
    unsigned char want[16], mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    in_addr a4;
    bool v4 = inet_pton(AF_INET, ip.c_str(), &a4) == 1;
    if (v4) {
        memcpy(mapped + 12, &a4, 4);
        memcpy(want, mapped, 16);
    } else if (inet_pton(AF_INET6, ip.c_str(), want) != 1) {
        return false;
    }
    static const unsigned char any6[16] = {};
    static const unsigned char any4mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const bool six = strcmp(file, "/proc/net/tcp6") == 0;
        for (const std::string& line : splitLines(readFile(file))) {
            // "sl: local rem st ...": the address as the words the kernel
            // holds, printed in hex; the port in host order.
            char local[64], rem[64], st[8];
            if (sscanf(line.c_str(), " %*[^:]: %63s %63s %7s", local, rem, st) != 3 ||
                strcmp(st, "0A") != 0)
                continue;
            char* colon = strchr(local, ':');
            if (colon == nullptr || strtol(colon + 1, nullptr, 16) != port)
                continue;
            *colon = 0;
            unsigned char got[16];
            if (!six) {
                if (strlen(local) != 8)
                    continue;
                const uint32_t w = (uint32_t)strtoul(local, nullptr, 16);
                memcpy(got, any4mapped, 12);
                memcpy(got + 12, &w, 4);
            } else {
                if (strlen(local) != 32)
                    continue;
                for (int i = 0; i < 4; i++) {
                    const std::string word(local + 8 * i, 8);
                    const uint32_t w = (uint32_t)strtoul(word.c_str(), nullptr, 16);
                    memcpy(got + 4 * i, &w, 4);
                }
            }
            if (memcmp(got, want, 16) == 0 || memcmp(got, any6, 16) == 0 ||
                (v4 && memcmp(got, any4mapped, 16) == 0))
                return true;
        }
    }
    return false;
}

std::string& sipClientPath() {
    static std::string p;
    return p;
}

std::function<bool()>& stopCheck() {
    static std::function<bool()> f;
    return f;
}

} // namespace local

using namespace local;

namespace {

// A count in a stand-in's JSON line ("name":N), 0 when it has none.
long counted(const std::string& line, const std::string& name) {
    const size_t at = line.find("\"" + name + "\":");
    return at == std::string::npos ? 0 : strtol(line.c_str() + at + name.size() + 3, nullptr, 10);
}

// The location tables' marks in vorm-dh's JSON, as an operator reads them:
// whether they are the truth of the rows, what the activation left them in,
// and what that refuses.
std::string locMarksText(const std::string& dh) {
    const size_t at = dh.find("\"locMarks\":{");
    if (at == std::string::npos)
        return "not readable (vorm-dh)";
    const std::string m = dh.substr(at, dh.find('}', at) - at);
    auto num = [&](const char* name) { return counted(m, name); };
    std::string load;
    const size_t l = m.find("\"load\":\"");
    if (l != std::string::npos)
        load = m.substr(l + 8, m.find('"', l + 8) - l - 8);
    std::string t = num("whole") ? "whole" : "not whole";
    t += num("complete") ? ", complete (passes may run)" : ", not complete";
    if (load == "running")
        t += "; a load is running: changes off the mirror, deletes refused until it has "
             "placed the rows it read, by key after";
    else if (load == "undecided")
        t += "; undecided (no database host answers): changes off the mirror, deletes refused";
    else if (load == "keeping")
        t += "; kept until their first pass: changes off the mirror, deletes by key on the "
             "database";
    else if (load == "doubt")
        t += "; a load in doubt (a database host that took its marker does not answer): the "
             "first pass sets the rows of keys the tables lack aside; changes off the mirror, "
             "deletes by key on the database";
    else if (load == "set-aside")
        t += "; a load in doubt: the rows of keys the tables lack are set aside (not in service) "
             "until that host answers (the hub's log says what to do if it never does)";
    else if (load == "restoring")
        t += "; a load cut short is finished: the next pass places the rows set aside; changes "
             "off the mirror, deletes by key on the database";
    else if (load == "restored")
        t += "; a load cut short is finished over the rows set aside: deletes by key on the "
             "database until its marker rows are gone";
    // Locations a load in doubt holds set aside, as the segment counts them.
    const long aside = num("setAside");
    if (aside > 0)
        t += "; " + std::to_string(aside) + " locations set aside, not in service";
    t += num("markerOwed") ? "; a load's marker row owes a delete" : "";
    const long ago = num("judgedAgoMs");
    if (ago >= 0)
        t += "; judged not whole " + std::to_string(ago / 1000) + " s ago";
    // Rows the last reconciliation pass left under the kept row id: keys
    // tables not whole lacked and nobody here deleted.
    auto kept = [&](const std::string& name) {
        const size_t n = dh.find("\"name\":\"" + name + "\"");
        return n == std::string::npos ? 0 : counted(dh.substr(n, dh.find('}', n) - n), "keptRows");
    };
    const long keptUid = kept("SldUidHash"), keptWc = kept("SldUidWcHash");
    if (keptUid + keptWc > 0)
        t += "; " + std::to_string(keptUid) + " identity and " + std::to_string(keptWc) +
             " wildcard rows kept (the last pass's count)";
    return t;
}

} // namespace

DbrmStatus Platform::dbrmStatus(int ms) {
    DbrmStatus st;
    const size_t from = lines("dbrm").size();
    if (!command("dbrm", "status"))
        return st;
    std::string s;
    if (waitLine("dbrm", "\"event\":\"status\"", ms, from, &s) < 0)
        return st;
    st.ok = true;
    st.received = counted(s, "received");
    st.applied = counted(s, "applied");
    st.partial = counted(s, "partial");
    st.dropped = counted(s, "dropped");
    st.waiting = counted(s, "waiting");
    st.lagMs = counted(s, "lag");
    return st;
}

bool Platform::running(const std::string& name) const {
    reap();
    const Proc* p = find(name);
    return p != nullptr && p->running;
}

long Platform::openFds(const std::string& name) const {
    reap();
    const Proc* p = find(name);
    if (p == nullptr || !p->running)
        return -1;
    DIR* d = opendir(("/proc/" + std::to_string(p->pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    long n = 0;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

std::vector<ProcInfo> Platform::processes() const {
    reap();
    std::vector<ProcInfo> out;
    for (const Proc& p : mProcs)
        out.push_back(ProcInfo{p.name, p.pid, p.running, p.log});
    return out;
}

bool Platform::waitPort(const std::string& ip, int port, int ms, const std::string& proc) const {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        if (tcpListening(ip, port))
            return true;
        if (!proc.empty() && !running(proc))
            return false;
        if (msSince(t0) >= ms || stopAsked())
            return false;
        pause(kPollMs);
    }
}

bool Platform::waitHubServing(int ms) {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        if (running("hub") && tcpListening(vip(), userPort()))
            return true;
        if (msSince(t0) >= ms || stopAsked())
            return false;
        pause(kPollMs);
    }
}

std::string Platform::logPath(const std::string& name) const {
    const Proc* p = find(name);
    if (p != nullptr)
        return p->log;
    if (name == "hub")
        return mOpt.runDir + "/hub/SLD_0.log";
    if (name == "worker")
        return mOpt.runDir + "/worker/SLD_1.log";
    if (name == "had" || name == "zozu")
        return mOpt.runDir + "/" + name + ".json";
    if (name == "ipcsm" || name == "dbrm" || name == "dbha" || name.compare(0, 5, "relay") == 0 ||
        name.compare(0, 5, "spoke") == 0)
        return mOpt.runDir + "/" + name + ".json";
    return "";
}

std::vector<std::string> Platform::lines(const std::string& name) const {
    std::string path = logPath(name);
    if (path.empty())
        return {};
    // Whole lines only: a long line may reach the file in pieces, and its
    // first piece must not pass for it.
    std::string text = readFile(path);
    const size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    return splitLines(text);
}

long Platform::waitLine(const std::string& name, const std::string& text, int ms, size_t from,
                        std::string* found) const {
    Clock::time_point t0 = Clock::now();
    const std::string path = logPath(name);
    struct stat st;
    ino_t inode = !path.empty() && stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    bool first = true;
    for (;;) {
        // The file is named before it is read: a rotation in between shows
        // at the next look.
        const ino_t now = !path.empty() && stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
        std::vector<std::string> l = lines(name);
        // A log rotated since the mark (shorter than it, or another file than
        // at the last look): the lines after the mark up to the rotation are
        // in the rotated copy, and every line of the new file came after.
        if (l.size() < from || (!first && now != inode)) {
            std::string old = readFile(path + ".old");
            const size_t end = old.rfind('\n');
            old.resize(end == std::string::npos ? 0 : end + 1);
            const std::vector<std::string> o = splitLines(old);
            for (size_t i = from; i < o.size(); i++)
                if (o[i].find(text) != std::string::npos) {
                    if (found != nullptr)
                        *found = o[i];
                    return 0;
                }
            from = 0;
        }
        inode = now;
        first = false;
        for (size_t i = from; i < l.size(); i++)
            if (l[i].find(text) != std::string::npos) {
                if (found != nullptr)
                    *found = l[i];
                return (long)i;
            }
        if (msSince(t0) >= ms || stopAsked())
            return -1;
        pause(kPollMs);
    }
}

// The last "FAIL!" line of a process's log, as the reason it gave up.
std::string Platform::lastFailure(const std::string& name) const {
    std::vector<std::string> l = lines(name);
    for (size_t i = l.size(); i-- > 0;) {
        size_t at = l[i].find("FAIL!");
        if (at != std::string::npos)
            return ": " + l[i].substr(at);
    }
    return "";
}

// As waitLine, for a file that its process may have begun again (shorter
// than `from`: then from its start).
long Platform::waitFresh(const std::string& name, const std::string& text, int ms,
                         size_t from) const {
    Clock::time_point t0 = Clock::now();
    for (;;) {
        std::vector<std::string> l = lines(name);
        for (size_t i = l.size() < from ? 0 : from; i < l.size(); i++)
            if (l[i].find(text) != std::string::npos)
                return (long)i;
        if (msSince(t0) >= ms || stopAsked())
            return -1;
        pause(kPollMs);
    }
}

long Platform::segmentCount(const std::string& table) const {
    return countIn(segmentJson(), table);
}

// vorm-dh's JSON view of the data-house segment; empty when it cannot. It
// takes seconds on a full-size segment: read once for several counts.
std::string Platform::segmentJson() const {
    char k[32];
    snprintf(k, sizeof k, "0x%lx", key("ZIDIZ_SHMKEY", 0x7101));
    std::string out = mOpt.runDir + "/.dh.json";
    unlink(out.c_str());
    if (!runTool({bin("tools/vorm-dh"), "-k", k, "-j"}, out))
        return "";
    std::string j = readFile(out);
    unlink(out.c_str());
    return j;
}

long Platform::countIn(const std::string& j, const std::string& table) {
    static const std::map<std::string, std::string> names = {
        {"trsp", "SldTrspHash"},   {"tcm", "SldTcmHash"},     {"uid", "SldUidHash"},
        {"uidwc", "SldUidWcHash"}, {"white", "SldWhiteHash"}, {"bcm", "SldBcmCallHash"}};
    auto it = names.find(table);
    if (it == names.end())
        return -1;
    size_t at = j.find("\"name\":\"" + it->second + "\"");
    if (at == std::string::npos)
        return -1;
    size_t end = j.find('}', at);
    size_t h = j.find("\"holdNum\":", at);
    if (h == std::string::npos || h > end)
        return -1;
    return strtol(j.c_str() + h + 10, nullptr, 10);
}

long Platform::dbRows(int host, const std::string& table) const {
    if ((host != 1 && host != 2) || !exists(dbPath(host)))
        return -1;
    dbfile::Reader r(dbPath(host));
    long n = r.rows(table);
    // The identities' table holds the tables' own state rows too (the load's
    // marker, the mirror stamp, the mirror count, the marks of hosts that
    // missed changes): no locations.
    if (n > 0 && table == "SLD_SIPMSG_LDINFO_TBL")
        for (long long id : {4294967295LL, 4294967294LL, 4294967291LL, 4294967290LL}) {
            const long s = r.rowsWith(table, "mRowId", id);
            if (s > 0)
                n -= s;
        }
    return n;
}

std::vector<std::string> Platform::segmentKeys(const std::string& table) const {
    static const std::map<std::string, std::string> field = {
        {"trsp", "addr"}, {"uid", "key"}, {"uidwc", "key"}, {"white", "ip"}, {"bcm", "callId"}};
    std::vector<std::string> keys;
    auto it = field.find(table);
    if (it == field.end())
        return keys;
    char k[32];
    snprintf(k, sizeof k, "0x%lx", key("ZIDIZ_SHMKEY", 0x7101));
    std::string out = mOpt.runDir + "/.dh-keys.json";
    unlink(out.c_str());
    if (!runTool({bin("tools/vorm-dh"), "-k", k, "-t", table, "-j", "-n", "100000000"}, out))
        return keys;
    std::string j = readFile(out);
    unlink(out.c_str());
    size_t at = j.find("\"entries\":");
    if (at == std::string::npos)
        return keys;
    // The texts are escaped JSON strings: a key ends at the first quote
    // that no backslash escapes; escapes are kept as written.
    const std::string name = "\"" + it->second + "\":\"";
    for (at = j.find(name, at); at != std::string::npos; at = j.find(name, at)) {
        at += name.size();
        size_t end = at;
        while (end < j.size() && j[end] != '"')
            end += j[end] == '\\' ? 2 : 1;
        keys.push_back(j.substr(at, end - at));
        at = end;
    }
    return keys;
}

std::vector<std::string> Platform::dbColumn(int host, const std::string& table,
                                            const std::string& column) const {
    if ((host != 1 && host != 2) || !exists(dbPath(host)))
        return {};
    return dbfile::Reader(dbPath(host)).column(table, column);
}

namespace {

// The first "HH:MM:SS" of a log line, "" when none.
std::string clockOf(const std::string& line) {
    for (size_t i = 0; i + 8 <= line.size(); i++) {
        bool ok = line[i + 2] == ':' && line[i + 5] == ':';
        for (size_t k : {0, 1, 3, 4, 6, 7})
            ok = ok && isdigit((unsigned char)line[i + k]);
        if (ok)
            return line.substr(i, 8);
    }
    return "";
}

// The key of the mark that a database host missed location changes, as the
// hub writes it (row id 4294967290): the host's text after its length.
std::string missedKey(const std::string& hostText) {
    std::string k = "#vorm#location-host-missed######";
    k += (char)('0' + hostText.size() / 10 % 10);
    k += (char)('0' + hostText.size() % 10);
    k += hostText;
    k.resize(128, '#');
    return k;
}

// What a process's log says of its database hosts: the host DBHA named it
// last and when, and the last host that stopped answering it.
std::string dbViewOf(const std::vector<std::string>& log, const std::string& host1,
                     const std::string& host2) {
    std::string named, namedAt, lost, lostAt, change;
    for (const std::string& l : log) {
        size_t at = l.find("XDI_CHG_DBHOST succeed: dbHostIdx=");
        if (at != std::string::npos) {
            named = std::to_string(atoi(l.c_str() + at + 34) + 1);
            namedAt = clockOf(l);
        }
        at = l.find("DB STATUS CHANGED: [");
        if (at != std::string::npos) {
            const size_t e = l.find(']', at + 20);
            const size_t b = l.find('[', e);
            const size_t e2 = b == std::string::npos ? b : l.find(']', b);
            if (e != std::string::npos && e2 != std::string::npos)
                change = l.substr(at + 20, e - at - 20) + " => " + l.substr(b + 1, e2 - b - 1);
        }
        at = l.find(" stopped answering this hub");
        if (at != std::string::npos) {
            const size_t b = l.rfind(": ", at);
            if (b != std::string::npos) {
                lost = l.substr(b + 2, at - b - 2);
                lostAt = clockOf(l);
            }
        }
    }
    std::string t =
        named.empty() ? "DBHA named no host (it starts on host 1 and moves to the "
                        "other when a connect fails)"
                      : "host " + named + ", as DBHA named it at " + namedAt + " (" + change + ")";
    if (!lost.empty())
        t += "; " +
             (lost == host1   ? "host 1 (" + lost + ")"
              : lost == host2 ? "host 2 (" + lost + ")"
                              : lost) +
             " stopped answering it at " + lostAt;
    return t;
}

} // namespace

// Each host: its marks (what the stand-in does with it), the other host's
// commits it has not applied, the hub's mark of missed changes, its rows;
// how the two hosts'
// location keys differ; what DBHA made of them; and what the hub and the
// worker heard.
std::string Platform::dbHostsText() {
    std::ostringstream o;
    char b[1024];
    auto row = [&](const std::string& what, const std::string& text) {
        snprintf(b, sizeof b, "  %-15s %s\n", what.c_str(), text.c_str());
        o << b;
    };
    static const char* const kMeaning[] = {"", "DOWN: takes no connection, open ones fail",
                                           "FAILING: fails every statement",
                                           "FULL: takes no write"};
    long rows[3] = {-1, -1, -1};
    for (int h = 1; h <= 2; h++) {
        const std::string st = dbHostState(h);
        std::string t;
        if (st == "up")
            t = "up";
        else
            t = std::string(kMeaning[st == "down"      ? 1
                                     : st == "failing" ? 2
                                                       : 3]) +
                " (" +
                relPath(dbfile::besideOf(dbPath(h), st == "down"      ? ".down"
                                                    : st == "failing" ? ".fail"
                                                                      : ".full")) +
                ")";
        // What the other host's replication still owes it: applied once it
        // takes writes again.
        std::string other = dbfile::nameOf(dbPath(3 - h));
        if (other.size() > 3)
            other.resize(other.size() - 3);
        const long owed = dbfile::LogShipper(dbfile::dirOf(dbPath(h))).pending(other);
        if (owed > 0)
            t += "; " + std::to_string(owed) + " commits of host " + std::to_string(3 - h) +
                 " not applied yet";
        // The hub's mark that it missed changes, on either host: a fresh
        // load reads it only where the other does not answer.
        const std::string text = mParams["DB_HOST" + std::to_string(h)];
        long marked = 0;
        for (int on = 1; on <= 2; on++)
            marked += dbfile::Reader(dbPath(on))
                          .present("SLD_SIPMSG_LDINFO_TBL", "mIdentity", {missedKey(text)});
        if (marked > 0)
            t += "; MARKED by the hub as having missed location changes (until a pass over it "
                 "finds nothing to repair)";
        rows[h] = dbRows(h, "SLD_SIPMSG_LDINFO_TBL");
        // Kept rows (the kept row id) are no locations: said apart.
        auto keptRows = [&](const char* table) {
            const long n = dbfile::Reader(dbPath(h)).rowsWith(table, "mRowId", 4294967293LL);
            return n > 0 ? " (" + std::to_string(n) + " kept)" : std::string();
        };
        if (rows[h] < 0)
            t += "; no location table yet (" + relPath(dbPath(h)) + ")";
        else
            t += "; " + std::to_string(rows[h]) + " location rows" +
                 keptRows("SLD_SIPMSG_LDINFO_TBL") + ", " +
                 std::to_string(dbRows(h, "SLD_UID_WCARD_TBL")) + " wildcard rows" +
                 keptRows("SLD_UID_WCARD_TBL") + " (" + relPath(dbPath(h)) + ")";
        row("database " + std::to_string(h), t);
    }
    // The keys themselves, while they are few enough to read at a look.
    const long kCompareMax = 200000;
    if (rows[1] >= 0 && rows[2] >= 0 && rows[1] <= kCompareMax && rows[2] <= kCompareMax) {
        // The load's marker and the mirror stamp have keys of 128
        // characters, which no location has: they are no location.
        auto keys = [&](int h) {
            std::vector<std::string> k = dbColumn(h, "SLD_SIPMSG_LDINFO_TBL", "mIdentity");
            k.erase(std::remove_if(k.begin(), k.end(),
                                   [](const std::string& x) { return x.size() >= 128; }),
                    k.end());
            std::sort(k.begin(), k.end());
            return k;
        };
        const std::vector<std::string> k1 = keys(1), k2 = keys(2);
        std::vector<std::string> only1, only2;
        std::set_difference(k1.begin(), k1.end(), k2.begin(), k2.end(), std::back_inserter(only1));
        std::set_difference(k2.begin(), k2.end(), k1.begin(), k1.end(), std::back_inserter(only2));
        if (only1.empty() && only2.empty())
            row("hosts compared", "the same " + std::to_string(k1.size()) + " location keys");
        else
            row("hosts compared",
                "DIFFER: " + std::to_string(only1.size()) + " location key(s) only on host 1" +
                    (only1.empty() ? ""
                                   : " (" + only1[0] + (only1.size() > 1 ? ", ..." : "") + ")") +
                    ", " + std::to_string(only2.size()) + " only on host 2" +
                    (only2.empty() ? ""
                                   : " (" + only2[0] + (only2.size() > 1 ? ", ..." : "") + ")") +
                    " (a moment's lag of DBRM or the replication shows here too)");
    }
    // DBHA's last word, from its lines.
    std::string hosts[3], dbStatus, named;
    for (const std::string& l : lines("dbha")) {
        if (l.find("\"event\":\"host\"") != std::string::npos) {
            const long h = counted(l, "host");
            const size_t at = l.find("\"state\":\"");
            if ((h == 1 || h == 2) && at != std::string::npos)
                hosts[h] = l.substr(at + 9, l.find('"', at + 9) - at - 9);
        }
        if (l.find("\"event\":\"db status\"") != std::string::npos) {
            dbStatus =
                l.find("\"cur\":\"DB_ABNORMAL\"") != std::string::npos ? "abnormal" : "normal";
            named = std::to_string(counted(l, "host"));
        }
    }
    if (!mOpt.dbhaWatch)
        row("DBHA", "watches no host (it sends what it is told: dbhaCommand)");
    else if (hosts[1].empty())
        row("DBHA", "no look at the hosts yet");
    else
        row("DBHA", "sees host 1 " + hosts[1] + ", host 2 " + hosts[2] + "; database " +
                        (dbStatus.empty() ? "normal, no event sent"
                                          : dbStatus + ", host " + named + " named last"));
    for (const char* name : {"hub", "worker"})
        if (find(name) != nullptr)
            row(std::string(name) + "'s host",
                dbViewOf(lines(name), mParams["DB_HOST1"], mParams["DB_HOST2"]));
    return o.str();
}

std::string Platform::statusTable() {
    std::ostringstream o;
    char b[512];
    auto rel = [&](const std::string& path) { return relPath(path); };
    o << "  run directory " << mOpt.runDir << "\n\n";
    snprintf(b, sizeof b, "  %-10s %-8s %-8s %s\n", "process", "pid", "state", "log");
    o << b;
    for (const ProcInfo& p : processes()) {
        // The program's own log, and its standard output where that is apart
        // and has anything in it.
        std::string log = rel(p.log);
        const Proc* pr = find(p.name);
        struct stat st;
        if (pr != nullptr && !pr->out.empty() && pr->out != p.log &&
            stat(pr->out.c_str(), &st) == 0 && st.st_size > 0)
            log += "  (output: " + rel(pr->out) + ")";
        snprintf(b, sizeof b, "  %-10s %-8d %-8s %s\n", p.name.c_str(), (int)p.pid,
                 p.running ? "running" : "ended", log.c_str());
        o << b;
    }
    o << "\n";
    auto row = [&](const std::string& what, const std::string& text) {
        snprintf(b, sizeof b, "  %-15s %s\n", what.c_str(), text.c_str());
        o << b;
    };
    snprintf(b, sizeof b, "user port %s:%d %s; spoke port %s:%d", vip().c_str(), userPort(),
             running("hub") && tcpListening(vip(), userPort()) ? "accepting (active)"
                                                               : "not accepting",
             hostIp().c_str(), spokePort());
    row("hub", b);
    // A count vorm-dh or the database file cannot give shows as such.
    const std::string dh = segmentJson();
    const long uid = countIn(dh, "uid");
    const long trsp = countIn(dh, "trsp");
    if (uid < 0)
        snprintf(b, sizeof b, "not readable (vorm-dh)");
    else
        snprintf(b, sizeof b, "%ld locations, %ld wildcard identities, %ld transport%s (vorm-dh)",
                 uid, countIn(dh, "uidwc"), trsp, trsp == 1 ? "" : "s");
    row("segment", b);
    row("location tables", locMarksText(dh));
    o << dbHostsText();
    long zMsgs = 0, zChg = 0, zRecs = 0;
    for (const std::string& l : lines("zozu")) {
        if (l.find("\"msgId\"") == std::string::npos)
            continue;
        zMsgs++;
        if (l.find("\"kind\":\"CHG_INFO\"") != std::string::npos) {
            zChg++;
            size_t r = l.find("\"records\":");
            if (r != std::string::npos)
                zRecs += strtol(l.c_str() + r + 10, nullptr, 10);
        }
    }
    // Shadow requests have lines of their own only at the trace level; their
    // counts are in the stand-in's answer to "status", asked here while it
    // runs (its summary line comes at most once a second, behind the rows),
    // else in the last of its summary and status lines.
    const DbrmStatus now = running("dbrm") ? dbrmStatus(2000) : DbrmStatus();
    long dIn = 0, dRequests = 0, dApplied = 0, dReceived = 0, dCounted = 0;
    const std::string request = "\"id\":" + std::to_string((int)0x01000BD6) + ",";
    for (const std::string& l : lines("dbrm")) {
        if (l.find("\"dir\":\"in\"") != std::string::npos)
            (l.find(request) != std::string::npos ? dRequests : dIn)++;
        if (l.find("\"event\":\"applied\"") != std::string::npos)
            dApplied++;
        if (l.find("\"event\":\"summary\"") != std::string::npos ||
            l.find("\"event\":\"status\"") != std::string::npos) {
            dReceived = std::max(dReceived, counted(l, "received"));
            dCounted = std::max(dCounted, counted(l, "applied"));
        }
    }
    if (now.ok) {
        dReceived = (long)now.received;
        dApplied = (long)now.applied;
    } else {
        dApplied = std::max(dApplied, dCounted);
    }
    dIn += std::max(dRequests, dReceived);
    snprintf(b, sizeof b, "%ld messages, %ld CHG_INFO with %ld change records", zMsgs, zChg, zRecs);
    row("ZOZU server", b);
    std::string dbrm =
        std::to_string(dIn) + " messages, " + std::to_string(dApplied) + " applied to the database";
    if (now.ok) {
        if (now.waiting > 0)
            dbrm += ", " + std::to_string(now.waiting) + " waiting (lag)";
        if (now.partial > 0)
            dbrm += ", " + std::to_string(now.partial) + " in some database files only";
        if (now.dropped > 0)
            dbrm += ", " + std::to_string(now.dropped) + " dropped";
    } else {
        dbrm += " (its last summary)";
    }
    row("DBRM", dbrm);
    row("configuration", rel(topologyPath()) + " (owner only: it holds the run's secrets)");
    return o.str();
}

// ---- SIP ----

void setSipClient(const std::string& path) {
    sipClientPath() = path;
}

bool sipsakAvailable() {
    const char* path = getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= p.size()) {
        size_t c = p.find(':', at);
        std::string dir = p.substr(at, c == std::string::npos ? std::string::npos : c - at);
        if (!dir.empty() && access((dir + "/sipsak").c_str(), X_OK) == 0)
            return true;
        if (c == std::string::npos)
            break;
        at = c + 1;
    }
    return false;
}

std::string sipRequest(const std::string& ip, int port, int ms) {
    std::vector<std::string> argv;
    if (sipsakAvailable()) {
        // The port goes apart from the URI: sipsak shortens a five-digit
        // port written into the URI's copies in the headers.
        argv = {"sipsak", "-vv", "-E", "tcp", "-r", std::to_string(port), "-s", "sip:probe@" + ip};
    } else {
        argv = {sipClientPath(), ip, std::to_string(port), std::to_string(ms)};
    }
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
        return "";
    ChildStart c;
    c.argv = argv;
    c.searchPath = true;
    c.outFd = pfd[1];
    const pid_t pid = startChild(c, nullptr);
    if (pid < 0) {
        close(pfd[0]);
        close(pfd[1]);
        return "";
    }
    close(pfd[1]);
    std::string out;
    Clock::time_point t0 = Clock::now();
    bool timedOut = false;
    for (;;) {
        long left = ms - msSince(t0);
        if (left <= 0 || (stopCheck() && stopCheck()())) {
            timedOut = true;
            break;
        }
        // In slices, so that a stop asked for ends the wait.
        pollfd p{pfd[0], POLLIN, 0};
        int r = poll(&p, 1, (int)std::min(left, 100L));
        if (r == 0)
            continue;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        char b[4096];
        ssize_t n = read(pfd[0], b, sizeof b);
        if (n <= 0)
            break;
        out.append(b, (size_t)n);
    }
    close(pfd[0]);
    if (timedOut)
        ::kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    for (const std::string& l : splitLines(out)) {
        size_t at = l.find_first_not_of(" \t");
        if (at != std::string::npos && l.compare(at, 8, "SIP/2.0 ") == 0) {
            std::string s = l.substr(at);
            while (!s.empty() && (s.back() == '\r' || s.back() == ' '))
                s.pop_back();
            return s;
        }
    }
    return "";
}

std::string sipProbe(const std::string& ip, int port, int ms) {
    return sipOptionsProbe(ip.c_str(), port, ms, "vorm-local");
}

} // namespace vormlocal
