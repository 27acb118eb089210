// The location reconciliation's reading and comparing of 1.25 million
// identity rows that all match the segment (the pass after a restart that
// lost nothing: no request to send), through the embedded-SQL runtime,
// against a plain sqlite3_step scan of the same rows into a
// std::unordered_map as the anchor.
#include "DhEntity.h"
#include "DhLocRecon.h"
#include "EsqlControl.h"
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
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unordered_map>

namespace {

const int kRows = 1250000;
const xui8 kVc = 3;
const xui32 kShmKey = 0x5D7F;

int16_t gOpts[10] = {0, 1, 1, 0, 0, 0, 0, 0, 0, 0};

int run(int32_t kind, const char* stmt, ulpHostVar* hv, int n) {
    ulpSqlstmt s;
    std::memset(&s, 0, sizeof s);
    s.stmttype = kind;
    s.stmt = const_cast<char*>(stmt);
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

void removeSeg() {
    int id = shmget((key_t)kShmKey, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
}

std::string key(int i) {
    char id[64];
    int n = std::snprintf(id, sizeof id, "sip:user%07d@example.com", i);
    return std::string(id, (size_t)n);
}

// The instance with its rows, the main connection open, and the segment
// holding the same identities at the row ids, made once.
struct World {
    std::string path;
    std::unique_ptr<DhEntity> dh;
};

World& setUp() {
    static World w;
    if (w.dh)
        return w;
    char tmpl[] = "/tmp/dhreconbenchXXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("VORM_ESQL_DIR", dir.c_str(), 1);
    esqlCtlSetRecording(false);
    esqlCtlAddAccount("*", "VORM", "VORMPW");
    char user[] = "VORM", pass[] = "VORMPW";
    char attrs[] = "DSN=benchdb;CONNTYPE=1;PORT_NO=20300;TIMEOUT=1;CONNECTION_TIMEOUT=2";
    ulpHostVar cv[3];
    std::memset(cv, 0, sizeof cv);
    cv[0].mHostVar = user;
    cv[1].mHostVar = pass;
    cv[2].mHostVar = attrs;
    if (run(ulpStmt_CONNECT, nullptr, cv, 3) != 0 ||
        run(ulpStmt_EXEC_IMMEDIATE,
            "CREATE TABLE SLD_SIPMSG_LDINFO_TBL ( VCID NUMERIC(3), mRowId NUMERIC(10), mIdentity "
            "VARCHAR(128), mVCID NUMERIC(10), mInst NUMERIC(10), CONSTRAINT SLD_UID_KEY PRIMARY "
            "KEY (VCID, mIdentity) )",
            nullptr, 0) != 0 ||
        run(ulpStmt_EXEC_IMMEDIATE,
            "CREATE TABLE SLD_UID_WCARD_TBL ( VCID NUMERIC(3), mRowId NUMERIC(10), mWCard "
            "VARCHAR(128), mVDN VARCHAR(128), mVCID NUMERIC(10), mInst NUMERIC(10), CONSTRAINT "
            "SLD_UIDWC_KEY PRIMARY KEY (VCID, mWCard) )",
            nullptr, 0) != 0) {
        std::fprintf(stderr, "set-up failed: %s\n", ulpGetSqlca()->sqlerrm.sqlerrmc);
        std::exit(1);
    }
    snprintf(gXdiConn.mDbConn.mConnName, sizeof gXdiConn.mDbConn.mConnName, "DB_C0");
    gXdiConn.mDbConn.mConnStatus = 1;
    w.path = dir + "/benchdb.db";
    sqlite3* db = nullptr;
    sqlite3_open(w.path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) "
                       "VALUES (?,?,?,?,?)",
                       -1, &st, nullptr);
    for (int i = 0; i < kRows; ++i) {
        const std::string k = key(i);
        sqlite3_bind_int(st, 1, kVc);
        sqlite3_bind_int(st, 2, i);
        sqlite3_bind_text(st, 3, k.data(), (int)k.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 4, i % 4);
        sqlite3_bind_int(st, 5, 1);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    removeSeg();
    DhInfo i;
    std::memset(&i, 0, sizeof i);
    std::strcpy(i.mBlkName, "LSLD");
    i.mVcId = kVc;
    i.mShmKey = kShmKey;
    DhHubOpt o = {(xui32)kRows, 10, uFalse};
    w.dh.reset(new DhEntity(DhMode_Hub, &i, &o));
    w.dh->mShmHead->mUseXdi = uTrue; // the connection is the bench's own
    for (int n = 0; n < kRows; ++n) {
        const std::string k = key(n);
        SldPrcAddr a = {(xui8)(n % 4), 1};
        xui32 idx = 0;
        if (w.dh->mUidHash->mInsert(kVc, (void*)k.data(), (xui32)k.size(), &a, nullptr, &idx) ==
                nullptr ||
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

BENCHMARK_MAIN();
