// The hub's ports against careless and hostile peers, one row each, on one
// running platform: requests and answers from a spoke-port peer that never
// identified itself, user messages too long to relay, users that never
// read, a burst of external connections, identities that fill their field,
// a spoke of another account, and the modes of the files the run made.
// VORM_E2E_BURST raises the burst (default 2,000 connections; the flood at
// the production level takes at least 3,000).
#include "E2e.h"
#include "LocalPlatform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vormlocal::Platform;
using vormlocal::User;
using Clock = std::chrono::steady_clock;
using e2e::connectTo;
using e2e::sendAll;

const int kExtPort = 5071;
const char* const kForeign = "/tmp/guard_spoke_09";
// What the hub queues for one user before it closes it.
const long kUserQueueKb = 4 * 1024;

// Reads for up to ms; true once the peer closed.
bool drain(int fd, int ms, std::string* got = nullptr) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1)
            return false;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
        if (n > 0 && got != nullptr)
            got->append(buf, (size_t)n);
    }
}

void put32(std::string* b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b->push_back((char)((v >> (8 * i)) & 0xff));
}

// ZurOra (host order): mark, type, body length, user index, source, dest.
enum : uint32_t {
    kPrcInfo = 1,
    kPrcInfoRes = 2,
    kCtrlLocExtTp = 5,
    kCtrlTbl = 7,
    kCtrlTblRes = 8,
    kCtrlExtTCPTp = 11,
    kExtTCPStatus = 17,
    kOutSIPMsg = 20,
    kReg = 22,
    kDereg = 23,
};
const size_t kHead = 24, kCtrlTblLen = 2612, kKeyInfo = 260, kKeyRes = 268;

std::string zur(uint32_t type, const std::string& body, uint8_t vc = 1, uint8_t inst = 1) {
    std::string b("SldC2\0\x01\x02", 8);
    put32(&b, type);
    put32(&b, (uint32_t)body.size());
    put32(&b, 7);
    b.push_back((char)vc);
    b.push_back((char)inst);
    b.append(2, '\0');
    return b + body;
}

uint32_t g_ims = 3;

std::string prcInfo(uint32_t prcType, uint8_t inst, const char* blk) {
    std::string b;
    put32(&b, prcType);
    put32(&b, g_ims);
    b.push_back(1); // host
    std::string name(64, '\0');
    memcpy(&name[0], blk, strnlen(blk, 63));
    return zur(kPrcInfo, b + name + std::string(3, '\0'), 1, inst);
}

// A table-control request with one key of exactly the bytes given.
std::string ctrlTbl(uint32_t ctrl, const std::string& key, uint8_t inst) {
    std::string b;
    put32(&b, ctrl);
    b.push_back(1);
    b.push_back((char)inst); // the DOZOR that serves it
    b.append(2, '\0');
    put32(&b, 1);
    std::string k(kKeyInfo * 10, '\0');
    memcpy(&k[4], key.data(), std::min<size_t>(key.size(), 128));
    return zur(kCtrlTbl, b + k, 1, inst);
}

// The whole messages in a byte stream.
std::vector<std::string> messages(const std::string& s) {
    std::vector<std::string> out;
    size_t off = 0;
    while (s.size() - off >= kHead) {
        uint32_t len;
        memcpy(&len, &s[off + 12], 4);
        if (s.size() - off < kHead + len)
            break;
        out.push_back(s.substr(off, kHead + len));
        off += kHead + len;
    }
    return out;
}

size_t countIn(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    for (const std::string& l : lines)
        n += l.find(what) != std::string::npos ? 1 : 0;
    return n;
}

// The hub ended the connection (its FIN or reset came), whatever still
// waits unread.
bool endedByPeer(int fd) {
    tcp_info ti{};
    socklen_t len = sizeof(ti);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0)
        return true;
    return ti.tcpi_state == TCP_CLOSE_WAIT || ti.tcpi_state == TCP_CLOSE ||
           ti.tcpi_state == TCP_LAST_ACK;
}

long rssKb(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    long kb = -1;
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    if (f != nullptr)
        fclose(f);
    return kb;
}

class PortGuard : public ::testing::Test {
  protected:
    void start(const std::map<std::string, std::string>& params = {},
               const char* logLevel = nullptr) {
        vormlocal::Options o = e2e::options();
        o.params = params;
        if (logLevel != nullptr)
            o.logLevel = logLevel;
        mP.reset(new Platform(o));
        std::string why;
        ASSERT_TRUE(mP->start(&why)) << why << "\n" << mP->statusTable();
        g_ims = (uint32_t)mP->imsType();
    }
    void TearDown() override {
        if (HasFailure() && mP)
            printf("%s\n", mP->statusTable().c_str());
        mP.reset();
    }
    // A raw user connection registered with the given process type.
    int rawUser(uint32_t prcType, uint8_t inst, int rcvBuf = 0) {
        int fd = connectTo(mP->vip(), mP->userPort(), 1000, rcvBuf);
        if (fd < 0)
            return -1;
        std::string got;
        sendAll(fd, prcInfo(prcType, inst, "GUARD"), 2000);
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (got.size() < kHead && Clock::now() < end)
            if (drain(fd, 20, &got))
                break;
        uint32_t type = 0;
        if (got.size() >= kHead)
            memcpy(&type, &got[8], 4);
        if (type != kPrcInfoRes) {
            close(fd);
            return -1;
        }
        return fd;
    }
    size_t handoffs() { return countIn(mP->lines("spoke0"), "\"event\":\"handoff\""); }
    // The spoke's descriptor links the hub has accepted so far.
    size_t dpLinks() { return countIn(mP->lines("hub"), "DPass event [bkDPassStateCONNECTED]"); }
    // The spoke kept both its links: it never lost its ZurOra link nor
    // had to open its descriptor link again.
    bool spokeLinked() {
        const std::vector<std::string> l = mP->lines("spoke0");
        return mP->running("spoke0") && countIn(l, "\"event\":\"lost\"") == 0 &&
               countIn(l, "\"event\":\"reconnecting\"") == 0;
    }
    std::string dpPath() {
        DIR* d = opendir("/tmp");
        std::string found;
        for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
            std::string n = e->d_name;
            struct stat st;
            if (n.rfind("SLD_", 0) == 0 && stat(("/tmp/" + n).c_str(), &st) == 0 &&
                S_ISSOCK(st.st_mode))
                found = "/tmp/" + n;
        }
        if (d != nullptr)
            closedir(d);
        return found;
    }
    // A descriptor link opened under another account (nobody, group
    // nogroup), as a spoke of slot 9 would: the connect's errno (0 when it
    // connected), and whether the hub still held it half a second later.
    // -1 when the account cannot be taken.
    int foreignDpLink(bool* kept) {
        const std::string hub = dpPath();
        unlink(kForeign);
        int pfd[2];
        if (hub.empty() || pipe(pfd) != 0)
            return -1;
        pid_t c = fork();
        if (c == 0) {
            close(pfd[0]);
            int res[2] = {-1, 0};
            gid_t g = 65534;
            if (setgroups(1, &g) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
                int s = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                // A name ending in the slot, as a spoke binds its link.
                snprintf(a.sun_path, sizeof(a.sun_path), "%s", kForeign);
                bind(s, (sockaddr*)&a, sizeof(a));
                sockaddr_un h{};
                h.sun_family = AF_UNIX;
                snprintf(h.sun_path, sizeof(h.sun_path), "%s", hub.c_str());
                res[0] = connect(s, (sockaddr*)&h, sizeof(h)) == 0 ? 0 : errno;
                if (res[0] == 0) {
                    usleep(500000);
                    char ch;
                    ssize_t n = recv(s, &ch, 1, MSG_DONTWAIT | MSG_PEEK);
                    res[1] = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
                }
            }
            if (write(pfd[1], res, sizeof(res)) != (ssize_t)sizeof(res))
                _exit(2);
            _exit(0);
        }
        close(pfd[1]);
        int res[2] = {-1, 0};
        ssize_t n = read(pfd[0], res, sizeof(res));
        close(pfd[0]);
        waitpid(c, nullptr, 0);
        *kept = res[1] == 1;
        return n == (ssize_t)sizeof(res) ? res[0] : -1;
    }

    // The hub's count of refused hand-offs: the highest "[total=N]" of its
    // log's last two files (the log turns over under load; the count only
    // grows, and its latest line is in the newest file).
    long refusedSoFar() {
        const std::string dir = mP->options().runDir + "/hub/";
        long most = 0;
        for (const char* f : {"SLD_0.log.old", "SLD_0.log"}) {
            FILE* in = fopen((dir + f).c_str(), "r");
            char line[1024];
            while (in != nullptr && fgets(line, sizeof line, in) != nullptr)
                if (const char* p = strstr(line, "fd pass refused"))
                    if ((p = strstr(p, "[total=")) != nullptr)
                        most = std::max(most, atol(p + 7));
            if (in != nullptr)
                fclose(in);
        }
        return std::max(most, mRefusedSeen);
    }
    long mRefusedSeen = 0;

    // The hub's level without INFO (sign "-") or with it again ("+"), once
    // it has taken the change.
    void hubInfo(char sign) {
        const size_t from = mP->lines("hub").size();
        const std::string cmd = "'" + mP->bin("platform/cfgseg/vorm-cfgseg") + "' loglevel " +
                                mP->ipcAddr(0) + " " + sign + "0x100 >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        ASSERT_GE(mP->waitLine("hub", "[LOG] level change", 10000, from), 0) << mP->logPath("hub");
    }
    // Lines of the hub's log from line `from` on at the production level
    // (warnings and above).
    size_t productionLines(size_t from) {
        const std::vector<std::string> l = mP->lines("hub");
        size_t n = 0;
        for (size_t i = from; i < l.size(); i++) {
            const size_t at = l[i].find(") ");
            const std::string tag = at != std::string::npos ? l[i].substr(at + 2, 4) : "";
            n += tag == "WAR " || tag == "MIN " || tag == "MAJ " || tag == "CRI " ? 1 : 0;
        }
        return n;
    }

    // VORM_E2E_ROW=<name> runs that row of the table alone.
    static bool row(const char* name) {
        const char* only = getenv("VORM_E2E_ROW");
        return only == nullptr || only[0] == 0 || strcmp(only, name) == 0;
    }

    std::unique_ptr<Platform> mP;
};

TEST_F(PortGuard, HostilePeerTable) {
    // Every line the table reads is INFO or above; the never-reading users'
    // tens of thousands of requests would turn a trace log over and over.
    ASSERT_NO_FATAL_FAILURE(start({}, "LOG_INFO LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT"));
    {
        User opener(*mP, "opener");
        ASSERT_NE(opener.request("register app", "PrcInfoRes\""), "") << mP->logPath("hub");
        std::string r = opener.request(
            "open-tcp " + mP->vip() + " " + std::to_string(kExtPort) + " all", "CtrlLocExtTpRes\"");
        ASSERT_NE(r.find("\"result\":1"), std::string::npos) << r;
    }

    // ---- Spoke-port peer that never sent a PrcInfo: nothing acts. --------
    if (row("stranger")) {
        SCOPED_TRACE("unidentified spoke-port peer");
        const int dozor = rawUser(1, 21);
        ASSERT_GE(dozor, 0) << mP->logPath("hub");
        const int s = connectTo(mP->hostIp(), mP->spokePort());
        ASSERT_GE(s, 0);
        const size_t zozuBefore = mP->lines("zozu").size();
        std::string res(2692, '\0');
        ASSERT_TRUE(sendAll(s,
                            ctrlTbl(0, "sip:intruder@guard.example", 21) +
                                zur(kCtrlTblRes, res, 1, 21) +
                                zur(kExtTCPStatus, std::string(200, '\0'), 1, 21),
                            2000));
        std::string got;
        drain(dozor, 800, &got);
        EXPECT_TRUE(messages(got).empty()) << "the DOZOR got something unasked";
        EXPECT_EQ(mP->segmentKeys("uid").size(), 0u);
        EXPECT_EQ(mP->dbRows(1, "SLD_SIPMSG_LDINFO_TBL"), 0);
        EXPECT_EQ(mP->lines("zozu").size(), zozuBefore);
        EXPECT_GE(mP->waitLine("hub", "from an unidentified spoke-port peer", 2000), 0)
            << mP->logPath("hub");
        close(s);
        close(dozor);
    }

    // ---- User messages of 65,512 to 131,328 body bytes of each type. -----
    if (row("oversized")) {
        SCOPED_TRACE("oversized user messages");
        const int app = rawUser(2, 22);
        ASSERT_GE(app, 0);
        const size_t before = countIn(mP->lines("hub"), "ZurOra message too long to relay");
        int sent = 0;
        for (uint32_t type : {kOutSIPMsg, kReg, kDereg, kCtrlExtTCPTp, kCtrlLocExtTp, kCtrlTbl})
            for (size_t size : {65512u, 65536u, 98304u, 131328u}) {
                std::string body(size, '\0');
                if (type == kCtrlExtTCPTp)
                    body[0] = 1; // a connect request: round robin
                ASSERT_TRUE(sendAll(app, zur(type, body, 1, 22), 2000)) << type << " " << size;
                sent++;
                drain(app, 5);
            }
        const auto end = Clock::now() + std::chrono::seconds(5);
        size_t refused = 0;
        while (Clock::now() < end) {
            refused = countIn(mP->lines("hub"), "ZurOra message too long to relay") - before;
            if (refused >= 16) // the four relayed types; the others go nowhere
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_GE(refused, 16u) << mP->logPath("hub");
        EXPECT_TRUE(spokeLinked()) << "a spoke link was closed; see " << mP->logPath("hub");
        EXPECT_EQ(countIn(mP->lines("hub"), "FAIL! bkCTCPConnSend()"), 0u) << mP->logPath("hub");
        EXPECT_NE(vormlocal::sipRequest(mP->vip(), kExtPort, 3000).find("200"), std::string::npos);
        e2e::figure("oversized_user_messages", sent, "refused with a line, every spoke linked");
        close(app);
    }

    // ---- Eight users that never read. ------------------------------------
    if (row("unread")) {
        SCOPED_TRACE("users that never read");
        const pid_t hub = e2e::pidOf(*mP, "hub");
        const long rssBefore = rssKb(hub);
        std::vector<int> users;
        std::vector<std::string> peers; // each user as the hub's log names it
        for (int i = 0; i < 8; i++) {
            int fd = rawUser(1, (uint8_t)(40 + i), 4096);
            ASSERT_GE(fd, 0);
            users.push_back(fd);
            sockaddr_in a{};
            socklen_t len = sizeof(a);
            ASSERT_EQ(getsockname(fd, (sockaddr*)&a, &len), 0);
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
            peers.push_back("peer(" + std::string(ip) + "/" + std::to_string(ntohs(a.sin_port)) +
                            ")");
        }
        // Searches, each answered with 2,716 bytes nobody reads.
        std::string req = ctrlTbl(2, "sip:nobody@guard.example", 40);
        long peak = rssBefore;
        std::vector<int> sentBy(users.size(), 0);
        // A user the hub no longer reads (its unread answers hold its
        // requests back, and past its bound its reads pause) is left open:
        // the hub must close it itself.
        std::vector<bool> stopped(users.size(), false);
        for (int round = 0; round < 2000; round++) {
            bool any = false;
            for (size_t i = 0; i < users.size(); i++) {
                if (users[i] < 0 || stopped[i])
                    continue;
                req[kHead - 3] = (char)(40 + i); // source instance
                req[kHead + 5] = (char)(40 + i);
                if (endedByPeer(users[i])) {
                    close(users[i]);
                    users[i] = -1;
                    continue;
                }
                if (!sendAll(users[i], req, 200)) {
                    stopped[i] = true;
                    continue;
                }
                sentBy[i]++;
                any = true;
            }
            if (round % 100 == 0)
                peak = std::max(peak, rssKb(hub));
            if (!any)
                break;
        }
        // The answers come after the requests (the worker makes them): each
        // user is closed once what waits for it passes the bound, or once it
        // has read nothing of its answers for a while with requests kept.
        // A silent user would be dropped by the watchdog instead: each one
        // that is still open keeps asking, slowly, until it is closed.
        const auto closing = Clock::now() + std::chrono::seconds(40);
        for (size_t open = users.size(); open > 0 && Clock::now() < closing;) {
            open = 0;
            for (size_t i = 0; i < users.size(); i++) {
                if (users[i] < 0)
                    continue;
                if (endedByPeer(users[i])) {
                    close(users[i]);
                    users[i] = -1;
                    continue;
                }
                open++;
                req[kHead - 3] = (char)(40 + i);
                req[kHead + 5] = (char)(40 + i);
                if (!stopped[i])
                    stopped[i] = !sendAll(users[i], req, 50);
            }
            peak = std::max(peak, rssKb(hub));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        size_t stillOpen = 0;
        for (int fd : users)
            if (fd >= 0) {
                stillOpen++;
                close(fd);
            }
        EXPECT_EQ(stillOpen, 0u) << "users the hub did not close; see " << mP->logPath("hub");
        std::string per;
        for (int n : sentBy)
            per += " " + std::to_string(n);
        printf("requests sent by each user before the hub closed it:%s\n", per.c_str());
        // Each one closed for not reading (its send queue's bound, or its
        // answers unread while requests of it were kept), not by the
        // watchdog: a line names it.
        const std::string dir = mP->options().runDir + "/hub/";
        std::vector<bool> bound(users.size(), false);
        for (const char* f : {"SLD_0.log.old", "SLD_0.log"}) {
            FILE* in = fopen((dir + f).c_str(), "r");
            char line[1024];
            while (in != nullptr && fgets(line, sizeof line, in) != nullptr)
                if (strstr(line, "user send queue over") != nullptr ||
                    strstr(line, "user reads nothing") != nullptr)
                    for (size_t i = 0; i < peers.size(); i++)
                        bound[i] = bound[i] || strstr(line, peers[i].c_str()) != nullptr;
            if (in != nullptr)
                fclose(in);
        }
        for (size_t i = 0; i < bound.size(); i++)
            EXPECT_TRUE(bound[i]) << "user " << i << " (" << peers[i]
                                  << ") closed without its bound's line; see "
                                  << mP->logPath("hub");
        // The slots are released once their closes end; the memory with them.
        // What each held was bounded (its line says why it went), but not
        // all at once, so the sampled peak is no measure of what was held:
        // what is left afterwards is, and it must be less than two queues
        // (the worker's link may keep the requests it had to queue).
        long rssAfter = -1;
        const long left = 2 * (long)(kUserQueueKb);
        const auto end = Clock::now() + std::chrono::seconds(8);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            rssAfter = rssKb(hub);
        } while (rssAfter - rssBefore >= left && Clock::now() < end);
        EXPECT_LT(rssAfter - rssBefore, left) << "peak " << peak << " kB";
        e2e::figure("never_reading_users_peak_rss_growth", (double)(peak - rssBefore) / 1024.0,
                    "MB over the hub's resident size with eight users that never read");
        e2e::figure("never_reading_users_rss_after", (double)(rssAfter - rssBefore) / 1024.0,
                    "MB over the hub's resident size once they left");
    }

    // ---- A burst of external connections. --------------------------------
    // The last run, at the production level: a flood behind a slow spoke
    // writes each line of a hand-off once, then counts.
    if (row("burst")) {
        SCOPED_TRACE("burst of external connections");
        const char* env = getenv("VORM_E2E_BURST");
        const int burst = env != nullptr && atoi(env) > 0 ? atoi(env) : 2000;
        auto runBurst = [&](const std::string& name, bool stopSpoke, int conns) {
            const size_t h0 = handoffs();
            const long r0 = refusedSoFar();
            const pid_t spoke = e2e::pidOf(*mP, "spoke0");
            if (stopSpoke)
                kill(spoke, SIGSTOP);
            int made = 0;
            const auto t0 = Clock::now();
            for (int i = 0; i < conns; i++) {
                int fd = connectTo(mP->vip(), kExtPort, 300);
                if (fd < 0)
                    continue;
                made++;
                close(fd);
            }
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            if (stopSpoke) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                kill(spoke, SIGCONT);
            }
            long handed = 0, refused = 0;
            const auto end = Clock::now() + std::chrono::seconds(30);
            do {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                handed = (long)(handoffs() - h0);
                refused = refusedSoFar() - r0;
            } while (handed + refused < made && Clock::now() < end);
            mRefusedSeen = std::max(mRefusedSeen, r0 + refused);
            EXPECT_EQ(handed + refused, made)
                << "handed " << handed << ", refused " << refused << "; see " << mP->logPath("hub")
                << " and " << mP->logPath("spoke0");
            EXPECT_TRUE(spokeLinked()) << "the spoke lost a link; see " << mP->logPath("spoke0");
            e2e::figure(name + "_connections", made,
                        "accepted of " + std::to_string(conns) + " in " + std::to_string(secs) +
                            " s");
            e2e::figure(name + "_handed_off", handed, "to the spoke");
            e2e::figure(name + "_refused", refused, "counted in the hub's log");
        };
        runBurst("burst", false, burst);
        runBurst("burst_spoke_stopped", true, burst);
        EXPECT_NE(vormlocal::sipRequest(mP->vip(), kExtPort, 3000).find("200"), std::string::npos);

        ASSERT_NO_FATAL_FAILURE(hubInfo('-'));
        const size_t from = mP->lines("hub").size();
        runBurst("flood_spoke_stopped", true, std::max(burst, 3000));
        const std::vector<std::string> hub = mP->lines("hub");
        ASSERT_GE(hub.size(), from) << "the log turned over: " << mP->logPath("hub");
        const size_t lines = productionLines(from);
        // Each counted kind of line (six of the hand-offs, the refusals')
        // may still owe the count that its timer writes a second later.
        const size_t owed = 7;
        EXPECT_LT(lines + owed, 100u) << "see " << mP->logPath("hub");
        EXPECT_GE(countIn(hub, "fd pass refused: every descriptor queue full"), 1u)
            << "the flood was not refused in part; see " << mP->logPath("hub");
        e2e::figure("flood_spoke_stopped_production_lines", (double)lines,
                    "lines of the hub at the production level");
        ASSERT_NO_FATAL_FAILURE(hubInfo('+'));
    }

    // ---- Identities of 127 and 128 bytes. --------------------------------
    if (row("keys")) {
        SCOPED_TRACE("full-length identities");
        const int dozor = rawUser(1, 23);
        ASSERT_GE(dozor, 0);
        const std::string k127 = "sip:" + std::string(123, 'a');
        const std::string k128a = "sip:" + std::string(123, 'b') + "1";
        const std::string k128b = "sip:" + std::string(123, 'b') + "2";
        struct Row {
            const char* what;
            uint32_t ctrl;
            std::string key;
            int result;
        } rows[] = {
            {"127 bytes stored", 0, k127, 1},
            {"128 bytes refused", 0, k128a, 0},
            {"second 128 bytes refused", 0, k128b, 0},
            {"their 127-byte prefix not found", 2, k128a.substr(0, 127), 0},
            {"127 bytes found", 2, k127, 1},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            ASSERT_TRUE(sendAll(dozor, ctrlTbl(r.ctrl, r.key, 23), 2000));
            std::string got;
            const auto end = Clock::now() + std::chrono::seconds(3);
            while (messages(got).empty() && Clock::now() < end)
                if (drain(dozor, 20, &got))
                    break;
            std::vector<std::string> m = messages(got);
            ASSERT_EQ(m.size(), 1u);
            uint32_t type, result;
            memcpy(&type, &m[0][8], 4);
            memcpy(&result, &m[0][kHead + 12], 4);
            EXPECT_EQ(type, kCtrlTblRes);
            EXPECT_EQ((int)result, r.result);
        }
        std::vector<std::string> seg = mP->segmentKeys("uid");
        EXPECT_EQ(seg, std::vector<std::string>{k127});
        EXPECT_EQ(e2e::waitRows(*mP, 1, "SLD_SIPMSG_LDINFO_TBL", 1), 1);

        close(dozor);
    }

    // ---- A spoke of another account, without SLD_SPOKE_GROUP. ------------
    if (row("account")) {
        SCOPED_TRACE("spoke of another account, owner only");
        bool kept = false;
        int err = foreignDpLink(&kept);
        if (err < 0) {
            printf("another account cannot be taken here: row left out\n");
        } else {
            EXPECT_EQ(err, EACCES) << "the descriptor socket let another account in";
        }
    }

    // ---- The modes of the files the run made. ----------------------------
    if (row("modes")) {
        SCOPED_TRACE("file modes");
        const std::string run = mP->options().runDir;
        std::vector<std::string> files;
        for (const std::string& dir : {run + "/hub", run + "/worker", run + "/db"}) {
            DIR* d = opendir(dir.c_str());
            for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
                std::string n = e->d_name;
                // The harness's own: standard output, the stand-in's map and
                // accounts.
                if (n == "." || n == ".." || n == "out.txt" || n.rfind("esql.", 0) == 0)
                    continue;
                files.push_back(dir + "/" + n);
            }
            if (d != nullptr)
                closedir(d);
        }
        if (access("/tmp/XCRITLOG", F_OK) == 0)
            files.push_back("/tmp/XCRITLOG");
        EXPECT_GE(files.size(), 4u);
        for (const std::string& f : files) {
            struct stat st;
            ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
            if (S_ISREG(st.st_mode)) {
                EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
            }
        }
    }
}

// With SLD_SPOKE_GROUP the descriptor socket takes that group, and a spoke
// running under another account in it links.
TEST_F(PortGuard, SpokeOfAnotherAccountWithItsGroup) {
    ASSERT_NO_FATAL_FAILURE(start({{"SLD_SPOKE_GROUP", "nogroup"}}));
    const std::string path = dpPath();
    ASSERT_NE(path, "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, 65534u);
    const size_t before = dpLinks();
    bool kept = false;
    int err = foreignDpLink(&kept);
    if (err < 0)
        GTEST_SKIP() << "another account cannot be taken here";
    EXPECT_EQ(err, 0) << strerror(err);
    EXPECT_TRUE(kept) << "the hub closed the link of a spoke in the allowed group; see "
                      << mP->logPath("hub");
    EXPECT_EQ(dpLinks(), before + 1) << mP->logPath("hub");
}

} // namespace
