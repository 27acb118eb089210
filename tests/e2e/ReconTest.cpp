// The database after kills, seen from outside: a DOZOR user streams inserts
// (and deletes of keys inserted before) while the hub, the worker or both
// die by SIGKILL and are started again. Mirror requests die with the killed
// process; the location reconciliation brings the rows back to the
// segment. After every restart the rows of database host 1 equal the
// segment's entries, every key answered as inserted is in both and every
// key answered as deleted is in neither.
//
// One round per victim by default; VORM_E2E_RECON_ROUNDS raises the count
// (the victims take turns).
#include "E2e.h"
#include "E2eLoc.h"
#include "LocalPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vormlocal::Platform;
using vormlocal::User;

long msSince(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool contains(const std::string& s, const std::string& what) {
    return s.find(what) != std::string::npos;
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What the user's answers say, key by key: the last answered operation with
// success (1 insert, -1 delete); identities and wildcards apart.
struct Outcome {
    std::map<std::string, int> ids, wcs;
    size_t answers = 0;
};

void readAnswers(const std::vector<std::string>& lines, size_t from, Outcome* o) {
    static const std::regex key("\\{\"key\":\"([^\"]*)\",\"wcard\":([01]),\"vdn\":\"[^\"]*\","
                                "\"result\":1,");
    for (size_t i = from; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (!contains(l, "\"name\":\"zurOraTypeCtrlTblRes\""))
            continue;
        o->answers++;
        const int op = contains(l, "\"ctrlType\":1,") ? -1 : 1;
        for (std::sregex_iterator m(l.begin(), l.end(), key), e; m != e; ++m)
            ((*m)[2] == "1" ? o->wcs : o->ids)[(*m)[1]] = op;
    }
}

size_t countFrom(const std::vector<std::string>& lines, const std::string& what, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < lines.size(); i++)
        n += contains(lines[i], what) ? 1 : 0;
    return n;
}

class Recon : public ::testing::Test {
  protected:
    void TearDown() override {
        if (mP == nullptr)
            return;
        if (HasFailure())
            printf("%s\nrun directory: %s\n", mP->statusTable().c_str(),
                   mP->options().runDir.c_str());
        mUser.reset();
        mP->stop();
    }

    // The user linked and registered; after a hub restart it connects again.
    bool userServing(int ms) {
        const std::string connect = "connect " + mP->vip() + " " + std::to_string(mP->userPort());
        for (Clock::time_point t = Clock::now(); msSince(t) < ms;) {
            if (contains(mUser->request("register dozor", "zurOraTypePrcInfoRes", 2000),
                         "sldPrcTypeZIDIZ"))
                return true;
            mUser->send(connect);
            sleepMs(100);
        }
        return false;
    }

    // Key sets of the segment and of database host 1 for one table.
    struct Sets {
        std::set<std::string> seg, db;
        size_t dbRows = 0;
    };
    Sets sets(const std::string& segTable, const std::string& dbTable, const std::string& col) {
        Sets s;
        std::vector<std::string> seg = mP->segmentKeys(segTable);
        std::vector<std::string> db = e2e::locationKeys(mP->dbColumn(1, dbTable, col));
        s.seg.insert(seg.begin(), seg.end());
        s.db.insert(db.begin(), db.end());
        s.dbRows = db.size();
        return s;
    }
    // Waits until the rows equal the segment in both tables (each row once).
    bool settled(int ms, Sets* ids, Sets* wcs) {
        for (Clock::time_point t = Clock::now();; sleepMs(200)) {
            *ids = sets("uid", "SLD_SIPMSG_LDINFO_TBL", "mIdentity");
            *wcs = sets("uidwc", "SLD_UID_WCARD_TBL", "mWCard");
            if (ids->seg == ids->db && ids->dbRows == ids->db.size() && wcs->seg == wcs->db &&
                wcs->dbRows == wcs->db.size())
                return true;
            if (msSince(t) >= ms)
                return false;
        }
    }

    // A process's log with the part its size limit rotated out before it
    // (a stream of requests at the default levels fills a file).
    std::vector<std::string> logOf(const std::string& name) const {
        std::vector<std::string> l;
        std::ifstream old(mP->logPath(name) + ".old");
        for (std::string x; std::getline(old, x);)
            l.push_back(x);
        std::vector<std::string> cur = mP->lines(name);
        l.insert(l.end(), cur.begin(), cur.end());
        return l;
    }
    // Waits until the process's last start has logged `what`.
    bool waitSinceStart(const std::string& name, const std::string& what, int ms) const {
        for (Clock::time_point t = Clock::now();; sleepMs(50)) {
            std::vector<std::string> l = logOf(name);
            size_t start = 0;
            for (size_t i = l.size(); i > 0 && start == 0; i--)
                if (contains(l[i - 1], "OK! mlockall(MCL_CURRENT"))
                    start = i - 1;
            if (countFrom(l, what, start) > 0)
                return true;
            if (msSince(t) >= ms)
                return false;
        }
    }

    std::unique_ptr<Platform> mP;
    std::unique_ptr<User> mUser;
};

std::string diffText(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::string out;
    size_t n = 0;
    for (const std::string& k : a)
        if (b.count(k) == 0 && n++ < 5)
            out += k + " ";
    return out + "(" + std::to_string(n) + ")";
}

TEST_F(Recon, RowsFollowTheSegmentAfterKillsInAnInsertStorm) {
    int rounds = 3;
    if (const char* r = getenv("VORM_E2E_RECON_ROUNDS"))
        rounds = std::max(1, atoi(r));
    // The lines read here (the start, the worker's PrcInfo, the
    // reconciliation's end) are CRIT, MAJ and INF: without the debug levels
    // no storm of trace lines rotates them out of the log before they are read.
    vormlocal::Options o = e2e::options();
    o.logLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
    mP = std::make_unique<Platform>(o);
    std::string why;
    ASSERT_TRUE(mP->start(&why)) << why;
    mUser = std::make_unique<User>(*mP, "dozor");
    ASSERT_TRUE(userServing(10000)) << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", "PrcInfo [blkName=SLD]", 10000), 0)
        << "the worker never linked: " << mP->logPath("hub");

    Outcome seen;
    size_t userFrom = mUser->lines().size();
    std::vector<std::string> deletable; // identities answered as inserted, not yet deleted
    const char* const victims[3] = {"hub", "worker", "both"};
    long worstSettleMs = 0;
    for (int round = 0; round < rounds; round++) {
        const std::string victim = victims[round % 3];
        SCOPED_TRACE("round " + std::to_string(round) + ", " + victim + " killed");
        // The storm: two keys an insert, a delete of an earlier key every
        // tenth line; the kill once some are answered, many still queued.
        const size_t from = mUser->lines().size();
        // Past the kernel's socket buffers: requests queue in the process.
        const int total = 300, killAt = 60, stalled = 1500;
        size_t answered = 0;
        for (int n = 0; n < total; n++) {
            char k[96];
            snprintf(k, sizeof k, "insert r%03d-%04d@k wr%03d-%04d*=vdn%d", round, n, round, n, n);
            if (!mUser->send(k))
                break;
            if (n % 10 == 9 && !deletable.empty()) {
                const std::string d = deletable.back();
                deletable.pop_back();
                mUser->send("delete " + d);
            }
            if (n % 20 == 19) {
                answered = countFrom(mUser->lines(), "\"name\":\"zurOraTypeCtrlTblRes\"", from);
                if (answered >= (size_t)killAt)
                    break;
            }
        }
        for (int w = 0; answered < (size_t)killAt && w < 400; w++) {
            sleepMs(5);
            answered = countFrom(mUser->lines(), "\"name\":\"zurOraTypeCtrlTblRes\"", from);
        }
        ASSERT_GE(answered, (size_t)killAt) << "inserts not answered: " << mP->logPath("hub");

        // DBRM stops taking requests for a moment: the mirror requests of
        // the answers that follow wait in the executing process, and die
        // with it.
        pid_t dbrm = -1;
        for (const vormlocal::ProcInfo& p : mP->processes())
            if (p.name == "dbrm" && p.running)
                dbrm = p.pid;
        ASSERT_GT(dbrm, 0) << "DBRM is not running";
        ::kill(dbrm, SIGSTOP);
        // The user sends a line once the one before is answered (or after a
        // wait): lines go while answers come, a few ahead.
        const auto answersNow = [&] {
            return countFrom(mUser->lines(), "\"name\":\"zurOraTypeCtrlTblRes\"", from);
        };
        size_t seenAnswers = answersNow();
        size_t sentLines = seenAnswers;
        Clock::time_point progress = Clock::now();
        for (int n = total; n < total + stalled && msSince(progress) < 500;) {
            const size_t a = answersNow();
            if (a > seenAnswers) {
                seenAnswers = a;
                progress = Clock::now();
            }
            if (sentLines > a + 20) {
                sleepMs(5);
                continue;
            }
            for (int b = 0; b < 20; b++, n++, sentLines++) {
                char k[96];
                snprintf(k, sizeof k, "insert r%03d-%04d@k wr%03d-%04d*=vdn%d", round, n, round, n,
                         n);
                mUser->send(k);
            }
        }
        if (victim != "worker") {
            ASSERT_TRUE(mP->kill("hub", SIGKILL));
        }
        if (victim != "hub") {
            ASSERT_TRUE(mP->kill("worker", SIGKILL));
        }
        ::kill(dbrm, SIGCONT);
        const Clock::time_point killed = Clock::now();
        if (victim != "worker") {
            ASSERT_TRUE(mP->startHub(&why)) << why;
            ASSERT_TRUE(mP->activateHub(15000, &why)) << why;
        }
        if (victim != "hub") {
            ASSERT_TRUE(mP->startWorker(&why)) << why;
        }
        ASSERT_TRUE(userServing(20000)) << "not serving again: " << mP->logPath("hub");
        // The restarted worker's first pass over.
        if (victim != "hub") {
            EXPECT_TRUE(waitSinceStart("worker", "location reconciliation done", 20000))
                << "the restarted worker never reconciled: " << mP->logPath("worker");
        }

        // Every answer the user got this round (up to its link's loss).
        readAnswers(mUser->lines(), userFrom, &seen);
        userFrom = mUser->lines().size();

        Sets ids, wcs;
        const bool same = settled(30000, &ids, &wcs);
        const long settleMs = msSince(killed);
        worstSettleMs = std::max(worstSettleMs, settleMs);
        EXPECT_TRUE(same) << "identities only in the segment: " << diffText(ids.seg, ids.db)
                          << "; only in the rows: " << diffText(ids.db, ids.seg)
                          << "; wildcards only in the segment: " << diffText(wcs.seg, wcs.db)
                          << "; only in the rows: " << diffText(wcs.db, wcs.seg) << " ("
                          << mP->logPath("worker") << ", " << mP->logPath("dbrm") << ")";
        for (const auto& t : {std::make_pair(&seen.ids, &ids), std::make_pair(&seen.wcs, &wcs)}) {
            size_t wrongSeg = 0, wrongDb = 0;
            std::string first;
            for (const auto& kv : *t.first) {
                const bool present = kv.second > 0;
                const bool bad = (t.second->seg.count(kv.first) != 0) != present ||
                                 (t.second->db.count(kv.first) != 0) != present;
                wrongSeg += (t.second->seg.count(kv.first) != 0) != present ? 1 : 0;
                wrongDb += (t.second->db.count(kv.first) != 0) != present ? 1 : 0;
                if (bad && first.empty())
                    first = kv.first + (present ? " (answered inserted)" : " (answered deleted)");
            }
            EXPECT_EQ(wrongSeg, 0u) << "answers the segment contradicts, first: " << first;
            EXPECT_EQ(wrongDb, 0u) << "answers the rows of host 1 contradict, first: " << first
                                   << " (" << mP->logPath("dbrm") << ")";
        }
        if (HasFailure())
            break;
        // Identities answered as inserted in this round may be deleted later.
        deletable.clear();
        for (const auto& kv : seen.ids)
            if (kv.second > 0)
                deletable.push_back(kv.first);
    }
    size_t inserted = 0, deleted = 0;
    for (const auto& kv : seen.ids)
        (kv.second > 0 ? inserted : deleted)++;
    e2e::figure("reconRounds", rounds, "kill rounds");
    e2e::figure("reconAnsweredInsertsKept", (double)inserted, "identities");
    e2e::figure("reconAnsweredDeletesKept", (double)deleted, "identities");
    e2e::figure("reconWorstSettleMs", (double)worstSettleMs, "ms from the kill to rows = segment");
}

} // namespace
