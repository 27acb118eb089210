// The location reconciliation's reading and comparing of 1.25 million
// identity rows that all match the segment (the pass after a restart that
// lost nothing: no request to send), through the embedded-SQL runtime,
// against a plain sqlite3_step scan of the same rows into a
// std::unordered_map as the anchor.
//
// The database has the shape the local platform reads: DBRM's own index on
// (VCID, mRowId) (IpcPeerDbrm::indexText). Beside the rows stored in the
// order of their ids, a second database holds the same rows stored in an
// order unlike their ids (as churn leaves them): the pass out of storage
// order is set against the same pass in storage order.
//
// The longest wait of a table-control request on a pass: the pass driven
// as the program drives it (ticks of SldLocRecon::sStepsPerTick steps of
// SldLocRecon::sRowsPerStep rows, a tick ended after its 10 ms slice), with
// a change made as table control makes it (DhEntity::mInsertLoc) between
// every two ticks. A request that comes while a tick runs waits for its
// end: the longest tick is the longest wait (counter longest_wait_ms), in
// storage order and out of it, beside the pass's length (pass_ms). The
// same over tables not whole (the keeping state: the pass is the one that
// parks the rows of keys the tables lack, and requests run beside it): the
// rows as before plus kStrays rows of keys the segment lacks, each under an
// entry's row id, which the pass parks by their key (counter parked); the
// parked rows are removed again after each pass, outside the measurement.
//
// The segment key is fixed: the benchmark re-runs itself in private
// namespaces (tests/tools/ns-run), and its database lives in a private
// directory that is removed at the end, with the segment.
#include "BenchPlatform.h"
#include "BenchRatio.h"
#include "BkClock.h"
#include "DhEntity.h"
#include "DhLocRecon.h"
#include "DhLocState.h"
#include "DhTestKit.h"
#include "EsqlLocDb.h"
#include "IpcPeerDbrm.h"
#include "SldLocRecon.h"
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
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const int kRows = 1250000;
const int kStrays = 10000; // rows of keys the tables lack, for the parking pass
const xui8 kVc = 3;
const xui32 kShmKey = 0x5D7F;

// The instance with its rows, the main connection open, and the segment
// holding the same identities at the row ids, made once; the rows in the
// order of their ids (path, on DB_C0) and out of it (shuffled, on DB_C1).
struct World {
    std::string path;
    std::string shuffled;
    std::unique_ptr<DhEntity> dh;
};

World g_world;

void failSetUp(const char* what, sqlite3* db) {
    std::fprintf(stderr, "set-up failed: %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "");
    std::exit(1);
}

// DBRM's index on the identity table, as the local platform's files have it.
void addDbrmIndex(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const std::string sql = IpcPeerDbrm::indexText("SLD_SIPMSG_LDINFO_TBL");
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        failSetUp("DBRM's index", db);
    sqlite3_close(db);
}

// The same rows as benchLocDb's, stored in a random order of their ids.
std::string shuffledDb() {
    std::vector<int> ids = esqltest::locIds(0, kRows);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    return esqltest::addLocDb(
        "DB_C1", "benchdb2", ids, [](int) { return (int)kVc; }, true);
}

// The main connection reads the rows in storage order (0) or out of it (1).
void useOrder(int shuffled) {
    snprintf(gXdiConn.mDbConn.mConnName, sizeof gXdiConn.mDbConn.mConnName,
             shuffled ? "DB_C1" : "DB_C0");
    gXdiConn.mDbConn.mConnStatus = 1;
}

World& setUp() {
    World& w = g_world;
    if (w.dh)
        return w;
    const std::string tmpl = benchplatform::dir() + "/dbXXXXXX";
    w.path = esqltest::benchLocDb(
        tmpl.c_str(), kRows, [](int) { return (int)kVc; }, true);
    w.shuffled = shuffledDb();
    addDbrmIndex(w.path);
    addDbrmIndex(w.shuffled);
    useOrder(0);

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
    useOrder((int)state.range(0));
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

// Rows of keys the segment lacks, each under an entry's row id, stored
// after the others (strays), or the rows a pass parked removed again.
void strays(const std::string& path, bool add) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    if (!add) {
        const char* sql = "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE mIdentity LIKE 'stray-%'";
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            failSetUp("the parked rows removed", db);
        sqlite3_close(db);
        return;
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) "
                       "VALUES (?,?,?,5,5)",
                       -1, &st, nullptr);
    for (int i = 0; i < kStrays; ++i) {
        const std::string k = "stray-" + std::to_string(i);
        sqlite3_bind_int(st, 1, kVc);
        sqlite3_bind_int(st, 2, (int)((int64_t)i * kRows / kStrays));
        sqlite3_bind_text(st, 3, k.data(), (int)k.size(), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE)
            failSetUp("a stray row", db);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        failSetUp("the stray rows", db);
    sqlite3_close(db);
}

// A pass as SldLocRecon drives it, a table-control change between every
// two ticks; the longest tick is the longest a request waits on the pass.
// notWhole: over tables not whole, with rows to park.
void longestWait(benchmark::State& state, bool notWhole) {
    World& w = setUp();
    const bool shuffled = state.range(0) != 0;
    useOrder(shuffled ? 1 : 0);
    DhLocRecon r(w.dh.get());
    r.mProgressEvery = 0;
    typedef std::chrono::steady_clock Clock;
    const auto kSlice = std::chrono::milliseconds(10); // the program's slice of a tick
    double longest = 0, passMs = 0;
    int64_t changes = 0, parked = 0;
    std::mt19937 pick(11);
    for (auto _ : state) {
        if (notWhole) {
            state.PauseTiming();
            strays(shuffled ? w.shuffled : w.path, true);
            dhSetLocWhole(w.dh.get(), uFalse);
            dhtest::putLocState(w.dh.get(), dhLocLoadKeeping);
            dhSetLocJudged(w.dh.get(), bkClockWorldMs());
            state.ResumeTiming();
        }
        const auto passStart = Clock::now();
        r.mStart();
        DhLocRecon::Step s = DhLocRecon::dhReconMore;
        while (s == DhLocRecon::dhReconMore) {
            const auto tick = Clock::now();
            for (xui32 n = 0; n < SldLocRecon::sStepsPerTick && s == DhLocRecon::dhReconMore; ++n) {
                s = r.mStep(SldLocRecon::sRowsPerStep, SldLocRecon::sQueueMark);
                if (Clock::now() - tick >= kSlice)
                    break;
            }
            longest = std::max(
                longest, std::chrono::duration<double, std::milli>(Clock::now() - tick).count());
            // The request that waited: a location replaced by the same one,
            // so that the rows still match for the next pass.
            const int n = (int)(pick() % (unsigned)kRows);
            const std::string k = esqltest::locIdentity(n);
            SldTblKeyInfo key;
            memset(&key, 0, sizeof key);
            memcpy(key.mKey, k.data(), k.size());
            SldPrcAddr a = {(xui8)(n % 4), 1};
            if (w.dh->mInsertLoc(&key, &a, uTrue) != uTrue)
                state.SkipWithError("a change failed");
            ++changes;
        }
        passMs += std::chrono::duration<double, std::milli>(Clock::now() - passStart).count();
        const xui32 read = (xui32)kRows + (notWhole ? (xui32)kStrays : 0);
        if (s != DhLocRecon::dhReconDone || r.mTotals[0].mRead != read)
            state.SkipWithError("the pass did not read every row");
        if (notWhole) {
            state.PauseTiming();
            parked += r.mTotals[0].mKept;
            if (r.mTotals[0].mKept != (xui32)kStrays || dhLocLoadState(w.dh.get()) != dhLocLoadNone)
                state.SkipWithError("the pass did not park every stray row");
            strays(shuffled ? w.shuffled : w.path, false);
            state.ResumeTiming();
        }
    }
    state.counters["longest_wait_ms"] = longest;
    state.counters["pass_ms"] = passMs / (double)state.iterations();
    state.counters["changes"] = (double)changes / (double)state.iterations();
    if (notWhole)
        state.counters["parked"] = (double)parked / (double)state.iterations();
}

void BM_DhLocReconLongestWait(benchmark::State& state) {
    longestWait(state, false);
}

void BM_DhLocReconParkingLongestWait(benchmark::State& state) {
    longestWait(state, true);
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

// Argument: the rows in the order of their ids (0) or out of it (1).
BENCHMARK(BM_DhLocReconMatching)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DhLocReconLongestWait)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_DhLocReconParkingLongestWait)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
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
        {"1.25 million matching rows reconciled", "BM_DhLocReconMatching/0", "BM_SqliteToMap",
         "sqlite3_step over the same rows into a std::unordered_map<std::string, location>",
         "the table classes read one row per FETCH: one ulpDoEmsql call with its statement record, "
         "the cursor found by its name and each column converted into its host variable"},
        // Above 0.67: the pass out of storage order takes at most 1.5 x the
        // same pass in storage order.
        {"the pass out of storage order", "BM_DhLocReconMatching/1", "BM_DhLocReconMatching/0",
         "the same pass over the same rows stored in the order of their ids", ""},
    };
    return benchratio::run(argc, argv, pairs, 5, [] {
        g_world.dh.reset();
        dhtest::removeSeg(kShmKey);
        benchplatform::removeDir();
    });
}
