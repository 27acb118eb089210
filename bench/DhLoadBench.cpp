// The hub's activation load of the identity table: 1.25 million rows from
// the database through the embedded-SQL runtime into the shared location
// table (DhEntity::mXdiLoad), against the anchor: a raw sqlite3_step scan of
// the same file by the same query, reading the same five columns. The table
// is made empty again, outside the timing, before every pass.
//
// After the Google Benchmark runs, interleaved rounds (DHLOAD_ROUNDS, 5 by
// default) time the project, the anchor and the row reading through the
// table class alone, and print project/anchor (the anchor's time over the
// project's: 1.0 is as fast as the raw scan) as min, median and max.
#include "DhEntity.h"
#include "DhTestKit.h"
#include "EsqlLocDb.h"
#include "ULog.h"
#include "XdiAltibase.h"
#include "XdiConn.h"
#include "XdiEsql.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const int kRows = 1250000;
const xui8 kVc = 3;
const xui32 kShmKey = 0x5D7E;
const char* kQuery = "SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM SLD_SIPMSG_LDINFO_TBL "
                     "WHERE VCID=3";

// The instance with its rows and the main connection open, made once.
std::string setUp() {
    static std::string path;
    if (!path.empty())
        return path;
    path = esqltest::benchLocDb(
        "/tmp/dhloadbenchXXXXXX", kRows, [](int) { return (int)kVc; }, true);
    // The database layer's main connection is the one just opened.
    snprintf(gXdiConn.mDbConn.mConnName, sizeof gXdiConn.mDbConn.mConnName, "DB_C0");
    gXdiConn.mDbConn.mConnStatus = 1;
    return path;
}

std::unique_ptr<DhEntity> freshHub() {
    return dhtest::hubOwnDb(kShmKey, kVc, (xui32)kRows);
}

void BM_DhXdiLoad(benchmark::State& state) {
    setUp();
    int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<DhEntity> dh = freshHub();
        state.ResumeTiming();
        dh->mXdiLoad();
        state.PauseTiming();
        xui32 n = dh->mGetUidHash()->mGetHoldEleNum(kVc);
        if (n != (xui32)kRows)
            state.SkipWithError("not every row loaded");
        rows += n;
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

double secondsOf(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Spread {
    double min, median, max;
};

Spread spreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

void interleavedRounds() {
    const char* env = getenv("DHLOAD_ROUNDS");
    int rounds = env != nullptr ? atoi(env) : 5;
    if (rounds < 1)
        rounds = 1;
    sqlite3* db = openRaw();
    std::vector<double> ratio, project, anchor, reading;
    bool allRows = true;
    for (int i = 0; i < rounds; ++i) {
        std::unique_ptr<DhEntity> dh = freshHub();
        const double p = secondsOf([&] { dh->mXdiLoad(); });
        allRows &= dh->mGetUidHash()->mGetHoldEleNum(kVc) == (xui32)kRows;
        dh.reset();
        dhtest::removeSeg(kShmKey);
        int64_t n = 0;
        const double a = secondsOf([&] { n = rawScan(db); });
        allRows &= n == kRows;
        const double r = secondsOf([&] { n = tableClassScan(); });
        allRows &= n == kRows;
        project.push_back(p);
        anchor.push_back(a);
        reading.push_back(r);
        ratio.push_back(a / p);
    }
    sqlite3_close(db);
    const Spread q = spreadOf(ratio), p = spreadOf(project), a = spreadOf(anchor),
                 r = spreadOf(reading);
    printf("DhLoadBench, %d rows, %d interleaved rounds%s\n", kRows, rounds,
           allRows ? "" : " (NOT EVERY ROW LOADED)");
    printf("  project: DhEntity::mXdiLoad         min %.3f s  median %.3f s  max %.3f s\n", p.min,
           p.median, p.max);
    printf("  anchor: raw sqlite3_step scan of the same file, same query and columns\n"
           "                                      min %.3f s  median %.3f s  max %.3f s\n",
           a.min, a.median, a.max);
    printf("  of the project, reading the rows through SLD_SIPMSG_LDINFO_TBL alone\n"
           "                                      min %.3f s  median %.3f s  max %.3f s\n",
           r.min, r.median, r.max);
    printf("  project/anchor (anchor time / project time): min %.2f  median %.2f  max %.2f\n",
           q.min, q.median, q.max);
}

BENCHMARK(BM_DhXdiLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSqliteScan)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    // No log lines: the bench's hub has no synchronisation client, whose
    // absence every change notice would otherwise report. With one, each
    // notice is one more append to its queue.
    g_logLev = 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    interleavedRounds();
    benchmark::Shutdown();
    return 0;
}
