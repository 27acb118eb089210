// Users of the hub that speak ZurOra themselves, each from a thread of its
// own, for the scenarios that time what the hub does for them: pipelined
// table-control requests (at most a window of them unanswered) with the
// time each was sent and answered, an OutSIPMsg on a period with the time
// each was sent, and a watchdog every second as a DOZOR process keeps its
// link; and the spoke's record of the OutSIPMsgs it got, with the time each
// first showed.
#ifndef VORM_E2EZUR_H
#define VORM_E2EZUR_H

#include "E2eLoc.h"

#include "ZurOraMsg.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e {

// One table-control request and what became of it.
struct CtrlReq {
    SldCtrlType type = sldCtrlTypeInsert;
    std::vector<std::string> keys;
    Clock::time_point sent{};     // when the user wrote it
    Clock::time_point answered{}; // when its answer was read
    bool isAnswered = false;
    std::vector<bool> ok; // each key's result
};

// An OutSIPMsg of a user: its sequence text ("<tag>:<n>") is in the SIP text.
struct SipSent {
    std::string seq;
    Clock::time_point sent;
};

class ZurUser {
  public:
    ZurUser(const std::string& tag, xui8 inst) : mTag(tag), mInst(inst) {}
    ~ZurUser() {
        stop();
        if (mFd >= 0)
            close(mFd);
    }
    ZurUser(const ZurUser&) = delete;
    ZurUser& operator=(const ZurUser&) = delete;

    // Connected and registered (a PrcInfo answered), before start().
    bool open(const std::string& ip, int port, int ims, SldPrcType type = sldPrcTypeDOZOR) {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (mFd < 0 || connect(mFd, (sockaddr*)&a, sizeof(a)) != 0)
            return false;
        int one = 1;
        setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SldPrcInfo b{};
        b.mPrcType = type;
        b.mIMSEntType = (xui32)ims;
        b.mHostID = 1;
        snprintf(b.mBlkName, sizeof(b.mBlkName), "%s", mTag.c_str());
        const std::string m = sldtest::zurOraMessage(zurOraTypePrcInfo, mInst, 0, &b, sizeof(b));
        if (send(mFd, m.data(), m.size(), MSG_NOSIGNAL) != (ssize_t)m.size())
            return false;
        std::string in;
        for (Clock::time_point t = Clock::now(); msSince(t) < 5000;) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t k = recv(mFd, buf, sizeof buf, 0);
            if (k <= 0)
                return false;
            in.append(buf, (size_t)k);
            if (in.size() >= sizeof(ZurOraHeader)) {
                ZurOraHeader h;
                memcpy(&h, in.data(), sizeof h);
                if (h.mMsgType != zurOraTypePrcInfoRes)
                    return false;
                if (in.size() >= sizeof h + h.mLen) {
                    mIn = in.substr(sizeof h + h.mLen);
                    fcntl(mFd, F_SETFL, fcntl(mFd, F_GETFL) | O_NONBLOCK);
                    return true;
                }
            }
        }
        return false;
    }

    // Requests to send, in order (also while running).
    void add(SldCtrlType type, const std::vector<std::string>& keys) {
        std::lock_guard<std::mutex> g(mMu);
        CtrlReq r;
        r.type = type;
        r.keys = keys;
        mReqs.push_back(r);
    }
    // At most this many requests unanswered at once.
    void window(size_t n) { mWindow = n; }
    // At most this many requests a second from start() on (0: as fast as
    // the window lets them go).
    void rate(double perSecond) { mRate = perSecond; }
    // An OutSIPMsg every ms (0: none).
    void sipEvery(int ms) { mSipMs = ms; }

    void start() {
        mRun = true;
        mThread = std::thread([this] { loop(); });
    }
    void stop() {
        mRun = false;
        if (mThread.joinable())
            mThread.join();
    }

    // What happened so far.
    std::vector<CtrlReq> requests() const {
        std::lock_guard<std::mutex> g(mMu);
        return std::vector<CtrlReq>(mReqs.begin(), mReqs.end());
    }
    std::vector<SipSent> sips() const {
        std::lock_guard<std::mutex> g(mMu);
        return mSips;
    }
    size_t answered() const { return mAnswered; }
    size_t sent() const { return mNext; }
    bool closed() const { return mClosed; }
    std::string error() const {
        std::lock_guard<std::mutex> g(mMu);
        return mError;
    }
    const std::string& tag() const { return mTag; }
    xui8 inst() const { return mInst; }

  private:
    void loop() {
        const Clock::time_point begin = Clock::now();
        Clock::time_point lastWdog = begin, nextSip = begin;
        unsigned sipSeq = 0;
        while (mRun && !mClosed) {
            const Clock::time_point now = Clock::now();
            {
                std::lock_guard<std::mutex> g(mMu);
                // The next requests while the window has room; their time
                // starts when the user wants them out.
                const double allowed = mRate > 0 ? 1 + mRate * (double)msSince(begin) / 1000 : 1e18;
                while (mNext < mReqs.size() && mNext - mAnswered < mWindow &&
                       (double)mNext < allowed && mOut.size() - mSentBytes < 256 * 1024) {
                    CtrlReq& r = mReqs[mNext];
                    SldCtrlTbl t{};
                    t.mCtrlType = r.type;
                    t.mDOZOR = SldPrcAddr{1, mInst};
                    t.mKeyNum = (xui32)r.keys.size();
                    for (size_t k = 0; k < r.keys.size() && k < 10; k++) {
                        const std::string& key = r.keys[k];
                        const size_t eq = key.find('=');
                        t.mKeyInfo[k].mIsWCard =
                            key.find('*') != std::string::npos ? uTrue : uFalse;
                        snprintf(t.mKeyInfo[k].mKey, sizeof t.mKeyInfo[k].mKey, "%s",
                                 key.substr(0, eq).c_str());
                        if (eq != std::string::npos)
                            snprintf(t.mKeyInfo[k].mVDN, sizeof t.mKeyInfo[k].mVDN, "%s",
                                     key.substr(eq + 1).c_str());
                    }
                    mOut += sldtest::zurOraMessage(zurOraTypeCtrlTbl, mInst, (xui32)mNext + 1, &t,
                                                   sizeof(t));
                    r.sent = now;
                    mNext++;
                }
                if (mSipMs > 0 && now >= nextSip) {
                    nextSip += std::chrono::milliseconds(mSipMs);
                    const std::string seq = mTag + ":" + std::to_string(sipSeq++);
                    mOut += sipMessage(seq);
                    mSips.push_back(SipSent{seq, now});
                }
            }
            if (msSince(lastWdog) >= 1000) {
                lastWdog = now;
                mOut += sldtest::zurOraMessage(zurOraTypeWatchdog, mInst, 0, nullptr, 0);
            }
            pollfd p{mFd, (short)(POLLIN | (mSentBytes < mOut.size() ? POLLOUT : 0)), 0};
            if (poll(&p, 1, 2) < 0)
                continue;
            if ((p.revents & POLLOUT) != 0) {
                ssize_t k = send(mFd, mOut.data() + mSentBytes, mOut.size() - mSentBytes,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (k > 0)
                    mSentBytes += (size_t)k;
                if (mSentBytes > (1u << 20)) {
                    mOut.erase(0, mSentBytes);
                    mSentBytes = 0;
                }
            }
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                readSome();
        }
    }

    void readSome() {
        char buf[65536];
        ssize_t k = recv(mFd, buf, sizeof buf, MSG_DONTWAIT);
        if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
            std::lock_guard<std::mutex> g(mMu);
            mError = k == 0 ? "the hub closed the link" : strerror(errno);
            mClosed = true;
            return;
        }
        if (k > 0)
            mIn.append(buf, (size_t)k);
        const Clock::time_point now = Clock::now();
        size_t off = 0;
        std::lock_guard<std::mutex> g(mMu);
        while (mIn.size() - off >= sizeof(ZurOraHeader)) {
            ZurOraHeader h;
            memcpy(&h, mIn.data() + off, sizeof(h));
            if (mIn.size() - off < sizeof(h) + h.mLen)
                break;
            if (h.mMsgType == zurOraTypeCtrlTblRes) {
                SldCtrlTblRes r{};
                memcpy(&r, mIn.data() + off + sizeof(h), h.mLen < sizeof(r) ? h.mLen : sizeof(r));
                if (h.mUserIdx >= 1 && h.mUserIdx <= mReqs.size() &&
                    !mReqs[h.mUserIdx - 1].isAnswered) {
                    CtrlReq& q = mReqs[h.mUserIdx - 1];
                    q.isAnswered = true;
                    q.answered = now;
                    for (xui32 i = 0; i < r.mKeyNum && i < 10; i++)
                        q.ok.push_back(r.mKeyInfoRes[i].mResult == uTrue);
                    mAnswered++;
                } else if (mError.empty()) {
                    mError = "an answer to no request: user index " + std::to_string(h.mUserIdx);
                }
            }
            off += sizeof(h) + h.mLen;
        }
        mIn.erase(0, off);
    }

    std::string sipMessage(const std::string& seq) const {
        const std::string text = "OPTIONS sip:probe@e2e.test SIP/2.0\r\nX-E2e: seq=" + seq +
                                 ";\r\nContent-Length: 0\r\n\r\n";
        std::string body(offsetof(SldOutSIPMsg, mSIPMsg) + text.size(), '\0');
        SldOutSIPMsg* m = reinterpret_cast<SldOutSIPMsg*>(&body[0]);
        m->mProt = sldTpProtUDP;
        m->mIPver = 4;
        m->mSrc.mPort = 5060;
        snprintf(m->mSrc.mIPAddr, sizeof m->mSrc.mIPAddr, "127.0.0.10");
        m->mDest.mPort = 5060;
        snprintf(m->mDest.mIPAddr, sizeof m->mDest.mIPAddr, "127.0.0.99");
        m->mSIPMsgLen = (xui32)text.size();
        memcpy(&body[offsetof(SldOutSIPMsg, mSIPMsg)], text.data(), text.size());
        return sldtest::zurOraMessage(zurOraTypeOutSIPMsg, mInst, 0, body.data(),
                                      (xui32)body.size());
    }

    std::string mTag;
    xui8 mInst;
    int mFd = -1;
    mutable std::mutex mMu;
    std::deque<CtrlReq> mReqs;
    std::vector<SipSent> mSips;
    std::string mError;
    std::atomic<size_t> mNext{0}, mAnswered{0};
    std::atomic<size_t> mWindow{1000};
    std::atomic<int> mSipMs{0};
    std::atomic<double> mRate{0};
    std::atomic<bool> mRun{false}, mClosed{false};
    std::string mOut, mIn;
    size_t mSentBytes = 0;
    std::thread mThread;
};

// The OutSIPMsgs a spoke wrote to its record, by sequence text, with the
// time each was first seen (the record read every 5 ms from a thread).
class SpokeWatch {
  public:
    explicit SpokeWatch(const std::string& path) : mPath(path) {
        mThread = std::thread([this] {
            while (mRun) {
                poll();
                sleepMs(5);
            }
        });
    }
    ~SpokeWatch() {
        mRun = false;
        mThread.join();
    }
    SpokeWatch(const SpokeWatch&) = delete;
    SpokeWatch& operator=(const SpokeWatch&) = delete;

    std::map<std::string, Clock::time_point> seen() const {
        std::lock_guard<std::mutex> g(mMu);
        return mSeen;
    }

  private:
    void poll() {
        FILE* f = fopen(mPath.c_str(), "r");
        if (f == nullptr)
            return;
        // A record that began again (the spoke restarted) is read anew.
        fseek(f, 0, SEEK_END);
        if (ftell(f) < mOff) {
            mOff = 0;
            mPart.clear();
        }
        fseek(f, mOff, SEEK_SET);
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
            mPart.append(buf, n);
            mOff += (long)n;
        }
        fclose(f);
        const Clock::time_point now = Clock::now();
        size_t at = 0;
        std::lock_guard<std::mutex> g(mMu);
        for (size_t nl; (nl = mPart.find('\n', at)) != std::string::npos; at = nl + 1) {
            const size_t s = mPart.find("seq=", at);
            if (s == std::string::npos || s > nl || mPart.find("zurOraTypeOutSIPMsg", at) > nl)
                continue;
            const size_t e = mPart.find(';', s);
            if (e != std::string::npos && e < nl)
                mSeen.emplace(mPart.substr(s + 4, e - s - 4), now);
        }
        mPart.erase(0, at);
    }

    std::string mPath;
    long mOff = 0;
    std::string mPart;
    mutable std::mutex mMu;
    std::map<std::string, Clock::time_point> mSeen;
    std::atomic<bool> mRun{true};
    std::thread mThread;
};

// The answers of a user's requests: the longest wait, how many came late or
// never, and the keys answered with success by the last operation on them.
struct Answers {
    long maxMs = 0;
    size_t unanswered = 0, over = 0, failedKeys = 0;
    std::string firstOver;
    std::set<std::string> present; // inserted with success, not deleted since
    std::set<std::string> gone;    // deleted with success, not inserted since
};

inline Answers answersOf(const std::vector<CtrlReq>& reqs, long boundMs) {
    Answers a;
    for (size_t i = 0; i < reqs.size(); i++) {
        const CtrlReq& r = reqs[i];
        if (r.sent == Clock::time_point{})
            continue; // never sent
        const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                            (r.isAnswered ? r.answered : Clock::now()) - r.sent)
                            .count();
        a.maxMs = std::max(a.maxMs, ms);
        if (!r.isAnswered)
            a.unanswered++;
        if (ms > boundMs && a.over++ == 0)
            a.firstOver = "request " + std::to_string(i + 1) + " after " + std::to_string(ms) +
                          " ms" + (r.isAnswered ? "" : " (unanswered)");
        for (size_t k = 0; k < r.ok.size() && k < r.keys.size(); k++) {
            const std::string key = r.keys[k].substr(0, r.keys[k].find('='));
            if (!r.ok[k]) {
                a.failedKeys++;
            } else if (r.type == sldCtrlTypeInsert) {
                a.present.insert(key);
                a.gone.erase(key);
            } else if (r.type == sldCtrlTypeDelete) {
                a.gone.insert(key);
                a.present.erase(key);
            }
        }
    }
    return a;
}

inline std::string firstNotIn(const std::set<std::string>& want, const std::set<std::string>& have,
                              size_t* n) {
    std::string first;
    *n = 0;
    for (const std::string& k : want)
        if (have.count(k) == 0 && (*n)++ == 0)
            first = k;
    return first;
}

// Each OutSIPMsg of `sips` sent in [from, to): the longest time to the
// spoke (a message never seen counts as the time since it was sent), how
// many, and the first one over `boundMs`.
struct SipDelays {
    long maxMs = 0;
    size_t count = 0, over = 0, missing = 0;
    std::string firstOver;
};
inline SipDelays sipDelays(const std::vector<SipSent>& sips,
                           const std::map<std::string, Clock::time_point>& seen, long boundMs,
                           Clock::time_point from = Clock::time_point::min(),
                           Clock::time_point to = Clock::time_point::max()) {
    SipDelays d;
    for (const SipSent& s : sips) {
        if (s.sent < from || s.sent >= to)
            continue;
        auto it = seen.find(s.seq);
        const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                            (it != seen.end() ? it->second : Clock::now()) - s.sent)
                            .count();
        d.count++;
        d.missing += it == seen.end() ? 1 : 0;
        d.maxMs = std::max(d.maxMs, ms);
        if (ms > boundMs && d.over++ == 0)
            d.firstOver = s.seq + " after " + std::to_string(ms) + " ms" +
                          (it == seen.end() ? " (never seen)" : "");
    }
    return d;
}

// The fixture of these scenarios: the platform, its users, and the test's
// clock set against the time of day the processes stamp their lines with.
class Scenario : public ::testing::Test {
  protected:
    void TearDown() override {
        mUsers.clear();
        if (mP == nullptr)
            return;
        if (HasFailure())
            printf("%s\nrun directory: %s\n", mP->statusTable().c_str(),
                   mP->options().runDir.c_str());
        mP->stop();
    }

    // The platform with a segment small enough for vorm-dh to list quickly
    // (it checks every entry of every table): room for `keys` identities;
    // `mate`: a second virtual server in the hub's cluster; `params`:
    // system parameters of the topology set or overridden.
    void startPlatform(const std::string& level, bool worker = true, long keys = 100000,
                       bool mate = false, const std::map<std::string, std::string>& params = {}) {
        vormlocal::Options o = e2e::options();
        o.spokes = 1;
        o.worker = worker;
        o.mateServer = mate;
        o.logLevel = level;
        o.params["SIP_LD_MAX_KEY_NUM"] = std::to_string(keys);
        o.params["MSCS_CALL_CPS"] = "10";
        for (const auto& kv : params)
            o.params[kv.first] = kv.second;
        // The location tables' scenarios run over a replica that lags, as
        // an asynchronous one does (VORM_E2E_REPL_LAG_MS; 0: none).
        const char* lag = getenv("VORM_E2E_REPL_LAG_MS");
        o.replLagMs = lag != nullptr ? atoi(lag) : 50;
        mP = std::make_unique<vormlocal::Platform>(o);
        std::string why;
        ASSERT_TRUE(mP->start(&why)) << why;
        mDay0 = nowOfDay();
        mSteady0 = Clock::now();
    }

    ZurUser& addUser(const std::string& tag, xui8 inst) {
        mUsers.push_back(std::make_unique<ZurUser>(tag, inst));
        EXPECT_TRUE(mUsers.back()->open(mP->vip(), mP->userPort(), mP->imsType()))
            << tag << " could not register: " << mP->logPath("hub");
        return *mUsers.back();
    }

    // The time of day of a point on the test's clock, as the processes
    // stamp their lines.
    double dayOf(Clock::time_point t) const {
        return mDay0 + std::chrono::duration<double>(t - mSteady0).count();
    }

    // Until the rows of host 1 equal the segment's entries, both tables,
    // and hold every key in `present` and none in `gone`; false after ms.
    bool mirrorSettles(const Answers& a, int ms, std::string* why) {
        for (Clock::time_point t = Clock::now();; sleepMs(500)) {
            std::vector<std::string> s = mP->segmentKeys("uid");
            std::vector<std::string> r = locationKeys(mP->dbColumn(1, kUidTbl, "mIdentity"));
            std::set<std::string> seg(s.begin(), s.end()), rows(r.begin(), r.end());
            size_t n1 = 0, n2 = 0, n3 = 0, n4 = 0, extraRows = 0, extraSeg = 0;
            const std::string f1 = firstNotIn(a.present, seg, &n1);
            const std::string f2 = firstNotIn(a.present, rows, &n2);
            const std::string f3 = firstNotIn(seg, rows, &extraSeg);
            const std::string f4 = firstNotIn(rows, seg, &extraRows);
            for (const std::string& k : a.gone) {
                n3 += seg.count(k);
                n4 += rows.count(k);
            }
            if (n1 + n2 + n3 + n4 + extraSeg + extraRows == 0 && r.size() == rows.size())
                return true;
            if (msSince(t) >= ms) {
                *why = "answered inserts not in the segment: " + std::to_string(n1) + " (" + f1 +
                       "), not in the rows: " + std::to_string(n2) + " (" + f2 +
                       "); answered deletes in the segment: " + std::to_string(n3) +
                       ", in the rows: " + std::to_string(n4) +
                       "; entries without a row: " + std::to_string(extraSeg) + " (" + f3 +
                       "), rows without an entry: " + std::to_string(extraRows) + " (" + f4 +
                       "), rows stored twice: " + std::to_string(r.size() - rows.size());
                return false;
            }
        }
    }

    // A point on the test's clock from a process's time of day.
    Clock::time_point steadyOf(double day) const {
        return mSteady0 + std::chrono::microseconds((long)((day - mDay0) * 1e6));
    }

    // The hub (and the worker) killed and started again over a fresh segment,
    // which the hub fills with the activation load; the worker, when asked
    // for, links once the hub serves. Answers the hub log's line count
    // before the start.
    size_t restartFresh(bool worker) {
        std::string why;
        if (mP->running("worker")) {
            EXPECT_TRUE(mP->kill("worker", SIGKILL));
        }
        EXPECT_TRUE(mP->kill("hub", SIGKILL));
        EXPECT_TRUE(removeSegment(*mP));
        const size_t mark = mP->lines("hub").size();
        EXPECT_TRUE(mP->startHub(&why)) << why;
        EXPECT_TRUE(mP->activateHub(300000, &why)) << why;
        EXPECT_GE(mP->waitLine("hub", kLoadedLine, 60000, mark), 0)
            << "the load did not complete: " << mP->logPath("hub");
        if (worker) {
            EXPECT_TRUE(mP->startWorker(&why)) << why;
            EXPECT_GE(mP->waitLine("hub", "PrcInfo [blkName=SLD]", 30000, mark), 0)
                << "the worker never linked: " << mP->logPath("hub");
        }
        EXPECT_GE(mP->waitLine("hub", "number of spoke 1", 30000, mark), 0)
            << "the spoke never linked: " << mP->logPath("hub");
        return mark;
    }

    // The hub and the worker at the production level again (their INFO lines,
    // one for every mirror request among them, taken away).
    void productionLevel() {
        for (int inst = 0; inst < 2; inst++) {
            const std::string name = inst == 0 ? "hub" : "worker";
            const size_t from = mP->lines(name).size();
            const std::string cmd = "'" + mP->bin("platform/cfgseg/vorm-cfgseg") + "' loglevel " +
                                    mP->ipcAddr(inst) + " -0x100 >/dev/null 2>&1";
            ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
            ASSERT_GE(mP->waitLine(name, "[LOG] level change", 10000, from), 0)
                << mP->logPath(name);
        }
    }

    size_t hubLines() const { return mP->lines("hub").size(); }

    // Rows of cluster 1 in both database files, owners 1..7, the i-th key's
    // row id rowId(i).
    std::vector<LocRow> seedRows(const std::vector<std::string>& keys,
                                 const std::function<long(long)>& rowId) {
        std::vector<LocRow> rows;
        for (const std::string& k : keys) {
            const long i = (long)rows.size();
            rows.push_back(LocRow{k, rowId(i), 1, 1 + i % 7, ""});
        }
        std::string why;
        EXPECT_TRUE(storeRows(*mP, 1, false, rows, &why)) << why;
        return rows;
    }

    // Every request the user has sent so far answered (the user then stops),
    // false after ms or when the hub closed it.
    bool answerAll(ZurUser& u, int ms) {
        u.window(200);
        u.start();
        const bool ok =
            waitFor(ms, [&] { return u.answered() == u.requests().size() || u.closed(); });
        u.stop();
        return ok && !u.closed();
    }

    // The worker, started again when it is gone, linked to the hub: the
    // hub's last start logged its registration and no loss of its link
    // since.
    void workerLinked() {
        std::string why;
        if (!mP->running("worker")) {
            ASSERT_TRUE(mP->startWorker(&why)) << why;
        }
        ASSERT_TRUE(waitFor(30000,
                            [&] {
                                const std::vector<std::string> l = mP->lines("hub");
                                long linked = -1, lost = -1;
                                for (size_t i = lastStart(l); i < l.size(); i++) {
                                    if (contains(l[i], "PrcInfo [blkName=SLD]"))
                                        linked = (long)i;
                                    if (contains(l[i], "worker link lost"))
                                        lost = (long)i;
                                }
                                return linked > lost;
                            }))
            << "the worker is not linked: " << mP->logPath("hub");
    }

    // DBHA, linked to the processes named (the hub, the worker), reports the
    // database host in use abnormal and names host idx + 1, as it does when
    // a host goes down: each process reconnects there (a worker left on a
    // host that went down would fail every pass until then). normal: it
    // reports the database normal again instead, naming host idx + 1 to
    // use, as it does when a host comes back (no host reported away).
    void dbhaNames(int idx, const std::vector<std::string>& names = {"hub", "worker"},
                   bool normal = false) {
        std::map<std::string, size_t> marks;
        for (const std::string& name : names) {
            const int inst = name == "hub" ? 0 : 1;
            marks[name] = mP->lines(name).size();
            const size_t before = countFrom(mP->lines("dbha"), "\"id\":-3,");
            mP->dbhaCommand("connect " + std::to_string(mP->ipcPort(inst)) + " " +
                            mP->ipcAddr(inst));
            ASSERT_TRUE(
                waitFor(5000, [&] { return countFrom(mP->lines("dbha"), "\"id\":-3,") > before; }))
                << "DBHA not linked to " << name << ": " << mP->logPath("dbha");
        }
        mP->dbhaCommand("dbstatus " + std::to_string(idx) + (normal ? " 2 4" : " 4 2"));
        for (const auto& m : marks)
            ASSERT_GE(mP->waitLine(m.first, "XDI_RECONNECT succeed", 10000, m.second), 0)
                << m.first << " did not reconnect: " << mP->logPath(m.first);
    }

    // The load's marker row on a database host.
    bool markerOn(int host) const {
        for (const std::string& id : mP->dbColumn(host, kUidTbl, "mRowId"))
            if (atol(id.c_str()) == kMarkerRowId)
                return true;
        return false;
    }

    // Keys by their state in the segment and in a host's rows.
    struct Seen {
        size_t back = 0, missing = 0;
        std::string firstBack, firstMissing;
    };
    static Seen compare(const std::set<std::string>& have, const std::set<std::string>& gone,
                        const std::set<std::string>& present) {
        Seen s;
        for (const std::string& k : gone)
            if (have.count(k) != 0 && s.back++ == 0)
                s.firstBack = k;
        for (const std::string& k : present)
            if (have.count(k) == 0 && s.missing++ == 0)
                s.firstMissing = k;
        return s;
    }
    template <class M> static std::set<std::string> keysIn(const M& m) {
        std::set<std::string> s;
        for (const auto& kv : m)
            s.insert(kv.first);
        return s;
    }
    std::set<std::string> segmentSet() const {
        const std::vector<std::string> s = mP->segmentKeys("uid");
        return std::set<std::string>(s.begin(), s.end());
    }

    // No key of `gone` in `where`, every key of `present` there.
    void expectKeys(const std::string& where, const std::set<std::string>& have,
                    const std::set<std::string>& gone, const std::set<std::string>& present) {
        const Seen s = compare(have, gone, present);
        EXPECT_EQ(s.back, 0u) << "keys deleted with success in " << where << ", first "
                              << s.firstBack;
        EXPECT_EQ(s.missing, 0u) << "keys answered with success missing from " << where
                                 << ", first " << s.firstMissing;
    }

    // The mirror stamp of cluster 1 given to host id `host` in a database
    // file (as that host's hub would have left it).
    static std::string stampTo(int host) {
        return "UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = " + std::to_string(host) +
               " WHERE VCID = 1 AND mRowId = " + std::to_string(kStampRowId);
    }

    std::unique_ptr<vormlocal::Platform> mP;
    std::vector<std::unique_ptr<ZurUser>> mUsers;
    double mDay0 = 0;
    Clock::time_point mSteady0;
};

// Table-control requests of ten keys each.
inline void addKeys(ZurUser& u, SldCtrlType type, const std::vector<std::string>& keys) {
    for (size_t i = 0; i < keys.size(); i += 10)
        u.add(type, std::vector<std::string>(keys.begin() + (long)i,
                                             keys.begin() + (long)std::min(i + 10, keys.size())));
}

} // namespace e2e

#endif
