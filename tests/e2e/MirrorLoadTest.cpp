// Inserts under load reach the database: four DOZOR users at once send
// pipelined table-control inserts of ten keys each (10,000 keys by default;
// VORM_E2E_MIRROR_KEYS raises it) through the worker, or through the hub
// alone, as fast as the hub reads them, at a production log level. Every key
// answered with success is in database host 1 once the mirror settles.
#include "E2e.h"

#include "ZurOraMsg.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vormlocal::Platform;
using Clock = std::chrono::steady_clock;

// The product of these two, 40, is also the smallest key count keysWanted accepts, so that each
// user has at least one request to send.
const int kUsers = 4;
const int kKeysPerRequest = 10;

long msSince(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// One DOZOR user: registers, then sends all its requests while it reads the
// answers, and keeps the keys answered with success.
struct Loader {
    int fd = -1;
    xui8 inst = 0;
    // Every byte this user will send, with `sent` as the offset of the first one not yet written.
    // Sent bytes stay in place, so the two only grow.
    std::string out;
    size_t sent = 0;
    // Bytes received but not yet parsed; between steps it holds at most the start of one
    // unfinished message.
    std::string in;
    int answers = 0;
    // Set by build and compared with `answers` to tell when the user is done, so build has to run
    // before the first step.
    int requests = 0;
    std::vector<std::string> ok;
    std::string error;

    bool connectTo(const std::string& ip, int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0)
            return false;
        // Without Nagle's delay a small write, such as a lone watchdog, leaves at once instead of
        // waiting for earlier data to be acknowledged.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return true;
    }
    // Sends the registration and blocks until its reply is read. It takes exactly one header and
    // one body off the socket, so that step later starts reading at a message boundary.
    bool registerAs(int ims) {
        SldPrcInfo b{};
        b.mPrcType = sldPrcTypeDOZOR;
        b.mIMSEntType = (xui32)ims;
        b.mHostID = 1;
        snprintf(b.mBlkName, sizeof(b.mBlkName), "LOAD");
        std::string m = sldtest::zurOraMessage(zurOraTypePrcInfo, inst, 0, &b, sizeof(b));
        if (send(fd, m.data(), m.size(), MSG_NOSIGNAL) != (ssize_t)m.size())
            return false;
        ZurOraHeader h;
        // TCP may deliver the header in pieces, so the loop collects until it is whole. Each wait
        // is limited to five seconds, and a timeout counts as a failed registration.
        for (size_t got = 0; got < sizeof(h);) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                return false;
            ssize_t k = recv(fd, (char*)&h + got, sizeof(h) - got, 0);
            if (k <= 0)
                return false;
            got += (size_t)k;
        }
        // The body's content is not used, but it has to be drained, or step would take its first
        // bytes for a header.
        std::vector<char> body(h.mLen);
        for (size_t got = 0; got < body.size();) {
            ssize_t k = recv(fd, body.data() + got, body.size() - got, 0);
            if (k <= 0)
                return false;
            got += (size_t)k;
        }
        return h.mMsgType == zurOraTypePrcInfoRes;
    }
    // Queues all requests in `out` without sending anything. Key numbers run on across requests:
    // request 3, key 4 of user 11 with tag "w" is "w-u11-000034". The instance in the key keeps
    // users apart, so no two inserts collide. The message number is r + 1, which leaves 0 to the
    // registration and the watchdogs.
    void build(int nRequests, const std::string& tag) {
        requests = nRequests;
        for (int r = 0; r < nRequests; r++) {
            SldCtrlTbl t{};
            t.mCtrlType = sldCtrlTypeInsert;
            t.mDOZOR = SldPrcAddr{1, inst};
            t.mKeyNum = kKeysPerRequest;
            for (int k = 0; k < kKeysPerRequest; k++)
                snprintf(t.mKeyInfo[k].mKey, sizeof(t.mKeyInfo[k].mKey), "%s-u%d-%06d", tag.c_str(),
                         inst, r * kKeysPerRequest + k);
            out += sldtest::zurOraMessage(zurOraTypeCtrlTbl, inst, (xui32)r + 1, &t, sizeof(t));
        }
    }
    // One step: write what the socket takes, read what came. False when done
    // or broken. A watchdog message goes behind the requests every second,
    // as a DOZOR process keeps its link while it waits for answers.
    Clock::time_point lastWdog = Clock::now();
    bool step() {
        if (msSince(lastWdog) >= 1000) {
            lastWdog = Clock::now();
            // Appending at the end keeps the watchdog from landing inside a request that has been
            // only partly sent.
            out += sldtest::zurOraMessage(zurOraTypeWatchdog, inst, 0, nullptr, 0);
        }
        // POLLOUT is asked for only while bytes remain; an idle socket is nearly always writable,
        // and poll would otherwise return at once and spin. The 50 ms limit lets the watchdog
        // check above run even when nothing arrives.
        pollfd p{fd, (short)(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 50) < 0)
            return false;
        if ((p.revents & POLLOUT) != 0) {
            // The send may take only part of the rest, hence the offset. It must not block,
            // because a user stuck writing would stop reading answers. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE that ends the test process.
            ssize_t k = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k > 0)
                sent += (size_t)k;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buf[65536];
            ssize_t k = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (k == 0) {
                error = "the hub closed the link";
                return false;
            }
            if (k > 0)
                in.append(buf, (size_t)k);
            size_t off = 0;
            // One read can carry several messages or end in the middle of one. `off` advances only
            // past complete messages, so it never exceeds in.size() and the unsigned subtraction
            // cannot wrap.
            while (in.size() - off >= sizeof(ZurOraHeader)) {
                ZurOraHeader h;
                // Copied out because a message can start at any offset in the buffer, where a cast
                // pointer might be misaligned.
                memcpy(&h, in.data() + off, sizeof(h));
                if (in.size() - off < sizeof(h) + h.mLen)
                    break;
                if (h.mMsgType == zurOraTypeCtrlTblRes) {
                    SldCtrlTblRes r{};
                    // The copy is bounded by the struct, and a shorter body leaves the remaining
                    // fields zero.
                    memcpy(&r, in.data() + off + sizeof(h),
                           h.mLen < sizeof(r) ? h.mLen : sizeof(r));
                    // The limit of 10 holds the index down whatever count the answer carries.
                    for (xui32 i = 0; i < r.mKeyNum && i < 10; i++)
                        if (r.mKeyInfoRes[i].mResult == uTrue)
                            ok.push_back(std::string(
                                r.mKeyInfoRes[i].mKey,
                                strnlen(r.mKeyInfoRes[i].mKey, sizeof(r.mKeyInfoRes[i].mKey))));
                    // Counts answers, not successes: a request whose keys all failed still brings
                    // the user closer to done.
                    answers++;
                }
                off += sizeof(h) + h.mLen;
            }
            // Erased once after the loop, not per message, so the remaining bytes are moved only
            // once; an incomplete tail waits for the next step.
            in.erase(0, off);
        }
        return answers < requests;
    }
};

// Unset, non-numeric or below 40 gives the default: "39" yields 10000, "40" yields 40.
int keysWanted() {
    const char* e = getenv("VORM_E2E_MIRROR_KEYS");
    int n = e != nullptr ? atoi(e) : 0;
    return n >= kUsers * kKeysPerRequest ? n : 10000;
}

// The parameter is true to run with the worker and false for the hub alone.
class MirrorLoad : public ::testing::TestWithParam<bool> {
  protected:
    // Runs after a failed ASSERT too, so the platform is stopped on that path as well; mP is still
    // null if the test ended before creating it.
    void TearDown() override {
        if (mP == nullptr)
            return;
        if (HasFailure())
            printf("%s\nrun directory: %s\n", mP->statusTable().c_str(),
                   mP->options().runDir.c_str());
        mP->stop();
    }
    std::unique_ptr<Platform> mP;
};

TEST_P(MirrorLoad, EveryAnsweredInsertReachesTheDatabase) {
    const bool worker = GetParam();
    vormlocal::Options o = e2e::options();
    o.worker = worker;
    mP = std::make_unique<Platform>(o);
    std::string why;
    ASSERT_TRUE(mP->start(&why)) << why;
    if (worker) {
        ASSERT_GE(mP->waitLine("hub", "PrcInfo [blkName=SLD]", 10000), 0)
            << "the worker never linked (" << mP->logPath("hub") << ")";
    }
    // The DBRM link is up (its shadows made) in whichever process executes.
    const std::string exec = worker ? "worker" : "hub";
    ASSERT_GE(mP->waitLine(exec, "IpcConnState_CONNECTED with DBRM", 10000), 0)
        << mP->logPath(exec);

    // A production log level (warnings and above, to the file): the debug
    // lines of the default level would take more time than the load.
    for (int inst = 0; inst < 2; inst++) {
        std::string cmd = "'" + mP->bin("platform/cfgseg/vorm-cfgseg") + "' loglevel " +
                          mP->ipcAddr(inst) + " 0x1e41 >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    // The load waits until the executing process has logged the new level, since the command's
    // success alone does not show that the process has taken it up.
    ASSERT_GE(mP->waitLine(exec, "[LOG] level change", 10000), 0) << mP->logPath(exec);

    const int keys = keysWanted();
    // Integer division drops the remainder: 10,000 keys give 250 requests a user, while 10,050
    // give 251 and so 10,040 keys. Later checks therefore use perUser, not keys.
    const int perUser = keys / kUsers / kKeysPerRequest;
    std::vector<Loader> users(kUsers);
    for (int i = 0; i < kUsers; i++) {
        users[i].inst = (xui8)(11 + i);
        ASSERT_TRUE(users[i].connectTo(mP->vip(), mP->userPort()));
        ASSERT_TRUE(users[i].registerAs(mP->imsType())) << "user " << i << ": no PrcInfoRes";
        users[i].build(perUser, worker ? "w" : "h");
    }

    // All four at once, each from its own thread.
    const Clock::time_point t0 = Clock::now();
    std::vector<std::thread> th;
    // Each thread touches only its own Loader, and the vector is not resized while they run, so
    // the references stay valid without a lock. Results are read after the joins.
    for (Loader& u : users)
        th.emplace_back([&u] {
            const Clock::time_point start = Clock::now();
            while (u.step() && msSince(start) < 120000) {
            }
        });
    for (std::thread& t : th)
        t.join();
    const long loadMs = msSince(t0);
    std::set<std::string> answered;
    for (int i = 0; i < kUsers; i++) {
        EXPECT_EQ(users[i].answers, perUser) << "user " << i << ": " << users[i].error;
        answered.insert(users[i].ok.begin(), users[i].ok.end());
        close(users[i].fd);
    }
    // The keys are all distinct, so the set's size equals the number of successful inserts; one
    // refused key makes it fall short.
    EXPECT_EQ(answered.size(), (size_t)(perUser * kUsers * kKeysPerRequest))
        << "inserts answered with failure";

    // The mirror settles: every answered key is a row of host 1.
    std::set<std::string> rows;
    size_t missing = answered.size();
    std::string firstMissing;
    const Clock::time_point t1 = Clock::now();
    // Each pass reads the column afresh and recounts, so `missing` and `firstMissing` describe the
    // last pass alone. It ends early once nothing is missing, otherwise after a minute.
    while (msSince(t1) < 60000) {
        std::vector<std::string> col = mP->dbColumn(1, "SLD_SIPMSG_LDINFO_TBL", "mIdentity");
        rows = std::set<std::string>(col.begin(), col.end());
        missing = 0;
        firstMissing.clear();
        for (const std::string& k : answered)
            if (rows.count(k) == 0) {
                if (firstMissing.empty())
                    firstMissing = k;
                missing++;
            }
        if (missing == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const long settleMs = msSince(t1);
    EXPECT_EQ(missing, 0u) << "answered inserts missing from database host 1, first "
                           << firstMissing << " (" << mP->logPath(exec) << ", "
                           << mP->logPath("dbrm") << ")";
    // No overflow of the DBRM link's queue, nothing the mirror refused.
    size_t refused = 0;
    std::string firstRefused;
    for (const std::string& l : mP->lines(exec))
        if (l.find("overflowed") != std::string::npos ||
            l.find("xdiRtn_DISCONNECTED") != std::string::npos) {
            if (refused++ == 0)
                firstRefused = l;
        }
    EXPECT_EQ(refused, 0u) << "first: " << firstRefused;
    // The process name in each figure keeps the results of the two parameter runs apart.
    e2e::figure(std::string("answeredInserts_") + exec, (double)answered.size(), "keys");
    e2e::figure(std::string("loadMs_") + exec, (double)loadMs, "ms");
    e2e::figure(std::string("settleMs_") + exec, (double)settleMs, "ms");
}

INSTANTIATE_TEST_SUITE_P(WorkerOrHubAlone, MirrorLoad, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             // The names become part of the test names, where googletest accepts
                             // only letters, digits and underscores, and they must differ from
                             // each other.
                             return i.param ? std::string("ThroughTheWorker")
                                            : std::string("ThroughTheHubAlone");
                         });

} // namespace
