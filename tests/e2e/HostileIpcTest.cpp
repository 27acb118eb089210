// Hostile and careless IPC peers against the whole local platform: silent
// connections on the hub's IPC port, a manager and a DBRM that answer the
// handshake without its proof (with the answer check on and off), message
// bodies at and past a link's limit, and a DBRM that resets its links. After
// each, the well-behaved peers are still served and nothing the refused peer
// sends is applied.
#include "E2e.h"
#include "LocalPlatform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vormlocal::Platform;
using vormlocal::User;
using Clock = std::chrono::steady_clock;
using e2e::connectTo;

// Whether the peer closed (or reset) the connection, without waiting.
bool peerClosed(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

size_t countIn(const std::vector<std::string>& lines, const std::string& what, size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < lines.size(); i++)
        n += lines[i].find(what) != std::string::npos;
    return n;
}

// Resident memory of a process in kB, -1 when unknown.
long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string l;
    while (std::getline(in, l))
        if (l.rfind("VmRSS:", 0) == 0)
            return strtol(l.c_str() + 6, nullptr, 10);
    return -1;
}

template <class F> bool waitFor(int ms, F f) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class HostileIpc : public ::testing::Test {
  protected:
    void start(const std::map<std::string, std::string>& params = {}) {
        vormlocal::Options o = e2e::options();
        for (auto& kv : params)
            o.params[kv.first] = kv.second;
        mP.reset(new Platform(o));
        std::string why;
        ASSERT_TRUE(mP->start(&why)) << why << "\n" << mP->statusTable();
    }
    void TearDown() override {
        if (HasFailure() && mP)
            printf("%s\n", mP->statusTable().c_str());
        mP.reset();
    }
    // A fresh DOZOR registers and inserts one location, answered with
    // success.
    void expectUserServed(const std::string& key) {
        User u(*mP, "dozor" + std::to_string(mUsers++));
        ASSERT_NE(u.request("register dozor", "PrcInfoRes\""), "")
            << "a new user did not register; see " << mP->logPath("hub");
        const std::string r = u.request("insert " + key, "CtrlTblRes\"");
        ASSERT_NE(r.find("\"result\":1"), std::string::npos) << r;
    }
    // Links a stand-in holds now: accepted minus closed.
    long links(const std::string& name) {
        const auto l = mP->lines(name);
        return (long)countIn(l, "\"event\":\"accepted\"") -
               (long)countIn(l, "\"event\":\"closed\"");
    }

    void answerWithoutTheProof(bool checkOn);

    std::unique_ptr<Platform> mP;
    int mUsers = 0;
};

// 1,100 connections that never send their handshake: the hub keeps at most
// 64 of them waiting and closes each after 5 s; a new user still registers,
// and the hub's descriptors and memory stay bounded.
TEST_F(HostileIpc, SilentIpcConnectionsAreBounded) {
    start();
    const pid_t hub = e2e::pidOf(*mP, "hub");
    ASSERT_GT(hub, 0);
    const long fd0 = mP->openFds("hub"), rss0 = rssKb(hub);
    const int port = mP->ipcPort();
    std::vector<int> fds;
    long maxFds = fd0, maxRss = rss0;
    for (int failed = 0; fds.size() < 1100 && failed < 3;) {
        int fd = connectTo("127.0.0.1", port, 300, 0, false);
        if (fd < 0) {
            failed++;
            continue;
        }
        failed = 0;
        fds.push_back(fd);
        if (fds.size() % 50 == 0) {
            maxFds = std::max(maxFds, mP->openFds("hub"));
            maxRss = std::max(maxRss, rssKb(hub));
        }
    }
    EXPECT_EQ(fds.size(), 1100u) << "silent connections opened";
    // Connections the hub has not taken in yet wait in the kernel's backlog
    // and count as open here: counted until the hub has caught up.
    size_t held = 0;
    waitFor(4000, [&] {
        held = 0;
        for (int fd : fds)
            held += peerClosed(fd) ? 0 : 1;
        maxFds = std::max(maxFds, mP->openFds("hub"));
        maxRss = std::max(maxRss, rssKb(hub));
        return held <= 64;
    });
    EXPECT_LE(held, 64u) << "silent connections the hub still holds; see " << mP->logPath("hub");
    ASSERT_NO_FATAL_FAILURE(expectUserServed("sip:silent@hostile.example"));
    maxFds = std::max(maxFds, mP->openFds("hub"));
    maxRss = std::max(maxRss, rssKb(hub));
    EXPECT_LE(maxFds - fd0, 64 + 16) << "descriptors the hub took";
    // Each waiting slot holds its buffers (at most 64 of them).
    EXPECT_LE(maxRss - rss0, 64L * 1024 * 2) << "kB of memory the hub took";
    // Every one of them is gone 5 s after it came.
    EXPECT_TRUE(waitFor(8000, [&] {
        for (int fd : fds)
            if (!peerClosed(fd))
                return false;
        return true;
    })) << "silent connections left open past their 5 s";
    EXPECT_GE(mP->waitLine("hub", "accepted conn closed before its handshake: no handshake in time",
                           1000),
              0);
    EXPECT_GE(mP->waitLine("hub", "too many waiting for their handshake", 1000), 0);
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(mP->running("hub"));
    e2e::figure("ipc_silent_connections", (double)fds.size(),
                "opened; " + std::to_string(held) + " held by the hub, " +
                    std::to_string(maxFds - fd0) + " descriptors and " +
                    std::to_string((maxRss - rss0) / 1024) + " MB taken at most");
}

// The manager and DBRM answer the handshake without its proof. With the
// answer check on, the hub and the worker refuse them (no set-log applied,
// no shadow table created) and ask again until the proof comes; with it off
// (the platform's own programs do not send it) they are accepted.
void HostileIpc::answerWithoutTheProof(bool checkOn) {
    {
        if (checkOn)
            start({{"IPC_ANSWER_PROOF", "1"}});
        else
            start();
        const size_t hub0 = mP->lines("hub").size(), sm0 = mP->lines("ipcsm").size(),
                     db0 = mP->lines("dbrm").size();
        const long smLinks = links("ipcsm"), dbLinks = links("dbrm");
        ASSERT_GT(smLinks, 0);
        ASSERT_GT(dbLinks, 0);
        for (const char* peer : {"ipcsm", "dbrm"}) {
            ASSERT_TRUE(mP->command(peer, "auth noproof"));
            ASSERT_TRUE(mP->command(peer, "reset"));
        }
        // Each process asks again (DBRM at once, the manager after 5 s): the
        // answers come without proof.
        ASSERT_TRUE(waitFor(12000, [&] {
            return countIn(mP->lines("ipcsm"), "\"id\":-3,", sm0) >= (size_t)smLinks &&
                   countIn(mP->lines("dbrm"), "\"id\":-3,", db0) >= (size_t)dbLinks;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mP->command("ipcsm", "setlog -DEB3");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto sm = mP->lines("ipcsm"), db = mP->lines("dbrm");
        const long refused =
            mP->waitLine("hub", "answer without the proof of the access key, refused",
                         checkOn ? 2000 : 300, hub0);
        if (checkOn) {
            EXPECT_GE(refused, 0) << mP->logPath("hub");
            EXPECT_EQ(countIn(sm, "\"id\":-14,", sm0), 0u) << "set-log applied by a refused link";
            EXPECT_EQ(countIn(sm, "\"id\":-6,", sm0), 0u) << "registration sent on it";
            EXPECT_EQ(countIn(db, "\"event\":\"applied\"", db0), 0u) << "shadow request sent";
            EXPECT_EQ(links("ipcsm"), 0);
            EXPECT_EQ(links("dbrm"), 0);
            // With the proof again, the links come back at the next retry.
            for (const char* peer : {"ipcsm", "dbrm"})
                ASSERT_TRUE(mP->command(peer, "auth ok"));
            EXPECT_TRUE(waitFor(12000,
                                [&] {
                                    return links("ipcsm") == smLinks && links("dbrm") == dbLinks &&
                                           countIn(mP->lines("dbrm"), "\"event\":\"applied\"",
                                                   db0) >= 2 * (size_t)dbLinks;
                                }))
                << "links not back after the proof; see " << mP->logPath("hub");
        } else {
            EXPECT_LT(refused, 0);
            EXPECT_TRUE(waitFor(8000,
                                [&] {
                                    return links("ipcsm") == smLinks && links("dbrm") == dbLinks &&
                                           countIn(mP->lines("ipcsm"), "\"id\":-14,", sm0) >= 1 &&
                                           countIn(mP->lines("dbrm"), "\"event\":\"applied\"",
                                                   db0) >= 2 * (size_t)dbLinks;
                                }))
                << "answers without the proof not accepted; see " << mP->logPath("hub");
        }
        ASSERT_NO_FATAL_FAILURE(
            expectUserServed(std::string("sip:proof-") + (checkOn ? "on" : "off") + "@x.example"));
    }
}

TEST_F(HostileIpc, AnswerWithoutTheProofWithTheCheckOn) {
    answerWithoutTheProof(true);
}

TEST_F(HostileIpc, AnswerWithoutTheProofWithTheCheckOff) {
    answerWithoutTheProof(false);
}

// Bodies of 65,000 bytes reach the hub on its manager link and its DBRM
// link; one byte more ends that link (which comes back), and the hub serves
// on either way.
TEST_F(HostileIpc, BodiesAtAndPastTheLimit) {
    start();
    for (const char* peer : {"ipcsm", "dbrm"}) {
        SCOPED_TRACE(peer);
        for (unsigned body : {65000u, 65001u}) {
            SCOPED_TRACE(body);
            const size_t hub0 = mP->lines("hub").size(), p0 = mP->lines(peer).size();
            const long before = links(peer);
            ASSERT_TRUE(mP->command(peer, "send 0x7fff0001 " + std::string(body * 2, 'a')));
            if (body == 65000u) {
                // Taken whole: the hub logs it as a message no handler wants.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                EXPECT_EQ(countIn(mP->lines(peer), "\"event\":\"closed\"", p0), 0u);
                EXPECT_LT(mP->waitLine("hub", "mReadBodyLen(65000)", 10, hub0), 0);
            } else {
                EXPECT_GE(mP->waitLine("hub", "mReadBodyLen(65001)", 3000, hub0), 0)
                    << mP->logPath("hub");
                EXPECT_TRUE(waitFor(12000, [&] {
                    return countIn(mP->lines(peer), "\"event\":\"closed\"", p0) >= 1 &&
                           links(peer) == before;
                })) << "the link did not come back";
            }
            EXPECT_TRUE(mP->running("hub"));
        }
    }
    ASSERT_NO_FATAL_FAILURE(expectUserServed("sip:limit@hostile.example"));
}

// DBRM resets its links three times: after each return every process holds
// one link to it and sent one pair of CREATE SHADOW requests on it.
TEST_F(HostileIpc, DbrmResettingItsLinksThreeTimes) {
    start();
    const long want = links("dbrm");
    ASSERT_GT(want, 0);
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        const size_t d0 = mP->lines("dbrm").size();
        ASSERT_TRUE(mP->command("dbrm", "reset"));
        EXPECT_TRUE(waitFor(8000,
                            [&] {
                                return links("dbrm") == want &&
                                       countIn(mP->lines("dbrm"), "\"what\":\"create ", d0) ==
                                           2 * (size_t)want;
                            }))
            << "links " << links("dbrm");
        // Past the library's own 5 s retry: no second link, no more creates.
        std::this_thread::sleep_for(std::chrono::milliseconds(5500));
        const auto l = mP->lines("dbrm");
        EXPECT_EQ(links("dbrm"), want);
        EXPECT_EQ(countIn(l, "\"id\":-2,", d0), (size_t)want);
        EXPECT_EQ(countIn(l, "\"what\":\"create ", d0), 2 * (size_t)want);
    }
    ASSERT_NO_FATAL_FAILURE(expectUserServed("sip:reset@hostile.example"));
}

} // namespace
