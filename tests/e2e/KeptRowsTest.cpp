// Rows parked past the entries have a way out, seen from outside with the
// hub and its worker running:
// - a key whose row a pass kept, inserted again by a DOZOR: its row is at
//   its entry with the new record by the time the answer is read, and a
//   fresh load after the segment is lost serves the key with that record;
//   a kept key deleted: its row is gone (the answer stays "not found");
// - deletes DBRM drops inside the settle over tables not whole: the pass
//   that makes the tables whole again deletes every row of those keys that
//   the passes before kept; rows of keys nobody deleted stay kept, counted
//   where an operator looks (the pass's line, vorm-dh, the status table).
//
// VORM_E2E_KEPT_KEYS sets the loaded keys of both scenarios (200 by
// default).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace e2e;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
const char* const kParked = "location tables not whole: the rows of keys they lack are parked";
const char* const kWhole = "location tables whole again, ";
const char* const kPurged = "location rows of keys deleted here with success while the tables "
                            "were not whole: ";
const char* const kCounted = "location rows kept: ";

class Kept : public Scenario {
  protected:
    // Rows of cluster 1 under the kept row id in both database files, as
    // a pass over tables not whole leaves them: owner 5.
    std::vector<LocRow> keepRows(const std::vector<std::string>& keys) {
        std::vector<LocRow> rows;
        for (const std::string& k : keys)
            rows.push_back(LocRow{k, kKeptRowId, 1, 5, ""});
        std::string why;
        EXPECT_TRUE(storeRows(*mP, 1, false, rows, &why)) << why;
        return rows;
    }
    // The rows of `keys` on a database host.
    size_t rowsOf(int host, const std::vector<std::string>& keys) const {
        const std::map<std::string, LocRow> rows = locations(*mP, host);
        size_t n = 0;
        for (const std::string& k : keys)
            n += rows.count(k);
        return n;
    }
    // The keys of `keys` whose row on a host is at the key's entry in the
    // segment with owner inst.
    size_t atEntries(int host, const std::vector<std::string>& keys,
                     const std::map<std::string, SegEntry>& seg, long inst) const {
        const std::map<std::string, LocRow> rows = locations(*mP, host);
        size_t n = 0;
        for (const std::string& k : keys) {
            auto r = rows.find(k);
            auto e = seg.find(k);
            n += r != rows.end() && e != seg.end() && r->second.rowId == e->second.idx &&
                 r->second.inst == inst && e->second.inst == inst;
        }
        return n;
    }
    // vorm-dh's view of the segment, as JSON.
    std::string dhJson() const {
        char cmd[1024];
        snprintf(cmd, sizeof cmd, "'%s' -k 0x%lx -j 2>/dev/null", mP->bin("tools/vorm-dh").c_str(),
                 dhKey(*mP));
        std::string j;
        FILE* f = popen(cmd, "r");
        if (f == nullptr)
            return j;
        char buf[4096];
        for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;)
            j.append(buf, k);
        pclose(f);
        return j;
    }
    // A line of a process since `from` holding `text`, with its index.
    long lineOf(const std::string& name, const std::string& text, size_t from,
                std::string* line = nullptr) const {
        const std::vector<std::string> l = mP->lines(name);
        for (size_t i = from; i < l.size(); i++)
            if (contains(l[i], text)) {
                if (line != nullptr)
                    *line = l[i];
                return (long)i;
            }
        return -1;
    }
};

// Loaded keys and, under the kept row id, 20 rows of keys the tables lack
// (kept by a pass over tables not whole before); the hub and its worker
// over a fresh load, which leaves the kept rows. A DOZOR inserts ten of the
// kept keys again with another owner: by the time their answers are read,
// each key's row is at its entry with the new owner (the insert moved it,
// committed before its answer; no pass does it later). It deletes the ten
// others (not found, as ever): their rows are gone. The segment then lost
// and loaded afresh: the ten keys are served with the new owner, the ten
// deleted are not.
TEST_F(Kept, AKeptKeyInsertedAgainIsItsUsersAtOnceAndADeletedOneLeavesNoRow) {
    const long n = sizeFromEnv("VORM_E2E_KEPT_KEYS", 200, 20);
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, 100000, false));
    seedRows(keysOf("sip:own-%06ld@kept.test", 0, n), [](long i) { return i; });
    const std::vector<std::string> keptKeys = keysOf("sip:kept-%06ld@kept.test", 0, 20);
    keepRows(keptKeys);
    ASSERT_FALSE(HasFailure());
    const size_t mark0 = restartFresh(true);
    ASSERT_FALSE(HasFailure());
    const size_t workerMark = lastStart(mP->lines("worker"));
    ASSERT_TRUE(passesQuiet(*mP, "worker", workerMark, 60000)) << mP->logPath("worker");
    // The first pass counted them, for an operator (the hub's, before the
    // worker linked, or the worker's), once: the count lives in the segment.
    std::string counted;
    EXPECT_EQ(countFrom(mP->lines("hub"), kCounted, mark0) +
                  countFrom(mP->lines("worker"), kCounted, workerMark),
              1u);
    if (lineOf("hub", kCounted, mark0, &counted) < 0)
        lineOf("worker", kCounted, workerMark, &counted);
    EXPECT_TRUE(contains(counted, "location rows kept: 20 identities and 0 wildcard")) << counted;
    EXPECT_TRUE(contains(dhJson(), "\"name\":\"SldUidHash\"") &&
                contains(dhJson(), "\"keptRows\":20,"))
        << dhJson();
    EXPECT_TRUE(contains(mP->statusTable(), "(20 kept)")) << mP->statusTable();

    const std::vector<std::string> back(keptKeys.begin(), keptKeys.begin() + 10);
    const std::vector<std::string> gone(keptKeys.begin() + 10, keptKeys.end());
    ZurUser& dozor = addUser("dozor", 6);
    ASSERT_FALSE(HasFailure());
    addKeys(dozor, sldCtrlTypeInsert, back);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    const Clock::time_point answered = Clock::now();
    ASSERT_EQ(answersOf(dozor.requests(), 10000).failedKeys, 0u) << "inserts refused";
    std::map<std::string, SegEntry> seg;
    ASSERT_TRUE(segmentEntries(*mP, "uid", &seg));
    // Committed before the answers: on the main connection's host at once
    // (within a second, the time to read both files), the other host by
    // replication.
    long atOnceMs = -1;
    EXPECT_TRUE(waitFor(1000, [&] {
        for (int host : {1, 2})
            if (atEntries(host, back, seg, 6) == back.size()) {
                atOnceMs = msSince(answered);
                return true;
            }
        return false;
    })) << "the rows of the keys inserted again are not at their entries with the new owner";
    for (int host : {1, 2})
        EXPECT_TRUE(waitFor(10000, [&] { return atEntries(host, back, seg, 6) == back.size(); }))
            << "database host " << host;

    const size_t before = dozor.requests().size();
    addKeys(dozor, sldCtrlTypeDelete, gone);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    {
        const std::vector<CtrlReq> r = dozor.requests();
        const Answers a = answersOf(std::vector<CtrlReq>(r.begin() + (long)before, r.end()), 10000);
        EXPECT_EQ(a.failedKeys, gone.size()) << "a key the tables lack is not found, as ever";
    }
    for (int host : {1, 2})
        EXPECT_TRUE(waitFor(10000, [&] { return rowsOf(host, gone) == 0; }))
            << "rows of deleted kept keys left on database host " << host;

    // The segment lost: a fresh load serves the keys inserted again.
    std::string why;
    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    ASSERT_TRUE(removeSegment(*mP));
    const size_t mark = hubLines();
    ASSERT_TRUE(mP->startHub(&why)) << why;
    ASSERT_TRUE(mP->activateHub(300000, &why)) << why;
    ASSERT_GE(mP->waitLine("hub", kLoadedLine, 60000, mark), 0) << mP->logPath("hub");
    ASSERT_TRUE(segmentEntries(*mP, "uid", &seg));
    size_t served = 0, deletedBack = 0;
    for (const std::string& k : back)
        served += seg.count(k) != 0 && seg[k].inst == 6;
    for (const std::string& k : gone)
        deletedBack += seg.count(k);
    EXPECT_EQ(served, back.size()) << "keys inserted again not loaded with their new owner";
    EXPECT_EQ(deletedBack, 0u);
    ZurUser& reader = addUser("reader", 7);
    ASSERT_FALSE(HasFailure());
    addKeys(reader, sldCtrlTypeSearch, back);
    ASSERT_TRUE(answerAll(reader, 60000)) << reader.error();
    EXPECT_EQ(answersOf(reader.requests(), 10000).failedKeys, 0u)
        << "a key inserted again answered not found after the fresh load";

    e2e::figure("keptInsertedAgainRowAtEntryAfterAnswerMs", (double)atOnceMs,
                "ms from the last answer to the rows read at their entries (both files read)");
}

// A cluster with a mate, loaded; with the hub killed, 20 rows of keys the
// tables never held (under idle entries' row ids) and the mate's stamp in
// both database files: the hub started again keeps its tables (not
// whole), the first pass parks those rows. Then DBRM drops deletes while a
// DOZOR deletes 40 loaded keys inside the settle, each answered with
// success: their rows stay, and the passes over tables not whole keep them
// as keys they may have lost. The pass that makes the tables whole again
// (30 s after their judgement) deletes every one of them by its key, in
// that pass: no row of a key deleted with success is left on either host,
// at an entry or kept, and none of them is in the segment. The 20 rows of
// keys nobody deleted stay kept, counted in the pass's line, by vorm-dh and
// in the status table.
TEST_F(Kept, DeletesDbrmDropsInsideTheSettleLeaveNoRowOnceTheTablesAreWhole) {
    const long n = sizeFromEnv("VORM_E2E_KEPT_KEYS", 200, 50);
    const long lost = 20, dels = 40;
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, 100000, true));
    const std::vector<LocRow> own =
        seedRows(keysOf("sip:own-%06ld@settle.test", 0, n), [](long i) { return i; });
    ASSERT_FALSE(HasFailure());
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
        << mP->logPath("worker");

    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    const std::vector<LocRow> lostRows =
        seedRows(keysOf("sip:lost-%06ld@settle.test", 0, lost), [&](long i) { return n + i; });
    std::string why;
    ASSERT_TRUE(execBoth(*mP, stampTo(2), &why)) << why;
    const size_t mark = hubLines();
    const size_t workerMark = mP->lines("worker").size();
    const size_t had = hadMark(*mP);
    ASSERT_TRUE(mP->startHub(&why)) << why;
    ASSERT_TRUE(activateNoWait(*mP, had, 30000)) << mP->logPath("hub");
    const Clock::time_point activeAt = Clock::now();
    std::string judged;
    ASSERT_GE(mP->waitLine("hub",
                           "location tables not whole (another host has mirrored since this one): "
                           "nothing is loaded",
                           30000, mark, &judged),
              0)
        << mP->logPath("hub");
    ASSERT_NO_FATAL_FAILURE(workerLinked());
    // The worker executes table control and runs the passes: the parking
    // pass has run there.
    ASSERT_TRUE(waitFor(20000, [&] {
        return lineOf("worker", "location reconciliation done in ", workerMark) >= 0 &&
               (lineOf("worker", kParked, workerMark) >= 0 || lineOf("hub", kParked, mark) >= 0);
    })) << mP->logPath("worker");

    ASSERT_TRUE(mP->command("dbrm", "drop deletes on"));
    const vormlocal::DbrmStatus st0 = mP->dbrmStatus();
    ASSERT_TRUE(st0.ok);
    std::vector<std::string> delKeys;
    for (long i = 0; i < dels; i++)
        delKeys.push_back(own[(size_t)(i * (n / dels))].key);
    ZurUser& dozor = addUser("dozor", 2);
    ASSERT_FALSE(HasFailure());
    addKeys(dozor, sldCtrlTypeDelete, delKeys);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    const Answers a = answersOf(dozor.requests(), 10000);
    ASSERT_EQ(a.failedKeys, 0u) << "deletes refused";
    ASSERT_EQ(a.gone.size(), delKeys.size());
    ASSERT_TRUE(waitFor(20000,
                        [&] {
                            const vormlocal::DbrmStatus st = mP->dbrmStatus();
                            return st.ok && st.dropped - st0.dropped >= (long long)dels &&
                                   st.waiting == 0;
                        }))
        << "DBRM did not drop the deletes: " << mP->logPath("dbrm");
    ASSERT_EQ(rowsOf(1, delKeys), delKeys.size()) << "rows went although DBRM dropped deletes";
    ASSERT_TRUE(mP->command("dbrm", "drop deletes off"));
    ASSERT_LT(msSince(activeAt), 25000) << "the deletes came after the settle: the scenario "
                                           "needs them inside it";

    // The pass that makes the tables whole deletes them, in that pass.
    std::string wholeLine, wholeIn;
    ASSERT_TRUE(waitFor(120000,
                        [&] {
                            for (const char* name : {"hub", "worker"})
                                if (lineOf(name, kWhole, name[0] == 'h' ? mark : workerMark,
                                           &wholeLine) >= 0) {
                                    wholeIn = name;
                                    return true;
                                }
                            return false;
                        }))
        << "the tables never became whole again: " << mP->logPath("worker");
    const size_t from = wholeIn == "hub" ? mark : workerMark;
    const long wholeAt = lineOf(wholeIn, kWhole, from);
    std::string purged;
    ASSERT_TRUE(waitFor(30000, [&] { return lineOf(wholeIn, kPurged, from, &purged) >= 0; }))
        << "the rows of the deleted keys were not deleted: " << mP->logPath(wholeIn);
    const long purgedAt = lineOf(wholeIn, kPurged, from);
    EXPECT_GT(purgedAt, wholeAt);
    {
        const std::vector<std::string> l = mP->lines(wholeIn);
        for (long i = wholeAt; i < purgedAt; i++)
            EXPECT_FALSE(contains(l[(size_t)i], "location reconciliation start"))
                << "the rows went in a later pass than the one that made the tables whole: "
                << l[(size_t)i];
    }
    EXPECT_TRUE(contains(purged, std::to_string(dels) + " identity and 0 wildcard rows")) << purged;
    const long wholeMs = atol(wholeLine.c_str() + wholeLine.find(kWhole) + strlen(kWhole));
    EXPECT_GE(wholeMs, 30000) << wholeLine;
    for (int host : {1, 2})
        EXPECT_TRUE(waitFor(10000, [&] { return rowsOf(host, delKeys) == 0; }))
            << "rows of keys deleted with success left on database host " << host << ": "
            << rowsOf(host, delKeys);
    const std::set<std::string> seg = segmentSet();
    expectKeys("the segment", seg, a.gone, {});

    // The rows of keys nobody deleted stay kept, and are counted.
    ASSERT_TRUE(passesQuiet(*mP, wholeIn, from, 60000)) << mP->logPath(wholeIn);
    std::vector<std::string> lostKeys;
    for (const LocRow& r : lostRows)
        lostKeys.push_back(r.key);
    for (int host : {1, 2}) {
        const std::map<std::string, LocRow> rows = locations(*mP, host);
        size_t kept = 0;
        for (const std::string& k : lostKeys)
            kept += rows.count(k) != 0 && rows.at(k).rowId == kKeptRowId;
        EXPECT_EQ(kept, lostKeys.size()) << "database host " << host;
    }
    std::string counted;
    long countedAt = -1;
    for (const char* name : {"hub", "worker"}) {
        const std::vector<std::string> all = mP->lines(name);
        for (size_t i = name[0] == 'h' ? mark : workerMark; i < all.size(); i++)
            if (contains(all[i], kCounted)) {
                counted = all[i];
                countedAt = (long)i;
            }
    }
    EXPECT_GE(countedAt, 0);
    EXPECT_TRUE(contains(counted, "location rows kept: " + std::to_string(lost) +
                                      " identities and 0 wildcard"))
        << counted;
    EXPECT_TRUE(contains(dhJson(), "\"keptRows\":" + std::to_string(lost) + ",")) << dhJson();
    EXPECT_TRUE(contains(mP->statusTable(), "(" + std::to_string(lost) + " kept)"))
        << mP->statusTable();

    e2e::figure("settleDropsWholeAgainAfterJudgementMs", (double)wholeMs,
                "ms, as the whole-again line says (the settle is 30000 ms)");
}

} // namespace
