// Fetching the location table through the embedded-SQL runtime (PREPARE,
// DECLARE, OPEN, FETCH into host variables, as the table classes do) against
// a plain sqlite3_step loop over the same query on the same file, reading
// the same columns into the same variables. 1.25 million rows a pass.
//
// And what the runtime's scheduling policy costs a client under a
// real-time policy, as the hub and the worker run (FIFO, nice -20): the
// same fetch, and a by-key query a row (a prepared EXECUTE, as a pass's
// look-ups), against the same runtime with the policy off
// (esqlCtlSetStatementPolicy(false): every statement under the client's
// own policy, each FETCH stepping its row, as before statements dropped
// it). Those cases skip themselves where the process may not take FIFO.
//
// The benchmark re-runs itself in private namespaces (tests/tools/ns-run);
// its database lives in a private directory that is removed at the end.
#include "BenchPlatform.h"
#include "BenchRatio.h"
#include "EsqlLocDb.h"
#include "XdiEsql.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/resource.h>

namespace {

const int kRows = 1250000;
const char* kQuery = "SELECT VCID, mRowId, mIdentity, mVCID, mInst FROM SLD_SIPMSG_LDINFO_TBL";

int16_t gOpts[10] = {0, 1, 1, 0, 0, 0, 0, 0, 0, 0};

struct Row {
    uint16_t vcid;
    uint32_t rowId;
    struct {
        int32_t len;
        char arr[129];
    } identity;
    uint32_t vcidLoc;
    uint32_t inst;
};

int run(int32_t kind, const char* stmt, const char* stmtName, const char* cur, ulpHostVar* hv,
        int n) {
    ulpSqlstmt s;
    std::memset(&s, 0, sizeof s);
    s.stmttype = kind;
    s.stmt = const_cast<char*>(stmt);
    s.stmtname = const_cast<char*>(stmtName);
    s.curname = const_cast<char*>(cur);
    s.hostvalue = hv;
    s.numofhostvar = n;
    s.cursorsensitivity = 1;
    s.esqlopts = gOpts;
    s.sqlcaerr = ulpGetSqlca();
    s.sqlcodeerr = ulpGetSqlcode();
    s.sqlstateerr = ulpGetSqlstate();
    ulpDoEmsql(const_cast<char*>("DB_C0"), &s, nullptr);
    return ulpGetSqlca()->sqlcode;
}

// The instance with its table, made once for the whole run.
std::string setUp() {
    static std::string path;
    if (path.empty()) {
        const std::string tmpl = benchplatform::dir() + "/dbXXXXXX";
        path = esqltest::benchLocDb(
            tmpl.c_str(), kRows, [](int i) { return i % 4; }, false);
    }
    return path;
}

// An output host variable of a number.
ulpHostVar num(void* p, int16_t type, int32_t size) {
    return esqltest::hvNum(p, type, size, true, ulpHv_OUT);
}

// The calling thread under the hub's policy (FIFO, nice -20) for the scope,
// the runtime's statement policy on or off; its own back after it.
class AsTheHub {
  public:
    explicit AsTheHub(bool policy) {
        mPolicy = sched_getscheduler(0);
        sched_getparam(0, &mParam);
        mNice = getpriority(PRIO_PROCESS, 0);
        sched_param p{};
        p.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
        mOn = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
        if (mOn)
            (void)setpriority(PRIO_PROCESS, 0, -20);
        esqlCtlSetStatementPolicy(policy);
    }
    ~AsTheHub() {
        esqlCtlSetStatementPolicy(true);
        if (!mOn)
            return;
        sched_setscheduler(0, mPolicy, &mParam);
        (void)setpriority(PRIO_PROCESS, 0, mNice);
    }
    bool on() const { return mOn; }

  private:
    int mPolicy = SCHED_OTHER;
    sched_param mParam{};
    int mNice = 0;
    bool mOn = false;
};

void fetchAll(benchmark::State& state) {
    setUp();
    Row r;
    ulpHostVar hv[5] = {num(&r.vcid, ulpHv_SHORT, 2), num(&r.rowId, ulpHv_INT, 4),
                        num(r.identity.arr, ulpHv_VARCHAR, 0), num(&r.vcidLoc, ulpHv_INT, 4),
                        num(&r.inst, ulpHv_INT, 4)};
    hv[2].mHostInd = &r.identity.len;
    hv[2].mLen = hv[2].mMaxlen = sizeof r.identity.arr;
    hv[2].mUnsign = 0;
    int64_t rows = 0;
    for (auto _ : state) {
        run(ulpStmt_CLOSE, nullptr, nullptr, "CUR_SLD_SIPMSG_LDINFO_TBL", nullptr, 0);
        run(ulpStmt_PREPARE, kQuery, "STMT_SLD_SIPMSG_LDINFO_TBL", nullptr, nullptr, 0);
        run(ulpStmt_DECLARE_CURSOR, nullptr, "STMT_SLD_SIPMSG_LDINFO_TBL",
            "CUR_SLD_SIPMSG_LDINFO_TBL", nullptr, 0);
        run(ulpStmt_OPEN, nullptr, nullptr, "CUR_SLD_SIPMSG_LDINFO_TBL", nullptr, 0);
        int n = 0;
        while (run(ulpStmt_FETCH, nullptr, nullptr, "CUR_SLD_SIPMSG_LDINFO_TBL", hv, 5) == 0) {
            benchmark::DoNotOptimize(r);
            ++n;
        }
        if (n != kRows)
            state.SkipWithError("not every row fetched");
        rows += n;
    }
    state.SetItemsProcessed(rows);
}

void BM_EsqlFetch(benchmark::State& state) {
    fetchAll(state);
}

void fetchAsTheHub(benchmark::State& state, bool policy) {
    const AsTheHub hub(policy);
    if (!hub.on()) {
        state.SkipWithError("no FIFO policy for this process");
        return;
    }
    fetchAll(state);
}

void BM_EsqlFetchFifo(benchmark::State& state) {
    fetchAsTheHub(state, true);
}

void BM_EsqlFetchFifoPolicyOff(benchmark::State& state) {
    fetchAsTheHub(state, false);
}

// A prepared look-up of one row by its key, a row at a time.
const int kLookUps = 50000;

void byKeyAsTheHub(benchmark::State& state, bool policy) {
    setUp();
    const AsTheHub hub(policy);
    if (!hub.on()) {
        state.SkipWithError("no FIFO policy for this process");
        return;
    }
    uint16_t vcid = 0;
    char key[129];
    uint32_t inst = 0;
    ulpHostVar hv[3] = {num(&inst, ulpHv_INT, 4),
                        esqltest::hvNum(&vcid, ulpHv_SHORT, 2, true, ulpHv_IN),
                        esqltest::inText(key, sizeof key)};
    run(ulpStmt_PREPARE, "SELECT mInst FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID = ? AND mIdentity = ?",
        "STMT_BY_KEY", nullptr, nullptr, 0);
    int64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLookUps; ++i) {
            const int row = (int)(((int64_t)i * 7919) % kRows);
            vcid = (uint16_t)(row % 4);
            std::snprintf(key, sizeof key, "%s", esqltest::locIdentity(row).c_str());
            if (run(ulpStmt_EXECUTE, nullptr, "STMT_BY_KEY", nullptr, hv, 3) != 0) {
                state.SkipWithError("a look-up failed");
                return;
            }
            benchmark::DoNotOptimize(inst);
        }
        n += kLookUps;
    }
    state.SetItemsProcessed(n);
}

void BM_EsqlByKeyFifo(benchmark::State& state) {
    byKeyAsTheHub(state, true);
}

void BM_EsqlByKeyFifoPolicyOff(benchmark::State& state) {
    byKeyAsTheHub(state, false);
}

void BM_SqliteStep(benchmark::State& state) {
    std::string path = setUp();
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Row r;
    int64_t rows = 0;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr);
        int n = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            r.vcid = static_cast<uint16_t>(sqlite3_column_int(st, 0));
            r.rowId = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
            const unsigned char* t = sqlite3_column_text(st, 2);
            int len = sqlite3_column_bytes(st, 2);
            std::memcpy(r.identity.arr, t, static_cast<size_t>(len));
            r.identity.arr[len] = '\0';
            r.identity.len = len;
            r.vcidLoc = static_cast<uint32_t>(sqlite3_column_int64(st, 3));
            r.inst = static_cast<uint32_t>(sqlite3_column_int64(st, 4));
            benchmark::DoNotOptimize(r);
            ++n;
        }
        sqlite3_finalize(st);
        if (n != kRows)
            state.SkipWithError("not every row stepped");
        rows += n;
    }
    sqlite3_close(db);
    state.SetItemsProcessed(rows);
}

BENCHMARK(BM_EsqlFetch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SqliteStep)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EsqlFetchFifo)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EsqlFetchFifoPolicyOff)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EsqlByKeyFifo)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EsqlByKeyFifoPolicyOff)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    benchplatform::runInPrivateNamespaces(argc, argv, "EsqlFetchBench", __FILE__);
    std::string why;
    if (!benchplatform::makeDir("esqlbench", &why)) {
        fprintf(stderr, "EsqlFetchBench: %s\n", why.c_str());
        return 1;
    }
    std::vector<benchratio::Pair> pairs = {
        {"1.25 million rows fetched", "BM_EsqlFetch", "BM_SqliteStep",
         "sqlite3_step over the same query on the same file, the same columns read into the same "
         "variables",
         "the table classes read one row per FETCH: one ulpDoEmsql call with its statement record, "
         "the cursor found by its name and each column converted into its host variable"},
        {"1.25 million rows fetched by a client under FIFO", "BM_EsqlFetchFifo",
         "BM_EsqlFetchFifoPolicyOff",
         "the same fetch with the statement policy off: every FETCH steps its row under the "
         "client's own policy, as before statements dropped it",
         ""},
        {"50,000 look-ups by key of a client under FIFO", "BM_EsqlByKeyFifo",
         "BM_EsqlByKeyFifoPolicyOff",
         "the same look-ups with the statement policy off, under the client's own policy",
         "each look-up is a round trip, run under the normal policy at nice 0 and the client's "
         "own policy back after it (a system call each way, where a remote server's round "
         "trip costs a send and a receive)"},
    };
    return benchratio::run(argc, argv, pairs, 5, [] { benchplatform::removeDir(); });
}
