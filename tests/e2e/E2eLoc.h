// The location tables seen from outside, for the scenarios of the safety
// net around them: rows written straight into the database files and read
// back with every column, the segment's entries with their indices and
// owners (vorm-dh), the hub's segment removed so that a start loads afresh,
// and an activation that does not wait for the load.
#ifndef VORM_E2ELOC_H
#define VORM_E2ELOC_H

#include "DbFile.h"
#include "DbReplLog.h"
#include "E2e.h"
#include "LocalPlatform.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

inline long msSince(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

inline void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline bool contains(const std::string& s, const std::string& what) {
    return s.find(what) != std::string::npos;
}

inline size_t countFrom(const std::vector<std::string>& lines, const std::string& what,
                        size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < lines.size(); i++)
        n += contains(lines[i], what) ? 1 : 0;
    return n;
}

// Waits up to ms for f() to hold, looking every 50 ms.
template <class F> bool waitFor(int ms, F f) {
    for (Clock::time_point t = Clock::now();; sleepMs(50)) {
        if (f())
            return true;
        if (msSince(t) >= ms)
            return false;
    }
}

// The keys pattern % i for i in [from, to) that take(i) keeps (all when
// take is empty).
inline std::vector<std::string> keysOf(const char* pattern, long from, long to,
                                       const std::function<bool(long)>& take = nullptr) {
    std::vector<std::string> out;
    for (long i = from; i < to; i++) {
        if (take && !take(i))
            continue;
        char k[128];
        snprintf(k, sizeof k, pattern, i);
        out.push_back(k);
    }
    return out;
}

// A size from the environment (the full sizes for a run by hand), or the
// CI default.
inline long sizeFromEnv(const char* name, long def, long min = 1) {
    const char* e = getenv(name);
    long v = e != nullptr ? atol(e) : 0;
    return v >= min ? v : def;
}

const char* const kUidTbl = "SLD_SIPMSG_LDINFO_TBL";
const char* const kWcTbl = "SLD_UID_WCARD_TBL";

// The hub's line of a location load that completed; its failure's line
// holds the same text after "FAIL! ", at another level.
const char* const kLoadedLine = "INF loading... user location info. from CSM [mUid=";

// Besides the locations, the identities' table holds rows of the tables'
// own state: the load's marker (a load of the cluster is in progress), the
// mirror stamp (the host and segment that mirror the cluster), the mirror
// count (which DBRM writes behind the changes it counts) and the marks of
// database hosts that missed changes, each with a row id past any capacity
// and a key of 128 characters, which no request can carry.
const long kMarkerRowId = 4294967295L;
const long kStampRowId = 4294967294L;
const long kCountRowId = 4294967291L;
const long kMissedRowId = 4294967290L;
// Rows of keys that tables not whole lacked, kept by a pass: no location,
// never loaded.
const long kKeptRowId = 4294967293L;
// Rows of keys the tables lack set aside while a load may have been cut
// short: loaded by a load, placed or kept once that is settled.
const long kSetAsideRowId = 4294967292L;
inline std::string markerKey() {
    std::string k;
    for (int i = 0; i < 4; i++)
        k += "#vorm#location-load-in-progress#";
    return k;
}
// The marker's key of a writer that says every host took its write.
inline std::string markerEveryKey() {
    std::string k;
    for (int i = 0; i < 3; i++)
        k += "#vorm#location-load-in-progress#";
    return k + "#vorm#taken-by-every-host#######";
}
inline bool stateRow(long rowId) {
    return rowId >= kStampRowId || rowId == kCountRowId || rowId == kMissedRowId;
}
// The key of the mark that database host `hostText` missed changes.
inline std::string missedKey(const std::string& hostText) {
    std::string k = "#vorm#location-host-missed######";
    k += (char)('0' + hostText.size() / 10);
    k += (char)('0' + hostText.size() % 10);
    k += hostText;
    k.resize(128, '#');
    return k;
}
inline bool stateKey(const std::string& key) {
    return key.size() == 128 && key.compare(0, 15, "#vorm#location-") == 0;
}
// The location keys of a column of identities: the state rows left out.
inline std::vector<std::string> locationKeys(std::vector<std::string> keys) {
    keys.erase(std::remove_if(keys.begin(), keys.end(), stateKey), keys.end());
    return keys;
}

// A location row with every column but the cluster's.
struct LocRow {
    std::string key; // mIdentity or mWCard
    long rowId = -1;
    long vc = 0;   // mVCID
    long inst = 0; // mInst
    std::string vdn;
};

// Rows of one cluster written into both database hosts (or those of
// `hosts`) in one transaction each, as an earlier hub and DBRM would have
// left them.
inline bool storeRows(const vormlocal::Platform& p, long vcid, bool wildcards,
                      const std::vector<LocRow>& rows, std::string* why,
                      const std::vector<int>& hosts = {1, 2}) {
    for (int host : hosts) {
        sqlite3* db = nullptr;
        if (sqlite3_open(p.dbPath(host).c_str(), &db) != SQLITE_OK) {
            *why = "cannot open " + p.dbPath(host);
            sqlite3_close(db);
            return false;
        }
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        const char* sql =
            wildcards ? "INSERT INTO SLD_UID_WCARD_TBL (VCID, mRowId, mWCard, mVDN, mVCID, "
                        "mInst) VALUES (?, ?, ?, ?, ?, ?)"
                      : "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID, mRowId, mIdentity, mVCID, "
                        "mInst) VALUES (?, ?, ?, ?, ?)";
        sqlite3_stmt* st = nullptr;
        bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
        for (size_t i = 0; ok && i < rows.size(); i++) {
            const LocRow& r = rows[i];
            int c = 1;
            sqlite3_bind_int64(st, c++, vcid);
            sqlite3_bind_int64(st, c++, r.rowId);
            sqlite3_bind_text(st, c++, r.key.c_str(), -1, SQLITE_TRANSIENT);
            if (wildcards)
                sqlite3_bind_text(st, c++, r.vdn.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, c++, r.vc);
            sqlite3_bind_int64(st, c++, r.inst);
            ok = sqlite3_step(st) == SQLITE_DONE;
            sqlite3_reset(st);
        }
        if (!ok)
            *why = std::string("seeding ") + p.dbPath(host) + ": " + sqlite3_errmsg(db);
        sqlite3_finalize(st);
        ok = sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
             ok;
        sqlite3_close(db);
        if (!ok)
            return false;
    }
    return true;
}

// One statement on database host 1 or 2, behind the processes' back: on
// the file itself, which the stand-in's replication does not see.
inline bool execOn(const vormlocal::Platform& p, int host, const std::string& sql,
                   std::string* why) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(p.dbPath(host).c_str(), &db) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 5000);
        char* err = nullptr;
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
        if (!ok)
            *why = sql + ": " + (err != nullptr ? err : "?");
        sqlite3_free(err);
    } else {
        *why = "cannot open " + p.dbPath(host);
    }
    sqlite3_close(db);
    return ok;
}

// One statement on both database hosts, behind the processes' back.
inline bool execBoth(const vormlocal::Platform& p, const std::string& sql, std::string* why) {
    return execOn(p, 1, sql, why) && execOn(p, 2, sql, why);
}

// Every row of a location table of database host 1 or 2, by key (a key
// stored twice is counted in *dups).
inline std::map<std::string, LocRow> readRows(const vormlocal::Platform& p, int host,
                                              bool wildcards, size_t* dups = nullptr) {
    std::map<std::string, LocRow> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(p.dbPath(host).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    const char* sql = wildcards ? "SELECT mWCard, mRowId, mVCID, mInst, mVDN FROM SLD_UID_WCARD_TBL"
                                : "SELECT mIdentity, mRowId, mVCID, mInst, '' FROM "
                                  "SLD_SIPMSG_LDINFO_TBL";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            LocRow r;
            const unsigned char* k = sqlite3_column_text(st, 0);
            const unsigned char* v = sqlite3_column_text(st, 4);
            r.key = k != nullptr ? (const char*)k : "";
            r.rowId = (long)sqlite3_column_int64(st, 1);
            r.vc = (long)sqlite3_column_int64(st, 2);
            r.inst = (long)sqlite3_column_int64(st, 3);
            r.vdn = v != nullptr ? (const char*)v : "";
            if (!out.emplace(r.key, r).second && dups != nullptr)
                ++*dups;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The data-house key of the loaded topology.
inline unsigned long dhKey(const vormlocal::Platform& p) {
    std::ifstream in(p.topologyPath());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string a, b, v;
        if (ls >> a >> b >> v && a == "shmkey" && b == "ZIDIZ_SHMKEY")
            return strtoul(v.c_str(), nullptr, 0);
    }
    return 0x7101;
}

// The connection text of database host 1 or 2 in the loaded topology, as
// the processes name the host in their lines and in the rows' keys.
inline std::string dbHostText(const vormlocal::Platform& p, int host) {
    std::ifstream in(p.topologyPath());
    const std::string want = "DB_HOST" + std::to_string(host);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string a, b, v;
        if (ls >> a >> b >> v && a == "param" && b == want)
            return v;
    }
    return "";
}

// The hub's segment removed (the hub must be gone), so that its next start
// makes it afresh and loads from the database.
inline bool removeSegment(const vormlocal::Platform& p) {
    int id = shmget((key_t)dhKey(p), 0, 0);
    return id >= 0 && shmctl(id, IPC_RMID, nullptr) == 0;
}

// A segment entry of "uid" or "uidwc" as vorm-dh lists it.
struct SegEntry {
    long idx = -1;
    long vc = -1;
    long inst = -1;
    std::string vdn;
};

// The entries of a location table by key; false when vorm-dh cannot list
// them.
inline bool segmentEntries(const vormlocal::Platform& p, const std::string& table,
                           std::map<std::string, SegEntry>* out) {
    out->clear();
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "'%s' -k 0x%lx -t %s -j -n 100000000 2>/dev/null",
             p.bin("tools/vorm-dh").c_str(), dhKey(p), table.c_str());
    FILE* f = popen(cmd, "r");
    if (f == nullptr)
        return false;
    std::string j;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        j.append(buf, n);
    if (pclose(f) != 0)
        return false;
    size_t at = j.find("\"entries\":");
    if (at == std::string::npos)
        return false;
    // {"idx":N,"key":"...","vc":N,"inst":N[,"vdn":"..."]}: keys and VDNs
    // here hold no quote, brace or backslash.
    for (at = j.find("{\"idx\":", at); at != std::string::npos; at = j.find("{\"idx\":", at + 1)) {
        const std::string one = j.substr(at, j.find('}', at) - at);
        auto text = [&](const char* name) -> std::string {
            const std::string n = std::string("\"") + name + "\":\"";
            size_t s = one.find(n);
            if (s == std::string::npos)
                return "";
            s += n.size();
            return one.substr(s, one.find('"', s) - s);
        };
        auto num = [&](const char* name) -> long {
            const std::string n = std::string("\"") + name + "\":";
            size_t s = one.find(n);
            return s == std::string::npos ? -1 : atol(one.c_str() + s + n.size());
        };
        SegEntry e;
        e.idx = num("idx");
        e.vc = num("vc");
        e.inst = num("inst");
        e.vdn = text("vdn");
        (*out)[text("key")] = e;
    }
    return true;
}

// Lines of the HA daemon's record before a start of the hub: where the
// activation looks for its registration.
inline size_t hadMark(const vormlocal::Platform& p) {
    return p.lines("had").size();
}

// Once the hub started after `mark` has registered on its HA link, the HA
// daemon makes it active (UNKNOWN, then ACTIVE: the daemon announces
// changes only) without waiting for the activation's steps, the location
// load among them.
inline bool activateNoWait(vormlocal::Platform& p, size_t mark, int ms) {
    for (Clock::time_point t = Clock::now(); msSince(t) < ms; sleepMs(20)) {
        std::vector<std::string> l = p.lines("had");
        for (size_t i = l.size() < mark ? 0 : mark; i < l.size(); i++)
            if (contains(l[i], "\"msg\":\"REGISTER\"") &&
                contains(l[i], "\"block\":7,\"inst\":0,")) {
                p.haCommand("status 1 unknown");
                p.haCommand("status 1 active");
                return true;
            }
        if (!p.running("hub"))
            return false;
    }
    return false;
}

// The first line of the last start of a process's log (the start's lock of
// its memory), 0 when there is none.
inline size_t lastStart(const std::vector<std::string>& l) {
    for (size_t i = l.size(); i > 0; i--)
        if (contains(l[i - 1], "OK! mlockall(MCL_CURRENT"))
            return i - 1;
    return 0;
}

// Seconds of the day of a process's log line ("MMDD HH:MM:SS.ffff ..."),
// -1 when it has none.
inline double lineSeconds(const std::string& l) {
    int h = 0, m = 0;
    double s = 0;
    return sscanf(l.c_str(), "%*s %d:%d:%lf", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1;
}

// Seconds of the local day now, as the processes stamp their lines.
inline double nowOfDay() {
    const auto now = std::chrono::system_clock::now();
    const time_t sec = std::chrono::system_clock::to_time_t(now);
    tm t{};
    localtime_r(&sec, &t);
    const double frac =
        (double)(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())
                     .count() %
                 1000000) /
        1e6;
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + frac;
}

// The time of "location reconciliation done in N ms" lines after `from`.
inline std::vector<long> passTimes(const std::vector<std::string>& l, size_t from = 0) {
    std::vector<long> ms;
    const std::string done = "location reconciliation done in ";
    for (size_t i = from; i < l.size(); i++) {
        size_t at = l[i].find(done);
        if (at != std::string::npos)
            ms.push_back(atol(l[i].c_str() + at + done.size()));
    }
    return ms;
}

// A reconciliation pass as a process's log shows it: its start and end as
// times of day, its own time and counters when it completed.
struct PassSpan {
    double start = -1, end = -1;
    long ms = -1; // "done in N ms"; -1 when it did not complete
    std::string counters;
};

inline std::vector<PassSpan> passSpans(const std::vector<std::string>& l, size_t from = 0) {
    std::vector<PassSpan> out;
    const std::string done = "location reconciliation done in ";
    for (size_t i = from; i < l.size(); i++) {
        const std::string& x = l[i];
        if (contains(x, "location reconciliation start")) {
            if (!out.empty() && out.back().end < 0)
                out.back().end = lineSeconds(x);
            out.push_back(PassSpan());
            out.back().start = lineSeconds(x);
            continue;
        }
        if (out.empty() || out.back().end >= 0)
            continue;
        const size_t at = x.find(done);
        if (at != std::string::npos) {
            out.back().end = lineSeconds(x);
            out.back().ms = atol(x.c_str() + at + done.size());
            out.back().counters = x.substr(x.find('[', at));
        } else if (contains(x, "location reconciliation dropped") ||
                   contains(x, "location reconciliation stopped") ||
                   contains(x, "location reconciliation failed")) {
            out.back().end = lineSeconds(x);
        }
    }
    return out;
}

// One counter of a pass's counters ("[uid read=.. ins=.. ...][uidWc ...]"):
// table 0 the identities, 1 the wildcards.
inline long passCounter(const std::string& counters, int table, const std::string& name) {
    size_t at = counters.find(table == 0 ? "[uid " : "[uidWc ");
    if (at == std::string::npos)
        return -1;
    at = counters.find(" " + name + "=", at);
    return at == std::string::npos ? -1 : atol(counters.c_str() + at + name.size() + 2);
}

// Until a process's passes are quiet: its last reconciliation line since
// `from` is a pass done (a pass followed by another says so on the next
// line, "again in"), and nothing followed for `quietMs`; false after ms.
inline bool passesQuiet(const vormlocal::Platform& p, const std::string& name, size_t from, int ms,
                        int quietMs = 1000) {
    long lastAt = -1;
    Clock::time_point since = Clock::now();
    for (Clock::time_point t = Clock::now(); msSince(t) < ms; sleepMs(100)) {
        const std::vector<std::string> l = p.lines(name);
        // A log shorter than the mark began again: all of it is new.
        if (l.size() < from)
            from = 0;
        long last = -1;
        // A pass that kept rows says so right after its "done in".
        for (size_t i = from; i < l.size(); i++)
            if (contains(l[i], "location reconciliation") &&
                !contains(l[i], "location reconciliation kept "))
                last = (long)i;
        if (last != lastAt) {
            lastAt = last;
            since = Clock::now();
        }
        if (last >= 0 && contains(l[(size_t)last], "location reconciliation done in") &&
            msSince(since) >= quietMs)
            return true;
    }
    return false;
}

// Rows of a database host without the tables' state rows (kept rows stay:
// they are rows of keys).
inline std::map<std::string, LocRow> locations(const vormlocal::Platform& p, int host) {
    std::map<std::string, LocRow> rows = readRows(p, host, false);
    for (auto it = rows.begin(); it != rows.end();)
        it = stateRow(it->second.rowId) ? rows.erase(it) : std::next(it);
    return rows;
}

// The state row under `rowId` of database host 1 or 2 whose key is `key`
// (any key where it is empty): false where it has none.
inline bool stateRowOn(const vormlocal::Platform& p, int host, long rowId, const std::string& key,
                       LocRow* out) {
    for (const auto& kv : readRows(p, host, false))
        if (kv.second.rowId == rowId && (key.empty() || kv.first == key)) {
            *out = kv.second;
            return true;
        }
    return false;
}

// The mirror count database host 1 or 2 holds (mVCID the high 32 bits,
// mInst the low), 0 where it holds none.
inline unsigned long long mirrorCountOn(const vormlocal::Platform& p, int host) {
    LocRow r;
    if (!stateRowOn(p, host, kCountRowId, "", &r))
        return 0;
    return ((unsigned long long)(unsigned long)r.vc << 32) + (unsigned long)r.inst;
}

// Both database hosts hold every commit the other's replication sent
// (false when a log cannot be read): a row written on both hosts apart may
// come back on one for a moment, until the other's delete follows its
// insert there.
inline bool replicationIdle(const vormlocal::Platform& p) {
    dbfile::LogShipper logs(dbfile::dirOf(p.dbPath(1)));
    for (int h : {1, 2}) {
        std::string name = dbfile::nameOf(p.dbPath(h));
        if (name.size() > 3)
            name.resize(name.size() - 3);
        if (logs.pending(name) != 0)
            return false;
    }
    return true;
}

// Whether database host `on` holds the mark that database host `named`
// missed location changes.
inline bool missedMarkOn(const vormlocal::Platform& p, int on, int named) {
    LocRow r;
    return stateRowOn(p, on, kMissedRowId, missedKey(dbHostText(p, named)), &r);
}

} // namespace e2e

#endif
