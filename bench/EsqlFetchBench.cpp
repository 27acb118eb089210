// Fetching the location table through the embedded-SQL runtime (PREPARE,
// DECLARE, OPEN, FETCH into host variables, as the table classes do) against
// a plain sqlite3_step loop over the same query on the same file, reading
// the same columns into the same variables. 1.25 million rows a pass.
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
#include <string>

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

void BM_EsqlFetch(benchmark::State& state) {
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
    };
    return benchratio::run(argc, argv, pairs, 5, [] { benchplatform::removeDir(); });
}
