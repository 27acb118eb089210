// What the mirror adds to a location insert of table control, in one
// process: kKeys new identities inserted through DhEntity::mInsertLoc with
// database use on and the load state settled (each change's shadow request
// sent on a live DBRM link, to the IPC peer stand-in as DBRM, which the
// benchmark drains between rounds of keys, outside the measurement), against
// the same inserts into the segment's identity table alone. The tables'
// parked rows are known to be none (as after a first pass that found none),
// so no key is left to the parked moves. The log is off in both.
//
// The segment, the configuration and IPC segments and the ports are fixed:
// the benchmark re-runs itself in private namespaces (tests/tools/ns-run).
#include "BenchPlatform.h"
#include "BenchRatio.h"
#include "DbmIpcFixture.h"
#include "DhEntity.h"
#include "DhTestKit.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const int kKeys = 1000;
const xui32 kShmKey = 0x5D7E;
const long long kExecSql = (long long)(xi32)DB_RQ_EXEC_SQL;

// The unit tests' DBRM set-up (DbmIpcFixture): the application entity, the
// DBRM peer listening and the shadow link up.
class Rig : public dbmtest::DbmIpcFixture {
  public:
    void TestBody() override {}
    bool up() {
        SetUp();
        dbrm = &listener("dbrm", dbmtest::addr(1, 9, 0), dbmtest::kDbrmPort);
        init();
        if (open(uTrue) != dbmRtn_SUCCESS)
            return false;
        g_logLev = 0;
        return pumpUntil(2000, [] {
            return g_IpcConnDbrm != nullptr && g_IpcConnDbrm->mState() == IpcConnState_CONNECTED;
        });
    }
    void down() { TearDown(); }
    // The world and the peer pumped until the peer has read n row requests
    // (or 2 s of the driven clock); how many it read.
    int drain(int n) {
        int got = 0;
        for (int i = 0; i < 2000 && got < n; ++i) {
            pump(1);
            for (const std::string& l : dbrm->lines)
                got += l.find("\"id\":" + std::to_string(kExecSql) + ",") != std::string::npos;
            dbrm->lines.clear();
        }
        return got;
    }
    ipctest::Peer* dbrm = nullptr;
};

Rig* g_rig = nullptr;

std::vector<SldTblKeyInfo> keys() {
    std::vector<SldTblKeyInfo> out(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        memset(&out[i], 0, sizeof out[i]);
        snprintf(out[i].mKey, sizeof out[i].mKey, "sip:user%06d@bench.example.com", i);
    }
    return out;
}

// A hub on a new segment with room for the keys, database use on in its
// head (no statement runs before an answer: no connection needed), its
// parked rows known to be none.
std::unique_ptr<DhEntity> freshHub() {
    dhtest::removeSeg(kShmKey);
    DhInfo i = dhtest::info(0);
    i.mShmKey = kShmKey;
    DhHubOpt o = {kKeys + kKeys / 4, 10, uFalse};
    std::unique_ptr<DhEntity> dh(new DhEntity(DhMode_Hub, &i, &o));
    dhtest::shmHead(dh.get())->mUseXdi = uTrue;
    DhLocParked& parked = dh->mGetLocTablesRows().mLocParked();
    for (bool wc : {false, true}) {
        parked.mReadBegin(wc);
        parked.mReadEnd(wc, true);
    }
    return dh;
}

void BM_DhLocInsertMirrored(benchmark::State& state) {
    const std::vector<SldTblKeyInfo> ks = keys();
    std::vector<SldTblKeyInfo> req = ks;
    long long sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<DhEntity> dh = freshHub();
        req = ks;
        state.ResumeTiming();
        for (int i = 0; i < kKeys; ++i) {
            SldPrcAddr loc = {6, 1};
            if (dh->mInsertLoc(&req[i], &loc, uFalse) != uTrue) {
                state.SkipWithError("an insert failed");
                return;
            }
        }
        state.PauseTiming();
        sent += g_rig->drain(kKeys);
        dh.reset();
        state.ResumeTiming();
    }
    if (sent < (long long)state.iterations() * kKeys)
        state.SkipWithError("not every insert's shadow request reached DBRM");
    state.counters["requests"] = (double)sent;
}
BENCHMARK(BM_DhLocInsertMirrored)->Unit(benchmark::kMicrosecond)->Iterations(100);

void BM_DhLocInsertHashOnly(benchmark::State& state) {
    const std::vector<SldTblKeyInfo> ks = keys();
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<DhEntity> dh = freshHub();
        SldUidHash* t = dh->mGetUidHash();
        state.ResumeTiming();
        for (int i = 0; i < kKeys; ++i) {
            SldPrcAddr loc = {6, 1};
            xui32 idx = 0;
            if (t->mInsert(dhtest::kVc, (void*)ks[i].mKey, (xui32)strlen(ks[i].mKey), &loc, nullptr,
                           &idx) == nullptr) {
                state.SkipWithError("an insert failed");
                return;
            }
        }
        state.PauseTiming();
        dh.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DhLocInsertHashOnly)->Unit(benchmark::kMicrosecond)->Iterations(100);

} // namespace

int main(int argc, char** argv) {
    benchplatform::runInPrivateNamespaces(argc, argv, "DhLocInsertBench", __FILE__);
    Rig rig;
    if (!rig.up()) {
        fprintf(stderr, "DhLocInsertBench: the DBRM link never came up\n");
        return 1;
    }
    g_rig = &rig;
    std::vector<benchratio::Pair> pairs = {
        {"1,000 location inserts, mirror on", "BM_DhLocInsertMirrored", "BM_DhLocInsertHashOnly",
         "the same inserts into the segment's identity table alone (GenShmHash2 insert)",
         "every mirrored insert sends its own shadow request on DBRM's IPC link (one message a "
         "change) and commits its change notice to ZOZU"},
    };
    const int rc = benchratio::run(argc, argv, pairs, 5);
    dhtest::removeSeg(kShmKey);
    rig.down();
    return rc;
}
