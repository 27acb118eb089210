// Test fixture of the database status client and the shadow requests: an
// application entity (block SLD) over a configuration segment loaded from a
// fixture text that also names DBHA and DBRM and carries the database
// settings, the IPC peer stand-ins on their loopback ports, a driven clock
// with the 100-ms wheel, and a fresh instance directory of the embedded-SQL
// stand-in.
#ifndef VORM_TEST_DBMIPCFIXTURE_H
#define VORM_TEST_DBMIPCFIXTURE_H

#include "BkTTm.h"
#include "BkTestWorld.h"
#include "CfgSHMMng.h"
#include "CfgSegFixture.h"
#include "DbmApp.h"
#include "DbmEntity.h"
#include "EsqlClient.h"
#include "IpcApp.h"
#include "IpcConn.h"
#include "IpcEntity.h"
#include "IpcMsg.h"
#include "IpcPeer.h"
#include "IpcPeerNode.h"
#include "IpcTestSeg.h"
#include "Scfg.h"
#include "ULog.h"
#include "ULogCapture.h"
#include "XdiAltibase.h"
#include "XdiApp.h"
#include "XdiConn.h"

#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace dbmtest {

// These ports are repeated as literals in fixtureText: 30009 for instance 0 of block 7 and 30100
// for block 9. Change both places together, or peers and entity stop meeting.
const xui16 kMyPort = 30009, kDbrmPort = 30100;
const char* const kH1 = "127.0.0.1";
const char* const kH2 = "127.0.0.2";
const uint16_t kDbPort = 20300;

using ipctest::Peer;
using ipctest::world;

// The buffer starts zeroed and gethostname gets one byte less than its size, so even a cut-off
// name ends in a null.
inline std::string myHost() {
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    return h;
}

// Without DBHA, four places change together: block 10 and its version leave the host line, and its
// block and blksts lines go. The subsys line names 10 either way.
inline std::string fixtureText(bool withDbha = true) {
    std::ostringstream o;
    o << "loading 1\nsignature 1\n"
      << "host 1 " << myHost() << " 2 1 1,2,7,9" << (withDbha ? ",10" : "")
      << " 1.1.0,1.2.0,1.7.0,1.9.0" << (withDbha ? ",1.10.0" : "") << "\n"
      << "subsys 1 IMS 7,9,10\n"
      << "block 1 ICSM 0 0 10 0 0 1 icsm 0:30001\n"
      << "block 2 ICRD 0 1 10 0 0 1 icrd 0:30011\n"
      << "block 7 SLD 0 1 10 1 1 1 sld 0:30009,1:30010\n"
      << "block 9 DBRM 0 0 10 2 2 1 dbrm 0:30100\n"
      << (withDbha ? "block 10 DBHA 0 0 10 2 2 1 dbha 0:30101\n" : "")
      << "shmkey HA_SHMKEY 0x7201\nshmkey IPC_SHMKEY 0x7301\n"
      << "linkset 1 LS_IPC 0x4 1 2 127.0.0.2 255.0.0.0 lo\n"
      << "param IPC_ACCESS_KEY test-key-1\n"
      << "param DB_IP_VERSION IPv4\nparam DB_USER_ID vorm\nparam DB_USER_PASSWD vormpw\n"
      << "param DB_SYS_ID sys\nparam DB_SYS_PASSWD manager\n"
      << "param DB_HOST1 " << kH1 << "\nparam DB_HOST2 " << kH2 << "\n"
      << "param DB_PORT 20300\nparam DB_REP_NAME Rep_Sld\n"
      << "param DB_REP_HOST1 " << kH1 << "\nparam DB_REP_HOST2 " << kH2
      << "\nparam DB_REP_PORT 20301\n";
    const char* sts[] = {"1.1.0 ICSM 30001", "1.2.0 ICRD 30011", "1.7.0 SLD 30009",
                         "1.9.0 DBRM 30100", "1.10.0 DBHA 30101"};
    // Entries are dropped by searching their text for "DBHA", so four of the five status lines
    // remain when it is left out.
    for (const char* s : sts)
        if (withDbha || std::string(s).find("DBHA") == std::string::npos)
            o << "blksts " << s << " 0 2 2 0 0x41f00 0xffffffff 0 0 \"\" \"\" \"x\"\n";
    return o.str();
}

inline IpcPhysicalID addr(unsigned h, unsigned b, unsigned i) {
    IpcPhysicalID p;
    p.u.mHostID = h;
    p.u.mBlkID = b;
    p.u.mInstID = i;
    return p;
}

// Skips the name, two quotes and the colon: for {"len":12} the key is found at 1, and 1 + 3 + 3 =
// 7 is where 12 starts. An absent field gives -1, the same as a stored -1; a value that is not a
// number makes stoll throw.
inline long long field(const std::string& j, const std::string& name) {
    const size_t k = j.find("\"" + name + "\":");
    return k == std::string::npos ? -1 : std::stoll(j.substr(k + name.size() + 3));
}

// The body bytes of a received message, from its wire text.
inline std::string wireBody(const std::string& j) {
    const size_t k = j.find("\"wire\":\"");
    if (k == std::string::npos)
        return "";
    const size_t e = j.find('"', k + 8);
    const std::string hex = j.substr(k + 8, e - k - 8);
    std::string out;
    // Each byte is two hex digits, so the head takes 2 * IPC_MSG_HEAD_LEN characters. A message
    // with no body gives an empty string, and an odd last digit is ignored.
    for (size_t i = 2 * IPC_MSG_HEAD_LEN; i + 1 < hex.size(); i += 2)
        out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class DbmIpcFixture : public ::testing::Test, protected ipctest::IpcPeerNode {
  protected:
    void SetUp() override {
        world();
        // Only the variable's presence counts; an empty value turns the log on too.
        if (getenv("DBM_TEST_LOG") != nullptr) {
            g_logLev = 0xFF1F00 | LOG_TTY;
            g_procMask = 0xFFFFFFFF;
        }
        loadCfg(fixtureText(withDbha));
        seg.reset(new ipctest::IpcTestSeg(1));
        // A failure here leaves SetUp at once, but TearDown still runs, so it must cope with steps
        // that never happened.
        ASSERT_TRUE(seg->ok());
        seg->host(1, IpcHostState_AVAIL);
        seg->localBlock(9, 0, IpcBlkState_ACTIVE, {0});
        bkTTmInit(world(), TTM_100Msec);
        // These globals outlive a test, so each test starts them from default values again.
        gXdiConn = XdiConn();
        gAutoCommitFlag = uTrue;
        xdiSetConnPause([] {});
        esqlCtlReset();
        g_IpcConnDbrm = nullptr;
        g_IpcId = IpcPhysicalID();
    }
    // The status client closes before the IPC entity it was opened on. The loop then turns once
    // more after the peers are gone, while the segment still exists.
    void TearDown() override {
        dbmClose();
        xdiAltibaseDisconnect();
        if (g_IpcEntity != nullptr)
            ipcTerm(nullptr);
        g_IpcConnDbrm = nullptr;
        peers.clear();
        pump(20);
        seg.reset();
        esqlCtlReset();
        xdiSetConnPause(nullptr);
        unloadCfg();
    }
    Peer& listener(const char* role, IpcPhysicalID self, xui16 port) {
        return peer(role, self, port);
    }
    // A peer that connects to the entity as an application (DBHA does).
    Peer& caller(const char* role, IpcPhysicalID self) {
        IpcPeerOpt o;
        o.role = role;
        o.self = self;
        o.connectPort = kMyPort;
        o.connectDest = g_IpcEntity->mMyPhID;
        return peer(o);
    }
    // Must agree with fixtureText, where host 1 runs block 7 as SLD, and with the name and
    // instance that open() passes.
    IpcID myId() const {
        IpcID id;
        id.ipcid_i = 0;
        id.ipcid_s.mHostID = 1;
        id.ipcid_s.mBlkID = 7;
        id.ipcid_s.mInstID = 0;
        return id;
    }
    DbmRtn open(Boolean dbrm) {
        return dbmOpen(world(), g_IpcEntity, (xc8*)"SLD", 0, myId(), dbrm);
    }

    // SetUp reads this when it builds the configuration, so a derived fixture has to change it
    // earlier, for example in its constructor.
    bool withDbha = true;
    std::unique_ptr<ipctest::IpcTestSeg> seg;
    esqltest::EsqlDir dir;
};

} // namespace dbmtest

#endif
