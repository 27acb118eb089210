// Restarts on the local platform, seen from outside: the hub killed in the
// middle of a stream of location inserts and started again on its segment,
// and a spoke killed and started again while external connections keep
// coming. Every check goes through the processes' sockets, their logs and
// JSON lines, the data-house segment (vorm-dh) and the database files.
#include "E2e.h"
#include "LocalPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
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

// Lines of `from` and after that hold `what`.
size_t countFrom(const std::vector<std::string>& lines, const std::string& what, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < lines.size(); i++)
        n += contains(lines[i], what) ? 1 : 0;
    return n;
}

// Lines of `from` and after that hold both texts.
size_t countBoth(const std::vector<std::string>& lines, const std::string& a, const std::string& b,
                 size_t from) {
    size_t n = 0;
    for (size_t i = from; i < lines.size(); i++)
        n += contains(lines[i], a) && contains(lines[i], b) ? 1 : 0;
    return n;
}

// The keys a user's CtrlTblRes lines report with result 1, lines `begin` to `end`:
// identities and wildcard identities apart.
struct Answered {
    std::set<std::string> ids, wildcards;
};
Answered answeredKeys(const std::vector<std::string>& lines, size_t begin, size_t end) {
    static const std::regex key(
        "\\{\"key\":\"([^\"]*)\",\"wcard\":([01]),\"vdn\":\"[^\"]*\",\"result\":1,");
    Answered a;
    for (size_t i = begin; i < end && i < lines.size(); i++) {
        if (!contains(lines[i], "\"name\":\"zurOraTypeCtrlTblRes\""))
            continue;
        for (std::sregex_iterator m(lines[i].begin(), lines[i].end(), key), e; m != e; ++m)
            ((*m)[2] == "1" ? a.wildcards : a.ids).insert((*m)[1]);
    }
    return a;
}

// How many of `want` are in `have`, and the first missing one for messages.
size_t found(const std::set<std::string>& want, const std::vector<std::string>& have,
             std::string* firstMissing) {
    std::set<std::string> h(have.begin(), have.end());
    size_t n = 0;
    firstMissing->clear();
    for (const std::string& k : want) {
        if (h.count(k) != 0)
            n++;
        else if (firstMissing->empty())
            *firstMissing = k;
    }
    return n;
}

class Restart : public ::testing::Test {
  protected:
    void startPlatform(int spokes, bool worker = true) {
        vormlocal::Options o = e2e::options();
        o.spokes = spokes;
        o.worker = worker;
        mP = std::make_unique<Platform>(o);
        std::string why;
        ASSERT_TRUE(mP->start(&why)) << why;
    }
    void TearDown() override {
        if (mP == nullptr)
            return;
        if (HasFailure())
            printf("%s\nrun directory: %s\n", mP->statusTable().c_str(),
                   mP->options().runDir.c_str());
        mUser.reset();
        mP->stop();
    }

    // A DOZOR user of the hub's IMS type, registered.
    void startUser() {
        mUser = std::make_unique<User>(*mP, "dozor");
        std::string r = mUser->request("register dozor", "zurOraTypePrcInfoRes");
        ASSERT_TRUE(contains(r, "\"prcType\":\"sldPrcTypeZIDIZ\""))
            << "user: no PrcInfoRes: " << r << " (" << mP->logPath("dozor") << ", "
            << mP->logPath("hub") << ")";
    }

    // The hub after a restart: the virtual server's status stands at active,
    // and the new process acts on changes only, so the HA daemon announces
    // it to the process once its HA link has registered.
    bool activateRestartedHub(size_t hadMark, std::string* why) {
        bool registered = false;
        for (Clock::time_point t = Clock::now(); !registered && msSince(t) < 10000;) {
            registered = countBoth(mP->lines("had"), "\"msg\":\"REGISTER\"", "\"inst\":0,",
                                   since("had", hadMark)) > 0;
            if (!registered)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!registered) {
            *why = "the restarted hub never registered on the HA link (" + mP->logPath("had") +
                   ", " + mP->logPath("hub") + ")";
            return false;
        }
        mP->haCommand("announce 1");
        return true;
    }

    // The hub's log with the part its size limit rotated out before it (a
    // stream of inserts at the default levels fills a file).
    std::vector<std::string> hubLog() const {
        std::vector<std::string> l;
        std::ifstream old(mP->logPath("hub") + ".old");
        for (std::string s; std::getline(old, s);)
            l.push_back(s);
        std::vector<std::string> cur = mP->lines("hub");
        l.insert(l.end(), cur.begin(), cur.end());
        return l;
    }
    // Where the hub's last start begins in its log.
    static size_t lastStart(const std::vector<std::string>& log) {
        for (size_t i = log.size(); i > 0; i--)
            if (contains(log[i - 1], "OK! mlockall(MCL_CURRENT"))
                return i - 1;
        return 0;
    }
    // Waits until the hub's last start has logged `what`.
    bool waitHubLine(const std::string& what, int ms) const {
        for (Clock::time_point t = Clock::now();;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            std::vector<std::string> l = hubLog();
            if (countFrom(l, what, lastStart(l)) > 0)
                return true;
            if (msSince(t) >= ms)
                return false;
        }
    }

    // The index a log's lines are counted from after a mark: a file that was
    // started afresh counts from its beginning.
    size_t since(const std::string& name, size_t mark) const {
        return mP->lines(name).size() < mark ? 0 : mark;
    }

    std::unique_ptr<Platform> mP;
    std::unique_ptr<User> mUser;
};

// The hub dies by SIGKILL while a DOZOR user streams inserts through it, and
// is started again at once: with the worker, which executes them, or alone,
// when the hub writes the tables itself (and may die holding a table's
// lock). Every insert answered with success before the kill is in the
// data-house segment and, through the worker, in the database afterwards;
// the segment is the same one, neither created anew nor loaded again from
// the database; the user links up and registers again, the spoke and the
// worker come back by themselves.
class HubKilled : public Restart, public ::testing::WithParamInterface<bool> {};

TEST_P(HubKilled, MidStreamRestartsOnItsSegment) {
    const bool worker = GetParam();
    ASSERT_NO_FATAL_FAILURE(startPlatform(1, worker));
    ASSERT_NO_FATAL_FAILURE(startUser());
    if (worker) {
        ASSERT_TRUE(waitHubLine("PrcInfo [blkName=SLD]", 10000))
            << "the worker never linked to the hub (" << mP->logPath("hub") << ", "
            << mP->logPath("worker") << ")";
    }

    // The key and the size of the segment as the first start made it (a log
    // may hold earlier runs: the last start counts).
    const std::vector<std::string> first = hubLog();
    const size_t firstFrom = lastStart(first);
    std::smatch m;
    std::string key, size;
    static const std::regex shmLine("datahouse shm \\[key=0x([0-9A-Fa-f]+)\\]\\[size=(\\d+)\\]");
    for (size_t i = firstFrom; i < first.size(); i++)
        if (std::regex_search(first[i], m, shmLine)) {
            key = m[1];
            size = m[2];
        }
    ASSERT_FALSE(key.empty()) << "no \"datahouse shm\" line in " << mP->logPath("hub");
    for (char& c : key)
        c = (char)tolower((unsigned char)c);
    const std::string created = "uShmCreate(0x" + key + ",";
    ASSERT_EQ(countBoth(first, created, "create OK", firstFrom), 1u)
        << "the first start did not create the segment: " << mP->logPath("hub");

    // The stream: an identity and a wildcard identity an insert, the kill once
    // a few hundred are answered and many more are still queued behind them.
    const int total = 4000, killAt = 300;
    const size_t userFrom = mUser->lines().size();
    int sent = 0;
    size_t answered = 0;
    while (sent < total) {
        char k[64];
        snprintf(k, sizeof(k), "insert kill-%05d wild-%05d*=vdn%05d", sent, sent, sent);
        ASSERT_TRUE(mUser->send(k));
        if (++sent % 20 != 0)
            continue;
        answered = countFrom(mUser->lines(), "\"name\":\"zurOraTypeCtrlTblRes\"", userFrom);
        if (answered >= (size_t)killAt)
            break;
    }
    for (int wait = 0; answered < (size_t)killAt && wait < 2000; wait++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        answered = countFrom(mUser->lines(), "\"name\":\"zurOraTypeCtrlTblRes\"", userFrom);
    }
    ASSERT_GE(answered, (size_t)killAt)
        << "the inserts are not answered; hub log " << mP->logPath("hub");
    const size_t hadMark = mP->lines("had").size();
    const size_t spokeMark = mP->lines("spoke0").size();
    const Clock::time_point killed = Clock::now();
    ASSERT_TRUE(mP->kill("hub", SIGKILL)) << "the hub was not running";
    std::string why;
    ASSERT_TRUE(mP->startHub(&why)) << why;
    ASSERT_TRUE(activateRestartedHub(hadMark, &why)) << why;

    // What the user saw before its link went: the answers up to "closed".
    long closedAt = -1;
    for (int i = 0; i < 100 && closedAt < 0; i++) {
        std::vector<std::string> l = mUser->lines();
        for (size_t j = userFrom; j < l.size() && closedAt < 0; j++)
            if (contains(l[j], "\"event\":\"closed\""))
                closedAt = (long)j;
        if (closedAt < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(closedAt, 0) << "the user never saw its link close (" << mP->logPath("dozor") << ")";
    const Answered before = answeredKeys(mUser->lines(), userFrom, (size_t)closedAt);
    EXPECT_EQ(before.ids.size(), before.wildcards.size());
    EXPECT_LT((int)before.ids.size(), sent) << "the kill came after the stream had ended";

    // Serving again: the user port takes a connection and answers a
    // register.
    bool serving = false;
    long restartMs = -1;
    const std::string connect = "connect " + mP->vip() + " " + std::to_string(mP->userPort());
    while (!serving && msSince(killed) < 30000) {
        size_t mark = mUser->lines().size();
        mUser->send(connect);
        for (int i = 0; i < 40; i++) {
            std::vector<std::string> l = mUser->lines();
            if (countFrom(l, "\"event\":", mark) > 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (countFrom(mUser->lines(), "\"event\":\"connected\"", mark) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        serving = contains(mUser->request("register dozor", "zurOraTypePrcInfoRes", 2000),
                           "sldPrcTypeZIDIZ");
        if (serving)
            restartMs = msSince(killed);
    }
    ASSERT_TRUE(serving) << "the restarted hub never answered a register on " << mP->vip() + ":"
                         << mP->userPort() << " (" << mP->logPath("hub") << ")";

    // The same segment: opened as existing, of the same size, not loaded.
    const std::vector<std::string> after = hubLog();
    const size_t from = lastStart(after);
    ASSERT_GT(from, 0u) << "no second start in " << mP->logPath("hub");
    EXPECT_EQ(countBoth(after, created, "already opened", from), 1u)
        << "the restarted hub did not find its segment: " << mP->logPath("hub");
    EXPECT_EQ(countBoth(after, created, "create OK", from), 0u)
        << "the restarted hub created its segment anew: " << mP->logPath("hub");
    EXPECT_EQ(countFrom(after, "unpublished datahouse shm", from), 0u) << mP->logPath("hub");
    EXPECT_EQ(countBoth(after, "datahouse shm [key=0x", "][size=" + size + "]", from), 1u)
        << "the restarted hub's segment is not the first one's size: " << mP->logPath("hub");
    EXPECT_EQ(countFrom(after, "loading... user location info", from), 0u)
        << "the restarted hub loaded its locations from the database: " << mP->logPath("hub");

    // The worker links up again, and a new insert goes the whole way at once
    // (a user that stays silent for long is dropped by the hub).
    if (worker) {
        EXPECT_TRUE(waitHubLine("PrcInfo [blkName=SLD]", 10000))
            << "the worker never came back: " << mP->logPath("hub");
    } else {
        // Alone, the hub mirrors the change itself: a change made before its
        // DBRM link is up is answered but never mirrored (the shadow request
        // is dropped with a CRIT line), so the scenario waits for the link.
        EXPECT_TRUE(waitHubLine("IpcConnState_CONNECTED with DBRM", 10000))
            << "the restarted hub never linked to DBRM: " << mP->logPath("hub");
    }
    std::string r =
        mUser->request("insert kill-after wild-after*=vdn-after", "zurOraTypeCtrlTblRes");
    EXPECT_TRUE(contains(r, "{\"key\":\"kill-after\",\"wcard\":0,\"vdn\":\"\",\"result\":1,")) << r;
    EXPECT_TRUE(
        contains(r, "{\"key\":\"wild-after*\",\"wcard\":1,\"vdn\":\"vdn-after\",\"result\":1,"))
        << r;

    // Every answered insert, in the segment at once, and in the database once
    // its shadow request has been applied; the new row beside the earlier
    // ones, none replaced. A hub that mirrors the changes itself dies with
    // the shadow requests still in its socket (abortive close): their rows
    // may be missing, but only the newest ones, after every row that made it.
    struct Stored {
        size_t inSegment = 0, inDb = 0;
    };
    auto stored = [&](const std::set<std::string>& want, const std::string& added,
                      const std::string& table, const std::string& dbTable,
                      const std::string& column) {
        Stored st;
        std::string missing;
        std::vector<std::string> seg = mP->segmentKeys(table);
        st.inSegment = found(want, seg, &missing);
        EXPECT_EQ(st.inSegment, want.size())
            << "not in the segment (vorm-dh -t " << table << "): " << missing
            << " (hub: " << mP->logPath("hub") << ")";
        EXPECT_EQ(std::count(seg.begin(), seg.end(), added), 1) << added;
        std::vector<std::string> rows;
        size_t settled = 0;
        for (Clock::time_point t = Clock::now(); msSince(t) < 15000;) {
            rows = mP->dbColumn(1, dbTable, column);
            const size_t was = st.inDb;
            st.inDb = found(want, rows, &missing);
            // Through the worker every row arrives. Else the killed hub's
            // last requests may still be applied after the new row (two
            // links): done once nothing more has come for a while.
            if (std::count(rows.begin(), rows.end(), added) == 1) {
                if (st.inDb == want.size())
                    break;
                settled = st.inDb == was ? settled + 1 : 0;
                if (!worker && settled >= 5)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(std::count(rows.begin(), rows.end(), added), 1)
            << added << " not in " << dbTable << " of database host 1 (" << mP->logPath("dbrm")
            << ")";
        if (worker) {
            EXPECT_EQ(st.inDb, want.size())
                << "answered before the kill, not in " << dbTable << ": " << missing << " ("
                << mP->logPath("dbrm") << ")";
            return st;
        }
        // Keys sort in the order they were sent: what is missing is a tail.
        std::set<std::string> have(rows.begin(), rows.end());
        std::string lastPresent, firstMissing;
        for (const std::string& k : want)
            if (have.count(k) != 0)
                lastPresent = k;
            else if (firstMissing.empty())
                firstMissing = k;
        EXPECT_TRUE(firstMissing.empty() || lastPresent < firstMissing)
            << dbTable << ": " << firstMissing << " is missing but " << lastPresent << " is there";
        return st;
    };
    const Stored ids =
        stored(before.ids, "kill-after", "uid", "SLD_SIPMSG_LDINFO_TBL", "mIdentity");
    const Stored wcs =
        stored(before.wildcards, "wild-after*", "uidwc", "SLD_UID_WCARD_TBL", "mWCard");

    // The spoke lost both links and opened them again.
    const size_t sf = since("spoke0", spokeMark);
    EXPECT_GE(mP->waitLine("spoke0", "\"event\":\"lost\",\"link\":\"zurora\"", 5000, sf), 0)
        << mP->logPath("spoke0");
    EXPECT_GE(mP->waitLine("spoke0", "\"event\":\"reconnecting\",\"link\":\"dpass\"", 5000, sf), 0)
        << mP->logPath("spoke0");
    EXPECT_TRUE(waitHubLine("number of spoke 1", 10000))
        << "the spoke never came back: " << mP->logPath("hub") << ", " << mP->logPath("spoke0");

    e2e::figure("hubRestartMs", (double)restartMs, "ms from SIGKILL to a register answered");
    e2e::figure("insertsAnsweredBeforeKill", (double)before.ids.size(), "inserts");
    e2e::figure("insertsSentBeforeKill", (double)sent, "inserts");
    e2e::figure("answeredFoundInSegment", (double)std::min(ids.inSegment, wcs.inSegment),
                "inserts (both keys)");
    e2e::figure("answeredFoundInDatabase", (double)std::min(ids.inDb, wcs.inDb),
                "inserts (both rows)");
    if (!worker)
        e2e::figure("answeredLostToTheMirror", (double)(before.ids.size() - ids.inDb),
                    "identity rows (shadow requests in the killed hub's socket)");
}

INSTANTIATE_TEST_SUITE_P(Restart, HubKilled, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "ThroughTheWorker" : "HubAlone");
                         });

class SpokeKilled : public Restart {};

// Three spokes share the external connections of a TCP transport on the
// virtual address. One is killed: the next connections go to the other two,
// none lost; started again, it takes its share once more.
TEST_F(SpokeKilled, HandOffsGoToTheOthers) {
    ASSERT_NO_FATAL_FAILURE(startPlatform(3));
    ASSERT_NO_FATAL_FAILURE(startUser());
    const int port = 5070;
    std::string r = mUser->request("open-tcp " + mP->vip() + " " + std::to_string(port) + " all",
                                   "zurOraTypeCtrlLocExtTpRes");
    ASSERT_TRUE(contains(r, "\"result\":1,")) << "open-tcp refused: " << r;

    const std::vector<std::string> spokes = {"spoke0", "spoke1", "spoke2"};
    // A burst of sequential connections, each with one request that the
    // spoke it was handed to answers; the hand-offs each spoke logged during
    // it, and the rate.
    auto burst = [&](int n, std::vector<size_t>* perSpoke, double* perSecond) {
        std::vector<size_t> marks;
        for (const std::string& s : spokes)
            marks.push_back(mP->lines(s).size());
        Clock::time_point t = Clock::now();
        std::vector<std::string> answers;
        for (int i = 0; i < n; i++)
            answers.push_back(vormlocal::sipProbe(mP->vip(), port, 5000));
        long ms = msSince(t);
        *perSecond = ms > 0 ? n * 1000.0 / (double)ms : 0;
        int ok = 0;
        std::string bad;
        for (size_t i = 0; i < answers.size(); i++)
            if (answers[i] == "SIP/2.0 200 OK")
                ok++;
            else if (bad.empty())
                bad = "connection " + std::to_string(i) + ": \"" + answers[i] + "\"";
        EXPECT_EQ(ok, n) << "answers missing; first: " << bad << " (hub: " << mP->logPath("hub")
                         << ")";
        perSpoke->clear();
        for (size_t i = 0; i < spokes.size(); i++)
            perSpoke->push_back(countFrom(mP->lines(spokes[i]), "\"event\":\"handoff\"",
                                          since(spokes[i], marks[i])));
    };
    const int n = 300;
    std::vector<size_t> got;
    double rate[3] = {0, 0, 0};

    burst(n, &got, &rate[0]);
    EXPECT_EQ(got, (std::vector<size_t>{100, 100, 100}))
        << "round robin over three spokes (" << mP->logPath("hub") << ")";

    const size_t hubMark = mP->lines("hub").size();
    ASSERT_TRUE(mP->kill("spoke1", SIGKILL)) << "spoke1 was not running";
    burst(n, &got, &rate[1]);
    EXPECT_EQ(got[0] + got[2], (size_t)n)
        << "hand-offs lost while spoke1 was down (" << mP->logPath("hub") << ")";
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[0], got[2]);
    EXPECT_GE(mP->waitLine("hub", "number of spoke 2", 5000, since("hub", hubMark)), 0)
        << mP->logPath("hub");

    const size_t restartMark = mP->lines("hub").size();
    std::string why;
    ASSERT_TRUE(mP->startSpoke(1, &why)) << why;
    ASSERT_GE(mP->waitLine("hub", "number of spoke 3", 10000, since("hub", restartMark)), 0)
        << "the restarted spoke never linked up: " << mP->logPath("hub") << ", "
        << mP->logPath("spoke1");
    burst(n, &got, &rate[2]);
    EXPECT_EQ(got, (std::vector<size_t>{100, 100, 100}))
        << "round robin after the restart (" << mP->logPath("hub") << ")";

    e2e::figure("handoffsPerSecondThreeSpokes", rate[0], "hand-offs/s");
    e2e::figure("handoffsPerSecondOneKilled", rate[1], "hand-offs/s");
    e2e::figure("handoffsPerSecondAfterRestart", rate[2], "hand-offs/s");
}

} // namespace
