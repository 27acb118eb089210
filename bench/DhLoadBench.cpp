// The hub's activation load of the identity table: 1.25 million rows from
// the database through the embedded-SQL runtime into the shared location
// table (DhEntity::mXdiLoad), against the anchor: a raw sqlite3_step scan of
// the same file by the same query, reading the same five columns. A second
// pair reads the rows through the table class alone (what the database
// layer and the runtime stand-in cost) against the same anchor. The table
// is made empty again, outside the timing, before every pass.
//
// The load after churn, at 200,000 rows (cluster 4) and at 1.25 million
// (cluster 3, the rows above), each on a table with room for twice its rows
// (2.5 million identities: a segment of about 410 MB):
// - BM_LoadDense/N, the anchor: the rows' stored ids are 0..N-1 in key
//   order, the entries the load gives them;
// - BM_LoadGapped/N: the same rows, their ids N distinct ids drawn at
//   random below the room, in key order: half the entries freed at random,
//   as deletes leave them;
// - BM_LoadScattered/N: the same ids in random order of the keys, as rows
//   inserted at any time hold them (each row's entry lies anywhere in the
//   table, not next to the last one's).
//   Every row goes to the entry its id names. The time until mXdiLoad
//   returns is when the user port would open; the goal, within 1.5 times
//   the dense load, is a speed of at least 0.67 (the pairs compare this
//   process's CPU time, as the anchors do; the wall times of every case
//   after churn are printed after the summary). The hub has an event
//   world, where the load could leave row-id fixes to later steps: every
//   row is checked, outside the timing, to be at the entry its stored id
//   names and the load to be complete when mXdiLoad returns (nothing left
//   for later), or the pass fails; the "fixes" column says 0;
// - BM_LoadMoved/N: the gapped ids with 2 % of the rows given another row's
//   id and 1 % an id past the room: those rows take idle entries and their
//   ids are fixed by one key UPDATE each, in steps on the event world after
//   mXdiLoad returns. The pair times mXdiLoad against the dense load; the
//   fixes are then driven to the end (the world served until the load
//   completes, outside the timing) and checked in the rows; their count
//   ("fixes"), wall time ("fix_ms") and CPU time are printed after the
//   summary: what follows the opening of the port.
// - BM_LoadScatteredDup/N: the scattered ids with 3 % of the rows given
//   another row's id (as a load cut short and rows mirrored since leave
//   them): those rows take idle entries and their ids are fixed after
//   mXdiLoad returns, one key UPDATE a row and a transaction a step,
//   timed as BM_LoadMoved's.
// - BM_LoadScatteredDupUnshaped/N: the fixes' baseline, the same case with
//   the runtime stand-in preparing each UPDATE's text as written, as it did
//   before it kept a statement for each shape of text (literals as marks);
//   the ratio of the fixes' CPU times is printed after the summary.
// The databases have the shape of the local platform's, where a database
// holds one cluster: cluster 3's rows are an instance of their own and
// cluster 4's another (two files), each with the index the DBRM stand-in
// makes on (VCID, mRowId) and the statistics the embedded-SQL stand-in
// keeps (dbfile::keepStatistics, also before every query it prepares).
// With them the planner reads a cluster in the order its rows are stored
// (the plan of the load's query on each instance is printed after the
// summary), as a server that keeps its rows in memory would, not through
// the index one seek a row. The database layer's main connection is the
// case's cluster's own connection, both left open; which one is set before
// the case, outside the timing. The rows are stored in key order, so the
// scattered ids lie in an order unlike the rows'.
// The ids are written into the rows (one UPDATE of the cluster's rows,
// outside the timing) whenever a case needs others than the rows hold, and
// before every load pass the write-ahead log of the cluster's file is
// checkpointed into it; the room is the same for the four, so that they
// differ only by the ids.
//
// The hub runs as in production: its logging opened from the level file the
// local run writes (warnings and above, to its log file), and its
// synchronisation client connected to the vorm-zozu stand-in, so every row's
// change notice is queued and sent as in service; what the link still holds
// after a load leaves outside the timing. The configuration key and the
// segment key are fixed: the benchmark re-runs itself in private namespaces
// (tests/tools/ns-run), and its databases, log and level files live in one
// private directory that is removed at the end.
#include "BenchPlatform.h"
#include "BenchRatio.h"
#include "BkCTCP.h"
#include "BkWorld.h"
#include "DbFile.h"
#include "DhEntity.h"
#include "DhTestKit.h"
#include "EsqlControl.h"
#include "EsqlLocDb.h"
#include "GssApi.h"
#include "GssEntity.h"
#include "IpcPeerDbrm.h"
#include "ULog.h"
#include "XdiAltibase.h"
#include "XdiConn.h"
#include "XdiEsql.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/sockios.h>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <vector>

namespace {

const int kRows = 1250000;
const int kFewRows = 200000;
const xui8 kVc = 3;
const xui8 kVcFew = 4; // the 200,000 rows of the cases after churn
const xui32 kShmKey = 0x5D7E;
const char* kQuery = "SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM SLD_SIPMSG_LDINFO_TBL "
                     "WHERE VCID=3";

const int kZozuPort = 30404;

// The event world and the synchronisation client, connected to the
// stand-in before the first pass.
struct Link {
    BkWorld* world = nullptr;
    GssEntity* gss = nullptr;
    pid_t zozu = -1;
    bool ok = false;
};

void cycle(BkWorld* w) {
    BkFdsInfo info;
    bkWorldMakeRequest(w, &info);
    timeval& t = info.mSelect.mTimeout;
    if (t.tv_sec < 0 || t.tv_sec > 0 || t.tv_usec > 1000) {
        t.tv_sec = 0;
        t.tv_usec = 1000;
    }
    bkWorldWaitForEvents(w, &info);
    bkWorldDispatchSensor(w, &info);
}

Link& link() {
    static Link l;
    static bool done = false;
    if (done)
        return l;
    done = true;
    if (benchplatform::configureZozu(kZozuPort) == nullptr)
        return l;
    l.zozu = benchplatform::startZozuStandIn(kZozuPort);
    if (l.zozu < 0)
        return l;
    BkWorldOpt opt;
    bkWorldOptSetDefault(bkWorld_Select, &opt);
    opt.mIsUseSignalHandler = uFalse;
    opt.mDispatchNum = 1000;
    static char a0[] = "./DhLoadBench";
    static char* argv[] = {a0, nullptr};
    if (bkWorldInit(bkWorld_Select, 1, argv, opt, &l.world) != bkRtn_SUCCESS)
        return l;
    if (gssAppInit(l.world, &l.gss) != uTrue)
        return l;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (l.gss->mCanSend() != uTrue && std::chrono::steady_clock::now() < end)
        cycle(l.world);
    l.ok = l.gss->mCanSend() == uTrue;
    return l;
}

// Serves the loop until the link has handed everything to the stand-in.
void drainLink() {
    Link& l = link();
    for (;;) {
        Boolean writing = uFalse;
        if (l.gss->mConn2ZOZU == nullptr ||
            bkCTCPConnIsWriting(l.gss->mConn2ZOZU, &writing) != bkRtn_SUCCESS || writing != uTrue)
            break;
        cycle(l.world);
    }
    BkCTCPConnInfo info;
    if (l.gss->mConn2ZOZU == nullptr ||
        bkCTCPConnGetInfo(l.gss->mConn2ZOZU, &info) != bkRtn_SUCCESS)
        return;
    for (int out = 1; out > 0;) {
        if (ioctl(info.mFd, SIOCOUTQ, &out) != 0)
            break;
        if (out > 0)
            sched_yield();
    }
}

// A hub on a new segment for cluster vc with room for `room` identities,
// its database connection the bench's own (database use marked on), its
// synchronisation client the connected one, its timers on the bench's world.
std::unique_ptr<DhEntity> freshHub(xui8 vc = kVc, xui32 room = kRows) {
    dhtest::removeSeg(kShmKey);
    DhInfo i = dhtest::info(0, link().world);
    i.mVcId = vc;
    i.mShmKey = kShmKey;
    DhHubOpt o = {room, 10, uFalse};
    std::unique_ptr<DhEntity> dh(new DhEntity(DhMode_Hub, &i, &o));
    dhtest::shmHead(dh.get())->mUseXdi = uTrue;
    return dh;
}

// The row ids a cluster's rows hold: see the head of the file. Before a case
// has written any, the rows hold none of these (idsOther).
enum Ids { idsDense, idsGapped, idsScattered, idsMoved, idsScatteredDup, idsOther };

// Ids past every entry of the table, below the load's own rows' ids.
const xui32 kPastRoom = 3000000000u;

// A cluster and the database instance that holds its rows alone, as on
// the local platform: its connection of the database layer, left open, and
// the bench's own connection to the file, which writes the ids.
struct Cluster {
    xui8 vc;
    int rows;
    int first;        // the locIdentity number of its first row
    const char* host; // its instance's host text
    const char* conn; // the database layer's connection to it
    std::string path;
    sqlite3* writer;
    Ids held;
    std::vector<xui32> ids; // by row, as the rows hold them (unless idsOther)
    xui32 toMove;           // rows of idsMoved that cannot go to their id's entry
};

Cluster& cluster(int rows) {
    static Cluster big{kVc, kRows, 0, "benchdb", "DB_C0", "", nullptr, idsOther, {}, 0};
    static Cluster few{kVcFew, kFewRows, kRows, "benchdb4", "DB_C1", "", nullptr, idsOther, {}, 0};
    return rows == kFewRows ? few : big;
}

// The shape of the local platform's files: the index the DBRM stand-in
// makes on the rows it mirrors, which the runtime's planner may read a
// cluster through, and the statistics the runtime keeps (the raw anchor
// plans with them too).
void shapeAsThePlatform(const Cluster& c) {
    sqlite3* db = nullptr;
    std::string why;
    if (sqlite3_open(c.path.c_str(), &db) != SQLITE_OK ||
        !dbfile::execText(db, IpcPeerDbrm::indexText("SLD_SIPMSG_LDINFO_TBL").c_str(), &why) ||
        !dbfile::keepStatistics(db, "SLD_SIPMSG_LDINFO_TBL", &why)) {
        fprintf(stderr, "DhLoadBench: DBRM's index or the statistics not made: %s\n", why.c_str());
        exit(1);
    }
    sqlite3_close(db);
}

// The database layer's main connection is the cluster's own: a hub reads
// the instance of its cluster.
void useCluster(const Cluster& c) {
    snprintf(gXdiConn.mDbConn.mConnName, sizeof gXdiConn.mDbConn.mConnName, "%s", c.conn);
    gXdiConn.mDbConn.mConnStatus = 1;
}

// The two instances with their rows and their connections open, made once
// in the private directory; the main connection the big cluster's.
void setUp() {
    static bool done = false;
    if (done)
        return;
    done = true;
    Cluster& big = cluster(kRows);
    Cluster& few = cluster(kFewRows);
    const std::string tmpl = benchplatform::dir() + "/dbXXXXXX";
    big.path = esqltest::benchLocDb(
        tmpl.c_str(), kRows, [](int) { return (int)kVc; }, true);
    few.path = esqltest::addLocDb(
        few.conn, few.host, esqltest::locIds(kRows, kFewRows), [](int) { return (int)kVcFew; },
        true);
    shapeAsThePlatform(big);
    shapeAsThePlatform(few);
    useCluster(big);
}

// The same draw in every run: gapped ids are the rows' count of distinct
// ids below twice that, in key order; scattered ids the same ids in random
// order; moved ids the gapped ones with 2 % of the rows given the id of
// another row and 1 % an id past the table's room.
std::vector<xui32> idsOf(const Cluster& c, Ids kind, xui32* toMove) {
    const xui32 n = (xui32)c.rows;
    std::vector<xui32> ids(n);
    *toMove = 0;
    if (kind == idsDense) {
        std::iota(ids.begin(), ids.end(), 0u);
        return ids;
    }
    std::mt19937 random(c.vc);
    std::vector<xui32> all(2 * (size_t)n);
    std::iota(all.begin(), all.end(), 0u);
    std::shuffle(all.begin(), all.end(), random);
    all.resize(n);
    if (kind != idsScattered && kind != idsScatteredDup)
        std::sort(all.begin(), all.end());
    ids.swap(all);
    if (kind == idsScatteredDup) {
        // 3 % of the rows given the id of another row, as a load cut short
        // and rows mirrored since leave them.
        std::vector<xui32> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), random);
        const xui32 dup = 3 * n / 100;
        for (xui32 k = 0; k < dup; ++k)
            ids[order[k]] = ids[order[dup + k]];
        *toMove = dup;
    }
    if (kind == idsMoved) {
        std::vector<xui32> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), random);
        const xui32 dup = n / 50, past = n / 100;
        for (xui32 k = 0; k < dup; ++k)
            ids[order[k]] = ids[order[dup + k]];
        for (xui32 k = 0; k < past; ++k)
            ids[order[2 * dup + k]] = kPastRoom + k;
        *toMove = dup + past;
    }
    return ids;
}

const Cluster* sWriting = nullptr; // whose ids bench_row_id gives

// bench_row_id(mIdentity, mRowId): the id sWriting gives the row of that
// identity; other rows (the load's marker) keep theirs.
void benchRowId(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const char* key = (const char*)sqlite3_value_text(argv[0]);
    if (key != nullptr && sWriting != nullptr && strncmp(key, "sip:user", 8) == 0) {
        char* end = nullptr;
        const long n = strtol(key + 8, &end, 10) - sWriting->first;
        if (*end == '@' && n >= 0 && n < sWriting->rows) {
            sqlite3_result_int64(ctx, sWriting->ids[(size_t)n]);
            return;
        }
    }
    sqlite3_result_value(ctx, argv[1]);
}

sqlite3* writer(Cluster& c) {
    if (c.writer != nullptr)
        return c.writer;
    sqlite3_open_v2(c.path.c_str(), &c.writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_busy_timeout(c.writer, 10000);
    sqlite3_create_function(c.writer, "bench_row_id", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                            nullptr, benchRowId, nullptr, nullptr);
    return c.writer;
}

// Every write so far moved from the write-ahead log into the cluster's
// file, so that every pass reads the rows from the same place.
void settleDb(Cluster& c) {
    sqlite3_wal_checkpoint_v2(writer(c), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// The cluster's rows given the ids of `kind`, unless they hold them.
bool storeIds(Cluster& c, Ids kind) {
    if (c.held == kind)
        return true;
    std::vector<xui32> ids = idsOf(c, kind, &c.toMove);
    c.held = idsOther;
    c.ids.swap(ids);
    sWriting = &c;
    sqlite3* db = writer(c);
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(db,
                                 "UPDATE SLD_SIPMSG_LDINFO_TBL SET mRowId = "
                                 "bench_row_id(mIdentity, mRowId) WHERE VCID = ?",
                                 -1, &st, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_bind_int(st, 1, c.vc) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE &&
         sqlite3_changes(db) >= c.rows;
    sqlite3_finalize(st);
    sWriting = nullptr;
    if (!ok) {
        fprintf(stderr, "DhLoadBench: the row ids not written: %s\n", sqlite3_errmsg(db));
        return false;
    }
    c.held = kind;
    return true;
}

// Rows of the cluster that the table does not hold at the entry their id
// names.
xui32 offTheirEntry(const DhEntity& dh, const Cluster& c) {
    const DhLocTablesRows& tables = dh.mGetLocTablesRows();
    const xui32 room = tables.mLocCapacity(false);
    xui32 off = 0;
    for (int i = 0; i < c.rows; ++i) {
        const xui32 id = c.ids[(size_t)i];
        if (id >= room || !tables.mLocHolds(false, id, esqltest::locIdentity(c.first + i).c_str()))
            ++off;
    }
    return off;
}

// The cluster's rows as the database holds them now: how many are read,
// and how many of those the table does not hold at the entry their stored
// id names.
void storedOff(const DhEntity& dh, Cluster& c, long* read, long* off) {
    *read = *off = 0;
    const DhLocTablesRows& tables = dh.mGetLocTablesRows();
    const xui32 room = tables.mLocCapacity(false);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(writer(c),
                       "SELECT mIdentity, mRowId FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID = ?", -1,
                       &st, nullptr);
    sqlite3_bind_int(st, 1, c.vc);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const sqlite3_int64 id = sqlite3_column_int64(st, 1);
        if (dhLocStateRow((xui32)id))
            continue;
        ++*read;
        const char* key = (const char*)sqlite3_column_text(st, 0);
        if (key == nullptr || id < 0 || id >= room || !tables.mLocHolds(false, (xui32)id, key))
            ++*off;
    }
    sqlite3_finalize(st);
}

double cpuMs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double wallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One pass of a load case after churn, by the rows' count.
struct Pass {
    double loadCpuMs = 0, loadWallMs = 0; // until mXdiLoad returned
    xui32 fixes = 0;                      // rows off their id's entry when it returned
    double fixWallMs = 0, fixCpuMs = 0;   // the fixes driven to the end
};
std::map<int, std::vector<Pass>> gPasses[idsOther]; // by Ids
// BM_LoadScatteredDupUnshaped's passes: the fixes' baseline.
std::map<int, std::vector<Pass>> gUnshaped;
bool gShapesOff = false;

void BM_DhXdiLoad(benchmark::State& state) {
    setUp();
    if (!link().ok) {
        state.SkipWithError("no link to the ZOZU stand-in");
        return;
    }
    Cluster& c = cluster(kRows);
    useCluster(c);
    // Row ids 0..N-1, which the cases after churn may have changed.
    if (!storeIds(c, idsDense)) {
        state.SkipWithError("the row ids could not be written");
        return;
    }
    int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<DhEntity> dh = freshHub();
        settleDb(c);
        drainLink(); // the tables' announcement
        state.ResumeTiming();
        dh->mXdiLoad();
        state.PauseTiming();
        xui32 n = dh->mGetLocTablesRows().mLocHeld(false);
        const char* why = n != (xui32)kRows                 ? "not every row loaded"
                          : link().gss->mCanSend() != uTrue ? "the link to ZOZU was lost"
                                                            : nullptr;
        rows += n;
        drainLink();
        dh.reset();
        dhtest::removeSeg(kShmKey);
        // A pass that failed ends the case with its timer stopped.
        if (why != nullptr) {
            state.SkipWithError(why);
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(rows);
}

// The anchor: every row of the query stepped, its five columns read and
// consumed.
int64_t rawScan(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr);
    int64_t rows = 0, sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        sum += sqlite3_column_int64(st, 0);
        sum += sqlite3_column_int64(st, 1);
        const unsigned char* t = sqlite3_column_text(st, 2);
        sum += sqlite3_column_bytes(st, 2) + (t != nullptr ? t[0] : 0);
        sum += sqlite3_column_int64(st, 3);
        sum += sqlite3_column_int64(st, 4);
        ++rows;
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(sum);
    return rows;
}

sqlite3* openRaw() {
    setUp();
    sqlite3* db = nullptr;
    sqlite3_open_v2(cluster(kRows).path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    return db;
}

void BM_RawSqliteScan(benchmark::State& state) {
    sqlite3* db = openRaw();
    int64_t rows = 0;
    for (auto _ : state) {
        int64_t n = rawScan(db);
        if (n != kRows)
            state.SkipWithError("not every row stepped");
        rows += n;
    }
    sqlite3_close(db);
    state.SetItemsProcessed(rows);
}

// The rows read through the table class alone, without the shared table:
// what the database layer and the runtime stand-in cost.
int64_t tableClassScan() {
    SLD_SIPMSG_LDINFO_TBL t;
    int64_t rows = 0, sum = 0;
    for (XdiRtn r = t.mSelect("VCID=%d", kVc); r == xdiRtn_SUCCESS; r = t.mSelectNext()) {
        sum += t.mRowId + t.mIdentity[0];
        ++rows;
    }
    benchmark::DoNotOptimize(sum);
    return rows;
}

void BM_TableClassScan(benchmark::State& state) {
    setUp();
    useCluster(cluster(kRows));
    int64_t rows = 0;
    for (auto _ : state) {
        int64_t n = tableClassScan();
        if (n != kRows)
            state.SkipWithError("not every row read");
        rows += n;
    }
    state.SetItemsProcessed(rows);
}

// Serves the world until the hub's load has completed, at most limitS
// seconds; false when it has not.
bool driveLoad(const DhEntity& dh, int limitS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitS);
    while (dh.mGetLocDb().mXdiLoadPending() == uTrue) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        cycle(link().world);
    }
    return true;
}

// What the activation's load left, checked outside the timing: every row
// held; with dense or gapped ids every row at the entry its id names and the
// load complete (nothing left for later steps); with moved ids the rows off
// their id's entry counted, their fixes driven to the end and timed, and
// then every stored id naming its row's entry. Null, or what is wrong.
const char* afterLoad(const DhEntity& dh, Cluster& c, Ids kind, Pass* p) {
    const bool toFix = kind == idsMoved || kind == idsScatteredDup;
    if (toFix)
        c.held = idsOther; // the fixes rewrite ids
    if (dh.mGetLocTablesRows().mLocHeld(false) != (xui32)c.rows)
        return "not every row loaded";
    p->fixes = offTheirEntry(dh, c);
    if (!toFix)
        return p->fixes != 0 || dh.mGetLocDb().mXdiLoadPending() == uTrue
                   ? "row ids left to fix when mXdiLoad returned"
                   : nullptr;
    if (p->fixes != c.toMove)
        return "other rows off their ids' entries than were drawn";
    const double cpu0 = cpuMs(), wall0 = wallMs();
    const bool done = driveLoad(dh, 900);
    p->fixCpuMs = cpuMs() - cpu0;
    p->fixWallMs = wallMs() - wall0;
    if (!done)
        return "the row-id fixes did not complete";
    long read = 0, off = 0;
    storedOff(dh, c, &read, &off);
    return read != c.rows || off != 0 ? "a stored row id does not name its row's entry" : nullptr;
}

// One activation's load of the rows of the cluster of state.range(0) rows,
// holding the ids of `kind`, on a table with room for twice the rows.
void loadAfterChurn(benchmark::State& state, Ids kind) {
    setUp();
    if (!link().ok) {
        state.SkipWithError("no link to the ZOZU stand-in");
        return;
    }
    Cluster& c = cluster((int)state.range(0));
    useCluster(c);
    if (!storeIds(c, kind)) {
        state.SkipWithError("the row ids could not be written");
        return;
    }
    const xui32 room = 2 * (xui32)c.rows;
    int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<DhEntity> dh = freshHub(c.vc, room);
        settleDb(c);
        drainLink(); // the tables' announcement
        Pass p;
        const double cpu0 = cpuMs(), wall0 = wallMs();
        state.ResumeTiming();
        dh->mXdiLoad();
        state.PauseTiming();
        p.loadCpuMs = cpuMs() - cpu0;
        p.loadWallMs = wallMs() - wall0;
        const char* why = dh->mGetLocTablesRows().mLocCapacity(false) < room
                              ? "the table has less room than asked"
                              : afterLoad(*dh, c, kind, &p);
        if (why == nullptr && link().gss->mCanSend() != uTrue)
            why = "the link to ZOZU was lost";
        rows += dh->mGetLocTablesRows().mLocHeld(false);
        state.counters["fixes"] = p.fixes;
        if (kind == idsMoved || kind == idsScatteredDup)
            state.counters["fix_ms"] = p.fixWallMs;
        drainLink();
        dh.reset();
        dhtest::removeSeg(kShmKey);
        if (why != nullptr) {
            state.SkipWithError(why);
            break;
        }
        (gShapesOff ? gUnshaped : gPasses[kind])[c.rows].push_back(p);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(rows);
}

void BM_LoadDense(benchmark::State& state) {
    loadAfterChurn(state, idsDense);
}

void BM_LoadGapped(benchmark::State& state) {
    loadAfterChurn(state, idsGapped);
}

void BM_LoadScattered(benchmark::State& state) {
    loadAfterChurn(state, idsScattered);
}

void BM_LoadMoved(benchmark::State& state) {
    loadAfterChurn(state, idsMoved);
}

void BM_LoadScatteredDup(benchmark::State& state) {
    loadAfterChurn(state, idsScatteredDup);
}

// The fixes' baseline: BM_LoadScatteredDup with every data change given as
// text prepared as written, each time (the stand-in's statements kept by
// their shape off); nothing else differs.
void BM_LoadScatteredDupUnshaped(benchmark::State& state) {
    esqlCtlSetShapes(false);
    gShapesOff = true;
    loadAfterChurn(state, idsScatteredDup);
    gShapesOff = false;
    esqlCtlSetShapes(true);
}

// Min, median and max of one figure of the passes.
std::string spread(const std::vector<Pass>& v, double Pass::*f) {
    std::vector<double> x;
    for (const Pass& p : v)
        x.push_back(p.*f);
    std::sort(x.begin(), x.end());
    char b[96];
    snprintf(b, sizeof b, "%.0f/%.0f/%.0f ms", x.front(), benchratio::median(x), x.back());
    return b;
}

// How the planner reads the load's query on a cluster's instance now, with
// the statistics as the runtime left them: a connection opened afresh reads
// them as the runtime's did when it planned the load.
std::string planOf(const Cluster& c) {
    sqlite3* db = nullptr;
    std::string plan;
    if (sqlite3_open_v2(c.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "(the file cannot be opened)";
    }
    sqlite3_stmt* st = nullptr;
    const std::string q = "EXPLAIN QUERY PLAN SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM "
                          "SLD_SIPMSG_LDINFO_TBL WHERE VCID=" +
                          std::to_string(c.vc);
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            plan +=
                (plan.empty() ? "" : "; ") + std::string((const char*)sqlite3_column_text(st, 3));
    else
        plan = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return plan;
}

// The passes after churn that the pairs do not show: that gapped ids left
// nothing to fix, and what the moved ids' fixes took after mXdiLoad; and
// the plan of the load's query on each instance.
void printPasses() {
    printf("\nthe load's query as the planner reads it (one cluster an instance):\n");
    for (int n : {kFewRows, kRows})
        if (!cluster(n).path.empty())
            printf("  cluster %d, %d rows: %s\n", cluster(n).vc, n, planOf(cluster(n)).c_str());
    printf("\nloads after churn (min/median/max over the passes):\n");
    for (int n : {kFewRows, kRows}) {
        for (Ids k : {idsDense, idsGapped, idsScattered}) {
            const std::vector<Pass>& g = gPasses[k][n];
            if (!g.empty())
                printf("  %d rows, %s: %zu passes, every row at the entry its id names and the "
                       "load complete when mXdiLoad returned (no row-id fix left); mXdiLoad %s "
                       "CPU, %s wall\n",
                       n,
                       k == idsDense    ? "ids 0..N-1"
                       : k == idsGapped ? "ids with gaps"
                                        : "ids with gaps in random order",
                       g.size(), spread(g, &Pass::loadCpuMs).c_str(),
                       spread(g, &Pass::loadWallMs).c_str());
        }
        for (Ids k : {idsMoved, idsScatteredDup}) {
            const std::vector<Pass>& m = gPasses[k][n];
            if (!m.empty())
                printf("  %d rows, %s: %zu passes, mXdiLoad returned after %s CPU, %s wall, "
                       "leaving %u row-id fixes; the fixes in steps on the world until the load "
                       "completed: %s wall, %s CPU\n",
                       n,
                       k == idsMoved ? "ids with gaps, 3 % of them to move"
                                     : "random ids, 3 % of them another row's",
                       m.size(), spread(m, &Pass::loadCpuMs).c_str(),
                       spread(m, &Pass::loadWallMs).c_str(), m.front().fixes,
                       spread(m, &Pass::fixWallMs).c_str(), spread(m, &Pass::fixCpuMs).c_str());
        }
        const std::vector<Pass>& u = gUnshaped[n];
        const std::vector<Pass>& d = gPasses[idsScatteredDup][n];
        if (!u.empty()) {
            std::vector<double> a, b;
            for (const Pass& p : d)
                a.push_back(p.fixCpuMs);
            for (const Pass& p : u)
                b.push_back(p.fixCpuMs);
            printf("  %d rows, random ids, 3 %% another row's, each fix's statement prepared as "
                   "written (baseline): %zu passes, the fixes %s wall, %s CPU; fixes' CPU by "
                   "shape / as written (medians): %.2f\n",
                   n, u.size(), spread(u, &Pass::fixWallMs).c_str(),
                   spread(u, &Pass::fixCpuMs).c_str(),
                   a.empty() ? 0.0 : benchratio::median(a) / benchratio::median(b));
        }
    }
}

BENCHMARK(BM_DhXdiLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawSqliteScan)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TableClassScan)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadDense)->Arg(kFewRows)->Arg(kRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadGapped)->Arg(kFewRows)->Arg(kRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadScattered)
    ->Arg(kFewRows)
    ->Arg(kRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_LoadMoved)->Arg(kFewRows)->Arg(kRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadScatteredDup)
    ->Arg(kFewRows)
    ->Arg(kRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_LoadScatteredDupUnshaped)->Arg(kRows)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    benchplatform::runInPrivateNamespaces(argc, argv, "DhLoadBench", __FILE__);
    std::string why;
    if (!benchplatform::makeDir("dhloadbench", &why) || !benchplatform::openLogAsTheHub(&why)) {
        fprintf(stderr, "DhLoadBench: %s\n", why.c_str());
        benchplatform::removeDir();
        return 1;
    }
    const char* raw = "a raw sqlite3_step scan of the same file by the same query, reading the "
                      "same five columns";
    const char* dense = "the same load of the same rows, their ids 0..N-1 (the entries the load "
                        "gives them), on a table of the same room (2N)";
    std::vector<benchratio::Pair> pairs = {
        {"load of 1.25 million rows (DhEntity::mXdiLoad)", "BM_DhXdiLoad", "BM_RawSqliteScan", raw,
         ""},
        {"the same rows read through SLD_SIPMSG_LDINFO_TBL alone", "BM_TableClassScan",
         "BM_RawSqliteScan", raw, ""},
        {"200,000 rows, ids with gaps (mXdiLoad; goal: speed >= 0.67)", "BM_LoadGapped/200000",
         "BM_LoadDense/200000", dense, ""},
        {"1.25 million rows, ids with gaps (mXdiLoad; goal: speed >= 0.67)",
         "BM_LoadGapped/1250000", "BM_LoadDense/1250000", dense, ""},
        {"200,000 rows, ids with gaps in random order (mXdiLoad; goal: speed >= 0.67)",
         "BM_LoadScattered/200000", "BM_LoadDense/200000", dense, ""},
        {"1.25 million rows, ids with gaps in random order (mXdiLoad; goal: speed >= 0.67)",
         "BM_LoadScattered/1250000", "BM_LoadDense/1250000", dense, ""},
        {"200,000 rows, 3 % of the ids to move (until mXdiLoad returns)", "BM_LoadMoved/200000",
         "BM_LoadDense/200000", dense, ""},
        {"1.25 million rows, 3 % of the ids to move (until mXdiLoad returns)",
         "BM_LoadMoved/1250000", "BM_LoadDense/1250000", dense, ""},
        {"200,000 rows, random ids, 3 % another row's (until mXdiLoad returns; goal: speed >= "
         "0.67)",
         "BM_LoadScatteredDup/200000", "BM_LoadDense/200000", dense, ""},
        {"1.25 million rows, random ids, 3 % another row's (until mXdiLoad returns; goal: speed "
         ">= 0.67)",
         "BM_LoadScatteredDup/1250000", "BM_LoadDense/1250000", dense, ""},
    };
    const char* env = getenv("DHLOAD_ROUNDS");
    const int rounds = env != nullptr && atoi(env) > 0 ? atoi(env) : 5;
    const int rc = benchratio::run(argc, argv, pairs, rounds, [] {
        printPasses();
        for (int n : {kFewRows, kRows})
            sqlite3_close(cluster(n).writer);
        Link& l = link();
        if (l.gss != nullptr)
            gssAppTerm(l.gss);
        if (l.zozu > 0) {
            kill(l.zozu, SIGTERM);
            waitpid(l.zozu, nullptr, 0);
        }
        dhtest::removeSeg(kShmKey);
        benchplatform::removeDir();
    });
    return rc;
}
