// Failures under a running hub, seen from outside: a database host that goes
// down while locations stream in, and the HA role taken away and given back.
// Every check goes through a socket, a log or JSON file, a database file or a
// stand-in's console; a failure names the process and the file to look at.
#include "E2e.h"
#include "E2eLoc.h"
#include "LocalPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace vormlocal;
using Clock = std::chrono::steady_clock;

const char* const kLocTbl = "SLD_SIPMSG_LDINFO_TBL";

long msSince(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

double msSinceFine(Clock::time_point t) {
    return (double)std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count() /
           1000.0;
}

// Polls f every stepMs (20 ms) for at most ms milliseconds.
bool until(const std::function<bool()>& f, int ms, int stepMs = 20) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (f())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
}

// Polls f every millisecond, for the timed waits of the figures.
bool untilFine(const std::function<bool()>& f, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (f())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Seconds of the local day now, as the processes stamp their log lines.
double nowOfDay() {
    const auto now = std::chrono::system_clock::now();
    const time_t sec = std::chrono::system_clock::to_time_t(now);
    tm t{};
    localtime_r(&sec, &t);
    const double frac =
        (double)(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())
                     .count() %
                 1000000) /
        1e6;
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + frac;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A figure next to its anchor from the same run: both, and the system's speed
// relative to the anchor (anchor time / system time, or system rate / anchor
// rate), above 1 when the system is the faster.
void figureVs(const std::string& key, double value, const std::string& anchorKey, double anchor,
              const std::string& unit, bool rate) {
    e2e::figure(key, value, unit);
    e2e::figure(anchorKey, anchor, unit);
    const double r = rate ? (anchor > 0 ? value / anchor : 0) : (value > 0 ? anchor / value : 0);
    ::testing::Test::RecordProperty(key + "_vs_anchor", std::to_string(r));
    printf("figure: %s_vs_anchor = %.2f (anchor: %s)\n", key.c_str(), r, anchorKey.c_str());
    fflush(stdout);
}

// One TCP connect attempt: 1 accepted, 0 refused, -1 anything else.
int probe(const std::string& ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int r = connect(fd, (sockaddr*)&a, sizeof a);
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0)
            r = err == 0 ? 0 : -1, errno = err;
        else
            errno = ETIMEDOUT;
    }
    const int e = errno;
    close(fd);
    return r == 0 ? 1 : e == ECONNREFUSED ? 0 : -1;
}

size_t count(const std::vector<std::string>& ls, const std::string& text, size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < ls.size(); ++i)
        n += ls[i].find(text) != std::string::npos;
    return n;
}

// The last lines of a file, for a failure message.
std::string tail(Platform& p, const std::string& name, size_t n = 25) {
    std::vector<std::string> ls = p.lines(name);
    std::ostringstream o;
    o << "\n--- last lines of " << name << " (" << p.logPath(name) << "):\n";
    for (size_t i = ls.size() > n ? ls.size() - n : 0; i < ls.size(); ++i)
        o << ls[i] << "\n";
    return o.str();
}

// A batch of table-control keys, ten to a request.
std::vector<std::string> keyLines(const char* verb, const std::string& prefix, int from, int n) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; i += 10) {
        std::string l = verb;
        for (int k = i; k < from + n && k < i + 10; ++k)
            l += " sip:" + prefix + std::to_string(k) + "@failover.test";
        out.push_back(l);
    }
    return out;
}

// The wheel timers of the hub as its timer lines show them (the library's
// debug levels): armed ("mSet: tmid=... timeMsec=... userPtr=..."), ended
// ("mCancel id=", "Cancel TmID=0x") and each repeat ("Set Again TmID=0x").
struct TimerBook {
    struct Timer {
        long long ms;
        std::string ptr;
    };
    std::map<std::string, Timer> live;
    std::map<std::string, int> rounds;
    std::map<std::string, std::vector<double>> roundAt; // seconds of the day, from the log

    // "MMDD HH:MM:SS.ffff ..." at the head of a log line.
    static double secondsOf(const std::string& l) {
        int h = 0, m = 0;
        double sec = 0;
        return sscanf(l.c_str(), "%*s %d:%d:%lf", &h, &m, &sec) == 3 ? h * 3600 + m * 60 + sec : -1;
    }

    static std::string word(const std::string& l, const std::string& key) {
        size_t p = l.find(key);
        if (p == std::string::npos)
            return "";
        p += key.size();
        if (l.compare(p, 2, "0x") == 0)
            p += 2;
        size_t e = l.find_first_not_of("0123456789abcdefABCDEF", p);
        std::string w = l.substr(p, e == std::string::npos ? std::string::npos : e - p);
        for (char& c : w)
            c = (char)tolower((unsigned char)c);
        while (w.size() < 8 && !w.empty())
            w = "0" + w;
        return w;
    }
    void feed(const std::string& l) {
        if (l.find("mSet: tmid=") != std::string::npos) {
            const size_t ms = l.find("timeMsec="); // decimal
            live[word(l, "tmid=")] = Timer{ms == std::string::npos ? -1 : atoll(l.c_str() + ms + 9),
                                           word(l, "userPtr=")};
        } else if (l.find("mCancel id=") != std::string::npos) {
            live.erase(word(l, "mCancel id="));
        } else if (l.find("mUnitTickHandle: Cancel TmID=") != std::string::npos) {
            live.erase(word(l, "Cancel TmID="));
        } else if (l.find("Set Again TmID=") != std::string::npos) {
            const std::string id = word(l, "Set Again TmID=");
            ++rounds[id];
            roundAt[id].push_back(secondsOf(l));
        }
    }
    // The application object's timers: the pointer of the one 10-s timer
    // (the BCM-call check); the traffic audit is its 1-s sibling.
    std::string appPtr() const {
        for (const auto& t : live)
            if (t.second.ms == 10000)
                return t.second.ptr;
        return "";
    }
    std::vector<std::string> of(const std::string& ptr, long long ms) const {
        std::vector<std::string> ids;
        for (const auto& t : live)
            if (!ptr.empty() && t.second.ptr == ptr && t.second.ms == ms)
                ids.push_back(t.first);
        return ids;
    }
};

class Failover : public ::testing::Test {
  protected:
    // The platform at the given log level of the hub and the worker.
    void startPlatform(const std::string& level) {
        Options o = e2e::options();
        o.spokes = 1;
        o.worker = true;
        o.logLevel = level;
        p.reset(new Platform(o));
        std::string why;
        ASSERT_TRUE(p->start(&why)) << "platform did not start: " << why;
    }
    void TearDown() override {
        if (HasFailure() && p)
            printf("%s\n", p->statusTable().c_str());
        if (p)
            p->stop();
    }
    // Waits for a line of `name` at or after `from`; fails naming the file.
    long expectLine(const std::string& name, const std::string& text, int ms, size_t from = 0,
                    std::string* found = nullptr) {
        long at = p->waitLine(name, text, ms, from, found);
        EXPECT_GE(at, 0) << name << " never logged \"" << text << "\"" << tail(*p, name);
        return at;
    }
    // Links DBHA to the IPC port of instance inst and waits for the answer
    // to its handshake.
    void linkDbha(int inst) {
        const size_t before = count(p->lines("dbha"), "\"id\":-3,");
        p->dbhaCommand("connect " + std::to_string(p->ipcPort(inst)) + " " + p->ipcAddr(inst));
        EXPECT_TRUE(until([&] { return count(p->lines("dbha"), "\"id\":-3,") > before; }, 5000))
            << "DBHA not linked to instance " << inst << tail(*p, "dbha");
    }
    std::unique_ptr<Platform> p;
};

// DBHA reports the database host in use abnormal and names the other one:
// the hub drops its connection and reconnects there, and the location
// changes of a stream of inserts go on reaching the database that is up,
// which also holds every row written before the switch. At a production log
// level: every line read here is MAJ or CRIT.
TEST_F(Failover, DatabaseHostFailureSwitchesToTheOtherHost) {
    ASSERT_NO_FATAL_FAILURE(startPlatform(kProductionLogLevel));
    // Both processes mirror into the database once their DBRM link is up.
    expectLine("hub", "IpcConnState_CONNECTED with DBRM", 10000);
    if (p->options().worker)
        expectLine("worker", "IpcConnState_CONNECTED with DBRM", 10000);
    ASSERT_FALSE(HasFailure());
    // DBHA runs before the processes: it links to each one's IPC port.
    linkDbha(0);
    if (p->options().worker)
        linkDbha(1);
    ASSERT_FALSE(HasFailure());

    User u(*p, "dozor");
    ASSERT_NE(u.request("register dozor", "zurOraTypePrcInfoRes"), "") << tail(*p, "hub");
    // Requests go out back to back; answers are counted as they come, and
    // every one must report success.
    size_t sent = 0;
    const size_t answered0 = u.lines().size();
    auto sendInserts = [&](const std::string& prefix, int from, int n) {
        for (const std::string& l : keyLines("insert", prefix, from, n)) {
            ASSERT_TRUE(u.send(l));
            ++sent;
        }
    };
    auto allAnswered = [&] {
        EXPECT_TRUE(until(
            [&] { return count(u.lines(), "zurOraTypeCtrlTblRes", answered0) >= sent; }, 10000, 5))
            << "answers missing" << tail(*p, "dozor") << tail(*p, "hub") << tail(*p, "worker");
        EXPECT_EQ(count(u.lines(), "\"result\":0", answered0), 0u) << tail(*p, "dozor");
    };

    // DBHA names the first host as the database host while the second is
    // down: the hub can only reconnect if it goes where it is told.
    // Both instances take the events; each reconnects on its own.
    std::vector<std::string> procs = {"hub"};
    if (p->options().worker)
        procs.push_back("worker");
    std::map<std::string, size_t> mark;
    auto markAll = [&] {
        for (const std::string& n : procs)
            mark[n] = p->lines(n).size();
    };
    // The connection really closed and really opened again: with the other
    // host down, only the named one can have taken it.
    auto switched = [&](int idx) {
        for (const std::string& n : procs) {
            expectLine(n, "XDI_CHG_DBHOST succeed: dbHostIdx=" + std::to_string(idx), 5000,
                       mark[n]);
            expectLine(n, "CLOSE DB CONNECT: conn(DB_C0) status(1->0)", 5000, mark[n]);
            expectLine(n, "DB RECONNECT SUCCESS", 5000, mark[n]);
            expectLine(n, "XDI_RECONNECT succeed", 5000, mark[n]);
            EXPECT_EQ(count(p->lines(n), "XDI_RECONNECT failed", mark[n]), 0u)
                << n << " tried a host that is down" << tail(*p, n);
        }
    };
    // Marked first: a statement may meet the host down before DBHA's event.
    markAll();
    ASSERT_TRUE(p->setDbHostDown(2, true));
    p->dbhaCommand("dbstatus 0 4 2");
    switched(0);
    ASSERT_TRUE(p->setDbHostDown(2, false));
    ASSERT_FALSE(HasFailure());

    // The location rows of a host: the tables' state rows (the mark of a
    // host that missed changes, the mirror count) left out.
    auto rows = [&](int host) { return (long)e2e::locations(*p, host).size(); };
    // Rows written before the failure: on the first host, and replicated.
    sendInserts("a", 0, 30);
    allAnswered();
    ASSERT_TRUE(until([&] { return rows(1) == 30 && rows(2) == 30; }, 5000))
        << "rows host1=" << rows(1) << " host2=" << rows(2) << tail(*p, "dbrm");

    // The anchor of the stream below: as many inserts with no switch, timed
    // the same way, until the second host holds their rows.
    const int kHalf = 250;
    const auto t0 = Clock::now();
    sendInserts("n", 0, 2 * kHalf);
    allAnswered();
    const long before = 30 + 2 * kHalf;
    ASSERT_TRUE(until([&] { return rows(2) == before; }, 5000, 5))
        << "rows host2=" << rows(2) << tail(*p, "dbrm");
    const long plainMs = msSince(t0);
    ASSERT_TRUE(until([&] { return rows(1) == before; }, 5000))
        << "rows host1=" << rows(1) << tail(*p, "dbrm");

    // In the middle of a stream of inserts the first host goes down for real,
    // and DBHA says so naming the second.
    const auto t1 = Clock::now();
    sendInserts("b", 0, kHalf);
    markAll();
    ASSERT_TRUE(p->setDbHostDown(1, true));
    p->dbhaCommand("dbstatus 1 4 2");
    sendInserts("b", kHalf, kHalf);
    allAnswered();
    // Every answered insert is on the second host; the first took none of
    // the changes sent after its mark.
    const long total = before + 2 * kHalf;
    ASSERT_TRUE(until([&] { return rows(2) == total; }, 5000, 5))
        << "rows host2=" << rows(2) << " of " << total << tail(*p, "dbrm") << tail(*p, "worker");
    const long streamMs = msSince(t1);
    std::string eventLine, reconnectedLine;
    expectLine("hub", "DB STATUS CHANGED: [DB_NORMAL] => [DB_ABNORMAL]", 3000, mark["hub"],
               &eventLine);
    expectLine("hub", "do disconnect to DB", 3000, mark["hub"]);
    const long reconnected =
        expectLine("hub", "XDI_RECONNECT succeed", 5000, mark["hub"], &reconnectedLine);
    ASSERT_FALSE(HasFailure());
    // From the hub's own time stamps: the event taken to the connection back.
    const double switchMs =
        1000 * (TimerBook::secondsOf(reconnectedLine) - TimerBook::secondsOf(eventLine));
    // One attempt, on the host that is up, and the reconnect timer ends there.
    switched(1);
    ASSERT_FALSE(HasFailure());

    EXPECT_LE(rows(1), before + kHalf) << "a host marked down was written" << tail(*p, "dbrm");
    EXPECT_EQ(p->segmentCount("uid"), total);
    const std::string s =
        u.request("search sip:a7@failover.test sip:b499@failover.test", "zurOraTypeCtrlTblRes");
    EXPECT_NE(s.find("\"key\":\"sip:b499@failover.test\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"result\":1"), std::string::npos) << s;
    EXPECT_EQ(s.find("\"result\":0"), std::string::npos) << s;

    // Nothing after the switch retries the database.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(count(p->lines("hub"), "XDI_RECONNECT", (size_t)reconnected + 1), 0u)
        << "the reconnect timer kept running" << tail(*p, "hub");
    for (const char* name : {"hub", "worker", "dbrm", "dbha"}) {
        if (std::string(name) != "worker" || p->options().worker) {
            EXPECT_TRUE(p->running(name)) << name << " ended" << tail(*p, name);
        }
    }

    // The switch waits a fixed second (on the 100-ms wheel, so up to a tick
    // more) before its first attempt; what it takes beyond the second stands
    // next to the anchor: the stand-in's
    // own open of the second host's database and one count of its rows.
    std::vector<double> opens;
    for (int i = 0; i < 5; ++i) {
        const auto t = Clock::now();
        EXPECT_EQ(rows(2), total);
        opens.push_back(msSinceFine(t));
    }
    e2e::figure("db_switch_event_to_reconnected_ms", switchMs, "ms");
    printf("figure: db_switch_event_to_reconnected_ms BOUNDED by the fixed design: the first "
           "reconnection attempt comes one second after the status event, on the 100-ms "
           "wheel\n");
    figureVs("db_switch_beyond_the_one_second_wait_ms", switchMs - 1000,
             "anchor_db_open_and_count_ms", median(opens), "ms", false);
    figureVs("locations_inserted_and_mirrored_across_switch_per_s",
             streamMs > 0 ? 2 * kHalf * 1000.0 / streamMs : 0,
             "anchor_locations_inserted_and_mirrored_without_switch_per_s",
             plainMs > 0 ? 2 * kHalf * 1000.0 / plainMs : 0, "per s", true);
}

// The HA daemon takes the hub's role away and gives it back three times:
// each standby closes the user port and each activation opens it again, a
// user registers again, and one timer of each kind (traffic audit, BCM-call
// check) runs afterwards: the audit once a second. ACTIVE, UNKNOWN, ACTIVE
// then changes nothing and leaves the hub serving. The hub logs at a
// production level with INFO (the role steps' lines); the timer lines are
// raised for the checks and taken away again before the figures.
TEST_F(Failover, ActiveStandbyCyclesKeepOnePortAndOneTimerOfEachKind) {
    ASSERT_NO_FATAL_FAILURE(startPlatform(std::string(kProductionLogLevel) + " LOG_INFO"));
    const std::string vip = p->vip();
    const int port = p->userPort();
    ASSERT_EQ(probe(vip, port), 1) << "hub not serving" << tail(*p, "hub");
    expectLine("hub", "Do Act BcmCall Check", 5000);

    // The timer library's lines (debug levels 1 and 3): set, cancel and
    // repeat of every wheel timer; the hub adopts them at its next heartbeat.
    size_t mark = p->lines("hub").size();
    ASSERT_TRUE(p->raiseLogLevel("hub", 0x20000 | 0x80000));
    expectLine("hub", "Set Again TmID=", 5000, mark);
    ASSERT_FALSE(HasFailure());

    User u(*p, "dozor");
    ASSERT_NE(u.request("register dozor", "zurOraTypePrcInfoRes"), "") << tail(*p, "hub");

    TimerBook book;
    size_t fed = mark;
    auto feed = [&] {
        std::vector<std::string> ls = p->lines("hub");
        for (; fed < ls.size(); ++fed)
            book.feed(ls[fed]);
        return ls.size();
    };
    feed();

    const int kCycles = 3;
    for (int c = 1; c <= kCycles; ++c) {
        SCOPED_TRACE("cycle " + std::to_string(c));
        mark = feed();
        p->haCommand("status 1 standby");
        expectLine("hub", "HA STATUS CHANGED: ACTIVE => STANDBY", 3000, mark);
        expectLine("hub", "Do Deact BcmCall Check", 3000, mark);
        ASSERT_TRUE(until([&] { return probe(vip, port) == 0; }, 3000))
            << "user port still open while standby" << tail(*p, "hub");
        // The user learns it on its next read or send.
        bool closed = false;
        for (int i = 0; i < 10 && !closed; ++i) {
            u.send("wait 200");
            closed = until(
                [&] {
                    std::vector<std::string> ul = u.lines();
                    return count(ul, "\"event\":\"closed\"") + count(ul, "send: ") >= (size_t)c;
                },
                300);
        }
        ASSERT_TRUE(closed) << "the user's link outlived the standby";
        feed();
        const std::string app = book.appPtr();
        if (c > 1) {
            EXPECT_TRUE(book.of(app, 1000).empty() && book.of(app, 10000).empty())
                << "a timer of the application outlived the standby" << tail(*p, "hub");
        }
        // Nothing of the application ticks while standby.
        std::map<std::string, int> before = book.rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        feed();
        for (const auto& r : book.rounds)
            if (!app.empty() && r.second != before[r.first]) {
                // Only timers that are not the application's may tick.
                auto it = book.live.find(r.first);
                EXPECT_TRUE(it == book.live.end() || it->second.ptr != app)
                    << "timer " << r.first << " of the application ticks while standby";
            }
        EXPECT_EQ(probe(vip, port), 0);

        mark = feed();
        p->haCommand("status 1 active");
        expectLine("hub", "HA STATUS CHANGED: STANDBY => ACTIVE", 3000, mark);
        expectLine("hub", "Do Act BcmCall Check", 5000, mark);
        ASSERT_TRUE(until([&] { return probe(vip, port) == 1; }, 5000))
            << "user port not open again" << tail(*p, "hub");
        u.send("connect");
        ASSERT_NE(u.request("register dozor", "zurOraTypePrcInfoRes", 3000), "")
            << "the user could not register again" << tail(*p, "hub");
        feed();
        const std::string now = book.appPtr();
        ASSERT_FALSE(now.empty()) << "no BCM-call check timer armed" << tail(*p, "hub");
        EXPECT_EQ(book.of(now, 1000).size(), 1u) << "traffic-audit timers" << tail(*p, "hub");
        EXPECT_EQ(book.of(now, 10000).size(), 1u) << "BCM-call check timers";
        EXPECT_EQ(count(p->lines("hub"), "SUCCESS, bkCTCPInitializeServer()", mark), 1u);
    }

    // Spokes are served through every role: their links never dropped, and
    // table control through the worker (on the spoke port) still answers.
    for (int slot = 0; slot < p->options().spokes; ++slot) {
        const std::string name = "spoke" + std::to_string(slot);
        EXPECT_EQ(count(p->lines(name), "\"event\":\"lost\""), 0u) << tail(*p, name);
    }
    // The worker takes the same HA events and keeps its role.
    if (p->options().worker) {
        const std::vector<std::string> wl = p->lines("worker");
        EXPECT_GE(count(wl, "HA STATUS CHANGED: ACTIVE => STANDBY"), (size_t)kCycles)
            << tail(*p, "worker");
        EXPECT_EQ(count(wl, "Do "), 0u) << "the worker ran role steps" << tail(*p, "worker");
    }
    const std::string ins = u.request("insert sip:ha@failover.test", "zurOraTypeCtrlTblRes");
    EXPECT_NE(ins.find("\"result\":1"), std::string::npos)
        << "no table control after the cycles: " << ins << tail(*p, "worker");

    // ACTIVE, UNKNOWN, ACTIVE: one line each, no step again, still serving.
    mark = feed();
    std::vector<std::string> armed = book.of(book.appPtr(), 1000);
    p->haCommand("status 1 unknown");
    expectLine("hub", "HA STATUS CHANGED: ACTIVE => UNKNOWN", 3000, mark);
    p->haCommand("status 1 active");
    expectLine("hub", "HA STATUS CHANGED: UNKNOWN => ACTIVE", 3000, mark);
    ASSERT_NE(u.request("watchdog", "zurOraTypeWatchdog", 2000), "")
        << "hub not answering after UNKNOWN => ACTIVE" << tail(*p, "hub");
    EXPECT_EQ(probe(vip, port), 1);
    std::vector<std::string> ls = p->lines("hub");
    EXPECT_EQ(count(ls, "HA STATUS CHANGED", mark), 2u);
    EXPECT_EQ(count(ls, "already active", mark), 1u) << tail(*p, "hub");
    for (const char* step :
         {"Do RebuildLoc", "Do XdiLoad", "Do ActUserComm", "bkCTCPInitializeServer",
          "Do Act Traffic Audit", "Do Act BcmCall Check"})
        EXPECT_EQ(count(ls, step, mark), 0u) << step << " ran again" << tail(*p, "hub");

    // One audit round a second, one BCM-call check, over a few seconds.
    feed();
    const std::string app = book.appPtr();
    std::vector<std::string> audit = book.of(app, 1000);
    ASSERT_EQ(audit.size(), 1u) << tail(*p, "hub");
    EXPECT_EQ(audit, armed) << "the audit timer changed without a standby";
    EXPECT_EQ(book.of(app, 10000).size(), 1u);
    const size_t r0 = book.roundAt[audit[0]].size();
    u.send("watchdog");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    u.send("watchdog");
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    feed();
    const std::vector<double> at(book.roundAt[audit[0]].begin() + (long)r0,
                                 book.roundAt[audit[0]].end());
    ASSERT_GE(at.size(), 3u) << "audit rounds in 3.6 s" << tail(*p, "hub");
    // A late tick is followed by an early one: only rounds closer than that
    // are a second round in the same second.
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 0.3) << "audit round " << i << " of " << at.size();
    const double perSecond = (double)(at.size() - 1) / (at.back() - at.front());
    EXPECT_NEAR(perSecond, 1.0, 0.3) << tail(*p, "hub");
    EXPECT_EQ(book.of(app, 1000).size(), 1u) << "another audit timer of the application";
    EXPECT_TRUE(p->running("hub"));

    // A check more than a figure, counted from the timer lines.
    printf("check: audit_rounds_per_s = %.2f (from the timer lines; one a second wanted)\n",
           perSecond);

    // The figures, at the level the hub started with: the timer lines off.
    mark = p->lines("hub").size();
    char less[32];
    snprintf(less, sizeof less, "-0x%x", 0x20000 | 0x80000);
    const std::string cmd = "'" + p->bin("platform/cfgseg/vorm-cfgseg") + "' loglevel " +
                            p->ipcAddr(0) + " " + less + " >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    expectLine("hub", "[LOG] level change", 5000, mark);
    ASSERT_FALSE(HasFailure());

    // A watchdog sent now, until its answer is in the user's file (read
    // every millisecond).
    auto watchdogMs = [&](const Clock::time_point& from) {
        const size_t at = u.lines().size();
        u.send("watchdog");
        if (!untilFine([&] { return count(u.lines(), "zurOraTypeWatchdog", at) > 0; }, 2000))
            return -1.0;
        return msSinceFine(from);
    };
    // The anchor of the reaction: a watchdog's round trip while nothing changes.
    std::vector<double> rtt;
    for (int i = 0; i < 5; ++i) {
        const double ms = watchdogMs(Clock::now());
        ASSERT_GE(ms, 0) << "no watchdog answer" << tail(*p, "hub");
        rtt.push_back(ms);
    }
    // ACTIVE, UNKNOWN, ACTIVE: from the second command to the answer of a
    // watchdog sent right after it.
    mark = p->lines("hub").size();
    p->haCommand("status 1 unknown");
    expectLine("hub", "HA STATUS CHANGED: ACTIVE => UNKNOWN", 3000, mark);
    const double reactMs = watchdogMs([&] {
        const auto t = Clock::now();
        p->haCommand("status 1 active");
        return t;
    }());
    ASSERT_GE(reactMs, 0) << "no answer after UNKNOWN => ACTIVE" << tail(*p, "hub");

    // Role changes timed by connect probes every millisecond: from the HA
    // daemon's command (its event over its link, the hub's role steps) to the
    // user port refusing or accepting, and the hub's own part of it, from its
    // time stamp of the event to the probe's time of day.
    std::vector<double> downMs, upMs, hubDownMs, hubUpMs;
    for (int c = 0; c < kCycles; ++c) {
        SCOPED_TRACE("timed cycle " + std::to_string(c + 1));
        mark = p->lines("hub").size();
        size_t userMark = u.lines().size();
        auto t = Clock::now();
        p->haCommand("status 1 standby");
        ASSERT_TRUE(untilFine([&] { return probe(vip, port) == 0; }, 3000))
            << "user port still open while standby" << tail(*p, "hub");
        double seen = nowOfDay();
        downMs.push_back(msSinceFine(t));
        std::string line;
        long at = expectLine("hub", "HA STATUS CHANGED: ACTIVE => STANDBY", 3000, mark, &line);
        ASSERT_GE(at, 0);
        hubDownMs.push_back(1000 * (seen - TimerBook::secondsOf(line)));
        bool closed = false;
        for (int i = 0; i < 10 && !closed; ++i) {
            u.send("wait 200");
            closed = until(
                [&] {
                    std::vector<std::string> ul = u.lines();
                    return count(ul, "\"event\":\"closed\"", userMark) +
                               count(ul, "send: ", userMark) >
                           0;
                },
                300);
        }
        ASSERT_TRUE(closed) << "the user's link outlived the standby";

        mark = p->lines("hub").size();
        t = Clock::now();
        p->haCommand("status 1 active");
        ASSERT_TRUE(untilFine([&] { return probe(vip, port) == 1; }, 5000))
            << "user port not open again" << tail(*p, "hub");
        seen = nowOfDay();
        upMs.push_back(msSinceFine(t));
        at = expectLine("hub", "HA STATUS CHANGED: STANDBY => ACTIVE", 3000, mark, &line);
        ASSERT_GE(at, 0);
        hubUpMs.push_back(1000 * (seen - TimerBook::secondsOf(line)));
        u.send("connect");
        ASSERT_NE(u.request("register dozor", "zurOraTypePrcInfoRes", 3000), "")
            << "the user could not register again" << tail(*p, "hub");
    }

    e2e::figure("standby_to_user_port_closed_ms", median(downMs), "ms");
    e2e::figure("hub_standby_event_to_user_port_closed_ms", median(hubDownMs), "ms");
    e2e::figure("active_to_user_port_open_ms", median(upMs), "ms");
    e2e::figure("hub_active_event_to_user_port_open_ms", median(hubUpMs), "ms");
    figureVs("unknown_active_to_user_answer_ms", reactMs, "anchor_watchdog_round_trip_ms",
             median(rtt), "ms", false);
}

} // namespace
