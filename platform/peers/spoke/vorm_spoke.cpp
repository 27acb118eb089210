// vorm-spoke: a spoke of the hub for trials and tests.
//   vorm-spoke -b <hub block> -c <cluster id> -s <slot 0..15> [-a <hub IPC address>]
//              [-p <port>] [-n <own block name>] [-t <IMS entity type>] [-P <local prefix>]
// Opens its ZurOra link to the hub's spoke port and introduces itself with a
// PrcInfo (source: cluster id and slot), opens its descriptor-passing link to
// "/tmp/<hub block>_<cluster id>" from "<local prefix><slot as two digits>"
// (default "/tmp/spoke_"), serves every handed-over connection as a minimal
// SIP endpoint (each request is answered "SIP/2.0 200 OK" with its Via, From,
// To, Call-ID and CSeq) and writes one JSON line on standard output for each
// ZurOra message it gets and each link event. Both links are opened again
// whenever they are lost, so the spoke comes back by itself after a restart
// of the hub. SIGINT or SIGHUP ends it with status 0.
#include "BkSpokePeer.h"
#include "BkUtilSock.h"
#include "JsonText.h"
#include "SldComm.h"
#include "SpokeSip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace {

struct Spoke {
    BkWorld* world = nullptr;
    BkCTCPEntity* zur = nullptr;
    BkCTCPConn* link = nullptr;
    bool linkDown = true;
    std::string hubIp = "127.0.0.1";
    xui16 port = 30009;
    std::string hubBlock;
    std::string ownBlock = "SPOKE";
    xui8 vc = 0;
    xui8 slot = 0;
    xui32 imsType = sldIMSEntityPCSCF;
    bkpeer::SpokePeer peer;
    std::map<bkpeer::SpokeLink*, std::string> sipBufs;
};

Spoke g;

void line(const std::string& s) {
    printf("{\"slot\":%d,%s}\n", g.slot, s.c_str());
    fflush(stdout);
}

std::string tpAddr(const SldTpAddr& a) {
    return "{\"ip\":" + jsonQuote(a.mIPAddr, sizeof(a.mIPAddr)) +
           ",\"port\":" + std::to_string(a.mPort) + "}";
}

// One ZurOra message as a JSON line: the head and the fields worth seeing.
void logMessage(const xc8* msg, xui32 len) {
    ZurOra* m = static_cast<ZurOra*>(calloc(1, sizeof(ZurOra)));
    if (m == nullptr)
        return;
    memcpy(m, msg, len < sizeof(ZurOra) ? len : sizeof(ZurOra));
    const ZurOraHeader& h = m->mHeader;
    char head[256];
    snprintf(head, sizeof(head),
             "\"event\":\"zurora\",\"type\":%u,\"name\":\"%s\",\"len\":%u,\"userIdx\":%u,"
             "\"src\":[%u,%u],\"dest\":[%u,%u]",
             (unsigned)h.mMsgType, zurOraType2Str(h.mMsgType), h.mLen, h.mUserIdx, h.mSrc.mVC,
             h.mSrc.mInst, h.mDest.mVC, h.mDest.mInst);
    std::string s = head;
    switch (h.mMsgType) {
    case zurOraTypeCtrlLocExtTp: {
        const SldCtrlLocExtTp& b = m->mBody.mCtrlLocExtTp;
        s += ",\"prot\":" + std::to_string(b.mProt) + ",\"isUE\":" + std::to_string(b.mIsUE) +
             ",\"acceptAll\":" + std::to_string(b.mIsAcceptAll) +
             ",\"listen\":" + tpAddr(b.mListen) + ",\"close\":" + tpAddr(b.mClose);
        break;
    }
    case zurOraTypeReg:
    case zurOraTypeDereg:
        s += ",\"subs\":" + jsonQuote(m->mBody.mReg.mSubs, sizeof(m->mBody.mReg.mSubs));
        break;
    case zurOraTypeCtrlExtTCPTp: {
        const SldCtrlExtTCPTp& b = m->mBody.mCtrlExtTCPTp;
        s += ",\"connect\":" + std::to_string(b.mIsConnect) + ",\"src\":" + tpAddr(b.mSrc) +
             ",\"destAddr\":" + tpAddr(b.mDest);
        break;
    }
    case zurOraTypeOutSIPMsg: {
        const SldOutSIPMsg& b = m->mBody.mOutSIPMsg;
        xui32 n = b.mSIPMsgLen < sizeof(b.mSIPMsg) ? b.mSIPMsgLen : sizeof(b.mSIPMsg);
        s += ",\"destAddr\":" + tpAddr(b.mDest) + ",\"sip\":" + jsonQuote(b.mSIPMsg, n);
        break;
    }
    default:
        break;
    }
    free(m);
    line(s);
}

void zRead(BkCTCPEntity*, BkCTCPConn*, xc8* msg, xui32 len) {
    if (len >= ZURORA_HEAD_LEN)
        logMessage(msg, len);
}

void sendPrcInfo(BkCTCPConn* c) {
    ZurOra* m = static_cast<ZurOra*>(calloc(1, sizeof(ZurOra)));
    if (m == nullptr)
        return;
    SldComm::sMkZurOraVersion(&m->mHeader.mMsgVer);
    m->mHeader.mMsgType = zurOraTypePrcInfo;
    m->mHeader.mLen = sizeof(SldPrcInfo);
    m->mHeader.mSrc = SldPrcAddr{g.vc, g.slot};
    m->mBody.mPrcInfo.mPrcType = sldPrcTypeZIDIZ;
    m->mBody.mPrcInfo.mIMSEntType = g.imsType;
    snprintf(m->mBody.mPrcInfo.mBlkName, sizeof(m->mBody.mPrcInfo.mBlkName), "%s",
             g.ownBlock.c_str());
    bkCTCPConnSend(c, (xc8*)m, ZURORA_HEAD_LEN + sizeof(SldPrcInfo), uTrue);
    free(m);
}

void zEvent(BkCTCPEntity*, BkCTCPConn* c, BkCTCPState s) {
    if (c != g.link)
        return;
    if (s == bkCTCPStateCONNECTED) {
        line("\"event\":\"connected\",\"link\":\"zurora\"");
        sendPrcInfo(c);
    } else if (s == bkCTCPStateCLOSE || s == bkCTCPStateABORT || s == bkCTCPStateCANCEL) {
        line("\"event\":\"lost\",\"link\":\"zurora\"");
        g.link = nullptr;
        g.linkDown = true;
    }
}

void openLink() {
    BkCTCPReqConnOpt co;
    bkCTCPReqConnOptSetDefault(&co);
    bool v6 = g.hubIp.find(':') != std::string::npos;
    g.link = nullptr;
    if (bkCTCPRequestConnection(g.zur, v6 ? bkIPvModeV6 : bkIPvModeV4, (xc8*)g.hubIp.c_str(),
                                g.port, (xc8*)(v6 ? "::" : "0.0.0.0"), 0, nullptr, &co,
                                &g.link) == bkRtn_SUCCESS)
        g.linkDown = false;
}

// Both links come back by themselves: the hub may restart at any time.
void watch(BkWorld*, BkSensorTimer*) {
    if (g.linkDown)
        openLink();
    if (g.peer.hubLost() && g.peer.reconnect())
        line("\"event\":\"reconnecting\",\"link\":\"dpass\"");
}

} // namespace

int main(int argc, char** argv) {
    int c;
    std::string prefix = "/tmp/spoke_";
    int slot = -1, vc = -1;
    while ((c = getopt(argc, argv, "b:c:s:a:p:n:t:P:")) != -1) {
        switch (c) {
        case 'b':
            g.hubBlock = optarg;
            break;
        case 'c':
            vc = atoi(optarg);
            break;
        case 's':
            slot = atoi(optarg);
            break;
        case 'a':
            g.hubIp = optarg;
            break;
        case 'p':
            g.port = (xui16)atoi(optarg);
            break;
        case 'n':
            g.ownBlock = optarg;
            break;
        case 't':
            g.imsType = (xui32)atoi(optarg);
            break;
        case 'P':
            prefix = optarg;
            break;
        default:
            break;
        }
    }
    if (g.hubBlock.empty() || vc < 0 || vc > 255 || slot < 0 || slot >= SLD_MAX_SPOKE) {
        fprintf(stderr,
                "usage: %s -b <hub block> -c <cluster id> -s <slot 0..15> [-a address] "
                "[-p port] [-n block] [-t IMS type] [-P local prefix]\n",
                argv[0]);
        return 2;
    }
    g.vc = (xui8)vc;
    g.slot = (xui8)slot;
    BkWorldOpt wo;
    bkWorldOptSetDefault(bkWorld_Select, &wo);
    if (bkWorldInit(bkWorld_Select, argc, argv, wo, &g.world) != bkRtn_SUCCESS) {
        fprintf(stderr, "world init failed\n");
        return 1;
    }
    BkCTCPInitOpt o;
    bkCTCPInitOptSetDefault(&o);
    o.mBuffLen = ZURORA_MAX_MSG;
    o.mHeadLen = ZURORA_HEAD_LEN;
    o.mMaxReadHandleBufSize = ZURORA_MAX_MSG;
    o.mHandleHead = SldComm::sHandleSpokeHead;
    if (bkCTCPInit(g.world, bkCTCPEntityHead, zRead, zEvent, nullptr, &o, &g.zur) !=
        bkRtn_SUCCESS) {
        fprintf(stderr, "ZurOra service failed\n");
        return 1;
    }

    g.peer.onAdopt = [](bkpeer::SpokePeer&, bkpeer::SpokeLink& l) {
        xc8 addr[64];
        BkAddr peer = l.record.mPeerAddr.mBkAddr;
        peer.mGetAddrStr(addr, sizeof(addr));
        line("\"event\":\"handoff\",\"peer\":" + jsonQuote(addr, sizeof(addr)) +
             ",\"port\":" + std::to_string(peer.mGetPort()));
    };
    g.peer.onData = [](bkpeer::SpokePeer& p, bkpeer::SpokeLink& l, const std::string& chunk) {
        std::string& buf = g.sipBufs[&l];
        buf += chunk;
        l.received.clear();
        std::string answer, method;
        while (spokesip::nextAnswer(buf, &answer, &method)) {
            if (answer.empty())
                continue;
            p.send(l, answer);
            line("\"event\":\"sip\",\"method\":" + jsonQuote(method.c_str(), method.size()));
        }
    };
    bkpeer::SpokePeerOpt po;
    po.hubPath = "/tmp/" + g.hubBlock + "_" + std::to_string(vc);
    po.localPrefix = prefix;
    po.slot = slot;
    po.retryTout = 500;
    if (!g.peer.start(g.world, po)) {
        fprintf(stderr, "descriptor-passing link failed\n");
        return 1;
    }
    openLink();
    BkSensorTimerOpt to;
    bkSensorTimerOptSetDefault(&to);
    to.mHandleTimer = watch;
    to.mInitial = 500;
    to.mReload = 500;
    BkSensorTimer* t = nullptr;
    bkWorldRegister(g.world, &to, &t);
    bkWorldRun(g.world);
    return 0;
}
