// A location load cut short and taken over by the mate, seen from outside
// with the hub and its worker running, in a cluster of two virtual servers.
// The hub plays the mate: its segment holds the entries the load had placed
// (a load of part of the rows, completed), the rows the load had not read
// yet are in both database files only (half of them under row ids that
// entries of other keys hold, as an earlier segment leaves them), the
// mate's mirror stamp is in both files, and another host's marker row says
// which database hosts took the load's write. Then the hub is started
// again on its segment and made active:
// - both hosts up, the marker on both: the load is resumed at once, and
//   every pre-filled key is answered found once the user port accepts;
// - the same, database host 1 down at the ACTIVE and back 20 s later: the
//   load is in doubt, the tables serve what they hold, the first pass sets
//   the unread rows aside (its line counts every one, a pass of the hub's
//   dropped when the worker took table control included), the markers stay
//   on both hosts; keys deleted with success meanwhile stay gone, keys set
//   aside among them (their deletes answered as deletes of locations: they
//   were out of service, not absent), keys inserted stay in, and once the
//   host is back and the pass that places the rows has run every other
//   pre-filled key is answered found;
// - host 2 full when the load began: the marker, on host 1 only, says that
//   host alone took it; the load is resumed at once, as with both up.
// - a mate that lists the database hosts the other way took the marker on
//   its first host alone, the key naming that host by its text or, as an
//   older version wrote it, by its place in the mate's configuration; one
//   host down at the ACTIVE and back 20 s later: every pre-filled key is in
//   service at once, or once the host is back and the rows set aside are
//   placed; the older key is never read as a load that finished.
// Each ends with the marker rows gone from both database files, the
// segment holding exactly the keys in service, and each one's row at its
// entry's index with its owner on both hosts, nothing kept or set aside.
//
// VORM_E2E_CUT_SHORT_KEYS sets the pre-filled keys (3,000; three fifths of
// them placed before the load was cut short).
#include "E2eZur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e;

const std::string kLevel = std::string(vormlocal::kProductionLogLevel) + " LOG_INFO";
// The hub's start-up has checked its first table on its database host.
const char* const kTableChecked = "table[SLD_SIPMSG_LDINFO_TBL]";
const char* const kResumed = "location load resumed: every database host holds the marker row";
const char* const kInDoubt = "location load in doubt: the database hosts that answer hold the "
                             "marker row of a load in progress";
const char* const kSetAsideState =
    "location load in doubt: the rows of keys the tables lack are set aside";
const char* const kKeptState = "location tables not whole: the rows of keys they lack are parked";
// A pass's start in doubt.
const char* const kDoubtPassStart = "[load in doubt: rows of keys the tables lack are set aside]";
const char* const kSetAsideRows = "location reconciliation set aside ";
// In the same line, the locations set aside in all.
const char* const kSetAsideInAll = "(then placed, or kept); ";
const char* const kSettledCutShort =
    "location load doubt settled: every database host that took the marker row holds it";
const char* const kPlacedRows = "location reconciliation placed ";
const char* const kFinishedOver = "location load finished over the rows set aside";
const char* const kMarkerGone = "location load's marker row gone from every database host";
const char* const kWaits = "location tables: the decision waits for the database (";
const char* const kFinished = "location load's marker row held by one database host and lacked "
                              "by another that took its write";

enum class Takeover { bothUp, host1DownAndBack, host2FullAtTheStart };

void PrintTo(Takeover t, std::ostream* os) {
    *os << (t == Takeover::bothUp             ? "both hosts up"
            : t == Takeover::host1DownAndBack ? "host 1 down at the takeover, back 20 s later"
                                              : "host 2 full when the load began");
}

// The marker's key: which hosts took it, every one, or the one whose
// connection text is given alone.
std::string markerKeyTakenBy(const std::string& hostText) {
    if (hostText.empty())
        return markerEveryKey();
    std::string k = "#vorm#location-load-in-progress#";
    k += (char)('0' + hostText.size() / 10);
    k += (char)('0' + hostText.size() % 10);
    k += hostText;
    k.resize(128, '#');
    return k;
}

class CutShortBase : public Scenario {
  protected:
    // Another host's load marker row (writer 9, segment 4242) under `key`.
    static std::string foreignMarker(const std::string& key) {
        return "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID, mRowId, mIdentity, mVCID, mInst) "
               "VALUES (1, " +
               std::to_string(kMarkerRowId) + ", '" + key + "', 9, 4242)";
    }

    // The hub started again (on the segment it left) up to its first
    // table's check: the hub log's line count before the start.
    size_t startHub() {
        const size_t mark = hubLines();
        mHad = hadMark(*mP);
        std::string why;
        EXPECT_TRUE(mP->startHub(&why)) << why;
        EXPECT_GE(mP->waitLine("hub", kTableChecked, 30000, mark), 0) << mP->logPath("hub");
        return mark;
    }

    // Made active without waiting for its activation's steps.
    Clock::time_point activateNow() {
        EXPECT_TRUE(activateNoWait(*mP, mHad, 30000)) << mP->logPath("hub");
        return Clock::now();
    }

    // Ms from `from` to the user port accepting; -1 after ms.
    long waitUserPort(Clock::time_point from, int ms) {
        for (; msSince(from) < ms; sleepMs(5)) {
            const int fd = connectTo(mP->vip(), mP->userPort(), 200);
            if (fd >= 0) {
                close(fd);
                return msSince(from);
            }
        }
        return -1;
    }

    // Requests of `type` for `keys`, ten keys each, sent by a user that
    // runs (it keeps its link with its watchdog between batches), all
    // answered: those requests.
    std::vector<CtrlReq> batch(ZurUser& u, SldCtrlType type, const std::vector<std::string>& keys) {
        const size_t from = u.requests().size();
        addKeys(u, type, keys);
        EXPECT_TRUE(
            waitFor(60000, [&] { return u.answered() == u.requests().size() || u.closed(); }));
        EXPECT_FALSE(u.closed()) << u.error();
        const std::vector<CtrlReq> all = u.requests();
        return std::vector<CtrlReq>(all.begin() + (long)from, all.end());
    }

    // The keys of a search answered found, and those answered otherwise.
    static void found(const std::vector<CtrlReq>& reqs, std::set<std::string>* yes,
                      std::set<std::string>* no) {
        for (const CtrlReq& r : reqs)
            for (size_t k = 0; k < r.keys.size(); k++)
                (k < r.ok.size() && r.ok[k] ? yes : no)->insert(r.keys[k]);
    }

    // Lines holding `text` in the hub's log since `hubMark` and the
    // worker's since `workerMark`; the first one in *line.
    size_t bothCount(const std::string& text, size_t hubMark, size_t workerMark,
                     std::string* line = nullptr) const {
        size_t n = 0;
        for (const auto& lm : {std::make_pair(std::string("hub"), hubMark),
                               std::make_pair(std::string("worker"), workerMark)}) {
            const std::vector<std::string> l = mP->lines(lm.first);
            for (size_t i = std::min(lm.second, l.size()); i < l.size(); i++)
                if (contains(l[i], text) && n++ == 0 && line != nullptr)
                    *line = l[i];
        }
        return n;
    }

    // The number right after `text` in a line.
    static long numberAfter(const std::string& line, const std::string& text) {
        const size_t at = line.find(text);
        return at == std::string::npos ? -1 : atol(line.c_str() + at + text.size());
    }

    // Every key of `present` in the segment with its own row on database
    // host `host` under the entry's index and with its owner, and no other
    // row of a key there (none of `gone`, nothing kept or set aside); the
    // first difference in *why.
    bool rowsAtEntries(int host, const std::set<std::string>& present, std::string* why) const {
        std::map<std::string, SegEntry> seg;
        if (!segmentEntries(*mP, "uid", &seg)) {
            *why = "vorm-dh cannot list the segment";
            return false;
        }
        const std::map<std::string, LocRow> rows = locations(*mP, host);
        size_t wrong = 0;
        std::string first;
        auto note = [&](const std::string& s) {
            if (wrong++ == 0)
                first = s;
        };
        for (const std::string& k : present) {
            auto e = seg.find(k);
            auto r = rows.find(k);
            if (e == seg.end())
                note(k + " has no entry");
            else if (r == rows.end())
                note(k + " has no row");
            else if (r->second.rowId != e->second.idx || r->second.vc != e->second.vc ||
                     r->second.inst != e->second.inst)
                note(k + ": row id " + std::to_string(r->second.rowId) + " owner " +
                     std::to_string(r->second.vc) + ":" + std::to_string(r->second.inst) +
                     ", entry " + std::to_string(e->second.idx) + " owner " +
                     std::to_string(e->second.vc) + ":" + std::to_string(e->second.inst));
        }
        for (const auto& kv : rows)
            if (present.count(kv.first) == 0)
                note("a row of " + kv.first + " under row id " + std::to_string(kv.second.rowId));
        if (seg.size() != present.size())
            note(std::to_string(seg.size()) + " entries for " + std::to_string(present.size()) +
                 " keys in service");
        *why = std::to_string(wrong) + " differences on database host " + std::to_string(host) +
               ", first: " + first;
        return wrong == 0;
    }

    // The platform (started, with a mate) loaded with the first placedN of
    // `keys` (a load of those alone) and settled, the hub killed (the
    // worker, unlinked, runs no pass); then, as the mate's load left them
    // when it was cut short, the rows it had not read yet in both database
    // files (every other one under the row id of an entry of another key,
    // the others past the entries; owners 1..7) in *unread, and the mate's
    // stamp in both.
    void mateLoadCutShort(const std::vector<std::string>& keys, long placedN,
                          std::vector<LocRow>* unread) {
        const long n = (long)keys.size();
        seedRows(std::vector<std::string>(keys.begin(), keys.begin() + placedN),
                 [](long i) { return i; });
        ASSERT_FALSE(HasFailure());
        restartFresh(true);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(passesQuiet(*mP, "worker", lastStart(mP->lines("worker")), 60000))
            << mP->logPath("worker");
        ASSERT_EQ(mP->segmentCount("uid"), placedN);
        std::map<std::string, SegEntry> entries;
        ASSERT_TRUE(segmentEntries(*mP, "uid", &entries));
        std::set<long> entryIdx;
        for (const auto& kv : entries)
            entryIdx.insert(kv.second.idx);

        ASSERT_TRUE(mP->kill("hub", SIGKILL));
        unread->clear();
        size_t underEntries = 0;
        for (long j = 0; j < n - placedN; j++) {
            const long i = placedN + j;
            const long rowId = j % 2 == 0 ? j / 2 : placedN + j;
            underEntries += entryIdx.count(rowId);
            unread->push_back(LocRow{keys[(size_t)i], rowId, 1, 1 + i % 7, ""});
        }
        ASSERT_GT(underEntries, unread->size() / 3) << "the unread rows' row ids name no entry";
        std::string why;
        ASSERT_TRUE(storeRows(*mP, 1, false, *unread, &why)) << why;
        ASSERT_TRUE(execBoth(*mP, stampTo(2), &why)) << why;
    }

    // The end: the markers gone from both hosts, the passes quiet (the
    // last finding the rows as the tables hold them), the segment and both
    // hosts' rows holding the keys in service.
    void settledInService(size_t mark, size_t workerMark, const std::set<std::string>& gone,
                          const std::set<std::string>& present) {
        ASSERT_NO_FATAL_FAILURE(workerLinked());
        for (int h : {1, 2})
            EXPECT_TRUE(waitFor(30000, [&] { return !markerOn(h); }))
                << "database host " << h << " keeps a load's marker row: " << mP->logPath("hub");
        // A host down when the marker went is tried again, the delay
        // doubling from 5 s.
        EXPECT_GE(mP->waitLine("hub", kMarkerGone, 90000, mark), 0) << mP->logPath("hub");
        EXPECT_TRUE(passesQuiet(*mP, "worker", workerMark, 120000)) << mP->logPath("worker");
        const std::vector<PassSpan> passes = passSpans(mP->lines("worker"), workerMark);
        ASSERT_FALSE(passes.empty()) << mP->logPath("worker");
        for (const char* c : {"ins", "upd", "del", "parked", "kept", "moved"})
            EXPECT_EQ(passCounter(passes.back().counters, 0, c), 0)
                << "the last pass: " << passes.back().counters;
        expectKeys("the segment", segmentSet(), gone, present);
        EXPECT_EQ(mP->segmentCount("uid"), (long)present.size());
        std::string why;
        for (int h : {1, 2}) {
            EXPECT_TRUE(waitFor(30000, [&] { return rowsAtEntries(h, present, &why); })) << why;
        }
    }

    size_t mHad = 0; // the HA daemon's lines before the hub's last start
};

class CutShort : public CutShortBase, public ::testing::WithParamInterface<Takeover> {};

// The platform with a mate, the pre-filled keys' rows in both database
// files, the hub's segment holding the first three fifths (a load of those
// alone), the hub killed; the rest of the rows, the mate's stamp and the
// marker written behind it as the case says; the hub started again on its
// segment and made active (host 1 down from before the ACTIVE in the case
// that says so), then checked against what it says it does.
TEST_P(CutShort, EveryPreFilledKeyInServiceNoDeletedKeyBackAndTheMarkersGo) {
    const Takeover how = GetParam();
    const long n = sizeFromEnv("VORM_E2E_CUT_SHORT_KEYS", 3000, 100);
    const long placedN = n * 3 / 5;
    const std::string v = how == Takeover::bothUp             ? "_bothUp"
                          : how == Takeover::host1DownAndBack ? "_host1DownAndBack"
                                                              : "_host2FullAtTheStart";
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(100000L, 4 * n), true));
    const Clock::time_point setUpAt = Clock::now();
    const std::vector<std::string> keys = keysOf("sip:cs-%06ld@cut.test", 0, n);

    std::vector<LocRow> unread;
    ASSERT_NO_FATAL_FAILURE(mateLoadCutShort(keys, placedN, &unread));
    std::string why;
    if (how == Takeover::host2FullAtTheStart) {
        ASSERT_TRUE(execOn(*mP, 1, foreignMarker(markerKeyTakenBy(dbHostText(*mP, 1))), &why))
            << why;
        ASSERT_TRUE(markerOn(1) && !markerOn(2));
    } else {
        ASSERT_TRUE(execBoth(*mP, foreignMarker(markerKeyTakenBy("")), &why)) << why;
    }
    const long setUpMs = msSince(setUpAt);

    const size_t mark = startHub();
    const size_t workerMark = mP->lines("worker").size();
    ASSERT_FALSE(HasFailure());
    const bool down = how == Takeover::host1DownAndBack;
    if (down) {
        ASSERT_TRUE(mP->dbHostDown(1, true));
    }
    const Clock::time_point activeAt = activateNow();
    ASSERT_FALSE(HasFailure());
    const long portMs = waitUserPort(activeAt, 120000);
    ASSERT_GE(portMs, 0) << "the user port never accepted: " << mP->logPath("hub");

    // At once, every pre-filled key searched.
    ZurUser& dozor = addUser("dozor", 8);
    ASSERT_FALSE(HasFailure());
    dozor.window(200);
    dozor.start();
    const Clock::time_point searchAt = Clock::now();
    std::set<std::string> yes, no;
    found(batch(dozor, sldCtrlTypeSearch, keys), &yes, &no);
    const long searchMs = msSince(searchAt);
    EXPECT_EQ(bothCount(kWaits, mark, workerMark), 0u) << mP->logPath("hub");

    std::set<std::string> present(keys.begin(), keys.end()), gone;
    if (!down) {
        EXPECT_EQ(no.size(), 0u) << "pre-filled keys answered \"not found\" once the user port "
                                    "accepted, first "
                                 << (no.empty() ? "" : *no.begin()) << " (" << mP->logPath("hub")
                                 << ")";
        EXPECT_GE(mP->waitLine("hub", kResumed, 1000, mark), 0)
            << "the load was not resumed: " << mP->logPath("hub");
        EXPECT_EQ(bothCount(kInDoubt, mark, workerMark), 0u) << mP->logPath("hub");
        EXPECT_GE(mP->waitLine("hub", kLoadedLine, 60000, mark), 0) << mP->logPath("hub");
    } else {
        // In doubt: the tables serve what they hold.
        EXPECT_GE(mP->waitLine("hub", kInDoubt, 1000, mark), 0) << mP->logPath("hub");
        EXPECT_EQ(bothCount(kResumed, mark, workerMark), 0u) << mP->logPath("hub");
        size_t heldNotFound = 0;
        for (long i = 0; i < placedN; i++)
            heldNotFound += no.count(keys[(size_t)i]);
        EXPECT_EQ(heldNotFound, 0u) << "keys the tables hold answered \"not found\" in doubt";
        e2e::figure("cutShortInDoubtKeysNotInService" + v, (double)no.size(),
                    "of " + std::to_string(n) +
                        " pre-filled keys answered \"not found\" in "
                        "doubt (the tables held " +
                        std::to_string(placedN) + ")");

        // Deletes of every tenth key the tables hold, while the first pass
        // sets the unread rows aside and after it has; then deletes of ten
        // unread keys (rows set aside) and inserts of ten others (a user
        // registering again, the DOZOR the new owner).
        std::vector<std::string> dels1, dels2, delsUnread, insUnread;
        for (long i = 0; i < placedN; i += 10) {
            dels1.push_back(keys[(size_t)i]);
            if (i + 5 < placedN)
                dels2.push_back(keys[(size_t)i + 5]);
        }
        for (long j = 0; j < 20 && placedN + j < n; j++)
            (j % 2 == 0 ? delsUnread : insUnread).push_back(keys[(size_t)(placedN + j)]);
        batch(dozor, sldCtrlTypeDelete, dels1);
        std::string line;
        // The first pass's end: the rows set aside (or, where the doubt was
        // not seen, kept for good).
        EXPECT_TRUE(waitFor(30000,
                            [&] {
                                return bothCount(kSetAsideState, mark, workerMark) +
                                           bothCount(kKeptState, mark, workerMark) >
                                       0;
                            }))
            << "the first pass never ended: " << mP->logPath("worker");
        EXPECT_EQ(bothCount(kKeptState, mark, workerMark), 0u)
            << "the rows the tables lack were kept, not set aside: " << mP->logPath("worker");
        const long asideMs = msSince(activeAt);
        // The pass says its count at its end, just after the state.
        EXPECT_TRUE(waitFor(10000, [&] { return bothCount(kSetAsideRows, mark, workerMark) > 0; }))
            << mP->logPath("worker");
        EXPECT_GE(bothCount(kSetAsideRows, mark, workerMark, &line), 1u);
        // A pass of the hub's, dropped when the worker took table control,
        // may have set rows aside first: the worker's pass reads those as
        // parked already (its done line, just before).
        long parkedBefore = 0;
        for (const std::string& who : {std::string("hub"), std::string("worker")}) {
            const std::vector<std::string> l = mP->lines(who);
            for (size_t i = 0; i < l.size(); i++)
                if (l[i] == line)
                    for (size_t j = i; j-- > 0;)
                        if (contains(l[j], "location reconciliation done in ")) {
                            parkedBefore = numberAfter(l[j], "parked=");
                            break;
                        }
        }
        EXPECT_EQ(numberAfter(line, kSetAsideRows) + parkedBefore, n - placedN) << line;
        EXPECT_EQ(numberAfter(line, kSetAsideInAll), n - placedN) << line;
        batch(dozor, sldCtrlTypeDelete, dels2);
        batch(dozor, sldCtrlTypeDelete, delsUnread);
        batch(dozor, sldCtrlTypeInsert, insUnread);
        const Answers a = answersOf(dozor.requests(), 10000);
        EXPECT_EQ(a.unanswered, 0u);
        gone = a.gone;
        for (const std::string& k : a.gone)
            present.erase(k);
        // A delete of a key whose row is set aside removes that row, a
        // location out of service: answered as deleted, it does not come
        // back.
        for (const std::string& k : delsUnread) {
            EXPECT_EQ(a.gone.count(k), 1u) << "delete of " << k << ", set aside, not answered "
                                           << "as the delete of a location";
            present.erase(k);
            gone.insert(k);
        }
        size_t held = 0;
        for (long i = 0; i < placedN; i++)
            held += a.gone.count(keys[(size_t)i]);
        EXPECT_EQ(held, dels1.size() + dels2.size())
            << "deletes of keys the tables hold refused in doubt";
        for (const std::string& k : insUnread)
            EXPECT_EQ(a.present.count(k), 1u) << "insert of " << k << " refused in doubt";
        // The evidence stays while host 1, which took the marker, is down.
        EXPECT_TRUE(markerOn(1) && markerOn(2)) << "a marker row went on a split";
        EXPECT_EQ(bothCount(kSettledCutShort, mark, workerMark), 0u) << mP->logPath("hub");

        // Host 1 back 20 s after the ACTIVE.
        ASSERT_LT(msSince(activeAt), 20000) << "the doubt's steps took the host's 20 s";
        sleepMs((int)(20000 - msSince(activeAt)));
        const size_t backHub = hubLines();
        const size_t backWorker = mP->lines("worker").size();
        ASSERT_TRUE(mP->dbHostDown(1, false));
        const Clock::time_point backAt = Clock::now();
        // The doubt is asked again at 5, 15, 35, 75 s after the ACTIVE.
        EXPECT_TRUE(
            waitFor(90000, [&] { return bothCount(kPlacedRows, backHub, backWorker, &line) > 0; }))
            << "the rows set aside were never placed: " << mP->logPath("worker");
        const long placedMs = msSince(backAt);
        EXPECT_GE(mP->waitLine("hub", kSettledCutShort, 1000, backHub), 0) << mP->logPath("hub");
        size_t unreadBack = 0;
        for (const LocRow& r : unread)
            unreadBack += present.count(r.key) != 0 && a.present.count(r.key) == 0;
        EXPECT_EQ(numberAfter(line, kPlacedRows), (long)unreadBack) << line;
        EXPECT_TRUE(waitFor(10000, [&] {
            return bothCount(kFinishedOver, backHub, backWorker) > 0;
        })) << mP->logPath("worker");

        // Every key in service but the ones deleted with success.
        yes.clear();
        no.clear();
        found(batch(dozor, sldCtrlTypeSearch, keys), &yes, &no);
        const long inServiceMs = msSince(backAt);
        const Seen s = compare(yes, gone, present);
        EXPECT_EQ(s.missing, 0u) << "pre-filled keys not deleted answered \"not found\" after the "
                                    "rows were placed, first "
                                 << s.firstMissing;
        EXPECT_EQ(s.back, 0u) << "keys deleted with success in doubt answered found, first "
                              << s.firstBack;
        e2e::figure("cutShortActiveToSetAsideMs" + v, (double)asideMs,
                    "ms from ACTIVE to the unread rows set aside");
        e2e::figure("cutShortHostBackToPlacedMs" + v, (double)placedMs,
                    "ms from database host 1 back to the rows set aside placed");
        e2e::figure("cutShortHostBackToInServiceMs" + v, (double)inServiceMs,
                    "ms from database host 1 back to every key answered found");
        e2e::figure("cutShortDeletedInDoubt" + v, (double)gone.size(),
                    "keys deleted with success while in doubt");
        size_t unreadRefused = 0;
        for (const std::string& k : delsUnread)
            unreadRefused += a.gone.count(k) == 0;
        e2e::figure("cutShortSetAsideDeletesRefused" + v, (double)unreadRefused,
                    "of " + std::to_string(delsUnread.size()) +
                        " deletes of keys set aside answered \"not found\" (their rows are "
                        "removed, not placed, and answered as deleted)");
    }

    ASSERT_NO_FATAL_FAILURE(settledInService(mark, workerMark, gone, present));
    // The inserted keys' entries and rows name their new owner.
    std::map<std::string, SegEntry> seg;
    ASSERT_TRUE(segmentEntries(*mP, "uid", &seg));
    size_t newOwner = 0;
    for (const CtrlReq& r : dozor.requests())
        if (r.type == sldCtrlTypeInsert)
            for (const std::string& k : r.keys) {
                newOwner++;
                EXPECT_EQ(seg[k].inst, 8) << k << ": the insert's owner lost";
            }
    EXPECT_EQ(newOwner, down ? 10u : 0u);

    e2e::figure("cutShortSetUpMs" + v, (double)setUpMs,
                "ms to make the mate's segment (" + std::to_string(placedN) + " of " +
                    std::to_string(n) + " keys placed)");
    e2e::figure("cutShortActiveToUserPortMs" + v, (double)portMs,
                "ms from ACTIVE to the user port accepting");
    e2e::figure("cutShortSearchAllMs" + v, (double)searchMs,
                "ms for a DOZOR's search of every pre-filled key");
}

INSTANTIATE_TEST_SUITE_P(CutShort, CutShort,
                         ::testing::Values(Takeover::bothUp, Takeover::host1DownAndBack,
                                           Takeover::host2FullAtTheStart),
                         [](const ::testing::TestParamInfo<Takeover>& i) {
                             switch (i.param) {
                             case Takeover::bothUp:
                                 return std::string("BothHostsUp");
                             case Takeover::host1DownAndBack:
                                 return std::string("Host1DownAtTheTakeoverBack20sLater");
                             default:
                                 return std::string("Host2FullWhenTheLoadBegan");
                             }
                         });

// ------------------------------------------------------------------------
// Changes answered during a doubt's first pass.

class DoubtPass : public CutShortBase {};

// The cut-short set-up with many rows the mate's load had not read, and
// database host 1 down from before the ACTIVE: the load is in doubt, and
// its first pass sets those rows aside one statement each, for seconds
// (a doubt needs a mate: a cluster alone obeys no marker but its own
// segment's). Once the worker executes table control and its first pass
// in doubt runs, a DOZOR inserts again ten keys whose rows that pass sets
// aside, deletes and inserts again ten more, inserts ten fresh keys and
// deletes ten keys the tables hold, each insert and each delete of a key
// the tables hold answered with success. A second after the last answer,
// that pass still running, the segment is lost (the worker and the hub
// killed, the segment removed, the hub started again with host 1 still
// down): the fresh load serves each inserted key with the DOZOR its owner,
// and no deleted key.
TEST_F(DoubtPass, ChangesAnsweredWhileTheFirstPassRunsSurviveTheSegmentLostBeforeItEnds) {
    const long n = sizeFromEnv("VORM_E2E_DOUBT_PASS_KEYS", 80000, 1000);
    const long placedN = n * 3 / 5;
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(100000L, 4 * n), true));
    const std::vector<std::string> keys = keysOf("sip:dp-%06ld@doubt.test", 0, n);
    std::vector<LocRow> unread;
    ASSERT_NO_FATAL_FAILURE(mateLoadCutShort(keys, placedN, &unread));
    std::string why;
    ASSERT_TRUE(execBoth(*mP, foreignMarker(markerKeyTakenBy("")), &why)) << why;

    const size_t mark = startHub();
    const size_t workerMark = mP->lines("worker").size();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(mP->dbHostDown(1, true));
    const Clock::time_point activeAt = activateNow();
    ASSERT_FALSE(HasFailure());
    ASSERT_GE(waitUserPort(activeAt, 120000), 0) << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("hub", kInDoubt, 10000, mark), 0) << mP->logPath("hub");
    ASSERT_GE(mP->waitLine("worker", kDoubtPassStart, 60000, workerMark), 0)
        << "the worker's first pass in doubt never started: " << mP->logPath("worker");
    auto passEnded = [&] {
        return bothCount(kSetAsideState, mark, workerMark) +
                   bothCount(kKeptState, mark, workerMark) >
               0;
    };
    ASSERT_FALSE(passEnded()) << "the first pass ended before the changes: more rows needed "
                                 "(VORM_E2E_DOUBT_PASS_KEYS)";

    // Keys whose rows the pass sets aside: inserted again, or deleted and
    // inserted again (the delete of a row not set aside yet is of a key the
    // tables lack); fresh keys; keys the tables hold, deleted.
    std::vector<std::string> again, delIns, dels;
    for (size_t j = 0; j < 20 && j < unread.size(); j++)
        (j < 10 ? again : delIns).push_back(unread[j].key);
    const std::vector<std::string> fresh = keysOf("sip:dp-fresh-%02ld@doubt.test", 0, 10);
    for (long i = 0; i < placedN && dels.size() < 10; i += placedN / 10)
        dels.push_back(keys[(size_t)i]);
    ZurUser& dozor = addUser("dozor", 8);
    ASSERT_FALSE(HasFailure());
    dozor.window(200);
    dozor.start();
    batch(dozor, sldCtrlTypeDelete, delIns);
    batch(dozor, sldCtrlTypeInsert, again);
    batch(dozor, sldCtrlTypeInsert, delIns);
    batch(dozor, sldCtrlTypeInsert, fresh);
    batch(dozor, sldCtrlTypeDelete, dels);
    dozor.stop();
    const Answers a = answersOf(dozor.requests(), 10000);
    EXPECT_EQ(a.unanswered, 0u);
    std::vector<std::string> inserted = again;
    inserted.insert(inserted.end(), delIns.begin(), delIns.end());
    inserted.insert(inserted.end(), fresh.begin(), fresh.end());
    for (const std::string& k : inserted)
        EXPECT_EQ(a.present.count(k), 1u) << "insert of " << k << " refused in doubt";
    for (const std::string& k : dels)
        EXPECT_EQ(a.gone.count(k), 1u) << "delete of " << k << " refused in doubt";

    // The mirror's own path takes about a second: the segment lost then,
    // the first pass still running.
    sleepMs(1000);
    ASSERT_TRUE(mP->kill("worker", SIGKILL));
    ASSERT_TRUE(mP->kill("hub", SIGKILL));
    const long lostMs = msSince(activeAt);
    ASSERT_FALSE(passEnded()) << "the first pass ended before the segment was lost: more rows "
                                 "needed (VORM_E2E_DOUBT_PASS_KEYS)";
    ASSERT_TRUE(removeSegment(*mP));
    const size_t mark2 = startHub();
    ASSERT_FALSE(HasFailure());
    activateNow();
    ASSERT_FALSE(HasFailure());
    ASSERT_GE(mP->waitLine("hub", kLoadedLine, 120000, mark2), 0) << mP->logPath("hub");

    std::map<std::string, SegEntry> seg;
    ASSERT_TRUE(segmentEntries(*mP, "uid", &seg));
    size_t notServed = 0, back = 0;
    std::string firstNotServed, firstBack;
    for (const std::string& k : inserted) {
        auto e = seg.find(k);
        if ((e == seg.end() || e->second.inst != 8) && notServed++ == 0)
            firstNotServed =
                k +
                (e == seg.end() ? " (absent)" : " (owner " + std::to_string(e->second.inst) + ")");
    }
    for (const std::string& k : dels)
        if (seg.count(k) != 0 && back++ == 0)
            firstBack = k;
    EXPECT_EQ(notServed, 0u) << "keys inserted while the first pass ran not served with the "
                                "DOZOR their owner after the fresh load, first "
                             << firstNotServed << " (" << mP->logPath("worker") << ")";
    EXPECT_EQ(back, 0u) << "keys deleted with success back after the fresh load, first "
                        << firstBack;

    e2e::figure("doubtPassActiveToSegmentLostMs", (double)lostMs,
                "ms from ACTIVE to the segment lost inside the doubt's first pass (" +
                    std::to_string(n - placedN) + " rows to set aside)");
}

// ------------------------------------------------------------------------
// Mates that list the database hosts in opposite orders.

// The key the mate wrote its marker under: naming the host that took it by
// its connection text, or, as an older version did, by its place in the
// mate's own configuration ("taken-by-database-host-1": the mate's first).
enum class MateKey { byText, olderByPlace };

struct OrderCase {
    MateKey key;
    int down;        // the database host down at the takeover, back 20 s later
    bool hubSwapped; // the hub lists the hosts the other way from the sample
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << (c.key == MateKey::byText ? "marker by host text" : "older marker by place") << ", host "
        << c.down << " down" << (c.hubSwapped ? ", hub lists the hosts swapped" : "");
}

class HostOrder : public CutShortBase, public ::testing::WithParamInterface<OrderCase> {};

// A load cut short by a mate that lists the database hosts the other way
// from the hub: its first host is the hub's host 2. It took the load's
// marker there alone (the hub's host 1 was away when it began), so the
// marker is on host 2 only, under a key naming that host by its text or,
// as an older version wrote it, naming the mate's host 1 by its place.
// The hub lists the hosts as the sample does (the mate the other way), or
// the other way itself (the mate as the sample does). The rest of the
// set-up is the cut-short scenario's; one host is down at the ACTIVE and
// back 20 s later:
// - the key names host 2 and host 1 is down: host 1 never took the marker,
//   so nothing waits for it: the load is resumed at once and every key is
//   answered found once the user port accepts;
// - otherwise the load is in doubt (a host that took the marker, or may
//   have, does not answer): the tables serve what they hold, and once the
//   host is back the rows set aside are placed, the load cut short
//   finished over them, within the cut-short scenarios' bound. Host 1
//   answering without an older key's marker proves nothing: the place in
//   another configuration names no host of this one, and the load is never
//   read as finished.
// Each ends as the cut-short scenarios do: every pre-filled key in
// service, the markers gone, both hosts' rows at their entries.
TEST_P(HostOrder, ALoadCutShortByAMateListingTheHostsTheOtherWayIsFinishedOverEveryKey) {
    const OrderCase c = GetParam();
    const long n = sizeFromEnv("VORM_E2E_CUT_SHORT_KEYS", 3000, 100);
    const long placedN = n * 3 / 5;
    std::map<std::string, std::string> params;
    if (c.hubSwapped) {
        // The sample lists 127.0.0.1 first.
        params = {{"DB_HOST1", "127.0.0.2"},
                  {"DB_HOST2", "127.0.0.1"},
                  {"DB_REP_HOST1", "127.0.0.2"},
                  {"DB_REP_HOST2", "127.0.0.1"}};
    }
    ASSERT_NO_FATAL_FAILURE(startPlatform(kLevel, true, std::max(100000L, 4 * n), true, params));
    ASSERT_EQ(dbHostText(*mP, 1), c.hubSwapped ? "127.0.0.2" : "127.0.0.1");
    const std::vector<std::string> keys = keysOf("sip:ho-%06ld@order.test", 0, n);
    std::vector<LocRow> unread;
    ASSERT_NO_FATAL_FAILURE(mateLoadCutShort(keys, placedN, &unread));
    std::string why;
    const std::string key = c.key == MateKey::byText
                                ? markerKeyTakenBy(dbHostText(*mP, 2))
                                : markerKey().substr(0, 96) + "#vorm#taken-by-database-host-1##";
    ASSERT_EQ(key.size(), 128u);
    ASSERT_TRUE(execOn(*mP, 2, foreignMarker(key), &why)) << why;
    ASSERT_TRUE(markerOn(2) && !markerOn(1));

    const size_t mark = startHub();
    const size_t workerMark = mP->lines("worker").size();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(mP->dbHostDown(c.down, true));
    const Clock::time_point activeAt = activateNow();
    ASSERT_FALSE(HasFailure());
    const long portMs = waitUserPort(activeAt, 120000);
    ASSERT_GE(portMs, 0) << "the user port never accepted: " << mP->logPath("hub");

    ZurUser& dozor = addUser("dozor", 8);
    ASSERT_FALSE(HasFailure());
    dozor.window(200);
    dozor.start();
    std::set<std::string> yes, no;
    found(batch(dozor, sldCtrlTypeSearch, keys), &yes, &no);
    const std::set<std::string> present(keys.begin(), keys.end());
    const std::string v = "_" + std::to_string(c.down) +
                          (c.key == MateKey::byText ? "_byText" : "_olderByPlace") +
                          (c.hubSwapped ? "_swapped" : "");
    const bool atOnce = c.key == MateKey::byText && c.down == 1;
    if (atOnce) {
        EXPECT_EQ(no.size(), 0u) << "pre-filled keys answered \"not found\" once the user port "
                                    "accepted, first "
                                 << (no.empty() ? "" : *no.begin()) << " (" << mP->logPath("hub")
                                 << ")";
        EXPECT_GE(mP->waitLine("hub", kResumed, 1000, mark), 0)
            << "the load was not resumed: " << mP->logPath("hub");
        EXPECT_EQ(bothCount("location load in doubt", mark, workerMark), 0u) << mP->logPath("hub");
        EXPECT_GE(mP->waitLine("hub", kLoadedLine, 60000, mark), 0) << mP->logPath("hub");
    } else {
        EXPECT_GE(mP->waitLine("hub", "location load in doubt: ", 1000, mark), 0)
            << mP->logPath("hub");
        EXPECT_EQ(bothCount(kResumed, mark, workerMark), 0u) << mP->logPath("hub");
        size_t heldNotFound = 0;
        for (long i = 0; i < placedN; i++)
            heldNotFound += no.count(keys[(size_t)i]);
        EXPECT_EQ(heldNotFound, 0u) << "keys the tables hold answered \"not found\" in doubt";
        // The rows the tables lack set aside, the evidence kept.
        EXPECT_TRUE(waitFor(30000, [&] { return bothCount(kSetAsideState, mark, workerMark) > 0; }))
            << "the rows the tables lack were not set aside: " << mP->logPath("worker");
        EXPECT_EQ(bothCount(kKeptState, mark, workerMark), 0u) << mP->logPath("worker");
        EXPECT_TRUE(markerOn(2)) << "the marker went on a split";
    }

    // The host back 20 s after the ACTIVE, caught up.
    ASSERT_LT(msSince(activeAt), 20000) << "the takeover's steps took the host's 20 s";
    sleepMs((int)(20000 - msSince(activeAt)));
    const size_t backHub = hubLines();
    const size_t backWorker = mP->lines("worker").size();
    ASSERT_TRUE(mP->dbHostDown(c.down, false));
    const Clock::time_point backAt = Clock::now();
    if (!atOnce) {
        std::string line;
        EXPECT_TRUE(
            waitFor(90000, [&] { return bothCount(kPlacedRows, backHub, backWorker, &line) > 0; }))
            << "the rows set aside were never placed: " << mP->logPath("worker");
        const long placedMs = msSince(backAt);
        EXPECT_EQ(numberAfter(line, kPlacedRows), n - placedN) << line;
        EXPECT_GE(mP->waitLine("hub", kSettledCutShort, 1000, backHub), 0) << mP->logPath("hub");
        EXPECT_EQ(bothCount(kFinished, mark, workerMark), 0u)
            << "the load cut short was read as finished: " << mP->logPath("hub");
        EXPECT_TRUE(waitFor(10000, [&] {
            return bothCount(kFinishedOver, backHub, backWorker) > 0;
        })) << mP->logPath("worker");
        yes.clear();
        no.clear();
        found(batch(dozor, sldCtrlTypeSearch, keys), &yes, &no);
        EXPECT_EQ(no.size(), 0u) << "pre-filled keys answered \"not found\" after the rows were "
                                    "placed, first "
                                 << (no.empty() ? "" : *no.begin());
        e2e::figure("hostOrderHostBackToInServiceMs" + v, (double)msSince(backAt),
                    "ms from the host back to every key answered found");
        e2e::figure("hostOrderHostBackToPlacedMs" + v, (double)placedMs,
                    "ms from the host back to the rows set aside placed");
    }
    ASSERT_NO_FATAL_FAILURE(settledInService(mark, workerMark, {}, present));
    e2e::figure("hostOrderActiveToUserPortMs" + v, (double)portMs,
                "ms from ACTIVE to the user port accepting");
}

INSTANTIATE_TEST_SUITE_P(CutShort, HostOrder,
                         ::testing::Values(OrderCase{MateKey::byText, 1, false},
                                           OrderCase{MateKey::byText, 2, true},
                                           OrderCase{MateKey::olderByPlace, 1, false},
                                           OrderCase{MateKey::olderByPlace, 2, true}),
                         [](const ::testing::TestParamInfo<OrderCase>& i) {
                             return std::string(i.param.key == MateKey::byText ? "ByText"
                                                                               : "OlderByPlace") +
                                    "Host" + std::to_string(i.param.down) + "Down" +
                                    (i.param.hubSwapped ? "HubListsTheHostsSwapped" : "");
                         });

} // namespace
