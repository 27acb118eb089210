// The IPC entity against stand-ins of the host's IPC manager and relays:
// initialisation, loop sends and handler rows, the handshake on both sides,
// relay-channel registration and its resend, set-log, host-state notices and
// reconnection. The configuration segment is loaded from a fixture text per
// test; one quiet world under a driven clock serves the whole process.
#include "IpcEntity.h"
#include "BkTestWorld.h"
#include "CfgSHMMng.h"
#include "CfgSegFixture.h"
#include "IpcAccess.h"
#include "IpcApp.h"
#include "IpcInternal.h"
#include "IpcMsg.h"
#include "IpcPeer.h"
#include "IpcPeerNode.h"
#include "IpcRoute.h"
#include "IpcUtil.h"
#include "Scfg.h"
#include "ULog.h"
#include "ULogCapture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const xui16 kSmPort = 30001, kRdm0Port = 30011, kRdm1Port = 30012, kMyPort = 30009;

using ipctest::Peer;
using ipctest::world;

std::string myHost() {
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    return h;
}

std::string fixture(int maxRdm, int ipvmode, const std::string& more = "") {
    std::ostringstream o;
    o << "loading 1\nsignature 1\n"
      << "host 1 " << myHost() << " 2 1 1,2,7,9 1.1.0,1.2.0,1.2.1,1.7.0,1.9.0\n"
      << "subsys 1 IMS 7,9\n"
      << "block 1 ICSM 0 0 10 0 0 1 icsm 0:30001\n"
      << "block 2 ICRD 0 " << maxRdm << " 10 0 0 1 icrd 0:30011,1:30012\n"
      << "block 7 SLD 0 1 10 1 1 1 sld 0:30009,1:30010\n"
      << "block 9 DBRM 0 0 10 2 2 1 dbrm 0:30100\n"
      << "shmkey HA_SHMKEY 0x7201\nshmkey IPC_SHMKEY 0x7301\n"
      << "linkset 1 LS_IPC 0x4 1 " << ipvmode << " 127.0.0.2 255.0.0.0 lo\n"
      << "param IPC_ACCESS_KEY test-key-1\n"
      << more;
    const char* sts[] = {"1.1.0 ICSM 30001", "1.2.0 ICRD 30011", "1.2.1 ICRD 30012",
                         "1.7.0 SLD 30009", "1.9.0 DBRM 30100"};
    for (const char* s : sts)
        o << "blksts " << s << " 0 2 2 0 0x41f00 0xffffffff 0 0 \"\" \"\" \"x\"\n";
    return o.str();
}

IpcPhysicalID addr(unsigned h, unsigned b, unsigned i) {
    IpcPhysicalID p;
    p.u.mHostID = h;
    p.u.mBlkID = b;
    p.u.mInstID = i;
    return p;
}

// A silent client of the entity's IPC port, from the local address from.
int silentConnect(const char* from = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    a.sin_port = htons(kMyPort);
    sockaddr_in self = a;
    self.sin_port = 0;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd, (sockaddr*)&self, sizeof self) != 0 || connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A handshake request claiming src, with the right access value or a wrong one.
std::string handshakeRequest(IpcPhysicalID src, bool goodAccess = true) {
    xc8 buf[40] = {0};
    IpcMsgHead* h = reinterpret_cast<IpcMsgHead*>(buf);
    h->mMsgID = IPC_MSG_ID_REQ_AUTH;
    h->mSrcID.value = src.value;
    h->mDestID.value = g_IpcEntity->mMyPhID.value;
    h->mBodyLen = 16;
    IpcInternalReqAuthType* r = reinterpret_cast<IpcInternalReqAuthType*>(buf + 24);
    r->mPort = 30100;
    r->mAccessID = ipcAccessValue("test-key-1", 10, h->mSrcID.value, h->mDestID.value, 30100) +
                   (goodAccess ? 0 : 1);
    ipcConnHtoN(buf, 40);
    return std::string(buf, 40);
}

std::vector<std::pair<IpcConn*, EnumIpcConnState>> gEvents;
void onEvent(IpcEntity*, IpcConn* c, EnumIpcConnState s) {
    gEvents.push_back({c, s});
}
int gComplete = 0;
void onComplete(IpcEntity*) {
    gComplete++;
}

std::string field(const std::string& j, const std::string& name) {
    const size_t k = j.find("\"" + name + "\":");
    if (k == std::string::npos)
        return "";
    size_t b = k + name.size() + 3, e = b;
    if (j[b] == '"') {
        e = j.find('"', b + 1);
        return j.substr(b + 1, e - b - 1);
    }
    while (e < j.size() && j[e] != ',' && j[e] != '}')
        e++;
    return j.substr(b, e - b);
}

class IpcEntityTest : public ::testing::Test, protected ipctest::IpcPeerNode {
  protected:
    void SetUp() override {
        world();
        if (getenv("IPC_TEST_LOG") != nullptr) {
            g_logLev = 0xFF1F00 | LOG_TTY;
            g_procMask = 0xFFFFFFFF;
        }
        gEvents.clear();
        gComplete = 0;
    }
    void TearDown() override {
        if (g_IpcEntity != nullptr)
            ipcTerm(nullptr);
        peers.clear();
        pump(50);
        unloadCfg();
    }
    void load(int maxRdm, int ipvmode = 2, const std::string& more = "") {
        loadCfg(fixture(maxRdm, ipvmode, more));
    }
    IpcRtn init() {
        static IpcMsgHandler none[] = {{nullptr, 0, nullptr, nullptr}};
        IpcInitOpt opt;
        ipcInitOptSetDefault(&opt);
        IpcRtn r =
            ipcInit(world(), (xc8*)"SLD", 0, none, nullptr, &opt, IpcEntityChoice_App, nullptr);
        if (r == ipcRtn_SUCCESS) {
            ipcSetEventMon(onEvent, nullptr);
            ipcSetInitCompleteMon(onComplete, nullptr);
        }
        return r;
    }
    // Connects from the local address `from` to this entity's port and sends
    // a handshake request claiming src, with the right access value or a
    // wrong one. The bytes of the answer; 0 when the link was closed without
    // one.
    ssize_t requestFrom(const char* from, IpcPhysicalID src, bool goodAccess = true) {
        const int fd = silentConnect(from);
        EXPECT_GE(fd, 0) << from;
        pump(20);
        const std::string rq = handshakeRequest(src, goodAccess);
        EXPECT_EQ(send(fd, rq.data(), rq.size(), 0), (ssize_t)rq.size());
        pump(50);
        char rb[64];
        const ssize_t n = recv(fd, rb, sizeof rb, MSG_DONTWAIT);
        close(fd);
        pump(20);
        return n;
    }
    // Relays first, then IPCSM: the manager's handshake then registers both.
    void upAndRegistered(Peer** sm) {
        load(2);
        Peer& r0 = peer("relay", addr(1, 2, 0), kRdm0Port, 0xA0000);
        Peer& r1 = peer("relay", addr(1, 2, 1), kRdm1Port);
        ASSERT_EQ(init(), ipcRtn_SUCCESS);
        ASSERT_TRUE(
            pumpUntil(2000, [&] { return r0.count("\"id\":-2,") && r1.count("\"id\":-2,"); }));
        pump(50);
        *sm = &peer("ipcsm", addr(1, 1, 0), kSmPort);
        ASSERT_TRUE(pumpUntil(11000, [&] { return (*sm)->count("\"id\":-6,") >= 2; }));
    }
};

TEST_F(IpcEntityTest, InitRefusesBadChoiceAndBadConfiguration) {
    struct Case {
        int choice, maxRdm, ipvmode;
        const char* line;
    } cases[] = {
        {3, -1, 2, "ipcInit : invalid choice [3]"},
        {2, 16, 2, "<ipcEntityReadMaxRDMNum> Too big RDM maxNum(16)/(15)"},
        {2, 2, 0, "<mInitLocalSvConn> Unsupported IP version(0)"},
        {2, 0, 2, "<mInitLocalSvConn> mConnArray->mSet fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.maxRdm >= 0)
            load(c.maxRdm, c.ipvmode);
        static IpcMsgHandler none[] = {{nullptr, 0, nullptr, nullptr}};
        IpcInitOpt opt;
        ipcInitOptSetDefault(&opt);
        ULogCapture cap(0xFF1F00, 0xFFFFFFFF);
        EXPECT_EQ(ipcInit(world(), (xc8*)"SLD", 0, none, nullptr, &opt, (IpcEntityChoice)c.choice,
                          nullptr),
                  ipcRtn_BADVAL);
        const std::string log = cap.take();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(g_IpcEntity, nullptr);
        TearDown();
    }
}

TEST_F(IpcEntityTest, InitListensTwiceAndRequestsManagerAndRelays) {
    load(2);
    Peer& sm = peer("ipcsm", addr(1, 1, 0), kSmPort);
    Peer& r0 = peer("relay", addr(1, 2, 0), kRdm0Port);
    Peer& r1 = peer("relay", addr(1, 2, 1), kRdm1Port);
    {
        // The connection array starts with one slot per relay and grows by
        // as many: the notice names the old and the new capacity.
        ULogCapture cap(LOG_CRIT, LOG_APP);
        ASSERT_EQ(init(), ipcRtn_SUCCESS);
        const std::string log = cap.take();
        EXPECT_NE(log.find("mConnArray grow (2)->(4)"), std::string::npos) << log;
    }
    ASSERT_NE(g_IpcMsg, nullptr);
    ASSERT_TRUE(pumpUntil(2000, [&] {
        return sm.count("\"id\":-2,") && r0.count("\"id\":-2,") && r1.count("\"id\":-2,");
    }));
    // The request to IPCSM, byte for byte: head, access value, the nonce in
    // the address word (the head carries the sender), port, two zero bytes
    // and the announced queue size; the stand-in answers with the proof
    // over the access value and that nonce.
    const std::string req = sm.with("\"id\":-2,")[0];
    const xui32 access = ipcAccessValue("test-key-1", 10, 0x0F010700u, 0x0F010100u, kMyPort);
    const xui32 nonce = (xui32)std::stoul(field(req, "wire").substr(56, 8), nullptr, 16);
    char want[81];
    snprintf(want, sizeof want,
             "fffffffe0f0107000f01010000000000000000000000001"
             "0%08x%08x75390000000a0000",
             access, nonce);
    EXPECT_EQ(field(req, "wire"), want);
    EXPECT_NE(nonce, 0u);
    ASSERT_TRUE(pumpUntil(500, [&] { return sm.count("\"id\":-3,") == 1; }));
    EXPECT_EQ(field(sm.with("\"id\":-3,")[0], "proof"),
              std::to_string(ipcAccessAnswerProof("test-key-1", 10, access, nonce)));
    EXPECT_NE(field(r0.with("\"id\":-2,")[0], "wire").substr(56, 8), std::string(want + 56, 8))
        << "every request has a nonce of its own";
    // Both servers listen.
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kMyPort);
        inet_pton(AF_INET, host, &a.sin_addr);
        EXPECT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0) << host;
        close(fd);
    }
    ASSERT_TRUE(pumpUntil(2000, [&] { return gComplete > 0; }));
    EXPECT_TRUE(g_IpcEntity->mIsComplete);
}

TEST_F(IpcEntityTest, AccessKeyIsReadOnceTheConfigurationIsOpen) {
    load(2);
    // Nothing has opened the configuration before ipcInit, as at start-up.
    scfgClose();
    Peer& sm = peer("ipcsm", addr(1, 1, 0), kSmPort);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return sm.count("\"id\":-2,") == 1; }));
    const std::string req = sm.with("\"id\":-2,")[0];
    EXPECT_EQ(field(req, "access"),
              std::to_string(ipcAccessValue("test-key-1", 10, 0x0F010700u, 0x0F010100u, kMyPort)));
    ASSERT_TRUE(pumpUntil(500, [&] { return sm.count("\"id\":-3,") == 1; }));
}

void rowHandler(IpcEntity*, IpcConn* c, IpcMsg* m, void* up) {
    auto* got = static_cast<std::vector<std::string>*>(up);
    got->push_back(std::string(m->mBody, m->mHead.mBodyLen) + (c != nullptr ? "" : "?"));
}

TEST_F(IpcEntityTest, LoopSendReachesItsRowAndDuplicateRowIsRefused) {
    load(2);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    std::vector<std::string> got, other;
    IpcMsgHandler row = {(xc8*)"DB_rsDbmOp", 0x02000BC6u, rowHandler, &got};
    IpcMsgHandler dup = {(xc8*)"again", 0x02000BC6u, rowHandler, &other};
    EXPECT_EQ(ipcRegMsgHandler(&row, nullptr), ipcRtn_SUCCESS);
    EXPECT_EQ(ipcRegMsgHandler(&dup, nullptr), ipcRtn_ALREADY);
    pump(20); // the loop connection is up
    IpcMsg* m = g_IpcMsg;
    m->mHead.mMsgID = 0x02000BC6u;
    m->mHead.mSrcID.value = g_IpcEntity->mMyPhID.value;
    IpcPhysicalID self = g_IpcEntity->mMyPhID;
    self.u.mHostID = IPC_HOST_LOCAL;
    m->mHead.mDestID.value = self.value;
    m->mHead.mBodyLen = 5;
    memcpy(m->mBody, "hello", 5);
    EXPECT_EQ(g_IpcEntity->mSend(m, nullptr), 1);
    ASSERT_TRUE(pumpUntil(500, [&] { return !got.empty(); }));
    EXPECT_EQ(got[0], "hello");
    EXPECT_TRUE(other.empty());
}

TEST_F(IpcEntityTest, RegistrationPerRelayResendAndLateAnswer) {
    load(2);
    Peer& r0 = peer("relay", addr(1, 2, 0), kRdm0Port, 0xA0000);
    Peer& r1 = peer("relay", addr(1, 2, 1), kRdm1Port);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return r0.count("\"id\":-2,") && r1.count("\"id\":-2,"); }));
    pump(50);
    Peer& sm = peer("ipcsm", addr(1, 1, 0), kSmPort);
    sm.p->command("withhold on");
    ASSERT_TRUE(pumpUntil(11000, [&] { return sm.count("\"id\":-6,") >= 2; }));
    auto regs = sm.with("\"id\":-6,");
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(field(regs[0], "ch"), "0");
    EXPECT_EQ(field(regs[1], "ch"), "1");
    EXPECT_EQ(field(regs[0], "state"), "1");
    const std::string t0 = field(regs[0], "tmr"), t1 = field(regs[1], "tmr");
    EXPECT_NE(t0, t1);
    EXPECT_EQ(gComplete, 0);
    // Withheld: each is sent again about 5 s later, with its own timer id.
    pump(4800);
    EXPECT_EQ(sm.count("\"id\":-6,"), 2);
    ASSERT_TRUE(pumpUntil(400, [&] { return sm.count("\"id\":-6,") == 4; }));
    EXPECT_EQ(field(sm.with("\"id\":-6,")[2], "tmr"), t0);
    // Late answers stop the resends and complete the entity.
    sm.p->command("answer7 0 " + t0 + " 1");
    sm.p->command("answer7 1 " + t1 + " 1");
    ASSERT_TRUE(pumpUntil(500, [&] { return gComplete == 1; }));
    pump(10500);
    EXPECT_EQ(sm.count("\"id\":-6,"), 4);
    EXPECT_EQ(gComplete, 1);
}

TEST_F(IpcEntityTest, BadRequestOnAcceptedLinkClosesItSilently) {
    load(2);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    pump(20);
    struct Case {
        const char* what;
        IpcPhysicalID src;
        bool goodAccess;
    } cases[] = {
        {"wrong access value", addr(1, 9, 0), false},
        {"claims the manager block", addr(1, 1, 0), true},
        {"claims the relay block", addr(1, 2, 0), true},
        {"claims an unknown host", addr(7, 9, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gEvents.clear();
        EXPECT_EQ(requestFrom("127.0.0.1", c.src, c.goodAccess), 0) << "closed without an answer";
        EXPECT_TRUE(gEvents.empty());
    }
}

// An application takes a peer's handshake only from the IPC address of the
// host the peer claims (host 2 is at 127.0.0.4), and never a claim of the
// manager's or a relay's block. IPC_PEER_ADDR_CHECK 0 lets a host's other
// addresses in; the block part stays.
TEST_F(IpcEntityTest, PeerAddressCheckAndItsSetting) {
    const std::string host2 = "host 2 peer-b 2 1 9 2.9.0\n"
                              "linkset 2 LS_IPC_B 0x4 2 2 127.0.0.4 255.0.0.0 lo\n";
    // The refusal names the address seen and the one configured.
    const char* refused = "host(2) blk(9) inst(0)) from address(127.0.0.3), not from its "
                          "configured IPC address(127.0.0.4): refused";
    struct Case {
        const char* what;
        const char* setting; // the parameter's line, if any
        const char* from;
        IpcPhysicalID src;
        bool accepted;
        const char* line;
    } cases[] = {
        {"on by default: another address", "", "127.0.0.3", addr(2, 9, 0), false, refused},
        {"on by default: the configured address", "", "127.0.0.4", addr(2, 9, 0), true, ""},
        {"on (1): another address", "param IPC_PEER_ADDR_CHECK 1\n", "127.0.0.3", addr(2, 9, 0),
         false, refused},
        {"off: another address", "param IPC_PEER_ADDR_CHECK 0\n", "127.0.0.3", addr(2, 9, 0), true,
         "IPC_PEER_ADDR_CHECK is 0"},
        {"off: claims the relay block", "param IPC_PEER_ADDR_CHECK 0\n", "127.0.0.4", addr(2, 2, 0),
         false, "peer claims the "},
        {"off: claims the manager block", "param IPC_PEER_ADDR_CHECK 0\n", "127.0.0.1",
         addr(1, 1, 0), false, "peer claims the "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(2, 2, host2 + c.setting);
        ULogCapture cap(0xFF1F00, 0xFFFFFFFF);
        ASSERT_EQ(init(), ipcRtn_SUCCESS);
        pump(20);
        gEvents.clear();
        const ssize_t n = requestFrom(c.from, c.src);
        const std::string log = cap.take();
        if (c.accepted) {
            EXPECT_GT(n, 0) << "answered";
            EXPECT_FALSE(gEvents.empty());
        } else {
            EXPECT_EQ(n, 0) << "closed without an answer";
        }
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        TearDown();
    }
}

namespace {
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t k = text.find(part); k != std::string::npos; k = text.find(part, k + 1))
        ++n;
    return n;
}
} // namespace

// A peer refused by the address check connects again every 5 s: its first
// try writes its lines, the later ones write none and are counted, the count
// written once the gate's period has passed. Another address is a peer of
// its own.
TEST_F(IpcEntityTest, RefusedPeerTriesAfterTheFirstAreCounted) {
    load(2, 2,
         "host 2 peer-b 2 1 9 2.9.0\n"
         "linkset 2 LS_IPC_B 0x4 2 2 127.0.0.4 255.0.0.0 lo\n");
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    pump(20);
    ULogCapture cap(LOG_MIN, 0xFFFFFFFF);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(requestFrom("127.0.0.3", addr(2, 9, 0)), 0) << "closed without an answer";
        pump(5000 - 90); // requestFrom pumps 90 ms
    }
    EXPECT_EQ(requestFrom("127.0.0.5", addr(2, 9, 0)), 0);
    std::string log = cap.takeAndGoOn();
    for (const char* line :
         {"not from its configured IPC address", "mCheckAuthReq() Fail", "mCheckAuth() Fail",
          "<IpcConn::mHandleRead> mHandleAuthIngConn() Fail",
          "<ipcConnMakeClosed> Invalid conn with"})
        EXPECT_EQ(countOf(log, line), 2u) << line << ": one try of each address\n" << log;
    EXPECT_EQ(countOf(log, "from address(127.0.0.5), not from its"), 1u) << log;
    EXPECT_EQ(countOf(log, "refused again"), 0u) << log;

    bktest::DrivenClock::step(IPC_PEER_REFUSED_MSEC);
    pump(100);
    log = cap.take();
    EXPECT_EQ(countOf(log, "refused again"), 1u) << log;
    EXPECT_NE(log.find("<IpcConn::mCheckAuthReq> peer from address(127.0.0.3) refused again: 4 "
                       "tries in the last "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[last claim (choice(physical) rdm(NotSpec) host(2) blk(9) inst(0))]"),
              std::string::npos)
        << log;
}

namespace {

// The tries a refusal log stands for: 1 for each refusal line, N for each
// count line "refused again: N tries". A refused link is closed softly and
// its peer closes first: the soft closes the connection service's lines
// stand for are summed the same way.
struct RefusalLines {
    size_t firsts = 0; // refusal lines of their own
    size_t counts = 0; // count lines
    size_t lines = 0;  // every line of the refusal's path
    size_t all = 0;    // every line
    long tries = 0;
    size_t softLines = 0; // lines of soft closes ended while their timer ran
    long softCloses = 0;
};
RefusalLines refusalLines(const std::string& log) {
    RefusalLines r;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        r.all++;
        const char soft[] = "<BkCTCPConn::mCleanHard> TIMER MUST BE CANCELDED!!!";
        const size_t sat = l.find(soft);
        if (sat != std::string::npos) {
            unsigned more = 0;
            r.softLines++;
            r.softCloses +=
                sscanf(l.c_str() + sat + strlen(soft), ": %u more soft closes", &more) == 1
                    ? (long)more
                    : 1;
            continue;
        }
        for (const char* part : {"mCheckAuth", "<IpcConn::", "<ipcConnMakeClosed>"})
            if (l.find(part) != std::string::npos) {
                r.lines++;
                break;
            }
        const size_t at = l.find("refused again: ");
        unsigned n = 0;
        if (at != std::string::npos && sscanf(l.c_str() + at, "refused again: %u tries", &n) == 1) {
            r.counts++;
            r.tries += n;
        } else if (l.find("not from its configured IPC address") != std::string::npos) {
            r.firsts++;
            r.tries++;
        }
    }
    return r;
}

} // namespace

// Peers refused by the address check, more than the entity follows, each
// trying again every 5 s in turn: the followed addresses keep their places
// while they try (a place handed on would write its peer's first line at
// every try), the others share one gate. A period brings at most a line for
// each followed address and one for the rest, and every try is in a line
// once the entity goes; so is the soft close of every refused link, which
// its peer ends while the close's timer runs (the connection service's
// line, then its counts).
TEST_F(IpcEntityTest, ManyRefusedPeersWriteBoundedLinesAndEveryTryIsCounted) {
    struct Case {
        int addresses;
        int minutes;
    } cases[] = {{17, 1}, {40, 1}, {1000, 2}};
    const size_t lineGates = IPC_PEER_REFUSED_MAX + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.addresses) + " addresses");
        load(2, 2,
             "host 2 peer-b 2 1 9 2.9.0\n"
             "linkset 2 LS_IPC_B 0x4 2 2 127.0.0.4 255.0.0.0 lo\n");
        ASSERT_EQ(init(), ipcRtn_SUCCESS);
        pump(20);
        std::vector<std::string> from;
        for (int i = 0; i < c.addresses; i++)
            from.push_back("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
        ULogCapture cap(LOG_MIN, 0xFFFFFFFF);
        const int64_t start = bktest::DrivenClock::elapsedMs();
        auto pumpTo = [&](int64_t ms) {
            const int64_t now = bktest::DrivenClock::elapsedMs() - start;
            ASSERT_LE(now, ms) << "a round took longer than its 5 s";
            pump((int)(ms - now));
        };
        std::vector<RefusalLines> minute;
        long tries = 0;
        for (int m = 0; m < c.minutes; m++) {
            for (int round = 0; round < 12; round++) {
                pumpTo(m * 60000 + round * 5000);
                // Batches of links, each closed by the entity before the next.
                for (size_t b = 0; b < from.size(); b += 50) {
                    std::vector<int> fds;
                    for (size_t i = b; i < from.size() && i < b + 50; i++) {
                        const int fd = silentConnect(from[i].c_str());
                        ASSERT_GE(fd, 0) << from[i];
                        const std::string rq = handshakeRequest(addr(2, 9, 0));
                        ASSERT_EQ(send(fd, rq.data(), rq.size(), 0), (ssize_t)rq.size());
                        fds.push_back(fd);
                    }
                    size_t closed = 0;
                    ASSERT_TRUE(pumpUntil(5000, [&] {
                        for (int& fd : fds) {
                            char rb[64];
                            if (fd < 0 || recv(fd, rb, sizeof rb, MSG_DONTWAIT) != 0)
                                continue;
                            close(fd);
                            fd = -1;
                            closed++;
                        }
                        return closed == fds.size();
                    })) << "every link closed without an answer";
                    tries += (long)fds.size();
                }
            }
            pumpTo((m + 1) * 60000);
            minute.push_back(refusalLines(cap.takeAndGoOn()));
        }
        ASSERT_EQ(ipcTerm(nullptr), ipcRtn_SUCCESS);
        const RefusalLines end = refusalLines(cap.take());

        long written = end.tries;
        long softWritten = end.softCloses;
        std::ostringstream figures;
        for (size_t m = 0; m < minute.size(); m++) {
            SCOPED_TRACE("minute " + std::to_string(m));
            EXPECT_EQ(minute[m].firsts, m == 0 ? lineGates : 0u);
            EXPECT_EQ(minute[m].counts, m == 0 ? 0u : lineGates);
            // A first refusal closes its link with four more lines.
            EXPECT_LE(minute[m].lines, 5 * lineGates);
            // The service's first line of the burst, then a count a period.
            EXPECT_LE(minute[m].softLines, 2u);
            written += minute[m].tries;
            softWritten += minute[m].softCloses;
            figures << " minute " << m << ": " << minute[m].firsts + minute[m].counts
                    << " refusal lines, " << minute[m].lines << " lines of the refusals, "
                    << minute[m].softLines << " soft-close lines, " << minute[m].all
                    << " lines in all;";
        }
        EXPECT_EQ(end.counts, lineGates) << "the entity's end writes the last counts";
        EXPECT_EQ(written, tries) << "every try is in a line";
        EXPECT_EQ(softWritten, tries) << "every refused link's soft close is in a line";
        std::cout << c.addresses << " addresses, " << tries << " tries:" << figures.str()
                  << " at the end: " << end.counts << " count lines" << std::endl;
        TearDown();
    }
}

// A followed address keeps its place for a period after its peer's last
// try; a new address meanwhile is counted with the ones not followed, and
// takes a place once one is free.
TEST_F(IpcEntityTest, AFollowedPlaceIsHandedOnOnlyAfterItsPeerStopped) {
    load(2, 2,
         "host 2 peer-b 2 1 9 2.9.0\n"
         "linkset 2 LS_IPC_B 0x4 2 2 127.0.0.4 255.0.0.0 lo\n");
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    pump(20);
    ULogCapture cap(LOG_MIN, 0xFFFFFFFF);
    for (int i = 0; i < IPC_PEER_REFUSED_MAX; i++)
        EXPECT_EQ(requestFrom(("127.2.0." + std::to_string(i + 1)).c_str(), addr(2, 9, 0)), 0);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(requestFrom("127.2.1.1", addr(2, 9, 0)), 0);
    pump(IPC_PEER_REFUSED_MSEC + 1000);
    std::string log = cap.takeAndGoOn();
    EXPECT_EQ(countOf(log, "not from its configured IPC address"), IPC_PEER_REFUSED_MAX + 1u)
        << log;
    EXPECT_EQ(countOf(log, "refused again"), 1u) << log;
    EXPECT_NE(log.find("beyond the " + std::to_string(IPC_PEER_REFUSED_MAX) +
                       " followed refused again: 1 tries in the last "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[last from address(127.2.1.1), last claim ("), std::string::npos) << log;

    for (int i = 0; i < 2; i++)
        EXPECT_EQ(requestFrom("127.2.1.2", addr(2, 9, 0)), 0);
    pump(IPC_PEER_REFUSED_MSEC + 1000);
    log = cap.take();
    EXPECT_EQ(countOf(log, "not from its configured IPC address"), 1u) << log;
    EXPECT_EQ(countOf(log, "refused again"), 1u) << log;
    EXPECT_NE(log.find("peer from address(127.2.1.2) refused again: 1 tries in the last "),
              std::string::npos)
        << "a place of a peer that stopped\n"
        << log;
}

TEST_F(IpcEntityTest, RefusedAnswerGivesAuthFailOnceAndIsRequestedAgain) {
    load(2);
    Peer& sm = peer("ipcsm", addr(1, 1, 0), kSmPort);
    sm.p->command("auth refuse");
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return sm.count("\"id\":-3,") == 1; }));
    pump(50);
    int authFail = 0, connected = 0;
    for (auto& e : gEvents) {
        authFail += e.second == IpcConnState_AUTH_FAIL;
        connected += e.second == IpcConnState_CONNECTED && e.first != g_IpcEntity->mLoopConn;
    }
    EXPECT_EQ(authFail, 1);
    EXPECT_EQ(connected, 0);
    sm.p->command("auth ok");
    ASSERT_TRUE(pumpUntil(12000, [&] { return sm.count("\"id\":-2,") == 2; }));
    ASSERT_TRUE(pumpUntil(500, [&] {
        return g_IpcEntity->mSmConn != nullptr &&
               g_IpcEntity->mSmConn->mState() == IpcConnState_CONNECTED;
    }));
}

TEST_F(IpcEntityTest, SetLogIsAnsweredAndHostStateReachesItsMonitor) {
    Peer* sm = nullptr;
    upAndRegistered(&sm);
    const xui32 lev = g_logLev, mask = g_procMask;
    g_logLev &= ~(xui32)LOG_DEB0;
    g_procMask &= ~(xui32)LOG_LIBIPCA;
    sm->p->command("setlog DEB0 LIBIPCA");
    ASSERT_TRUE(pumpUntil(500, [&] { return sm->count("\"id\":-14,") == 1; }));
    const std::string ans = sm->with("\"id\":-14,")[0];
    EXPECT_EQ(field(ans, "wire").substr(48), "00000001");
    EXPECT_TRUE(g_logLev & LOG_DEB0);
    EXPECT_TRUE(g_procMask & LOG_LIBIPCA);
    g_logLev = lev;
    g_procMask = mask;

    static int host = -1, state = -1;
    ipcSetHostStateMon(
        [](IpcEntity*, xui8 h, EnumIpcHostState s) {
            host = h;
            state = s;
        },
        nullptr);
    sm->p->command("hoststate 3 5");
    ASSERT_TRUE(pumpUntil(500, [&] { return host == 3; }));
    EXPECT_EQ(state, IpcHostState_UNAVAIL);
}

TEST_F(IpcEntityTest, KilledManagerIsConnectedAgainAndRegistrationsResent) {
    Peer* sm = nullptr;
    upAndRegistered(&sm);
    ASSERT_TRUE(pumpUntil(500, [&] { return gComplete == 1; }));
    peers.erase(peers.end() - 1); // IPCSM goes away
    ASSERT_TRUE(pumpUntil(500, [&] { return g_IpcEntity->mSmConn == nullptr; }));
    EXPECT_FALSE(g_IpcEntity->mIsAllConnOK());
    pump(1000);
    Peer& again = peer("ipcsm", addr(1, 1, 0), kSmPort);
    ASSERT_TRUE(pumpUntil(12000, [&] { return again.count("\"id\":-6,") >= 2; }));
    EXPECT_EQ(again.count("\"id\":-2,"), 1);
    ASSERT_TRUE(pumpUntil(500, [&] {
        return g_IpcEntity->mSmConn != nullptr &&
               g_IpcEntity->mSmConn->mState() == IpcConnState_CONNECTED;
    }));
}

TEST_F(IpcEntityTest, KilledRelayIsConnectedAgainAndRegisteredAgain) {
    Peer* sm = nullptr;
    upAndRegistered(&sm);
    const int before = sm->count("\"id\":-6,");
    peers.erase(peers.begin() + 1); // relay channel 1 goes away
    ASSERT_TRUE(pumpUntil(500, [&] { return sm->count("\"id\":-6,") == before + 1; }));
    EXPECT_NE(field(sm->with("\"id\":-6,").back(), "state"), "1");
    pump(1000);
    Peer& r1 = peer("relay", addr(1, 2, 1), kRdm1Port);
    ASSERT_TRUE(pumpUntil(12000, [&] { return r1.count("\"id\":-2,") == 1; }));
    ASSERT_TRUE(pumpUntil(500, [&] { return sm->count("\"id\":-6,") == before + 2; }));
    auto last = sm->with("\"id\":-6,").back();
    EXPECT_EQ(field(last, "ch"), "1");
    EXPECT_EQ(field(last, "state"), "1");
}

TEST(IpcAccess, AnswerProofIsTheFirstWordOfTheHmacOverAccessNonceAndThree) {
    // Reference values from an independent HMAC-SHA-256.
    struct Case {
        xui32 access, nonce, proof;
    } cases[] = {
        {0xc4dd8219u, 0x12345678u, 0xd4026177u},
        {0xc4dd8219u, 0u, 0x9634cacfu},
        {1u, 0xffffffffu, 0x7ac30daau},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ipcAccessAnswerProof("test-key-1", 10, c.access, c.nonce), c.proof);
}

TEST(IpcAccess, FirstWordOfTheHmacOverBothAddressesAndThePort) {
    // Reference values from an independent HMAC-SHA-256.
    EXPECT_EQ(ipcAccessValue("test-key-1", 10, 0x0F010700u, 0x0F010100u, 30009), 0xc4dd8219u);
    EXPECT_EQ(ipcAccessValue("test-key-1", 10, 0x0F010700u, 0x0F010101u, 30009), 0x7b22d5e3u);
    EXPECT_EQ(ipcAccessValue(IPC_ACCESS_KEY_DEFAULT, sizeof(IPC_ACCESS_KEY_DEFAULT) - 1,
                             0x0F010700u, 0x0F010100u, 30009),
              0xb3538dc5u);
}

TEST_F(IpcEntityTest, EmptySetLogPassesOnAndHostStateWithoutMonitorIsConsumed) {
    load(2);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    pump(20);
    static std::vector<xi32> unknown;
    static xui32 answer = 7;
    unknown.clear();
    ipcSetUnknownMsgMon(
        [](IpcEntity*, IpcConn*, IpcMsg* m, void*) {
            unknown.push_back((xi32)m->mHead.mMsgID);
            if (m->mHead.mMsgID == IPC_MSG_ID_RES_SET_LOG)
                memcpy(&answer, m->mBody, 4);
        },
        nullptr);
    IpcMsg* m = g_IpcMsg;
    m->mHead.mSrcID.value = g_IpcEntity->mMyPhID.value;
    m->mHead.mDestID.value = g_IpcEntity->mMyPhID.value;
    m->mHead.mMsgID = IPC_MSG_ID_REQ_SET_LOG;
    m->mHead.mBodyLen = 0;
    ASSERT_GE(g_IpcEntity->mSend(m, nullptr), 0);
    ASSERT_TRUE(pumpUntil(200, [&] { return unknown.size() == 1; }));
    m->mHead.mMsgID = IPC_MSG_ID_NTF_HOST_STATE_CHANGE;
    m->mHead.mBodyLen = sizeof(IpcInternalNtfHostStateChangeType);
    memset(m->mBody, 0, 8);
    ASSERT_GE(g_IpcEntity->mSend(m, nullptr), 0);
    pump(50);
    EXPECT_EQ(unknown, std::vector<xi32>{-13});
    // A set-log text without its end inside the body, or longer than the
    // logging service takes, is not applied: consumed and answered with 0
    // (the answer comes back to this entity on the loop connection).
    const std::string before = ipcInternalLastSetLogText();
    const xui32 lev = g_logLev, mask = g_procMask;
    for (xui32 len : {600u, 4u}) {
        SCOPED_TRACE(len);
        unknown.clear();
        answer = 7;
        m->mHead.mMsgID = IPC_MSG_ID_REQ_SET_LOG;
        m->mHead.mBodyLen = len;
        memset(m->mBody, ' ', len);
        memcpy(m->mBody, "DEB0", 4);
        ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
        ASSERT_GE(g_IpcEntity->mSend(m, nullptr), 0);
        pump(50);
        EXPECT_NE(cap.take().find("<ipcInternalSetLog> text without its end within 512 bytes"),
                  std::string::npos);
        EXPECT_EQ(ipcInternalLastSetLogText(), before);
        EXPECT_EQ(unknown, (std::vector<xi32>{-14}));
        EXPECT_EQ(answer, 0u);
    }
    EXPECT_EQ(g_logLev, lev);
    EXPECT_EQ(g_procMask, mask);
    g_logLev = lev;
    g_procMask = mask;
}

TEST_F(IpcEntityTest, BottleneckEntersAboveHundredAndLeavesBelow) {
    load(2);
    IpcInitOpt opt;
    ipcInitOptSetDefault(&opt);
    opt.mOutBuffSize = 4096; // small socket buffers fill quickly
    static IpcMsgHandler none[] = {{nullptr, 0, nullptr, nullptr}};
    ASSERT_EQ(ipcInit(world(), (xc8*)"SLD", 0, none, nullptr, &opt, IpcEntityChoice_App, nullptr),
              ipcRtn_SUCCESS);
    pump(20);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMyPort);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
    IpcConn* acc = nullptr;
    ASSERT_TRUE(pumpUntil(200, [&] {
        IpcConnArray* arr = g_IpcEntity->mConnArray;
        for (xui32 i = 0; i < arr->mMaxEleNum; i++)
            if (arr->mArray[i]->mIsUsed && arr->mArray[i]->mObj.mClass() == IpcConnClass_GClient)
                acc = &arr->mArray[i]->mObj;
        return acc != nullptr;
    }));
    GenPool* pool = nullptr;
    ASSERT_EQ(bkCTCPConnGetOutgoingQ(acc->uc.mTCP, &pool), bkRtn_SUCCESS);
    static xc8 buf[IPC_MSG_HEAD_LEN + 4000];
    IpcMsgHead* h = reinterpret_cast<IpcMsgHead*>(buf);
    h->mMsgID = 0x01000001u;
    h->mBodyLen = 4000;
    auto sendOne = [&](bool* entered, bool* left) {
        ULogCapture cap(LOG_CRIT, LOG_APP);
        EXPECT_TRUE(acc->mSend(buf, sizeof buf));
        const std::string log = cap.take();
        *entered = log.find("enter in bottleneck") != std::string::npos;
        *left = log.find("exit from bottleneck") != std::string::npos;
    };
    bool in = false, out = false;
    for (int guard = 0; pool->mCurPCount < 100; guard++) {
        ASSERT_LT(guard, 1000);
        sendOne(&in, &out);
        ASSERT_FALSE(in) << pool->mCurPCount;
        ASSERT_FALSE(out);
        ASSERT_EQ(bkCTCPConnGetOutgoingQ(acc->uc.mTCP, &pool), bkRtn_SUCCESS);
    }
    ASSERT_EQ(pool->mCurPCount, 100u);
    sendOne(&in, &out);
    EXPECT_EQ(pool->mCurPCount, 101u);
    EXPECT_TRUE(in);
    // Below 100 again, the next send clears the mark once.
    char sink[64];
    for (int guard = 0; pool->mCurPCount > 98 && guard < 100000; guard++) {
        recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        pump(1);
    }
    ASSERT_LE(pool->mCurPCount, 98u);
    EXPECT_TRUE(acc->mBottleNeck);
    sendOne(&in, &out);
    EXPECT_LE(pool->mCurPCount, 99u);
    EXPECT_TRUE(out);
    EXPECT_FALSE(acc->mBottleNeck);
    sendOne(&in, &out);
    EXPECT_FALSE(out);
    close(fd);
}

TEST_F(IpcEntityTest, RelayAnswerEnlargesASmallerSendQueueOnly) {
    load(2);
    Peer& r0 = peer("relay", addr(1, 2, 0), kRdm0Port, 0xA0000);
    Peer& r1 = peer("relay", addr(1, 2, 1), kRdm1Port, 0x8000);
    IpcInitOpt opt;
    ipcInitOptSetDefault(&opt);
    opt.mConnQLen = 0x10000;
    static IpcMsgHandler none[] = {{nullptr, 0, nullptr, nullptr}};
    ASSERT_EQ(ipcInit(world(), (xc8*)"SLD", 0, none, nullptr, &opt, IpcEntityChoice_App, nullptr),
              ipcRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return r0.count("\"id\":-3,") && r1.count("\"id\":-3,"); }));
    pump(20);
    auto queue = [](xui32 ch) {
        IpcConn** c = nullptr;
        GenPool* pool = nullptr;
        if (!g_IpcEntity->mRdmConnArray->mFind(ch, &c) || (*c)->uc.mTCP == nullptr ||
            bkCTCPConnGetOutgoingQ((*c)->uc.mTCP, &pool) != bkRtn_SUCCESS)
            return 0u;
        return pool->mQueueSize;
    };
    EXPECT_EQ(queue(0), 0xA0000u);
    EXPECT_EQ(queue(1), 0x10000u);
}

TEST_F(IpcEntityTest, DatabasePeersOnADirectLinkAndAnAcceptedOne) {
    load(2);
    Peer& dbrm = peer("dbrm", addr(1, 9, 0), 30100);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    std::vector<std::string> got;
    IpcMsgHandler row = {(xc8*)"DB_rsDbmOp", IPC_PEER_DB_RS_DBM_OP, rowHandler, &got};
    ASSERT_EQ(ipcRegMsgHandler(&row, nullptr), ipcRtn_SUCCESS);
    // The direct link to DBRM that the database layer asks for.
    IpcPhysicalID d = addr(1, 9, 0);
    IpcConn* c = g_IpcEntity->mRequestDirectConn(ipcAddrAs<IpcAddrID>(d), nullptr, nullptr, uTrue,
                                                 500, 0, IpcConnWith_App, bkIPvModeAll, nullptr, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(pumpUntil(2000, [&] { return c->mState() == IpcConnState_CONNECTED; }));
    EXPECT_EQ(dbrm.count("\"id\":-2,"), 1);
    EXPECT_EQ(g_IpcEntity->mFindDirectConn(ipcAddrAs<IpcAddrID>(d)), c);
    // DBHA connects as an application and sends a status change.
    IpcPeerOpt o;
    o.role = "dbha";
    o.self = addr(1, 10, 0);
    o.connectPort = kMyPort;
    o.connectDest = g_IpcEntity->mMyPhID;
    Peer& dbha = peer(o);
    ASSERT_TRUE(pumpUntil(500, [&] { return dbha.count("\"id\":-3,") == 1; }));
    // The answer turns the request's two addresses round.
    {
        const std::string rq = dbha.with("\"id\":-2,")[0];
        const std::string an = dbha.with("\"id\":-3,")[0];
        EXPECT_EQ(field(an, "src"), field(rq, "dst"));
        EXPECT_EQ(field(an, "dst"), field(rq, "src"));
    }
    dbha.p->command("dbstatus 1 4 2");
    const bool arrived = pumpUntil(500, [&] { return !got.empty(); });
    for (auto& l : dbha.lines)
        if (!arrived)
            printf("%s\n", l.c_str());
    ASSERT_TRUE(arrived);
    ASSERT_EQ(got[0].size(), 32u);
    EXPECT_EQ(got[0][0], 1);  // status changed
    EXPECT_EQ(got[0][16], 1); // database host 1
    EXPECT_EQ(got[0][20], 4); // now abnormal
}

// A channel reported again before its first registration is answered: the
// first keeps its own timer, both are resent, and each answer ends only the
// registration whose id it echoes.
TEST_F(IpcEntityTest, NewRegistrationKeepsThePendingOne) {
    load(2);
    Peer& r0 = peer("relay", addr(1, 2, 0), kRdm0Port);
    peer("relay", addr(1, 2, 1), kRdm1Port);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return r0.count("\"id\":-2,") == 1; }));
    pump(50);
    Peer& sm = peer("ipcsm", addr(1, 1, 0), kSmPort);
    sm.p->command("withhold on");
    ASSERT_TRUE(pumpUntil(11000, [&] { return sm.count("\"id\":-6,") == 2; }));
    const std::string old1 = field(sm.with("\"id\":-6,")[1], "tmr");
    peers.erase(peers.begin() + 1); // relay channel 1 closes: a new -6 for it
    ASSERT_TRUE(pumpUntil(500, [&] { return sm.count("\"id\":-6,") == 3; }));
    const std::string new1 = field(sm.with("\"id\":-6,")[2], "tmr");
    EXPECT_NE(new1, old1);
    auto sentWith = [&](const std::string& tmr) {
        int n = 0;
        for (auto& l : sm.with("\"id\":-6,"))
            n += field(l, "tmr") == tmr;
        return n;
    };
    // Both are sent again, each by its own timer.
    pump(IPC_INTERNAL_RETRY_MSEC + 300);
    EXPECT_EQ(sentWith(old1), 2);
    EXPECT_EQ(sentWith(new1), 2);
    // The answer to the first ends it alone.
    sm.p->command("answer7 1 " + old1 + " 1");
    pump(100);
    EXPECT_TRUE(g_IpcEntity->mRegRdmInfoOK[1]);
    pump(IPC_INTERNAL_RETRY_MSEC);
    EXPECT_EQ(sentWith(old1), 2);
    EXPECT_EQ(sentWith(new1), 3);
}

IpcMsgHead gLastHead;
void headHandler(IpcEntity*, IpcConn*, IpcMsg* m, void*) {
    gLastHead = m->mHead;
}

TEST_F(IpcEntityTest, RelayMessageCarriesItsChannelAndStatisticsTick) {
    Peer* sm = nullptr;
    upAndRegistered(&sm);
    IpcMsgHandler row = {(xc8*)"DB_rsDbmOp", IPC_PEER_DB_RS_DBM_OP, headHandler, nullptr};
    ASSERT_EQ(ipcRegMsgHandler(&row, nullptr), ipcRtn_SUCCESS);
    gLastHead.mMsgID = 0;
    peers[1]->p->command("dbstatus 0 2 4"); // relay channel 1
    ASSERT_TRUE(pumpUntil(500, [&] { return gLastHead.mMsgID == IPC_PEER_DB_RS_DBM_OP; }));
    EXPECT_EQ(gLastHead.mSrcID.u.mRdmID, 1u);
    gLastHead.mMsgID = 0;
    sm->p->command("dbstatus 0 2 4"); // the manager's messages keep their field
    ASSERT_TRUE(pumpUntil(500, [&] { return gLastHead.mMsgID == IPC_PEER_DB_RS_DBM_OP; }));
    EXPECT_EQ(gLastHead.mSrcID.u.mRdmID, (xui32)IPC_RDM_NOT_SPECIFIED);

    ULogCapture cap(LOG_INFO, LOG_LIBIPCA);
    pump(60100);
    const std::string log = cap.take();
    EXPECT_NE(log.find("mStaticsReportCb: mSmConn"), std::string::npos);
    EXPECT_NE(log.find("mStaticsReportCb: mRdmConnArray"), std::string::npos);
    EXPECT_NE(log.find("report: "), std::string::npos);
}

TEST_F(IpcEntityTest, HostStateRegistrationOnlyWithItsMonitor) {
    for (bool monitor : {false, true}) {
        SCOPED_TRACE(monitor);
        load(2);
        Peer& sm = peer("ipcsm", addr(1, 1, 0), kSmPort);
        ASSERT_EQ(init(), ipcRtn_SUCCESS);
        if (monitor)
            ipcSetHostStateMon([](IpcEntity*, xui8, EnumIpcHostState) {}, nullptr);
        ASSERT_TRUE(pumpUntil(2000, [&] { return sm.count("\"id\":-2,") == 1; }));
        pump(100);
        EXPECT_EQ(sm.count("\"dir\":\"in\",\"id\":-15,"), monitor ? 1 : 0);
        TearDown();
    }
}

} // namespace

namespace {

// Whether the entity has closed its end (end of file or reset).
bool closedByPeer(int fd) {
    char b[64];
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

} // namespace

TEST_F(IpcEntityTest, SilentAcceptedLinksAreBoundedAndEndAfterFiveSeconds) {
    load(2);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    pump(20);
    ULogCapture cap(LOG_WARN, LOG_LIBIPCA);
    // 64 wait; each one more closes the one that has waited longest.
    std::vector<int> fds;
    for (int i = 0; i < IPC_AUTH_PENDING_MAX + 6; i++) {
        fds.push_back(silentConnect());
        ASSERT_GE(fds.back(), 0);
        pump(2);
    }
    pump(20);
    EXPECT_EQ(g_IpcEntity->mAuthPendingNum(), (xui32)IPC_AUTH_PENDING_MAX);
    for (int i = 0; i < (int)fds.size(); i++)
        EXPECT_EQ(closedByPeer(fds[i]), i < 6) << "connection " << i;
    std::string log = cap.takeAndGoOn();
    size_t n = 0;
    for (size_t at = log.find("too many waiting for their handshake"); at != std::string::npos;
         at = log.find("too many waiting for their handshake", at + 1))
        n++;
    EXPECT_EQ(n, 6u) << log;
    // One that completes its handshake in time stays and leaves the list.
    int good = silentConnect();
    ASSERT_GE(good, 0);
    pump(20);
    const std::string rq = handshakeRequest(addr(1, 9, 0));
    ASSERT_EQ(send(good, rq.data(), rq.size(), 0), (ssize_t)rq.size());
    pump(50);
    char ans[36];
    EXPECT_EQ(recv(good, ans, sizeof ans, MSG_DONTWAIT), 36) << "answered";
    EXPECT_EQ(g_IpcEntity->mAuthPendingNum(), (xui32)IPC_AUTH_PENDING_MAX - 1);
    // The silent ones are closed 5 s after they came, with a line each.
    pump(IPC_AUTH_WAIT_MSEC + 200);
    EXPECT_EQ(g_IpcEntity->mAuthPendingNum(), 0u);
    for (int i = 6; i < (int)fds.size(); i++)
        EXPECT_TRUE(closedByPeer(fds[i])) << "connection " << i;
    EXPECT_FALSE(closedByPeer(good));
    log = cap.take();
    EXPECT_NE(log.find("no handshake in time"), std::string::npos) << log;
    for (int fd : fds)
        close(fd);
    close(good);
    pump(50);
}

TEST_F(IpcEntityTest, AnswerWithoutTheProofIsRefusedOnlyWithTheCheckOn) {
    struct Case {
        const char* what;
        bool checkOn;
        const char* authMode;
        bool accepted;
    } cases[] = {
        {"check off, proof", false, "ok", true},
        {"check off, no proof", false, "noproof", true},
        {"check on, proof", true, "ok", true},
        {"check on, no proof", true, "noproof", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(2, 2, c.checkOn ? "param IPC_ANSWER_PROOF 1\n" : "");
        Peer& sm = peer("ipcsm", addr(1, 1, 0), kSmPort);
        sm.p->command(std::string("auth ") + c.authMode);
        gEvents.clear();
        ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
        ASSERT_EQ(init(), ipcRtn_SUCCESS);
        ASSERT_TRUE(pumpUntil(2000, [&] { return sm.count("\"id\":-3,") == 1; }));
        pump(50);
        const bool up = g_IpcEntity->mSmConn != nullptr &&
                        g_IpcEntity->mSmConn->mState() == IpcConnState_CONNECTED;
        EXPECT_EQ(up, c.accepted);
        int authFail = 0;
        for (auto& e : gEvents)
            authFail += e.second == IpcConnState_AUTH_FAIL;
        EXPECT_EQ(authFail, c.accepted ? 0 : 1);
        const std::string log = cap.take();
        EXPECT_EQ(log.find("answer without the proof of the access key, refused") !=
                      std::string::npos,
                  !c.accepted)
            << log;
        if (!c.accepted) {
            // Nothing the refused peer sends is applied, and the link is asked
            // for again as after any refusal.
            EXPECT_EQ(sm.count("\"id\":-6,"), 0);
            sm.p->command("auth ok");
            ASSERT_TRUE(pumpUntil(6000, [&] { return sm.count("\"id\":-2,") == 2; }));
            ASSERT_TRUE(pumpUntil(500, [&] {
                return g_IpcEntity->mSmConn != nullptr &&
                       g_IpcEntity->mSmConn->mState() == IpcConnState_CONNECTED;
            }));
        }
        ipcTerm(nullptr);
        peers.clear();
        pump(50);
        unloadCfg();
    }
}

// A listener on another peer's port may pass this entity's own request on
// to this entity (or to another one of this project): the answer then must
// not carry a proof that the listener could hand back as its own.
TEST_F(IpcEntityTest, AnswerProvesOnlyARequestAddressedToThisEntity) {
    load(2);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    pump(20);
    IpcPhysicalID me = g_IpcEntity->mMyPhID;
    struct Case {
        const char* what;
        IpcPhysicalID src, dest;
        bool proof;
    } cases[] = {
        {"addressed to this entity", addr(1, 9, 0), me, true},
        {"its own request to the manager, passed back", me, addr(1, 1, 0), false},
        {"a request to another instance of the block", addr(1, 9, 0), addr(1, 7, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = silentConnect();
        ASSERT_GE(fd, 0);
        pump(20);
        xc8 buf[40] = {0};
        IpcMsgHead* h = reinterpret_cast<IpcMsgHead*>(buf);
        h->mMsgID = IPC_MSG_ID_REQ_AUTH;
        h->mSrcID.value = c.src.value;
        IpcPhysicalID dest = c.dest;
        dest.u.mRdmID = IPC_RDM_NOT_SPECIFIED;
        h->mDestID.value = dest.value;
        h->mBodyLen = 16;
        IpcInternalReqAuthType* r = reinterpret_cast<IpcInternalReqAuthType*>(buf + 24);
        r->mPort = kMyPort;
        r->mAccessID = ipcAccessValue("test-key-1", 10, h->mSrcID.value, h->mDestID.value, kMyPort);
        r->mPhID.value = 0x5EED1234u;
        const xui32 want = ipcAccessAnswerProof("test-key-1", 10, r->mAccessID, 0x5EED1234u);
        ipcConnHtoN(buf, 40);
        ASSERT_EQ(send(fd, buf, 40, 0), 40);
        pump(50);
        xc8 ans[36];
        ASSERT_EQ(recv(fd, ans, sizeof ans, MSG_DONTWAIT), 36);
        ipcConnNtoH(ans, 36);
        IpcInternalResAuthType res;
        memcpy(&res, ans + 24, sizeof res);
        EXPECT_EQ(res.mIsOK, uTrue);
        EXPECT_EQ(res.mDummy, c.proof ? want : 0u);
        close(fd);
        pump(50);
    }
}

TEST_F(IpcEntityTest, DefaultAccessKeyIsNamedOnceAtStart) {
    for (bool withKey : {true, false}) {
        SCOPED_TRACE(withKey ? "key set" : "no key");
        std::string text = fixture(2, 2);
        if (!withKey)
            text.replace(text.find("param IPC_ACCESS_KEY test-key-1\n"), 32, "");
        loadCfg(text);
        ULogCapture cap(LOG_CRIT, LOG_APP);
        ASSERT_EQ(init(), ipcRtn_SUCCESS);
        const std::string log = cap.take();
        EXPECT_EQ(log.find("IPC_ACCESS_KEY is not set: the public default access key is in use") !=
                      std::string::npos,
                  !withKey)
            << log;
        // The entity's own values go under the application bit.
        EXPECT_NE(log.find("<IpcEntity::IpcEntity> my host(1,"), std::string::npos) << log;
        EXPECT_NE(log.find("<ipcEntityReadMaxRDMNum> mRdmConnMaxNum: 2"), std::string::npos);
        ipcTerm(nullptr);
        pump(20);
        unloadCfg();
    }
}

// The database layer's monitor asks for DBRM again on every ABORT, while the
// library keeps the aborted record for its own retry: one link either way.
TEST_F(IpcEntityTest, PeerResettingItsLinkThreeTimesKeepsOneLink) {
    load(2);
    Peer& dbrm = peer("dbrm", addr(1, 9, 0), 30100);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    static IpcConn* link = nullptr;
    static int connected = 0, aborts = 0;
    link = nullptr;
    connected = aborts = 0;
    ipcSetEventMon(
        [](IpcEntity* e, IpcConn* c, EnumIpcConnState s) {
            if (c == nullptr || c != link)
                return;
            if (s == IpcConnState_CONNECTED)
                connected++;
            if (s == IpcConnState_ABORT) {
                aborts++;
                IpcConn* again = nullptr;
                ASSERT_EQ(ipcReqConnection(ipcAddrAs<IpcAddrID>(addr(1, 9, 0)), nullptr, &again,
                                           nullptr, e),
                          ipcRtn_SUCCESS);
                EXPECT_EQ(again, link) << "the kept record is taken over";
            }
        },
        nullptr);
    ASSERT_EQ(
        ipcReqConnection(ipcAddrAs<IpcAddrID>(addr(1, 9, 0)), nullptr, &link, nullptr, nullptr),
        ipcRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return connected == 1; }));
    EXPECT_EQ(dbrm.p->linkCount(), 1);
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        dbrm.p->command("reset");
        ASSERT_TRUE(pumpUntil(2000, [&] { return connected == round + 1; }));
        // Past the library's own 5 s retry: still the one link.
        pump(IPC_CONN_RETRY_MSEC + 500);
        EXPECT_EQ(connected, round + 1);
        EXPECT_EQ(dbrm.p->linkCount(), 1);
        EXPECT_EQ(dbrm.count("\"id\":-2,"), round + 1);
        EXPECT_EQ(link->mState(), IpcConnState_CONNECTED);
    }
    // A request while the link is up keeps it.
    IpcConn* same = nullptr;
    ASSERT_EQ(
        ipcReqConnection(ipcAddrAs<IpcAddrID>(addr(1, 9, 0)), nullptr, &same, nullptr, nullptr),
        ipcRtn_SUCCESS);
    EXPECT_EQ(same, link);
    pump(50);
    EXPECT_EQ(dbrm.p->linkCount(), 1);
    // DBRM resets and is gone: asked for at once, then the connection
    // service tries again every 5 s, without further events; the link is
    // back, once, when DBRM listens again.
    dbrm.p->command("reset");
    peers.clear();
    pump(2 * IPC_CONN_RETRY_MSEC + 500);
    EXPECT_EQ(aborts, 4);
    EXPECT_EQ(connected, 4);
    Peer& back = peer("dbrm", addr(1, 9, 0), 30100);
    ASSERT_TRUE(pumpUntil(IPC_CONN_RETRY_MSEC + 1000, [&] { return connected == 5; }));
    pump(IPC_CONN_RETRY_MSEC + 500);
    EXPECT_EQ(back.p->linkCount(), 1);
    EXPECT_EQ(back.count("\"id\":-2,"), 1);
}

TEST_F(IpcEntityTest, RegistrationAnswerCancelsOnlyAPendingRegistrationTimer) {
    load(2);
    Peer& r0 = peer("relay", addr(1, 2, 0), kRdm0Port);
    Peer& r1 = peer("relay", addr(1, 2, 1), kRdm1Port);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return r0.count("\"id\":-2,") && r1.count("\"id\":-2,"); }));
    pump(50);
    Peer& sm = peer("ipcsm", addr(1, 1, 0), kSmPort);
    sm.p->command("withhold on");
    ASSERT_TRUE(pumpUntil(11000, [&] { return sm.count("\"id\":-6,") >= 2; }));
    const xui32 t0 = g_IpcEntity->mRdmRegTmrID[0][0];
    ASSERT_NE(t0, 0u);
    EXPECT_EQ(g_IpcEntity->mRdmRegTmrID[0][1], 0u) << "one registration of channel 0";
    auto regsOf = [&](const char* ch) {
        int n = 0;
        for (auto& l : sm.with("\"id\":-6,"))
            n += field(l, "ch") == ch;
        return n;
    };
    // An id that names no registration timer (here the statistics timer)
    // cancels nothing.
    const xui32 stat = g_IpcEntity->mStatReportTmrID;
    ASSERT_NE(stat, 0u);
    {
        ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
        sm.p->command("answer7 0 " + std::to_string(stat) + " 1");
        pump(50);
        EXPECT_NE(cap.take().find("<ipcInternalHandleIpcInternalResRdmChn> skPTmCancel(" +
                                  std::to_string(stat) + ") Fail"),
                  std::string::npos);
    }
    EXPECT_EQ(g_IpcEntity->mRdmRegTmrID[0][0], t0);
    EXPECT_FALSE(g_IpcEntity->mRegRdmInfoOK[0]);
    // Answers naming a timer of channel 0 but another channel, beyond the
    // relay count or another relay's: each answers channel 0, the channel
    // its timer was registered for, and channel 1 stays unanswered. The
    // first mismatch writes its line, the second is counted.
    IpcConn* relay0 = g_IpcEntity->mRdmConnArray->mArray[0]->mObj;
    ASSERT_TRUE(ipcInternalSendIpcInternalReqRdmChn(g_IpcEntity, relay0));
    const xui32 t0b = g_IpcEntity->mRdmRegTmrID[0][1];
    ASSERT_NE(t0b, 0u);
    {
        ULogCapture cap(LOG_MIN | LOG_INFO, LOG_LIBIPCA);
        for (const std::string& a : {"5 " + std::to_string(t0), "1 " + std::to_string(t0b)})
            sm.p->command("answer7 " + a + " 1");
        pump(50);
        const std::string log = cap.take();
        EXPECT_NE(log.find("<ipcInternalHandleIpcInternalResRdmChn> rmd_ch(5) is not the channel "
                           "of tmr(" +
                           std::to_string(t0) + "): taken as the answer of rch(0)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(countOf(log, "is not the channel of"), 1u) << log;
        EXPECT_EQ(countOf(log, "Register RDM channel(0) OK"), 2u) << log;
        EXPECT_EQ(log.find("Invalid rdm ch_id"), std::string::npos) << log;
        EXPECT_EQ(log.find("skPTmCancel"), std::string::npos) << log;
    }
    EXPECT_EQ(g_IpcEntity->mRdmRegTmrID[0][0], 0u);
    EXPECT_TRUE(g_IpcEntity->mRegRdmInfoOK[0]);
    EXPECT_FALSE(g_IpcEntity->mRegRdmInfoOK[1]) << "channel 1 was never answered";
    EXPECT_NE(g_IpcEntity->mRdmRegTmrID[1][0], 0u);
    const int ch0 = regsOf("0"), ch1 = regsOf("1");
    pump(IPC_INTERNAL_RETRY_MSEC + 300);
    EXPECT_EQ(regsOf("0"), ch0) << "channel 0 is not sent again";
    EXPECT_EQ(regsOf("1"), ch1 + 1) << "channel 1 still is";
    // The statistics timer still runs: cancelling it now succeeds.
    EXPECT_EQ(bkTTmCancel(stat), bkRtn_SUCCESS);
    g_IpcEntity->mStatReportTmrID = 0;
}

namespace {
// The registrations still waiting for an answer, every channel.
int pendingRegistrations() {
    int n = 0;
    for (auto& ch : g_IpcEntity->mRdmRegTmrID)
        for (xui32 id : ch)
            n += id != 0;
    return n;
}
} // namespace

// Against a manager that answers every registration with its timer id, as
// IPCSM does: whichever links come up first, and when a relay link drops
// and comes back, every registration's timer ends with its answer (none
// is sent again), the entity completes, and the start writes no failure
// line. Relays first is the start race: their handshakes complete while
// the IPCSM link is not up, and its own handshake then registers them.
TEST_F(IpcEntityTest, EveryRegistrationTimerEndsWithItsAnswer) {
    struct Case {
        const char* name;
        bool relaysFirst;
    } cases[] = {{"relays first", true}, {"IPCSM first", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(2);
        ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
        Peer* sm = nullptr;
        Peer* r0 = nullptr;
        Peer* r1 = nullptr;
        auto relays = [&] {
            r0 = &peer("relay", addr(1, 2, 0), kRdm0Port, 0xA0000);
            r1 = &peer("relay", addr(1, 2, 1), kRdm1Port);
        };
        if (c.relaysFirst)
            relays();
        else
            sm = &peer("ipcsm", addr(1, 1, 0), kSmPort);
        ASSERT_EQ(init(), ipcRtn_SUCCESS);
        if (c.relaysFirst) {
            ASSERT_TRUE(pumpUntil(2000, [&] {
                return r0->count("\"id\":-3,") && r1->count("\"id\":-3,") &&
                       g_IpcEntity->mRdmConnOkNum == 2;
            }));
            sm = &peer("ipcsm", addr(1, 1, 0), kSmPort);
        } else {
            ASSERT_TRUE(pumpUntil(2000, [&] { return sm->count("\"id\":-7,") == 2; }));
            relays();
        }
        ASSERT_TRUE(pumpUntil(2 * IPC_CONN_RETRY_MSEC, [&] { return gComplete == 1; }));
        // A relay link drops and comes back: its close and its return are
        // registered and answered too.
        const int before = sm->count("\"id\":-6,");
        r0->p->command("reset");
        ASSERT_TRUE(pumpUntil(3 * IPC_CONN_RETRY_MSEC,
                              [&] { return sm->count("\"id\":-6,") >= before + 2; }));
        ASSERT_TRUE(pumpUntil(500, [&] { return pendingRegistrations() == 0; }));
        // A channel reported twice before the first answer is back: two
        // timers, each ended by its own answer.
        IpcConn* relay1 = g_IpcEntity->mRdmConnArray->mArray[1]->mObj;
        ASSERT_NE(relay1, nullptr);
        ASSERT_TRUE(ipcInternalSendIpcInternalReqRdmChn(g_IpcEntity, relay1));
        ASSERT_TRUE(ipcInternalSendIpcInternalReqRdmChn(g_IpcEntity, relay1));
        EXPECT_EQ(pendingRegistrations(), 2);
        ASSERT_TRUE(pumpUntil(500, [&] { return pendingRegistrations() == 0; }));
        const int sent = sm->count("\"id\":-6,");
        EXPECT_EQ(sm->count("\"id\":-7,"), sent);
        EXPECT_EQ(sm->count("\"ok\":0"), 0);
        pump(2 * IPC_INTERNAL_RETRY_MSEC + 300);
        EXPECT_EQ(sm->count("\"id\":-6,"), sent) << "nothing is sent again";
        EXPECT_EQ(pendingRegistrations(), 0);
        EXPECT_TRUE(g_IpcEntity->mIsComplete);
        const std::string log = cap.take();
        EXPECT_EQ(log.find("Fail"), std::string::npos) << log;
        TearDown();
        gComplete = 0;
    }
}

// A manager that stays linked and never answers: every registration of a
// channel keeps its own timer up to the bound, then the oldest is given up
// with one line, and the first answer after that ends the one it names.
TEST_F(IpcEntityTest, UnansweredRegistrationsOfAChannelAreBounded) {
    Peer* sm = nullptr;
    upAndRegistered(&sm);
    ASSERT_TRUE(pumpUntil(500, [&] { return pendingRegistrations() == 0; }));
    sm->p->command("withhold on");
    IpcConn* relay0 = g_IpcEntity->mRdmConnArray->mArray[0]->mObj;
    ASSERT_NE(relay0, nullptr);
    ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
    for (int i = 0; i < IPC_RDM_REG_PENDING_MAX + 2; i++)
        ASSERT_TRUE(ipcInternalSendIpcInternalReqRdmChn(g_IpcEntity, relay0));
    pump(20);
    std::string log = cap.takeAndGoOn();
    const std::string given =
        "<ipcInternalSendIpcInternalReqRdmChn> rch(0): " + std::to_string(IPC_RDM_REG_PENDING_MAX) +
        " registrations unanswered, the oldest";
    EXPECT_EQ(countOf(log, given), 1u) << log;
    int held = 0;
    for (xui32 id : g_IpcEntity->mRdmRegTmrID[0])
        held += id != 0;
    EXPECT_EQ(held, IPC_RDM_REG_PENDING_MAX);
    // Each held registration is resent by its own timer, the given-up ones
    // are not.
    const int sent = sm->count("\"id\":-6,");
    pump(IPC_INTERNAL_RETRY_MSEC + 300);
    EXPECT_EQ(sm->count("\"id\":-6,"), sent + IPC_RDM_REG_PENDING_MAX);
    const xui32 newest = g_IpcEntity->mRdmRegTmrID[0][IPC_RDM_REG_PENDING_MAX - 1];
    sm->p->command("answer7 0 " + std::to_string(newest) + " 1");
    pump(20);
    held = 0;
    for (xui32 id : g_IpcEntity->mRdmRegTmrID[0])
        held += id != 0;
    EXPECT_EQ(held, IPC_RDM_REG_PENDING_MAX - 1);
    log = cap.take();
    EXPECT_EQ(log.find("skPTmCancel"), std::string::npos) << log;
}

// A relay link closes while IPCSM withholds its answer, then the IPCSM link
// drops, the relay link comes back and a new IPCSM link registers it as
// connected. The close's registration still has its timer: its resend must
// not tell the new IPCSM that the link is down again.
TEST_F(IpcEntityTest, ResentRegistrationReportsTheLinkAsItIsNow) {
    Peer* sm = nullptr;
    upAndRegistered(&sm);
    ASSERT_TRUE(pumpUntil(500, [&] { return pendingRegistrations() == 0; }));
    Peer* r0 = peers[0].get();
    sm->p->command("withhold on");
    const int hs = r0->count("\"id\":-2,");
    r0->p->command("reset");
    ASSERT_TRUE(pumpUntil(500, [&] { return pendingRegistrations() == 1; }));
    const xui32 closeTmr = g_IpcEntity->mRdmRegTmrID[0][0];
    // IPCSM goes, its link with it, while that registration is unanswered.
    peers.erase(peers.begin() + 2);
    pump(50);
    ASSERT_TRUE(pumpUntil(3 * IPC_CONN_RETRY_MSEC, [&] {
        return r0->count("\"id\":-2,") > hs &&
               g_IpcEntity->mRdmConnArray->mArray[0]->mObj->mState() == IpcConnState_CONNECTED;
    }));
    Peer& sm2 = peer("ipcsm", addr(1, 1, 0), kSmPort);
    ASSERT_TRUE(pumpUntil(3 * IPC_CONN_RETRY_MSEC, [&] { return sm2.count("\"id\":-6,") >= 2; }));
    // The close's timer resends, is answered and ends.
    ASSERT_TRUE(pumpUntil(2 * IPC_INTERNAL_RETRY_MSEC, [&] {
        for (auto& l : sm2.with("\"id\":-6,"))
            if (field(l, "tmr") == std::to_string(closeTmr))
                return pendingRegistrations() == 0;
        return false;
    }));
    std::vector<std::string> states;
    for (auto& l : sm2.with("\"id\":-6,"))
        if (field(l, "ch") == "0")
            states.push_back(field(l, "state"));
    ASSERT_GE(states.size(), 2u) << "the handshake's registration and the resent one";
    for (const std::string& st : states)
        EXPECT_EQ(st, "1") << "every registration the new IPCSM gets says connected";
}

// Only IPCSM answers a registration: the same answer from a relay link is
// dropped with one line (the next ones counted) and the registration stays
// pending, resent until IPCSM's own answer ends it.
TEST_F(IpcEntityTest, AnswerFromARelayLinkIsDropped) {
    Peer* sm = nullptr;
    upAndRegistered(&sm);
    ASSERT_TRUE(pumpUntil(500, [&] { return pendingRegistrations() == 0; }));
    sm->p->command("withhold on");
    IpcConn* relay0 = g_IpcEntity->mRdmConnArray->mArray[0]->mObj;
    g_IpcEntity->mRegRdmInfoOK[0] = uFalse;
    ASSERT_TRUE(ipcInternalSendIpcInternalReqRdmChn(g_IpcEntity, relay0));
    const xui32 t = g_IpcEntity->mRdmRegTmrID[0][0];
    ASSERT_NE(t, 0u);
    ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
    Peer* r1 = peers[1].get();
    for (const char* ok : {"1", "0", "1"})
        r1->p->command("answer7 0 " + std::to_string(t) + " " + ok);
    pump(50);
    std::string log = cap.takeAndGoOn();
    EXPECT_EQ(countOf(log, "answer not on the IPCSM link dropped"), 1u) << log;
    EXPECT_EQ(log.find("Register RDM channel"), std::string::npos) << log;
    EXPECT_EQ(g_IpcEntity->mRdmRegTmrID[0][0], t);
    EXPECT_FALSE(g_IpcEntity->mRegRdmInfoOK[0]);
    const int sent = sm->count("\"id\":-6,");
    pump(IPC_INTERNAL_RETRY_MSEC + 300);
    EXPECT_EQ(sm->count("\"id\":-6,"), sent + 1) << "still resent";
    bktest::DrivenClock::step(IPC_REG_ANSWER_GATE_MSEC);
    pump(100);
    log = cap.takeAndGoOn();
    EXPECT_EQ(countOf(log, "answers not on the IPCSM link dropped again: 2 in the last"), 1u)
        << log;
    sm->p->command("answer7 0 " + std::to_string(t) + " 1");
    pump(50);
    EXPECT_EQ(pendingRegistrations(), 0);
    EXPECT_TRUE(g_IpcEntity->mRegRdmInfoOK[0]);
}

// Answers naming no pending registration, however many, write the failure
// line once and are counted after it.
TEST_F(IpcEntityTest, AnswersNamingNoRegistrationAreCounted) {
    Peer* sm = nullptr;
    upAndRegistered(&sm);
    ASSERT_TRUE(pumpUntil(500, [&] { return pendingRegistrations() == 0; }));
    ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
    for (xui32 id : {0u, 7u, 123456u, 7u, 99u})
        sm->p->command("answer7 0 " + std::to_string(id) + " 1");
    pump(50);
    std::string log = cap.takeAndGoOn();
    EXPECT_EQ(countOf(log, "skPTmCancel("), 1u) << log;
    EXPECT_NE(log.find("<ipcInternalHandleIpcInternalResRdmChn> skPTmCancel(0) Fail"),
              std::string::npos)
        << log;
    bktest::DrivenClock::step(IPC_REG_ANSWER_GATE_MSEC);
    pump(100);
    log = cap.take();
    EXPECT_NE(log.find("<ipcInternalHandleIpcInternalResRdmChn> skPTmCancel Fail again: 4 answers "
                       "naming no pending registration in the last"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[last tmr(99)]"), std::string::npos) << log;
}

TEST(IpcUtil, ConnFdOfATcpLinkOnlyWithItsLines) {
    IpcConn loop;
    loop.mPrimitive.u.mChoice = IpcConnChoice_Loop;
    IpcConn tcpWithout;
    tcpWithout.mPrimitive.u.mChoice = IpcConnChoice_TCP;
    ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
    EXPECT_EQ(ipcUtilGetConnFd(&loop), -1);
    EXPECT_EQ(ipcUtilGetConnFd(&tcpWithout), -1);
    const std::string log = cap.take();
    EXPECT_NE(log.find("Invalid choice(" + std::to_string(IpcConnChoice_Loop) +
                       ") for ipcUtilGetConnFd()"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ipcUtilGetConnFd : get connInfo fail"), std::string::npos) << log;
}

TEST_F(IpcEntityTest, ConnFdIsTheSocketOfAnAcceptedLink) {
    load(2);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    pump(20);
    int fd = silentConnect();
    ASSERT_GE(fd, 0);
    pump(20);
    ASSERT_EQ(g_IpcEntity->mAuthPendingNum(), 1u);
    IpcConn* c = g_IpcEntity->mAuthPending[0].mConn;
    ASSERT_NE(c, nullptr);
    const xi32 own = ipcUtilGetConnFd(c);
    ASSERT_GE(own, 0);
    // The descriptor's peer is the test's socket.
    sockaddr_in mine{}, theirs{};
    socklen_t a = sizeof mine, b = sizeof theirs;
    ASSERT_EQ(getsockname(fd, (sockaddr*)&mine, &a), 0);
    ASSERT_EQ(getpeername(own, (sockaddr*)&theirs, &b), 0);
    EXPECT_EQ(mine.sin_port, theirs.sin_port);
    close(fd);
    pump(50);
}

TEST_F(IpcEntityTest, BodiesAtAndPastTheLinkLimitBothWays) {
    load(2);
    Peer& dbrm = peer("dbrm", addr(1, 9, 0), 30100);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    std::vector<std::string> got;
    IpcMsgHandler row = {(xc8*)"DB_rsDbmOp", IPC_PEER_DB_RS_DBM_OP, rowHandler, &got};
    ASSERT_EQ(ipcRegMsgHandler(&row, nullptr), ipcRtn_SUCCESS);
    static int aborts = 0;
    aborts = 0;
    ipcSetEventMon(
        [](IpcEntity*, IpcConn*, EnumIpcConnState s) { aborts += s == IpcConnState_ABORT; },
        nullptr);
    IpcConn* c = nullptr;
    ASSERT_EQ(ipcReqConnection(ipcAddrAs<IpcAddrID>(addr(1, 9, 0)), nullptr, &c, nullptr, nullptr),
              ipcRtn_SUCCESS);
    ASSERT_TRUE(pumpUntil(2000, [&] { return c->mState() == IpcConnState_CONNECTED; }));
    // Out: the largest body goes whole; one byte more is refused before it
    // is queued, with a line, and the link stays.
    struct Out {
        xui32 body;
        bool sent;
    } outs[] = {{IPC_MSG_SEND_BODY_MAX, true}, {IPC_MSG_SEND_BODY_MAX + 1, false}, {65000, false}};
    for (const Out& o : outs) {
        SCOPED_TRACE(o.body);
        const int before = dbrm.count("\"dir\":\"in\"");
        memset(g_IpcMsg->mBody, 'b', o.body);
        ULogCapture cap(LOG_MIN | LOG_CRIT, LOG_LIBIPCA | LOG_APP);
        const IpcRtn r =
            ipcDirectSend(0x01000BD6u, (unsigned short)o.body, c, g_IpcMsg, 0, nullptr);
        EXPECT_EQ(r == ipcRtn_SUCCESS, o.sent);
        const std::string log = cap.take();
        EXPECT_EQ(log.find("over the link's limit") != std::string::npos, !o.sent) << log;
        EXPECT_EQ(log.find("sendLen("), std::string::npos) << "refused before the service";
        pump(50);
        EXPECT_EQ(dbrm.count("\"dir\":\"in\""), before + (o.sent ? 1 : 0));
        if (o.sent) {
            EXPECT_EQ(field(dbrm.lines.back(), "len"), std::to_string(o.body));
        }
        EXPECT_EQ(c->mState(), IpcConnState_CONNECTED);
    }
    // In: a body of 65000 bytes arrives; one of 65001 aborts the link.
    for (xui32 body : {65000u, 65001u}) {
        SCOPED_TRACE(body);
        got.clear();
        dbrm.p->command("send 0x02000BC6 " + std::string(body * 2, 'a'));
        pump(100);
        if (body == 65000u) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].size(), 65000u);
            EXPECT_EQ(aborts, 0);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(aborts, 1);
        }
    }
}

TEST_F(IpcEntityTest, ServerRecordsAreNamedByTheirMembers) {
    load(2);
    ULogCapture cap(LOG_DEB3, LOG_LIBIPCA);
    ASSERT_EQ(init(), ipcRtn_SUCCESS);
    IpcConn* etc = nullptr;
    ASSERT_EQ(ipcInitServer(bkIPvModeV4, (xc8*)"127.0.0.1", &etc, 30120, nullptr), ipcRtn_SUCCESS);
    const std::string log = cap.take();
    for (const char* line : {"<IpcEntity::mInitLocalSvConn> mLocalSvConn = new IpcConn() (0x",
                             "<IpcEntity::mInitRemoteSvConn> mRemoteSvConn = new IpcConn() (0x",
                             "<IpcEntity::mInitializeSvConn> mEtcSvConn = new IpcConn() ("})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}
