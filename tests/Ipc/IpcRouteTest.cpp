// Routing of outgoing messages and direct connections: an application
// entity with three relay channels (stand-in peers) over a segment that the
// test formats and populates; the relay-channel and host rotations, the
// head rewriting, the destination counts, loop-back before the segment is
// open, and a direct link to DBRM with ipcDirectSend.
#include "IpcRoute.h"
#include "BkTestWorld.h"
#include "CfgSHMMng.h"
#include "CfgSegFixture.h"
#include "IpcApp.h"
#include "IpcEntity.h"
#include "IpcInternal.h"
#include "IpcMsg.h"
#include "IpcPeer.h"
#include "IpcPeerNode.h"
#include "IpcTestSeg.h"
#include "IpcUtil.h"
#include "Scfg.h"
#include "ULog.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netdb.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Indexed by relay channel. The ports equal those of block 2 in fixture(), so channel 1 is
// instance 1 on 30012; both places must change together.
const xui16 kRdmPort[3] = {30011, 30012, 30013};
const unsigned kAppMsg = 0x01000100u;

using ipctest::Peer;
using ipctest::world;

std::string myHost() {
    // gethostname() need not terminate a name it cuts short. The zeroed buffer and the size less
    // one keep the last byte a terminator.
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    return h;
}

// Host 1 is this machine with three relays; host 3 runs blocks 10 (two
// instances) and 11 (four), host 5 block 11.
std::string fixture() {
    // Addresses in this text read host.block.instance. The counts that the tests expect come from
    // here: block 11 has four instances on each of hosts 3 and 5, block 10 has two on host 3, and
    // cluster 1 joins server 1 on host 3 with server 2 on host 5.
    std::ostringstream o;
    o << "loading 1\nsignature 1\n"
      << "host 1 " << myHost() << " 2 1 1,2,7,9 1.1.0,1.2.0,1.2.1,1.2.2,1.7.0,1.9.0\n"
      << "host 3 h3 2 1 10,11 3.10.0,3.10.1,3.11.0,3.11.1,3.11.2,3.11.3\n"
      << "host 5 h5 2 1 11 5.11.0,5.11.1,5.11.2,5.11.3\n"
      << "subsys 1 IMS 7,9,10,11\n"
      << "block 1 ICSM 0 0 10 0 0 1 icsm 0:30001\n"
      << "block 2 ICRD 0 3 10 0 0 1 icrd 0:30011,1:30012,2:30013\n"
      << "block 7 SLD 0 3 10 1 1 1 sld 0:30009,1:30010,2:30014\n"
      << "block 9 DBRM 0 1 10 2 2 1 dbrm 0:30100\n"
      << "block 10 BTEN 0 2 10 0 0 1 bten 0:30200,1:30201\n"
      << "block 11 BELV 0 4 10 0 0 1 belv 0:30300,1:30301,2:30302,3:30303\n"
      << "vclust 1 VC1 SIP 1,2\n"
      << "vserver 1 VS1 3 1\nvserver 2 VS2 5 1\n"
      << "shmkey HA_SHMKEY 0x7201\nshmkey IPC_SHMKEY 0x7301\n"
      << "linkset 1 LS_IPC 0x4 1 2 127.0.0.2 255.0.0.0 lo\n"
      << "param IPC_ACCESS_KEY test-key-1\n";
    // Status lines are written for this machine's blocks; the state of hosts 3 and 5 comes from
    // the segment that populate() fills. Each port repeats the one in the block line above.
    const char* sts[] = {"1.1.0 ICSM 30001", "1.2.0 ICRD 30011", "1.2.1 ICRD 30012",
                         "1.2.2 ICRD 30013", "1.7.0 SLD 30009",  "1.9.0 DBRM 30100"};
    for (const char* s : sts)
        o << "blksts " << s << " 0 2 2 0 0x41f00 0xffffffff 0 0 \"\" \"\" \"x\"\n";
    return o.str();
}

// The default 15 names no relay channel, which leaves the choice to the rotation. In the other
// fields the tests use 255 for a value still to be chosen and 254 for all of them.
IpcPhysicalID addr(unsigned h, unsigned b, unsigned i, unsigned rdm = 15) {
    IpcPhysicalID p;
    p.u.mHostID = h;
    p.u.mBlkID = b;
    p.u.mInstID = i;
    p.u.mRdmID = rdm;
    return p;
}

// Reads the number behind the first occurrence of the key in a peer's report line; the 3 covers
// the two quotes and the colon. A missing key gives -1, which looks the same as a true -1, so a
// test that expects -1 should not rely on this function alone.
long long field(const std::string& j, const std::string& name) {
    const size_t k = j.find("\"" + name + "\":");
    return k == std::string::npos ? -1 : std::stoll(j.substr(k + name.size() + 3));
}

class IpcRouteTest : public ::testing::Test, protected ipctest::IpcPeerNode {
  protected:
    void SetUp() override {
        world();
        // With IPC_TEST_LOG set in the environment the log masks are opened and the output goes to
        // the terminal, which helps to follow a failing test.
        if (getenv("IPC_TEST_LOG") != nullptr) {
            g_logLev = 0xFF1F00 | LOG_TTY;
            g_procMask = 0xFFFFFFFF;
        }
        loadCfg(fixture());
    }
    // Undone in the reverse order of the setup: the entity ends first, then the peers, and a short
    // pump lets the closed links settle before the segment and the configuration go. The null
    // check covers a test that ended before init().
    void TearDown() override {
        if (g_IpcEntity != nullptr)
            ipcTerm(nullptr);
        peers.clear();
        pump(20);
        seg.reset();
        unloadCfg();
    }
    // The segment as the manager and relays would have written it: hosts 3
    // and 5 reachable over every channel, block 11's instances and block
    // 10's instance 0 active there; DBRM active here.
    void populate() {
        seg.reset(new ipctest::IpcTestSeg(1));
        ASSERT_TRUE(seg->ok());
        seg->host(1, IpcHostState_AVAIL);
        seg->host(3, IpcHostState_AVAIL);
        seg->host(5, IpcHostState_INCOMP);
        for (xui32 ch = 0; ch < 3; ++ch)
            seg->relay(ch, IpcBlkState_ACTIVE, {3, 5});
        for (xui8 i = 0; i < 4; ++i) {
            seg->remoteBlock(3, 11, i, IpcBlkState_ACTIVE, {0, 1, 2});
            seg->remoteBlock(5, 11, i, IpcBlkState_ACTIVE, {0, 1, 2});
        }
        // Instance 1 of block 10 is configured but left out here, so 3.10.1 serves the tests as a
        // known address without a route.
        seg->remoteBlock(3, 10, 0, IpcBlkState_ACTIVE, {0, 1, 2});
        seg->localBlock(9, 0, IpcBlkState_ACTIVE, {0, 1, 2});
    }
    int connectedRelays() {
        int n = 0;
        for (xui32 ch = 0; ch < 3; ++ch) {
            // mFind() gives a pointer to the slot, and the slot itself may be empty, so both are
            // tested before the state is read.
            IpcConn** c = nullptr;
            if (g_IpcEntity->mRdmConnArray->mFind(ch, &c) && c && *c &&
                (*c)->mState() == IpcConnState_CONNECTED)
                n++;
        }
        return n;
    }
    // The entity with its three relay channels connected over the segment.
    void upWithRelays() {
        // The segment and the peers have to stand before init(), so that the entity finds its
        // channels in the one and listeners at the others. The tests send after all three links
        // are up, because their expected channel order counts on every channel being usable.
        populate();
        for (int ch = 0; ch < 3; ++ch)
            relays[ch] = &peer("relay", addr(1, 2, ch), kRdmPort[ch]);
        init();
        ASSERT_TRUE(pumpUntil(3000, [&] { return connectedRelays() == 3; }));
    }
    // The messages of id kAppMsg the relays received so far, in order per relay.
    std::vector<std::string> got(int ch) {
        pump(20);
        // The id is matched in decimal, 16777472 here, and the comma behind it keeps a longer
        // number with the same first digits from matching.
        return relays[ch]->with("\"id\":" + std::to_string((int)kAppMsg) + ",");
    }

    std::unique_ptr<ipctest::IpcTestSeg> seg;
    Peer* relays[3] = {nullptr, nullptr, nullptr};
};

// The cursor starts at 0 and moves on before it is used, which gives 1, 2, 0 for three sends and
// leaves exactly one message at each relay.
TEST_F(IpcRouteTest, ChannelsRotateAndEachSourceCarriesItsChannel) {
    upWithRelays();
    int rdm = -1;
    std::vector<int> used;
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(ipcSend2Phy(kAppMsg, 4, addr(3, 11, 2), &rdm), ipcRtn_SUCCESS);
        used.push_back(rdm);
    }
    EXPECT_EQ(used, (std::vector<int>{1, 2, 0}));
    for (int ch = 0; ch < 3; ++ch) {
        auto m = got(ch);
        ASSERT_EQ(m.size(), 1u) << ch;
        IpcAddrID s;
        s.value = (xui32)field(m[0], "src");
        // The source tells which channel a message took, while the destination goes out with 15 in
        // that field, as it was given.
        EXPECT_EQ((int)s.u.mRdmID, ch);
        EXPECT_EQ((xui32)field(m[0], "dst"), addr(3, 11, 2).value);
        EXPECT_EQ(field(m[0], "len"), 4);
    }
    // A fixed channel is a preference: it is taken, and the cursor holds it.
    ASSERT_EQ(ipcSend2Phy(kAppMsg, 0, addr(3, 11, 1, 2), &rdm), ipcRtn_SUCCESS);
    EXPECT_EQ(rdm, 2);
    EXPECT_EQ(g_IpcEntity->mRdmCurrentIdx, 2u);
}

TEST_F(IpcRouteTest, UnspecifiedHostPicksFiveThenThreeAndFillsTheHead) {
    upWithRelays();
    int rdm = -1;
    // Host 255 asks for one host to be chosen, and instance 255 is replaced by one of 0 to 3. The
    // result is read from g_IpcMsg at once, as the next send writes the same head.
    ASSERT_EQ(ipcSend2Phy(kAppMsg, 0, addr(255, 11, 255), &rdm), ipcRtn_SUCCESS);
    IpcPhysicalID first = ipcAddrAs<IpcPhysicalID>(g_IpcMsg->mHead.mDestID);
    ASSERT_EQ(ipcSend2Phy(kAppMsg, 0, addr(255, 11, 255), &rdm), ipcRtn_SUCCESS);
    IpcPhysicalID second = ipcAddrAs<IpcPhysicalID>(g_IpcMsg->mHead.mDestID);
    EXPECT_EQ(first.u.mHostID, 5u);
    EXPECT_EQ(second.u.mHostID, 3u);
    EXPECT_LT(first.u.mInstID, 4u);
    EXPECT_LT(second.u.mInstID, 4u);
    // What left carries the chosen host and instance.
    std::vector<std::string> all;
    // The rotation puts the two messages on different channels, so all three relays are searched.
    for (int ch = 0; ch < 3; ++ch)
        for (auto& s : got(ch))
            all.push_back(s);
    ASSERT_EQ(all.size(), 2u);
    for (auto& s : all) {
        IpcPhysicalID d;
        d.value = (xui32)field(s, "dst");
        EXPECT_TRUE(d.u.mHostID == 3 || d.u.mHostID == 5);
        EXPECT_LT(d.u.mInstID, 4u);
    }

    // Host 254 keeps its wildcard; the first listed host with a route is used.
    ASSERT_EQ(ipcSend2Phy(kAppMsg, 0, addr(254, 11, 0), &rdm), ipcRtn_SUCCESS);
    EXPECT_EQ(ipcAddrAs<IpcPhysicalID>(g_IpcMsg->mHead.mDestID).u.mHostID, 254u);

    // Refusals: each leaves the head's destination as it was.
    struct Case {
        IpcAddrID dest;
        const char* line;
    } cases[3];
    cases[0] = {ipcAddrAs<IpcAddrID>(addr(255, 254, 0)),
                "<IpcConn::sGetPConnByMsgHead> : invalid address["};
    IpcVirServerID vs;
    vs.u.mChoice = IpcAddrChoice_VirServer;
    vs.u.mVirServerID = 255;
    vs.u.mBlkID = 254;
    cases[1] = {ipcAddrAs<IpcAddrID>(vs), "<IpcConn::sGetVSConnByMsgHead> : invalid address["};
    IpcVirClustID vc;
    vc.u.mChoice = IpcAddrChoice_VirClustAll;
    vc.u.mVirClustID = 255;
    vc.u.mBlkID = 254;
    cases[2] = {ipcAddrAs<IpcAddrID>(vc), "<IpcConn::sGetVCConnByMsgHead> : invalid address["};
    for (auto& c : cases) {
        // The head is filled directly and sent with ipcSend(), so one loop serves three kinds of
        // address. rdm starts at 5 to show that a refusal writes -1.
        g_IpcMsg->mHead.mDestID = c.dest;
        g_IpcMsg->mHead.mBodyLen = 0;
        ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
        rdm = 5;
        EXPECT_EQ(ipcSend(g_IpcMsg, &rdm), ipcRtn_BADVAL);
        const std::string log = cap.take();
        EXPECT_EQ(rdm, -1);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(g_IpcMsg->mHead.mDestID.value, c.dest.value);
    }
    // An unreachable block: every channel is tried, nothing leaves.
    EXPECT_EQ(ipcSend2Phy(kAppMsg, 0, addr(3, 10, 1), &rdm), ipcRtn_BADVAL);
    EXPECT_EQ(rdm, -1);
}

TEST_F(IpcRouteTest, DestinationCountsAndChecks) {
    upWithRelays();
    // The count follows the configuration and not the reachability: 3.254.254 gives 2 + 4 = 6
    // although 3.10.1 has no route, and 254.11.254 adds four instances on host 3 to four on host
    // 5. An instance outside 0 to 3, be it 4 or the unspecified 255, is a success with 0, but the
    // unspecified host 255 is refused.
    struct {
        IpcPhysicalID dest;
        IpcRtn rtn;
        unsigned num;
    } cases[] = {
        {addr(3, 254, 254), ipcRtn_SUCCESS, 6}, {addr(3, 11, 1), ipcRtn_SUCCESS, 1},
        {addr(3, 11, 255), ipcRtn_SUCCESS, 0},  {addr(3, 11, 4), ipcRtn_SUCCESS, 0},
        {addr(255, 11, 0), ipcRtn_BADVAL, 0},   {addr(254, 11, 254), ipcRtn_SUCCESS, 8},
    };
    for (auto& c : cases) {
        // 99 is none of the expected counts, so a success that leaves n alone is noticed.
        unsigned n = 99;
        EXPECT_EQ(ipcGetDestBlkNum(ipcAddrAs<IpcAddrID>(c.dest), &n), c.rtn)
            << ipcUtilPhAddID2Str(c.dest, nullptr);
        if (c.rtn == ipcRtn_SUCCESS) {
            EXPECT_EQ(n, c.num) << ipcUtilPhAddID2Str(c.dest, nullptr);
        }
    }
    EXPECT_EQ(ipcGetDestBlkNum(IpcAddrID(), nullptr), ipcRtn_BADVAL);

    // Reachability as the segment shows it.
    EXPECT_EQ(ipcIsDestOK(3, 11, 0), ipcRtn_SUCCESS);
    EXPECT_EQ(ipcIsDestOK(5, 11, 3), ipcRtn_SUCCESS);  // an incomplete host counts
    EXPECT_EQ(ipcIsDestOK(3, 10, 1), ipcRtn_BADVAL);   // not registered
    EXPECT_EQ(ipcIsDestOK(254, 11, 0), ipcRtn_BADVAL); // never a host record
    EXPECT_EQ(ipcIsDestOK(1, 9, 0), ipcRtn_SUCCESS);   // local
    // The first active instance decides, even if a later one is connected.
    seg->remoteBlock(3, 10, 0, IpcBlkState_ACTIVE, {});
    seg->remoteBlock(3, 10, 1, IpcBlkState_ACTIVE, {0, 1, 2});
    EXPECT_EQ(ipcIsDestOK(3, 10, 255), ipcRtn_BADVAL);
    // A relay channel whose peer link is down passes over to the next.
    seg->relay(1, IpcBlkState_ACTIVE, {5});
    EXPECT_FALSE(ipcUtilIsDestOK(g_IpcEntity, addr(3, 11, 0), 1, nullptr, nullptr, nullptr));
    EXPECT_TRUE(ipcUtilIsDestOK(g_IpcEntity, addr(3, 11, 0), 2, nullptr, nullptr, nullptr));
    int rdm = -1;
    ASSERT_EQ(ipcSend2Phy(kAppMsg, 0, addr(3, 11, 0, 1), &rdm), ipcRtn_SUCCESS);
    EXPECT_EQ(rdm, 2);
    EXPECT_EQ(g_IpcEntity->mRdmCurrentIdx, 2u);
    // Counters cleared: hosts, relays, and local blocks filed under their own key.
    IpcHostInfo* hi = nullptr;
    IpcRdmInfo* ri = nullptr;
    IpcLBlkInfo* lb = nullptr;
    ASSERT_TRUE(seg->view().mFindHostInfo(3, &hi));
    ASSERT_TRUE(seg->view().mFindRdmInfo(2, &ri));
    ASSERT_TRUE(seg->view().mLookupLBlkInfo(9, 0, &lb));
    // The host record and the relay record each get two non-zero counters, for the relay in
    // entries 3 and 252 of its table, so the sums below are 0 only if both were cleared.
    hi->mTxByte = hi->mSumRxPkt = 5;
    ri->mStat[3].mRxPkt = ri->mStat[252].mSumSendFailNum = 6;
    lb->mStat.mTxPkt = 7;
    // The copy still describes instance 9/0 but is filed under 9/1. The reset passes over a record
    // whose place and content disagree, which is why this one keeps its 7.
    IpcLBlkInfo stray = *lb;
    IpcLBlkInfoKey k;
    k.mBlkID = 9;
    k.mInstID = 1;
    IpcLBlkInfo* misfiled = seg->view().mShmLBlkInfoHash->mInsert(&k, sizeof k, &stray);
    ASSERT_NE(misfiled, nullptr);
    EXPECT_TRUE(ipcUtilResetShmStatistics(g_IpcEntity));
    EXPECT_EQ(hi->mTxByte + hi->mSumRxPkt, 0u);
    EXPECT_EQ(ri->mStat[3].mRxPkt + ri->mStat[252].mSumSendFailNum, 0u);
    EXPECT_EQ(lb->mStat.mTxPkt, 0u);
    EXPECT_EQ(misfiled->mStat.mTxPkt, 7u);
    // The reset is for counters; the state beside them has to survive it.
    EXPECT_EQ(hi->mState, IpcHostState_AVAIL);

    // A host in INIT counts as running for the relay process but not for an application.
    EXPECT_TRUE(ipcUtilIsHostRunning(IpcHostState_INIT, IpcEntityChoice_IPCRDM));
    EXPECT_FALSE(ipcUtilIsHostRunning(IpcHostState_INIT, IpcEntityChoice_App));
}

TEST_F(IpcRouteTest, LoopBackBeforeTheSegmentAndOversizedBodies) {
    init();
    ASSERT_NE(g_IpcEntity->mLoopConn, nullptr);
    // As before the segment could be opened.
    IpcShm* view = g_IpcEntity->mShm;
    g_IpcEntity->mShm = nullptr;
    int rdm = -1;
    g_IpcSeqNum = 40;
    g_IpcMsg->mHead.mUserParm = 0xABCD;
    // The address is this entity's own, so the loop connection can carry the message without a
    // segment. The counter value 40 is used and moves to 41, and the user parameter set by the
    // caller stays in the head.
    ASSERT_EQ(ipcSend2Phy(kAppMsg, 16, addr(1, 7, 0), &rdm), ipcRtn_SUCCESS);
    EXPECT_EQ(rdm, 1);
    EXPECT_EQ(g_IpcMsg->mHead.mSeqNum, 40u);
    EXPECT_EQ(g_IpcSeqNum, 41u);
    EXPECT_EQ(g_IpcMsg->mHead.mUserParm, 0xABCDu);
    EXPECT_EQ(g_IpcMsg->mHead.mSrcID.value, g_IpcEntity->mMyPhID.value);
    // Host 253 is served over the loop as well. Channel 3 is handed back as given, although the
    // configured relays are 0 to 2, and the explicit 9 takes the place of the counter.
    ASSERT_EQ(ipcSend2Phy(kAppMsg, 0, addr(253, 7, 0, 3), &rdm, nullptr, 9), ipcRtn_SUCCESS);
    EXPECT_EQ(rdm, 3);
    EXPECT_EQ(g_IpcMsg->mHead.mSeqNum, 9u);
    {
        ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
        // Another host needs the segment, and so does a send over a connection that the caller
        // names: both are refused while it is missing.
        EXPECT_EQ(ipcSend2Phy(kAppMsg, 0, addr(3, 11, 0), &rdm), ipcRtn_BADVAL);
        EXPECT_EQ(rdm, -1);
        EXPECT_EQ(ipcSend(g_IpcMsg, &rdm, g_IpcEntity->mSmConn), ipcRtn_BADVAL);
        const std::string log = cap.take();
        EXPECT_NE(log.find("<IpcEntity::mSend> shm is not ready yet"), std::string::npos) << log;
    }
    g_IpcEntity->mShm = view;
    // A body longer than the message buffer is refused before anything is copied.
    g_IpcMsg->mHead.mDestID = ipcAddrAs<IpcAddrID>(addr(1, 7, 0));
    g_IpcMsg->mHead.mBodyLen = IPC_MSG_BODY_MAX + 1;
    EXPECT_EQ(ipcSend(g_IpcMsg, &rdm), ipcRtn_BADVAL);
    EXPECT_EQ(rdm, -1);
    // Missing arguments leave rdmID alone.
    rdm = 77;
    // A refused message writes -1 to rdm, but a call without its message returns before that, so
    // the 77 stays.
    EXPECT_EQ(ipcSend(nullptr, &rdm), ipcRtn_BADVAL);
    EXPECT_EQ(ipcSend2Phy(kAppMsg, 0, addr(1, 7, 0), nullptr), ipcRtn_BADVAL);
    EXPECT_EQ(rdm, 77);
}

TEST_F(IpcRouteTest, DirectSendToDbrmSetsOnlyIdLengthAndSequence) {
    populate();
    Peer& dbrm = peer("dbrm", addr(1, 9, 0), 30100);
    init();
    IpcConnOpt opt;
    ASSERT_EQ(ipcSetDefault(&opt), ipcRtn_SUCCESS);
    EXPECT_EQ(opt.mReconnect, uTrue);
    EXPECT_EQ(opt.mRetryTout, 500u);
    EXPECT_EQ(opt.mIpMode, bkIPvModeAll);
    IpcConn* c = nullptr;
    // The partner is looked up by block name, so the text has to be the one in the block line of
    // fixture().
    ASSERT_EQ(ipcReqConnection(1, (xc8*)"DBRM", 0, nullptr, &c), ipcRtn_SUCCESS);
    ASSERT_NE(c, nullptr);
    // The failed request must leave c alone: the next line still reads the first connection's
    // state through it.
    EXPECT_EQ(ipcReqConnection(1, (xc8*)"NOPE", 0, nullptr, &c), ipcRtn_BADVAL);
    ASSERT_TRUE(pumpUntil(2000, [&] { return c->mState() == IpcConnState_CONNECTED; }));

    IpcPhysicalID src = addr(1, 7, 0), dst = addr(1, 9, 0);
    // ipcDirectSend() fills in no addresses and no user parameter, so they are set once here and
    // must arrive unchanged in all three messages.
    g_IpcMsg->mHead.mSrcID = ipcAddrAs<IpcAddrID>(src);
    g_IpcMsg->mHead.mDestID = ipcAddrAs<IpcAddrID>(dst);
    g_IpcMsg->mHead.mUserParm = 0x5151;
    g_IpcSeqNum = 0;
    ASSERT_EQ(ipcDirectSend(IPC_PEER_DB_RQ_EXEC_SQL, 8, c), ipcRtn_SUCCESS);
    ASSERT_EQ(ipcDirectSend(IPC_PEER_DB_RQ_EXEC_SQL, 8, c), ipcRtn_SUCCESS);
    // The explicit 7 takes nothing from the counter, which stands at 2 after the two sends before
    // it.
    ASSERT_EQ(ipcDirectSend(IPC_PEER_DB_RQ_EXEC_SQL, 3, c, nullptr, 7), ipcRtn_SUCCESS);
    EXPECT_EQ(g_IpcSeqNum, 2u);
    pump(30);
    auto m = dbrm.with("\"id\":" + std::to_string((int)IPC_PEER_DB_RQ_EXEC_SQL) + ",");
    ASSERT_EQ(m.size(), 3u);
    const long long seqs[] = {0, 1, 7}, lens[] = {8, 8, 3};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(field(m[k], "seq"), seqs[k]);
        EXPECT_EQ(field(m[k], "len"), lens[k]);
        EXPECT_EQ((xui32)field(m[k], "src"), src.value);
        EXPECT_EQ((xui32)field(m[k], "dst"), dst.value);
        EXPECT_EQ(field(m[k], "parm"), 0x5151);
    }
    EXPECT_EQ(ipcDirectSend(IPC_PEER_DB_RQ_EXEC_SQL, 8, nullptr), ipcRtn_BADVAL);

    // What the interface does not offer answers BADVAL and touches nothing.
    IpcConn* found = c;
    EXPECT_EQ(ipcFindConn(ipcAddrAs<IpcAddrID>(dst), &found), ipcRtn_BADVAL);
    EXPECT_EQ(ipcFindConn(1, (xc8*)"DBRM", 0, &found), ipcRtn_BADVAL);
    EXPECT_EQ(found, c);
    EXPECT_EQ(ipcReqDisConn(ipcAddrAs<IpcAddrID>(dst)), ipcRtn_BADVAL);
    EXPECT_EQ(ipcReqDisConn(1, (xc8*)"DBRM", 0), ipcRtn_BADVAL);
    EXPECT_EQ(c->mState(), IpcConnState_CONNECTED);
    BkIPvMode mode = bkIPvModeAll;
    EXPECT_EQ(ipcGetIPvMode(&mode), ipcRtn_SUCCESS);
    EXPECT_EQ(mode, g_IpcEntity->mIpMode);
    EXPECT_EQ(ipcGetIPvMode(nullptr), ipcRtn_BADVAL);

    // Closing by request: the link goes, and no reconnection follows.
    EXPECT_EQ(ipcReqDisConn(c), ipcRtn_SUCCESS);
    EXPECT_EQ(g_IpcEntity->mFindDirectConn(ipcAddrAs<IpcAddrID>(dst)), nullptr);
    ASSERT_TRUE(pumpUntil(500, [&] { return dbrm.p->linkCount() == 0; }));
    // The loop connection is part of the entity itself and cannot be closed by request.
    EXPECT_EQ(ipcReqDisConn(g_IpcEntity->mLoopConn), ipcRtn_BADVAL);
    // The cast picks the overload that takes a connection, as another one takes an address.
    EXPECT_EQ(ipcReqDisConn((IpcConn*)nullptr), ipcRtn_BADVAL);

    // The one extra server, and closing by local address.
    IpcConn* srv = nullptr;
    ASSERT_EQ(ipcInitServer(bkIPvModeV4, (xc8*)"127.0.0.1", &srv, 30400), ipcRtn_SUCCESS);
    EXPECT_EQ(srv, g_IpcEntity->mEtcSvConn);
    // The port has to match as well as the address: 30401 is refused and leaves the server in
    // place, while 30400 closes it and clears mEtcSvConn.
    EXPECT_EQ(ipcReqDisAllAppConn((xc8*)"127.0.0.1", 30401), ipcRtn_BADVAL);
    EXPECT_EQ(g_IpcEntity->mEtcSvConn, srv);
    EXPECT_EQ(ipcReqDisAllAppConn((xc8*)"127.0.0.1", 30400), ipcRtn_SUCCESS);
    EXPECT_EQ(g_IpcEntity->mEtcSvConn, nullptr);
    // With no address given and the extra server already gone, the call still succeeds.
    EXPECT_EQ(ipcReqDisAllAppConn(nullptr, 0), ipcRtn_SUCCESS);
    // Reconnecting is on by default, so the long pump gives an unwanted reconnection time to show
    // itself.
    pump(6000);
    EXPECT_EQ(dbrm.p->linkCount(), 0);
}

// ---------------------------------------------------------------- route trace

std::string hexOf(const void* p, size_t n) {
    // Two digits per byte without spaces is the form in which the peer's send command gets a body
    // here: 4272 digits for a 2136-byte trace.
    static const char* d = "0123456789abcdef";
    std::string r;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<const unsigned char*>(p)[i];
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

// Byte k of the body of a message as it went over the wire.
unsigned wireByte(const std::string& json, size_t k) {
    // The hex text starts 8 characters behind w, the length of the key with its quotes and colon.
    // Two digits per byte and the 24-byte head add 2 * (24 + k): body byte 5 lies at w + 66.
    const size_t w = json.find("\"wire\":\"");
    return (unsigned)std::stoul(json.substr(w + 8 + 2 * (24 + k), 2), nullptr, 16);
}
// Joins four bytes high byte first, so the value does not depend on the byte order of the test
// machine.
xui32 wireWord(const std::string& json, size_t k) {
    return (wireByte(json, k) << 24) | (wireByte(json, k + 1) << 16) |
           (wireByte(json, k + 2) << 8) | wireByte(json, k + 3);
}

IpcInternalReqTraceRteType trace(IpcPhysicalID requester,
                                 std::initializer_list<IpcPhysicalID> dests) {
    IpcInternalReqTraceRteType t;
    // Zeroing gives a trace that has not started: current destination 0, no history, result 0.
    // addDest() then raises mMaxDest with each entry. Pass at most 16 destinations, as its answer
    // is not looked at here.
    memset(static_cast<void*>(&t), 0, sizeof t);
    t.mSrcID = ipcAddrAs<IpcAddrID>(requester);
    for (auto d : dests)
        t.addDest(ipcAddrAs<IpcAddrID>(d));
    t.mUserData = 0x1234;
    return t;
}

// Global because the handler is a plain function; a test clears it before it registers onTrace().
std::vector<IpcInternalReqTraceRteType> gTraces;
void onTrace(IpcEntity*, IpcConn*, IpcMsg* msg, void*) {
    IpcInternalReqTraceRteType t;
    // Copies the whole record whatever length the head gives, which relies on shorter bodies being
    // dropped before a handler is called.
    memcpy(static_cast<void*>(&t), msg->mBody, sizeof t);
    gTraces.push_back(t);
}

// Sets bits 24 to 27, the relay channel, to 15, so that two addresses compare equal whichever
// channel was stamped into them.
xui32 noRdm(xui32 v) {
    return v | 0x0F000000u;
}

TEST_F(IpcRouteTest, TraceRoundTripThroughThePeersAndAFailedTrace) {
    upWithRelays();
    seg->localBlock(2, 0, IpcBlkState_ACTIVE, {}); // the requester, relay 0
    const IpcPhysicalID me = g_IpcEntity->mMyPhID, requester = addr(1, 2, 0);
    const std::string id = std::to_string((int)IPC_MSG_ID_REQ_TRACE_RTE);
    // Takes the lines marked as incoming, since the traces that the peer itself sends carry the
    // same id. They are listed by channel first and in their order within a channel.
    auto back = [&]() {
        std::vector<std::string> r;
        for (int ch = 0; ch < 3; ++ch)
            for (auto& l : relays[ch]->with("\"id\":" + id + ","))
                if (l.find("\"dir\":\"in\"") != std::string::npos)
                    r.push_back(l);
        return r;
    };
    // One destination: this entity turns the trace back to the requester.
    IpcInternalReqTraceRteType t = trace(requester, {me});
    relays[0]->p->command("send " + id + " " + hexOf(&t, sizeof t));
    ASSERT_TRUE(pumpUntil(500, [&] { return back().size() == 1; }));
    std::string j = back()[0];
    EXPECT_EQ(field(j, "len"), 2136);
    // The channel bits are masked out because the rotation decides which one the returning trace
    // carries.
    EXPECT_EQ(noRdm((xui32)field(j, "dst")), requester.value);
    EXPECT_EQ(noRdm((xui32)field(j, "src")), noRdm(me.value));
    EXPECT_EQ(wireByte(j, 5), 1u);         // mCurDest
    EXPECT_EQ(wireByte(j, 7), 1u);         // mNextHistory
    EXPECT_EQ(wireWord(j, 12), 0u);        // mFinalSendResultCode
    EXPECT_EQ(wireWord(j, 80), me.value);  // the record's writer
    EXPECT_EQ(wireWord(j, 2128), 0x1234u); // mUserData

    // A second destination that has no route: the trace comes back failed.
    t = trace(requester, {me, addr(3, 10, 1)});
    relays[0]->p->command("send " + id + " " + hexOf(&t, sizeof t));
    ASSERT_TRUE(pumpUntil(500, [&] { return back().size() == 2; }));
    j = back()[1];
    EXPECT_EQ(noRdm((xui32)field(j, "dst")), requester.value);
    EXPECT_EQ((xi32)wireWord(j, 12), -1); // mFinalSendResultCode
    EXPECT_EQ(wireByte(j, 8), 0u);        // mFinalHistory
    EXPECT_EQ(wireByte(j, 9), 1u);        // mFinalDest
    EXPECT_EQ(wireByte(j, 7), 1u);
}

TEST_F(IpcRouteTest, TraceToItselfReachesItsRowAndBadTracesAreDropped) {
    populate();
    init();
    pump(20); // the loop connection is up
    gTraces.clear();
    // The row of nulls marks the end of the table.
    IpcMsgHandler row[] = {{(xc8*)"trace", IPC_MSG_ID_REQ_TRACE_RTE, onTrace, nullptr},
                           {nullptr, 0, nullptr, nullptr}};
    ASSERT_EQ(ipcRegMsgHandler(row), ipcRtn_SUCCESS);
    const IpcPhysicalID me = g_IpcEntity->mMyPhID;
    std::unique_ptr<IpcMsg> m(new IpcMsg);
    // len goes into the head while the whole record is copied, so a short length can be claimed
    // over complete data. The send has to succeed even for a bad trace: the counts are checked on
    // the receiving side, which the pump then lets run.
    auto sendOwn = [&](const IpcInternalReqTraceRteType& t, xui32 len) {
        m->mHead.mMsgID = IPC_MSG_ID_REQ_TRACE_RTE;
        m->mHead.mSrcID = ipcAddrAs<IpcAddrID>(me);
        m->mHead.mDestID = ipcAddrAs<IpcAddrID>(me);
        m->mHead.mBodyLen = len;
        memcpy(m->mBody, &t, sizeof t);
        int rdm = -1;
        ASSERT_EQ(ipcSend(m.get(), &rdm), ipcRtn_SUCCESS);
        pump(20);
    };
    // Out and back over the loop: the row gets it with both records.
    sendOwn(trace(me, {me}), 2136);
    ASSERT_EQ(gTraces.size(), 1u);
    EXPECT_EQ(gTraces[0].mNextHistory, 2);
    EXPECT_EQ(gTraces[0].mCurDest, 1);
    EXPECT_EQ(gTraces[0].mHistory[0].mBlockID.value, me.value);
    EXPECT_EQ(gTraces[0].mHistory[1].mBlockID.value, me.value);

    // The return leg of a full trace: mCurDest equals 16, which is legal.
    IpcInternalReqTraceRteType full = trace(me, {});
    for (int k = 0; k < 16; ++k)
        full.addDest(ipcAddrAs<IpcAddrID>(me));
    EXPECT_FALSE(full.addDest(ipcAddrAs<IpcAddrID>(me)));
    // A current destination equal to mMaxDest means that the whole list has been visited, so the
    // trace counts as coming home and gets one record, not two.
    full.mCurDest = 16;
    sendOwn(full, 2136);
    ASSERT_EQ(gTraces.size(), 2u);
    EXPECT_EQ(gTraces[1].mNextHistory, 1);
    // A full history: the row still gets it, without a 65th record.
    full.mNextHistory = 64;
    {
        ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
        sendOwn(full, 2136);
        EXPECT_NE(cap.take().find("history full(64)"), std::string::npos);
    }
    ASSERT_EQ(gTraces.size(), 3u);
    EXPECT_EQ(gTraces[2].mNextHistory, 64);

    // Counts that do not fit the record, and a short body: dropped.
    struct {
        // Each row breaks one limit: 17 destinations against 16, current destination 2 against a
        // maximum of 1, 65 records against 64, and a body one byte short of 2136.
        int maxDest, curDest, nextHist;
        xui32 len;
    } bad[] = {{17, 0, 0, 2136}, {1, 2, 0, 2136}, {1, 0, 65, 2136}, {1, 0, 0, 2135}};
    for (auto& b : bad) {
        IpcInternalReqTraceRteType t = trace(me, {me});
        t.mMaxDest = (xui8)b.maxDest;
        t.mCurDest = (xui8)b.curDest;
        t.mNextHistory = (xui8)b.nextHist;
        ULogCapture cap(LOG_MIN, LOG_LIBIPCA);
        sendOwn(t, b.len);
        const std::string log = cap.take();
        EXPECT_NE(log.find("dropped"), std::string::npos) << log;
    }
    // The count is still that from before the loop, so none of the bad traces reached the handler.
    EXPECT_EQ(gTraces.size(), 3u);
}

TEST_F(IpcRouteTest, NextDestStaysInsideTheListWhateverTheCounts) {
    populate();
    init();
    const IpcPhysicalID me = g_IpcEntity->mMyPhID;
    IpcInternalReqTraceRteType t = trace(addr(3, 10, 0), {});
    for (int k = 0; k < 16; ++k)
        t.addDest(ipcAddrAs<IpcAddrID>(addr(1, 7, (unsigned)k)));
    // Counts as a requester might leave them: past the 16-entry list.
    t.mMaxDest = 40;
    // The next index, 16, is below the claimed 40 but outside the list, so the step is refused and
    // neither the trace nor the head changes.
    t.mCurDest = 15;
    IpcMsgHead h;
    memset(static_cast<void*>(&h), 0, sizeof h);
    h.mSrcID = ipcAddrAs<IpcAddrID>(addr(3, 10, 0));
    h.mDestID = ipcAddrAs<IpcAddrID>(me);
    const IpcAddrID before = h.mDestID;
    EXPECT_FALSE(t.getNextDest(&h, g_IpcEntity, -1));
    EXPECT_EQ(t.mCurDest, 15);
    EXPECT_EQ(h.mDestID.value, before.value);
    // Inside the list it still moves on.
    t.mCurDest = 14;
    EXPECT_TRUE(t.getNextDest(&h, g_IpcEntity, -1));
    EXPECT_EQ(t.mCurDest, 15);
    EXPECT_EQ(h.mDestID.value, ipcAddrAs<IpcAddrID>(addr(1, 7, 15)).value);
}

// ---------------------------------------------------------------- relay fan-out

// This entity made a relay for the decision: application connections by
// block x 256 + instance, peer relays by host id.
class RelayView {
  public:
    explicit RelayView(IpcEntity* e)
        : e(e), app(65535, 256, nullptr, e, nullptr, uFalse),
          rdm(253, 16, nullptr, e, nullptr, uFalse) {
        // The entity gets this object's two arrays, and its own are parked in appP and rdmP until
        // the destructor swaps them back. The view must not outlive the entity; as a local of the
        // test body it is gone before TearDown() calls ipcTerm().
        std::swap(e->mAppConnArray, appP);
        std::swap(e->mRdmConnArray, rdmP);
        oldChoice = e->mChoice;
        e->mChoice = IpcEntityChoice_IPCRDM;
    }
    ~RelayView() {
        std::swap(e->mAppConnArray, appP);
        std::swap(e->mRdmConnArray, rdmP);
        e->mChoice = oldChoice;
    }
    // The key of instance 7/1 is 7 * 256 + 1 = 1793. Rising keys are also the order in which the
    // fan-out table expects the connections.
    IpcConn* addApp(unsigned blk, unsigned inst, EnumIpcConnState st, const std::string& name) {
        IpcConn* c = make(addr(1, blk, inst), IpcConnWith_App, st, name);
        app.mISet(&c, blk * 256 + inst);
        return c;
    }
    // Left in INIT, and the table still expects r3 and r5: the state of a peer relay's connection
    // takes no part in the choice, unlike that of an application's.
    IpcConn* addRelay(unsigned host, const std::string& name) {
        IpcConn* c = make(addr(host, 2, 0), IpcConnWith_IPCRDM, IpcConnState_INIT, name);
        rdm.mISet(&c, host);
        return c;
    }
    // Keeps the order of the list, so the tests check the order as well as the members. A
    // connection without a label would show as an empty name.
    std::string names(IpcConn** conn, xui16 n) {
        std::string r;
        for (xui16 k = 0; k < n; ++k)
            r += (k ? "," : "") + label[conn[k]];
        return r;
    }

  private:
    IpcConn* make(IpcPhysicalID p, EnumIpcConnWith with, EnumIpcConnState st,
                  const std::string& name) {
        // conns owns the objects. When the vector grows, the owning pointers move but the
        // connections do not, so the addresses held by the arrays and the labels stay valid.
        conns.emplace_back(new IpcConn);
        IpcConn* c = conns.back().get();
        c->mPhID = p;
        c->mPrimitive.u.mWith = with;
        c->mSetState(st);
        label[c] = name;
        return c;
    }
    IpcEntity* e;
    IpcConnPtrArray app, rdm;
    IpcConnPtrArray* appP = &app;
    IpcConnPtrArray* rdmP = &rdm;
    EnumIpcEntityChoice oldChoice;
    std::vector<std::unique_ptr<IpcConn>> conns;
    std::map<IpcConn*, std::string> label;
};

TEST_F(IpcRouteTest, RelayFanOutTable) {
    populate();
    init();
    RelayView v(g_IpcEntity);
    v.addApp(7, 0, IpcConnState_CONNECTED, "7/0");
    v.addApp(7, 1, IpcConnState_INIT, "7/1");
    v.addApp(7, 2, IpcConnState_CONNECTED, "7/2");
    v.addApp(9, 0, IpcConnState_CONNECTED, "9/0");
    v.addRelay(3, "r3");
    v.addRelay(5, "r5");
    const EnumIpcConnWith local = IpcConnWith_App, peer = IpcConnWith_IPCRDM;
    // What counts besides the address is where the message came from. From this machine it may go
    // to applications and to peer relays; from a peer relay it goes to applications here alone, so
    // 3.11.0 is refused and 254.254.254 leaves out r3 and r5. That keeps messages from circling
    // between relays. 7/1 is not connected: the wildcard skips it, but naming it is an error.
    struct {
        IpcPhysicalID dest;
        EnumIpcConnWith from;
        bool ok;
        const char* conns;
        const char* line;
    } cases[] = {
        {addr(1, 7, 254), local, true, "7/0,7/2", nullptr},
        {addr(253, 9, 0), peer, true, "9/0", nullptr},
        {addr(1, 7, 1), local, false, "",
         "<IpcEntity::mFindAppConnInstSpec4Rdm> conn with app state is not CONNECTED"},
        {addr(3, 11, 0), peer, false, "", "<IpcEntity::mCtrlGetPConn4Msg> invalid routed msg ["},
        {addr(3, 11, 0), local, true, "r3", nullptr},
        {addr(254, 254, 254), local, true, "7/0,7/2,9/0,r3,r5", nullptr},
        {addr(254, 254, 254), peer, true, "7/0,7/2,9/0", nullptr},
        {addr(255, 7, 0), peer, false, "",
         "<IpcEntity::mCtrlGetPConn4Msg> : not supported address["},
        {addr(255, 254, 0), local, false, "",
         "<IpcEntity::mCtrlGetPConn4Msg> : not supported address["},
        {addr(4, 7, 0), local, false, "", "get rdm channel with hostID[4] Fail"},
    };
    for (auto& c : cases) {
        IpcMsgHead h;
        memset(static_cast<void*>(&h), 0, sizeof h);
        h.mDestID = ipcAddrAs<IpcAddrID>(c.dest);
        IpcConn* out[IPC_CTRL_CONN_MAX];
        // A refusal has to leave n at 0, since the first n entries are then compared with an empty
        // list of names.
        xui16 n = 0;
        ULogCapture cap(LOG_MIN | LOG_DEB0, LOG_LIBIPCA);
        const Boolean ok = g_IpcEntity->mCtrlGetConn4Msg(&h, out, &n, c.from);
        const std::string log = cap.take();
        const std::string what = std::string(ipcUtilPhAddID2Str(c.dest, nullptr)) +
                                 (c.from == peer ? " from a peer relay" : " from here");
        EXPECT_EQ(ok == uTrue, c.ok) << what;
        EXPECT_EQ(v.names(out, n), c.conns) << what;
        if (c.line != nullptr) {
            EXPECT_NE(log.find(c.line), std::string::npos) << what << "\n" << log;
        }
    }
    // A not-specified instance: one connected instance, the start drawn at random.
    for (int k = 0; k < 8; ++k) {
        IpcMsgHead h;
        memset(static_cast<void*>(&h), 0, sizeof h);
        h.mDestID = ipcAddrAs<IpcAddrID>(addr(1, 7, 255));
        IpcConn* out[IPC_CTRL_CONN_MAX];
        xui16 n = 0;
        ASSERT_TRUE(g_IpcEntity->mCtrlGetConn4Msg(&h, out, &n, local));
        ASSERT_EQ(n, 1);
        const std::string got = v.names(out, n);
        EXPECT_TRUE(got == "7/0" || got == "7/2") << got;
    }
}

// ---------------------------------------------------------------- loopback names

bool resolves(int family, const char* name) {
    // Asks the system's resolver directly, so the test below expects what this machine can do and
    // holds with and without an IPv6 loopback name.
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    addrinfo* r = nullptr;
    const bool ok = getaddrinfo(name, nullptr, &hints, &r) == 0;
    if (r != nullptr)
        freeaddrinfo(r);
    return ok;
}

TEST(IpcLoopback, NameWhereItResolvesElseTheNumericAddressWithOneLine) {
    // The capture starts before the first call, because the fallback line is expected once for all
    // the calls.
    ULogCapture cap(LOG_INFO, LOG_LIBIPCA);
    const char* v4 = ipcLoopbackHost(bkIPvModeV4);
    const char* v6 = ipcLoopbackHost(bkIPvModeV6);
    // Compares the pointers and not the text: a repeated call has to return the very same string.
    EXPECT_EQ(ipcLoopbackHost(bkIPvModeV6), v6);
    EXPECT_EQ(ipcLoopbackHost(bkIPvModeAll), nullptr);
    const std::string log = cap.take();
    EXPECT_STREQ(v4, resolves(AF_INET, "localhost") ? "localhost" : "127.0.0.1");
    if (resolves(AF_INET6, "ip6-localhost")) {
        EXPECT_STREQ(v6, "ip6-localhost");
        EXPECT_EQ(log.find("does not resolve"), std::string::npos) << log;
    } else {
        EXPECT_STREQ(v6, "::1");
        const size_t at = log.find("loopback name(ip6-localhost) does not resolve here, using ::1");
        EXPECT_NE(at, std::string::npos) << log;
        // Offset 30 lies just behind the name in the line found, as the words before it take 14
        // characters and the name 13. Another hit would mean that the second IPv6 call logged
        // again.
        EXPECT_EQ(log.find("ip6-localhost", at + 30), std::string::npos) << log;
    }
}

// ---------------------------------------------------------------- virtual addresses

int runTool(const std::string& cmd) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[512];
    // The output is read to its end and dropped, so the tool cannot stall on a full pipe, or be
    // ended by a closed one, before its exit status is taken.
    while (fread(buf, 1, sizeof buf, p) > 0) {
    }
    const int st = pclose(p);
    // A tool ended by a signal has no exit code, so it gives -1 like one that could not be
    // started.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Cluster 1: server 1 on host 3 active, server 2 on host 5 standby.
TEST_F(IpcRouteTest, VirtualServerAndClusterAddressesResolveToTheirHosts) {
    const std::string ha = std::string(VORM_TEST_BINARY_DIR) + "/platform/ha/vorm-hashm";
    // The tool is built separately, so the test is skipped and not failed where it is absent.
    if (access(ha.c_str(), X_OK) != 0)
        GTEST_SKIP() << "build vorm-hashm first";
    ASSERT_EQ(runTool(ha + " create"), 0);
    ASSERT_EQ(runTool(ha + " status 1 ACTIVE"), 0);
    ASSERT_EQ(runTool(ha + " status 2 STANDBY"), 0);
    upWithRelays();
    int rdm = -1;

    IpcVirClustID vc;
    vc.u.mChoice = IpcAddrChoice_VirClustAll;
    vc.u.mVirClustID = 1;
    vc.u.mBlkID = 11;
    vc.u.mInstID = 255;
    ASSERT_EQ(ipcSend2VC(kAppMsg, 0, vc, IpcVirClustID(), &rdm), ipcRtn_SUCCESS);
    // The active host has a route: the head keeps the cluster, the instance is filled in.
    IpcVirClustID head = ipcAddrAs<IpcVirClustID>(g_IpcMsg->mHead.mDestID);
    EXPECT_EQ(head.u.mChoice, (xui32)IpcAddrChoice_VirClustAll);
    EXPECT_EQ(head.u.mVirClustID, 1u);
    EXPECT_LT(head.u.mInstID, 4u);

    // With no route to host 3, the standby host 5 is taken.
    for (xui8 i = 0; i < 4; ++i)
        seg->remoteBlock(3, 11, i, IpcBlkState_INIT, {});
    vc.u.mInstID = 2;
    ASSERT_EQ(ipcSend2VC(kAppMsg, 0, vc, IpcVirClustID(), &rdm), ipcRtn_SUCCESS);
    // Limited to the active side there is no fallback: host 3 is active but has no route now, so
    // the address is refused where VirClustAll went on to host 5.
    vc.u.mChoice = IpcAddrChoice_VirClustAct;
    EXPECT_EQ(ipcSend2VC(kAppMsg, 0, vc, IpcVirClustID(), &rdm), ipcRtn_BADVAL);

    // A virtual server: its host's route.
    IpcVirServerID vs;
    vs.u.mChoice = IpcAddrChoice_VirServer;
    vs.u.mVirServerID = 2;
    vs.u.mBlkID = 11;
    vs.u.mInstID = 1;
    ASSERT_EQ(ipcSend2VS(kAppMsg, 0, vs, IpcVirServerID(), &rdm), ipcRtn_SUCCESS);
    // Server 1 sits on host 3, whose routes were taken away above.
    vs.u.mVirServerID = 1;
    EXPECT_EQ(ipcSend2VS(kAppMsg, 0, vs, IpcVirServerID(), &rdm), ipcRtn_BADVAL);
    // Not specified: the server with a route is chosen and written into the head.
    vs.u.mVirServerID = 255;
    ASSERT_EQ(ipcSend2VS(kAppMsg, 0, vs, IpcVirServerID(), &rdm), ipcRtn_SUCCESS);
    EXPECT_EQ(ipcAddrAs<IpcVirServerID>(g_IpcMsg->mHead.mDestID).u.mVirServerID, 2u);

    // Counts: cluster 1 (both sides) reaches block 11 on two servers.
    vc.u.mChoice = IpcAddrChoice_VirClustAll;
    // Instance 254 counts all instances. The configuration decides here too: two servers with four
    // instances each give 8 although host 3 has no route, and the standby side alone gives 4.
    vc.u.mInstID = 254;
    unsigned n = 0;
    ASSERT_EQ(ipcGetDestBlkNum(ipcAddrAs<IpcAddrID>(vc), &n), ipcRtn_SUCCESS);
    EXPECT_EQ(n, 8u);
    vc.u.mChoice = IpcAddrChoice_VirClustSBy;
    ASSERT_EQ(ipcGetDestBlkNum(ipcAddrAs<IpcAddrID>(vc), &n), ipcRtn_SUCCESS);
    EXPECT_EQ(n, 4u);
}

} // namespace
