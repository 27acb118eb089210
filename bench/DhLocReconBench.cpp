// The location reconciliation's reading and comparing of 1.25 million
// identity rows that all match the segment (the pass after a restart that
// lost nothing: no request to send), through the embedded-SQL runtime,
// against a plain sqlite3_step scan of the same rows into a
// std::unordered_map as the anchor.
//
// The segment key is fixed: the benchmark re-runs itself in private
// namespaces (tests/tools/ns-run), and its database lives in a private
// directory that is removed at the end, with the segment.
#include "BenchPlatform.h"
#include "BenchRatio.h"
#include "DhEntity.h"
#include "DhLocRecon.h"
#include "DhTestKit.h"
#include "EsqlLocDb.h"
#include "XdiAltibase.h"
#include "XdiConn.h"
#include "XdiEsql.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

const int kRows = 1250000;
const xui8 kVc = 3;
const xui32 kShmKey = 0x5D7F;

// The instance with its rows, the main connection open, and the segment
// holding the same identities at the row ids, made once.
struct World {
    std::string path;
    std::unique_ptr<DhEntity> dh;
};

World g_world;

World& setUp() {
    World& w = g_world;
    if (w.dh)
        return w;
    const std::string tmpl = benchplatform::dir() + "/dbXXXXXX";
    w.path = esqltest::benchLocDb(
        tmpl.c_str(), kRows, [](int) { return (int)kVc; }, true);
    snprintf(gXdiConn.mDbConn.mConnName, sizeof gXdiConn.mDbConn.mConnName, "DB_C0");
    gXdiConn.mDbConn.mConnStatus = 1;

    w.dh = dhtest::hubOwnDb(kShmKey, kVc, (xui32)kRows);
    for (int n = 0; n < kRows; ++n) {
        const std::string k = esqltest::locIdentity(n);
        SldPrcAddr a = {(xui8)(n % 4), 1};
        xui32 idx = 0;
        if (w.dh->mGetUidHash()->mInsert(kVc, (void*)k.data(), (xui32)k.size(), &a, nullptr,
                                         &idx) == nullptr ||
            idx != (xui32)n) {
            std::fprintf(stderr, "segment set-up failed at %d\n", n);
            std::exit(1);
        }
    }
    return w;
}

void BM_DhLocReconMatching(benchmark::State& state) {
    World& w = setUp();
    DhLocRecon r(w.dh.get());
    r.mProgressEvery = 0;
    int64_t rows = 0;
    for (auto _ : state) {
        r.mStart();
        DhLocRecon::Step s = DhLocRecon::dhReconMore;
        // The steps the program takes: 20,000 rows each.
        while (s == DhLocRecon::dhReconMore)
            s = r.mStep(20000, 256 * 1024);
        if (s != DhLocRecon::dhReconDone || r.mTotals[0].mRead != (xui32)kRows ||
            r.mTotals[0].mInserted + r.mTotals[0].mUpdated + r.mTotals[0].mDeleted != 0)
            state.SkipWithError("the pass did not find every row matching");
        rows += r.mTotals[0].mRead;
    }
    state.SetItemsProcessed(rows);
}

struct Loc {
    uint8_t vc;
    uint8_t inst;
};

void BM_SqliteToMap(benchmark::State& state) {
    World& w = setUp();
    sqlite3* db = nullptr;
    sqlite3_open_v2(w.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    int64_t rows = 0;
    for (auto _ : state) {
        std::unordered_map<std::string, Loc> map;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM "
                           "SLD_SIPMSG_LDINFO_TBL WHERE VCID=3",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
            int len = sqlite3_column_bytes(st, 2);
            Loc l = {static_cast<uint8_t>(sqlite3_column_int64(st, 3)),
                     static_cast<uint8_t>(sqlite3_column_int64(st, 4))};
            map.emplace(std::string(t, static_cast<size_t>(len)), l);
        }
        sqlite3_finalize(st);
        if (map.size() != (size_t)kRows)
            state.SkipWithError("not every row stepped");
        rows += (int64_t)map.size();
        state.PauseTiming();
        map.clear();
        state.ResumeTiming();
    }
    sqlite3_close(db);
    state.SetItemsProcessed(rows);
}

BENCHMARK(BM_DhLocReconMatching)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteToMap)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchplatform::runInPrivateNamespaces(argc, argv, "DhLocReconBench", __FILE__);
    std::string why;
    if (!benchplatform::makeDir("dhreconbench", &why)) {
        fprintf(stderr, "DhLocReconBench: %s\n", why.c_str());
        return 1;
    }
    std::vector<benchratio::Pair> pairs = {
        {"1.25 million matching rows reconciled", "BM_DhLocReconMatching", "BM_SqliteToMap",
         "sqlite3_step over the same rows into a std::unordered_map<std::string, location>",
         "the table classes read one row per FETCH: one ulpDoEmsql call with its statement record, "
         "the cursor found by its name and each column converted into its host variable"},
    };
    return benchratio::run(argc, argv, pairs, 5, [] {
        g_world.dh.reset();
        dhtest::removeSeg(kShmKey);
        benchplatform::removeDir();
    });
}
