// The location tables and the rows of the database, seen from outside.
// - Keys deleted with success while DBRM is away have their rows deleted by
//   key while it is still away, and stay deleted through a standby and an
//   activation with the database down, a kill of the hub and the worker, and
//   a load's marker row left in the database: whole tables read nothing
//   back, and once DBRM is back the rows are the segment's.
// - Tables that lack keys the rows hold, without the proof that nobody else
//   mirrored since their load (a mate's stamp in the database), delete no
//   row: the pass parks the rows of keys they lack past the entries.
// - A parked row whose key a user inserts again moves to its entry by key,
//   with the new owner, and the passes stop.
// - A stamp of an earlier segment on a host that missed changes proves
//   nothing: tables not whole become whole again after the settle and a
//   pass, and the host is brought in line.
// - A load that runs while users are served (retried after the database
//   came back, or a resume decided once it answers) leaves every OutSIPMsg
//   on time.
//
// VORM_E2E_AWAY_KEYS sets the keys of the DBRM-away scenarios (1,000 by
// default); VORM_E2E_STEPPED_ROWS the rows of the stepped loads (300,000).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace {

using namespace e2e;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
const char* const kWholeAlone = "location tables whole (the cluster has no other virtual server): "
                                "nothing is read back from the database";
// The hub's start-up has reached its database: its tables are checked.
const char* const kDbChecked = "Success! table[SLD_UID_WCARD_TBL] is already exist";

class RowsTables : public Scenario {
  protected:
    // Rows of cluster 1 in both database files: row ids 0.., owners 1..7.
    std::vector<LocRow> seed(const char* pattern, long n) {
        return seedRows(keysOf(pattern, 0, n), [](long i) { return i; });
    }

    // DBRM refuses every handshake and resets its links: the hub and the
    // worker ask again and again, refused, until dbrmBack().
    void dbrmAway() {
        std::vector<std::pair<std::string, size_t>> marks;
        for (const char* name : {"hub", "worker"})
            if (mP->running(name))
                marks.emplace_back(name, mP->lines(name).size());
        ASSERT_TRUE(mP->command("dbrm", "auth refuse"));
        ASSERT_TRUE(mP->command("dbrm", "reset"));
        for (const auto& m : marks)
            ASSERT_TRUE(waitFor(10000,
                                [&] {
                                    return countFrom(mP->lines(m.first),
                                                     "IpcConnState_ABORT with DBRM", m.second) +
                                               countFrom(mP->lines(m.first),
                                                         "IpcConnState_CLOSE with DBRM", m.second) >
                                           0;
                                }))
                << m.first << " kept its DBRM link: " << mP->logPath(m.first);
    }

    // DBRM answers handshakes again: the process that executes table
    // control links at its next try.
    void dbrmBack(const std::string& exec) {
        const size_t from = mP->lines(exec).size();
        ASSERT_TRUE(mP->command("dbrm", "auth ok"));
        ASSERT_GE(mP->waitLine(exec, "IpcConnState_CONNECTED with DBRM", 30000, from), 0)
            << mP->logPath(exec);
    }

    // The hub started on the segment it left, up to its database check; the
    // database hosts then go down when asked, before the activation.
    size_t startHubOnItsSegment(bool dbDown) {
        const size_t mark = hubLines();
        std::string why;
        EXPECT_TRUE(mP->startHub(&why)) << why;
        EXPECT_GE(mP->waitLine("hub", kDbChecked, 30000, mark), 0) << mP->logPath("hub");
        if (dbDown) {
            EXPECT_TRUE(mP->setDbHostDown(1, true));
            EXPECT_TRUE(mP->setDbHostDown(2, true));
        }
        return mark;
    }

    void dbUp() {
        EXPECT_TRUE(mP->setDbHostDown(1, false));
        EXPECT_TRUE(mP->setDbHostDown(2, false));
    }

    // The load's marker row on either database host.
    size_t markerRows() const {
        size_t n = 0;
        for (int host : {1, 2})
            for (const std::string& id : mP->dbColumn(host, kUidTbl, "mRowId"))
                n += atol(id.c_str()) == kMarkerRowId ? 1 : 0;
        return n;
    }

    std::string markerInsert() const {
        return "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID, mRowId, mIdentity, mVCID, mInst) "
               "VALUES (1, " +
               std::to_string(kMarkerRowId) + ", '" + markerKey() + "', 0, 0)";
    }

    // The passes of the hub and the worker since their marks.
    std::vector<PassSpan> passesOf(size_t hubMark, size_t workerMark) const {
        std::vector<PassSpan> all = passSpans(mP->lines("hub"), hubMark);
        const std::vector<PassSpan> w = passSpans(mP->lines("worker"), workerMark);
        all.insert(all.end(), w.begin(), w.end());
        return all;
    }
};

// ------------------------------------------------------------------------
// Keys deleted while DBRM is away.

enum class Turn { standby, kill, marker };

void PrintTo(Turn t, std::ostream* os) {
    *os << (t == Turn::standby ? "standby" : t == Turn::kill ? "kill" : "marker");
}

class DeletesWhileDbrmAway : public RowsTables, public ::testing::WithParamInterface<Turn> {
  protected:
    // A DOZOR's requests while DBRM is away and, for the turns that allow it,
    // while the database is down: deletes of loaded and of inserted keys,
    // and inserts.
    // Answers the number of keys to delete.
    size_t changeKeys(ZurUser& u, long n, int round) {
        const std::vector<std::string> pre =
            keysOf("sip:pre-%06ld@away.test", 0, n, [&](long i) { return i % 4 == round; });
        const std::vector<std::string> mine =
            round == 0
                ? keysOf("sip:new-%06ld@away.test", 0, n, [](long i) { return i % 4 == 1; })
                : keysOf("sip:late-%06ld@away.test", 0, n / 2, [](long i) { return i % 4 == 1; });
        addKeys(u, sldCtrlTypeDelete, pre);
        addKeys(u, sldCtrlTypeDelete, mine);
        addKeys(u, sldCtrlTypeInsert,
                keysOf(round == 0 ? "sip:late-%06ld@away.test" : "sip:after-%06ld@away.test", 0,
                       n / 2));
        return pre.size() + mine.size();
    }
};

// Whole tables loaded from pre-filled rows, and keys inserted with DBRM
// there; then DBRM goes away and a DOZOR deletes loaded and inserted keys
// and inserts others, each answered with success and its row deleted by
// key while DBRM is still away. Then the turn, with DBRM still away:
// - standby, then active with both database hosts down, back 8 s later;
// - the hub and the worker killed and started again, the database down at
//   the activation;
// - a load's marker row written into both database files and the hub
//   killed and started again.
// Each activation says that the tables are whole and reads nothing back; a
// second DOZOR deletes and inserts more. Once DBRM is back and the mirror
// is quiet, no deleted key is in the segment or in the rows of either host,
// every key inserted with success is in both, and every pre-filled row
// that was not deleted is kept with its owner.
TEST_P(DeletesWhileDbrmAway, DeletedKeysStayDeletedAndEveryOtherRowIsKept) {
    const Turn turn = GetParam();
    const long n = sizeFromEnv("VORM_E2E_AWAY_KEYS", 1000, 40);
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel));
    const std::vector<LocRow> pre = seed("sip:pre-%06ld@away.test", n);
    ASSERT_FALSE(HasFailure());
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
        << mP->logPath("worker");
    ASSERT_EQ(mP->segmentCount("uid"), n);

    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    addKeys(dozor, sldCtrlTypeInsert, keysOf("sip:new-%06ld@away.test", 0, n));
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    std::string why;
    ASSERT_TRUE(mirrorSettles(answersOf(dozor.requests(), 10000), 60000, &why)) << why;

    // DBRM away: the changes are answered at once, and the side that
    // executes table control deletes the rows by key while it is away.
    ASSERT_NO_FATAL_FAILURE(dbrmAway());
    const size_t before = dozor.requests().size();
    size_t deletes = changeKeys(dozor, n, 0);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    {
        const std::vector<CtrlReq> r = dozor.requests();
        const Answers a = answersOf(std::vector<CtrlReq>(r.begin() + (long)before, r.end()), 10000);
        EXPECT_EQ(a.failedKeys, 0u) << "changes answered with failure while DBRM is away";
        size_t stillThere = 0;
        EXPECT_TRUE(waitFor(10000,
                            [&] {
                                const std::vector<std::string> col =
                                    mP->dbColumn(1, kUidTbl, "mIdentity");
                                const std::set<std::string> rows(col.begin(), col.end());
                                stillThere = 0;
                                for (const std::string& k : a.gone)
                                    stillThere += rows.count(k);
                                return stillThere == 0;
                            }))
            << stillThere << " of " << a.gone.size()
            << " keys deleted while DBRM is away keep their rows: " << mP->logPath("worker");
        EXPECT_EQ(a.gone.size(), deletes);
    }

    // The turn, DBRM still away.
    const size_t mark = hubLines();
    const size_t workerMark = mP->lines("worker").size();
    Clock::time_point activeAt;
    bool dbDown = false;
    switch (turn) {
    case Turn::standby:
        // The standby's last step, then the activation's decision before
        // the user port opens again.
        mP->haCommand("status 1 standby");
        ASSERT_GE(mP->waitLine("hub", "Do Deact BcmCall Check", 10000, mark), 0)
            << mP->logPath("hub");
        ASSERT_TRUE(mP->setDbHostDown(1, true));
        ASSERT_TRUE(mP->setDbHostDown(2, true));
        dbDown = true;
        mP->haCommand("status 1 active");
        ASSERT_GE(mP->waitLine("hub", kWholeAlone, 10000, mark), 0) << mP->logPath("hub");
        ASSERT_TRUE(mP->waitHubServing(20000)) << mP->logPath("hub");
        activeAt = Clock::now();
        break;
    case Turn::kill:
        ASSERT_TRUE(mP->kill("worker", SIGKILL));
        ASSERT_TRUE(mP->kill("hub", SIGKILL));
        startHubOnItsSegment(true);
        dbDown = true;
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(mP->activateHub(30000, &why)) << why;
        activeAt = Clock::now();
        break;
    case Turn::marker:
        ASSERT_TRUE(mP->kill("hub", SIGKILL));
        ASSERT_TRUE(execBoth(*mP, markerInsert(), &why)) << why;
        ASSERT_EQ(markerRows(), 2u);
        startHubOnItsSegment(false);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(mP->activateHub(30000, &why)) << why;
        ASSERT_GE(mP->waitLine("hub",
                               "location load's marker row found over whole tables: it is "
                               "deleted, not obeyed",
                               10000, mark),
                  0)
            << mP->logPath("hub");
        EXPECT_TRUE(waitFor(10000, [&] { return markerRows() == 0; }))
            << "the marker row is still in the database";
        break;
    }
    ASSERT_GE(mP->waitLine("hub", kWholeAlone, 10000, mark), 0) << mP->logPath("hub");
    if (turn != Turn::kill) {
        ASSERT_NO_FATAL_FAILURE(workerLinked());
    }

    // More changes after the activation, the database still down where it
    // went down.
    ZurUser& second = addUser("dozor2", 1);
    ASSERT_FALSE(HasFailure());
    deletes += changeKeys(second, n, 2);
    ASSERT_TRUE(answerAll(second, 60000)) << second.error();
    if (dbDown) {
        while (msSince(activeAt) < 8000)
            sleepMs(100);
        dbUp();
    }
    if (turn == Turn::kill) {
        ASSERT_NO_FATAL_FAILURE(workerLinked());
    }

    // DBRM back: the passes write what went unmirrored.
    ASSERT_NO_FATAL_FAILURE(dbrmBack("worker"));
    std::vector<CtrlReq> all = dozor.requests();
    const std::vector<CtrlReq> more = second.requests();
    all.insert(all.end(), more.begin(), more.end());
    const Answers a = answersOf(all, 10000);
    EXPECT_EQ(a.unanswered, 0u);
    EXPECT_EQ(a.failedKeys, 0u) << "changes answered with failure";
    EXPECT_TRUE(mirrorSettles(a, 120000, &why))
        << why << " (" << mP->logPath("worker") << ", " << mP->logPath("hub") << ")";
    EXPECT_TRUE(passesQuiet(*mP, "worker", workerMark, 120000)) << mP->logPath("worker");
    EXPECT_EQ(mP->dbrmStatus().waiting, 0);

    // Nothing was read back since the turn.
    const std::vector<std::string> hub = mP->lines("hub");
    EXPECT_EQ(countFrom(hub, "loading... user location info", mark), 0u) << mP->logPath("hub");
    EXPECT_EQ(countFrom(hub, "location tables empty", mark), 0u) << mP->logPath("hub");
    EXPECT_EQ(countFrom(hub, "location load resumed", mark), 0u) << mP->logPath("hub");

    std::map<std::string, SegEntry> seg;
    ASSERT_TRUE(segmentEntries(*mP, "uid", &seg));
    for (int host : {1, 2}) {
        SCOPED_TRACE("database host " + std::to_string(host));
        const std::map<std::string, LocRow> rows = locations(*mP, host);
        size_t back = 0, missing = 0, lost = 0, owner = 0;
        std::string first;
        for (const std::string& k : a.gone)
            if ((seg.count(k) != 0 || rows.count(k) != 0) && back++ == 0)
                first = k;
        EXPECT_EQ(back, 0u) << "deleted keys in the segment or the rows, first " << first;
        for (const std::string& k : a.present)
            if ((seg.count(k) == 0 || rows.count(k) == 0) && missing++ == 0)
                first = k;
        EXPECT_EQ(missing, 0u) << "inserted keys without an entry or a row, first " << first;
        for (const LocRow& r : pre) {
            if (a.gone.count(r.key) != 0)
                continue;
            auto row = rows.find(r.key);
            auto e = seg.find(r.key);
            if (row == rows.end() || e == seg.end()) {
                if (lost++ == 0)
                    first = r.key;
            } else if (row->second.vc != r.vc || row->second.inst != r.inst ||
                       e->second.inst != r.inst) {
                owner++;
            }
        }
        EXPECT_EQ(lost, 0u) << "pre-filled rows lost, first " << first;
        EXPECT_EQ(owner, 0u) << "pre-filled rows with another owner";
        EXPECT_EQ(rows.size(), seg.size());
    }
    EXPECT_EQ(a.gone.size(), deletes) << "deletes answered with success";
    e2e::figure("awayDeletedKeys", (double)a.gone.size(), "keys");
    const std::vector<PassSpan> passes = passSpans(mP->lines("worker"), workerMark);
    long deleted = 0;
    for (const PassSpan& ps : passes)
        deleted += std::max(0L, passCounter(ps.counters, 0, "del"));
    e2e::figure("awayRowsDeletedByPasses", (double)deleted, "rows");
    if (!passes.empty())
        e2e::figure("awayFirstPassMs", (double)passes.front().ms, "ms");
}

INSTANTIATE_TEST_SUITE_P(RowsTables, DeletesWhileDbrmAway,
                         ::testing::Values(Turn::standby, Turn::kill, Turn::marker),
                         [](const ::testing::TestParamInfo<Turn>& i) {
                             switch (i.param) {
                             case Turn::standby:
                                 return std::string("StandbyThenActiveWithTheDatabaseDown");
                             case Turn::kill:
                                 return std::string("KilledAndRestartedWithTheDatabaseDown");
                             default:
                                 return std::string("MarkerRowLeftAndTheHubRestarted");
                             }
                         });

// ------------------------------------------------------------------------
// Tables that are not whole.

class NotWhole : public RowsTables {
  protected:
    static constexpr long kOwn = 2000;    // rows of the first load
    static constexpr long kLost = 300;    // rows of keys the tables never held
    static constexpr long kKeys = 100000; // SIP_LD_MAX_KEY_NUM

    // The identities' capacity, as a pass says it ("[maxUid=N]"): the table
    // rounds the configured number up.
    long capacity() const {
        for (const char* name : {"hub", "worker"})
            for (const std::string& l : mP->lines(name)) {
                const size_t at = l.find("location reconciliation start [vcid=");
                const size_t cap = l.find("[maxUid=", at);
                if (at != std::string::npos && cap != std::string::npos)
                    return atol(l.c_str() + cap + 8);
            }
        return -1;
    }

    // A first load in a cluster with a mate (the load writes the hub's
    // stamp); then, with the hub killed, rows of keys it never held written
    // into both database files (every third under an entry's row id, the
    // others under free ones, another owner), and the stamp given to the
    // mate's host, as the mate would have left them while active. The hub
    // is started again on its segment and made active.
    void restartNotWhole(const char* ownPattern = "sip:own-%06ld@mate.test", long lostN = kLost) {
        ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, kKeys, true));
        mOwnRows = seed(ownPattern, kOwn);
        ASSERT_FALSE(HasFailure());
        restartFresh(true);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
            << mP->logPath("worker");
        for (int host : {1, 2}) {
            const std::map<std::string, LocRow> rows = readRows(*mP, host, false);
            size_t stamps = 0;
            for (const auto& kv : rows)
                stamps += kv.second.rowId == kStampRowId && kv.second.vc == 1 ? 1 : 0;
            ASSERT_EQ(stamps, 1u) << "the load wrote no stamp of host 1 on database host " << host;
        }

        ASSERT_TRUE(mP->kill("hub", SIGKILL));
        std::vector<LocRow> lost;
        for (const std::string& k : keysOf("sip:lost-%06ld@mate.test", 0, lostN)) {
            const long i = (long)lost.size();
            lost.push_back(LocRow{k, i % 3 == 0 ? i * 5 : kOwn + i, 1, 6, ""});
        }
        std::string why;
        ASSERT_TRUE(storeRows(*mP, 1, false, lost, &why)) << why;
        ASSERT_TRUE(execBoth(*mP, stampTo(2), &why)) << why;
        mLostRows = lost;

        mHubMark = hubLines();
        mWorkerMark = mP->lines("worker").size();
        ASSERT_TRUE(mP->startHub(&why)) << why;
        ASSERT_TRUE(mP->activateHub(30000, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(workerLinked());
    }

    // The pass that parked the rows of keys the tables lack has ended, and
    // the passes after it, on whichever side ran them.
    void parked() {
        ASSERT_GE(mP->waitLine("hub",
                               "location tables not whole (another host has mirrored since this "
                               "one): nothing is loaded; passes keep the rows of keys the tables "
                               "lack, and until the first has parked them changes stay off the "
                               "mirror and deletes go to the database by key",
                               10000, mHubMark),
                  0)
            << mP->logPath("hub");
        const char* done = "location tables not whole: the rows of keys they lack are parked";
        // The pass parks tens of thousands of rows, each its own commit,
        // beside the scenario's other processes: a bound no machine needs,
        // and still inside the case's time-out, so that a pass that never
        // ends is named here.
        ASSERT_TRUE(waitFor(180000,
                            [&] {
                                return countFrom(mP->lines("hub"), done, mHubMark) +
                                           countFrom(mP->lines("worker"), done, mWorkerMark) >
                                       0;
                            }))
            << mP->logPath("hub") << ", " << mP->logPath("worker");
        ASSERT_TRUE(passesQuiet(*mP, "worker", mWorkerMark, 90000)) << mP->logPath("worker");
    }

    std::vector<LocRow> mOwnRows, mLostRows;
    size_t mHubMark = 0, mWorkerMark = 0;
};

// The rows of 300 keys the tables never held, a third of them under row
// ids of entries, and the mate's stamp: the hub started on its segment
// says its tables are not whole and loads nothing; a pass keeps the 300
// rows, under the kept row id with their owner, counts them kept and says
// so in its line; no row is deleted, the hub's own stamp is back, and the
// pass's end makes the tables whole again (its line says so).
TEST_F(NotWhole, RowsOfKeysTheTablesLackAreKeptParkedAndNoRowIsDeleted) {
    ASSERT_NO_FATAL_FAILURE(restartNotWhole());
    ASSERT_NO_FATAL_FAILURE(parked());
    const char* whole = "parked the rows of keys they lack and wrote every key's row";
    EXPECT_EQ(countFrom(mP->lines("hub"), whole, mHubMark) +
                  countFrom(mP->lines("worker"), whole, mWorkerMark),
              1u)
        << mP->logPath("worker");

    const std::vector<PassSpan> passes = passesOf(mHubMark, mWorkerMark);
    long kept = 0, deleted = 0;
    for (const PassSpan& ps : passes) {
        if (ps.ms < 0)
            continue;
        kept += passCounter(ps.counters, 0, "kept");
        deleted += passCounter(ps.counters, 0, "del") + passCounter(ps.counters, 1, "del");
    }
    EXPECT_EQ(kept, kLost) << "rows counted kept by the passes";
    EXPECT_EQ(deleted, 0);
    long keptLines = 0;
    const std::string keptText = "location reconciliation kept ";
    for (const char* name : {"hub", "worker"}) {
        const std::vector<std::string> l = mP->lines(name);
        for (size_t i = name[0] == 'h' ? mHubMark : mWorkerMark; i < l.size(); i++) {
            const size_t at = l[i].find(keptText);
            if (at != std::string::npos &&
                contains(l[i], " rows of keys the tables lack, parked past the entries: the tables "
                               "are not whole, so they may have lost these keys rather than seen "
                               "them deleted"))
                keptLines += atol(l[i].c_str() + at + keptText.size());
        }
    }
    EXPECT_EQ(keptLines, kLost) << "rows named by the kept lines";
    EXPECT_EQ(countFrom(mP->lines("hub"), "loading... user location info", mHubMark), 0u);
    EXPECT_EQ(mP->segmentCount("uid"), kOwn) << "keys loaded into tables that are not whole";

    const long cap = capacity();
    EXPECT_GE(cap, kKeys);
    for (int host : {1, 2}) {
        SCOPED_TRACE("database host " + std::to_string(host));
        const std::map<std::string, LocRow> all = readRows(*mP, host, false);
        const std::map<std::string, LocRow> rows = locations(*mP, host);
        EXPECT_EQ(rows.size(), (size_t)(kOwn + kLost)) << "rows deleted or added";
        size_t moved = 0, notParked = 0;
        for (const LocRow& r : mOwnRows) {
            auto it = rows.find(r.key);
            moved += it == rows.end() || it->second.rowId != r.rowId || it->second.inst != r.inst;
        }
        for (const LocRow& r : mLostRows) {
            auto it = rows.find(r.key);
            notParked += it == rows.end() || it->second.rowId != kKeptRowId ||
                         it->second.vc != r.vc || it->second.inst != r.inst;
        }
        EXPECT_EQ(moved, 0u) << "rows of the loaded keys changed";
        EXPECT_EQ(notParked, 0u) << "rows of keys the tables lack not parked with their owner";
        size_t ownStamp = 0;
        for (const auto& kv : all)
            ownStamp += kv.second.rowId == kStampRowId && kv.second.vc == 1 ? 1 : 0;
        EXPECT_EQ(ownStamp, 1u) << "the hub's own stamp";
    }
    for (const PassSpan& ps : passes)
        if (ps.ms >= 0 && passCounter(ps.counters, 0, "kept") > 0)
            e2e::figure("notWholeParkingPassMs", (double)ps.ms, "ms");
}

// Five of the parked keys inserted again by a DOZOR (instance 3): each
// insert is answered, sends its shadow insert as any key's (DBRM drops it
// where it meets the parked row's key, or the moved row's: at most one a
// key), and its key's parked row takes its entry with the DOZOR as owner by
// key after the answer. The passes after DBRM's return find nothing to
// move or send, and stop: no more than the pass after DBRM's return and its
// one follow-up.
TEST_F(NotWhole, AParkedRowWhoseKeyIsInsertedAgainMovesToItsEntry) {
    ASSERT_NO_FATAL_FAILURE(restartNotWhole());
    ASSERT_NO_FATAL_FAILURE(parked());

    const vormlocal::DbrmStatus st0 = mP->dbrmStatus();
    ASSERT_TRUE(st0.ok);
    ZurUser& dozor = addUser("dozor", 3);
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> again;
    for (long i = 0; i < 5; i++)
        again.push_back(mLostRows[(size_t)(i * 7)].key);
    addKeys(dozor, sldCtrlTypeInsert, again);
    ASSERT_TRUE(answerAll(dozor, 20000)) << dozor.error();
    const Answers a = answersOf(dozor.requests(), 10000);
    ASSERT_EQ(a.present.size(), again.size()) << "inserts answered with failure";
    auto atEntries = [&](int host) {
        std::map<std::string, SegEntry> seg;
        if (!segmentEntries(*mP, "uid", &seg))
            return false;
        const std::map<std::string, LocRow> rows = locations(*mP, host);
        for (const std::string& k : again) {
            auto r = rows.find(k);
            auto e = seg.find(k);
            if (r == rows.end() || e == seg.end() || r->second.rowId != e->second.idx ||
                r->second.vc != 1 || r->second.inst != 3)
                return false;
        }
        return true;
    };
    for (int host : {1, 2})
        EXPECT_TRUE(waitFor(10000, [&] { return atEntries(host); }))
            << "database host " << host << ": the keys' rows not at their entries with the "
            << "inserting DOZOR as owner";
    const vormlocal::DbrmStatus st1 = mP->dbrmStatus();
    ASSERT_TRUE(st1.ok);
    EXPECT_LE(st1.dropped - st0.dropped, (long long)again.size())
        << "more dropped than the inserts of parked keys: " << mP->logPath("dbrm");

    // DBRM's links reset: the pass after its return, and its follow-up.
    const size_t workerMark = mP->lines("worker").size();
    ASSERT_TRUE(mP->command("dbrm", "reset"));
    ASSERT_GE(
        mP->waitLine("worker", "location reconciliation due: DBRM CONNECTED", 30000, workerMark), 0)
        << mP->logPath("worker");
    ASSERT_TRUE(passesQuiet(*mP, "worker", workerMark, 120000)) << mP->logPath("worker");
    const std::vector<PassSpan> passes = passSpans(mP->lines("worker"), workerMark);
    ASSERT_FALSE(passes.empty());
    EXPECT_LE(passes.size(), 2u) << "passes after DBRM's return (" << mP->logPath("worker") << ")";
    for (const PassSpan& ps : passes) {
        SCOPED_TRACE(ps.counters);
        for (const char* c : {"ins", "upd", "del", "moved"})
            EXPECT_EQ(passCounter(ps.counters, 0, c), 0) << c;
    }
    EXPECT_EQ(countFrom(mP->lines("worker"), "the pass repaired rows", workerMark), 0u);
    for (int host : {1, 2})
        EXPECT_TRUE(atEntries(host)) << "database host " << host;
    e2e::figure("passesAfterTheMove", (double)passes.size(), "passes");
}

// A takeover over a new segment whose tables the synchronisation kept in
// step while the mate mirrored: a cluster with a mate, loaded on an earlier
// segment (its stamp on both hosts) and then on a new one. With the hub
// killed, what the mate mirrored meanwhile is on database host 1 only (rows
// of keys the tables never held, the mate's stamp); host 2, away since the
// earlier segment, holds this host's stamp of that segment and goes down
// before the hub starts again on its segment. At the ACTIVE the tables are
// judged not whole, and host 2, which does not answer, is marked as having
// missed changes; as it may hold a marker of a load the mate left cut
// short, the load is in doubt. A DOZOR deletes and inserts keys. About 15 s
// after the ACTIVE (before the doubt's look 15 s after the judgement) host 2
// comes back without what it missed, still holding the earlier segment's
// stamp, and the doubt settles. That stamp, on a host held to have missed changes,
// proves nothing: the first pass that starts once the settle (30 s) is over
// makes the tables whole again (its line within the settle plus that pass).
// A pass over the whole tables (made due by DBRM's links reset) then brings
// host 2 in line: its mark goes, it holds this segment's stamp and the keys
// in service.
TEST_F(NotWhole, AStampOfAnEarlierSegmentOnAHostThatMissedChangesProvesNothing) {
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, kKeys, true));
    mOwnRows = seed("sip:own-%06ld@stamp.test", kOwn);
    ASSERT_FALSE(HasFailure());
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    LocRow earlier;
    ASSERT_TRUE(waitFor(10000, [&] { return stateRowOn(*mP, 2, kStampRowId, "", &earlier); }))
        << "the load wrote no stamp on database host 2";
    ASSERT_EQ(earlier.vc, 1);
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
        << mP->logPath("worker");
    LocRow current;
    ASSERT_TRUE(stateRowOn(*mP, 1, kStampRowId, "", &current));
    ASSERT_EQ(current.vc, 1);
    ASSERT_NE(current.inst, earlier.inst) << "the new segment's stamp is the earlier one's";

    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    std::vector<LocRow> lost;
    for (const std::string& k : keysOf("sip:lost-%06ld@stamp.test", 0, kLost)) {
        const long i = (long)lost.size();
        lost.push_back(LocRow{k, i % 3 == 0 ? i * 5 : kOwn + i, 1, 6, ""});
    }
    std::string why;
    ASSERT_TRUE(storeRows(*mP, 1, false, lost, &why, {1})) << why;
    ASSERT_TRUE(execOn(*mP, 1, stampTo(2), &why)) << why;
    ASSERT_TRUE(execOn(
        *mP, 2,
        "UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = 1, mInst = " + std::to_string(earlier.inst) +
            " WHERE VCID = 1 AND mRowId = " + std::to_string(kStampRowId),
        &why))
        << why;
    ASSERT_TRUE(mP->dbHostDown(2, true));

    mHubMark = hubLines();
    mWorkerMark = mP->lines("worker").size();
    const size_t had = hadMark(*mP);
    ASSERT_TRUE(mP->startHub(&why)) << why;
    ASSERT_TRUE(activateNoWait(*mP, had, 30000)) << mP->logPath("hub");
    const Clock::time_point activeAt = Clock::now();
    // Filled tables not whole, and a host that does not answer may hold a
    // marker of a load the mate left cut short: a doubt.
    std::string judged;
    ASSERT_GE(mP->waitLine("hub", "location load in doubt: a database host does not answer", 30000,
                           mHubMark, &judged),
              0)
        << mP->logPath("hub");
    ASSERT_TRUE(mP->waitHubServing(30000)) << mP->logPath("hub");
    ASSERT_NO_FATAL_FAILURE(workerLinked());

    // Changes while host 2 is away: inserts, and deletes of loaded keys.
    ZurUser& dozor = addUser("dozor", 3);
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> dels;
    for (long i = 1; i < kOwn; i += 20)
        dels.push_back(mOwnRows[(size_t)i].key);
    addKeys(dozor, sldCtrlTypeInsert, keysOf("sip:new-%06ld@stamp.test", 0, 100));
    addKeys(dozor, sldCtrlTypeDelete, dels);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    const Answers a = answersOf(dozor.requests(), 10000);
    EXPECT_EQ(a.failedKeys, 0u) << "changes refused with host 1 answering";
    std::set<std::string> present = a.present;
    for (const LocRow& r : mOwnRows)
        if (a.gone.count(r.key) == 0)
            present.insert(r.key);
    EXPECT_GE(mP->waitLine("hub",
                           "database host " + dbHostText(*mP, 2) +
                               " stopped answering this hub: marked on " + dbHostText(*mP, 1),
                           15000, mHubMark),
              0)
        << "database host 2 is not marked as having missed changes: " << mP->logPath("hub");

    // Host 2 back, without what it missed, about 15 s after the ACTIVE:
    // before the doubt's look 15 s after the judgement, so that the doubt
    // settles before the settle is over.
    const Clock::time_point backAt = steadyOf(lineSeconds(judged)) + std::chrono::seconds(13);
    ASSERT_LT(Clock::now(), backAt) << "the takeover's steps took the host's 13 s";
    std::this_thread::sleep_until(backAt);
    ASSERT_TRUE(mP->dbHostBack(2, false));
    e2e::figure("staleStampHostBackAfterActiveMs", (double)msSince(activeAt), "ms");
    {
        LocRow held;
        ASSERT_TRUE(stateRowOn(*mP, 2, kStampRowId, "", &held));
        ASSERT_EQ(held.vc, 1);
        ASSERT_EQ(held.inst, earlier.inst) << "host 2 no longer holds the earlier segment's stamp";
        const Seen s = compare(keysIn(locations(*mP, 2)), a.gone, a.present);
        ASSERT_GT(s.back + s.missing, 0u) << "host 2 is not stale";
    }

    EXPECT_GE(mP->waitLine("hub",
                           "location load doubt settled: no database host holds the marker row",
                           30000, mHubMark),
              0)
        << mP->logPath("hub");

    // Whole again within the settle and the pass that starts after it.
    const char* whole = "location tables whole again, ";
    std::string wholeLine, wholeIn;
    ASSERT_TRUE(waitFor(120000,
                        [&] {
                            for (const char* name : {"hub", "worker"})
                                if (mP->waitLine(name, whole, 0,
                                                 name[0] == 'h' ? mHubMark : mWorkerMark,
                                                 &wholeLine) >= 0) {
                                    wholeIn = name;
                                    return true;
                                }
                            return false;
                        }))
        << "the tables never became whole again: " << mP->logPath("worker") << ", "
        << mP->logPath("hub");
    const long wholeMs = atol(wholeLine.c_str() + wholeLine.find(whole) + strlen(whole));
    PassSpan wholePass;
    for (const PassSpan& ps :
         passSpans(mP->lines(wholeIn), wholeIn == "hub" ? mHubMark : mWorkerMark))
        if (ps.ms >= 0 && ps.end <= lineSeconds(wholeLine))
            wholePass = ps;
    const double startAfterMs = (wholePass.start - lineSeconds(judged)) * 1000;
    EXPECT_GE(startAfterMs, 30000 - 50) << "the pass that made the tables whole started "
                                        << startAfterMs << " ms after their judgement";
    EXPECT_LE(wholeMs, 30000 + wholePass.ms + 3000)
        << wholeLine << " (the pass took " << wholePass.ms << " ms)";

    // Host 2 brought in line by a pass over the whole tables: one made due
    // by DBRM's links reset (over whole tables nothing else calls for one
    // before the passes' 5-minute period).
    const size_t resetMark = mP->lines("worker").size();
    ASSERT_TRUE(mP->command("dbrm", "reset"));
    ASSERT_GE(
        mP->waitLine("worker", "location reconciliation due: DBRM CONNECTED", 60000, resetMark), 0)
        << mP->logPath("worker");
    const std::string inLine =
        "database host " + dbHostText(*mP, 2) + " holds what the tables hold again";
    EXPECT_TRUE(waitFor(120000, [&] {
        return countFrom(mP->lines("hub"), inLine, mHubMark) +
                   countFrom(mP->lines("worker"), inLine, mWorkerMark) >
               0;
    })) << mP->logPath("worker");
    EXPECT_TRUE(passesQuiet(*mP, "worker", mWorkerMark, 120000)) << mP->logPath("worker");
    {
        LocRow held;
        EXPECT_TRUE(stateRowOn(*mP, 2, kStampRowId, "", &held));
        EXPECT_EQ(held.vc, 1);
        EXPECT_EQ(held.inst, current.inst) << "host 2 does not hold this segment's stamp";
    }
    for (int h : {1, 2}) {
        EXPECT_FALSE(missedMarkOn(*mP, h, 2)) << "the mark is left on database host " << h;
        expectKeys("the rows of database host " + std::to_string(h), keysIn(locations(*mP, h)),
                   a.gone, present);
    }
    expectKeys("the segment", segmentSet(), a.gone, present);

    e2e::figure("staleStampWholeAgainAfterJudgementMs", (double)wholeMs,
                "ms, as the whole-again line says (the settle is 30000 ms)");
    e2e::figure("staleStampWholePassMs", (double)wholePass.ms, "ms");
}

// Keys a statement text could be widened by (quotes, doubled quotes, a
// comment's marks, a second statement), 127 characters long: loaded keys
// deleted in a burst right after the ACTIVE, while the pass that parks the
// rows of keys the tables lack is due or running (deletes go by key), and
// new keys of the same kind inserted, deleted and some inserted again;
// with the worker killed in the middle of the burst or not. Every request
// the worker was not killed under is answered with success; on both
// database hosts no row of a key deleted with success is left under any
// row id, a key answered present has its row at its entry, the loaded keys
// nobody deleted keep their rows and the rows of keys the tables lack are
// parked, not deleted; a fresh segment's load then holds the keys answered
// present and none answered deleted (a key whose last request went
// unanswered may be either).
class NotWholeBurst : public NotWhole, public ::testing::WithParamInterface<bool> {};

TEST_P(NotWholeBurst, HostileKeysDeletedByKeyRightAfterTheActiveLeaveNoRowAndComeNotBack) {
    const bool kill = GetParam();
    auto hostile = [](const char* tag) {
        std::string p = std::string("sip:o'b''r-- #x'); DELETE FROM SLD_SIPMSG_LDINFO_TBL;-- ") +
                        tag + "%06ld@";
        // The pattern's "%06ld" prints six characters: 127 in all.
        while (p.size() + 1 + 9 < 127)
            p += 'z';
        return p + "mate.test";
    };
    const std::string own = hostile("own");
    // Enough rows of keys the tables lack that parking them outlasts the
    // burst: its deletes meet the keeping state.
    ASSERT_NO_FATAL_FAILURE(restartNotWhole(own.c_str(), 40000));
    ASSERT_EQ(mOwnRows.front().key.size(), 127u);

    ZurUser& dozor = addUser("dozor", 3);
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> ownGone, ownKept;
    for (size_t i = 0; i < mOwnRows.size(); i++)
        (i % 2 == 0 ? ownGone : ownKept).push_back(mOwnRows[i].key);
    const std::string fresh = hostile("new");
    const std::vector<std::string> all = keysOf(fresh.c_str(), 0, 200);
    // Deletes go first; an insert right behind the first of them meets the
    // keeping state whatever a kill leaves unanswered.
    const std::vector<std::string> first = keysOf(fresh.c_str(), 200, 210);
    addKeys(dozor, sldCtrlTypeDelete, {ownGone.begin(), ownGone.begin() + 10});
    addKeys(dozor, sldCtrlTypeInsert, first);
    addKeys(dozor, sldCtrlTypeDelete, {ownGone.begin() + 10, ownGone.end()});
    addKeys(dozor, sldCtrlTypeInsert, all);
    addKeys(dozor, sldCtrlTypeDelete,
            keysOf(fresh.c_str(), 0, 200, [](long i) { return i % 2 == 0; }));
    addKeys(dozor, sldCtrlTypeInsert,
            keysOf(fresh.c_str(), 0, 200, [](long i) { return i % 4 == 0; }));
    if (kill) {
        dozor.window(200);
        dozor.start();
        // Few answers here mean the worker's loop was held: its log and
        // the hub's say by what.
        ASSERT_TRUE(waitFor(20000, [&] { return dozor.answered() >= 30 || dozor.closed(); }))
            << dozor.answered() << " of " << dozor.requests().size()
            << " answered: " << mP->logPath("worker");
        ASSERT_TRUE(mP->kill("worker", SIGKILL));
        ASSERT_TRUE(waitFor(
            60000, [&] { return dozor.answered() == dozor.requests().size() || dozor.closed(); }))
            << dozor.answered() << " of " << dozor.requests().size() << " answered";
        dozor.stop();
        ASSERT_NO_FATAL_FAILURE(workerLinked());
    } else {
        ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    }
    const Answers a = answersOf(dozor.requests(), 10000);
    // Keys whose requests went unanswered or failed: either outcome.
    std::set<std::string> unsure;
    for (const CtrlReq& r : dozor.requests())
        for (size_t k = 0; k < r.keys.size(); k++)
            if (!r.isAnswered || k >= r.ok.size() || !r.ok[k])
                unsure.insert(r.keys[k].substr(0, r.keys[k].find('=')));
    e2e::figure(kill ? "burstKeysUnsureAfterTheKill" : "burstKeysUnsure", (double)unsure.size(),
                "keys whose request went unanswered or failed");
    if (!kill) {
        EXPECT_EQ(a.unanswered, 0u);
        EXPECT_EQ(a.failedKeys, 0u) << "requests refused or failed: " << mP->logPath("hub") << ", "
                                    << mP->logPath("worker");
    }
    ASSERT_NO_FATAL_FAILURE(parked());
    // The burst (its deletes sent first) met the keeping state.
    const char* keeping = "location tables not whole: changes are not mirrored until a pass has "
                          "parked the rows of keys they lack";
    EXPECT_GT(countFrom(mP->lines("hub"), keeping, mHubMark) +
                  countFrom(mP->lines("worker"), keeping, mWorkerMark),
              0u)
        << "the burst came after the parking pass: " << mP->logPath("worker");

    std::set<std::string> gone, present;
    for (const std::string& k : a.gone)
        if (unsure.count(k) == 0)
            gone.insert(k);
    for (const std::string& k : a.present)
        if (unsure.count(k) == 0)
            present.insert(k);
    std::map<std::string, SegEntry> seg;
    ASSERT_TRUE(segmentEntries(*mP, "uid", &seg));
    const long cap = capacity();
    ASSERT_GT(cap, 0);
    for (int host : {1, 2}) {
        SCOPED_TRACE("database host " + std::to_string(host));
        const std::map<std::string, LocRow> rows = locations(*mP, host);
        size_t left = 0, changed = 0, notParked = 0, missing = 0;
        for (const std::string& k : gone)
            left += rows.count(k);
        for (size_t i = 1; i < mOwnRows.size(); i += 2) {
            const LocRow& r = mOwnRows[i];
            auto it = rows.find(r.key);
            changed += it == rows.end() || it->second.rowId != r.rowId || it->second.inst != r.inst;
        }
        for (const LocRow& r : mLostRows) {
            auto it = rows.find(r.key);
            // A row past the entries names none: left where it is.
            notParked +=
                it == rows.end() || it->second.rowId != (r.rowId < cap ? kKeptRowId : r.rowId);
        }
        for (const std::string& k : present) {
            auto r = rows.find(k);
            auto e = seg.find(k);
            missing += r == rows.end() || e == seg.end() || r->second.rowId != (long)e->second.idx;
        }
        // Every key of the burst, answered or not: its row where the
        // segment holds it, at its entry, and none where it does not.
        size_t disagree = 0;
        for (const std::vector<std::string>* keys :
             std::vector<const std::vector<std::string>*>{&first, &ownGone, &all})
            for (const std::string& k : *keys) {
                auto r = rows.find(k);
                auto e = seg.find(k);
                disagree += e == seg.end()
                                ? r != rows.end()
                                : r == rows.end() || r->second.rowId != (long)e->second.idx;
            }
        EXPECT_EQ(disagree, 0u) << "keys of the burst whose row and entry disagree";
        EXPECT_EQ(left, 0u) << "rows of keys deleted with success";
        EXPECT_EQ(changed, 0u) << "rows of loaded keys nobody deleted";
        EXPECT_EQ(notParked, 0u) << "rows of keys the tables lack";
        EXPECT_EQ(missing, 0u) << "rows of keys inserted with success, at their entries";
    }

    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(segmentEntries(*mP, "uid", &seg));
    size_t back = 0, lost = 0;
    for (const std::string& k : gone)
        back += seg.count(k);
    for (const std::string& k : ownKept)
        lost += seg.count(k) == 0;
    for (const std::string& k : present)
        lost += seg.count(k) == 0;
    EXPECT_EQ(back, 0u) << "keys deleted with success that the load brought back";
    EXPECT_EQ(lost, 0u) << "keys answered present or never deleted that the load lacks";
    if (!kill) {
        // Rows past the entries name no entry: a load takes them as it
        // takes any row, unlike the kept ones.
        size_t past = 0;
        for (const LocRow& r : mLostRows)
            past += r.rowId >= cap;
        EXPECT_EQ(seg.size(), ownKept.size() + present.size() + past);
    }
}

INSTANTIATE_TEST_SUITE_P(NotWhole, NotWholeBurst, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "WorkerKilledInTheBurst" : "AllAnswered");
                         });

// ------------------------------------------------------------------------
// Loads that run while users are served.

class SteppedLoad : public RowsTables, public ::testing::WithParamInterface<bool> {};

// An OutSIPMsg every 200 ms from a user to the spoke while the hub loads
// in steps: a load retried once the database came back (a fresh segment,
// the database down at the activation), or a resume over filled tables
// decided once the database answers (a cluster with a mate: its stamp and
// a load's marker row in the database). Each OutSIPMsg reaches the spoke
// within 500 ms, through the load and the pass after it.
TEST_P(SteppedLoad, OutSipMsgsWithinHalfASecondWhileTheLoadRuns) {
    const bool resume = GetParam();
    const long n = sizeFromEnv("VORM_E2E_STEPPED_ROWS", 300000, 1000);
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, false, std::max(2 * n, 100000L), resume));
    seed("sip:st-%07ld@step.test", n);
    ASSERT_FALSE(HasFailure());
    std::string why;
    if (resume) {
        // Loaded and settled; then killed, and the mate's traces left.
        ASSERT_TRUE(mP->kill("hub", SIGKILL));
        ASSERT_TRUE(removeSegment(*mP));
        const size_t m = hubLines();
        ASSERT_TRUE(mP->startHub(&why)) << why;
        ASSERT_TRUE(mP->activateHub(600000, &why)) << why;
        ASSERT_GE(mP->waitLine("hub", kLoadedLine, 600000, m), 0) << mP->logPath("hub");
        ASSERT_TRUE(passesQuiet(*mP, "hub", m, 600000)) << mP->logPath("hub");
        ASSERT_TRUE(mP->kill("hub", SIGKILL));
        ASSERT_TRUE(execBoth(*mP, markerInsert(), &why)) << why;
        ASSERT_TRUE(execBoth(*mP, stampTo(2), &why)) << why;
    } else {
        ASSERT_TRUE(mP->kill("hub", SIGKILL));
        ASSERT_TRUE(removeSegment(*mP));
    }

    const size_t mark = startHubOnItsSegment(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(mP->activateHub(30000, &why)) << why;
    ASSERT_GE(mP->waitLine("hub",
                           resume ? "MAJ location tables: the decision waits for the database ("
                                  : "FAIL! loading... user location info. from CSM",
                           10000, mark),
              0)
        << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", "number of spoke 1", 20000, mark), 0)
        << "the spoke never linked: " << mP->logPath("hub");

    SpokeWatch watch(mP->options().runDir + "/spoke0.json");
    ZurUser& sip = addUser("sip", 2);
    ASSERT_FALSE(HasFailure());
    sip.sipEvery(200);
    const Clock::time_point t0 = Clock::now();
    sip.start();
    ASSERT_TRUE(waitFor(10000, [&] { return watch.seen().size() >= 5; }))
        << "no OutSIPMsg reaches the spoke: " << mP->logPath("spoke0");

    const Clock::time_point up = Clock::now();
    dbUp();
    if (resume) {
        ASSERT_GE(mP->waitLine("hub",
                               "location load resumed: every database host holds the marker row of "
                               "a load in progress (on this host or its mate)",
                               30000, mark),
                  0)
            << mP->logPath("hub");
    }
    std::string loadedLine;
    ASSERT_GE(mP->waitLine("hub", kLoadedLine, 600000, mark, &loadedLine), 0)
        << "the load did not complete: " << mP->logPath("hub");
    const Clock::time_point loaded = Clock::now();
    EXPECT_TRUE(passesQuiet(*mP, "hub", mark, 600000)) << mP->logPath("hub");
    sleepMs(1000);
    sip.stop();
    sleepMs(100);

    const std::vector<SipSent> sent = sip.sips();
    const std::map<std::string, Clock::time_point> seen = watch.seen();
    const SipDelays all = sipDelays(sent, seen, 500, t0);
    const SipDelays during = sipDelays(sent, seen, 500, up, loaded);
    EXPECT_EQ(all.over, 0u) << "OutSIPMsgs later than 500 ms at the spoke, first: " << all.firstOver
                            << " (" << mP->logPath("spoke0") << ")";
    EXPECT_GE(during.count, 1u) << "no OutSIPMsg went during the load";
    EXPECT_FALSE(sip.closed()) << sip.error();
    EXPECT_EQ(mP->segmentCount("uid"), n);
    EXPECT_EQ(markerRows(), 0u) << "the load's marker row is left";
    const std::vector<std::string> hub = mP->lines("hub");
    EXPECT_EQ(countFrom(hub, "watchdog [user=", mark), 0u) << mP->logPath("hub");

    const std::string v = resume ? "_resume" : "_retried";
    const std::vector<PassSpan> passes = passSpans(hub, mark);
    e2e::figure("steppedLoadMaxOutSipMs" + v, (double)all.maxMs,
                "ms, the slowest OutSIPMsg over " + std::to_string(n) + " rows");
    e2e::figure("steppedLoadMaxOutSipDuringLoadMs" + v, (double)during.maxMs, "ms");
    e2e::figure("steppedLoadOutSipsDuringLoad" + v, (double)during.count, "OutSIPMsgs");
    e2e::figure("steppedLoadDatabaseBackToLoadedMs" + v,
                (double)std::chrono::duration_cast<std::chrono::milliseconds>(loaded - up).count(),
                "ms (the retry's wait of up to 5 s included)");
    if (!passes.empty())
        e2e::figure("steppedLoadPassMs" + v, (double)passes.front().ms, "ms, the pass after it");
}

INSTANTIATE_TEST_SUITE_P(RowsTables, SteppedLoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "ResumeOverFilledTables" : "RetriedLoad");
                         });

} // namespace
