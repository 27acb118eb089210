// The hub's activation load of the identity table: 1.25 million rows from
// the database through the embedded-SQL runtime into the shared location
// table (DhEntity::mXdiLoad), against the anchor: a raw sqlite3_step scan of
// the same file by the same query, reading the same five columns. A second
// pair reads the rows through the table class alone (what the database
// layer and the runtime stand-in cost) against the same anchor. The table
// is made empty again, outside the timing, before every pass.
//
// The hub runs as in production: its logging opened from the level file the
// local run writes (warnings and above, to its log file), and its
// synchronisation client connected to the vorm-zozu stand-in, so every row's
// change notice is queued and sent as in service; what the link still holds
// after a load leaves outside the timing. The configuration key and the
// segment key are fixed: the benchmark re-runs itself in private namespaces
// (tests/tools/ns-run), and its database, log and level files live in one
// private directory that is removed at the end.
#include "BenchPlatform.h"
#include "BenchRatio.h"
#include "BkCTCP.h"
#include "BkWorld.h"
#include "DhEntity.h"
#include "DhTestKit.h"
#include "EsqlLocDb.h"
#include "GssApi.h"
#include "GssEntity.h"
#include "ULog.h"
#include "XdiAltibase.h"
#include "XdiConn.h"
#include "XdiEsql.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/sockios.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <vector>

namespace {

const int kRows = 1250000;
const xui8 kVc = 3;
const xui32 kShmKey = 0x5D7E;
const char* kQuery = "SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM SLD_SIPMSG_LDINFO_TBL "
                     "WHERE VCID=3";

const int kZozuPort = 30404;

// The instance with its rows and the main connection open, made once in the
// private directory.
std::string setUp() {
    static std::string path;
    if (!path.empty())
        return path;
    const std::string tmpl = benchplatform::dir() + "/dbXXXXXX";
    path = esqltest::benchLocDb(
        tmpl.c_str(), kRows, [](int) { return (int)kVc; }, true);
    // The database layer's main connection is the one just opened.
    snprintf(gXdiConn.mDbConn.mConnName, sizeof gXdiConn.mDbConn.mConnName, "DB_C0");
    gXdiConn.mDbConn.mConnStatus = 1;
    return path;
}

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

// A hub on a new segment for the cluster, its database connection the
// bench's own (database use marked on), its synchronisation client the
// connected one.
std::unique_ptr<DhEntity> freshHub() {
    dhtest::removeSeg(kShmKey);
    DhInfo i = dhtest::info(0, link().world);
    i.mVcId = kVc;
    i.mShmKey = kShmKey;
    DhHubOpt o = {(xui32)kRows, 10, uFalse};
    std::unique_ptr<DhEntity> dh(new DhEntity(DhMode_Hub, &i, &o));
    dhtest::shmHead(dh.get())->mUseXdi = uTrue;
    return dh;
}

void BM_DhXdiLoad(benchmark::State& state) {
    setUp();
    if (!link().ok) {
        state.SkipWithError("no link to the ZOZU stand-in");
        return;
    }
    int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<DhEntity> dh = freshHub();
        drainLink(); // the tables' announcement
        state.ResumeTiming();
        dh->mXdiLoad();
        state.PauseTiming();
        xui32 n = dh->mLocHeld(false);
        if (n != (xui32)kRows)
            state.SkipWithError("not every row loaded");
        if (link().gss->mCanSend() != uTrue)
            state.SkipWithError("the link to ZOZU was lost");
        rows += n;
        drainLink();
        dh.reset();
        dhtest::removeSeg(kShmKey);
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
    std::string path = setUp();
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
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
    int64_t rows = 0;
    for (auto _ : state) {
        int64_t n = tableClassScan();
        if (n != kRows)
            state.SkipWithError("not every row read");
        rows += n;
    }
    state.SetItemsProcessed(rows);
}

BENCHMARK(BM_DhXdiLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawSqliteScan)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TableClassScan)->Unit(benchmark::kMillisecond)->Iterations(1);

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
    std::vector<benchratio::Pair> pairs = {
        {"load of 1.25 million rows (DhEntity::mXdiLoad)", "BM_DhXdiLoad", "BM_RawSqliteScan", raw,
         ""},
        {"the same rows read through SLD_SIPMSG_LDINFO_TBL alone", "BM_TableClassScan",
         "BM_RawSqliteScan", raw, ""},
    };
    const char* env = getenv("DHLOAD_ROUNDS");
    const int rounds = env != nullptr && atoi(env) > 0 ? atoi(env) : 5;
    const int rc = benchratio::run(argc, argv, pairs, rounds, [] {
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
