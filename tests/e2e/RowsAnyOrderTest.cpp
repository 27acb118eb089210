// Rows in any order, seen from outside: rows whose ids lie in no order of
// their storage (as churn leaves them), with gaps, loaded by a fresh hub and
// gone over by the worker's pass, keep each key's row id at the key's entry;
// a user's deletes afterwards each take their own row and no other.
//
// VORM_E2E_ANY_ORDER_ROWS sets the rows (3,000 by default).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

namespace {

using namespace e2e;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";

class RowsAnyOrder : public Scenario {
  protected:
    // Every location row of both hosts at its key's entry: the row id is
    // the entry's index; the rows by key as host 1 holds them.
    std::map<std::string, LocRow> rowsAtTheirEntries() {
        std::map<std::string, SegEntry> seg;
        EXPECT_TRUE(segmentEntries(*mP, "uid", &seg));
        std::map<std::string, LocRow> first;
        for (int host : {1, 2}) {
            SCOPED_TRACE("database host " + std::to_string(host));
            size_t dups = 0;
            std::map<std::string, LocRow> rows = readRows(*mP, host, false, &dups);
            for (auto it = rows.begin(); it != rows.end();)
                it = stateRow(it->second.rowId) ? rows.erase(it) : std::next(it);
            EXPECT_EQ(dups, 0u) << "keys stored twice";
            size_t elsewhere = 0, noEntry = 0;
            std::string firstOff;
            for (const auto& kv : rows) {
                auto e = seg.find(kv.first);
                if (e == seg.end()) {
                    noEntry++;
                } else if (e->second.idx != kv.second.rowId || e->second.inst != kv.second.inst) {
                    if (elsewhere++ == 0)
                        firstOff = kv.first + " row " + std::to_string(kv.second.rowId) +
                                   ", entry " + std::to_string(e->second.idx);
                }
            }
            EXPECT_EQ(noEntry, 0u) << "rows of keys without an entry";
            EXPECT_EQ(elsewhere, 0u) << "rows not at their key's entry, first " << firstOff;
            EXPECT_EQ(rows.size(), seg.size()) << "entries without a row";
            if (host == 1)
                first = rows;
        }
        return first;
    }
};

// n rows of cluster 1 stored in key order, their ids a random choice of n
// among [0, 1.25 n) in random order: the gaps and the order churn leaves.
// A fresh load and the worker's pass after it: every row at its key's
// entry. Then a DOZOR deletes every fifth key: each of those rows is gone
// from both hosts, every other row is there as it was (id, owner).
TEST_F(RowsAnyOrder, EveryRowAtItsEntryAndEveryDeleteOnItsOwnRow) {
    const long n = sizeFromEnv("VORM_E2E_ANY_ORDER_ROWS", 3000, 100);
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(4 * n, 100000L)));
    std::vector<long> ids((size_t)(n + n / 4));
    std::iota(ids.begin(), ids.end(), 0L);
    std::mt19937 rng(20261214);
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.resize((size_t)n);
    const std::vector<std::string> keys = keysOf("sip:any-%06ld@order.test", 0, n);
    const std::vector<LocRow> seeded = seedRows(keys, [&](long i) { return ids[(size_t)i]; });
    ASSERT_FALSE(HasFailure());

    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    const size_t workerStart = lastStart(mP->lines("worker"));
    ASSERT_TRUE(passesQuiet(*mP, "worker", workerStart, 120000)) << mP->logPath("worker");
    const std::vector<PassSpan> passes = passSpans(mP->lines("worker"), workerStart);
    ASSERT_FALSE(passes.empty());
    EXPECT_GE(passes.front().ms, 0) << "the first pass did not complete: " << mP->logPath("worker");
    EXPECT_EQ(mP->segmentCount("uid"), n);

    const std::map<std::string, LocRow> before = rowsAtTheirEntries();
    ASSERT_FALSE(HasFailure()) << mP->logPath("hub") << ", " << mP->logPath("worker");
    ASSERT_EQ(before.size(), (size_t)n);
    size_t owner = 0;
    for (const LocRow& r : seeded) {
        auto it = before.find(r.key);
        owner += it == before.end() || it->second.inst != r.inst || it->second.vc != r.vc;
    }
    EXPECT_EQ(owner, 0u) << "rows with another owner";

    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> gone =
        keysOf("sip:any-%06ld@order.test", 0, n, [](long i) { return i % 5 == 2; });
    addKeys(dozor, sldCtrlTypeDelete, gone);
    ASSERT_TRUE(answerAll(dozor, 60000)) << dozor.error();
    const Answers a = answersOf(dozor.requests(), 10000);
    EXPECT_EQ(a.failedKeys, 0u) << "deletes refused";
    EXPECT_EQ(a.gone.size(), gone.size());
    std::string why;
    ASSERT_TRUE(mirrorSettles(a, 60000, &why)) << why;

    const std::set<std::string> goneSet(gone.begin(), gone.end());
    for (int host : {1, 2}) {
        SCOPED_TRACE("database host " + std::to_string(host));
        const std::map<std::string, LocRow> rows = locations(*mP, host);
        size_t left = 0, lost = 0, moved = 0;
        std::string first;
        for (const auto& kv : before) {
            auto it = rows.find(kv.first);
            if (goneSet.count(kv.first) != 0) {
                left += it != rows.end();
            } else if (it == rows.end()) {
                if (lost++ == 0)
                    first = kv.first;
            } else {
                moved += it->second.rowId != kv.second.rowId || it->second.inst != kv.second.inst;
            }
        }
        EXPECT_EQ(left, 0u) << "rows of deleted keys left";
        EXPECT_EQ(lost, 0u) << "rows of other keys deleted, first " << first;
        EXPECT_EQ(moved, 0u) << "rows of other keys changed";
        EXPECT_EQ(rows.size(), (size_t)n - gone.size());
    }
    rowsAtTheirEntries();
    e2e::figure("anyOrderFirstPassMs", (double)passes.front().ms, "ms");
}

// The same rows, with a DOZOR's deletes of every fifth key and inserts of
// as many new keys sent as the hub opens its port, so that the worker runs
// them beside its first pass: in the end every row at its key's entry on
// both hosts, no row of a deleted key, a row of every inserted key.
TEST_F(RowsAnyOrder, ChangesDuringTheFirstPassAreNotUndone) {
    const long n = sizeFromEnv("VORM_E2E_ANY_ORDER_ROWS", 3000, 100) * 4;
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(4 * n, 100000L)));
    std::vector<long> ids((size_t)(n + n / 4));
    std::iota(ids.begin(), ids.end(), 0L);
    std::mt19937 rng(20261215);
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.resize((size_t)n);
    const std::vector<std::string> keys = keysOf("sip:any-%06ld@order.test", 0, n);
    seedRows(keys, [&](long i) { return ids[(size_t)i]; });
    ASSERT_FALSE(HasFailure());
    restartFresh(true);
    ASSERT_FALSE(HasFailure());
    const size_t workerStart = lastStart(mP->lines("worker"));
    ZurUser& dozor = addUser("dozor", 1);
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> gone =
        keysOf("sip:any-%06ld@order.test", 0, n, [](long i) { return i % 5 == 2; });
    const std::vector<std::string> added = keysOf("sip:new-%06ld@order.test", 0, n / 5);
    for (size_t i = 0; i < gone.size(); i += 50) {
        addKeys(dozor, sldCtrlTypeDelete,
                std::vector<std::string>(gone.begin() + (long)i,
                                         gone.begin() + (long)std::min(i + 50, gone.size())));
        if (i < added.size())
            addKeys(dozor, sldCtrlTypeInsert,
                    std::vector<std::string>(added.begin() + (long)i,
                                             added.begin() + (long)std::min(i + 50, added.size())));
    }
    ASSERT_TRUE(answerAll(dozor, 120000)) << dozor.error();
    const Answers a = answersOf(dozor.requests(), 60000);
    EXPECT_EQ(a.failedKeys, 0u) << "requests refused";
    ASSERT_TRUE(passesQuiet(*mP, "worker", workerStart, 120000)) << mP->logPath("worker");
    std::string why;
    ASSERT_TRUE(mirrorSettles(a, 60000, &why)) << why;
    const std::map<std::string, LocRow> rows = rowsAtTheirEntries();
    size_t left = 0, missing = 0;
    for (const std::string& k : gone)
        left += rows.count(k);
    for (const std::string& k : added)
        missing += rows.count(k) == 0;
    EXPECT_EQ(left, 0u) << "rows of deleted keys left";
    EXPECT_EQ(missing, 0u) << "inserted keys without a row";
    EXPECT_EQ(mP->segmentCount("uid"), n);
    const std::vector<PassSpan> passes = passSpans(mP->lines("worker"), workerStart);
    e2e::figure("anyOrderPassesDuringChanges", (double)passes.size(), "passes");
}

} // namespace
